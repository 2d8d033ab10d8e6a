// System names, the egress predicate and the deployment overrides.
#include "qzfastserver/qz_deploy.h"

#include <gtest/gtest.h>

namespace qz {
namespace {

// Covers both kinds of match. Dotted labels need the '.' boundary and at least one byte before it,
// plain suffixes match with no boundary, and a label found anywhere but the end makes no system
// name.
TEST(Deploy, SystemDomains) {
  struct Case {
    const char* name;
    bool system;
  } cases[] = {
      {"node.qz", true},          // "." and the top-level label
      {".qz", true},
      {"a~b.sys", true},          // "." and the system label
      {"core~dns.qz", true},      // the core label
      {"resolverdns.qz", true},   // plain suffixes need no boundary
      {"abc~client.qz", true},
      {"main~kdc", true},
      {"xkdc", true},
      {"edge~gw", true},
      {"qz", false},              // the label alone, without its dot
      {"sys", false},
      {"a~qz", false},
      {"node.qzx", false},
      {"a.sys.example", false},
      {"asys", false},
      {"node~example", false},
      {"b.example", false},
      {"", false},
  };
  // The name is streamed after each check, so a failing case names itself.
  for (const auto& c : cases) EXPECT_EQ(is_system_domain(c.name), c.system) << c.name;
  // Each configured plain suffix is a system name on its own, with nothing in front of it.
  for (std::string_view s : deployment::kSystemSuffixes) EXPECT_TRUE(is_system_domain(s)) << s;
}

TEST(Deploy, EgressPredicate) {
  const EgressPolicy strict = public_deployment().egress;
  const EgressPolicy open{true, true, false, false};
  const EgressPolicy loopback_only{true, false, true, true};
  struct Case {
    const char* addr;
    bool strict, open, loopback_only;
  } cases[] = {
      {"192.0.2.1:1", true, true, true},
      {"[2001:db8::1]:1", true, true, true},
      {"224.0.0.1:1", false, false, false},  // multicast whatever the switches
      {"239.255.255.255:1", false, false, false},
      {"[ff02::1]:1", false, false, false},
      {"[::ffff:224.0.0.1]:1", false, false, false},
      {"0.0.0.0:1", false, true, false},
      {"[::]:1", false, true, false},
      {"127.0.0.1:1", false, true, true},
      {"127.255.0.9:1", false, true, true},
      {"[::ffff:127.0.0.1]:1", false, true, true},  // mapped IPv4 judged as IPv4
      {"[::1]:1", false, true, true},
      {"[::2]:1", true, true, true},
      {"169.254.1.1:1", false, true, false},
      {"[fe80::1]:1", false, true, false},
      {"[febf::1]:1", false, true, false},
      {"[fec0::1]:1", true, true, true},
      {"10.1.2.3:1", false, true, false},
      {"192.168.1.10:1", false, true, false},
      {"172.16.0.1:1", false, true, false},
      {"172.31.255.255:1", false, true, false},
      {"172.15.0.1:1", true, true, true},
      {"172.32.0.1:1", true, true, true},
      {"[fd00::1]:1", false, true, false},
      {"[fc00::1]:1", false, true, false},
      {"[fe00::1]:1", true, true, true},
      {"[::ffff:10.0.0.1]:1", false, true, false},
  };
  for (const auto& c : cases) {
    // Every text carries a port (:1) because SocketAddr::parse takes socket addresses. allows
    // looks only at the address bytes.
    const SocketAddr a = *SocketAddr::parse(c.addr);
    EXPECT_EQ(strict.allows(a), c.strict) << c.addr;
    EXPECT_EQ(open.allows(a), c.open) << c.addr;
    EXPECT_EQ(loopback_only.allows(a), c.loopback_only) << c.addr;
  }
}

// Checks four things. The public defaults hold, empty overrides change nothing, and one switch
// touches only its own field. Setting every override replaces them all, while a field outside
// DeploymentOverrides keeps its value.
TEST(Deploy, PublicDeploymentAndOverrides) {
  const DepConfig pub = public_deployment();
  EXPECT_EQ(pub.core_dns_domain, deployment::kCoreDnsDomain);
  EXPECT_EQ(pub.core_dns_addr, *SocketAddr::parse(deployment::kDefaultDnsAddr));
  EXPECT_EQ(pub.egress, (EgressPolicy{false, false, true, true}));
  EXPECT_EQ(pub.origin_shield_domain, "*~" + std::string(deployment::kOriginShieldSuffix));

  // Nothing given: nothing changes.
  const DepConfig same = apply_overrides(pub, {});
  EXPECT_EQ(same.core_dns_domain, pub.core_dns_domain);
  EXPECT_EQ(same.core_dns_addr, pub.core_dns_addr);
  EXPECT_EQ(same.egress, pub.egress);
  EXPECT_EQ(same.planner_suffix, pub.planner_suffix);

  // One switch changes only itself.
  DeploymentOverrides loop;
  loop.allow_loopback = true;
  // Only the first field, allow_loopback, flips from the strict {false, false, true, true}.
  EXPECT_EQ(apply_overrides(pub, loop).egress, (EgressPolicy{true, false, true, true}));

  DeploymentOverrides all;
  all.core_dns_domain = "devnet~dns.qz";
  all.core_dns_addr = *SocketAddr::parse("127.0.0.1:5353");
  all.allow_loopback = true;
  all.allow_unspecified = true;
  all.deny_private = false;
  all.deny_link_local = false;
  all.planner_suffix = "dev.qz";
  all.rgate_domain = "rg.dev";
  all.origin_shield_domain = "*~shield.dev";
  all.use_planner = true;
  all.use_rgate = true;
  DepConfig base = pub;
  // rcms_id has no override, so the 7 must survive apply_overrides.
  base.rcms_id = 7;
  const DepConfig dev = apply_overrides(base, all);
  EXPECT_EQ(dev.rcms_id, 7);
  EXPECT_EQ(dev.core_dns_domain, "devnet~dns.qz");
  EXPECT_EQ(dev.core_dns_addr, *SocketAddr::parse("127.0.0.1:5353"));
  EXPECT_EQ(dev.egress, (EgressPolicy{true, true, false, false}));
  EXPECT_EQ(dev.planner_suffix, "dev.qz");
  EXPECT_EQ(dev.rgate_domain, "rg.dev");
  EXPECT_EQ(dev.origin_shield_domain, "*~shield.dev");
  EXPECT_TRUE(dev.use_planner);
  EXPECT_TRUE(dev.use_rgate);
}

}  // namespace
}  // namespace qz
