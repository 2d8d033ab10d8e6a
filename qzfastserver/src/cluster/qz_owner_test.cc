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
    return core.process(batch, Clock::now());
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
  f.core.process(batch, Clock::now());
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
  bool resolve(const std::string& d) override { return record("dns " + d); }
  bool fetch_key_by_domain(const std::string& d) override { return record("key " + d); }
  bool fetch_key_by_id(KeyId id) override { return record("id " + std::to_string(id.key_type)); }
  bool ask_planner(const std::string& d) override { return record("planner " + d); }
  bool record(std::string line) {
    log.push_back(std::move(line));
    return accept;
  }
  std::vector<std::string> log;
  bool accept = true;  // false: every fetch is refused (too many in flight)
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
  core.process(batch, Clock::now());
  EXPECT_EQ(fetcher.log, (std::vector<std::string>{"dns a", "key t1", "id 252", "planner l"}));
}

constexpr Instant kT0 = Instant{} + std::chrono::hours(1000);
using namespace std::chrono_literals;

// The owner's DNS bookkeeping over time: what a NeedDns starts, given the
// lookups in flight, the published answers and their expiry, and the
// failures with their backoff.
TEST(OwnerCore, DnsNeedsOverTime) {
  const SocketAddr addr = *SocketAddr::parse("192.0.2.7:4433");
  enum class Op { Need, Answer, Fail, Refuse, Accept };
  struct Step {
    Duration at;
    Op op;
    const char* domain;
    uint64_t ttl = 0;
    bool want_resolve = false;  // Need: the fetcher is asked
  };
  const Step steps[] = {
      {0s, Op::Need, "a", 0, true},
      {0s, Op::Need, "a", 0, false},           // in flight
      {1s, Op::Answer, "a", 60},
      {30s, Op::Need, "a", 0, false},          // published and live
      {61s, Op::Need, "a", 0, true},           // expired: missing again
      {62s, Op::Fail, "a"},
      {62s + 500ms, Op::Need, "a", 0, false},  // backoff
      {63s, Op::Need, "a", 0, true},           // backoff over
      {64s, Op::Answer, "a", 0},               // TTL 0: published briefly
      {64s + 500ms, Op::Need, "a", 0, false},
      {65s, Op::Need, "a", 0, true},
      {65s, Op::Refuse, ""},
      {66s, Op::Need, "b", 0, true},           // refused: not marked in flight
      {66s, Op::Need, "b", 0, true},
      {66s, Op::Accept, ""},
      {66s, Op::Need, "b", 0, true},
      {67s, Op::Need, "b", 0, false},
  };
  EncryptionTypePolicy policy = EncryptionTypePolicy::default_policy();
  SnapshotCell cell;
  RecordingFetcher fetcher;
  OwnerCore core({false, false, &policy}, cell, &fetcher);
  for (const Step& st : steps) {
    const Instant now = kT0 + st.at;
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(st.at).count());
    switch (st.op) {
      case Op::Need: {
        fetcher.log.clear();
        std::vector<OwnerMsg> batch;
        batch.emplace_back(NeedDns{st.domain});
        core.process(batch, now);
        EXPECT_EQ(fetcher.log.size(), st.want_resolve ? 1u : 0u);
        break;
      }
      case Op::Answer: core.dns_finished(DnsOutcome{st.domain, addr, st.ttl, {}}, now); break;
      case Op::Fail: core.dns_finished(DnsOutcome{st.domain, std::nullopt, 0, "dns server refused: qz:error:404"}, now); break;
      case Op::Refuse: fetcher.accept = false; break;
      case Op::Accept: fetcher.accept = true; break;
    }
  }
}

// Results of lookups are published once per round, together with the batch,
// and carry the failures with their backoff end.
TEST(OwnerCore, LookupResultsArePublishedOnce) {
  EncryptionTypePolicy policy = EncryptionTypePolicy::default_policy();
  SnapshotCell cell;
  RecordingFetcher fetcher;
  OwnerCore core({false, false, &policy}, cell, &fetcher);
  std::vector<OwnerMsg> batch;
  batch.emplace_back(NeedDns{"good.example"});
  batch.emplace_back(NeedDns{"bad.example"});
  EXPECT_FALSE(core.process(batch, kT0));  // asking publishes nothing
  EXPECT_EQ(core.resolving_count(), 2u);

  const SocketAddr addr = *SocketAddr::parse("[2001:db8::7]:443");
  core.dns_finished(DnsOutcome{"good.example", addr, 86400, {}}, kT0 + 1s);
  core.dns_finished(DnsOutcome{"bad.example", std::nullopt, 0, "resolved addr egress-denied"}, kT0 + 1s);
  EXPECT_EQ(core.resolving_count(), 0u);
  const SnapshotRef before = cell.load();
  EXPECT_TRUE(before->dns_cache.empty());  // not before the round's publication

  std::vector<OwnerMsg> empty;
  EXPECT_TRUE(core.process(empty, kT0 + 1s));
  EXPECT_FALSE(core.process(empty, kT0 + 1s));
  const SnapshotRef s = cell.load();
  ASSERT_EQ(s->dns_cache.count("good.example"), 1u);
  EXPECT_EQ(s->dns_cache.at("good.example").addr, addr);
  EXPECT_EQ(s->dns_cache.at("good.example").expires, kT0 + 1s + 3600s);
  ASSERT_EQ(s->dns_failures.count("bad.example"), 1u);
  EXPECT_EQ(s->dns_failures.at("bad.example").text, "resolved addr egress-denied");
  EXPECT_EQ(s->dns_failures.at("bad.example").until, kT0 + 1s + kDnsFailureBackoff);

  // A later answer clears the failure.
  core.dns_finished(DnsOutcome{"bad.example", addr, 60, {}}, kT0 + 3s);
  std::vector<OwnerMsg> key;
  key.emplace_back(SetDomainEnctype{"d", 2});
  EXPECT_TRUE(core.process(key, kT0 + 3s));  // one publication for both
  EXPECT_FALSE(cell.load()->dns_failures.count("bad.example"));
  EXPECT_TRUE(cell.load()->dns_cache.count("bad.example"));
}

TEST(OwnerCore, FailureTableIsBounded) {
  EncryptionTypePolicy policy = EncryptionTypePolicy::default_policy();
  SnapshotCell cell;
  OwnerCore core({false, false, &policy}, cell);
  auto fail = [&](const std::string& name, Instant at) {
    core.dns_finished(DnsOutcome{name, std::nullopt, 0, "x"}, at);
  };
  // Full with live backoffs: the oldest goes.
  for (size_t i = 0; i < kMaxDnsFailures; ++i) fail("n" + std::to_string(i), kT0 + std::chrono::microseconds(i));
  fail("new", kT0 + 10ms);
  std::vector<OwnerMsg> empty;
  ASSERT_TRUE(core.process(empty, kT0 + 10ms));
  SnapshotRef s = cell.load();
  EXPECT_EQ(s->dns_failures.size(), kMaxDnsFailures);
  EXPECT_FALSE(s->dns_failures.count("n0"));
  EXPECT_TRUE(s->dns_failures.count("n1"));
  EXPECT_TRUE(s->dns_failures.count("new"));

  // A failure whose backoff ended goes before any live one.
  fail("n2000", kT0 - 5s);
  fail("newer", kT0 + 20ms);
  ASSERT_TRUE(core.process(empty, kT0 + 20ms));
  s = cell.load();
  EXPECT_EQ(s->dns_failures.size(), kMaxDnsFailures);
  EXPECT_FALSE(s->dns_failures.count("n2000"));
  EXPECT_TRUE(s->dns_failures.count("n1"));
  EXPECT_TRUE(s->dns_failures.count("newer"));
}

}  // namespace
}  // namespace qz
