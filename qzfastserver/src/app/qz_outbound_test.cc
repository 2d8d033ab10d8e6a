// Outbound requests of handlers over the simulated link on virtual time: a
// client asks node A, whose handler sends commands to node B (by name, by
// connection data), back to the client (reverse push), or nowhere useful;
// the results the handler gets back are compared as Python would see them.
#include "qzfastserver/qz_outbound.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <set>
#include <unordered_map>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app_fakes.h"
#include "endpoint_sim.h"
#include "node_test_util.h"
#include "qzfastobjects/frame.h"

namespace qz {
namespace {

using namespace std::chrono_literals;
using namespace qz::testing;

// The owner as a worker sees it: a name table, failures, an egress rule.
class FakeOwner final : public OwnerLink {
 public:
  // Name to address, as the owner's lookup would answer.
  std::map<std::string, SocketAddr> names;
  // Names whose lookup has failed, with the failure text the engine passes on.
  std::map<std::string, std::string> failures;
  // Allows every address unless a case replaces it.
  std::function<bool(const SocketAddr&)> egress = [](const SocketAddr&) { return true; };
  // Every need_dns call in order, repeats included.
  std::vector<std::string> asked;
  // Domains for which use_type1 answers yes.
  std::set<std::string> type1;                   // domains reached with a KDC key
  std::map<std::string, KdcKeyChoice> keys;      // their keys as published
  // Every need_kdc_key_by_domain call in order.
  std::vector<std::string> asked_keys;
  // Absent means deployment() gives nullptr, so no command takes a layer path.
  std::optional<DepConfig> dep;
  std::map<std::string, std::shared_ptr<const PlannerAllowance>> planners;
  // Applies to every planner view returned.
  bool planner_fresh = false;
  // Counts failed cached_key_by_id lookups, which lets a case delay a key until the engine has
  // missed it a few times.
  int key_misses = 0;
  std::map<std::string, std::string> planner_failures;
  std::unordered_map<KeyId, KdcKeyChoice, KeyIdHash> keys_by_id;

  void need_dns(const std::string& domain) override { asked.push_back(domain); }
  std::optional<SocketAddr> cached_addr(const std::string& domain, Instant) override {
    // Literal socket addresses resolve without a table entry.
    if (auto a = SocketAddr::parse(domain)) return a;
    auto it = names.find(domain);
    if (it == names.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> dns_failure(const std::string& domain, Instant) override {
    auto it = failures.find(domain);
    if (it == failures.end()) return std::nullopt;
    return it->second;
  }
  bool egress_allowed(const SocketAddr& a) const override { return egress(a); }
  bool use_type1(const std::string& domain) override { return type1.count(domain) > 0; }
  std::optional<KdcKeyChoice> cached_key_by_domain(const std::string& domain) override {
    auto it = keys.find(domain);
    if (it == keys.end()) return std::nullopt;
    // A clone is returned, so the stored key stays available for later calls.
    return it->second.clone();
  }
  void need_kdc_key_by_domain(const std::string& domain) override { asked_keys.push_back(domain); }
  std::optional<KdcKeyChoice> cached_key_by_id(KeyId id) override {
    auto it = keys_by_id.find(id);
    if (it == keys_by_id.end()) {
      ++key_misses;
      return std::nullopt;
    }
    // The choice is built under the id that was asked for, paired with a copy of the stored key.
    return KdcKeyChoice{id, it->second.key.clone()};
  }
  const DepConfig* deployment() const override { return dep ? &*dep : nullptr; }
  PlannerView planner(const std::string& layer, Instant) override {
    auto it = planners.find(layer);
    if (it == planners.end()) return {};
    return {it->second, planner_fresh};
  }
  std::optional<std::string> planner_failure(const std::string& layer, Instant) override {
    auto it = planner_failures.find(layer);
    if (it == planner_failures.end()) return std::nullopt;
    return it->second;
  }
};

// Every byte of the key is fill and its id is {7, id}, so two calls with the same fill give the
// same key; this is how the owner and a node are made to agree or to differ.
KdcKeyChoice kdc_key(uint64_t id, uint8_t fill) {
  std::array<uint8_t, kKeyLen> raw;
  raw.fill(fill);
  return KdcKeyChoice{KeyId{7, id}, Key32(std::span<const uint8_t, kKeyLen>(raw))};
}

// One node: an endpoint with its application and one route.
struct AppNode {
  Endpoint* ep = nullptr;
  std::shared_ptr<FakeHandler> handler;
  std::unique_ptr<AppContext> app;
};

// Only the host and the path are set; every other request field keeps its default.
QzRequest to(const std::string& host, const std::string& path) {
  QzRequest r;
  r.url.host = host;
  r.url.path = path;
  return r;
}

// Three nodes on one simulated network: A runs the handler under test and is the only node with
// the fake owner, B answers commands, and the client opens the request and answers reverse pushes.
class OutNet {
 public:
  explicit OutNet(AppOptions a_opts = {}) {
    // Only A gets the options under test.
    a = add("a~test", "/call", std::move(a_opts));
    b = add("b~test", "/hello", {});
    c = add("cli~test", "/pushed", {});
    b.handler->script = [](Ctl& ctl) { ctl.outcomes.push_back(answer("from b")); };
    c.handler->script = [](Ctl& ctl) { ctl.outcomes.push_back(answer("from the client")); };
    a.app->set_owner_link(&owner);
    // The client connects to A before any test runs, so run can open a stream at once and a
    // reverse push has a connection to use.
    c.ep->start_connect(a.ep->local(), "a~test", std::nullopt, net.unix_now(), net.now());
    EXPECT_TRUE(net.run_until([&] { return c.ep->is_connected(a.ep->local()); }));
  }

  // A's handler queues the commands on its first poll and answers once
  // every result is in; the results as the bridge would render them
  // ("ok: <command>" or the failure's debug text), in id order.
  std::vector<std::string> run(std::function<std::vector<OutboundCommand>(Ctl&)> commands, Duration limit = 30s) {
    // An ordered map, so the rendered results come out in command-id order.
    std::map<uint64_t, OutboundResult> seen;
    size_t want = 0;
    bool done = false;
    a.handler->script = [&](Ctl& ctl) {
      ctl.parks = true;  // results must ring the handler awake
      ctl.on_poll = [&](Ctl& me) {
        // The commands are queued on the first poll only; want counts them.
        if (me.polls == 1) {
          for (OutboundCommand& cmd : commands(me)) {
            me.peer.state->push_outbound(std::move(cmd));
            ++want;
          }
        }
        // Every poll collects both the results and the sent notices; the sent notices go to the
        // member sent so that tests can read them afterwards.
        ReqStateResults got = me.peer.state->take_results();
        for (auto& [id, r] : got.outbound) seen.insert_or_assign(id, std::move(r));
        for (auto& [id, s] : got.sent) sent.insert_or_assign(id, s);
        // done guards against answering a second time. With no commands, want is 0, so the handler
        // answers on its first poll.
        if (seen.size() == want && !done) {
          done = true;
          me.outcomes.push_back(answer("ok"));
        }
      };
    };
    QuicConnection* conn = c.ep->connection(a.ep->local());
    EXPECT_NE(conn, nullptr);
    if (!conn) return {};
    // The whole request is written with the stream's end flag, so A sees a complete request.
    const int64_t sid = *conn->open_bidi();
    EXPECT_TRUE(conn->write(sid, *serialize_request(to("a~test", "/call")), true));
    // limit is virtual time; the simulated network advances the clock past idle gaps.
    EXPECT_TRUE(net.run_until([&] { return done; }, limit));
    std::vector<std::string> out;
    for (auto& [id, r] : seen) out.push_back(r ? "ok: " + command_text(r->command) : r.error().debug_text());
    return out;
  }

  Instant deadline_in(Duration d) { return net.now() + d; }

  // Another node on the network.
  AppNode add_node(const std::string& domain, const std::string& path, const std::string& name = "qz:net",
                   const std::string& method = "get") {
    return add(domain, path, {}, name, method);
  }

  SimNet net;
  FakeOwner owner;
  AppNode a, b, c;
  std::map<uint64_t, bool> sent;

 private:
  // Each node gets one async route whose factory always returns the same handler, and each request
  // gets a fresh ClientReqState.
  AppNode add(const std::string& domain, const std::string& path, AppOptions opts, const std::string& name = "qz:net",
             const std::string& method = "get") {
    AppNode n;
    n.ep = &net.add(domain, identity_for(domain));
    auto h = std::make_shared<FakeHandler>();
    n.handler = h;
    const std::vector<RouteSpec> routes = {async_route(path, method, name)};
    auto built = build_router(
        domain, routes, std::nullopt, {}, [h](const RouteSpec&) { return h; },
        [] { return std::make_shared<ClientReqState>(); });
    EXPECT_TRUE(built.ok());
    n.app = std::make_unique<AppContext>(std::move(*built), std::move(opts));
    AppContext* app = n.app.get();
    Endpoint* ep = n.ep;
    // The node's deadline is registered with the simulation, so virtual time jumps to the node's
    // next timer rather than ticking.
    net.on_step([app, ep](Instant t) { app->step(*ep, t); }, [app] { return app->next_deadline(); });
    return n;
  }
};

// No node is added at this address, so nothing ever answers there.
const SocketAddr kNowhere = *SocketAddr::parse("[2001:db8::99]:4433");

// Each way a command ends, as the handler sees it.
TEST(Outbound, ResultsAsTheHandlerSeesThem) {
  struct Case {
    const char* name;
    std::function<void(OutNet&)> setup;
    std::function<std::vector<OutboundCommand>(OutNet&, Ctl&)> commands;
    std::vector<std::string> want;
  };
  // A command by name with no routing data, so it never takes a layer path.
  auto by_name = [](OutNet& n, const std::string& host, Duration d = 20s) {
    return OutboundCommand::to_url(to(host, "/hello"), n.deadline_in(d), std::nullopt, std::nullopt);
  };
  // Each case runs on a fresh OutNet, and setup runs before the handler queues its commands.
  std::vector<Case> cases = {
      {"by name through the owner",
       [](OutNet& n) { n.owner.names["b~test"] = n.b.ep->local(); },
       [&](OutNet& n, Ctl&) { return std::vector{by_name(n, "b~test"), by_name(n, "b~test")}; },
       {"ok: from b", "ok: from b"}},
      {"by connection data",
       {},
       [](OutNet& n, Ctl&) {
         return std::vector{OutboundCommand::to_address(to("b~test", "/hello"), n.deadline_in(20s), n.b.ep->local(),
                                                        "b~test")};
       },
       {"ok: from b"}},
      {"pushed back to the peer",
       {},
       [](OutNet& n, Ctl&) { return std::vector{OutboundCommand::reverse_push(to("cli~test", "/pushed"), n.deadline_in(20s))}; },
       {"ok: from the client"}},
      {"connection data refused by egress",
       [](OutNet& n) { n.owner.egress = [](const SocketAddr&) { return false; }; },
       [](OutNet& n, Ctl&) {
         return std::vector{OutboundCommand::to_address(to("b~test", "/hello"), n.deadline_in(20s), n.b.ep->local(),
                                                        "b~test")};
       },
       {"NoTarget(\"connection_data addr egress-denied\")"}},
      {"resolved address refused by egress",
       [](OutNet& n) {
         n.owner.names["b~test"] = n.b.ep->local();
         n.owner.egress = [](const SocketAddr&) { return false; };
       },
       [&](OutNet& n, Ctl&) { return std::vector{by_name(n, "b~test")}; },
       {"NoTarget(\"resolved addr egress-denied\")"}},
      {"the owner's lookup failed",
       [](OutNet& n) { n.owner.failures["gone~test"] = "dns server refused: qz:error:404"; },
       [&](OutNet& n, Ctl&) { return std::vector{by_name(n, "gone~test")}; },
       {"Dns(\"dns server refused: qz:error:404\")"}},
      {"a silent address: the handshake limit",
       {},
       [](OutNet& n, Ctl&) {
         return std::vector{OutboundCommand::to_address(to("x~test", "/hello"), n.deadline_in(25s), kNowhere, "x~test")};
       },
       {"Handshake(\"handshake timeout\")"}},
      {"a silent address: the command's deadline first",
       {},
       [](OutNet& n, Ctl&) {
         return std::vector{OutboundCommand::to_address(to("x~test", "/hello"), n.deadline_in(2s), kNowhere, "x~test")};
       },
       {"Request(\"outbound deadline exceeded\")"}},
      {"a name that never resolves: the command's deadline",
       {},
       [&](OutNet& n, Ctl&) { return std::vector{by_name(n, "slow~test", 3s)}; },
       {"Request(\"outbound deadline exceeded\")"}},
      {"the address holds a session for another domain",
       [](OutNet& n) { n.owner.names["b~test"] = n.b.ep->local(); },
       [&](OutNet& n, Ctl&) {
         return std::vector{by_name(n, "b~test"),
                            OutboundCommand::to_address(to("b~test", "/hello"), n.deadline_in(20s), n.b.ep->local(),
                                                        "other~test")};
       },
       {"ok: from b", "Connect(\"outbound cap/egress\")"}},
  };
  // SCOPED_TRACE labels any failure with the case name.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutNet n;
    if (c.setup) c.setup(n);
    EXPECT_EQ(n.run([&](Ctl& ctl) { return c.commands(n, ctl); }), c.want);
  }
}

// A name the owner does not know yet is asked for, and the command goes on
// once the answer is published.
TEST(Outbound, WaitsForTheOwnersAnswer) {
  OutNet n;
  // Publishes B's address only after the engine has asked for it, as the owner would after a
  // lookup.
  n.net.on_step([&n](Instant) {
    if (!n.owner.asked.empty() && !n.owner.names.count("b~test")) n.owner.names["b~test"] = n.b.ep->local();
  });
  EXPECT_EQ(n.run([&](Ctl&) {
    return std::vector{OutboundCommand::to_url(to("b~test", "/hello"), n.deadline_in(20s), std::nullopt, std::nullopt)};
  }),
            std::vector<std::string>{"ok: from b"});
  // The engine repeats its need_dns calls, so the test requires at least one call rather than
  // exactly one.
  EXPECT_GE(n.owner.asked.size(), 1u);
  EXPECT_EQ(n.owner.asked.front(), "b~test");
}

// A command waiting for the owner needs no polling: the worker may sleep
// until the command's timer, which asks the owner again every second (in
// case a need was dropped) and ends the command at its deadline.
TEST(Outbound, WaitingCommandsSleepUntilTheirTimer) {
  OutNet n;
  bool waited = false, polled = false;
  Duration longest{};
  // Runs only while a command is in flight: records whether any poll was pending and the longest
  // gap to A's next timer.
  n.net.on_step([&n, &waited, &polled, &longest](Instant now) {
    if (n.a.app->outbound().in_flight() == 0) return;
    waited = true;
    polled |= n.a.app->polls_pending();
    const std::optional<Instant> t = n.a.app->next_timer();
    // No timer at all counts as an infinite gap, which fails the one-second bound below.
    longest = std::max(longest, t ? *t - now : Duration::max());
  });
  EXPECT_EQ(n.run([&](Ctl&) {
    return std::vector{OutboundCommand::to_url(to("b~test", "/hello"), n.deadline_in(3500ms), std::nullopt,
                                               std::nullopt)};
  }),
            std::vector<std::string>{"Request(\"outbound deadline exceeded\")"});
  EXPECT_TRUE(waited);
  EXPECT_FALSE(polled);
  EXPECT_LE(longest, 1s);
  EXPECT_GE(n.owner.asked.size(), 4u);  // at 0, 1, 2 and 3 s
}

TEST(Outbound, SentNotices) {
  {
    OutNet n;
    n.owner.names["b~test"] = n.b.ep->local();
    EXPECT_EQ(n.run([&](Ctl&) {
      return std::vector{
          OutboundCommand::to_url(to("b~test", "/hello"), n.deadline_in(20s), std::nullopt, std::nullopt),
          OutboundCommand::reverse_push(to("cli~test", "/pushed"), n.deadline_in(20s))};
    }),
              (std::vector<std::string>{"ok: from b", "ok: from the client"}));
    // The URL command and the reverse push both report their requests as sent, under ids 0 and 1.
    EXPECT_EQ(n.sent, (std::map<uint64_t, bool>{{0, true}, {1, true}}));
  }
  {
    // The connection the request came in on is closing: nothing can be
    // pushed on it, and the push is reported unsent.
    OutNet n;
    EXPECT_EQ(n.run([&](Ctl&) {
      // Closing A's connections inside the command callback happens before the push is queued, so
      // the push finds no usable home connection.
      n.a.ep->close_all(0, "bye", n.net.now());
      return std::vector{OutboundCommand::reverse_push(to("cli~test", "/pushed"), n.deadline_in(20s))};
    }),
              std::vector<std::string>{"NoServer(\"reverse-push cap\")"});
    // The false notice comes from finish, because the push never reached sending.
    EXPECT_EQ(n.sent, (std::map<uint64_t, bool>{{0, false}}));
  }
}

// Type 1: the handshake takes the domain's KDC key from the owner, waiting
// for it when the owner has none yet; B holds the key under the same id.
TEST(Outbound, Type1WithTheOwnersKey) {
  struct Case {
    const char* name;
    uint8_t given;       // the key the owner publishes (B holds 0x11)
    bool later;          // published only once asked for
    Duration deadline;
    std::string want;
  } cases[] = {
      {"key at hand", 0x11, false, 20s, "ok: from b"},
      {"key fetched on demand", 0x11, true, 20s, "ok: from b"},
      {"a key B does not hold: no session", 0x22, false, 25s, "Handshake(\"handshake timeout\")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutNet n;
    // B holds the key {7, 42} with fill 0x11; the owner publishes fill given under the same id.
    n.b.ep->handshake_context().install_kdc_key(KeyId{7, 42}, kdc_key(42, 0x11).key);
    n.owner.names["b~test"] = n.b.ep->local();
    n.owner.type1.insert("b~test");
    if (!c.later) n.owner.keys.emplace("b~test", kdc_key(42, c.given));
    // The key is published only after the engine has asked for it, which shows the command waits
    // rather than failing.
    n.net.on_step([&n, &c](Instant) {
      if (c.later && !n.owner.asked_keys.empty() && !n.owner.keys.count("b~test"))
        n.owner.keys.emplace("b~test", kdc_key(42, c.given));
    });
    EXPECT_EQ(n.run([&](Ctl&) {
      return std::vector{OutboundCommand::to_url(to("b~test", "/hello"), n.deadline_in(c.deadline), std::nullopt,
                                                 std::nullopt)};
    }),
              std::vector<std::string>{c.want});
    // The owner is asked for the key only in the case where it did not already have one.
    EXPECT_EQ(!n.owner.asked_keys.empty(), c.later);
  }
  // The key never comes: the command's deadline ends it.
  OutNet n;
  n.owner.names["b~test"] = n.b.ep->local();
  n.owner.type1.insert("b~test");
  EXPECT_EQ(n.run([&](Ctl&) {
    return std::vector{OutboundCommand::to_url(to("b~test", "/hello"), n.deadline_in(3s), std::nullopt, std::nullopt)};
  }),
            std::vector<std::string>{"Request(\"outbound deadline exceeded\")"});
}

// Layer requests (with routing data): to the node the planner names, with
// that node's own KDC key, or wrapped for the rgate.
TEST(Outbound, LayerRequests) {
  // The id under which the layer node holds its key and under which the owner publishes it; the
  // layer node entry built below carries the same two numbers.
  const KeyId layer_key{252, 5};
  // A text routing key with no routing number, so under the planner deployment, the command takes
  // the planner path.
  auto layered = [](OutNet& n, Duration d = 20s) {
    return std::vector{OutboundCommand::to_url(to("layer~test", "/hello"), n.deadline_in(d), RoutingKey{"user-42"},
                                               std::nullopt)};
  };
  auto planner_dep = [] {
    DepConfig d = public_deployment();
    d.use_planner = true;
    // A non-empty suffix is what makes by_planner treat the planner as configured.
    d.planner_suffix = "region.test";
    return d;
  };
  struct Case {
    const char* name;
    std::function<void(OutNet&, AppNode& layer)> setup;
    std::string want;
  };
  std::vector<Case> cases = {
      {"the planner's node, with its key",
       [&](OutNet& n, AppNode&) { n.owner.keys_by_id.emplace(layer_key, kdc_key(5, 0x33)); }, "ok: from the layer"},
      {"its key not prefetched", {}, "Kdc(\"type-1 selected but KDC key not prefetched\")"},
      {"its key arriving while the answer is fresh",
       [&](OutNet& n, AppNode&) {
         n.owner.planner_fresh = true;
         n.net.on_step([&n, layer_key](Instant) {
           // Only after the request has found the key missing a few times.
           if (n.owner.key_misses >= 3 && !n.owner.keys_by_id.count(layer_key))
             n.owner.keys_by_id.emplace(layer_key, kdc_key(5, 0x33));
         });
       },
       "ok: from the layer"},
      {"its address refused by egress",
       [&](OutNet& n, AppNode&) {
         n.owner.keys_by_id.emplace(layer_key, kdc_key(5, 0x33));
         n.owner.egress = [](const SocketAddr&) { return false; };
       },
       "NoTarget(\"forced planner addr egress-denied\")"},
      {"no planner answer",
       [](OutNet& n, AppNode&) {
         // Without an allowance, the owner's failure text reaches the handler unchanged.
         n.owner.planners.clear();
         n.owner.planner_failures["layer~test"] = "awl decode";
       },
       "NoServer(\"awl decode\")"},
      {"no planner settings",
       [](OutNet& n, AppNode&) { n.owner.dep->planner_suffix.clear(); }, "NoServer(\"planner not configured\")"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutNet n;
    AppNode layer = n.add_node("layer~test", "/hello");
    layer.handler->script = [](Ctl& ctl) { ctl.outcomes.push_back(answer("from the layer")); };
    layer.ep->handshake_context().install_kdc_key(layer_key, kdc_key(5, 0x33).key);
    n.owner.dep = planner_dep();
    auto allowance = std::make_shared<PlannerAllowance>();
    LayerAllowance& la = allowance->layers["layer~test"];
    // A ring of one with a single node leaves select_node only that node to name.
    la.ring_size = 1;
    la.nodes.push_back(LayerNode{0, node_id_of(layer.ep->local()), 100, 5, 252});
    n.owner.planners["layer~test"] = allowance;
    if (c.setup) c.setup(n, layer);
    EXPECT_EQ(n.run([&](Ctl&) { return layered(n); }), std::vector<std::string>{c.want});
  }
  {
    // Through the rgate: the outer request goes to the rgate's domain,
    // resolved like any name, and carries the inner head and routing data.
    OutNet n;
    // The rgate node answers post on "/out/rcms" under the route name "api", and is found under
    // the name "*~rgate.test".
    AppNode rgate = n.add_node("*~rgate.test", "/out/rcms", "api", "post");
    std::vector<std::string> seen;
    rgate.handler->script = [&seen](Ctl& ctl) {
      for (const MsgPair& p : ctl.request.cookies)
        if (p.key.is(MsgValue::Type::Str)) seen.push_back(p.key.as_str());
      ctl.outcomes.push_back(answer("via the rgate"));
    };
    DepConfig d = public_deployment();
    d.use_rgate = true;
    d.rgate_domain = "rgate.test";
    n.owner.dep = d;
    // The deployment names "rgate.test", while the owner's table holds "*~rgate.test"; the
    // expected result shows the outer request is looked up under the latter.
    n.owner.names["*~rgate.test"] = rgate.ep->local();
    EXPECT_EQ(n.run([&](Ctl&) { return layered(n); }), std::vector<std::string>{"ok: via the rgate"});
    // The outer request's string cookie keys, in the order the rgate node sees them.
    EXPECT_EQ(seen, (std::vector<std::string>{"header", "ri", "h", "layer_routing_key", "client"}));
  }
}

// Limits: connections this worker opened, and the response size.
TEST(Outbound, Caps) {
  {
    AppOptions o;
    // With a limit of one connection opened by the worker, the second address is refused.
    o.outbound.max_connections = 1;
    OutNet n(o);
    Endpoint& d = n.net.add("d~test", identity_for("d~test"));
    EXPECT_EQ(n.run([&](Ctl&) {
      return std::vector{
          OutboundCommand::to_address(to("b~test", "/hello"), n.deadline_in(20s), n.b.ep->local(), "b~test"),
          OutboundCommand::to_address(to("d~test", "/hello"), n.deadline_in(20s), d.local(), "d~test")};
    }),
              (std::vector<std::string>{"ok: from b", "Connect(\"outbound cap/egress\")"}));
    // Only B's connection is counted.
    EXPECT_EQ(n.a.app->outbound().connections(), 1u);
  }
  {
    AppOptions o;
    // A 4096-byte payload exceeds the 1024-byte cap.
    o.outbound.response_cap = 1024;
    OutNet n(o);
    n.b.handler->script = [](Ctl& ctl) {
      DispatchOutcome big = answer("big");
      big.response.payload = Bytes(4096, 'x');
      ctl.outcomes.push_back(big);
    };
    EXPECT_EQ(n.run([&](Ctl&) {
      return std::vector{
          OutboundCommand::to_address(to("b~test", "/hello"), n.deadline_in(20s), n.b.ep->local(), "b~test")};
    }),
              std::vector<std::string>{"Request(\"outbound response too large\")"});
  }
}

// A request that ends while its commands are in flight reports each of
// them as failed, so nothing waits for them.
TEST(Outbound, EndedRequestAbandonsItsCommands) {
  OutNet n;
  std::shared_ptr<ClientReqState> kept;
  // The handler queues a command to the silent address and answers on the same poll, so the
  // request ends with the command still in flight; kept holds the state so its result can be read
  // afterwards.
  n.a.handler->script = [&](Ctl& ctl) {
    ctl.on_poll = [&](Ctl& me) {
      if (me.polls != 1) return;
      kept = me.peer.state;
      me.peer.state->push_outbound(
          OutboundCommand::to_address(to("x~test", "/hello"), n.deadline_in(20s), kNowhere, "x~test"));
      me.outcomes.push_back(answer("done early"));
    };
  };
  QuicConnection* conn = n.c.ep->connection(n.a.ep->local());
  ASSERT_NE(conn, nullptr);
  const int64_t sid = *conn->open_bidi();
  ASSERT_TRUE(conn->write(sid, *serialize_request(to("a~test", "/call")), true));
  ASSERT_TRUE(n.net.run_until([&] { return kept && n.a.app->pending_handlers() == 0; }));
  // busy is false because abandon removed the Op instead of leaving it to reach its deadline.
  EXPECT_FALSE(n.a.app->outbound().busy());
  ReqStateResults r = kept->take_results();
  ASSERT_EQ(r.outbound.size(), 1u);
  // The abandoned command, id 0, still gets a result in the state.
  EXPECT_EQ(r.outbound.at(0).error().debug_text(), "Request(\"request ended\")");
}

}  // namespace
}  // namespace qz
