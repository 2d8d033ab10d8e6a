// System names, the egress predicate and the compiled deployment.
#include "qzfastserver/qz_deploy.h"

#include <cstring>

namespace qz {

namespace {

// name ends with "." followed by label.
bool ends_with_dotted(std::string_view name, std::string_view label) {
  // Needs at least one byte before the label, and that byte must be '.'. So "qz" alone is false,
  // ".qz" and "node.qz" are true, and "node.qzx" fails the ends_with.
  return name.size() > label.size() && name.ends_with(label) && name[name.size() - label.size() - 1] == '.';
}

bool v4_denied(const uint8_t* a, const EgressPolicy& p) {
  if ((a[0] & 0xf0) == 224) return true;  // 224.0.0.0/4
  if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) return !p.allow_unspecified;
  if (a[0] == 127) return !p.allow_loopback;
  if (p.deny_link_local && a[0] == 169 && a[1] == 254) return true;
  if (p.deny_private && (a[0] == 10 || (a[0] == 172 && (a[1] & 0xf0) == 16) || (a[0] == 192 && a[1] == 168)))
    return true;
  return false;
}

// Same rule order as v4_denied, for the 16 address bytes. Only ::1 exactly counts as loopback, so
// ::2 passes.
bool v6_denied(const uint8_t* a, const EgressPolicy& p) {
  static constexpr uint8_t kZero[16] = {};
  if (a[0] == 0xff) return true;  // ff00::/8
  if (std::memcmp(a, kZero, 16) == 0) return !p.allow_unspecified;
  if (std::memcmp(a, kZero, 15) == 0 && a[15] == 1) return !p.allow_loopback;
  // fe80::/10 needs the top two bits of the second byte to be 10. So febf:: (0xbf & 0xc0 = 0x80)
  // is denied, and fec0:: (0xc0) is not.
  if (p.deny_link_local && a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return true;
  // fc00::/7: masking off the low bit accepts first bytes fc and fd but not fe.
  if (p.deny_private && (a[0] & 0xfe) == 0xfc) return true;
  return false;
}

}  // namespace

// The two dotted labels need a '.' boundary. The entries of kSystemSuffixes need no boundary
// before them, so any name that merely ends with one counts.
bool is_system_domain(std::string_view name) {
  if (ends_with_dotted(name, deployment::kTopLevelLabel) || ends_with_dotted(name, deployment::kSystemLabel))
    return true;
  for (std::string_view s : deployment::kSystemSuffixes)
    if (name.ends_with(s)) return true;
  return false;
}

bool EgressPolicy::allows(const SocketAddr& addr) const {
  const sockaddr_in6 v6 = addr.to_v6();
  const uint8_t* b = v6.sin6_addr.s6_addr;
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kMappedPrefix, 12) == 0) return !v4_denied(b + 12, *this);
  return !v6_denied(b, *this);
}

DepConfig public_deployment() {
  DepConfig d;
  d.core_dns_domain = std::string(deployment::kCoreDnsDomain);
  // The parse is dereferenced unchecked, so kDefaultDnsAddr must be a valid socket address.
  d.core_dns_addr = *SocketAddr::parse(deployment::kDefaultDnsAddr);
  // Field order is allow_loopback, allow_unspecified, deny_private, deny_link_local. Loopback and
  // unspecified are refused, and private and link-local are denied.
  d.egress = EgressPolicy{false, false, true, true};
  d.planner_suffix = std::string(deployment::kPlannerSuffix);
  d.rgate_domain = std::string(deployment::kRgateDomain);
  d.origin_shield_domain = std::string(deployment::kOriginShieldDomain);
  d.use_planner = false;
  d.use_rgate = false;
  return d;
}

// Takes the base by value and replaces only the fields whose override is set. Fields with no
// override, such as rcms_id, pass through unchanged.
DepConfig apply_overrides(DepConfig d, const DeploymentOverrides& o) {
  if (o.core_dns_domain) d.core_dns_domain = *o.core_dns_domain;
  if (o.core_dns_addr) d.core_dns_addr = *o.core_dns_addr;
  if (o.allow_loopback) d.egress.allow_loopback = *o.allow_loopback;
  if (o.allow_unspecified) d.egress.allow_unspecified = *o.allow_unspecified;
  if (o.deny_private) d.egress.deny_private = *o.deny_private;
  if (o.deny_link_local) d.egress.deny_link_local = *o.deny_link_local;
  if (o.planner_suffix) d.planner_suffix = *o.planner_suffix;
  if (o.rgate_domain) d.rgate_domain = *o.rgate_domain;
  if (o.origin_shield_domain) d.origin_shield_domain = *o.origin_shield_domain;
  if (o.use_planner) d.use_planner = *o.use_planner;
  if (o.use_rgate) d.use_rgate = *o.use_rgate;
  return d;
}

}  // namespace qz
