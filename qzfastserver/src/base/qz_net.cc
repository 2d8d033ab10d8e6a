// Socket address parsing and formatting.
#include "qzfastserver/qz_net.h"

#include <arpa/inet.h>

#include <cstring>

namespace qz {

// Converts socket addresses between kernel structs, text and the IPv4 or IPv6 forms the node uses,
// and compares and hashes them so they can serve as map keys. parse reads "a.b.c.d:port" or
// "[ipv6%scope]:port" through a bounded decimal reader and inet_pton, and to_string writes the
// same forms back. to_v6 and unmapped convert between plain IPv4 and IPv4-mapped IPv6. Equality
// and hash look at the same fields for each family, so equal addresses hash alike.
std::optional<SocketAddr> SocketAddr::from_sockaddr(const sockaddr* sa, socklen_t len) {
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in a;
    std::memcpy(&a, sa, sizeof a);
    return from_v4(a);
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 a;
    std::memcpy(&a, sa, sizeof a);
    return from_v6(a);
  }
  return std::nullopt;
}

namespace {
// The ten-digit cap keeps v below 10^10, so the uint64 sum cannot overflow before the max check;
// leading zeros pass, e.g. "0080" gives 80.
bool parse_u32(std::string_view s, uint64_t max, uint64_t* out) {
  if (s.empty() || s.size() > 10) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > max) return false;
  *out = v;
  return true;
}
}  // namespace

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  uint64_t port = 0;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    // The port must follow "]:" directly: "[::1]" or "[::1]x80" fails here, and an empty port
    // after the colon fails in parse_u32.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    if (!parse_u32(text.substr(close + 2), 65535, &port)) return std::nullopt;
    std::string_view inside = text.substr(1, close - 1);
    uint64_t scope = 0;
    // Only a numeric scope is read; a name such as "%eth0" fails parse_u32.
    size_t pct = inside.find('%');
    if (pct != std::string_view::npos) {
      if (!parse_u32(inside.substr(pct + 1), UINT32_MAX, &scope)) return std::nullopt;
      inside = inside.substr(0, pct);
    }
    // The copy gives inet_pton the NUL-terminated string it needs.
    std::string ip(inside);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, ip.c_str(), &a.sin6_addr) != 1) return std::nullopt;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    a.sin6_scope_id = static_cast<uint32_t>(scope);
    return from_v6(a);
  }
  // rfind takes the last colon, so the port is what follows it; any colon left in the host means
  // unbracketed IPv6 such as "::1:80", which is refused.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  if (!parse_u32(text.substr(colon + 1), 65535, &port)) return std::nullopt;
  std::string ip(text.substr(0, colon));
  if (ip.find(':') != std::string::npos) return std::nullopt;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) return std::nullopt;
  a.sin_port = htons(static_cast<uint16_t>(port));
  return from_v4(a);
}

void SocketAddr::set_port(uint16_t p) {
  if (is_v4())
    u_.v4.sin_port = htons(p);
  else
    u_.v6.sin6_port = htons(p);
}

sockaddr_in6 SocketAddr::to_v6() const {
  if (!is_v4()) return u_.v6;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = u_.v4.sin_port;
  // Bytes 10 and 11 set to 0xff, with the IPv4 address in bytes 12 to 15, form ::ffff:a.b.c.d; the
  // other bytes stay zero from a{}.
  a.sin6_addr.s6_addr[10] = 0xff;
  a.sin6_addr.s6_addr[11] = 0xff;
  std::memcpy(&a.sin6_addr.s6_addr[12], &u_.v4.sin_addr, 4);
  return a;
}

SocketAddr SocketAddr::unmapped() const {
  // Only mapped addresses are converted, and the flow label and scope of the IPv6 form are
  // dropped.
  if (is_v4() || !IN6_IS_ADDR_V4MAPPED(&u_.v6.sin6_addr)) return *this;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = u_.v6.sin6_port;
  std::memcpy(&a.sin_addr, &u_.v6.sin6_addr.s6_addr[12], 4);
  return from_v4(a);
}

std::string SocketAddr::to_string() const {
  // INET6_ADDRSTRLEN covers the longest IPv6 text, terminator included.
  char buf[INET6_ADDRSTRLEN + 32];
  if (is_v4()) {
    inet_ntop(AF_INET, &u_.v4.sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(port());
  }
  inet_ntop(AF_INET6, &u_.v6.sin6_addr, buf, sizeof buf);
  std::string s = "[";
  s += buf;
  if (u_.v6.sin6_scope_id) s += "%" + std::to_string(u_.v6.sin6_scope_id);
  s += "]:" + std::to_string(port());
  return s;
}

bool SocketAddr::operator==(const SocketAddr& o) const {
  // An IPv4 address and its mapped IPv6 form compare unequal; call unmapped() on both first if
  // they should match.
  if (is_v4() != o.is_v4()) return false;
  if (is_v4())
    return u_.v4.sin_port == o.u_.v4.sin_port && u_.v4.sin_addr.s_addr == o.u_.v4.sin_addr.s_addr;
  return u_.v6.sin6_port == o.u_.v6.sin6_port &&
         std::memcmp(&u_.v6.sin6_addr, &o.u_.v6.sin6_addr, 16) == 0 &&
         u_.v6.sin6_flowinfo == o.u_.v6.sin6_flowinfo && u_.v6.sin6_scope_id == o.u_.v6.sin6_scope_id;
}

size_t SocketAddr::hash() const {
  // FNV-1a with the 64-bit offset basis and prime; ports and addresses are mixed in network byte
  // order as stored.
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](const void* p, size_t n) {
    auto b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  };
  if (is_v4()) {
    mix(&u_.v4.sin_addr, 4);
    mix(&u_.v4.sin_port, 2);
  } else {
    mix(&u_.v6.sin6_addr, 16);
    mix(&u_.v6.sin6_port, 2);
    mix(&u_.v6.sin6_flowinfo, 4);
    mix(&u_.v6.sin6_scope_id, 4);
  }
  return static_cast<size_t>(h);
}

std::string IoError::to_string() const {
  if (message) return message;
  char buf[128];
  // This strerror_r form returns a pointer to the text, which need not be buf, so s is used rather
  // than buf.
  const char* s = strerror_r(code, buf, sizeof buf);
  return std::string(s) + " (os error " + std::to_string(code) + ")";
}

}  // namespace qz
