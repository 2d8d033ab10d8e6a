// Nodes talking over real UDP on loopback: handshakes, sessions, the
// transport inside them and the legacy leg.
#include "qzfastserver/qz_endpoint.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <map>

#include <atomic>
#include <random>
#include <thread>

#include "node_test_util.h"
#include "qzfastserver/qz_node.h"

namespace qz {
namespace {

using namespace std::chrono_literals;
using namespace qz::testing;

TEST(Endpoint, Type2HandshakeStreamsAndClose) {
  auto server = make_node("srv~test", identity_for("srv~test"));
  auto client = make_node("cli~test", identity_for("cli~test"));
  const SocketAddr srv = server->endpoint().local();
  client->endpoint().start_connect(srv, "srv~test", std::nullopt, *unix_seconds_now(), Clock::now());
  ASSERT_TRUE(pump({server.get(), client.get()}, [&] {
    return client->endpoint().is_connected(srv) && server->endpoint().connection_count() == 1 &&
           server->endpoint().is_connected(client->endpoint().local());
  }));
  EXPECT_EQ(client->endpoint().peer_domain(srv), "srv~test");
  EXPECT_EQ(server->endpoint().peer_domain(client->endpoint().local()), "cli~test");
  EXPECT_EQ(server->endpoint().find_inbound_peer("cli~test"), Endpoint::key_of(client->endpoint().local()));
  EXPECT_EQ(client->endpoint().outbound_state(srv, "srv~test", std::nullopt), OutboundState::Usable);
  EXPECT_EQ(client->endpoint().outbound_state(srv, "other", std::nullopt), OutboundState::Conflict);

  exchange(*server, *client, pattern_bytes(300000, 1));

  auto& sev = server->endpoint().events();
  ASSERT_FALSE(sev.empty());
  EXPECT_EQ(sev.front().kind, LifecycleEvent::Kind::Connect);
  EXPECT_EQ(sev.front().domain, "cli~test");
  sev.clear();

  client->endpoint().close_all(0, "bye", Clock::now());
  ASSERT_TRUE(pump({server.get(), client.get()}, [&] {
    for (auto& e : server->endpoint().events())
      if (e.kind == LifecycleEvent::Kind::Disconnect) return true;
    return false;
  }));
  const auto& d = server->endpoint().events().back();
  EXPECT_EQ(d.domain, "cli~test");
  ASSERT_TRUE(d.reason);
  EXPECT_NE(d.reason->find("bye"), std::string::npos) << *d.reason;
}

TEST(Endpoint, Type1UsesKdcKeyAndReportsMissingKeys) {
  auto server = make_node("srv1~test", identity_for("srv1~test"));
  auto client = make_node("cli1~test", identity_for("cli1~test"));
  const SocketAddr srv = server->endpoint().local();
  uint8_t raw[32];
  os_random(raw);
  const Key32 key(std::span<const uint8_t, 32>(raw, 32));
  const KeyId id{252, 77};

  // Unknown keyId: Drop 12 recorded in the missing-key table, no session.
  client->endpoint().start_connect(srv, "srv1~test", KdcKeyChoice{id, key}, *unix_seconds_now(), Clock::now());
  std::unordered_map<KeyId, Instant, KeyIdHash> missing;
  ASSERT_TRUE(pump({server.get(), client.get()}, [&] {
    for (auto& [k, t] : server->endpoint().take_missing_keys()) missing.emplace(k, t);
    return !missing.empty();
  }));
  EXPECT_TRUE(missing.count(id));
  EXPECT_FALSE(client->endpoint().is_connected(srv));

  // With the key installed the retransmitted attempt completes.
  server->endpoint().handshake_context().install_kdc_key(id, key);
  ASSERT_TRUE(pump({server.get(), client.get()}, [&] { return client->endpoint().is_connected(srv); }, 15s));
  EXPECT_EQ(client->endpoint().outbound_state(srv, "srv1~test", id), OutboundState::Usable);
  EXPECT_EQ(client->endpoint().outbound_state(srv, "srv1~test", std::nullopt), OutboundState::Conflict);
  exchange(*server, *client, pattern_bytes(1000, 2));
}

TEST(Endpoint, UntrustedOrMisnamedServerNeverConnects) {
  struct Case {
    const char* name;
    std::shared_ptr<const RealIdentity> server_id;
    std::string target;
  } cases[] = {
      {"server certificate from another CA", identity_for("srvx~test", other_ca(), &test_ca()), "srvx~test"},
      {"certificate for another name", identity_for("srvy~test"), "srvz~test"},
  };
  for (auto& c : cases) {
    auto server = make_node(c.target, c.server_id);
    auto client = make_node("cli2~test", identity_for("cli2~test"));
    const SocketAddr srv = server->endpoint().local();
    client->endpoint().start_connect(srv, c.target, std::nullopt, *unix_seconds_now(), Clock::now());
    EXPECT_FALSE(pump({server.get(), client.get()}, [&] { return client->endpoint().is_connected(srv); }, 1500ms))
        << c.name;
    EXPECT_EQ(server->endpoint().connection_count(), 0u) << c.name;
    EXPECT_TRUE(client->endpoint().is_connecting_or_connected(srv)) << c.name;  // still retrying
  }
}

TEST(Endpoint, RefusedType2PeerIsNotServed) {
  auto server = make_node("srv3~test", identity_for("srv3~test"));
  server->endpoint().set_type2_peer_set(std::vector<std::string>{"*~example"});
  auto client = make_node("other.test", identity_for("other.test"));
  const SocketAddr srv = server->endpoint().local();
  client->endpoint().start_connect(srv, "srv3~test", std::nullopt, *unix_seconds_now(), Clock::now());
  // The handshake completes on the client, but the server drops what follows.
  EXPECT_FALSE(pump({server.get(), client.get()}, [&] { return client->endpoint().is_connected(srv); }, 1500ms));
  EXPECT_TRUE(server->endpoint().has_peer(client->endpoint().local()));
  EXPECT_EQ(server->endpoint().connection_count(), 0u);
  EXPECT_GT(server->endpoint().stats().refused_datagrams, 0u);
}

TEST(Endpoint, LegacyLegOnlyForUnknownAddresses) {
  auto server = make_node("srv4~test", identity_for("srv4~test"), /*legacy=*/true);
  auto client = make_node("cli4~test", identity_for("cli4~test"));
  auto stranger = open_socket(loopback(), false);
  const SocketAddr srv = server->endpoint().local();
  const std::vector<uint8_t> small(47, 0xAB);
  ASSERT_FALSE(send_raw(std::get<UniqueFd>(stranger).get(), srv, small));
  ASSERT_TRUE(pump({server.get()}, [&] { return !server->endpoint().legacy().empty(); }));
  EXPECT_EQ(server->endpoint().legacy().front().data, small);
  server->endpoint().legacy().clear();

  // From an address with a session the same bytes are dropped, not queued.
  client->endpoint().start_connect(srv, "srv4~test", std::nullopt, *unix_seconds_now(), Clock::now());
  ASSERT_TRUE(pump({server.get(), client.get()}, [&] { return client->endpoint().is_connected(srv); }));
  ASSERT_FALSE(send_raw(client->io().listen_fd(), srv, small));
  pump({server.get(), client.get()}, [&] { return false; }, 200ms);
  EXPECT_TRUE(server->endpoint().legacy().empty());
  EXPECT_TRUE(client->endpoint().is_connected(srv));
}

// Keeps a test inside one 10-second window of the first-contact limiter.
void avoid_limiter_window_edge() {
  while (*unix_seconds_now() % 10 >= 8) std::this_thread::sleep_for(100ms);
}

TEST(Endpoint, ClientInitFloodIsCutAtTheRateLimitWithoutState) {
  avoid_limiter_window_edge();
  auto server = make_node("srv7~test", identity_for("srv7~test"));
  const SocketAddr srv = server->endpoint().local();
  UniqueFd flooder = std::move(std::get<UniqueFd>(open_socket(loopback(), false)));
  int off = 0;  // count datagrams one by one: no receive coalescing
  ::setsockopt(flooder.get(), IPPROTO_UDP, 104 /* UDP_GRO */, &off, sizeof off);
  constexpr int kSent = 1100;
  for (int i = 0; i < kSent; ++i) {
    auto st = ClientHandshake::start("srv7~test", test_ca().pub, identity_for("cli7~test")->cert,
                                     identity_for("cli7~test"), std::nullopt, *unix_seconds_now());
    auto& started = std::get<ClientHandshake::Started>(st);
    ASSERT_FALSE(send_raw(flooder.get(), srv, started.client_init));
    if (i % 32 == 31) server->step();  // keep the socket buffer from overflowing
  }
  pump({server.get()}, [&] { return server->endpoint().stats().dropped(HandshakeCode::RateLimited) + 1024 >= kSent; }, 5s);
  server->step();
  size_t answers = 0;
  std::vector<uint8_t> buf(2048);
  while (::recv(flooder.get(), buf.data(), buf.size(), MSG_DONTWAIT) > 0) ++answers;
  EXPECT_EQ(answers, 1024u);  // one CookieChallenge each, up to the limit
  EXPECT_EQ(server->endpoint().stats().dropped(HandshakeCode::RateLimited), static_cast<uint64_t>(kSent - 1024));
  EXPECT_EQ(server->endpoint().peer_count(), 0u);
  EXPECT_EQ(server->endpoint().handshake_context().pending_count(), 0u);
}

TEST(Endpoint, ForeignDatagramFloodOnlyFillsTheLegacyQueue) {
  auto server = make_node("srv8~test", identity_for("srv8~test"), /*legacy=*/true);
  const SocketAddr srv = server->endpoint().local();
  UniqueFd flooder = std::move(std::get<UniqueFd>(open_socket(loopback(), false)));
  std::mt19937 rng(5);
  constexpr size_t kSent = 5000;  // well past the first-contact limit of one address
  size_t queued = 0;
  for (size_t i = 0; i < kSent; ++i) {
    std::vector<uint8_t> d(20 + rng() % 200);
    for (auto& b : d) b = static_cast<uint8_t>(rng());
    ASSERT_FALSE(send_raw(flooder.get(), srv, d));
    if (i % 32 == 31) {
      server->step();
      queued += server->endpoint().legacy().size();
      server->endpoint().legacy().clear();
    }
  }
  pump({server.get()}, [&] {
    queued += server->endpoint().legacy().size();
    server->endpoint().legacy().clear();
    return queued >= kSent;
  }, 5s);
  EXPECT_EQ(queued, kSent);
  EXPECT_EQ(server->endpoint().stats().dropped(HandshakeCode::RateLimited), 0u);
  EXPECT_EQ(server->endpoint().peer_count(), 0u);
  EXPECT_EQ(server->endpoint().handshake_context().pending_count(), 0u);
}

// A relay on loopback that loses, reorders and duplicates datagrams with a
// fixed seed, in both directions.
class LossyRelay {
 public:
  struct Rates {
    double loss, hold, dup;
  };
  LossyRelay(SocketAddr server, uint32_t seed, Rates rates) : server_(server), rates_(rates), rng_(seed) {
    auto a = open_socket(loopback(), false);
    front_ = std::move(std::get<UniqueFd>(a));
    auto b = open_socket(loopback(), false);
    back_ = std::move(std::get<UniqueFd>(b));
    addr_ = std::get<SocketAddr>(local_addr(front_.get()));
    // The relay forwards datagram by datagram: no receive coalescing.
    int off = 0;
    ::setsockopt(front_.get(), IPPROTO_UDP, 104 /* UDP_GRO */, &off, sizeof off);
    ::setsockopt(back_.get(), IPPROTO_UDP, 104 /* UDP_GRO */, &off, sizeof off);
    thread_ = std::thread([this] { run(); });
  }
  ~LossyRelay() {
    stop_ = true;
    thread_.join();
  }
  SocketAddr addr() const { return addr_; }
  size_t forwarded() const { return forwarded_; }

 private:
  struct Held {
    int fd;
    SocketAddr dst;
    std::vector<uint8_t> bytes;
  };
  void forward(int fd, const SocketAddr& dst, std::vector<uint8_t> b) {
    std::uniform_real_distribution<double> u(0, 1);
    const double r = u(rng_);
    if (r < rates_.loss) return;
    if (r < rates_.loss + rates_.hold) {  // held back: reordered behind later datagrams
      held_.push_back({fd, dst, std::move(b)});
      return;
    }
    forwarded_++;
    (void)send_raw(fd, dst, b);
    if (r < rates_.loss + rates_.hold + rates_.dup) (void)send_raw(fd, dst, b);
    if (!held_.empty() && u(rng_) < 0.5) {
      (void)send_raw(held_.front().fd, held_.front().dst, held_.front().bytes);
      held_.pop_front();
    }
  }
  void run() {
    std::vector<uint8_t> buf(65535);
    while (!stop_) {
      pollfd fds[2] = {{front_.get(), POLLIN, 0}, {back_.get(), POLLIN, 0}};
      if (::poll(fds, 2, 5) <= 0) {
        while (!held_.empty()) {
          (void)send_raw(held_.front().fd, held_.front().dst, held_.front().bytes);
          held_.pop_front();
        }
        continue;
      }
      for (int i = 0; i < 2; ++i) {
        for (;;) {
          sockaddr_storage ss{};
          socklen_t len = sizeof ss;
          ssize_t n = ::recvfrom(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
          if (n < 0) break;
          std::vector<uint8_t> b(buf.begin(), buf.begin() + n);
          if (i == 0) {
            client_ = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
            forward(back_.get(), server_, std::move(b));
          } else if (client_) {
            forward(front_.get(), *client_, std::move(b));
          }
        }
      }
    }
  }
  SocketAddr server_, addr_;
  Rates rates_;
  std::optional<SocketAddr> client_;
  UniqueFd front_, back_;
  std::mt19937 rng_;
  std::deque<Held> held_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> forwarded_{0};
  std::thread thread_;
};

TEST(Endpoint, LossyPathStillConnectsAndTransfers) {
  auto server = make_node("srv5~test", identity_for("srv5~test"));
  auto client = make_node("cli5~test", identity_for("cli5~test"));
  const char* env = std::getenv("QZ_TEST_RELAY");
  LossyRelay::Rates rates{0.05, 0.05, 0.03};
  if (env) std::sscanf(env, "%lf,%lf,%lf", &rates.loss, &rates.hold, &rates.dup);
  LossyRelay relay(server->endpoint().local(), 12345, rates);
  const SocketAddr via = relay.addr();
  client->endpoint().start_connect(via, "srv5~test", std::nullopt, *unix_seconds_now(), Clock::now());
  const bool ok = pump({server.get(), client.get()}, [&] { return client->endpoint().is_connected(via); }, 30s);
  if (!ok) {
    for (int i = 0; i < 16; ++i)
      if (server->endpoint().stats().drops[i]) std::fprintf(stderr, "server drop %d: %llu\n", i, (unsigned long long)server->endpoint().stats().drops[i]);
    std::fprintf(stderr, "client peers %zu conns %zu; server peers %zu conns %zu; relay fwd %zu\n", client->endpoint().peer_count(), client->endpoint().connection_count(), server->endpoint().peer_count(), server->endpoint().connection_count(), relay.forwarded());
  }
  ASSERT_TRUE(ok);

  const auto payload = pattern_bytes(4 << 20, 3);
  QuicConnection* cc = client->endpoint().connection(via);
  auto sid = cc->open_bidi();
  ASSERT_TRUE(sid);
  ASSERT_TRUE(cc->write(*sid, payload, true));
  SocketAddr from;
  int64_t peer_sid = -1;
  ASSERT_TRUE(pump({server.get(), client.get()}, [&] {
    for (auto& [addr, ids] : server->endpoint().take_opened_streams())
      if (!ids.empty()) {
        from = addr;
        peer_sid = ids.front();
      }
    return peer_sid >= 0;
  }, 30s));
  auto got = read_all({server.get(), client.get()}, *server, from, peer_sid, 60s);
  EXPECT_TRUE(got == payload) << "received " << got.size() << " of " << payload.size();
}

}  // namespace
}  // namespace qz
