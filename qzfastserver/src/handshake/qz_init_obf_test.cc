// Handshake datagram obfuscation and the key registry.
#include "qzfastserver/qz_init_obf.h"

#include <gtest/gtest.h>

#include <limits>

#include "crypto_test_util.h"

namespace qz {
namespace {

using testing::bytes;
using testing::hex;

// Pins derived keys and selectors, so a change to the labels, salt or epoch encoding fails here.
TEST(InitObf, KeyDerivationKnownAnswers) {  // values from Python hashlib/hmac
  auto d = derive_obf_keys("node.example", ObfMode::Domain, 1000);
  auto k = derive_obf_keys("node.example", ObfMode::Kid, 1000);
  EXPECT_EQ(hex(d.key), "2bb20bdc948f853e3a52ecda30b727579102ea45c2f249df8154b2f767c44116");
  EXPECT_EQ(hex(d.selector), "b294f151899541ca");
  EXPECT_EQ(hex(k.key), "172cba82e6c9cabb0aaf4375588a784f799f1f1bded7b223bef730fb3dd5e7a0");
  EXPECT_EQ(hex(k.selector), "cb66d3be1098b62a");
}

TEST(InitObf, SealOpen) {
  auto keys = derive_obf_keys("node.example", ObfMode::Domain, 7);
  const auto pt = bytes("hello handshake");
  auto a = obf_seal(keys, pt), b = obf_seal(keys, pt);
  // 48 bytes of overhead: an 8-byte selector, a 24-byte salt and a 16-byte tag.
  ASSERT_EQ(a.size(), pt.size() + 48);
  EXPECT_NE(a, b);  // fresh salt, unrelated datagrams
  EXPECT_EQ(std::vector<uint8_t>(a.begin(), a.begin() + 8), std::vector<uint8_t>(keys.selector.begin(), keys.selector.end()));
  std::vector<uint8_t> out(a.size());
  ASSERT_TRUE(obf_open(keys.key, a, out));
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + pt.size()), pt);

  // Every header byte is bound: selector (as AAD) and salt (subkey).
  for (size_t i = 0; i < 32; ++i) {
    // Bytes 0 to 7 are the associated data and bytes 8 to 31 feed the subkey, so flipping any of
    // them must fail.
    auto bad = a;
    bad[i] ^= 0x01;
    EXPECT_FALSE(obf_open(keys.key, bad, out)) << i;
  }
  auto other = derive_obf_keys("node.example", ObfMode::Kid, 7);
  // Same domain and epoch, but the Kid label gives a different key.
  EXPECT_FALSE(obf_open(other.key, a, out));

  auto empty = obf_seal(keys, {});
  ASSERT_EQ(empty.size(), 48u);
  // An empty plaintext still carries a tag and opens; one byte less is below the minimum.
  EXPECT_TRUE(obf_open(keys.key, empty, out));
  EXPECT_FALSE(obf_open(keys.key, std::span(empty).first(47), out));
}

TEST(InitObfRegistry, EpochWindow) {
  const uint64_t e = 1000;
  // Time e*1800+5 is inside epoch 1000, so there are 2 domains × 2 modes × 3 epochs = 12 keys.
  InitObfRegistry reg({"a.example", "*.example"}, e * 1800 + 5);
  EXPECT_EQ(reg.key_count(), 2u * 2 * 3);
  for (uint64_t epoch : {e - 1, e, e + 1})
    for (ObfMode m : {ObfMode::Domain, ObfMode::Kid}) {
      auto hit = reg.lookup(derive_obf_keys("*.example", m, static_cast<uint32_t>(epoch)).selector.data());
      ASSERT_EQ(hit.size(), 1u);
      EXPECT_EQ(hit[0].domain_index, 1u);
      EXPECT_EQ(hit[0].mode, m);
      EXPECT_EQ(hit[0].epoch, epoch);
    }
  // A name the wildcard covers is not a served-domain string.
  EXPECT_TRUE(reg.lookup(derive_obf_keys("b.example", ObfMode::Domain, 1000).selector.data()).empty());

  auto old = derive_obf_keys("a.example", ObfMode::Domain, 999).selector;
  const auto salt = bytes("012345678901234567890123");
  reg.replay(0).validated.insert(salt.data(), e * 1800 + 5);
  // The first second of epoch 1001 moves the window to 1000..1002, dropping epoch 999.
  reg.rebuild((e + 1) * 1800);
  EXPECT_EQ(reg.built_epoch(), e + 1);
  EXPECT_TRUE(reg.lookup(old.data()).empty());
  EXPECT_EQ(reg.lookup(derive_obf_keys("*.example", ObfMode::Kid, 1002).selector.data()).size(), 1u);
  // Still 12 keys: epoch 999's were erased and epoch 1002's derived.
  EXPECT_EQ(reg.key_count(), 2u * 2 * 3);
  // Replay memory belongs to the domain and its clock, not to the epoch.
  EXPECT_TRUE(reg.replay(0).seen(salt.data()));
  EXPECT_FALSE(reg.replay(1).seen(salt.data()));
}

TEST(InitObfRegistry, WindowClippedAtBothEnds) {
  // At time 0 the window is clipped below, leaving epochs 0 and 1.
  InitObfRegistry first({"x"}, 0);
  EXPECT_EQ(first.key_count(), 2u * 2);  // epochs 0 and 1
  const uint64_t last = std::numeric_limits<uint32_t>::max();
  // Last second of the last 32-bit epoch: nothing above it, so only two epochs.
  InitObfRegistry end({"x"}, last * 1800 + 1799);
  EXPECT_EQ(end.key_count(), 2u * 2);  // the last two epochs
  EXPECT_EQ(end.lookup(derive_obf_keys("x", ObfMode::Domain, static_cast<uint32_t>(last - 1)).selector.data()).size(),
            1u);
  // One epoch past 32 bits must abort with the message from obf_epoch.
  EXPECT_DEATH(obf_epoch((last + 1) * 1800), "epoch");
}

// 24-byte salts numbered n: distinct for distinct n.
std::vector<uint8_t> salt_no(uint32_t n) {
  std::vector<uint8_t> s(kObfSaltLen, 0xa5);
  // Bytes 0, 5, 10 and 15 hold n's bytes low first, so distinct n give distinct salts.
  for (int i = 0; i < 4; ++i) s[i * 5] = static_cast<uint8_t>(n >> (8 * i));
  return s;
}

TEST(ReplayMemory, GenerationsRotateOnAgeAndOnFill) {
  constexpr uint64_t t = 1'700'000'000;
  struct Step {
    uint32_t salt;
    uint64_t at;
  };
  struct Case {
    const char* name;
    std::vector<Step> inserts;
    std::vector<uint32_t> remembered, forgotten;
  };
  const Case cases[] = {
      // Capacity 4: the fifth salt starts a generation, the ninth another.
      {"fill", {{1, t}, {2, t}, {3, t}, {4, t}, {5, t}}, {1, 2, 3, 4, 5}, {}},
      {"fill twice",
       {{1, t}, {2, t}, {3, t}, {4, t}, {5, t}, {6, t}, {7, t}, {8, t}, {9, t}},
       {5, 6, 7, 8, 9},
       {1, 2, 3, 4}},
      // A generation lasts 120 s: a salt is kept between 120 and 240 s.
      {"age", {{1, t}, {2, t + 119}, {3, t + 120}}, {1, 2, 3}, {}},
      {"age twice", {{1, t}, {2, t + 119}, {3, t + 120}, {4, t + 240}}, {3, 4}, {1, 2}},
      {"long quiet", {{1, t}, {2, t + 1000}, {3, t + 1001}}, {1, 2, 3}, {}},
      {"clock back", {{1, t}, {2, t - 5}}, {1, 2}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Capacity 4 and a fixed seed, so the fill cases rotate after every fourth salt.
    SaltGenerations g(4, 99);
    for (const Step& st : c.inserts) g.insert(salt_no(st.salt).data(), st.at);
    for (uint32_t n : c.remembered) EXPECT_TRUE(g.contains(salt_no(n).data())) << n;
    for (uint32_t n : c.forgotten) EXPECT_FALSE(g.contains(salt_no(n).data())) << n;
    // A salt never inserted is absent in every case.
    EXPECT_FALSE(g.contains(salt_no(1000).data()));
  }
}

TEST(ReplayMemory, TableGrowsToItsCapacityAndShrinksWhenCleared) {
  // Capacity 100000 starts at 256 slots and must grow to 262144.
  SaltTable table(100'000, 7);
  const size_t start = table.bytes();
  for (uint32_t n = 0; n < 100'000; ++n) table.insert(salt_no(n).data());
  // A repeated salt must not change the count.
  table.insert(salt_no(5).data());  // present already
  EXPECT_EQ(table.size(), 100'000u);
  EXPECT_EQ(table.bytes(), 262'144u * 8);  // at most half full
  for (uint32_t n = 0; n < 100'000; ++n) ASSERT_TRUE(table.contains(salt_no(n).data())) << n;
  for (uint32_t n = 100'000; n < 200'000; ++n) ASSERT_FALSE(table.contains(salt_no(n).data())) << n;
  table.clear();
  EXPECT_EQ(table.size(), 0u);
  // Clearing returns to the 256-slot start, not just to empty.
  EXPECT_EQ(table.bytes(), start);
  EXPECT_FALSE(table.contains(salt_no(5).data()));
}

TEST(ReplayMemory, ClientInitsCannotPushOutValidatedSalts) {
  ReplayGuard guard(4, 3);
  constexpr uint64_t t = 1'700'000'000;
  guard.validated.insert(salt_no(1).data(), t);
  // Forty client-init salts in generations of 4 keep only the last two generations (132 to 139);
  // the validated generation is never rotated by them.
  for (uint32_t n = 100; n < 140; ++n) guard.client_inits.insert(salt_no(n).data(), t);
  EXPECT_TRUE(guard.seen(salt_no(1).data()));
  EXPECT_TRUE(guard.seen(salt_no(139).data()));
  EXPECT_FALSE(guard.seen(salt_no(100).data()));  // rotated out of its own kind
}

}  // namespace
}  // namespace qz
