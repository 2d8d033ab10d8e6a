// Handshake datagram obfuscation and the key registry.
#include "qzfastserver/qz_init_obf.h"

#include <gtest/gtest.h>

#include <limits>

#include "crypto_test_util.h"

namespace qz {
namespace {

using testing::bytes;
using testing::hex;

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
  ASSERT_EQ(a.size(), pt.size() + 48);
  EXPECT_NE(a, b);  // fresh salt, unrelated datagrams
  EXPECT_EQ(std::vector<uint8_t>(a.begin(), a.begin() + 8), std::vector<uint8_t>(keys.selector.begin(), keys.selector.end()));
  std::vector<uint8_t> out(a.size());
  ASSERT_TRUE(obf_open(keys.key, a, out));
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + pt.size()), pt);

  // Every header byte is bound: selector (as AAD) and salt (subkey).
  for (size_t i = 0; i < 32; ++i) {
    auto bad = a;
    bad[i] ^= 0x01;
    EXPECT_FALSE(obf_open(keys.key, bad, out)) << i;
  }
  auto other = derive_obf_keys("node.example", ObfMode::Kid, 7);
  EXPECT_FALSE(obf_open(other.key, a, out));

  auto empty = obf_seal(keys, {});
  ASSERT_EQ(empty.size(), 48u);
  EXPECT_TRUE(obf_open(keys.key, empty, out));
  EXPECT_FALSE(obf_open(keys.key, std::span(empty).first(47), out));
}

TEST(InitObfRegistry, EpochWindow) {
  const uint64_t e = 1000;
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
  reg.replay_set(0, 999)->insert(bytes("012345678901234567890123").data());
  reg.rebuild((e + 1) * 1800);
  EXPECT_EQ(reg.built_epoch(), e + 1);
  EXPECT_TRUE(reg.lookup(old.data()).empty());
  EXPECT_EQ(reg.replay_set(0, 999), nullptr);
  EXPECT_EQ(reg.replay_set(0, 1000)->size(), 0u);
  ASSERT_NE(reg.replay_set(1, 1002), nullptr);
  EXPECT_EQ(reg.key_count(), 2u * 2 * 3);
}

TEST(InitObfRegistry, WindowClippedAtBothEnds) {
  InitObfRegistry first({"x"}, 0);
  EXPECT_EQ(first.key_count(), 2u * 2);  // epochs 0 and 1
  const uint64_t last = std::numeric_limits<uint32_t>::max();
  InitObfRegistry end({"x"}, last * 1800 + 1799);
  EXPECT_EQ(end.key_count(), 2u * 2);  // the last two epochs
  EXPECT_NE(end.replay_set(0, static_cast<uint32_t>(last - 1)), nullptr);
  EXPECT_DEATH(obf_epoch((last + 1) * 1800), "epoch");
}

}  // namespace
}  // namespace qz
