// The network's deployment: the names fixed at build time, the egress
// predicate every destination address passes, and the deployment
// configuration a node starts from (the public network's compiled values,
// with the overrides a development deployment may set).
//
// Labels are the "~"-separated parts of a domain; a label may itself hold
// dots ("client.qz"). The system suffixes are never overridable: they decide
// which peers count as the network's own services.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qzfastserver/qz_net.h"

namespace qz {

namespace deployment {

// The network's own top-level label and its system label; a name ending in
// "." and either of them is a system name.
inline constexpr std::string_view kTopLevelLabel = "qz";
inline constexpr std::string_view kSystemLabel = "sys";

// The core DNS service: its well-known domain and the address of the DNS
// node built in as default (a documentation-range address: a node that has
// not been given a deployment reaches nothing real).
inline constexpr std::string_view kCoreDnsDomain = "core~dns.qz";
inline constexpr std::string_view kDefaultDnsAddr = "192.0.2.53:4053";

// The last label of the core DNS service's domain.
inline constexpr std::string_view kCoreLabel = "dns.qz";
static_assert(kCoreDnsDomain.ends_with(kCoreLabel) &&
              kCoreDnsDomain[kCoreDnsDomain.size() - kCoreLabel.size() - 1] == '~');

// Label that client nodes carry after "~" at the end of their domain.
inline constexpr std::string_view kClientNodeLabel = "client.qz";

// Two further labels reserved for the network's services.
inline constexpr std::string_view kReservedLabel2 = "gw";
inline constexpr std::string_view kReservedLabel3 = "kdc";
static_assert(kReservedLabel2.size() == 2 && kReservedLabel3.size() == 3);

// Domain endings reserved for the network's own services; a name that ends
// with one of them (byte-wise, not label-aligned) is a system name, and a
// peer whose domain does is a system peer.
inline constexpr std::array<std::string_view, 4> kSystemSuffixes = {
    kClientNodeLabel,
    kReservedLabel3,
    kCoreLabel,
    kReservedLabel2,
};

// The origin-shield layer's domain suffix; the layer's domain is its "*~"
// wildcard form.
inline constexpr std::string_view kOriginShieldSuffix = "shield.qz";
inline constexpr std::string_view kOriginShieldDomain = "*~shield.qz";
static_assert(kOriginShieldDomain.substr(2) == kOriginShieldSuffix);

// Planner and routing gateway of the public network: a region's planner is
// "planner.<region>~" followed by the suffix; rgate URLs put "*~" in front
// of the rgate domain.
inline constexpr std::string_view kPlannerSuffix = "region.qz";
inline constexpr std::string_view kRgateDomain = "rgate.qz";

}  // namespace deployment

// True when name ends with "." and the top-level label, with "." and the
// system label, or (as plain bytes) with one of the four system suffixes.
// Nothing else of the name is looked at.
bool is_system_domain(std::string_view name);

// Which destination addresses a node may reach. Multicast is always
// denied; an IPv4-mapped IPv6 address is judged as its IPv4 address.
struct EgressPolicy {
  bool allow_loopback = false;     // 127.0.0.0/8, ::1
  bool allow_unspecified = false;  // 0.0.0.0, ::
  bool deny_private = true;        // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool deny_link_local = true;     // 169.254/16, fe80::/10

  bool allows(const SocketAddr& addr) const;
  bool operator==(const EgressPolicy&) const = default;
};

// The deployment a node runs in. The planner and rgate fields are carried
// for outbound relaying; the DNS fields build the node's resolvers.
struct DepConfig {
  int32_t rcms_id = 0;  // region id
  std::string core_dns_domain;
  SocketAddr core_dns_addr;
  EgressPolicy egress;
  std::string planner_suffix;
  std::string rgate_domain;
  std::string origin_shield_domain;
  bool use_planner = false;
  bool use_rgate = false;
};

// The public network's compiled deployment: default DNS node, every
// loopback, unspecified, private and link-local destination denied,
// planner and rgate off until a node is given their use.
DepConfig public_deployment();

// What a development deployment may change; absent fields keep their value.
struct DeploymentOverrides {
  std::optional<std::string> core_dns_domain;
  std::optional<SocketAddr> core_dns_addr;
  std::optional<bool> allow_loopback;
  std::optional<bool> allow_unspecified;
  std::optional<bool> deny_private;
  std::optional<bool> deny_link_local;
  std::optional<std::string> planner_suffix;
  std::optional<std::string> rgate_domain;
  std::optional<std::string> origin_shield_domain;
  std::optional<bool> use_planner;
  std::optional<bool> use_rgate;
};

DepConfig apply_overrides(DepConfig base, const DeploymentOverrides& o);

}  // namespace qz
