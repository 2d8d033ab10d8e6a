// ClientReqState: id counters per queue, FIFO order, taking results, the
// deadline clamp and the debug rendering of failures.
#include "qzfastserver/qz_client_req_state.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <thread>
#include <vector>

namespace qz {
namespace {

// These requests differ only in URL path, so a popped command can be matched to its push by path
// alone.
QzRequest request_to(const char* path) {
  QzRequest r;
  r.url.path = path;
  return r;
}

QzResponse text_response(const char* text) {
  QzResponse r;
  r.command = ResponseCommand::of_text(text);
  return r;
}

// Interleaved pushes show separate counters: the outbound pushes get 0, 1, 2 while the early
// pushes get 0, 1, even though they alternate.
TEST(ClientReqState, CountersStartAtZeroPerQueueAndQueuesAreFifo) {
  ClientReqState s;
  const Instant t0{};
  EXPECT_EQ(s.push_outbound(OutboundCommand::to_url(request_to("/a"), t0, RoutingKey{"k"}, 7)), 0u);
  EXPECT_EQ(s.push_early(text_response("e0"), true), 0u);
  EXPECT_EQ(s.push_outbound(OutboundCommand::to_address(request_to("/b"), t0, *SocketAddr::parse("192.0.2.1:9"),
                                                        "node.example")),
            1u);
  EXPECT_EQ(s.push_outbound(OutboundCommand::reverse_push(request_to("/c"), t0)), 2u);
  EXPECT_EQ(s.push_early(text_response("e1"), false), 1u);

  struct Want {
    uint64_t id;
    const char* path;
    // The expected indexes are 0 for to_url, 1 for to_address and 2 for reverse_push. This depends
    // on the order of alternatives in the OutboundDestination variant.
    size_t destination;  // index into OutboundDestination
    bool has_routing;
  };
  // Only the to_url command carries a routing key and integer.
  const Want want[] = {{0, "/a", 0, true}, {1, "/b", 1, false}, {2, "/c", 2, false}};
  for (const Want& w : want) {
    auto c = s.pop_outbound();
    ASSERT_TRUE(c.has_value()) << w.path;
    EXPECT_EQ(c->id, w.id);
    EXPECT_EQ(c->request.url.path, w.path);
    EXPECT_EQ(c->destination.index(), w.destination);
    EXPECT_EQ(c->routing_key.has_value(), w.has_routing);
    EXPECT_EQ(c->routing_int.has_value(), w.has_routing);
  }
  // After three pops the queue is empty, so a fourth pop returns nullopt rather than blocking.
  EXPECT_FALSE(s.pop_outbound().has_value());

  auto e0 = s.pop_early();
  auto e1 = s.pop_early();
  ASSERT_TRUE(e0 && e1);
  EXPECT_EQ(e0->id, 0u);
  EXPECT_TRUE(e0->flag);
  EXPECT_EQ(e0->response.command.text, "e0");
  EXPECT_EQ(e1->id, 1u);
  EXPECT_FALSE(e1->flag);
  EXPECT_FALSE(s.pop_early().has_value());

  // Ids are never reused after the queue drained.
  EXPECT_EQ(s.push_outbound(OutboundCommand::reverse_push(request_to("/d"), t0)), 3u);
  EXPECT_EQ(s.push_early(text_response("e2"), false), 2u);
}

// A fresh state yields three empty maps. Stored results then come back together, and a second take
// is empty again because the swap cleared them.
TEST(ClientReqState, TakeResultsMovesAllThreeMapsAtOnce) {
  ClientReqState s;
  ReqStateResults none = s.take_results();
  EXPECT_TRUE(none.outbound.empty() && none.sent.empty() && none.early.empty());

  s.store_sent(4, true);
  s.store_outbound_result(4, text_response("answer"));
  s.store_outbound_result(2, OutboundFailure{OutboundFailureKind::NoServer, "down"});
  s.store_early_result(0, false);
  s.store_early_result(1, true);

  ReqStateResults got = s.take_results();
  ASSERT_EQ(got.outbound.size(), 2u);
  // The maps iterate in key order, so id 2 comes first even though id 4 was stored before it.
  EXPECT_EQ(got.outbound.begin()->first, 2u);  // ascending ids
  ASSERT_FALSE(got.outbound.at(2).ok());
  EXPECT_EQ(got.outbound.at(2).error().debug_text(), "NoServer(\"down\")");
  ASSERT_TRUE(got.outbound.at(4).ok());
  EXPECT_EQ(got.outbound.at(4)->command.text, "answer");
  EXPECT_EQ(got.sent, (std::map<uint64_t, bool>{{4, true}}));
  EXPECT_EQ(got.early, (std::map<uint64_t, bool>{{0, false}, {1, true}}));

  ReqStateResults again = s.take_results();
  EXPECT_TRUE(again.outbound.empty() && again.sent.empty() && again.early.empty());
}

// Each of two threads pushes 2000 early responses. 4000 distinct ids with a maximum of 3999 means
// every id from 0 to 3999 was handed out exactly once, with no gaps and no duplicates.
TEST(ClientReqState, ConcurrentPushesGetDistinctIds) {
  ClientReqState s;
  constexpr int kPerThread = 2000;
  std::vector<uint64_t> a, b;
  auto pusher = [&s](std::vector<uint64_t>& ids) {
    for (int i = 0; i < kPerThread; ++i) ids.push_back(s.push_early(QzResponse{}, false));
  };
  std::thread t1(pusher, std::ref(a));
  std::thread t2(pusher, std::ref(b));
  t1.join();
  t2.join();
  std::set<uint64_t> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  EXPECT_EQ(all.size(), 2u * kPerThread);
  EXPECT_EQ(*all.rbegin(), 2u * kPerThread - 1);
}

TEST(CommandDeadline, TimeoutClampedToBounds) {
  using std::chrono::duration;
  // now is a fixed nonzero Instant, and each result is measured as the difference from it.
  const Instant now = Instant{} + std::chrono::hours(5);
  struct Case {
    double timeout;
    double want_seconds;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Traced through command_deadline: NaN, negative, -inf and 0.0005 all rise to 0.001; 1e12 and
  // +inf fall to 1e9; 0.001, 2.5 and 1e9 pass unchanged.
  const Case cases[] = {
      {0.0, 0.001}, {-3.0, 0.001}, {nan, 0.001}, {-inf, 0.001}, {0.0005, 0.001}, {0.001, 0.001},
      {2.5, 2.5},   {1e9, 1e9},    {1e12, 1e9},  {inf, 1e9},
  };
  for (const Case& c : cases) {
    const double got = duration<double>(command_deadline(now, c.timeout) - now).count();
    // The tolerance is relative, one part in a billion of the expected seconds, to allow for
    // duration_cast truncation to a Duration tick.
    EXPECT_NEAR(got, c.want_seconds, c.want_seconds * 1e-9) << "timeout " << c.timeout;
  }
}

TEST(OutboundFailure, DebugText) {
  using K = OutboundFailureKind;
  struct Case {
    OutboundFailure failure;
    const char* want;
  };
  const Case cases[] = {
      {{K::Encode, "request serialize failed"}, "Encode(\"request serialize failed\")"},
      {{K::Dns, "resolved addr egress-denied"}, "Dns(\"resolved addr egress-denied\")"},
      {{K::Handshake, "handshake timeout"}, "Handshake(\"handshake timeout\")"},
      {{K::Request, "outbound response too large"}, "Request(\"outbound response too large\")"},
      {{K::Connect, "outbound cap/egress"}, "Connect(\"outbound cap/egress\")"},
      {{K::Kdc, ""}, "Kdc(\"\")"},
      {{K::NoServer, "outbound requests not available"}, "NoServer(\"outbound requests not available\")"},
      {{K::NoTarget, std::nullopt}, "NoTarget"},
      {{K::NoServer, std::nullopt}, "NoServer"},
      {{K::Request, "say \"hi\"\\\n\t\x01"}, "Request(\"say \\\"hi\\\"\\\\\\n\\t\\u{1}\")"},
      {{K::Request, "caf\xc3\xa9"}, "Request(\"caf\xc3\xa9\")"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.failure.debug_text(), c.want);
}

}  // namespace
}  // namespace qz
