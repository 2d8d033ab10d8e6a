// The cluster around workers: a client node against a two-worker server.
#include "qzfastserver/qz_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <stdexcept>
#include <thread>

#include "cluster_test_util.h"
#include "node_test_util.h"

namespace qz {
namespace {

using namespace std::chrono_literals;
using namespace qz::testing;

// A two-worker cluster serving domain on a free loopback port.
ServerConfig cluster_config(const std::string& domain) { return testing::cluster_config(domain, 2); }

// The cluster: a client node against a two-worker server.
TEST(Cluster, ConnectEventsAndStopWithOpenConnections) {
  ServerConfig cfg = cluster_config("cluster~test");
  auto started = QzRawServer::start(std::move(cfg));
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<QzRawServer>>(started));
  auto srv = std::move(std::get<std::unique_ptr<QzRawServer>>(started));

  auto client = make_node("cli6~test", identity_for("cli6~test"));
  ASSERT_TRUE(connect_blocking(*client, srv->local_addr(), "cluster~test", std::nullopt, Clock::now() + 10s));

  std::optional<LifecycleEvent> ev;
  ASSERT_TRUE(pump({client.get()}, [&] { return (ev = srv->poll_event()).has_value(); }));
  EXPECT_EQ(ev->kind, LifecycleEvent::Kind::Connect);
  EXPECT_EQ(ev->domain, "cli6~test");
  EXPECT_EQ(ev->addr.unmapped(), client->endpoint().local().unmapped());
  EXPECT_LT(ev->worker, 2u);
  EXPECT_EQ(srv->inbound_load_metrics().first, 1u);

  // Stop while the connection is open; the client keeps answering meanwhile.
  std::atomic<bool> stopped{false};
  const Instant t0 = Clock::now();
  std::thread stopper([&] {
    srv->shutdown();
    stopped = true;
  });
  pump({client.get()}, [&] { return stopped.load(); }, 10s);
  stopper.join();
  EXPECT_LT(Clock::now() - t0, 4s);
  std::optional<LifecycleEvent> bye;
  while (auto e = srv->poll_event())
    if (e->kind == LifecycleEvent::Kind::Disconnect) bye = e;
  ASSERT_TRUE(bye);
  EXPECT_EQ(bye->domain, "cli6~test");
  ASSERT_TRUE(pump({client.get()}, [&] {
    for (auto& e : client->endpoint().events())
      if (e.kind == LifecycleEvent::Kind::Disconnect) return true;
    return false;
  }));
  EXPECT_NE(client->endpoint().events().back().reason->find("server stopping"), std::string::npos)
      << *client->endpoint().events().back().reason;
}

// A client that holds its session but is not stepping never answers the
// close: the stop ends once the close went out, not at the end of the
// grace.
TEST(Cluster, StopDoesNotWaitForAnIdlePeer) {
  ServerConfig cfg = cluster_config("cluster~test");
  cfg.drain_grace = 30s;
  auto started = QzRawServer::start(std::move(cfg));
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<QzRawServer>>(started));
  auto srv = std::move(std::get<std::unique_ptr<QzRawServer>>(started));
  auto client = make_node("cli7~test", identity_for("cli7~test"));
  ASSERT_TRUE(connect_blocking(*client, srv->local_addr(), "cluster~test", std::nullopt, Clock::now() + 10s));
  ASSERT_TRUE(pump({client.get()}, [&] { return srv->inbound_load_metrics().first == 1; }));
  const Instant t0 = Clock::now();
  srv->shutdown();
  EXPECT_LT(Clock::now() - t0, 10s);  // far below the 30 s grace
  // The close did go out.
  ASSERT_TRUE(pump({client.get()}, [&] {
    for (auto& e : client->endpoint().events())
      if (e.kind == LifecycleEvent::Kind::Disconnect) return true;
    return false;
  }));
}

// A type-1 peer whose keyId the workers lack: the worker asks the owner,
// the key arrives through the owner's snapshot, and the restarted
// handshake completes.
TEST(Cluster, Type1KeyArrivesThroughTheOwnerSnapshot) {
  ServerConfig cfg = cluster_config("cluster1~test");
  cfg.kdc_domain = "kdc~test";
  auto srv = std::move(std::get<std::unique_ptr<QzRawServer>>(QzRawServer::start(std::move(cfg))));

  uint8_t raw[32];
  os_random(raw);
  const Key32 key(std::span<const uint8_t, 32>(raw, 32));
  const KeyId id{252, 4242};
  auto client = make_node("cli10~test", identity_for("cli10~test"));
  const SocketAddr target = srv->local_addr();
  client->endpoint().start_connect(target, "cluster1~test", KdcKeyChoice{id, key.clone()}, *unix_seconds_now(), Clock::now());
  EXPECT_FALSE(pump({client.get()}, [&] { return client->endpoint().is_connected(target); }, 500ms));

  srv->post(InstallSessionKey{std::nullopt, id, key.clone(), std::nullopt});
  ASSERT_TRUE(pump({client.get()}, [&] { return srv->get_key_by_id(id).has_value(); }));
  EXPECT_TRUE(pump({client.get()}, [&] { return client->endpoint().is_connected(target); }, 10s));
  srv->shutdown();
}

Key32 random_key() {
  uint8_t raw[32];
  os_random(raw);
  return Key32(std::span<const uint8_t, 32>(raw, 32));
}

// A worker asleep in the kernel applies each new snapshot at once: the
// owner's publication wakes it however long its idle wait (an hour here).
TEST(Cluster, PublicationWakesSleepingWorkers) {
  ServerConfig cfg = cluster_config("cluster4~test");
  cfg.kdc_domain = "kdc~test";
  cfg.idle_wait = std::chrono::hours(1);
  auto srv = std::move(std::get<std::unique_ptr<QzRawServer>>(QzRawServer::start(std::move(cfg))));
  auto all_up_to_date = [&] {
    for (uint32_t w = 0; w < srv->worker_count(); ++w)
      if (!srv->worker_up_to_date(w)) return false;
    return true;
  };
  ASSERT_TRUE(pump({}, all_up_to_date));
  for (uint16_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    std::this_thread::sleep_for(20ms);  // past the spin window: the workers sleep
    const KeyId id{252, static_cast<uint64_t>(6000 + i)};
    srv->post(InjectKdcKey{id, random_key()});
    ASSERT_TRUE(pump({}, [&] { return srv->get_key_by_id(id).has_value(); }));
    EXPECT_TRUE(pump({}, all_up_to_date, 2s));
  }
  srv->shutdown();
}

// The worker of the connection from addr, from the Connect events (others
// are dropped); the client node keeps stepping meanwhile.
std::optional<uint32_t> worker_of(QzRawServer& srv, Node& client) {
  std::optional<uint32_t> worker;
  pump({&client}, [&] {
    while (auto ev = srv.poll_event())
      if (ev->kind == LifecycleEvent::Kind::Connect && ev->addr.unmapped() == client.endpoint().local().unmapped())
        worker = ev->worker;
    return worker.has_value();
  });
  return worker;
}

// A type-1 key replaced under its keyId: on every worker the new value
// completes a handshake and the old one no longer does, whether the old
// value was given at start or arrived through a snapshot. Each worker is
// reached through a client port the kernel gave it before; the port is
// bound again for every attempt.
TEST(Cluster, ReplacedType1KeyTakesEffectOnEveryWorker) {
  struct Case {
    const char* name;
    bool v1_at_start;
    bool v2_as_session_key;
  } cases[] = {
      {"given at start, replaced by an injected key", true, false},
      {"injected, replaced by a session key", false, true},
  };
  const KeyId id{252, 5151};
  const Key32 v1 = random_key(), v2 = random_key();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerConfig cfg = cluster_config("cluster3~test");
    cfg.kdc_domain = "kdc~test";
    if (c.v1_at_start) cfg.kdc_inbound_keys.emplace_back(id, v1.clone());
    auto srv = std::move(std::get<std::unique_ptr<QzRawServer>>(QzRawServer::start(std::move(cfg))));
    const SocketAddr target = srv->local_addr();
    auto key_is = [&](const Key32& k) {
      return pump({}, [&] {
        auto got = srv->get_key_by_id(id);
        return got && *got == k;
      });
    };
    if (!c.v1_at_start) {
      srv->post(InjectKdcKey{id, v1.clone()});
      ASSERT_TRUE(key_is(v1));
    }

    std::map<uint32_t, uint16_t> port_of_worker;
    for (int i = 0; i < 24 && port_of_worker.size() < 2; ++i) {
      auto n = make_node("cli17~test", identity_for("cli17~test"));
      ASSERT_TRUE(connect_blocking(*n, target, "cluster3~test", KdcKeyChoice{id, v1.clone()}, Clock::now() + 10s));
      auto w = worker_of(*srv, *n);
      ASSERT_TRUE(w);
      port_of_worker.emplace(*w, n->endpoint().local().port());
    }
    ASSERT_EQ(port_of_worker.size(), 2u);

    if (c.v2_as_session_key)
      srv->post(InstallSessionKey{std::nullopt, id, v2.clone(), std::nullopt});
    else
      srv->post(InjectKdcKey{id, v2.clone()});
    ASSERT_TRUE(key_is(v2));

    for (const auto& [worker, port] : port_of_worker) {
      SCOPED_TRACE(worker);
      // v2 first: once it completes, this worker holds the replacement.
      auto n = make_node("cli17~test", identity_for("cli17~test"), false, port);
      ASSERT_TRUE(n);
      EXPECT_TRUE(connect_blocking(*n, target, "cluster3~test", KdcKeyChoice{id, v2.clone()}, Clock::now() + 10s));
      EXPECT_EQ(worker_of(*srv, *n), worker);
      n.reset();
      n = make_node("cli17~test", identity_for("cli17~test"), false, port);
      ASSERT_TRUE(n);
      n->endpoint().start_connect(target, "cluster3~test", KdcKeyChoice{id, v1.clone()}, *unix_seconds_now(),
                                  Clock::now());
      EXPECT_FALSE(pump({n.get()}, [&] { return n->endpoint().is_connected(target); }, 2s));
    }
    srv->shutdown();
  }
}

// Echoes each stream back reversed once the peer finished it.
class EchoApp final : public WorkerApp {
 public:
  void step(Endpoint& ep, Instant) override {
    for (auto& [addr, ids] : ep.take_opened_streams())
      for (int64_t id : ids) streams_[{addr, id}];
    for (auto it = streams_.begin(); it != streams_.end();) {
      QuicConnection* c = ep.connection(it->first.first);
      if (!c) {
        it = streams_.erase(it);
        continue;
      }
      auto r = c->read(it->first.second);
      it->second.insert(it->second.end(), r.data.begin(), r.data.end());
      if (!r.fin) {
        ++it;
        continue;
      }
      std::vector<uint8_t> back(it->second.rbegin(), it->second.rend());
      c->write(it->first.second, back, true);
      it = streams_.erase(it);
    }
  }
  bool busy() const override { return false; }

 private:
  struct Less {
    bool operator()(const std::pair<SocketAddr, int64_t>& a, const std::pair<SocketAddr, int64_t>& b) const {
      if (a.second != b.second) return a.second < b.second;
      return a.first.to_string() < b.first.to_string();
    }
  };
  std::map<std::pair<SocketAddr, int64_t>, std::vector<uint8_t>, Less> streams_;
};

// Throws from its first step: an injected fault.
class FaultyApp final : public WorkerApp {
 public:
  void step(Endpoint&, Instant) override { throw std::runtime_error("injected fault"); }
  bool busy() const override { return false; }
};

class FaultOnWorkerZero final : public AppHooks {
 public:
  std::unique_ptr<WorkerApp> start_worker(uint32_t worker, const AppConfig&) override {
    if (worker == 0) return std::make_unique<FaultyApp>();
    return std::make_unique<EchoApp>();
  }
};

// A fault on one worker ends that worker only: the process lives, and the
// flows the kernel spread over the port all reach the worker still running.
TEST(Cluster, WorkerFaultEndsThatWorkerOnly) {
  ServerConfig cfg = cluster_config("cluster2~test");
  cfg.hooks = std::make_shared<FaultOnWorkerZero>();
  auto srv = std::move(std::get<std::unique_ptr<QzRawServer>>(QzRawServer::start(std::move(cfg))));
  const Instant limit = Clock::now() + 10s;
  while (srv->thread_faults() == 0 && Clock::now() < limit) std::this_thread::yield();
  ASSERT_EQ(srv->thread_faults(), 1u);

  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    auto client = make_node("cli11~test", identity_for("cli11~test"));
    ASSERT_TRUE(connect_blocking(*client, srv->local_addr(), "cluster2~test", std::nullopt, Clock::now() + 10s));
    QuicConnection* c = client->endpoint().connection(srv->local_addr());
    ASSERT_NE(c, nullptr);
    auto sid = c->open_bidi();
    ASSERT_TRUE(sid);
    const std::vector<uint8_t> msg = pattern_bytes(3000, static_cast<uint32_t>(i));
    ASSERT_TRUE(c->write(*sid, msg, true));
    const auto back = read_all({client.get()}, *client, srv->local_addr(), *sid);
    EXPECT_EQ(back, std::vector<uint8_t>(msg.rbegin(), msg.rend()));
  }
  srv->shutdown();
  EXPECT_EQ(srv->thread_faults(), 1u);
}

}  // namespace
}  // namespace qz
