// Cookies and the first-contact rate limiter.
#include "qzfastserver/qz_addr_validate.h"

#include <gtest/gtest.h>

#include "crypto_test_util.h"

namespace qz {
namespace {

SocketAddr addr(std::string_view text) {
  auto a = SocketAddr::parse(text);
  EXPECT_TRUE(a) << text;
  return a.value_or(SocketAddr{});
}

std::vector<uint8_t> secret(uint8_t start) {
  std::vector<uint8_t> s(32);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<uint8_t>(start + i);
  return s;
}

TEST(Cookie, KnownAnswer) {  // HMAC-SHA3-256 from Python's hmac module
  auto c = make_cookie(secret(0), addr("192.0.2.7:4433"), "node.example", 1700000000);
  EXPECT_EQ(testing::hex(c), "127036b56deaf8639726b959a2fe52a3");
  // The IPv4-mapped form of the same source gives the same cookie.
  EXPECT_EQ(make_cookie(secret(0), addr("[::ffff:192.0.2.7]:4433"), "node.example", 1700000000), c);
}

TEST(Cookie, BindingAndMinuteWindows) {
  const auto cur = secret(0), prev = secret(100), other = secret(200);
  const SocketAddr src = addr("[2001:db8::1]:5000");
  const uint64_t m = 28333333 * 60;  // start of a minute
  const auto made_late = make_cookie(cur, src, "d", m + 59);
  struct Case {
    std::span<const uint8_t> made_with;
    SocketAddr at;
    std::string_view domain;
    uint64_t made, checked;
    bool ok;
  };
  const Case cases[] = {
      {cur, src, "d", m + 59, m + 59, true},
      {cur, src, "d", m + 59, m + 119, true},    // next minute
      {cur, src, "d", m + 59, m + 120, false},   // two minutes on
      {cur, src, "d", m, m + 119, true},         // 119 s after a minute's start
      {cur, src, "d", m + 59, m - 1, false},     // from the future
      {prev, src, "d", m + 59, m + 60, true},    // previous secret
      {other, src, "d", m + 59, m + 60, false},  // unknown secret
  };
  for (const Case& c : cases) {
    auto cookie = make_cookie(c.made_with, c.at, c.domain, c.made);
    EXPECT_EQ(verify_cookie(cur, prev, src, "d", c.checked, cookie), c.ok) << c.made << " " << c.checked;
  }
  EXPECT_FALSE(verify_cookie(cur, prev, addr("[2001:db8::1]:5001"), "d", m + 59, made_late));  // port bound
  EXPECT_FALSE(verify_cookie(cur, prev, addr("[2001:db8::2]:5000"), "d", m + 59, made_late));
  EXPECT_FALSE(verify_cookie(cur, prev, src, "e", m + 59, made_late));
  EXPECT_FALSE(verify_cookie(cur, prev, src, "d", m + 59, std::span(made_late).first(15)));
  // Minute 0 has no minute before it.
  EXPECT_TRUE(verify_cookie(cur, prev, src, "d", 30, make_cookie(cur, src, "d", 0)));
}

TEST(RateLimiter, BucketHash) {  // FNV-1a values from Python
  FirstContactRateLimiter w0(FirstContactRateLimiter::worker_seed(0));
  FirstContactRateLimiter w2(FirstContactRateLimiter::worker_seed(2));
  EXPECT_EQ(w0.bucket_of(addr("192.0.2.7:1")), 59585u);
  EXPECT_EQ(w2.bucket_of(addr("[2001:db8:1:2:3:4:5:6]:1")), 29033u);
}

TEST(RateLimiter, LimitWindowsAndSharing) {
  FirstContactRateLimiter rl(FirstContactRateLimiter::worker_seed(0));
  const uint64_t t = 1700000000;  // start of a 10-second window
  const SocketAddr a = addr("198.51.100.1:1000");
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(rl.admit(a, t + 9)) << i;
  EXPECT_FALSE(rl.admit(a, t + 9));
  EXPECT_FALSE(rl.admit(addr("[::ffff:198.51.100.1]:2000"), t + 9));  // same source as IPv4-mapped
  EXPECT_TRUE(rl.admit(a, t + 10));                                   // next window

  // One /64 is one budget; distinct IPv4 hosts are not tied together.
  for (int i = 0; i < 1024; ++i) ASSERT_TRUE(rl.admit(addr("[2001:db8:0:1::1]:1"), t));
  EXPECT_FALSE(rl.admit(addr("[2001:db8:0:1:ffff::9]:2"), t));
  EXPECT_NE(rl.bucket_of(addr("198.51.100.1:1")), rl.bucket_of(addr("198.51.100.2:1")));
  EXPECT_NE(rl.bucket_of(addr("[2001:db8:0:1::1]:1")), rl.bucket_of(addr("[2001:db8:0:2::1]:1")));
}

}  // namespace
}  // namespace qz
