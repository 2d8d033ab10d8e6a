// The owner's DNS lookups: the bound on lookups in flight, lookups over a
// node against loopback DNS nodes (answers, refusals, the egress rules, the
// custom DNS node learnt at start and the retry of its lookup), and a
// cluster whose owner resolves a worker's NeedDns into its snapshot.
#include "qz_owner_lookups.h"

#include <gtest/gtest.h>

#include <map>

#include "dns_test_node.h"
#include "node_test_util.h"
#include "qzfastserver/qz_server.h"

namespace qz {
namespace {

using namespace std::chrono_literals;
using namespace qz::testing;

const EgressPolicy kLoopbackAllowed{true, false, true, true};

// An owner's node and its lookups, stepped the way the owner thread does.
struct OwnerRig {
  OwnerRig(DnsResolver resolver, OwnerLookups::Limits limits)
      : node(make_node("owner~lookups.test", identity_for("owner~lookups.test"))),
        lookups(std::move(resolver), kLoopbackAllowed, limits) {}

  // Steps until pred holds or limit passes; outcomes are collected by name.
  template <class Pred>
  bool run(Pred pred, Duration limit = 10s) {
    const Instant deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      node->step();
      lookups.step(node->endpoint(), *unix_seconds_now(), Clock::now());
      node->flush();
      for (DnsOutcome& o : lookups.take_finished()) {
        ended.push_back(o.domain);
        outcomes.insert_or_assign(o.domain, std::move(o));
      }
      if (pred()) return true;
      if (auto wake = lookups.wake_at(); wake && *wake > Clock::now())
        node->wait(std::min<Duration>(5ms, *wake - Clock::now()));
    }
    return pred();
  }

  std::unique_ptr<Node> node;
  OwnerLookups lookups;
  std::map<std::string, DnsOutcome> outcomes;
  std::vector<std::string> ended;
};

TEST(OwnerLookups, BoundOnLookupsInFlight) {
  OwnerRig rig(DnsResolver("core~dns.test", loopback(9)), OwnerLookups::Limits{2, 5s, 30s});
  EXPECT_TRUE(rig.lookups.resolve("a.example"));
  EXPECT_TRUE(rig.lookups.resolve("b.example"));
  EXPECT_FALSE(rig.lookups.resolve("c.example"));
  EXPECT_EQ(rig.lookups.in_flight(), 2u);
  // Literals end at their first step and make room again.
  OwnerRig lit(DnsResolver("core~dns.test", loopback(9)), OwnerLookups::Limits{1, 5s, 30s});
  EXPECT_TRUE(lit.lookups.resolve("192.0.2.1:80"));
  ASSERT_TRUE(lit.run([&] { return lit.outcomes.size() == 1; }));
  EXPECT_EQ(lit.lookups.in_flight(), 0u);
  EXPECT_TRUE(lit.lookups.resolve("192.0.2.2:80"));
}

// Many names at once: only a few talk to the DNS node at a time, so none
// runs into the connection's stream limit and every one resolves.
TEST(OwnerLookups, ManyNamesTakeTurns) {
  DnsTestNode::Zone zone;
  for (int i = 0; i < 300; ++i) zone["n" + std::to_string(i) + ".example"] = {"192.0.2.1", i + 1};
  DnsTestNode dns("owner~dns.test", zone);
  OwnerRig rig(DnsResolver("owner~dns.test", dns.addr()), OwnerLookups::Limits{1024, 5s, 30s, 8});
  for (const auto& [name, where] : zone) ASSERT_TRUE(rig.lookups.resolve(name));
  ASSERT_TRUE(rig.run([&] { return rig.outcomes.size() == zone.size(); }));
  for (const auto& [name, where] : zone) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(rig.outcomes.at(name).addr);
    EXPECT_EQ(rig.outcomes.at(name).addr->port(), where.second);
  }
}

// Outcomes of lookups asked of a loopback DNS node, each with the text the
// workers will see.
TEST(OwnerLookups, OutcomesOverLoopback) {
  DnsTestNode dns("owner~dns.test", {{"b.example", {"192.0.2.7", 4433}},
                                     {"private.example", {"10.0.0.1", 80}},
                                     {"loop.example", {"127.0.0.1", 80}},
                                     {"v6.example", {"2001:db8::1", 443}}},
                  {{"shape.example", DnsBehaviour::WrongShape}, {"silent.example", DnsBehaviour::Silent}});
  OwnerRig rig(DnsResolver("owner~dns.test", dns.addr()), OwnerLookups::Limits{1024, 1s, 30s});
  struct Case {
    const char* name;
    const char* addr;     // nullptr: failure
    const char* failure;
  } cases[] = {
      {"b.example", "192.0.2.7:4433", nullptr},
      {"v6.example", "[2001:db8::1]:443", nullptr},
      {"loop.example", "127.0.0.1:80", nullptr},
      {"private.example", nullptr, "resolved addr egress-denied"},
      {"nobody.example", nullptr, "dns server refused: qz:error:404"},
      {"shape.example", nullptr, "bad dns payload: payload is not a map"},
      {"silent.example", nullptr, "dns request: request deadline exceeded"},
      {"10.0.0.9", nullptr, "ip literal without port"},
      {"192.168.0.1:80", nullptr, "resolved addr egress-denied"},
  };
  for (const auto& c : cases) ASSERT_TRUE(rig.lookups.resolve(c.name));
  const Instant t0 = Clock::now();
  ASSERT_TRUE(rig.run([&] { return rig.outcomes.size() == std::size(cases); }));
  EXPECT_LT(Clock::now() - t0, 1500ms);  // the silent node costs one deadline, not one per lookup
  EXPECT_EQ(rig.lookups.in_flight(), 0u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DnsOutcome& o = rig.outcomes.at(c.name);
    if (c.addr) {
      ASSERT_TRUE(o.addr) << o.failure;
      EXPECT_EQ(*o.addr, *SocketAddr::parse(c.addr));
      EXPECT_EQ(o.ttl_s, 30u);
    } else {
      EXPECT_FALSE(o.addr);
      EXPECT_EQ(o.failure, c.failure);
    }
  }
  EXPECT_EQ(rig.ended.back(), "silent.example");
}

// A custom DNS node is looked up at once; system names then go to it. A
// lookup of it that fails is retried after the retry interval.
TEST(OwnerLookups, CustomDnsNodeLearntAtStartAndRetried) {
  DnsTestNode custom("alt~resolver", {{"n.sys", {"192.0.2.99", 1}}});
  const SocketAddr ca = custom.addr();
  const std::string custom_ip = ca.unmapped().to_string().substr(0, ca.unmapped().to_string().rfind(':'));
  DnsTestNode core("core~dns.test", {{"alt~resolver", {custom_ip, ca.port()}}, {"n.sys", {"192.0.2.1", 1}}});

  OwnerRig rig(DnsResolver("core~dns.test", core.addr(), "alt~resolver"), OwnerLookups::Limits{1024, 2s, 30s});
  ASSERT_TRUE(rig.run([&] { return rig.outcomes.count("alt~resolver") == 1; }));
  EXPECT_EQ(rig.lookups.resolver().custom_addr(), std::optional(ca.unmapped()));
  ASSERT_TRUE(rig.outcomes.at("alt~resolver").addr);
  EXPECT_FALSE(rig.lookups.wake_at());  // nothing left to do

  ASSERT_TRUE(rig.lookups.resolve("n.sys"));
  ASSERT_TRUE(rig.run([&] { return rig.outcomes.count("n.sys") == 1; }));
  ASSERT_TRUE(rig.outcomes.at("n.sys").addr);
  EXPECT_EQ(*rig.outcomes.at("n.sys").addr, *SocketAddr::parse("192.0.2.99:1"));

  // Nobody knows this custom node: asked once, then again after the retry.
  OwnerRig late(DnsResolver("core~dns.test", core.addr(), "late~resolver"), OwnerLookups::Limits{1024, 2s, 400ms});
  const int before = core.requests();
  ASSERT_TRUE(late.run([&] { return core.requests() == before + 1 && !late.lookups.busy(); }));
  const auto wake = late.lookups.wake_at();
  ASSERT_TRUE(wake);
  EXPECT_GT(*wake, Clock::now() + 200ms);
  EXPECT_FALSE(late.run([&] { return core.requests() > before + 1; }, 150ms));
  EXPECT_TRUE(late.run([&] { return core.requests() == before + 2; }, 2s));
  EXPECT_TRUE(late.outcomes.empty());  // failures of the start-up lookup are not published
  EXPECT_FALSE(late.lookups.resolver().custom_addr());
}

ServerConfig cluster_config(const std::string& domain, const DnsTestNode& dns) {
  ServerConfig cfg;
  cfg.identity = identity_for(domain);
  cfg.served_domain = domain;
  cfg.cookie_secret = SecretBytes(32);
  auto probe = open_socket(loopback(), false);
  cfg.bind = std::get<SocketAddr>(local_addr(std::get<UniqueFd>(probe).get()));
  cfg.workers = 1;
  cfg.app = std::make_shared<AppConfig>();
  DeploymentOverrides dev;
  dev.core_dns_domain = "cluster~dns.test";
  dev.core_dns_addr = dns.addr();
  dev.allow_loopback = true;
  cfg.deployment = apply_overrides(public_deployment(), dev);
  return cfg;
}

// A worker's NeedDns reaches the owner, whose lookup over its own node puts
// the answer (or the failure) into the published snapshot.
TEST(OwnerLookups, ClusterOwnerResolvesIntoTheSnapshot) {
  DnsTestNode dns("cluster~dns.test", {{"b.example", {"192.0.2.7", 4433}}});
  auto started = QzRawServer::start(cluster_config("cluster~lookups.test", dns));
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<QzRawServer>>(started));
  auto srv = std::move(std::get<std::unique_ptr<QzRawServer>>(started));

  for (const char* name : {"b.example", "nobody.example"}) {
    OwnerMsg m = NeedDns{name};
    ASSERT_TRUE(srv->try_post(m));
  }
  const Instant deadline = Clock::now() + 10s;
  SnapshotRef s = srv->snapshot();
  while (Clock::now() < deadline && !(s->dns_cache.count("b.example") && s->dns_failures.count("nobody.example"))) {
    std::this_thread::sleep_for(2ms);
    s = srv->snapshot();
  }
  ASSERT_TRUE(s->dns_cache.count("b.example"));
  EXPECT_EQ(s->dns_cache.at("b.example").addr, *SocketAddr::parse("192.0.2.7:4433"));
  EXPECT_GT(s->dns_cache.at("b.example").expires, Clock::now() + 20s);
  ASSERT_TRUE(s->dns_failures.count("nobody.example"));
  EXPECT_EQ(s->dns_failures.at("nobody.example").text, "dns server refused: qz:error:404");

  // Asked again while answered: the owner does not ask the DNS node again.
  const int asked = dns.requests();
  OwnerMsg again = NeedDns{"b.example"};
  ASSERT_TRUE(srv->try_post(again));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(dns.requests(), asked);
  srv->shutdown();
}

}  // namespace
}  // namespace qz
