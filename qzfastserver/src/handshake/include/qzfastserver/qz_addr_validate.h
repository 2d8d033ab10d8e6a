// Address validation in front of the handshake: stateless cookies that bind
// a client's IP, port, the served domain and the minute, and a per-worker
// first-contact rate limiter.
//
// Address key: 16 bytes; IPv4 (and IPv4-mapped IPv6) as ::ffff:a.b.c.d,
// IPv6 unchanged. The limiter keys true IPv6 sources by their /64 only, so
// one host cannot escape its budget by walking its prefix.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "qzfastserver/qz_crypto.h"
#include "qzfastserver/qz_net.h"

namespace qz {

inline constexpr size_t kCookieLen = 16;
inline constexpr size_t kCookieSecretLen = 32;
using Cookie = std::array<uint8_t, kCookieLen>;

std::array<uint8_t, 16> address_key(const SocketAddr& addr);
// The address key of the source's budget: all 16 bytes for IPv4, the /64
// followed by 8 zero bytes for IPv6, since one IPv6 host owns its whole /64.
std::array<uint8_t, 16> prefix_key(const SocketAddr& addr);

// First 16 bytes of HMAC-SHA3-256(secret, address key || port (2, BE) ||
// minute (8, BE) || domain), minute = now / 60.
Cookie make_cookie(std::span<const uint8_t> secret, const SocketAddr& source, std::string_view domain,
                   uint64_t now_unix);

// Accepts cookies of this minute and the one before, under either secret;
// every candidate is compared in constant time.
bool verify_cookie(std::span<const uint8_t> current_secret, std::span<const uint8_t> previous_secret,
                   const SocketAddr& source, std::string_view domain, uint64_t now_unix,
                   std::span<const uint8_t> cookie);

// 65,536 buckets of (10-second window, count) hashed by seeded FNV-1a;
// 1024 datagrams per bucket and window. Addresses that share a bucket share
// its budget. 512 KiB, allocated once.
class FirstContactRateLimiter {
 public:
  static constexpr uint32_t kBuckets = 65536;
  static constexpr uint32_t kLimit = 1024;
  static constexpr uint64_t kWindowSeconds = 10;

  explicit FirstContactRateLimiter(uint64_t seed);
  // Seed of server worker i: 0x9e3779b97f4a7c15 * (i + 1).
  static uint64_t worker_seed(uint32_t worker_index) { return 0x9e3779b97f4a7c15ull * (uint64_t{worker_index} + 1); }

  // Counts the datagram; true while its bucket is within the limit.
  bool admit(const SocketAddr& source, uint64_t now_unix);
  uint32_t bucket_of(const SocketAddr& source) const;

 private:
  struct Bucket {
    uint32_t window;
    uint32_t count;
  };
  uint64_t seed_;
  std::unique_ptr<Bucket[]> buckets_;
};

}  // namespace qz
