// The owner's lookups: the bound on lookups in flight, lookups over a node
// against loopback DNS nodes (answers, refusals, the egress rules, the
// custom DNS node learnt at start and the retry of its lookup), key fetches
// against a loopback KDC node (the KDC domain learnt at start, batching,
// the egress rules), and clusters whose owner resolves a worker's NeedDns
// and fetches keys by keyId and by domain into its snapshot, also from a
// hostile KDC; planner questions over loopback, alone and through a
// cluster whose owner then prefetches the answer's node keys; and an idle
// owner woken at once by a key-management message.
#include "qz_owner_lookups.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "cluster_test_util.h"
#include "dns_test_node.h"
#include "kdc_test_node.h"
#include "node_test_util.h"
#include "planner_test_node.h"
#include "qzfastserver/qz_server.h"

namespace qz {
namespace {

using namespace std::chrono_literals;
using namespace qz::testing;

const EgressPolicy kLoopbackAllowed{true, false, true, true};

// An owner's node and its lookups, stepped the way the owner thread does.
struct OwnerRig {
  OwnerRig(DnsResolver resolver, OwnerLookups::Limits limits, KdcClient* kdc = nullptr,
           std::string planner_domain = {})
      : node(make_node("owner~lookups.test", identity_for("owner~lookups.test"))),
        lookups(std::move(resolver), kLoopbackAllowed, limits, kdc, std::move(planner_domain)) {}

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
      for (KdcOutcome& o : lookups.take_kdc_finished()) kdc_outcomes.push_back(std::move(o));
      for (PlannerOutcome& o : lookups.take_planner_finished()) planner_outcomes.push_back(std::move(o));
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
  std::vector<KdcOutcome> kdc_outcomes;
  std::vector<PlannerOutcome> planner_outcomes;
};

// The text of an address for a zone: (ip, port).
std::pair<std::string, int64_t> zone_entry(const SocketAddr& a) {
  const std::string t = a.unmapped().to_string();
  return {t.substr(0, t.rfind(':')), a.port()};
}

Key32 key_of(uint8_t fill) {
  const Bytes b = key_bytes(fill);
  return Key32(std::span<const uint8_t, 32>(b.data(), 32));
}

const std::vector<KdcTestKey> kKeys = {
    {"peer~a", {1, 100}, 0xa1},
    {"peer~b", {1, 101}, 0xb1},
    {"layer~n1", {252, 5}, 0x52},
};

// The KDC domain is resolved at start; a need that comes before waits for
// it, and afterwards the queued domains (and keyIds) leave in one request
// each.
TEST(OwnerLookups, KdcLearntAtStartThenFetchesInBatches) {
  KdcTestNode kdc("kdc~own.test", kKeys);
  DnsTestNode dns("owner~dns.test", {{"kdc~own.test", zone_entry(kdc.addr())}});
  KdcClient client("kdc~own.test");
  OwnerRig rig(DnsResolver("owner~dns.test", dns.addr()), OwnerLookups::Limits{}, &client);
  EXPECT_TRUE(rig.lookups.fetch_key_by_domain("peer~a"));
  ASSERT_TRUE(rig.run([&] { return client.kdc_addr().has_value(); }));
  EXPECT_EQ(*client.kdc_addr(), kdc.addr().unmapped());
  ASSERT_TRUE(rig.outcomes.count("kdc~own.test"));  // published like the custom DNS node
  ASSERT_TRUE(rig.run([&] { return rig.kdc_outcomes.size() == 1; }));
  ASSERT_EQ(rig.kdc_outcomes[0].keys.size(), 1u);
  EXPECT_EQ(rig.kdc_outcomes[0].keys[0].domain, "peer~a");
  rig.kdc_outcomes.clear();

  for (const char* d : {"peer~a", "peer~b", "nobody~x"}) ASSERT_TRUE(rig.lookups.fetch_key_by_domain(d));
  for (KeyId id : {KeyId{252, 5}, KeyId{9, 9}}) ASSERT_TRUE(rig.lookups.fetch_key_by_id(id));
  ASSERT_TRUE(rig.run([&] { return rig.kdc_outcomes.size() == 2; }));
  // Both requests run at once: they may arrive in either order.
  auto asked = kdc.asked();
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::vector<std::string>>{
                       {"252/5", "9/9"}, {"peer~a"}, {"peer~a", "peer~b", "nobody~x"}}));
  EXPECT_FALSE(rig.lookups.busy());

  const bool domains_first = std::holds_alternative<std::vector<std::string>>(rig.kdc_outcomes[0].asked);
  const KdcOutcome& by_domain = rig.kdc_outcomes[domains_first ? 0 : 1];
  EXPECT_TRUE(by_domain.failure.empty()) << by_domain.failure;
  EXPECT_EQ(std::get<std::vector<std::string>>(by_domain.asked).size(), 3u);
  ASSERT_EQ(by_domain.keys.size(), 2u);
  EXPECT_EQ(by_domain.keys[0].domain, "peer~a");
  EXPECT_EQ(by_domain.keys[0].key, key_of(0xa1));
  EXPECT_EQ(by_domain.keys[1].domain, "peer~b");
  const KdcOutcome& by_id = rig.kdc_outcomes[domains_first ? 1 : 0];
  ASSERT_EQ(by_id.keys.size(), 1u);
  EXPECT_EQ(by_id.keys[0].key_id, (KeyId{252, 5}));
  EXPECT_EQ(by_id.keys[0].key, key_of(0x52));
  // The lookups hand results over; the tables are the owner core's to fill.
  EXPECT_TRUE(client.by_domain().empty());
}

// Requests carry at most max_kdc_items items, and at most max_kdc_running
// run at once: with one at a time they reach the KDC in queue order.
TEST(OwnerLookups, KdcRequestsAreSplitAndTakeTurns) {
  KdcTestNode kdc("kdc~own.test", kKeys);
  KdcClient client("kdc~own.test");
  client.set_kdc_addr(kdc.addr());
  OwnerLookups::Limits limits;
  limits.max_kdc_running = 1;
  limits.max_kdc_items = 2;
  OwnerRig rig(DnsResolver("owner~dns.test", loopback(9)), limits, &client);
  for (const char* d : {"d1", "d2", "d3", "d4", "d5"}) ASSERT_TRUE(rig.lookups.fetch_key_by_domain(d));
  ASSERT_TRUE(rig.lookups.fetch_key_by_id({252, 5}));
  ASSERT_TRUE(rig.run([&] { return rig.kdc_outcomes.size() == 4; }));
  EXPECT_EQ(kdc.asked(), (std::vector<std::vector<std::string>>{{"d1", "d2"}, {"d3", "d4"}, {"d5"}, {"252/5"}}));
}

// A KDC domain nobody knows is asked again after the retry interval; a KDC
// address the egress rules refuse is kept but never fetched from.
TEST(OwnerLookups, KdcStartUpRetriedAndEgressChecked) {
  DnsTestNode dns("owner~dns.test", {{"private~kdc", {"10.0.0.1", 4000}}});
  KdcClient lost("lost~kdc");
  OwnerRig rig(DnsResolver("owner~dns.test", dns.addr()), OwnerLookups::Limits{1024, 2s, 400ms}, &lost);
  ASSERT_TRUE(rig.run([&] { return dns.requests() == 1 && !rig.lookups.busy(); }));
  EXPECT_FALSE(lost.kdc_addr());
  const auto wake = rig.lookups.wake_at();
  ASSERT_TRUE(wake);
  EXPECT_GT(*wake, Clock::now() + 200ms);
  EXPECT_TRUE(rig.run([&] { return dns.requests() == 2; }, 5s));
  EXPECT_TRUE(rig.outcomes.empty());

  KdcClient priv("private~kdc");
  OwnerRig p(DnsResolver("owner~dns.test", dns.addr()), OwnerLookups::Limits{}, &priv);
  ASSERT_TRUE(p.run([&] { return priv.kdc_addr().has_value(); }));
  EXPECT_EQ(p.outcomes.at("private~kdc").failure, "resolved addr egress-denied");
  EXPECT_FALSE(p.lookups.fetch_key_by_domain("peer~a"));
  EXPECT_FALSE(p.lookups.fetch_key_by_id({1, 1}));
}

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
  ServerConfig cfg = testing::cluster_config(domain, 1);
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

ServerConfig kdc_cluster_config(const std::string& domain, const DnsTestNode& dns, const std::string& kdc_domain) {
  ServerConfig cfg = cluster_config(domain, dns);
  cfg.kdc_domain = kdc_domain;
  cfg.fetch_inbound_keys = true;
  return cfg;
}

std::unique_ptr<QzRawServer> start_cluster(ServerConfig cfg) {
  auto started = QzRawServer::start(std::move(cfg));
  if (!std::holds_alternative<std::unique_ptr<QzRawServer>>(started)) return nullptr;
  return std::move(std::get<std::unique_ptr<QzRawServer>>(started));
}

// Posts the needs again, as workers do, until done() or the limit.
template <class Done>
bool post_until(QzRawServer& srv, const std::vector<std::variant<KeyId, std::string>>& needs, Done done,
                Duration limit = 10s) {
  const Instant deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (done()) return true;
    for (const auto& n : needs) {
      OwnerMsg m = std::holds_alternative<KeyId>(n) ? OwnerMsg(NeedKdcKeyById{std::get<KeyId>(n)})
                                                    : OwnerMsg(NeedKdcKeyByDomain{std::get<std::string>(n)});
      srv.try_post(m);
    }
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// A cluster whose deployment's DNS node knows the KDC domain: an inbound
// keyId and a type-1 domain reach the owner, which fetches both from the
// KDC into its snapshot; keyTypes that are never fetched are not asked.
TEST(OwnerLookups, ClusterOwnerFetchesKdcKeys) {
  KdcTestNode kdc("kdc~cluster.test", kKeys);
  DnsTestNode dns("cluster~dns.test", {{"kdc~cluster.test", zone_entry(kdc.addr())}});
  auto srv = start_cluster(kdc_cluster_config("cluster~kdc.test", dns, "kdc~cluster.test"));
  ASSERT_TRUE(srv);

  ASSERT_TRUE(post_until(*srv, {KeyId{254, 5}, KeyId{150, 5}, KeyId{252, 5}, std::string("peer~a")}, [&] {
    return srv->get_key_by_id({252, 5}).has_value() && srv->get_key_by_domain("peer~a").has_value();
  }));
  EXPECT_EQ(*srv->get_key_by_id({252, 5}), key_of(0x52));
  EXPECT_EQ(*srv->get_key_by_domain("peer~a"), key_of(0xa1));
  const SnapshotRef s = srv->snapshot();
  EXPECT_EQ(s->by_domain.at("peer~a").second, (KeyId{1, 100}));
  EXPECT_FALSE(s->by_keyid.count(KeyId{1, 100}));  // fetched by domain: by_domain alone
  EXPECT_GE(s->key_generation, 2u);
  for (const auto& req : kdc.asked())
    for (const std::string& item : req) {
      EXPECT_NE(item, "254/5");
      EXPECT_NE(item, "150/5");
    }
  EXPECT_EQ(srv->thread_faults(), 0u);
  srv->shutdown();
}

// End to end: a type-1 peer names a keyId no worker holds; the worker's
// need reaches the owner, which fetches the key from the KDC, and the
// peer's handshake completes with it. Nobody posts anything by hand.
TEST(OwnerLookups, ClusterInboundType1KeyFetchedFromKdc) {
  KdcTestNode kdc("kdc~inbound.test", kKeys);
  DnsTestNode dns("cluster~dns.test", {{"kdc~inbound.test", zone_entry(kdc.addr())}});
  auto srv = start_cluster(kdc_cluster_config("cluster~inbound.test", dns, "kdc~inbound.test"));
  ASSERT_TRUE(srv);
  auto client = make_node("cli~inbound.test", identity_for("cli~inbound.test"));
  const SocketAddr target = srv->local_addr();
  client->endpoint().start_connect(target, "cluster~inbound.test", KdcKeyChoice{{252, 5}, key_of(0x52)},
                                   *unix_seconds_now(), Clock::now());
  EXPECT_TRUE(pump({client.get()}, [&] { return client->endpoint().is_connected(target); }, 20s));
  EXPECT_EQ(*srv->get_key_by_id({252, 5}), key_of(0x52));
  srv->shutdown();
}

// A hostile KDC: every misbehaviour ends its fetch without holding up the
// owner, nothing it sent is stored, and a good key still arrives while a
// silent fetch waits out its deadline.
TEST(OwnerLookups, ClusterOwnerSurvivesHostileKdc) {
  const std::vector<KdcTestKey> keys = {{"peer~good", {1, 1}, 0x11}, {"peer~shape", {1, 2}, 0x12},
                                        {"peer~huge", {1, 3}, 0x13}, {"peer~other", {1, 4}, 0x14},
                                        {"peer~many", {1, 5}, 0x15}, {"peer~short", {1, 6}, 0x16},
                                        {"peer~silent", {1, 7}, 0x17}};
  KdcTestNode kdc("kdc~hostile.test", keys,
                  {{"peer~shape", KdcBehaviour::WrongShape},
                   {"peer~huge", KdcBehaviour::Oversized},
                   {"peer~other", KdcBehaviour::OtherDomains},
                   {"peer~many", KdcBehaviour::TooMany},
                   {"peer~short", KdcBehaviour::ShortKey},
                   {"1/5", KdcBehaviour::OtherDomains},
                   {"1/6", KdcBehaviour::Refuse},
                   {"peer~silent", KdcBehaviour::Silent}});
  DnsTestNode dns("cluster~dns.test", {{"kdc~hostile.test", zone_entry(kdc.addr())}});
  auto srv = start_cluster(kdc_cluster_config("cluster~hostile.test", dns, "kdc~hostile.test"));
  ASSERT_TRUE(srv);

  // One request each, so that each gets its own misbehaviour.
  const std::vector<std::variant<KeyId, std::string>> hostile = {
      std::string("peer~shape"), std::string("peer~huge"), std::string("peer~other"), std::string("peer~many"),
      std::string("peer~short"), KeyId{1, 5},              KeyId{1, 6},               std::string("peer~silent")};
  for (const auto& need : hostile) {
    const int before = kdc.requests();
    ASSERT_TRUE(post_until(*srv, {need}, [&] { return kdc.requests() > before; }));
  }
  const Instant silent_asked = Clock::now();
  ASSERT_TRUE(post_until(*srv, {std::string("peer~good")},
                         [&] { return srv->get_key_by_domain("peer~good").has_value(); }));
  EXPECT_LT(Clock::now() - silent_asked, 4s);  // the silent fetch's 5 s deadline held up nothing
  EXPECT_EQ(*srv->get_key_by_domain("peer~good"), key_of(0x11));
  // Every misbehaving answer was written before the good request was read,
  // so their fetches have ended by now: nothing of theirs is stored.
  const SnapshotRef s = srv->snapshot();
  EXPECT_EQ(s->by_domain.size(), 1u);
  EXPECT_TRUE(s->by_domain.count("peer~good"));
  EXPECT_TRUE(s->by_keyid.empty());
  EXPECT_EQ(srv->thread_faults(), 0u);
  srv->shutdown();
}

const SocketAddr kLayerNode = *SocketAddr::parse("192.0.2.40:4433");

// Planner questions end in the decoded answer or the failure's text: an
// answer that does not decode, a refusing planner, a planner the DNS node
// does not know or whose address the egress rules refuse, a silent planner.
TEST(OwnerLookups, PlannerOutcomesOverLoopback) {
  const Bytes good = planner_answer("layer~test", {{3, kLayerNode, 100, 5, 252}}, 8);
  PlannerTestNode ok("planner.1~ok.test", {good, std::nullopt, false});
  PlannerTestNode garbage("planner.1~garbage.test", {Bytes{0xc1, 0x00, 0x07}, std::nullopt, false});
  PlannerTestNode refusing("planner.1~refusing.test", {{}, "qz:planner:denied", false});
  PlannerTestNode silent("planner.1~silent.test", {{}, std::nullopt, true});
  DnsTestNode dns("owner~dns.test", {{"planner.1~ok.test", zone_entry(ok.addr())},
                                     {"planner.1~garbage.test", zone_entry(garbage.addr())},
                                     {"planner.1~refusing.test", zone_entry(refusing.addr())},
                                     {"planner.1~silent.test", zone_entry(silent.addr())},
                                     {"planner.1~private.test", {"10.0.0.1", 4000}}});
  struct Case {
    const char* planner;
    const char* failure;  // nullptr: the answer
    const PlannerTestNode* node;
  } cases[] = {
      {"planner.1~ok.test", nullptr, &ok},
      {"planner.1~garbage.test", "awl decode", &garbage},
      {"planner.1~refusing.test", "qz:planner:denied", &refusing},
      {"planner.1~nobody.test", "dns server refused: qz:error:404", nullptr},
      {"planner.1~private.test", "resolved addr egress-denied", nullptr},
      {"planner.1~silent.test", "planner request: request deadline exceeded", &silent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.planner);
    OwnerRig rig(DnsResolver("owner~dns.test", dns.addr()), OwnerLookups::Limits{1024, 1s, 30s}, nullptr,
                 c.planner);
    ASSERT_TRUE(rig.lookups.ask_planner("layer~test"));
    ASSERT_TRUE(rig.run([&] { return !rig.planner_outcomes.empty(); }));
    EXPECT_FALSE(rig.lookups.busy());
    ASSERT_EQ(rig.planner_outcomes.size(), 1u);
    const PlannerOutcome& o = rig.planner_outcomes[0];
    EXPECT_EQ(o.domain, "layer~test");
    if (c.node) {
      EXPECT_EQ(c.node->asked(), std::vector<std::string>{"layer~test"});
    }
    if (c.failure) {
      EXPECT_EQ(o.allowance, nullptr);
      EXPECT_EQ(o.failure, c.failure);
      continue;
    }
    ASSERT_NE(o.allowance, nullptr) << o.failure;
    EXPECT_EQ(*o.allowance, *decode_planner_answer(good));
    const LayerAllowance& la = o.allowance->layers.at("layer~test");
    ASSERT_EQ(la.nodes.size(), 1u);
    EXPECT_EQ(node_addr(la.nodes[0].id)->unmapped(), kLayerNode);
  }
}

// Questions are refused without a planner and beyond the bound.
TEST(OwnerLookups, PlannerQuestionsAreBounded) {
  OwnerRig none(DnsResolver("owner~dns.test", kLayerNode), OwnerLookups::Limits{});
  EXPECT_FALSE(none.lookups.ask_planner("layer~a"));
  OwnerLookups::Limits limits;
  limits.max_planner_in_flight = 2;
  OwnerRig rig(DnsResolver("owner~dns.test", kLayerNode), limits, nullptr, "planner.1~x.test");
  EXPECT_TRUE(rig.lookups.ask_planner("layer~a"));
  EXPECT_TRUE(rig.lookups.ask_planner("layer~b"));
  EXPECT_FALSE(rig.lookups.ask_planner("layer~c"));
  EXPECT_EQ(rig.lookups.planner_in_flight(), 2u);
  EXPECT_TRUE(rig.lookups.busy());
}

ServerConfig planner_cluster_config(const std::string& domain, const DnsTestNode& dns, const std::string& kdc_domain) {
  ServerConfig cfg = kdc_cluster_config(domain, dns, kdc_domain);
  cfg.deployment.rcms_id = 7;
  cfg.deployment.planner_suffix = "region.test";
  cfg.deployment.use_planner = true;
  return cfg;
}

// Waits until the snapshot's planner entry for layer satisfies done.
template <class Done>
bool planner_until(QzRawServer& srv, const std::string& layer, Done done, Duration limit = 10s) {
  const Instant deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    SnapshotRef s = srv.snapshot();
    if (auto it = s->planner_cache.find(layer); it != s->planner_cache.end() && done(it->second, *s)) return true;
    OwnerMsg m = NeedPlanner{layer};
    srv.try_post(m);
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// A cluster whose deployment names a planner that its DNS node knows: a
// NeedPlanner ends with the decoded answer in the snapshot, and the key of
// the answer's node, fetched from the KDC by keyId, soon after it.
TEST(OwnerLookups, ClusterOwnerAsksThePlannerAndPrefetchesKeys) {
  KdcTestNode kdc("kdc~planner.test", kKeys);
  const Bytes good = planner_answer("layer~test", {{3, kLayerNode, 100, 5, 252}}, 8);
  PlannerTestNode planner("planner.7~region.test", {good, std::nullopt, false});
  DnsTestNode dns("cluster~dns.test", {{"kdc~planner.test", zone_entry(kdc.addr())},
                                       {"planner.7~region.test", zone_entry(planner.addr())}});
  auto srv = start_cluster(planner_cluster_config("cluster~planner.test", dns, "kdc~planner.test"));
  ASSERT_TRUE(srv);
  ASSERT_TRUE(planner_until(*srv, "layer~test", [](const PlannerCacheEntry& e, const OwnerSnapshot& s) {
    return e.allowance && s.by_keyid.count(KeyId{252, 5});
  }));
  const SnapshotRef s = srv->snapshot();
  const PlannerCacheEntry& e = s->planner_cache.at("layer~test");
  EXPECT_EQ(*e.allowance, *decode_planner_answer(good));
  EXPECT_TRUE(e.failure.empty());
  EXPECT_GT(e.usable_until, e.fresh_until);
  EXPECT_EQ(s->by_keyid.at(KeyId{252, 5}), key_of(0x52));
  ASSERT_FALSE(planner.asked().empty());
  EXPECT_EQ(planner.asked()[0], "layer~test");
  EXPECT_EQ(srv->thread_faults(), 0u);
  srv->shutdown();
}

// The same cluster with a planner that answers garbage, and one without
// planner settings.
TEST(OwnerLookups, ClusterPlannerFailures) {
  PlannerTestNode planner("planner.7~region.test", {Bytes{0x93, 0x01}, std::nullopt, false});
  DnsTestNode dns("cluster~dns.test", {{"planner.7~region.test", zone_entry(planner.addr())}});
  struct Case {
    bool planner;
    const char* failure;
  } cases[] = {{true, "awl decode"}, {false, "planner not configured"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    auto srv = start_cluster(c.planner ? planner_cluster_config("cluster~garbage.test", dns, "kdc~none.test")
                                       : cluster_config("cluster~noplanner.test", dns));
    ASSERT_TRUE(srv);
    EXPECT_TRUE(planner_until(*srv, "layer~test", [&](const PlannerCacheEntry& e, const OwnerSnapshot&) {
      return !e.allowance && e.failure == c.failure;
    }));
    srv->shutdown();
  }
  EXPECT_GE(planner.requests(), 1);
}

// An idle owner blocks in the kernel, and a key-management message wakes it
// at once: its snapshot follows far sooner than the owner's longest wait.
TEST(OwnerLookups, IdleOwnerWakesForMessages) {
  DnsTestNode dns("cluster~dns.test", {});
  auto srv = start_cluster(cluster_config("cluster~idle.test", dns));
  ASSERT_TRUE(srv);
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(50ms);  // past the spin window: the owner waits
    const std::string domain = "idle" + std::to_string(i) + "~x";
    const Instant posted = Clock::now();
    srv->post(SetDomainEnctype{domain, 2});
    while (!srv->snapshot()->enctype_overrides.count(domain) && Clock::now() - posted < 10s)
      std::this_thread::sleep_for(100us);
    ASSERT_TRUE(srv->snapshot()->enctype_overrides.count(domain));
    EXPECT_LT(Clock::now() - posted, 500ms);  // the owner's longest idle wait is 5 s
  }
  srv->shutdown();
}

}  // namespace
}  // namespace qz
