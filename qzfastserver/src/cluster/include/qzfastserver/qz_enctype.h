// Which handshake a destination gets: 1 = KDC-keyed (type 1), 2 = post-
// quantum (type 2). Built once at start and shared read-only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qzfastobjects/tools.h"

namespace qz {

inline constexpr uint8_t kEnctypeType1 = 1;
inline constexpr uint8_t kEnctypeType2 = 2;

// Deployment name of the origin-shield layer; its two-label wildcard is
// "*~*." followed by this suffix.
inline constexpr std::string_view kOriginShieldSuffix = "shield.qz";

class EncryptionTypePolicy {
 public:
  // Entries in input order; patterns with "*" become wildcards, the rest
  // exact names. The legacy value 0 means 2.
  static EncryptionTypePolicy from_entries(const std::vector<std::pair<std::string, uint8_t>>& entries);
  // Origin-shield wildcard -> 2, "[::1]**" -> 2, "**" -> 1.
  static EncryptionTypePolicy default_policy();

  // Exact table first, then the first matching wildcard.
  std::optional<uint8_t> lookup(std::string_view domain) const;

 private:
  std::unordered_map<std::string, uint8_t> exact_;
  std::vector<std::pair<CompiledPattern, uint8_t>> wildcards_;
};

}  // namespace qz
