#include "qzfastserver/qz_owner.h"

#include <gtest/gtest.h>

#include "qzfastserver/qz_enctype.h"

namespace qz {
namespace {

Key32 key(uint8_t fill) {
  uint8_t b[32];
  std::fill(std::begin(b), std::end(b), fill);
  return Key32(std::span<const uint8_t, 32>(b, 32));
}

struct OwnerFixture {
  explicit OwnerFixture(bool has_kdc) : core({has_kdc, true, &policy}, cell) {
    core.set_warn([this](std::string_view l) { warnings.emplace_back(l); });
  }
  // Messages carry move-only keys: build the batch by moving them in.
  template <class... M>
  bool run(M&&... msgs) {
    std::vector<OwnerMsg> batch;
    (batch.emplace_back(std::forward<M>(msgs)), ...);
    return core.process(batch);
  }
  EncryptionTypePolicy policy = EncryptionTypePolicy::default_policy();
  SnapshotCell cell;
  OwnerCore core;
  std::vector<std::string> warnings;
};

TEST(EncryptionTypePolicy, DefaultAndEntries) {
  auto def = EncryptionTypePolicy::default_policy();
  EXPECT_EQ(def.lookup("[::1]:443"), 2);
  EXPECT_EQ(def.lookup("node~example"), 1);
  EXPECT_EQ(def.lookup(std::string("a~b.") + std::string(kOriginShieldSuffix)), 2);

  auto p = EncryptionTypePolicy::from_entries({{"exact~x", 0}, {"*~x", 1}, {"**", 2}, {"exact~x", 1}});
  EXPECT_EQ(p.lookup("exact~x"), 1);  // later exact entry wins; 0 would have meant 2
  EXPECT_EQ(p.lookup("a~x"), 1);
  EXPECT_EQ(p.lookup("a.b~x"), 2);
  // Over the matcher limit only the exact table answers.
  EXPECT_EQ(p.lookup(std::string(8193, 'a')), std::nullopt);
  auto zero = EncryptionTypePolicy::from_entries({{"z", 0}});
  EXPECT_EQ(zero.lookup("z"), 2);
}

TEST(OwnerCore, SessionKeysAndOverrides) {
  OwnerFixture f(true);
  EXPECT_TRUE(f.run(InstallSessionKey{"peer~a", {1, 7}, key(1), 2}, InjectKdcKey{{252, 9}, key(2)}));
  auto s = f.cell.load();
  EXPECT_EQ(s->key_generation, 2u);  // inject and install each count once
  EXPECT_EQ(s->by_keyid.at(KeyId{1, 7}), key(1));
  EXPECT_EQ(s->by_keyid.at(KeyId{252, 9}), key(2));
  EXPECT_EQ(s->by_domain.at("peer~a").second, (KeyId{1, 7}));
  EXPECT_EQ(s->enctype_overrides.at("peer~a"), 2);

  // Later value wins within one batch.
  f.run(SetDomainEnctype{"d", 1}, SetDomainEnctype{"d", 2});
  EXPECT_EQ(f.cell.load()->enctype_overrides.at("d"), 2);

  f.run(DeleteSessionKeyByDomain{"peer~a"});
  s = f.cell.load();
  EXPECT_EQ(s->key_generation, 3u);
  EXPECT_FALSE(s->by_domain.count("peer~a"));
  EXPECT_FALSE(s->by_keyid.count(KeyId{1, 7}));
  EXPECT_FALSE(s->enctype_overrides.count("peer~a"));
  EXPECT_TRUE(s->by_keyid.count(KeyId{252, 9}));

  // Deleting an unknown domain still publishes, generation unchanged.
  auto before = f.cell.load();
  EXPECT_TRUE(f.run(DeleteSessionKeyByDomain{"unknown"}));
  auto after = f.cell.load();
  EXPECT_NE(&*before, &*after);
  EXPECT_EQ(after->key_generation, 3u);
}

TEST(OwnerCore, WithoutKdcKeysAreDroppedOverridesApply) {
  OwnerFixture f(false);
  EXPECT_FALSE(f.run(InjectKdcKey{{1, 1}, key(3)}));
  EXPECT_TRUE(f.run(InstallSessionKey{"peer~b", {1, 2}, key(4), 1}));
  auto s = f.cell.load();
  EXPECT_TRUE(s->by_keyid.empty());
  EXPECT_TRUE(s->by_domain.empty());
  EXPECT_EQ(s->enctype_overrides.at("peer~b"), 1);
  EXPECT_EQ(s->key_generation, 0u);
  // No override carried and no KDC: nothing to publish.
  EXPECT_FALSE(f.run(InstallSessionKey{std::nullopt, {1, 3}, key(5), std::nullopt}));
}

TEST(OwnerCore, OverrideCapRefusesOnlyNewDomains) {
  OwnerFixture f(true);
  std::vector<OwnerMsg> batch;
  for (size_t i = 0; i < kMaxEnctypeOverrides; ++i) batch.push_back(SetDomainEnctype{"d" + std::to_string(i), 1});
  f.core.process(batch);
  EXPECT_EQ(f.core.override_count(), kMaxEnctypeOverrides);
  EXPECT_TRUE(f.warnings.empty());

  f.run(SetDomainEnctype{"new~domain", 2}, SetDomainEnctype{"d5", 2});
  f.run(InstallSessionKey{"other~new", {1, 1}, key(1), 2});
  auto s = f.cell.load();
  EXPECT_EQ(s->enctype_overrides.size(), kMaxEnctypeOverrides);
  EXPECT_EQ(s->enctype_overrides.at("d5"), 2);
  EXPECT_FALSE(s->enctype_overrides.count("new~domain"));
  ASSERT_EQ(f.warnings.size(), 2u);
  EXPECT_EQ(f.warnings[0],
            "qz-server: enctype_overrides cap 65536 reached; dropping new override for domain "
            "(setDomainEncryptionType)");
  EXPECT_EQ(f.warnings[1],
            "qz-server: enctype_overrides cap 65536 reached; dropping new override for domain (addServers)");
}

class RecordingFetcher : public OwnerFetcher {
 public:
  void resolve(const std::string& d) override { log.push_back("dns " + d); }
  void fetch_key_by_domain(const std::string& d) override { log.push_back("key " + d); }
  void fetch_key_by_id(KeyId id) override { log.push_back("id " + std::to_string(id.key_type)); }
  void ask_planner(const std::string& d) override { log.push_back("planner " + d); }
  std::vector<std::string> log;
};

TEST(OwnerCore, NeedsAreFilteredAndDeduplicated) {
  EncryptionTypePolicy policy = EncryptionTypePolicy::from_entries({{"pq~*", 2}, {"**", 1}});
  SnapshotCell cell;
  RecordingFetcher fetcher;
  OwnerCore core({true, true, &policy}, cell, &fetcher);
  std::vector<OwnerMsg> batch;
  auto add = [&](auto m) { batch.emplace_back(std::move(m)); };
  add(NeedKdcKeyById{{254, 1}}), add(NeedKdcKeyById{{150, 1}}), add(NeedKdcKeyById{{252, 1}});
  add(NeedKdcKeyById{{252, 1}}), add(NeedDns{"a"}), add(NeedDns{"a"});
  add(NeedKdcKeyByDomain{"pq~x"}), add(NeedKdcKeyByDomain{"t1"}), add(NeedPlanner{"l"}), add(NeedPlanner{"l"});
  core.process(batch);
  EXPECT_EQ(fetcher.log, (std::vector<std::string>{"dns a", "key t1", "id 252", "planner l"}));
}

}  // namespace
}  // namespace qz
