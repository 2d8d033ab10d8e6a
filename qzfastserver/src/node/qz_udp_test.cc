#include "qzfastserver/qz_udp.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace qz {
namespace {

struct Seen {
  SocketAddr src;
  std::vector<uint8_t> bytes;
  bool from_egress;
};

class FakeEndpoint : public DatagramEndpoint {
 public:
  void handle_datagram(const SocketAddr& src, std::span<const uint8_t> b, std::optional<uint64_t>, Instant,
                       bool eg) override {
    seen.push_back({src, {b.begin(), b.end()}, eg});
  }
  void poll_transmits(Instant, std::vector<Transmit>& out) override {
    for (auto& t : outgoing) out.push_back(std::move(t));
    outgoing.clear();
  }
  // With use_batch, what would go out as transmits is written into the
  // batch instead, as an endpoint writes its session datagrams.
  void poll_batch(Instant now, SendBatch& batch, std::vector<Transmit>& out) override {
    if (!use_batch) return DatagramEndpoint::poll_batch(now, batch, out);
    for (auto& t : outgoing) {
      auto room = batch.reserve(t.bytes.size());
      std::copy(t.bytes.begin(), t.bytes.end(), room.begin());
      batch.commit(t.dst, t.bytes.size());
    }
    outgoing.clear();
  }
  bool use_batch = false;
  bool uses_egress(const SocketAddr& dst) const override { return egress_for && dst == *egress_for; }
  std::optional<Instant> next_deadline() const override { return deadline; }
  bool takes_more() const override { return seen.size() < takes_up_to; }
  std::vector<Seen> seen;
  size_t takes_up_to = SIZE_MAX;
  std::vector<Transmit> outgoing;
  std::optional<SocketAddr> egress_for;
  std::optional<Instant> deadline;
};

SocketAddr loopback(uint16_t port = 0) { return *SocketAddr::parse("127.0.0.1:" + std::to_string(port)); }

UniqueFd must_open(const SocketAddr& a, bool reuse) {
  auto r = open_socket(a, reuse);
  EXPECT_TRUE(std::holds_alternative<UniqueFd>(r));
  return std::move(std::get<UniqueFd>(r));
}

uint16_t port_of(int fd) { return std::get<SocketAddr>(local_addr(fd)).port(); }

void send_n(int fd, uint16_t port, size_t n, size_t size) {
  for (size_t i = 0; i < n; ++i) {
    std::vector<uint8_t> b(size, static_cast<uint8_t>(i));
    ASSERT_FALSE(send_raw(fd, loopback(port), b).has_value());
  }
}

TEST(SocketAddr, ParseAndFormat) {
  struct Case {
    const char* text;
    const char* shown;  // nullptr: refused
  } cases[] = {
      {"127.0.0.1:80", "127.0.0.1:80"}, {"[::1]:443", "[::1]:443"},     {"[fe80::1%2]:5", "[fe80::1%2]:5"},
      {"0.0.0.0:0", "0.0.0.0:0"},       {"localhost:80", nullptr},      {"127.0.0.1", nullptr},
      {"127.0.0.1:65536", nullptr},     {"::1:80", nullptr},            {"[::1]", nullptr},
      {"1.2.3:4", nullptr},             {"127.0.0.1:+80", nullptr},     {"", nullptr},
  };
  for (const auto& c : cases) {
    auto a = SocketAddr::parse(c.text);
    if (!c.shown) {
      EXPECT_FALSE(a) << c.text;
      continue;
    }
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(a->to_string(), c.shown);
  }
  auto v4 = *SocketAddr::parse("10.1.2.3:9");
  auto mapped = SocketAddr::from_v6(v4.to_v6());
  EXPECT_EQ(mapped.to_string(), "[::ffff:10.1.2.3]:9");
  EXPECT_EQ(mapped.unmapped(), v4);
}

TEST(NodeIo, FullBatchReadsAgainShortBatchDoesNot) {
  FakeEndpoint ep;
  NodeIo io(must_open(loopback(), false), UniqueFd());
  UniqueFd sender = must_open(loopback(), false);
  const uint16_t port = port_of(io.listen_fd());

  send_n(sender.get(), port, 64, 100);
  IoStep r = io.receive_all(ep, Clock::now(), 0);
  EXPECT_TRUE(r.activity);
  EXPECT_EQ(ep.seen.size(), 64u);
  EXPECT_EQ(io.stats().recv_calls[0], 2u);

  send_n(sender.get(), port, 63, 100);
  io.receive_all(ep, Clock::now(), 0);
  EXPECT_EQ(ep.seen.size(), 127u);
  EXPECT_EQ(io.stats().recv_calls[0], 3u);
  // IPv4 peers arrive as IPv4-mapped IPv6 addresses.
  EXPECT_EQ(ep.seen[0].src.to_string(), "[::ffff:127.0.0.1]:" + std::to_string(port_of(sender.get())));
  EXPECT_FALSE(io.receive_all(ep, Clock::now(), 0).activity);
}

// A backlog larger than one step's budget is read over several steps; each
// step stops after its batches and says there is more.
TEST(NodeIo, ReceiveBudgetCutsAStepShort) {
  FakeEndpoint ep;
  NodeIo io(must_open(loopback(), false), UniqueFd());
  UniqueFd sender = must_open(loopback(), false);
  constexpr size_t kBudget = kRecvBatchesPerStep * kBatch;  // 1,024
  constexpr size_t kSent = 2 * kBudget + 100;
  send_n(sender.get(), port_of(io.listen_fd()), kSent, 32);
  struct Step {
    size_t seen;  // datagrams handed over by the end of the step
    bool more;
  } steps[] = {{kBudget, true}, {2 * kBudget, true}, {kSent, false}};
  for (const Step& st : steps) {
    const IoStep r = io.receive_all(ep, Clock::now(), 0);
    EXPECT_TRUE(r.activity);
    EXPECT_EQ(ep.seen.size(), st.seen);
    EXPECT_EQ(r.more, st.more);
  }
  EXPECT_EQ(io.stats().recv_budget_spent, 2u);
  EXPECT_EQ(io.stats().recv_calls[0], 2 * kRecvBatchesPerStep + 2);
  // In order, nothing lost or repeated at the cuts.
  for (size_t i = 0; i < kSent; ++i) ASSERT_EQ(ep.seen[i].bytes[0], static_cast<uint8_t>(i)) << i;
}

// An endpoint that can take no more this step stops the reading after the
// batch in hand; the rest stays in the kernel, none is lost.
TEST(NodeIo, EndpointThatTakesNoMoreStopsTheReading) {
  FakeEndpoint ep;
  NodeIo io(must_open(loopback(), false), UniqueFd());
  UniqueFd sender = must_open(loopback(), false);
  send_n(sender.get(), port_of(io.listen_fd()), 3 * kBatch, 32);
  ep.takes_up_to = 10;
  EXPECT_TRUE(io.receive_all(ep, Clock::now(), 0).more);
  EXPECT_EQ(ep.seen.size(), kBatch);
  ep.takes_up_to = SIZE_MAX;
  EXPECT_FALSE(io.receive_all(ep, Clock::now(), 0).more);
  EXPECT_EQ(ep.seen.size(), 3 * kBatch);
}

TEST(NodeIo, GroStrideSplitsMessages) {
  EXPECT_EQ(gro_stride(3000, 1200), 1200u);
  EXPECT_EQ(gro_stride(3000, 0), 3000u);
  EXPECT_EQ(gro_stride(500, 1200), 500u);
  EXPECT_EQ(gro_stride(0, 1200), 1u);

  // A segmented send of 3000 bytes arrives, coalesced or not, as 1200/1200/600.
  FakeEndpoint ep;
  NodeIo io(must_open(loopback(), false), UniqueFd());
  UniqueFd sender = must_open(loopback(), false);
  std::vector<uint8_t> payload(3000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i / 1200);
  ASSERT_EQ(send_segmented(sender.get(), loopback(port_of(io.listen_fd())), payload, 1200), 0);
  io.receive_all(ep, Clock::now(), 0);
  ASSERT_EQ(ep.seen.size(), 3u);
  EXPECT_EQ(ep.seen[0].bytes, std::vector<uint8_t>(1200, 0));
  EXPECT_EQ(ep.seen[1].bytes, std::vector<uint8_t>(1200, 1));
  EXPECT_EQ(ep.seen[2].bytes, std::vector<uint8_t>(600, 2));
}

Transmit tx(const SocketAddr& to, size_t size, uint8_t fill = 0) { return {to, 0, 0, std::vector<uint8_t>(size, fill)}; }

TEST(SendPlan, RunsOfEqualSegments) {
  const SocketAddr a = loopback(1000), b = loopback(2000);
  std::vector<Transmit> list;
  for (int i = 0; i < 10; ++i) list.push_back(tx(a, 1200));
  list.push_back(tx(a, 1000));  // shorter: joins as the last segment
  list.push_back(tx(b, 1200));  // another peer: new run
  list.push_back(tx(b, 50));
  list.push_back(tx(a, 70));
  list.push_back(tx(a, 80));  // larger than the one before: not a segment
  auto runs = plan_runs(list, true);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_EQ(runs[0].first, 0u);
  EXPECT_EQ(runs[0].count, 11u);
  EXPECT_EQ(runs[0].segment, 1200u);
  EXPECT_EQ(runs[1].count, 2u);  // b: 1200 then 50 as the last segment
  EXPECT_EQ(runs[1].segment, 1200u);
  EXPECT_EQ(runs[2].count, 2u);  // 70 and 80 go out as singles in one batch
  EXPECT_EQ(runs[2].segment, 0u);
  // Run length is capped at 65535 / size and at 64.
  std::vector<Transmit> big;
  for (int i = 0; i < 100; ++i) big.push_back(tx(a, 10000));
  EXPECT_EQ(plan_runs(big, true)[0].count, 6u);
  std::vector<Transmit> small;
  for (int i = 0; i < 100; ++i) small.push_back(tx(a, 10));
  EXPECT_EQ(plan_runs(small, true)[0].count, 64u);
  // Without offload every datagram is a single.
  auto singles = plan_runs(big, false);
  EXPECT_EQ(singles[0].segment, 0u);
  EXPECT_EQ(singles[0].count, 64u);
}

// The batch groups as it is written: equal sizes to one peer, a shorter one
// as the last, at most min(64, 65535 / size) in a run; the arena keeps the
// datagrams back to back.
TEST(SendBatch, RunsOfEqualSegments) {
  const SocketAddr a = loopback(1000), b = loopback(2000);
  struct Dg {
    SocketAddr dst;
    size_t size;
    int times;
  };
  struct Case {
    std::vector<Dg> written;
    std::vector<std::pair<size_t, size_t>> runs;  // count, segment
  } cases[] = {
      {{{a, 1200, 10}, {a, 1000, 1}, {b, 1200, 1}, {b, 50, 1}, {a, 70, 1}, {a, 80, 1}, {a, 80, 1}},
       {{11, 1200}, {2, 1200}, {1, 70}, {2, 80}}},
      {{{a, 1200, 2}, {a, 1000, 1}, {a, 1000, 1}}, {{3, 1200}, {1, 1000}}},  // a shorter one ends its run
      {{{a, 10000, 13}}, {{6, 10000}, {6, 10000}, {1, 10000}}},
      {{{a, 10, 100}}, {{64, 10}, {36, 10}}},
      {{{a, 0, 2}, {a, 5, 1}}, {{1, 0}, {1, 0}, {1, 5}}},  // empty datagrams stand alone
  };
  SendBatch batch;
  for (const auto& c : cases) {
    batch.clear();
    size_t total = 0;
    uint8_t next = 0;
    for (const Dg& d : c.written) {
      for (int i = 0; i < d.times; ++i, ++next) {
        auto room = batch.reserve(d.size);
        std::fill(room.begin(), room.end(), next);
        batch.commit(d.dst, d.size);
        total += d.size;
      }
    }
    ASSERT_EQ(batch.runs().size(), c.runs.size());
    size_t offset = 0, count = 0;
    uint8_t first = 0;
    for (size_t r = 0; r < c.runs.size(); ++r) {
      const auto& run = batch.runs()[r];
      EXPECT_EQ(run.count, c.runs[r].first) << "run " << r;
      EXPECT_EQ(run.segment, c.runs[r].second) << "run " << r;
      EXPECT_EQ(run.offset, offset);
      for (size_t k = 0; k < run.count; ++k, ++first) {
        if (!batch.datagram(run, k).empty()) {
          EXPECT_EQ(batch.datagram(run, k)[0], first);
        }
      }
      offset += run.bytes;
      count += run.count;
    }
    EXPECT_EQ(offset, total);
    EXPECT_EQ(batch.datagrams(), count);
  }
}

// Each sending test runs twice: the endpoint's datagrams as transmits of
// their own, and written into the I/O layer's batch.
TEST(NodeIo, TransmitUsesSegmentationAndEgress) {
  for (bool use_batch : {false, true}) {
    SCOPED_TRACE(use_batch ? "batch" : "transmits");
    FakeEndpoint ep;
    ep.use_batch = use_batch;
    NodeIo io(must_open(loopback(), false), must_open(loopback(), false));
    FakeEndpoint rx_ep_a, rx_ep_b;
    NodeIo rx_a(must_open(loopback(), false), UniqueFd());
    NodeIo rx_b(must_open(loopback(), false), UniqueFd());
    const SocketAddr a = loopback(port_of(rx_a.listen_fd())), b = loopback(port_of(rx_b.listen_fd()));
    for (int i = 0; i < 10; ++i) ep.outgoing.push_back(tx(a, 1200, static_cast<uint8_t>(i)));
    ep.outgoing.push_back(tx(a, 1000, 10));
    ep.outgoing.push_back(tx(b, 300, 11));
    ep.egress_for = b;
    IoStep s = io.transmit(ep, Clock::now());
    EXPECT_TRUE(s.activity);
    EXPECT_FALSE(s.error);
    EXPECT_EQ(io.stats().segment_sends, 1u);
    EXPECT_EQ(io.stats().datagrams_out, 12u);

    rx_a.receive_all(rx_ep_a, Clock::now(), 0);
    rx_b.receive_all(rx_ep_b, Clock::now(), 0);
    ASSERT_EQ(rx_ep_a.seen.size(), 11u);
    for (int i = 0; i < 11; ++i) EXPECT_EQ(rx_ep_a.seen[i].bytes[0], i);
    EXPECT_EQ(rx_ep_a.seen[10].bytes.size(), 1000u);
    EXPECT_EQ(rx_ep_a.seen[0].src.port(), port_of(io.listen_fd()));
    ASSERT_EQ(rx_ep_b.seen.size(), 1u);
    EXPECT_EQ(rx_ep_b.seen[0].src.port(), port_of(io.egress_fd()));  // egress destination
  }
}

// A destination the kernel refuses (here a broadcast address without
// SO_BROADCAST, or port 0; a firewall rule gives EPERM the same way) loses
// its own datagrams only. The step reports no error, the other peers get
// everything, in segmentation runs and singles alike, and offload stays on.
TEST(NodeIo, RefusedDestinationLosesOnlyItsOwnDatagrams) {
  struct Case {
    const char* refused;
    int error;
  } cases[] = {
      {"255.255.255.255:9", EACCES},
      {"127.0.0.1:0", EINVAL},  // the error offload also gives: singles tell them apart
  };
  for (bool use_batch : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.refused);
      SCOPED_TRACE(use_batch ? "batch" : "transmits");
      FakeEndpoint ep, rx_ep_a, rx_ep_b;
      ep.use_batch = use_batch;
      NodeIo io(must_open(loopback(), false), must_open(loopback(), false));
      NodeIo rx_a(must_open(loopback(), false), UniqueFd());
      NodeIo rx_b(must_open(loopback(), false), UniqueFd());
      const SocketAddr a = loopback(port_of(rx_a.listen_fd())), b = loopback(port_of(rx_b.listen_fd()));
      const SocketAddr bad = *SocketAddr::parse(c.refused);
      for (int i = 0; i < 3; ++i) ep.outgoing.push_back(tx(a, 1200, static_cast<uint8_t>(i)));
      for (int i = 0; i < 3; ++i) ep.outgoing.push_back(tx(bad, 1200));
      ep.outgoing.push_back(tx(bad, 100));
      ep.outgoing.push_back(tx(b, 300, 3));
      ep.outgoing.push_back(tx(bad, 90));
      ep.outgoing.push_back(tx(b, 301, 4));
      for (int i = 5; i < 7; ++i) ep.outgoing.push_back(tx(a, 1200, static_cast<uint8_t>(i)));
      ep.outgoing.push_back(tx(bad, 80));
      ep.egress_for = b;  // b by the egress socket, the rest by the listening one

      IoStep s = io.transmit(ep, Clock::now());
      EXPECT_FALSE(s.error);
      EXPECT_TRUE(s.activity);
      EXPECT_EQ(io.pending(), 0u);
      EXPECT_EQ(io.stats().send_failures, 6u);
      EXPECT_EQ(io.stats().last_send_error, c.error);
      rx_a.receive_all(rx_ep_a, Clock::now(), 0);
      rx_b.receive_all(rx_ep_b, Clock::now(), 0);
      ASSERT_EQ(rx_ep_a.seen.size(), 5u);
      for (size_t i = 0; i < 5; ++i) EXPECT_EQ(rx_ep_a.seen[i].bytes[0], i < 3 ? i : i + 2);
      ASSERT_EQ(rx_ep_b.seen.size(), 2u);
      EXPECT_EQ(rx_ep_b.seen[0].bytes.size(), 300u);
      EXPECT_EQ(rx_ep_b.seen[1].bytes.size(), 301u);
      EXPECT_EQ(rx_ep_b.seen[0].src.port(), port_of(io.egress_fd()));

      // Offload was not blamed for the destination.
      const uint64_t runs = io.stats().segment_sends;
      for (int i = 0; i < 3; ++i) ep.outgoing.push_back(tx(a, 1200));
      EXPECT_FALSE(io.transmit(ep, Clock::now()).error);
      EXPECT_EQ(io.stats().segment_sends, runs + 1);
    }
  }
}

// A socket shut down for writing fails the step, and the other socket still
// sends its share.
TEST(NodeIo, FailingSocketDoesNotStopTheOtherSocket) {
  for (bool use_batch : {false, true}) {
    SCOPED_TRACE(use_batch ? "batch" : "transmits");
    FakeEndpoint ep, rx_ep;
    ep.use_batch = use_batch;
    NodeIo io(must_open(loopback(), false), must_open(loopback(), false));
    NodeIo rx(must_open(loopback(), false), UniqueFd());
    const SocketAddr to = loopback(port_of(rx.listen_fd())), other = loopback(9);
    ASSERT_EQ(::shutdown(io.listen_fd(), SHUT_WR), -1);  // ENOTCONN, yet writing is off
    ep.outgoing.push_back(tx(other, 100));
    ep.outgoing.push_back(tx(to, 200, 1));
    ep.egress_for = to;
    IoStep s = io.transmit(ep, Clock::now());
    ASSERT_TRUE(s.error);
    EXPECT_EQ(s.error->code, EPIPE);
    EXPECT_EQ(io.stats().send_failures, 1u);
    rx.receive_all(rx_ep, Clock::now(), 0);
    ASSERT_EQ(rx_ep.seen.size(), 1u);
    EXPECT_EQ(rx_ep.seen[0].src.port(), port_of(io.egress_fd()));
  }
}

TEST(NodeIo, WaitReadableHonoursDeadline) {
  FakeEndpoint ep;
  NodeIo io(must_open(loopback(), false), UniqueFd());
  const Instant now = Clock::now();
  ep.deadline = now;  // due: returns at once without polling
  EXPECT_FALSE(io.wait_readable(ep, std::chrono::seconds(10), now));
  EXPECT_LT(Clock::now() - now, std::chrono::seconds(5));
}

// A full send buffer, made real: in a private network namespace the
// loopback device gets a slow token-bucket queue, so datagrams stay charged
// to the sender and the kernel answers WouldBlock. Runs in a child process.
int pending_queue_child(bool use_batch) {
  if (::unshare(CLONE_NEWNET) != 0) return 77;
  if (std::system("ip link set lo up && tc qdisc add dev lo root tbf rate 2mbit burst 4000 limit 4000000") != 0)
    return 77;
  FakeEndpoint ep, rx_ep;
  ep.use_batch = use_batch;
  NodeIo io(must_open(loopback(), false), UniqueFd());
  NodeIo rx(must_open(loopback(), false), UniqueFd());
  int small = 4096;
  ::setsockopt(io.listen_fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  const SocketAddr to = loopback(port_of(rx.listen_fd()));
  constexpr int kCount = 120;
  for (int i = 0; i < kCount; ++i) {
    // Distinct sizes keep these as single datagrams; the first byte numbers them.
    std::vector<uint8_t> b(900 + static_cast<size_t>(i), 0);
    b[0] = static_cast<uint8_t>(i);
    ep.outgoing.push_back({to, 0, 0, std::move(b)});
  }
  IoStep s = io.transmit(ep, Clock::now());
  if (s.error || io.pending() == 0) return 2;  // the buffer must have filled
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while ((io.pending() > 0 || rx_ep.seen.size() < kCount) && Clock::now() < deadline) {
    io.transmit(ep, Clock::now());
    rx.receive_all(rx_ep, Clock::now(), 0);
    ::usleep(2000);
  }
  if (rx_ep.seen.size() != kCount) return 3;
  for (int i = 0; i < kCount; ++i)
    if (rx_ep.seen[i].bytes[0] != i || rx_ep.seen[i].bytes.size() != 900u + i) return 4;  // earlier order kept
  return 0;
}

TEST(NodeIo, PendingQueueResendsInOrderAfterFullSendBuffer) {
  for (bool use_batch : {false, true}) {
    SCOPED_TRACE(use_batch ? "batch" : "transmits");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(pending_queue_child(use_batch));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "needs network namespaces and tc (root)";
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
}  // namespace qz
