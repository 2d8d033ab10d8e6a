// First-contact demultiplexer: one case per reason, acceptance fields,
// replays of recorded salts, and no allocation on any path.
#include "qzfastserver/qz_init_demux.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "alloc_counter.h"
#include "crypto_test_util.h"

namespace qz {
namespace {

constexpr uint64_t kNow = 1000 * 1800 + 100;

std::vector<uint8_t> frame(uint64_t time, std::vector<uint8_t> body, std::optional<uint64_t> kid = std::nullopt) {
  std::vector<uint8_t> pt;
  auto be64 = [&](uint64_t v) {
    for (int i = 0; i < 8; ++i) pt.push_back(static_cast<uint8_t>(v >> (56 - 8 * i)));
  };
  if (kid) be64(*kid);
  be64(time);
  pt.insert(pt.end(), body.begin(), body.end());
  return pt;
}

struct Demux : ::testing::Test {
  InitObfRegistry reg{{"node.example", "other.example"}, kNow, 4};
  std::vector<uint8_t> scratch = std::vector<uint8_t>(65536);
  ObfKeys dom = derive_obf_keys("other.example", ObfMode::Domain, 1000);
  auto run(std::span<const uint8_t> dg, uint64_t now = kNow) { return demultiplex(reg, dg, now, {}, scratch); }
};

TEST_F(Demux, RejectionReasons) {
  auto corrupted = obf_seal(dom, frame(kNow, {1}));
  corrupted.back() ^= 1;
  auto unknown = obf_seal(derive_obf_keys("elsewhere", ObfMode::Domain, 1000), frame(kNow, {1}));
  struct Case {
    std::vector<uint8_t> dg;
    uint64_t now;
    DemuxReason reason;
  };
  const Case cases[] = {
      {std::vector<uint8_t>(47, 0), kNow, DemuxReason::TooShort},
      {unknown, kNow, DemuxReason::UnknownSelector},
      {corrupted, kNow, DemuxReason::NoKeyOpens},
      {obf_seal(dom, std::vector<uint8_t>(7, 0)), kNow, DemuxReason::PlaintextTooShort},
      {obf_seal(derive_obf_keys("other.example", ObfMode::Kid, 1000), std::vector<uint8_t>(15, 0)), kNow,
       DemuxReason::PlaintextTooShort},
      {obf_seal(dom, frame(kNow + 1801, {1})), kNow, DemuxReason::ClockSkew},
      {obf_seal(dom, frame(kNow - 1801, {1})), kNow, DemuxReason::ClockSkew},
  };
  for (const Case& c : cases) {
    auto r = run(c.dg, c.now);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.reason) << static_cast<int>(c.reason);
  }
  EXPECT_TRUE(demux_may_be_legacy(DemuxReason::UnknownSelector));
  EXPECT_FALSE(demux_may_be_legacy(DemuxReason::NoKeyOpens));
}

TEST_F(Demux, AcceptsOnceAndReportsFields) {
  const uint64_t kid = uint64_t{7} << 56 | 0x0102030405;
  auto dg = obf_seal(derive_obf_keys("other.example", ObfMode::Kid, 999), frame(kNow + 1800, {3, 9, 9}, kid));
  auto r = run(dg);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->mode, ObfMode::Kid);
  EXPECT_EQ(r->key_type, 7);
  EXPECT_EQ(r->key_id, 0x0102030405u);
  EXPECT_EQ(r->domain, "other.example");
  EXPECT_EQ(r->domain_index, 1u);
  EXPECT_EQ(r->epoch, 999u);
  EXPECT_EQ(r->client_time, kNow + 1800);  // 1800 s of skew is allowed
  EXPECT_EQ(std::vector<uint8_t>(r->body.begin(), r->body.end()), (std::vector<uint8_t>{3, 9, 9}));
  EXPECT_TRUE(std::equal(r->salt.begin(), r->salt.end(), dg.begin() + 8));
  // Nothing is recorded until the caller says so; then a copy is a replay.
  EXPECT_TRUE(run(dg).ok());
  record_salt(reg, *r, SaltKind::Validated, kNow);
  auto again = run(dg);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), DemuxReason::Replay);
}

TEST_F(Demux, EitherKindOfRecordRefusesTheSaltForEveryEpochAndMode) {
  for (SaltKind kind : {SaltKind::ClientInit, SaltKind::Validated}) {
    auto dg = obf_seal(dom, frame(kNow, {1}));
    auto r = run(dg);
    ASSERT_TRUE(r.ok());
    record_salt(reg, *r, kind, kNow);
    EXPECT_EQ(run(dg).error(), DemuxReason::Replay);
    // The same salt under the domain's other keys: still this domain's salt.
    std::vector<uint8_t> other = obf_seal(derive_obf_keys("other.example", ObfMode::Kid, 1001), frame(kNow, {1}, 5));
    std::copy(dg.begin() + 8, dg.begin() + 32, other.begin() + 8);
    EXPECT_EQ(run(other).error(), DemuxReason::Replay);
    // Another domain keeps its own memory (the tag fails: the salt changed).
    std::vector<uint8_t> node = obf_seal(derive_obf_keys("node.example", ObfMode::Domain, 1000), frame(kNow, {1}));
    std::copy(dg.begin() + 8, dg.begin() + 32, node.begin() + 8);
    EXPECT_EQ(run(node).error(), DemuxReason::NoKeyOpens);
  }
}

TEST_F(Demux, SkewRejectionKeepsSaltAndCheckCanBeOff) {
  auto dg = obf_seal(dom, frame(kNow, {1}));
  EXPECT_EQ(run(dg, kNow + 1801).error(), DemuxReason::ClockSkew);
  EXPECT_TRUE(run(dg, kNow + 1800).ok());  // the rejected try did not consume the salt
  auto late = obf_seal(dom, frame(1, {1}));
  EXPECT_TRUE(demultiplex(reg, late, kNow, {.check_time = false}, scratch).ok());
}

// The registry keeps 4 salts a generation: a full one rotates, so fresh
// datagrams are still accepted and recent copies still refused.
TEST_F(Demux, FullReplayGenerationRotates) {
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < 9; ++i) {
    sent.push_back(obf_seal(dom, frame(kNow, {1})));
    auto r = run(sent.back());
    ASSERT_TRUE(r.ok()) << i;
    record_salt(reg, *r, SaltKind::Validated, kNow);
  }
  for (int i = 4; i < 9; ++i) EXPECT_EQ(run(sent[i]).error(), DemuxReason::Replay) << i;
  EXPECT_TRUE(run(sent[0]).ok());  // two rotations ago: forgotten
}

TEST_F(Demux, RejectingPathsDoNotAllocate) {
  ASSERT_TRUE(testing::libcrypto_allocations_counted());
  auto replayed = obf_seal(dom, frame(kNow, {1}));
  auto first = run(replayed);
  ASSERT_TRUE(first.ok());
  record_salt(reg, *first, SaltKind::Validated, kNow);
  auto corrupted = obf_seal(dom, frame(kNow, {1}));
  corrupted[40] ^= 1;
  auto skewed = obf_seal(dom, frame(kNow + 5000, {1}));
  std::vector<uint8_t> short_dg(47), unknown(100, 0x5a);
  ASSERT_FALSE(run(corrupted).ok());  // warms the per-thread contexts
  const std::vector<uint8_t>* inputs[] = {&short_dg, &unknown, &replayed, &corrupted, &skewed};
  for (const auto* in : inputs) {
    const long before = testing::allocation_count();
    auto r = run(*in);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(testing::allocation_count(), before) << static_cast<int>(r.error());
  }
  // Accepting and recording a salt allocate nothing either (the replay
  // memory starts with room; 4 salts a generation here).
  auto fresh = obf_seal(dom, frame(kNow, {1}));
  const long before = testing::allocation_count();
  auto r = run(fresh);
  ASSERT_TRUE(r.ok());
  record_salt(reg, *r, SaltKind::ClientInit, kNow);
  EXPECT_EQ(testing::allocation_count(), before);
  // The counter does see allocations.
  const auto sealed = obf_seal(dom, {});
  EXPECT_GT(testing::allocation_count(), before);
}

}  // namespace
}  // namespace qz
