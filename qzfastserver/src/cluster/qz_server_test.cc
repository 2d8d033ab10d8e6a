// The cluster around workers: a client node against a two-worker server.
#include "qzfastserver/qz_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "node_test_util.h"

namespace qz {
namespace {

using namespace std::chrono_literals;
using namespace qz::testing;

// A two-worker cluster serving domain on a free loopback port.
ServerConfig cluster_config(const std::string& domain) {
  ServerConfig cfg;
  cfg.identity = identity_for(domain);
  cfg.served_domain = domain;
  cfg.cookie_secret = SecretBytes(32);
  auto probe = open_socket(loopback(), false);
  cfg.bind = std::get<SocketAddr>(local_addr(std::get<UniqueFd>(probe).get()));
  cfg.workers = 2;
  cfg.app = std::make_shared<AppConfig>();
  return cfg;
}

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

}  // namespace
}  // namespace qz
