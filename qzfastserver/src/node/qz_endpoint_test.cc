// Endpoints talking over the simulated link on virtual time: handshakes,
// sessions, the transport inside them, the legacy leg and floods; and one
// smoke test of two nodes over loopback UDP.
#include "qzfastserver/qz_endpoint.h"

#include <gtest/gtest.h>

#include <random>

#include "qzfastobjects/serialization.h"

#include "alloc_counter.h"
#include "endpoint_sim.h"
#include "node_test_util.h"
#include "qzfastserver/qz_node.h"

namespace qz {
namespace {

using namespace std::chrono_literals;
using namespace qz::testing;

// Addresses that belong to no endpoint.
const SocketAddr kStranger = *SocketAddr::parse("[2001:db8:ff::1]:5000");
const SocketAddr kFlooder = *SocketAddr::parse("[2001:db8:ff::2]:5000");

TEST(Endpoint, Type2HandshakeStreamsAndClose) {
  SimNet net;
  Endpoint& server = net.add("srv~test", identity_for("srv~test"));
  Endpoint& client = net.add("cli~test", identity_for("cli~test"));
  const SocketAddr srv = server.local();
  client.start_connect(srv, "srv~test", std::nullopt, net.unix_now(), net.now());
  ASSERT_TRUE(net.run_until([&] {
    return client.is_connected(srv) && server.connection_count() == 1 && server.is_connected(client.local());
  }));
  EXPECT_EQ(client.peer_domain(srv), "srv~test");
  EXPECT_EQ(server.peer_domain(client.local()), "cli~test");
  EXPECT_EQ(server.find_inbound_peer("cli~test"), Endpoint::key_of(client.local()));
  EXPECT_EQ(client.outbound_state(srv, "srv~test", std::nullopt), OutboundState::Usable);
  EXPECT_EQ(client.outbound_state(srv, "other", std::nullopt), OutboundState::Conflict);

  exchange_with(net.driver(), server, client, pattern_bytes(300000, 1));

  auto& sev = server.events();
  ASSERT_FALSE(sev.empty());
  EXPECT_EQ(sev.front().kind, LifecycleEvent::Kind::Connect);
  EXPECT_EQ(sev.front().domain, "cli~test");
  sev.clear();

  client.close_all(0, "bye", net.now());
  ASSERT_TRUE(net.run_until([&] {
    for (auto& e : server.events())
      if (e.kind == LifecycleEvent::Kind::Disconnect) return true;
    return false;
  }));
  const auto& d = server.events().back();
  EXPECT_EQ(d.domain, "cli~test");
  ASSERT_TRUE(d.reason);
  EXPECT_NE(d.reason->find("bye"), std::string::npos) << *d.reason;
}

TEST(Endpoint, Type1UsesKdcKeyAndReportsMissingKeys) {
  SimNet net;
  Endpoint& server = net.add("srv1~test", identity_for("srv1~test"));
  Endpoint& client = net.add("cli1~test", identity_for("cli1~test"));
  const SocketAddr srv = server.local();
  uint8_t raw[32];
  os_random(raw);
  const Key32 key(std::span<const uint8_t, 32>(raw, 32));
  const KeyId id{252, 77};

  // Unknown keyId: Drop 12 recorded in the missing-key table, no session.
  client.start_connect(srv, "srv1~test", KdcKeyChoice{id, Key32(key.span())}, net.unix_now(), net.now());
  std::unordered_map<KeyId, Instant, KeyIdHash> missing;
  ASSERT_TRUE(net.run_until([&] {
    for (auto& [k, t] : server.take_missing_keys()) missing.emplace(k, t);
    return !missing.empty();
  }));
  EXPECT_TRUE(missing.count(id));
  EXPECT_FALSE(client.is_connected(srv));

  // With the key installed the retransmitted attempt completes.
  server.handshake_context().install_kdc_key(id, key);
  ASSERT_TRUE(net.run_until([&] { return client.is_connected(srv); }, 15s));
  EXPECT_EQ(client.outbound_state(srv, "srv1~test", id), OutboundState::Usable);
  EXPECT_EQ(client.outbound_state(srv, "srv1~test", std::nullopt), OutboundState::Conflict);
  exchange_with(net.driver(), server, client, pattern_bytes(1000, 2));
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
    SimNet net;
    Endpoint& server = net.add(c.target, c.server_id);
    Endpoint& client = net.add("cli2~test", identity_for("cli2~test"));
    const SocketAddr srv = server.local();
    client.start_connect(srv, c.target, std::nullopt, net.unix_now(), net.now());
    EXPECT_FALSE(net.run_until([&] { return client.is_connected(srv); }, 1500ms)) << c.name;
    EXPECT_EQ(server.connection_count(), 0u) << c.name;
    EXPECT_TRUE(client.is_connecting_or_connected(srv)) << c.name;  // still retrying
  }
}

TEST(Endpoint, RefusedType2PeerIsNotServed) {
  SimNet net;
  Endpoint& server = net.add("srv3~test", identity_for("srv3~test"));
  server.set_type2_peer_set(std::vector<std::string>{"*~example"});
  Endpoint& client = net.add("other.test", identity_for("other.test"));
  const SocketAddr srv = server.local();
  client.start_connect(srv, "srv3~test", std::nullopt, net.unix_now(), net.now());
  // The handshake completes on the client, but the server drops what follows.
  EXPECT_FALSE(net.run_until([&] { return client.is_connected(srv); }, 1500ms));
  EXPECT_TRUE(server.has_peer(client.local()));
  EXPECT_EQ(server.connection_count(), 0u);
  EXPECT_GT(server.stats().refused_datagrams, 0u);
}

TEST(Endpoint, LegacyLegOnlyForUnknownAddresses) {
  SimNet net;
  Endpoint& server = net.add("srv4~test", identity_for("srv4~test"), /*legacy=*/true);
  Endpoint& client = net.add("cli4~test", identity_for("cli4~test"));
  const SocketAddr srv = server.local();
  const std::vector<uint8_t> small(47, 0xAB);
  net.inject(kStranger, srv, small);
  ASSERT_TRUE(net.run_until([&] { return !server.legacy().empty(); }));
  EXPECT_EQ(server.legacy().front().data, small);
  server.legacy().clear();

  // From an address with a session the same bytes are dropped, not queued.
  client.start_connect(srv, "srv4~test", std::nullopt, net.unix_now(), net.now());
  ASSERT_TRUE(net.run_until([&] { return client.is_connected(srv); }));
  net.inject(client.local(), srv, small);
  net.run_until([&] { return false; }, 200ms);
  EXPECT_TRUE(server.legacy().empty());
  EXPECT_TRUE(client.is_connected(srv));
}

TEST(Endpoint, ClientInitFloodIsCutAtTheRateLimitWithoutState) {
  SimNet net;
  Endpoint& server = net.add("srv7~test", identity_for("srv7~test"));
  const SocketAddr srv = server.local();
  constexpr int kSent = 1100;
  for (int i = 0; i < kSent; ++i) {
    auto st = ClientHandshake::start("srv7~test", test_ca().pub, identity_for("cli7~test")->cert,
                                     identity_for("cli7~test"), std::nullopt, net.unix_now());
    auto& started = std::get<ClientHandshake::Started>(st);
    net.inject(kFlooder, srv, std::move(started.client_init));
  }
  net.run_until([&] { return server.stats().dropped(HandshakeCode::RateLimited) + 1024 >= kSent; }, 5s);
  net.run_until([] { return false; }, 1s);  // the answers arrive
  EXPECT_EQ(net.take_received(kFlooder).size(), 1024u);  // one CookieChallenge each, up to the limit
  EXPECT_EQ(server.stats().dropped(HandshakeCode::RateLimited), static_cast<uint64_t>(kSent - 1024));
  EXPECT_EQ(server.peer_count(), 0u);
  EXPECT_EQ(server.handshake_context().pending_count(), 0u);
}

TEST(Endpoint, ForeignDatagramFloodOnlyFillsTheLegacyQueue) {
  SimNet net;
  Endpoint& server = net.add("srv8~test", identity_for("srv8~test"), /*legacy=*/true);
  const SocketAddr srv = server.local();
  std::mt19937 rng(5);
  constexpr size_t kSent = 5000;  // well past the first-contact limit of one address
  for (size_t i = 0; i < kSent; ++i) {
    std::vector<uint8_t> d(20 + rng() % 200);
    for (auto& b : d) b = static_cast<uint8_t>(rng());
    net.inject(kFlooder, srv, std::move(d));
  }
  size_t queued = 0;
  net.run_until([&] {
    queued += server.legacy().size();
    server.legacy().clear();
    return queued >= kSent;
  }, 5s);
  EXPECT_EQ(queued, kSent);
  EXPECT_EQ(server.stats().dropped(HandshakeCode::RateLimited), 0u);
  EXPECT_EQ(server.peer_count(), 0u);
  EXPECT_EQ(server.handshake_context().pending_count(), 0u);
}

// The replies one step may queue are bounded: first contacts past them
// stay unread, for their senders to retransmit.
TEST(Endpoint, HandshakeRepliesOfOneStepAreBounded) {
  SimNet net;
  Endpoint& server = net.add("srv18~test", identity_for("srv18~test"));
  auto st = ClientHandshake::start("srv18~test", test_ca().pub, identity_for("cli18~test")->cert,
                                   identity_for("cli18~test"), std::nullopt, net.unix_now());
  const std::vector<uint8_t> init = std::move(std::get<ClientHandshake::Started>(st).client_init);
  // The same ClientInit under fresh salts, as many clients would send it.
  const ObfKeys keys = derive_obf_keys("srv18~test", ObfMode::Domain, obf_epoch(net.unix_now()));
  std::vector<uint8_t> pt(init.size() - kObfOverhead);
  ASSERT_TRUE(obf_open(keys.key, init, pt));
  constexpr size_t kLeft = 76;
  std::vector<SocketAddr> senders;
  for (size_t i = 0; i < kMaxHandshakeRepliesPerStep + kLeft; ++i) {
    senders.push_back(*SocketAddr::parse("[2001:db8:ff:" + std::to_string(i) + "::1]:5000"));
    net.inject(senders.back(), server.local(), obf_seal(keys, pt));  // all arrive in one step
  }
  net.run_until([] { return false; }, 1s);
  size_t answered = 0;
  for (const SocketAddr& a : senders) answered += net.take_received(a).size();
  EXPECT_EQ(answered, kMaxHandshakeRepliesPerStep);
  EXPECT_EQ(server.stats().reply_budget_drops, kLeft);
}

// A client that goes silent after the ServerInit leaves a pending entry;
// the endpoint's own timer ages it out, with no datagram to sweep it.
TEST(Endpoint, SilentPendingHandshakeExpiresOnTheTimer) {
  SimNet net;
  Endpoint& server = net.add("srv17~test", identity_for("srv17~test"));
  auto st = ClientHandshake::start("srv17~test", test_ca().pub, identity_for("cli17~test")->cert,
                                   identity_for("cli17~test"), std::nullopt, net.unix_now());
  auto& started = std::get<ClientHandshake::Started>(st);
  net.inject(kStranger, server.local(), started.client_init);
  std::vector<std::vector<uint8_t>> got;
  ASSERT_TRUE(net.run_until([&] { return !(got = net.take_received(kStranger)).empty(); }));
  ClientStep step = started.hs.on_datagram(got.front(), net.unix_now(), net.now());
  auto* with_cookie = std::get_if<ClientSend>(&step);
  ASSERT_TRUE(with_cookie && !with_cookie->datagrams.empty());
  for (auto& d : with_cookie->datagrams) net.inject(kStranger, server.local(), std::move(d));
  ASSERT_TRUE(net.run_until([&] { return server.handshake_context().pending_count() == 1; }));
  const Instant created = net.now();
  EXPECT_TRUE(net.run_until([&] { return server.handshake_context().pending_count() == 0; }, 130s));
  EXPECT_GE(net.now() - created, 119s);
  EXPECT_LE(net.now() - created, 121s);
  EXPECT_EQ(server.peer_count(), 0u);
}

// What a connection holds to send goes out within a second even when
// nothing marked it for polling: the housekeeping polls every connection.
TEST(Endpoint, HousekeepingPollsEveryConnection) {
  SimNet net;
  Endpoint& server = net.add("srv18~test", identity_for("srv18~test"));
  std::vector<Endpoint*> clients;
  for (int i = 0; i < 3; ++i) {
    const std::string name = "cli18" + std::to_string(i) + "~test";
    clients.push_back(&net.add(name, identity_for(name)));
    clients.back()->start_connect(server.local(), "srv18~test", std::nullopt, net.unix_now(), net.now());
  }
  ASSERT_TRUE(net.run_until([&] {
    return std::all_of(clients.begin(), clients.end(), [&](Endpoint* c) { return c->is_connected(server.local()); });
  }));
  // Taking the connection marks it; let that poll pass, and the quiet
  // transport's own timers are far away.
  std::vector<QuicConnection*> conns;
  for (Endpoint* c : clients) conns.push_back(c->connection(server.local()));
  net.run_until([] { return false; }, 300ms);
  const std::vector<uint8_t> body = pattern_bytes(100, 3);
  for (QuicConnection* c : conns) {
    ASSERT_NE(c, nullptr);
    const std::optional<int64_t> sid = c->open_bidi();
    ASSERT_TRUE(sid);
    ASSERT_TRUE(c->write(*sid, body, true));
  }
  ASSERT_FALSE(net.link.next_arrival());  // the writes alone send nothing
  const Instant written = net.now();
  size_t opened = 0;
  ASSERT_TRUE(net.run_until([&] {
    for (auto& [addr, ids] : server.take_opened_streams()) opened += ids.size();
    return opened == clients.size();
  }));
  EXPECT_LE(net.now() - written, 1100ms);
}

// Handshake datagrams and transport packets alike are lost, duplicated and
// reordered on the way. The run repeats exactly; with this seed the first
// handshake attempts lose datagrams and the connection comes from a
// restarted one.
TEST(Endpoint, LossyPathStillConnectsAndTransfers) {
  LinkOpts lossy;
  lossy.loss = 0.05;
  lossy.dup = 0.03;
  lossy.jitter = 2ms;
  lossy.seed = 11;
  SimNet net(lossy);
  Endpoint& server = net.add("srv5~test", identity_for("srv5~test"));
  Endpoint& client = net.add("cli5~test", identity_for("cli5~test"));
  const SocketAddr srv = server.local();
  client.start_connect(srv, "srv5~test", std::nullopt, net.unix_now(), net.now());
  ASSERT_TRUE(net.run_until([&] { return client.is_connected(srv); }, 30s))
      << "client peers " << client.peer_count() << " conns " << client.connection_count() << "; server peers "
      << server.peer_count() << " conns " << server.connection_count() << "; datagrams sent " << net.link.sent;

  const auto payload = pattern_bytes(4 << 20, 3);
  QuicConnection* cc = client.connection(srv);
  auto sid = cc->open_bidi();
  ASSERT_TRUE(sid);
  ASSERT_TRUE(cc->write(*sid, payload, true));
  SocketAddr from;
  int64_t peer_sid = -1;
  ASSERT_TRUE(net.run_until([&] {
    for (auto& [addr, ids] : server.take_opened_streams())
      if (!ids.empty()) {
        from = addr;
        peer_sid = ids.front();
      }
    return peer_sid >= 0;
  }, 30s));
  auto got = read_stream(net.driver(), server, from, peer_sid, 60s);
  EXPECT_TRUE(got == payload) << "received " << got.size() << " of " << payload.size();
}

// An endpoint on the copying path and one on the in-place path talk: the
// datagrams on the wire are the same, so handshake and streams work both
// ways, whichever end copies.
TEST(Endpoint, CopyingAndInPlaceEndsInteroperate) {
  for (bool server_copies : {false, true}) {
    SCOPED_TRACE(server_copies ? "server copies" : "client copies");
    SimNet net;
    Endpoint& server = net.add("srv20~test", identity_for("srv20~test"));
    Endpoint& client = net.add("cli20~test", identity_for("cli20~test"));
    server.set_copy_datagrams(server_copies);
    client.set_copy_datagrams(!server_copies);
    const SocketAddr srv = server.local();
    client.start_connect(srv, "srv20~test", std::nullopt, net.unix_now(), net.now());
    ASSERT_TRUE(net.run_until([&] { return client.is_connected(srv) && server.is_connected(client.local()); }));
    exchange_with(net.driver(), server, client, pattern_bytes(400000, 20));
  }
}

// Two endpoints joined directly and stepped as a node steps them, through
// the calls its I/O layer makes: session datagrams sealed into a send batch,
// each run of them received as one message of segments (as receive offload
// gives them) and opened where it lies in a receive buffer.
class BatchPair {
 public:
  BatchPair(bool copy, TransportConfig transport) {
    for (int i = 0; i < 2; ++i) {
      EndpointConfig cfg;
      const std::string domain = i == 0 ? "srv21~test" : "cli21~test";
      cfg.served_domains = {domain};
      cfg.identity = identity_for(domain);
      cfg.cookie_secret = SecretBytes(32);
      os_random(cfg.cookie_secret.span());
      cfg.rate_seed = 7;
      cfg.unix_now = unix_;
      cfg.transport = transport;
      eps_[i] = std::make_unique<Endpoint>(*SocketAddr::parse("[2001:db8::" + std::to_string(i + 1) + "]:4433"),
                                           std::move(cfg));
      eps_[i]->set_copy_datagrams(copy);
    }
  }
  Endpoint& server() { return *eps_[0]; }
  Endpoint& client() { return *eps_[1]; }

  // One millisecond: each endpoint in turn sends, and what it sent arrives
  // at once.
  void step() {
    for (int i = 0; i < 2; ++i) {
      Endpoint& from = *eps_[i];
      Endpoint& to = *eps_[1 - i];
      from.fire_timers(now_);
      from.retransmit_client_handshakes(unix_, now_);
      batch_.clear();
      out_.clear();
      from.poll_batch(now_, batch_, out_);
      for (const Transmit& t : out_) deliver(to, from.local(), t.bytes, t.bytes.size());
      for (const auto& run : batch_.runs()) deliver(to, from.local(), batch_.bytes(run), run.segment, run.count);
    }
    now_ += 1ms;
  }
  Instant now() const { return now_; }
  uint64_t unix_now() const { return unix_; }
  // The client connects to the server; its connection, or null.
  QuicConnection* connect() {
    const SocketAddr srv = server().local(), cli = client().local();
    client().start_connect(srv, "srv21~test", std::nullopt, unix_, now_);
    for (int i = 0; i < 5000 && !(client().is_connected(srv) && server().is_connected(cli)); ++i) step();
    return client().connection(srv);
  }
  size_t datagrams = 0;
  // When set, the second datagram of every so many messages of several
  // segments has its last byte changed on the way.
  size_t change_every = 0;
  size_t changed = 0;

 private:
  void deliver(Endpoint& to, const SocketAddr& from, std::span<const uint8_t> d, size_t stride, size_t count = 1) {
    std::copy(d.begin(), d.end(), rx_.begin());
    if (change_every && count > 2 && ++messages_ % change_every == 0) {
      rx_[2 * stride - 1] ^= 1;
      ++changed;
    }
    to.handle_segments_in_place(from, std::span<uint8_t>(rx_.data(), d.size()), std::max<size_t>(stride, 1), unix_,
                                now_, false);
    datagrams += count;
  }
  size_t messages_ = 0;
  uint64_t unix_ = *unix_seconds_now();
  Instant now_ = Instant{} + 1000h;
  std::unique_ptr<Endpoint> eps_[2];
  SendBatch batch_;
  std::vector<Transmit> out_;
  std::vector<uint8_t> rx_ = std::vector<uint8_t>(kSlotSize);
};

// Once a bulk transfer runs, the in-place path allocates nothing while it
// carries thousands of datagrams: no packet, sealed datagram or transmit of
// its own (the reader hands the stream a buffer with a window's room). The
// copying path, measured the same way, allocates for every packet it sends.
TEST(Endpoint, InPlaceBulkPathAllocatesNothingPerDatagram) {
  constexpr size_t kWindow = 1 << 20;
  TransportConfig transport;
  transport.stream_receive_window = kWindow;
  transport.receive_window = 2 * kWindow;
  for (bool copy : {false, true}) {
    SCOPED_TRACE(copy ? "copying path" : "in-place path");
    BatchPair pair(copy, transport);
    const SocketAddr cli = pair.client().local();
    QuicConnection* c = pair.connect();
    ASSERT_NE(c, nullptr);
    const auto sid = c->open_bidi();
    ASSERT_TRUE(sid);
    const auto body = pattern_bytes(24 << 20, 21);
    ASSERT_TRUE(c->write(*sid, body, true));

    QuicConnection::ReadResult r;
    std::vector<uint8_t> got;
    got.reserve(body.size());
    auto read = [&] {
      QuicConnection* sc = pair.server().connection(cli);
      if (!sc) return;
      r.data.reserve(kWindow);
      sc->read(*sid, r);
      got.insert(got.end(), r.data.begin(), r.data.end());
    };
    // Warm up: windows open, buffers and tables reach their working size.
    for (int i = 0; i < 20000 && got.size() < (6u << 20); ++i) {
      pair.step();
      read();
    }
    ASSERT_GE(got.size(), 6u << 20);
    const size_t datagrams_before = pair.datagrams;
    const size_t bytes_before = got.size();
    AllocationScope scope;
    for (int i = 0; i < 20000 && got.size() < bytes_before + (8u << 20); ++i) {
      pair.step();
      read();
    }
    const long allocations = scope.count();
    const size_t datagrams = pair.datagrams - datagrams_before;
    ASSERT_GE(got.size(), bytes_before + (8u << 20));
    EXPECT_GT(datagrams, 7000u);
    if (copy)
      EXPECT_GE(allocations, static_cast<long>(datagrams));
    else
      EXPECT_EQ(allocations, 0) << "over " << datagrams << " datagrams";
    EXPECT_TRUE(std::equal(got.begin(), got.end(), body.begin()));
  }
}

// A changed datagram in the middle of a run of segments is refused alone:
// the ones before it and after it are taken, the stream still arrives whole
// (the transport sends the lost packet again), and the refusals are counted.
TEST(Endpoint, ChangedDatagramInASegmentRunIsRefusedAlone) {
  BatchPair pair(false, {});
  const SocketAddr cli = pair.client().local();
  QuicConnection* c = pair.connect();
  ASSERT_NE(c, nullptr);
  const auto sid = c->open_bidi();
  ASSERT_TRUE(sid);
  const auto body = pattern_bytes(3 << 20, 22);
  ASSERT_TRUE(c->write(*sid, body, true));
  pair.change_every = 5;
  std::vector<uint8_t> got;
  bool fin = false;
  for (int i = 0; i < 20000 && !fin; ++i) {
    pair.step();
    if (QuicConnection* sc = pair.server().connection(cli)) {
      auto r = sc->read(*sid);
      got.insert(got.end(), r.data.begin(), r.data.end());
      fin = r.fin;
    }
  }
  ASSERT_TRUE(fin);
  EXPECT_TRUE(got == body);
  EXPECT_GT(pair.changed, 10u);
  EXPECT_EQ(pair.server().stats().session_open_failures + pair.client().stats().session_open_failures, pair.changed);
}

bool has_disconnect(const std::deque<LifecycleEvent>& events) {
  for (const auto& e : events)
    if (e.kind == LifecycleEvent::Kind::Disconnect) return true;
  return false;
}

// A peer restarted on the address and port of a running connection starts
// a new handshake. The same verified peer gets its new session at once; the
// old connection ends with a reason and its streams with it. A peer of
// another domain is turned away and the connection runs on.
TEST(Endpoint, PeerRestartedOnItsPortReplacesItsRunningConnection) {
  struct Case {
    const char* name;
    const char* domain;  // of the restarted peer
    bool replaces;
  } cases[] = {
      {"same verified domain", "cli12~test", true},
      {"another domain", "cli13~test", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimNet net;
    Endpoint& server = net.add("srv12~test", identity_for("srv12~test"));
    Endpoint& first = net.add("cli12~test", identity_for("cli12~test"));
    const SocketAddr srv = server.local(), peer = Endpoint::key_of(first.local());
    first.start_connect(srv, "srv12~test", std::nullopt, net.unix_now(), net.now());
    ASSERT_TRUE(net.run_until([&] { return first.is_connected(srv) && server.is_connected(peer); }));
    // A request in flight: the server holds its stream, unread.
    auto sid = first.connection(srv)->open_bidi();
    ASSERT_TRUE(sid);
    ASSERT_TRUE(first.connection(srv)->write(*sid, pattern_bytes(500, 7), false));
    net.run_until([] { return false; }, 200ms);
    const uint64_t old_serial = *server.connection_serial(peer);
    server.events().clear();

    Endpoint& again = net.restart(first, c.domain, identity_for(c.domain));
    again.start_connect(srv, "srv12~test", std::nullopt, net.unix_now(), net.now());
    // Well inside the old connection's 30 s idle timeout.
    EXPECT_EQ(net.run_until([&] { return again.is_connected(srv) && server.is_connected(peer); }, 5s), c.replaces);

    if (!c.replaces) {
      EXPECT_EQ(server.connection_serial(peer), old_serial);
      EXPECT_TRUE(server.is_connected(peer));
      EXPECT_EQ(server.peer_domain(peer), "cli12~test");
      EXPECT_FALSE(has_disconnect(server.events()));
      EXPECT_TRUE(server.take_opened_streams().count(peer));  // the request is still there
      EXPECT_GE(server.stats().replacements_refused, 1u);
      EXPECT_EQ(server.stats().sessions_replaced, 0u);
      continue;
    }
    EXPECT_NE(server.connection_serial(peer), old_serial);
    EXPECT_EQ(server.peer_domain(peer), "cli12~test");
    EXPECT_EQ(server.find_inbound_peer("cli12~test"), peer);
    EXPECT_EQ(server.stats().sessions_replaced, 1u);
    ASSERT_GE(server.events().size(), 2u);
    const LifecycleEvent& bye = server.events()[0];
    EXPECT_EQ(bye.kind, LifecycleEvent::Kind::Disconnect);
    EXPECT_EQ(bye.domain, "cli12~test");
    EXPECT_EQ(bye.reason, "replaced by a new session of the peer");
    EXPECT_EQ(server.events()[1].kind, LifecycleEvent::Kind::Connect);
    // The old request went with its connection; the new one stands alone.
    EXPECT_FALSE(server.take_opened_streams().count(peer));
    exchange_with(net.driver(), server, again, pattern_bytes(3000, 8));
  }
}

// Anyone can put a running peer's address on a ClientInit. It costs the
// server a CookieChallenge, which goes to the real peer (and fails to open
// there), and leaves the connection as it was.
TEST(Endpoint, SpoofedClientInitLeavesTheRunningConnectionAlone) {
  SimNet net;
  Endpoint& server = net.add("srv14~test", identity_for("srv14~test"));
  Endpoint& client = net.add("cli14~test", identity_for("cli14~test"));
  const SocketAddr srv = server.local(), peer = Endpoint::key_of(client.local());
  client.start_connect(srv, "srv14~test", std::nullopt, net.unix_now(), net.now());
  ASSERT_TRUE(net.run_until([&] { return client.is_connected(srv) && server.is_connected(peer); }));
  const uint64_t serial = *server.connection_serial(peer);
  server.events().clear();
  const uint64_t client_failures = client.stats().session_open_failures;

  auto st = ClientHandshake::start("srv14~test", test_ca().pub, identity_for("cli15~test")->cert,
                                   identity_for("cli15~test"), std::nullopt, net.unix_now());
  net.inject(client.local(), srv, std::move(std::get<ClientHandshake::Started>(st).client_init));
  net.run_until([] { return false; }, 3s);

  EXPECT_EQ(server.stats().session_open_failures, 1u);
  EXPECT_EQ(client.stats().session_open_failures, client_failures + 1);  // the CookieChallenge
  EXPECT_EQ(server.connection_serial(peer), serial);
  EXPECT_TRUE(server.is_connected(peer));
  EXPECT_TRUE(client.is_connected(srv));
  EXPECT_EQ(server.peer_domain(peer), "cli14~test");
  EXPECT_EQ(server.handshake_context().pending_count(), 0u);
  EXPECT_FALSE(has_disconnect(server.events()));
  exchange_with(net.driver(), server, client, pattern_bytes(2000, 9));
}

TEST(PeerText, ReplacesInvalidUtf8AndCutsAtCharacterBoundaries) {
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    std::string raw, want;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"\xff", r},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\xE2\x82", r},                          // truncated: one replacement
      {"\xE2\x82\xAC", "\xE2\x82\xAC"},         // U+20AC
      {"\xED\xA0\x80", r + r + r},              // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},      // above U+10FFFF
      {"\xC0\xAF", r + r},                      // overlong
      {"\xF0\x9F\x98\x80x", "\xF0\x9F\x98\x80x"},
      {std::string(2000, 'x'), std::string(kMaxPeerTextBytes, 'x')},
      {std::string(1023, 'x') + "\xff", std::string(1023, 'x')},  // U+FFFD would not fit
  };
  for (const auto& c : cases) {
    const std::string got = peer_text(c.raw);
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.raw);
    EXPECT_TRUE(is_valid_utf8(got));
  }
  std::string euros;
  for (int i = 0; i < 400; ++i) euros += "\xE2\x82\xAC";
  EXPECT_EQ(peer_text(euros).size(), 1023u);  // 341 whole characters
}

// Whatever a peer puts in its CONNECTION_CLOSE, the Disconnect reason is
// valid UTF-8 of at most 1,024 bytes.
TEST(Endpoint, PeerCloseReasonsReachEventsAsBoundedUtf8) {
  struct Case {
    std::string reason;  // as the peer sends it
    std::string shown;   // what the event's reason ends with
  } cases[] = {
      {"\xff", "\xEF\xBF\xBD"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {std::string(1000, 'z'), std::string(64, 'z')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason.size());
    SimNet net;
    Endpoint& server = net.add("srv16~test", identity_for("srv16~test"));
    Endpoint& client = net.add("cli16~test", identity_for("cli16~test"));
    const SocketAddr srv = server.local();
    client.start_connect(srv, "srv16~test", std::nullopt, net.unix_now(), net.now());
    ASSERT_TRUE(net.run_until([&] { return client.is_connected(srv) && server.is_connected(client.local()); }));
    client.close_all(7, c.reason, net.now());
    ASSERT_TRUE(net.run_until([&] { return has_disconnect(server.events()); }));
    const std::string& got = *server.events().back().reason;
    EXPECT_TRUE(is_valid_utf8(got));
    EXPECT_LE(got.size(), kMaxPeerTextBytes);
    EXPECT_EQ(got.rfind("closed by peer: application error 7: ", 0), 0u) << got;
    EXPECT_TRUE(got.ends_with(c.shown)) << got;
  }
}

// The peer table's keyed hash is SipHash-2-4 (the reference vectors:
// key 00..0f, message 00..len-1) over every field that equality compares.
TEST(PeerAddrHash, SipHashVectorsAndEveryAddressField) {
  const std::array<uint64_t, 2> key{0x0706050403020100ull, 0x0f0e0d0c0b0a0908ull};
  std::vector<uint8_t> msg(15);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i);
  struct Case {
    size_t len;
    uint64_t want;
  } cases[] = {{0, 0x726fdb47dd0e0e31ull}, {1, 0x74f839c593dc67fdull}, {15, 0xa129ca6149be45e5ull}};
  for (const Case& c : cases) EXPECT_EQ(siphash24(key, std::span(msg).first(c.len)), c.want) << c.len;

  const PeerAddrHash h;
  const SocketAddr base = *SocketAddr::parse("[2001:db8::1]:443");
  sockaddr_in6 v = base.to_v6();
  std::vector<SocketAddr> variants{base};
  v.sin6_port = htons(444);
  variants.push_back(SocketAddr::from_v6(v));
  v = base.to_v6();
  v.sin6_flowinfo = 1;
  variants.push_back(SocketAddr::from_v6(v));
  v = base.to_v6();
  v.sin6_scope_id = 1;
  variants.push_back(SocketAddr::from_v6(v));
  variants.push_back(*SocketAddr::parse("[2001:db8::2]:443"));
  for (size_t i = 1; i < variants.size(); ++i) EXPECT_NE(h(variants[i]), h(base)) << variants[i].to_string();
  // The IPv4 form and its mapped form are one key of the table.
  const SocketAddr v4 = *SocketAddr::parse("192.0.2.1:80");
  EXPECT_EQ(h(v4), h(Endpoint::key_of(v4)));
}

// A flood waiting in the socket does not hold a step back: the step reads
// its budget of batches and still sends what the node queued.
TEST(NodeOverLoopback, StepUnderABacklogStillTransmits) {
  auto server = make_node("srv19~test", identity_for("srv19~test"));
  UniqueFd peer = std::move(std::get<UniqueFd>(open_socket(loopback(), false)));
  UniqueFd flooder = std::move(std::get<UniqueFd>(open_socket(loopback(), false)));
  const SocketAddr peer_addr = std::get<SocketAddr>(local_addr(peer.get()));
  constexpr size_t kBudget = kRecvBatchesPerStep * kBatch;
  for (size_t i = 0; i < 2 * kBudget; ++i)
    ASSERT_FALSE(send_raw(flooder.get(), server->endpoint().local(), std::vector<uint8_t>(32, 0x5A)));
  server->endpoint().start_connect(peer_addr, "peer~test", std::nullopt, *unix_seconds_now(), Clock::now());
  EXPECT_TRUE(server->step().activity);
  EXPECT_EQ(server->io().stats().datagrams_in, kBudget);
  uint8_t buf[2048];
  EXPECT_GT(::recv(peer.get(), buf, sizeof buf, MSG_DONTWAIT), 0) << "no ClientInit sent in the step";
  server->step();
  EXPECT_EQ(server->io().stats().datagrams_in, 2 * kBudget);
}

// The endpoint behind real sockets: two nodes on loopback UDP.
TEST(NodeOverLoopback, HandshakeAndStreamExchange) {
  auto server = make_node("srv9~test", identity_for("srv9~test"));
  auto client = make_node("cli9~test", identity_for("cli9~test"));
  const SocketAddr srv = server->endpoint().local();
  client->endpoint().start_connect(srv, "srv9~test", std::nullopt, *unix_seconds_now(), Clock::now());
  ASSERT_TRUE(pump({server.get(), client.get()}, [&] {
    return client->endpoint().is_connected(srv) && server->endpoint().is_connected(client->endpoint().local());
  }));
  exchange(*server, *client, pattern_bytes(300000, 1));
}

}  // namespace
}  // namespace qz
