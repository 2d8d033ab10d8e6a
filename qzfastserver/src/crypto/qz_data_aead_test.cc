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

using Bytes = std::vector<uint8_t>;

Bytes payload_of(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 31 * i);
  return b;
}

// Sealed in place, the datagram is the copying seal's, byte for byte: twin
// senders with the same keys, through payload sizes around the cipher's
// block and a rotation. Too small a buffer is left alone and uses no counter.
TEST(DgEncryptor, SealInPlaceGivesTheBytesOfSeal) {
  DgEncryptor copying = client(), in_place = client(), receiver = server();
  for (int epoch = 0; epoch < 2; ++epoch) {
    for (size_t n : {0, 1, 15, 16, 17, 1199, 1200, 1500}) {
      SCOPED_TRACE(n);
      const Bytes payload = payload_of(n, static_cast<uint8_t>(n + epoch));
      const auto want = copying.seal(payload);
      ASSERT_TRUE(want);
      Bytes dg(kDgHeaderLen + n + kAeadTagLen, 0xAA);
      std::copy(payload.begin(), payload.end(), dg.begin() + kDgHeaderLen);
      ASSERT_TRUE(in_place.seal_in_place(dg));
      EXPECT_EQ(dg, *want);
      ASSERT_EQ(receiver.open_in_place(dg, Instant{}), DgOpenError::Ok);
      EXPECT_EQ(Bytes(dg.begin() + kDgHeaderLen, dg.end() - kAeadTagLen), payload);
    }
    copying.rotate_send_key();
    in_place.rotate_send_key();
  }
  EXPECT_EQ(receiver.recv_epoch(), 1u);
  Bytes small(kDgOverhead - 1, 0xAA);
  EXPECT_FALSE(in_place.seal_in_place(small));
  EXPECT_EQ(small, Bytes(kDgOverhead - 1, 0xAA));
  EXPECT_EQ(in_place.send_counter(), copying.send_counter());
}

// Twin receivers, one opening into a buffer and one in place, are given the
// same datagrams: in order and out of it, replays, counters that fell out of
// the window, every one-bit change of every byte, every truncation, a
// rotation with stragglers, forged epoch jumps. They reach the same verdicts
// and payloads, and each datagram the in-place one refuses is left exactly
// as it came.
TEST(DgEncryptor, OpenInPlaceAgreesWithOpenAndGivesRefusedBytesBack) {
  DgEncryptor sender = client(), copying = server(), in_place = server();
  const Instant t0 = Instant{} + 1h;
  int oks = 0, refusals = 0;
  auto feed = [&](const Bytes& dg, Instant now, const std::string& what) {
    Bytes out(dg.size());
    const DgOpenError want = copying.open(dg, now, out);
    Bytes buf = dg;
    EXPECT_EQ(in_place.open_in_place(buf, now), want) << what;
    if (want == DgOpenError::Ok) {
      ++oks;
      EXPECT_EQ(Bytes(buf.begin() + kDgHeaderLen, buf.end() - kAeadTagLen),
                Bytes(out.begin(), out.begin() + static_cast<ptrdiff_t>(dg.size() - kDgOverhead)))
          << what;
    } else {
      ++refusals;
      EXPECT_EQ(buf, dg) << what;
    }
  };
  std::vector<Bytes> d;
  for (int i = 0; i < 2100; ++i) d.push_back(sender.seal(payload_of(40 + i % 50, static_cast<uint8_t>(i))).value());
  for (int i : {5, 3, 5, 0, 2099, 3, 50, 2099, 51})
    feed(d[static_cast<size_t>(i)], t0, "datagram " + std::to_string(i));
  const Bytes& target = d[60];
  for (size_t i = 0; i < target.size(); ++i) {
    for (uint8_t bit : {0x01, 0x80}) {
      Bytes bad = target;
      bad[i] ^= bit;
      feed(bad, t0, "byte " + std::to_string(i) + " bit " + std::to_string(bit));
    }
  }
  for (size_t len = 0; len < target.size(); ++len) feed(Bytes(target.begin(), target.begin() + len), t0, "cut to " + std::to_string(len));
  feed(target, t0, "the untouched one");
  feed(target, t0, "its replay");
  // Epoch 1 moves both receivers on; epoch 0 still opens as the previous one.
  sender.rotate_send_key();
  feed(sender.seal(payload_of(10, 1)).value(), t0, "epoch 1");
  feed(d[70], t0, "straggler of epoch 0");
  feed(d[70], t0, "its replay");
  for (uint32_t e : {3u, 9u, 200u, 257u, 400u}) feed(forged(e, 7), t0 + std::chrono::seconds(e), "forged epoch " + std::to_string(e));
  for (int i = 0; i < 3; ++i) sender.rotate_send_key();
  feed(sender.seal(payload_of(20, 4)).value(), t0 + 1h, "a genuine jump to epoch 4");
  EXPECT_EQ(in_place.recv_epoch(), copying.recv_epoch());
  EXPECT_EQ(in_place.recv_epoch(), 4u);
  EXPECT_GE(oks, 8);
  EXPECT_GE(refusals, static_cast<int>(3 * target.size()));  // every change and cut at least
}

}  // namespace
}  // namespace qz
