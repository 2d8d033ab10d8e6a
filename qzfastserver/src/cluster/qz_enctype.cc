// Encryption-type policy.
#include "qzfastserver/qz_enctype.h"

namespace qz {

// Builds the policy from (pattern, type) pairs. A raw type of 0 becomes kEnctypeType2. Patterns
// containing '*' are kept as compiled wildcards in entry order. Other patterns go into the exact
// map, where a later duplicate replaces an earlier one.
EncryptionTypePolicy EncryptionTypePolicy::from_entries(
    const std::vector<std::pair<std::string, uint8_t>>& entries) {
  EncryptionTypePolicy p;
  for (const auto& [pattern, raw] : entries) {
    uint8_t t = raw == 0 ? kEnctypeType2 : raw;
    if (pattern.find('*') != std::string::npos)
      p.wildcards_.emplace_back(CompiledPattern::compile(pattern), t);
    else
      p.exact_.insert_or_assign(pattern, t);
  }
  return p;
}

EncryptionTypePolicy EncryptionTypePolicy::default_policy() {
  std::string shield = "*~*.";
  shield += kOriginShieldSuffix;
  return from_entries({{shield, kEnctypeType2}, {"[::1]**", kEnctypeType2}, {"**", kEnctypeType1}});
}

// An exact entry wins first. A domain longer than kMaxPatternText skips the wildcards and yields
// none. Otherwise the first matching wildcard in entry order decides, so the list order in
// default_policy sets precedence.
std::optional<uint8_t> EncryptionTypePolicy::lookup(std::string_view domain) const {
  if (auto it = exact_.find(std::string(domain)); it != exact_.end()) return it->second;
  if (domain.size() > kMaxPatternText) return std::nullopt;
  for (const auto& [pattern, t] : wildcards_)
    if (pattern.matches(domain)) return t;
  return std::nullopt;
}

}  // namespace qz
