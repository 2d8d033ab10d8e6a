// Session datagram protection: ordering, replay windows, epochs and the
// jump-token bucket, with time driven by the test.
#include "qzfastserver/qz_data_aead.h"

#include <gtest/gtest.h>

#include "crypto_test_util.h"

namespace qz {
namespace {

using namespace std::chrono_literals;

SecretBytes root() { return SecretBytes(std::vector<uint8_t>(64, 0x11)); }
DgEncryptor client() { return DgEncryptor(root(), "client.qz", "server.qz", Role::Client); }
DgEncryptor server() { return DgEncryptor(root(), "client.qz", "server.qz", Role::Server); }

std::vector<uint8_t> seal(DgEncryptor& e, std::string_view text) {
  auto d = e.seal(testing::bytes(text));
  EXPECT_TRUE(d);
  return d.value_or(std::vector<uint8_t>{});
}

DgOpenError open(DgEncryptor& e, std::span<const uint8_t> dg, Instant now = Instant{}) {
  std::vector<uint8_t> out(dg.size());
  return e.open(dg, now, out);
}

// A datagram whose header claims (epoch, counter) but whose tag is garbage.
std::vector<uint8_t> forged(uint32_t epoch, uint64_t counter) {
  std::vector<uint8_t> d(40, 0xee);
  for (int i = 0; i < 4; ++i) d[i] = static_cast<uint8_t>(epoch >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) d[4 + i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
  return d;
}

TEST(DgEncryptor, BothDirectionsAndHeader) {
  DgEncryptor c = client(), s = server();
  auto d = c.seal({});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->size(), 28u);
  EXPECT_EQ(std::vector<uint8_t>(d->begin(), d->begin() + 12), std::vector<uint8_t>(12, 0));  // epoch 0, counter 0
  EXPECT_EQ(open(s, *d), DgOpenError::Ok);

  auto back = seal(s, "pong");
  std::vector<uint8_t> out(back.size());
  ASSERT_EQ(c.open(back, Instant{}, out), DgOpenError::Ok);
  EXPECT_EQ(std::string(out.begin(), out.begin() + 4), "pong");
  // A peer never opens its own direction.
  EXPECT_EQ(open(s, back), DgOpenError::AuthFailed);
  EXPECT_EQ(open(s, std::span(back).first(27)), DgOpenError::TooShort);
}

TEST(DgEncryptor, ReplayWindow) {
  DgEncryptor c = client(), s = server();
  std::vector<std::vector<uint8_t>> dgs;
  for (int i = 0; i < 2100; ++i) dgs.push_back(seal(c, "x"));
  // Out of order, each once; the duplicate is rejected.
  EXPECT_EQ(open(s, dgs[5]), DgOpenError::Ok);
  EXPECT_EQ(open(s, dgs[3]), DgOpenError::Ok);
  EXPECT_EQ(open(s, dgs[3]), DgOpenError::Rejected);
  EXPECT_EQ(open(s, dgs[4]), DgOpenError::Ok);
  // Highest becomes 2048: counter 0 is 2048 below (rejected), 1 is 2047 below.
  EXPECT_EQ(open(s, dgs[2048]), DgOpenError::Ok);
  EXPECT_EQ(open(s, dgs[0]), DgOpenError::Rejected);
  EXPECT_EQ(open(s, dgs[1]), DgOpenError::Ok);
  // Bits of counters that slid out are cleared when the window moves on:
  // 2052 reuses the bit of counter 4.
  EXPECT_EQ(open(s, dgs[2053]), DgOpenError::Ok);
  EXPECT_EQ(open(s, dgs[2052]), DgOpenError::Ok);
  EXPECT_EQ(open(s, dgs[2052]), DgOpenError::Rejected);
  EXPECT_EQ(open(s, dgs[6]), DgOpenError::Ok);        // 2047 below
  EXPECT_EQ(open(s, dgs[5]), DgOpenError::Rejected);  // 2048 below
}

TEST(DgEncryptor, FailedTagChangesNothing) {
  DgEncryptor c = client(), s = server();
  auto d = seal(c, "hello");
  auto bad = d;
  bad.back() ^= 1;
  EXPECT_EQ(open(s, bad), DgOpenError::AuthFailed);
  EXPECT_EQ(open(s, d), DgOpenError::Ok);  // slot not consumed
  // A forged next-epoch datagram does not move the epoch.
  EXPECT_EQ(open(s, forged(1, 0)), DgOpenError::AuthFailed);
  EXPECT_EQ(s.recv_epoch(), 0u);
}

TEST(DgEncryptor, RotationWithStragglers) {
  DgEncryptor c = client(), s = server();
  auto e0 = seal(c, "old");
  auto e0b = seal(c, "old2");
  c.rotate_send_key();
  EXPECT_EQ(c.send_epoch(), 1u);
  EXPECT_EQ(c.send_counter(), 0u);
  auto e1 = seal(c, "new");
  EXPECT_EQ(e1[3], 1);
  EXPECT_EQ(open(s, e1), DgOpenError::Ok);
  EXPECT_EQ(s.recv_epoch(), 1u);
  EXPECT_EQ(open(s, e0), DgOpenError::Ok);  // straggler through prev
  EXPECT_EQ(open(s, e0), DgOpenError::Rejected);
  c.rotate_send_key();
  EXPECT_EQ(open(s, seal(c, "newer")), DgOpenError::Ok);
  EXPECT_EQ(open(s, e0b), DgOpenError::Rejected);  // two epochs back
}

TEST(DgEncryptor, JumpsAndTokens) {
  DgEncryptor c = client(), s = server();
  Instant t0 = Instant{} + 1h;
  // Too far ahead: rejected without spending a token.
  EXPECT_EQ(open(s, forged(257, 0), t0), DgOpenError::Rejected);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(open(s, forged(2 + i, 0), t0), DgOpenError::AuthFailed) << i;
  EXPECT_EQ(open(s, forged(40, 0), t0), DgOpenError::Rejected);  // the 33rd
  EXPECT_EQ(open(s, forged(40, 0), t0 + 99ms), DgOpenError::Rejected);
  EXPECT_EQ(open(s, forged(40, 0), t0 + 100ms), DgOpenError::AuthFailed);  // one token refilled
  EXPECT_EQ(s.recv_epoch(), 0u);

  // A genuine jump: prev becomes the epoch just before the target.
  DgEncryptor straggler = client();
  for (int i = 0; i < 9; ++i) c.rotate_send_key(), straggler.rotate_send_key();
  c.rotate_send_key();
  EXPECT_EQ(open(s, seal(c, "far"), t0 + 10s), DgOpenError::Ok);
  EXPECT_EQ(s.recv_epoch(), 10u);
  EXPECT_EQ(open(s, seal(straggler, "epoch 9"), t0 + 10s), DgOpenError::Ok);
}

TEST(DgEncryptor, LastEpochStays) {
  DgEncryptor c = client();
  for (int i = 0; i < 3; ++i) c.rotate_send_key();
  EXPECT_EQ(c.send_epoch(), 3u);
  DgEncryptor s = server();
  // The receiver at epoch 0 rejects anything behind or beyond 256 ahead.
  EXPECT_EQ(open(s, forged(0xffffffffu, 0)), DgOpenError::Rejected);
}

}  // namespace
}  // namespace qz
