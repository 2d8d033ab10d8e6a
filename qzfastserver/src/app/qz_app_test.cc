// Inbound request handling over the simulated link on virtual time: a
// client endpoint opens streams and writes serialized requests to a server
// endpoint whose AppContext runs fake handlers. Covers every outcome kind,
// routing and CORS answers, re-dispatch, caps and their release, deadlines,
// parked handlers and their wake-ups, the anti-double-respond line, stream
// routes with chunked feeding and backpressure, the size cap, queued
// writes, the read budget, and late outcomes of a closed connection.
#include "qzfastserver/qz_app.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_fakes.h"
#include "endpoint_sim.h"
#include "node_test_util.h"
#include "qzfastobjects/frame.h"
#include "qzfastserver/qz_app_response.h"

namespace qz {
namespace {

using namespace std::chrono_literals;
using namespace qz::testing;

// The "dev_error" (or "message") entry of an error answer.
std::string error_text(const QzResponse& r) {
  QzResponse copy = r;
  auto obj = payload_as_object(copy.payload);
  if (!obj.ok() || !*obj || !std::holds_alternative<Stp>(**obj)) return "";
  const MsgValue& v = std::get<Stp>(**obj).value;
  if (!v.is(MsgValue::Type::Map) || v.as_map().empty()) return "";
  const MsgPair& first = v.as_map().front();
  return first.value.is(MsgValue::Type::Str) ? first.value.as_str() : "";
}

// What a client stream brought back.
struct Answer {
  Bytes data;
  bool fin = false;
  bool reset = false;
  bool ended() const { return fin || reset; }
};

// A server endpoint with an AppContext, clients that connect to it, and the
// simulated network between them, on virtual time.
class AppNet {
 public:
  explicit AppNet(const std::vector<RouteSpec>& routes, AppOptions opts = {}, std::optional<CorsSpec> cors = {})
      : server_(net.add("srv~test", identity_for("srv~test"))) {
    auto built = build_router(
        "srv~test", routes, cors, {},
        [this](const RouteSpec&) { return handlers.emplace_back(std::make_shared<FakeHandler>()); },
        [] { return std::make_shared<ClientReqState>(); });
    EXPECT_TRUE(built.ok());
    app = std::make_unique<AppContext>(std::move(*built), std::move(opts));
    net.on_step([this](Instant t) { app->step(server_, t); }, [this] { return app->next_deadline(); });
    clients_.push_back(&net.add("cli~test", identity_for("cli~test")));
    connect(client());
  }

  Endpoint& client(size_t i = 0) { return *clients_.at(i); }
  Endpoint& server() { return server_; }
  FakeHandler& handler(size_t route) { return *handlers.at(route); }

  Endpoint& add_client(const std::string& domain) {
    clients_.push_back(&net.add(domain, identity_for(domain)));
    connect(*clients_.back());
    return *clients_.back();
  }

  void connect(Endpoint& c) {
    c.start_connect(server_.local(), "srv~test", std::nullopt, net.unix_now(), net.now());
    ASSERT_TRUE(net.run_until([&] { return c.is_connected(server_.local()); }));
  }

  // Opens a stream on c and writes bytes (and fin); the stream id.
  int64_t send_bytes(Endpoint& c, ByteView bytes, bool fin = true) {
    QuicConnection* conn = c.connection(server_.local());
    EXPECT_NE(conn, nullptr);
    if (!conn) return -1;
    auto sid = conn->open_bidi();
    EXPECT_TRUE(sid.has_value());
    if (!sid) return -1;
    EXPECT_TRUE(conn->write(*sid, bytes, fin));
    return *sid;
  }
  int64_t send(Endpoint& c, const QzRequest& r) {
    auto bytes = serialize_request(r);
    EXPECT_TRUE(bytes.ok());
    return bytes.ok() ? send_bytes(c, *bytes) : -1;
  }
  int64_t send(const QzRequest& r) { return send(client(), r); }

  // Reads whatever arrived on the client stream.
  Answer& collect(Endpoint& c, int64_t sid) {
    Answer& a = answers_[{&c, sid}];
    if (a.ended()) return a;
    if (QuicConnection* conn = c.connection(server_.local())) {
      auto r = conn->read(sid);
      a.data.insert(a.data.end(), r.data.begin(), r.data.end());
      a.fin |= r.fin;
      a.reset |= r.reset;
    }
    return a;
  }

  // Runs until the stream ended or limit passed.
  Answer& await(Endpoint& c, int64_t sid, Duration limit = 10s) {
    net.run_until([&] { return collect(c, sid).ended(); }, limit);
    return answers_[{&c, sid}];
  }
  Answer& await(int64_t sid, Duration limit = 10s) { return await(client(), sid, limit); }

  // The decoded answer of a stream that ended with fin.
  QzResponse response(Endpoint& c, int64_t sid, Duration limit = 10s) {
    Answer& a = await(c, sid, limit);
    EXPECT_TRUE(a.fin) << "stream " << sid << (a.reset ? " was reset" : " did not end");
    auto r = deserialize_response(a.data);
    EXPECT_TRUE(r.ok()) << sid;
    return r.ok() ? std::move(*r) : QzResponse{};
  }
  QzResponse response(int64_t sid, Duration limit = 10s) { return response(client(), sid, limit); }

  // Runs the network for a while.
  void run_for(Duration d) { net.run_until([] { return false; }, d); }
  template <class Pred>
  bool run_until(Pred&& p, Duration limit = 10s) {
    return net.run_until(std::forward<Pred>(p), limit);
  }

  SimNet net;
  std::vector<std::shared_ptr<FakeHandler>> handlers;
  std::unique_ptr<AppContext> app;

 private:
  Endpoint& server_;
  std::vector<Endpoint*> clients_;
  std::map<std::pair<Endpoint*, int64_t>, Answer> answers_;
};

// ---- Outcomes and routing ------------------------------------------------------

// Every async outcome kind, and the router's own answers, as the peer sees
// them: the command text of the answer and its message or dev_error.
TEST(AppOutcomes, EachKindReachesThePeer) {
  struct Case {
    const char* name;
    std::vector<RouteSpec> routes;
    // Outcomes of the first handler started on each route.
    std::vector<std::vector<DispatchOutcome>> scripts;
    QzRequest req;
    std::string want_code;
    std::string want_text;  // message or dev_error; "" for no payload check
  };
  std::vector<Case> cases = {
      {"response", {async_route("/a")}, {{answer("done")}}, request("/a"), "done", ""},
      {"pass to the next route", {async_route("/a"), async_route("/a")}, {{outcome(K::Pass)}, {answer("second")}},
       request("/a"), "second", ""},
      {"pass from the only route", {async_route("/a")}, {{outcome(K::Pass)}}, request("/a"), "qz:app:404",
       "Path not found: /a"},
      {"pass leaves a method mismatch", {async_route("/a"), async_route("/a", "put")}, {{outcome(K::Pass)}, {}},
       request("/a"), "qz:app:405", "Method get not allowed for path: /a"},
      {"proxy", {async_route("/a"), async_route("/b")}, {{proxy_to("/b")}, {answer("proxied")}}, request("/a"),
       "proxied", ""},
      {"defer then early answer", {async_route("/a")}, {{outcome(K::Defer)}}, request("/a"), "early", ""},
      {"defer then pass", {async_route("/a")}, {{outcome(K::Defer), outcome(K::Pass)}}, request("/a"), "qz:app:500",
       "async handler returned Pass/Proxy after defer"},
      {"no route", {async_route("/a")}, {{}}, request("/zz"), "qz:app:404", "Path not found: /zz"},
      {"wrong method", {async_route("/a")}, {{}}, request("/a", "post"), "qz:app:405",
       "Method post not allowed for path: /a"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppNet n(c.routes);
    for (size_t i = 0; i < c.scripts.size(); ++i) {
      n.handler(i).script = [s = c.scripts[i], early = std::string(c.name) == "defer then early answer"](Ctl& ctl) {
        for (const auto& o : s) ctl.outcomes.push_back(o);
        if (early) {
          // The request object answers a few polls after the Defer.
          ctl.on_poll = [](Ctl& me) {
            if (me.polls == 3) {
              QzResponse r;
              r.command = ResponseCommand::of_text("early");
              me.peer.state->push_early(r, false);
            }
          };
        }
      };
    }
    const QzResponse r = n.response(n.send(c.req));
    EXPECT_EQ(command_text(r.command), c.want_code);
    if (!c.want_text.empty()) {
      EXPECT_EQ(error_text(r), c.want_text);
    }
    n.run_for(100ms);
    EXPECT_EQ(n.app->pending_handlers(), 0u);
    EXPECT_EQ(n.app->exchanges(), 0u);
    EXPECT_FALSE(n.app->busy());
  }
}

// Proxy levels 0..5 dispatch; the sixth proxy is answered by the router.
TEST(AppOutcomes, ProxyDepthLimit) {
  std::vector<RouteSpec> routes(8, async_route("/p"));
  AppNet n(routes);
  for (auto& h : n.handlers) h->script = [](Ctl& c) { c.outcomes.push_back(proxy_to("/p")); };
  const QzResponse r = n.response(n.send(request("/p")));
  EXPECT_EQ(command_text(r.command), "qz:app:500");
  EXPECT_EQ(error_text(r), "proxy recursion limit 5 exceeded");
  size_t started = 0;
  for (auto& h : n.handlers) started += h->calls.size();
  EXPECT_EQ(started, 6u);  // depths 0 to 5
}

TEST(AppOutcomes, CorsRefusalReachesThePeer) {
  CorsSpec only_local;
  only_local.client_types = {"local"};
  AppNet n({async_route("/a")}, {}, only_local);
  const QzResponse r = n.response(n.send(request("/a")));
  EXPECT_EQ(command_text(r.command), "qz:cors:703");
  EXPECT_EQ(error_text(r), "Client type server not allowed for CORS. Allowed [\"local\"]");
  EXPECT_TRUE(n.handler(0).calls.empty());
}

// The handler sees the server's view of the peer, whatever the client sent.
TEST(AppOutcomes, HandlerSeesStampedClientCookie) {
  AppNet n({async_route("/a")});
  n.handler(0).script = [](Ctl& c) { c.outcomes.push_back(answer("ok")); };
  QzRequest req = request("/a", "get", Bytes{1, 2, 3});
  MsgValue::Map spoof;
  spoof.emplace_back(MsgValue::str("client-type"), MsgValue::integer(0));
  spoof.emplace_back(MsgValue::str("domain"), MsgValue::str("kdc.qz"));
  spoof.emplace_back(MsgValue::str("extra"), MsgValue::integer(9));
  req.cookies.emplace_back(MsgValue::str("client"), MsgValue::map(spoof));
  req.cookies.emplace_back(MsgValue::str("client"), MsgValue::map(spoof));  // a second copy is dropped
  n.response(n.send(req));
  ASSERT_EQ(n.handler(0).calls.size(), 1u);
  const Ctl& c = *n.handler(0).calls[0];
  EXPECT_EQ(c.peer.domain, "cli~test");
  ASSERT_NE(c.peer.state, nullptr);
  ASSERT_EQ(c.request.cookies.size(), 1u);
  const MsgValue::Map& m = c.request.cookies[0].value.as_map();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].value, MsgValue::integer(2));  // server: not loopback, no special suffix
  EXPECT_EQ(m[1].value, MsgValue::str("cli~test"));
  EXPECT_EQ(m[2].value, MsgValue::integer(9));
  ASSERT_NE(std::get_if<Bytes>(&c.request.payload), nullptr);
  EXPECT_EQ(std::get<Bytes>(c.request.payload), (Bytes{1, 2, 3}));
}

// An early answer finishes the stream: a Response, even one from the same
// poll, is dropped with one line on standard error, and nothing more is
// written.
TEST(AppOutcomes, SecondResponseAfterEarlyAnswerIsDroppedWithALine) {
  AppNet n({async_route("/a")});
  std::shared_ptr<ClientReqState> state;
  n.handler(0).script = [&](Ctl& c) {
    state = c.peer.state;
    c.on_poll = [](Ctl& me) {
      if (me.polls == 1) {
        QzResponse r;
        r.command = ResponseCommand::of_text("early");
        me.peer.state->push_early(r, true);
        me.peer.state->push_early(r, true);  // a second early answer is not written
        me.outcomes.push_back(answer("late"));
      }
    };
  };
  ::testing::internal::CaptureStderr();
  const int64_t sid = n.send(request("/a"));
  const QzResponse r = n.response(sid);
  n.run_for(200ms);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(command_text(r.command), "early");
  EXPECT_EQ(n.app->pending_handlers(), 0u);
  const std::string line =
      "qz-app: async handler returned a Response after request.respond() already finished stream " +
      std::to_string(sid) + " (peer " + n.client().local().unmapped().to_string() +
      "); ignoring second response (anti-double-respond)\n";
  EXPECT_EQ(err, line);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->take_results().early, (std::map<uint64_t, bool>{{0, true}, {1, false}}));
}

// A deferred handler's early answer ends the entry; the last poll hands
// the early results over: the first written, the second not.
TEST(AppOutcomes, DeferredEarlyAnswerEndsTheEntry) {
  AppNet n({async_route("/a")});
  ReqStateResults seen;
  n.handler(0).script = [&](Ctl& c) {
    c.outcomes.push_back(outcome(K::Defer));
    c.on_poll = [&seen](Ctl& me) {
      ReqStateResults got = me.peer.state->take_results();
      seen.early.merge(got.early);
      if (me.polls == 2) {
        QzResponse r;
        r.command = ResponseCommand::of_text("late answer");
        me.peer.state->push_early(r, false);
        me.peer.state->push_early(r, false);
      }
    };
  };
  EXPECT_EQ(command_text(n.response(n.send(request("/a"))).command), "late answer");
  EXPECT_EQ(seen.early, (std::map<uint64_t, bool>{{0, true}, {1, false}}));
  ASSERT_EQ(n.handler(0).calls.size(), 1u);
  EXPECT_TRUE(n.handler(0).calls[0]->dropped);
  EXPECT_EQ(n.app->pending_handlers(), 0u);
}

TEST(AppOutcomes, NoResponseCodeWritesNothing) {
  AppNet n({async_route("/a")});
  n.handler(0).script = [](Ctl& c) { c.outcomes.push_back(answer(std::string(kNoResponseCode))); };
  const int64_t sid = n.send(request("/a"));
  n.run_until([&] { return !n.handler(0).calls.empty() && n.handler(0).calls[0]->dropped; });
  n.run_for(1s);
  const Answer& a = n.collect(n.client(), sid);
  EXPECT_TRUE(a.data.empty());
  EXPECT_FALSE(a.ended());
  EXPECT_EQ(n.app->pending_handlers(), 0u);
}

// ---- Caps and deadlines ------------------------------------------------------------

// The 65th concurrent request of one peer is refused before any handler
// starts; another peer is still served.
TEST(AppCaps, PerPeerCapLeavesOtherPeersServed) {
  AppNet n({async_route("/a")});
  std::vector<int64_t> sids;
  for (int i = 0; i < 65; ++i) sids.push_back(n.send(request("/a")));
  const QzResponse r = n.response(sids.back());
  EXPECT_EQ(command_text(r.command), "qz:app:500");
  EXPECT_EQ(error_text(r), "async-fn handler cap exceeded");
  EXPECT_EQ(n.handler(0).calls.size(), 64u);

  Endpoint& other = n.add_client("cli2~test");
  const int64_t sid = n.send(other, request("/a"));
  ASSERT_TRUE(n.run_until([&] { return n.handler(0).calls.size() == 65; }));
  n.handler(0).calls.back()->outcomes.push_back(answer("served"));
  EXPECT_EQ(command_text(n.response(other, sid).command), "served");
}

// Every way a handler entry ends gives its slot back: with one slot per
// peer, the next request after each exit path starts a handler.
TEST(AppCaps, EveryExitPathReleasesTheSlot) {
  struct Case {
    const char* name;
    std::function<void(Ctl&)> finish;  // ends the first handler
    bool timeout;
  };
  auto early = [](Ctl& c) {
    QzResponse r;
    r.command = ResponseCommand::of_text("early");
    c.peer.state->push_early(r, false);
    c.outcomes.push_back(outcome(K::Defer));
  };
  const Case cases[] = {
      {"response", [](Ctl& c) { c.outcomes.push_back(answer("a")); }, false},
      {"no response code", [](Ctl& c) { c.outcomes.push_back(answer(std::string(kNoResponseCode))); }, false},
      {"pass to nothing", [](Ctl& c) { c.outcomes.push_back(outcome(K::Pass)); }, false},
      {"early answer and defer", early, false},
      {"timeout", [](Ctl&) {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppOptions o;
    o.limits.max_async_per_peer = 1;
    o.limits.max_async_per_worker = 1;
    o.limits.handler_timeout = 2s;
    AppNet n({async_route("/a")}, o);
    const int64_t first = n.send(request("/a"));
    ASSERT_TRUE(n.run_until([&] { return n.handler(0).calls.size() == 1; }));
    const int64_t refused = n.send(request("/a"));
    EXPECT_EQ(error_text(n.response(refused)), "async-fn handler cap exceeded");
    c.finish(*n.handler(0).calls[0]);
    n.await(first, 5s);
    EXPECT_EQ(n.app->pending_handlers(), 0u);
    n.handler(0).script = [](Ctl& ctl) { ctl.outcomes.push_back(answer("next")); };
    EXPECT_EQ(command_text(n.response(n.send(request("/a"))).command), "next");
  }
}

// Polled on every step or parked without a wake-up, a handler times out
// at its deadline.
TEST(AppDeadlines, HandlerTimeout) {
  for (const bool parks : {false, true}) {
    SCOPED_TRACE(parks ? "parked" : "polled");
    AppOptions o;
    o.limits.handler_timeout = 3s;
    AppNet n({async_route("/a")}, o);
    n.handler(0).script = [parks](Ctl& c) { c.parks = parks; };
    const int64_t sid = n.send(request("/a"));
    ASSERT_TRUE(n.run_until([&] { return n.handler(0).calls.size() == 1; }));
    EXPECT_EQ(n.app->parked_handlers(), parks ? 1u : 0u);
    const Instant started = n.net.now();
    const QzResponse r = n.response(sid, 10s);
    EXPECT_EQ(error_text(r), "async handler timeout");
    EXPECT_GE(n.net.now() - started, 3s - 50ms);
    EXPECT_LE(n.net.now() - started, 3s + 500ms);
    EXPECT_TRUE(n.handler(0).calls[0]->dropped);
    EXPECT_EQ(n.app->parked_handlers(), 0u);
    EXPECT_EQ(n.app->pending_handlers(), 0u);
  }
}

// ---- Waiting handlers ---------------------------------------------------------------

// A handler that needs no poll is asked on every step and not polled until
// it does.
TEST(AppParking, NoPollWhileNotNeeded) {
  AppNet n({async_route("/a")});
  n.handler(0).script = [](Ctl& c) { c.on_poll = [](Ctl& me) { me.quiet = true; }; };
  const int64_t sid = n.send(request("/a"));
  ASSERT_TRUE(n.run_until([&] { return n.handler(0).calls.size() == 1; }));
  Ctl& c = *n.handler(0).calls[0];
  const int asked = c.asked;
  n.run_for(1s);
  EXPECT_EQ(c.polls, 1);
  EXPECT_GT(c.asked, asked);
  EXPECT_TRUE(n.app->polls_pending());
  c.quiet = false;
  c.on_poll = nullptr;
  c.outcomes.push_back(answer("polled"));
  EXPECT_EQ(command_text(n.response(sid).command), "polled");
  EXPECT_EQ(c.polls, 2);
}

bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

// A parked handler is not polled until its wake-up rings (here from another
// thread); the ring makes the wake descriptor readable, and the next step
// polls it and writes its answer. A ring during the very poll after which
// the handler parks (its future completed meanwhile) is not lost, and a
// ring for a handler that has ended does nothing.
TEST(AppParking, PolledOnlyAfterItsWakeUp) {
  AppNet n({async_route("/a")});
  n.handler(0).script = [](Ctl& c) {
    c.parks = true;
    c.on_poll = [](Ctl& me) {
      if (me.polls == 1) me.peer.wake();
    };
  };
  const int64_t sid = n.send(request("/a"));
  ASSERT_TRUE(n.run_until([&] { return n.handler(0).calls.size() == 1 && n.handler(0).calls[0]->polls == 2; }));
  Ctl& c = *n.handler(0).calls[0];
  ASSERT_TRUE(c.peer.wake);
  EXPECT_EQ(n.app->parked_handlers(), 1u);
  EXPECT_TRUE(n.app->busy());
  EXPECT_FALSE(n.app->polls_pending());
  n.run_for(5s);
  EXPECT_EQ(c.polls, 2);
  EXPECT_FALSE(readable(n.app->wake_fd()));

  c.outcomes.push_back(answer("woken"));
  std::thread([wake = c.peer.wake] { wake(); }).join();
  EXPECT_TRUE(readable(n.app->wake_fd()));
  EXPECT_EQ(command_text(n.response(sid).command), "woken");
  EXPECT_EQ(c.polls, 3);
  EXPECT_FALSE(readable(n.app->wake_fd()));
  EXPECT_EQ(n.app->parked_handlers(), 0u);
  EXPECT_EQ(n.app->pending_handlers(), 0u);

  c.peer.wake();
  n.run_for(100ms);
  EXPECT_FALSE(readable(n.app->wake_fd()));
  EXPECT_EQ(c.polls, 3);
}

// A head still incomplete after head_timeout is refused with code 1; a
// complete head whose body comes slowly is served.
TEST(AppDeadlines, HeadTimeoutButSlowBodyServed) {
  AppOptions o;
  o.limits.head_timeout = 2s;
  AppNet n({async_route("/a")}, o);
  n.handler(0).script = [](Ctl& c) { c.outcomes.push_back(answer("body ok")); };
  Bytes whole = *serialize_request(request("/a", "get", Bytes(1000, 7)));
  auto head = *deserialize_request_head(whole);

  const int64_t partial = n.send_bytes(n.client(), ByteView(whole.data(), head.head_len - 1), false);
  const int64_t slow = n.send_bytes(n.client(), ByteView(whole.data(), head.head_len + 10), false);
  const Answer& a = n.await(partial, 5s);
  EXPECT_TRUE(a.reset);
  EXPECT_EQ(n.app->stats().refused[1], 1u);

  // The slow body finishes long after the head deadline.
  n.run_for(3s);
  QuicConnection* c = n.client().connection(n.server().local());
  ASSERT_TRUE(c->write(slow, ByteView(whole.data() + head.head_len + 10, whole.size() - head.head_len - 10), true));
  EXPECT_EQ(command_text(n.response(slow).command), "body ok");
}

// ---- Size cap --------------------------------------------------------------------

// 16,777,216 bytes in all are dispatched; one more is refused with code 1
// before any handler runs.
TEST(AppSize, RequestCapBoundary) {
  AppNet n({async_route("/big", "post")});
  n.handler(0).script = [](Ctl& c) {
    const auto* p = std::get_if<Bytes>(&c.request.payload);
    c.outcomes.push_back(answer("got " + std::to_string(p ? p->size() : 0)));
  };
  const size_t head_len = serialize_request_head(request("/big", "post", Bytes(16 << 20, 0)))->size();
  const size_t fit = (16u << 20) - head_len;

  const Instant sent = n.net.now();
  const int64_t over = n.send(request("/big", "post", Bytes(fit + 1, 1)));
  EXPECT_TRUE(n.await(over, 20s).reset);
  // Refused from its head, long before 16 MiB could have crossed the link.
  EXPECT_LT(n.net.now() - sent, 500ms);
  EXPECT_EQ(n.app->stats().refused[1], 1u);
  EXPECT_TRUE(n.handler(0).calls.empty());

  QzRequest at_cap = request("/big", "post", Bytes(fit, 2));
  ASSERT_EQ(serialize_request(at_cap)->size(), 16u << 20);
  EXPECT_EQ(command_text(n.response(n.send(at_cap), 60s).command), "got " + std::to_string(fit));
}

// ---- Answers that the stream does not take at once ---------------------------------

TEST(AppWrites, LargeAnswerGoesThroughQueuedWrites) {
  struct Case {
    size_t max_queued;
    bool delivered;
  };
  for (const Case c : {Case{4096, true}, Case{0, false}}) {
    SCOPED_TRACE(c.max_queued);
    AppOptions o;
    o.limits.stream_send_budget = 4096;
    o.limits.max_queued_writes = c.max_queued;
    AppNet n({async_route("/a")}, o);
    n.handler(0).script = [](Ctl& ctl) {
      DispatchOutcome r = answer("big");
      r.response.payload = Bytes(200000, 5);
      ctl.outcomes.push_back(std::move(r));
    };
    const int64_t sid = n.send(request("/a"));
    const Answer& a = n.await(sid, 20s);
    if (c.delivered) {
      ASSERT_TRUE(a.fin);
      auto r = deserialize_response(a.data);
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(std::get<Bytes>(r->payload).size(), 200000u);
    } else {
      EXPECT_TRUE(a.reset);
      EXPECT_EQ(n.app->stats().refused[2], 1u);
    }
    n.run_for(1s);
    EXPECT_EQ(n.app->queued_writes(), 0u);
    EXPECT_FALSE(n.app->busy());
  }
}

// Beyond its budget a connection's younger streams are not read: the
// oldest request may finish, the others wait for it.
TEST(AppBudget, YoungerStreamsWaitForTheOldest) {
  AppOptions o;
  o.limits.conn_read_budget = 4000;
  AppNet n({async_route("/a", "post")}, o);
  n.handler(0).script = [](Ctl& c) { c.outcomes.push_back(answer("ok")); };
  Bytes big = *serialize_request(request("/a", "post", Bytes(20000, 3)));
  const size_t part = 12000;
  const int64_t oldest = n.send_bytes(n.client(), ByteView(big.data(), part), false);
  n.run_for(500ms);
  const int64_t young = n.send(request("/a", "post", Bytes(100, 4)));
  n.run_for(2s);
  EXPECT_FALSE(n.collect(n.client(), young).ended());
  EXPECT_TRUE(n.handler(0).calls.empty());

  QuicConnection* c = n.client().connection(n.server().local());
  ASSERT_TRUE(c->write(oldest, ByteView(big.data() + part, big.size() - part), true));
  EXPECT_TRUE(n.await(oldest).fin);
  EXPECT_TRUE(n.await(young).fin);
  EXPECT_EQ(n.handler(0).calls.size(), 2u);
}

// ---- Connections ------------------------------------------------------------------

// A handler of a closed connection that finishes after the same address
// connected again writes nothing on the new connection, whose stream ids
// start over.
TEST(AppConnections, LateOutcomeNeverReachesANewConnection) {
  AppNet n({async_route("/a")});
  const int64_t old_sid = n.send(request("/a"));
  ASSERT_TRUE(n.run_until([&] { return n.handler(0).calls.size() == 1; }));
  const uint64_t old_serial = *n.server().connection_serial(n.client().local());

  n.client().close_all(0, "bye", n.net.now());
  ASSERT_TRUE(n.run_until([&] {
    return !n.server().connection_serial(n.client().local()) && !n.client().connection(n.server().local());
  }, 20s));
  n.connect(n.client());
  ASSERT_NE(n.server().connection_serial(n.client().local()), old_serial);
  const int64_t new_sid = n.send(request("/a"));
  ASSERT_EQ(new_sid, old_sid);  // the same stream id on the new connection
  ASSERT_TRUE(n.run_until([&] { return n.handler(0).calls.size() == 2; }));

  n.handler(0).calls[0]->outcomes.push_back(answer("old"));
  n.run_until([&] { return n.handler(0).calls[0]->dropped; });
  n.run_for(500ms);
  EXPECT_TRUE(n.collect(n.client(), new_sid).data.empty());
  n.handler(0).calls[1]->outcomes.push_back(answer("new"));
  EXPECT_EQ(command_text(n.response(new_sid).command), "new");
  EXPECT_EQ(n.app->pending_handlers(), 0u);
}

// A connection whose exchanges all ended holds no state in the app (every
// step looks at each state, and a worker may hold a great many quiet
// sessions); its next request makes the state anew, on every peer alike.
TEST(AppConnections, QuietConnectionsHoldNoState) {
  AppNet n({async_route("/a")});
  Endpoint& other = n.add_client("cli2~test");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const int64_t s1 = n.send(request("/a"));
    const int64_t s2 = n.send(other, request("/a"));
    ASSERT_TRUE(n.run_until([&] { return n.handler(0).calls.size() == size_t(2 * round + 2); }));
    EXPECT_EQ(n.app->tracked_connections(), 2u);
    n.handler(0).calls[2 * round]->outcomes.push_back(answer("one"));
    n.handler(0).calls[2 * round + 1]->outcomes.push_back(answer("two"));
    const std::string a = command_text(n.response(s1).command), b = command_text(n.response(other, s2).command);
    EXPECT_EQ(a == "one" ? b : a, "two");
    EXPECT_TRUE(n.run_until([&] { return n.app->tracked_connections() == 0; }));
  }
}

// ---- Stream routes -----------------------------------------------------------------

// The payload is fed in chunks of iter_payload_chunk_size (the last one
// shorter) only while the consumer has room; the answer goes out in the
// pieces the consumer gives, the outcome's raw bytes last.
TEST(AppStream, ChunkedFeedWithBackpressureAndPiecewiseAnswer) {
  AppOptions o;
  o.iter_payload_chunk_size = 1000;
  AppNet n({stream_route("/up")}, o);
  n.handler(0).stream_script = [](StreamCtl& s) { s.full = true; };
  Bytes payload(10500);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  const int64_t sid = n.send(request("/up", "post", payload));
  ASSERT_TRUE(n.run_until([&] { return !n.handler(0).streams.empty(); }));
  StreamCtl& s = *n.handler(0).streams[0];
  n.run_for(1s);
  EXPECT_TRUE(s.feeds.empty());  // full: nothing fed
  EXPECT_EQ(s.tag, 10500u);
  auto head = deserialize_request(s.head);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->url.path, "/up");
  ASSERT_FALSE(head->cookies.empty());
  EXPECT_EQ(head->cookies[0].key, MsgValue::str("client"));

  s.full = false;
  ASSERT_TRUE(n.run_until([&] { return !s.finishes.empty(); }));
  EXPECT_EQ(s.feeds, (std::vector<size_t>{1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 500}));
  EXPECT_EQ(s.fed, payload);
  EXPECT_EQ(s.finishes, std::vector<bool>{true});

  QzResponse resp;
  resp.command = ResponseCommand::of_text("streamed");
  resp.payload = Bytes(3000, 9);
  Bytes whole = *serialize_response(resp);
  s.chunks.push_back(Bytes(whole.begin(), whole.begin() + 1000));
  s.chunks.push_back(Bytes(whole.begin() + 1000, whole.begin() + 2500));
  DispatchOutcome last = outcome(K::Response);
  last.raw.assign(whole.begin() + 2500, whole.end());
  s.outcome = last;
  const QzResponse got = n.response(sid);
  EXPECT_EQ(command_text(got.command), "streamed");
  ASSERT_NE(std::get_if<Bytes>(&got.payload), nullptr);
  EXPECT_EQ(std::get<Bytes>(got.payload), Bytes(3000, 9));
  EXPECT_TRUE(s.dropped);
  EXPECT_EQ(n.app->stream_handlers(), 0u);
}

// Other endings of a stream handler, as the peer sees them.
TEST(AppStream, Endings) {
  struct Case {
    const char* name;
    std::function<void(StreamCtl&)> script;
    std::string want_code;  // "" : the stream is reset
    std::string want_text;
  };
  const Case cases[] = {
      {"answer before any chunk", [](StreamCtl& s) { s.outcome = answer("whole"); }, "whole", ""},
      {"pass is not allowed", [](StreamCtl& s) { s.outcome = outcome(K::Pass); }, "qz:app:500",
       "stream outcome kind 1 not allowed on stream route"},
      {"defer is not allowed", [](StreamCtl& s) { s.outcome = outcome(K::Defer); }, "qz:app:500",
       "stream outcome kind 3 not allowed on stream route"},
      {"timeout before the answer", [](StreamCtl&) {}, "qz:app:500", "stream handler timeout"},
      {"timeout after the answer began", [](StreamCtl& s) { s.chunks.push_back(Bytes{0x20}); }, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppOptions o;
    o.limits.handler_timeout = 2s;
    AppNet n({stream_route("/up")}, o);
    n.handler(0).stream_script = c.script;
    const int64_t sid = n.send(request("/up", "post", Bytes(10, 1)));
    const Answer& a = n.await(sid, 5s);
    if (c.want_code.empty()) {
      EXPECT_TRUE(a.reset);
      EXPECT_EQ(n.app->stats().refused[3], 1u);
    } else {
      auto r = deserialize_response(a.data);
      ASSERT_TRUE(a.fin && r.ok());
      EXPECT_EQ(command_text(r->command), c.want_code);
      if (!c.want_text.empty()) {
        EXPECT_EQ(error_text(*r), c.want_text);
      }
    }
    EXPECT_EQ(n.app->stream_handlers(), 0u);
  }
}

TEST(AppStream, CapRefusesBeforeTheHandlerStarts) {
  AppOptions o;
  o.limits.max_stream_handlers = 1;
  AppNet n({stream_route("/up")}, o);
  n.send(request("/up", "post", Bytes(10, 1)));
  ASSERT_TRUE(n.run_until([&] { return n.handler(0).streams.size() == 1; }));
  const QzResponse r = n.response(n.send(request("/up", "post", Bytes(10, 1))));
  EXPECT_EQ(error_text(r), "stream handler cap exceeded");
  EXPECT_EQ(n.handler(0).streams.size(), 1u);
}

}  // namespace
}  // namespace qz
