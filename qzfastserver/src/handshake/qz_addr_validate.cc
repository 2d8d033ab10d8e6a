// Cookies and the first-contact rate limiter.
#include "qzfastserver/qz_addr_validate.h"
#include "qzfastobjects/coding.h"

#include <openssl/crypto.h>

#include <cstring>
#include <limits>

namespace qz {

namespace {

// Compares the first 12 bytes with the IPv4-mapped prefix (::ffff:0:0/96), so an IPv4 source and
// its mapped IPv6 form are treated alike.
bool is_v4_mapped(const uint8_t* a) {
  static const uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a, kPrefix, 12) == 0;
}

// One HMAC-SHA3-256 object per thread; every cookie re-keys it with init, so no state from an
// earlier cookie or secret carries over.
HmacSha3& thread_hmac256() {
  thread_local HmacSha3 h(HmacSha3::Hash::Sha3_256);
  return h;
}

// MAC input is the 16-byte address, the port as 2 big-endian bytes, the minute as 8 big-endian
// bytes, then the domain bytes; only the first kCookieLen bytes of the 32-byte MAC form the
// cookie.
void cookie_for_minute(std::span<const uint8_t> secret, const std::array<uint8_t, 16>& addr, uint16_t port,
                       std::string_view domain, uint64_t minute, uint8_t* out) {
  uint8_t tail[10];
  store_be16(tail, port);
  store_be64(tail + 2, minute);
  HmacSha3& h = thread_hmac256();
  uint8_t mac[kSha3_256Len];
  h.init(secret);
  h.update(addr);
  h.update(tail);
  h.update({reinterpret_cast<const uint8_t*>(domain.data()), domain.size()});
  h.final(mac);
  std::memcpy(out, mac, kCookieLen);
}

}  // namespace

std::array<uint8_t, 16> address_key(const SocketAddr& addr) {
  const sockaddr_in6 v6 = addr.to_v6();
  std::array<uint8_t, 16> k;
  std::memcpy(k.data(), &v6.sin6_addr, 16);
  return k;
}

std::array<uint8_t, 16> prefix_key(const SocketAddr& addr) {
  auto key = address_key(addr);
  if (!is_v4_mapped(key.data())) std::memset(key.data() + 8, 0, 8);
  return key;
}

Cookie make_cookie(std::span<const uint8_t> secret, const SocketAddr& source, std::string_view domain,
                   uint64_t now_unix) {
  Cookie c;
  // The minute is now_unix / 60, e.g. 1700000000 gives 28333333.
  cookie_for_minute(secret, address_key(source), source.port(), domain, now_unix / 60, c.data());
  return c;
}

bool verify_cookie(std::span<const uint8_t> current_secret, std::span<const uint8_t> previous_secret,
                   const SocketAddr& source, std::string_view domain, uint64_t now_unix,
                   std::span<const uint8_t> cookie) {
  if (cookie.size() != kCookieLen) return false;
  const auto addr = address_key(source);
  const uint64_t minute = now_unix / 60;
  // Both the current and the previous minute are accepted, so a cookie lives 60 to 119 s: one made
  // at m+59 verifies until m+119. At minute 0, before is also 0 and that MAC is just computed
  // twice.
  const uint64_t before = minute == 0 ? 0 : minute - 1;
  const std::span<const uint8_t> secrets[2] = {current_secret, previous_secret};
  // Every candidate is computed and compared: timing reveals nothing about
  // which one matched.
  bool ok = false;
  for (auto s : secrets)
    for (uint64_t m : {minute, before}) {
      Cookie c;
      cookie_for_minute(s, addr, source.port(), domain, m, c.data());
      ok |= CRYPTO_memcmp(c.data(), cookie.data(), kCookieLen) == 0;
    }
  return ok;
}

FirstContactRateLimiter::FirstContactRateLimiter(uint64_t seed)
    : seed_(seed), buckets_(std::make_unique<Bucket[]>(kBuckets)) {}

uint32_t FirstContactRateLimiter::bucket_of(const SocketAddr& source) const {
  const auto key = prefix_key(source);
  // Seeded FNV-1a over the prefix key. Only the low 16 bits pick the bucket, so unrelated prefixes
  // can share a budget.
  uint64_t h = 0xcbf29ce484222325ull ^ seed_;
  for (uint8_t b : key) {
    h ^= b;
    h *= 0x100000001b3ull;
  }
  return static_cast<uint32_t>(h & 0xffff);
}

bool FirstContactRateLimiter::admit(const SocketAddr& source, uint64_t now_unix) {
  Bucket& b = buckets_[bucket_of(source)];
  const uint32_t window = static_cast<uint32_t>(now_unix / kWindowSeconds);
  if (b.window == window) {
    // The increment saturates, so a flood can never wrap the count back under the limit.
    if (b.count != std::numeric_limits<uint32_t>::max()) ++b.count;
  } else {
    // A new window resets the count to this one request.
    b = {window, 1};
  }
  return b.count <= kLimit;
}

}  // namespace qz
