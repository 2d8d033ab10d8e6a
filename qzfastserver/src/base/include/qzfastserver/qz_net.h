// Socket addresses and the monotonic clock as the node uses them.
// Text form: "a.b.c.d:port" for IPv4 and "[ipv6]:port" for IPv6 (with
// "%scope" inside the brackets when the scope id is non-zero). Sockets are
// IPv6 and dual-stack, so IPv4 peers travel as IPv4-mapped IPv6 addresses.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qz {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = Clock::duration;

class SocketAddr {
 public:
  SocketAddr() { std::memset(&u_, 0, sizeof u_); u_.v6.sin6_family = AF_INET6; }
  static SocketAddr from_v4(const sockaddr_in& a) { SocketAddr s; s.u_.v4 = a; return s; }
  static SocketAddr from_v6(const sockaddr_in6& a) { SocketAddr s; s.u_.v6 = a; return s; }
  // From a kernel-filled address; nullopt for other families.
  static std::optional<SocketAddr> from_sockaddr(const sockaddr* sa, socklen_t len);

  // nullopt when the text is not a socket address.
  static std::optional<SocketAddr> parse(std::string_view text);

  bool is_v4() const { return u_.v4.sin_family == AF_INET; }
  uint16_t port() const { return ntohs(is_v4() ? u_.v4.sin_port : u_.v6.sin6_port); }
  void set_port(uint16_t p);

  // IPv4 as ::ffff:a.b.c.d (flow label and scope 0); IPv6 unchanged.
  sockaddr_in6 to_v6() const;
  // An IPv4-mapped IPv6 address as plain IPv4; anything else unchanged.
  SocketAddr unmapped() const;
  // Same IP, port 0.
  SocketAddr with_port(uint16_t p) const { SocketAddr s = *this; s.set_port(p); return s; }

  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&u_); }
  socklen_t sa_len() const { return is_v4() ? sizeof(sockaddr_in) : sizeof(sockaddr_in6); }

  std::string to_string() const;

  // Family, address, port and, for IPv6, flow label and scope id.
  bool operator==(const SocketAddr& o) const;
  size_t hash() const;

 private:
  union {
    sockaddr_in v4;
    sockaddr_in6 v6;
  } u_;
};

struct SocketAddrHash {
  size_t operator()(const SocketAddr& a) const { return a.hash(); }
};

// An I/O error: the errno value, or a fixed message for errors we make.
struct IoError {
  int code = 0;
  const char* message = nullptr;  // set for synthetic errors, e.g. "worker index out of range"
  std::string to_string() const;
};

}  // namespace qz
