// Client type computation and the "client" cookie stamp.
#include "qzfastserver/qz_client_type.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "qzfastserver/qz_deployment.h"

namespace qz {
namespace {

// Only string keys can match, so a non-string key never matches even if it would print the same.
bool is_key(const MsgPair& p, std::string_view key) {
  return p.key.is(MsgValue::Type::Str) && p.key.as_str() == key;
}

// Returns the first matching pair's value, so later duplicates of the key are ignored by every
// lookup here.
const MsgValue* find_key(const std::vector<MsgPair>& pairs, std::string_view key) {
  for (const MsgPair& p : pairs)
    if (is_key(p, key)) return &p.value;
  return nullptr;
}

const MsgValue::Map* map_at(const MsgValue* v) {
  return v && v->is(MsgValue::Type::Map) ? &v->as_map() : nullptr;
}

// True at cookies["qz"]["net"]["qz"].
bool net_flag(const std::vector<MsgPair>& cookies) {
  // Each level must be a map. The final value must be a Bool that is true, so an integer 1 or a
  // false does not count.
  const MsgValue::Map* qz = map_at(find_key(cookies, "qz"));
  const MsgValue::Map* net = qz ? map_at(find_key(*qz, "net")) : nullptr;
  const MsgValue* flag = net ? find_key(*net, "qz") : nullptr;
  return flag && flag->is(MsgValue::Type::Bool) && flag->as_bool();
}

// domain ends with sep followed by suffix.
bool ends_with_after(std::string_view domain, char sep, std::string_view suffix) {
  // The strict size test guarantees a character exists before the suffix to check against sep. For
  // example, "a~S" with suffix "S" matches on '~', while "S" alone fails.
  return domain.size() > suffix.size() && domain.ends_with(suffix) && domain[domain.size() - suffix.size() - 1] == sep;
}

// Sets key to value in pairs: the first entry of key is replaced (else the
// pair appended) and later entries of key are removed.
void set_unique(std::vector<MsgPair>& pairs, std::string_view key, MsgValue value) {
  auto first = std::find_if(pairs.begin(), pairs.end(), [&](const MsgPair& p) { return is_key(p, key); });
  if (first == pairs.end()) {
    pairs.emplace_back(MsgValue::str(std::string(key)), std::move(value));
    return;
  }
  first->value = std::move(value);
  const auto from = first - pairs.begin() + 1;
  // The removal starts one past the replaced entry, so the first occurrence keeps its position in
  // the sequence.
  pairs.erase(std::remove_if(pairs.begin() + from, pairs.end(), [&](const MsgPair& p) { return is_key(p, key); }),
              pairs.end());
}

}  // namespace

bool is_loopback(const SocketAddr& addr) {
  const sockaddr_in6 a = addr.to_v6();
  const uint8_t* b = a.sin6_addr.s6_addr;
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kMappedPrefix, 12) == 0) return b[12] == 127;
  static constexpr uint8_t kV6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(b, kV6Loopback, 16) == 0;
}

// The checks run in a fixed order. Net needs both the true flag and the shield suffix after '.' or
// '~'. A client label after '~' beats the system suffixes. System suffixes match byte-wise with no
// separator required. Only then does the address decide between Local and Server. So "abc." plus
// the client label is not Client and falls through to System.
ClientType client_type_of(const SocketAddr& peer, std::string_view peer_domain, const std::vector<MsgPair>& cookies) {
  namespace dep = deployment;
  if (net_flag(cookies) && (ends_with_after(peer_domain, '.', dep::kOriginShieldSuffix) ||
                            ends_with_after(peer_domain, '~', dep::kOriginShieldSuffix)))
    return ClientType::Net;
  if (peer_domain.size() > 4 && ends_with_after(peer_domain, '~', dep::kClientNodeLabel)) return ClientType::Client;
  for (std::string_view s : dep::kSystemSuffixes)
    if (peer_domain.ends_with(s)) return ClientType::System;
  return is_loopback(peer) ? ClientType::Local : ClientType::Server;
}

void stamp_client(std::vector<MsgPair>& cookies, std::string_view peer_domain, ClientType type) {
  MsgValue domain = MsgValue::str(std::string(peer_domain));
  MsgValue code = MsgValue::integer(static_cast<int64_t>(type));
  auto it = std::find_if(cookies.begin(), cookies.end(), [](const MsgPair& p) { return is_key(p, "client"); });
  if (it != cookies.end() && it->value.is(MsgValue::Type::Map)) {
    MsgValue::Map& m = it->value.as_map();
    set_unique(m, "domain", std::move(domain));
    set_unique(m, "client-type", std::move(code));
    // The value is moved out first because set_unique assigns into the first "client" entry, which
    // is it itself. Moving it to a local avoids assigning the value into itself. set_unique also
    // drops any later "client" entries.
    MsgValue kept = std::move(it->value);
    set_unique(cookies, "client", std::move(kept));
    return;
  }
  // When "client" is absent or is not a map, a fresh map with domain then client-type is written.
  // It replaces the first "client" in place or is appended.
  MsgValue::Map m;
  m.emplace_back(MsgValue::str("domain"), std::move(domain));
  m.emplace_back(MsgValue::str("client-type"), std::move(code));
  set_unique(cookies, "client", MsgValue::map(std::move(m)));
}

}  // namespace qz
