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
  explicit OwnerFixture(bool has_kdc)
      : kdc(has_kdc ? std::optional<KdcClient>(std::in_place, "kdc~test") : std::nullopt),
        core({true, &policy}, cell, nullptr, kdc ? &*kdc : nullptr) {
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
  std::optional<KdcClient> kdc;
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
  KdcClient kdc("kdc~test");
  OwnerCore core({true, &policy, true}, cell, &fetcher, &kdc);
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
  OwnerCore core({false, &policy}, cell, &fetcher);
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
  OwnerCore core({false, &policy}, cell, &fetcher);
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
  OwnerCore core({false, &policy}, cell);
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

KdcOutcome answered(KdcQuery asked, std::vector<std::tuple<std::string, KeyId, uint8_t>> rows) {
  KdcOutcome o;
  o.asked = std::move(asked);
  for (auto& [d, id, fill] : rows) o.keys.push_back(KdcKeyEntry{d, id, key(fill)});
  return o;
}

KdcOutcome failed(KdcQuery asked) {
  KdcOutcome o;
  o.asked = std::move(asked);
  o.failure = "kdc request: request deadline exceeded";
  return o;
}

// Key needs over time with a fake fetcher: what a NeedKdcKeyByDomain or
// NeedKdcKeyById starts given the fetches in flight, the tables and the
// failure backoff; where the results land; key_generation.
TEST(OwnerCore, KdcKeyNeedsOverTime) {
  enum class Op { Need, NeedId, Answer, AnswerWithout, AnswerId, Fail, FailId };
  struct Step {
    Duration at;
    Op op;
    std::string item;           // domain, or the keyId's id for the Id ops
    bool want_fetch = false;    // Need: the fetcher is asked
    uint64_t want_generation;   // after the round
  };
  const KeyId kid{252, 9};
  const std::vector<Step> steps = {
      {0s, Op::Need, "t1", true, 0},
      {0s, Op::Need, "t1", false, 0},          // in flight
      {0s, Op::Need, "pq~x", false, 0},        // type 2 by policy
      {1s, Op::Answer, "t1", false, 1},        // stored in by_domain
      {1s, Op::Need, "t1", false, 1},          // held
      {2s, Op::Need, "t2", true, 1},
      {2s, Op::Fail, "t2", false, 1},
      {2500ms, Op::Need, "t2", false, 1},      // backoff
      {3s, Op::Need, "t2", true, 1},           // backoff over
      {3s, Op::AnswerWithout, "t2", false, 1},  // absent from the answer: a failure too
      {3500ms, Op::Need, "t2", false, 1},
      {4s, Op::NeedId, "9", true, 1},
      {4s, Op::NeedId, "9", false, 1},
      {4s, Op::FailId, "9", false, 1},
      {4500ms, Op::NeedId, "9", false, 1},
      {5s, Op::NeedId, "9", true, 1},
      {5s, Op::AnswerId, "9", false, 2},       // stored in by_keyid
      {6s, Op::NeedId, "9", false, 2},         // held
  };
  EncryptionTypePolicy policy = EncryptionTypePolicy::from_entries({{"pq~*", 2}, {"**", 1}});
  SnapshotCell cell;
  RecordingFetcher fetcher;
  KdcClient kdc("kdc~test");
  OwnerCore core({true, &policy}, cell, &fetcher, &kdc);
  for (const Step& st : steps) {
    const Instant now = kT0 + st.at;
    SCOPED_TRACE(std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(st.at).count()) + " " + st.item);
    std::vector<OwnerMsg> batch;
    fetcher.log.clear();
    switch (st.op) {
      case Op::Need: batch.emplace_back(NeedKdcKeyByDomain{st.item}); break;
      case Op::NeedId: batch.emplace_back(NeedKdcKeyById{kid}); break;
      case Op::Answer: {
        KdcOutcome o = answered(std::vector<std::string>{st.item}, {{st.item, {1, 77}, 0x77}});
        core.kdc_finished(o, now);
        break;
      }
      case Op::AnswerWithout: {
        KdcOutcome o = answered(std::vector<std::string>{st.item}, {{"other~x", {1, 78}, 0x78}});
        core.kdc_finished(o, now);
        break;
      }
      case Op::AnswerId: {
        KdcOutcome o = answered(std::vector<KeyId>{kid}, {{"layer~n", kid, 0x99}});
        core.kdc_finished(o, now);
        break;
      }
      case Op::Fail: {
        KdcOutcome o = failed(std::vector<std::string>{st.item});
        core.kdc_finished(o, now);
        break;
      }
      case Op::FailId: {
        KdcOutcome o = failed(std::vector<KeyId>{kid});
        core.kdc_finished(o, now);
        break;
      }
    }
    core.process(batch, now);
    EXPECT_EQ(fetcher.log.size(), st.want_fetch ? 1u : 0u);
    EXPECT_EQ(cell.load()->key_generation, st.want_generation);
  }
  const SnapshotRef s = cell.load();
  // Fetched by domain: in by_domain alone, as published.
  ASSERT_EQ(s->by_domain.count("t1"), 1u);
  EXPECT_EQ(s->by_domain.at("t1").first, key(0x77));
  EXPECT_EQ(s->by_domain.at("t1").second, (KeyId{1, 77}));
  EXPECT_FALSE(s->by_keyid.count(KeyId{1, 77}));
  // Fetched by keyId: in by_keyid alone.
  ASSERT_EQ(s->by_keyid.count(kid), 1u);
  EXPECT_EQ(s->by_keyid.at(kid), key(0x99));
  EXPECT_FALSE(s->by_domain.count("layer~n"));
  EXPECT_EQ(core.fetching_domain_count(), 0u);
  EXPECT_EQ(core.fetching_id_count(), 0u);
}

// Results of several fetches and the round's batch make one publication;
// entries nobody asked for are not stored.
TEST(OwnerCore, KdcResultsArePublishedOnceAndOnlyWhatWasAsked) {
  EncryptionTypePolicy policy = EncryptionTypePolicy::default_policy();
  SnapshotCell cell;
  RecordingFetcher fetcher;
  KdcClient kdc("kdc~test");
  OwnerCore core({true, &policy}, cell, &fetcher, &kdc);
  std::vector<OwnerMsg> batch;
  batch.emplace_back(NeedKdcKeyByDomain{"a~x"});
  batch.emplace_back(NeedKdcKeyById{{1, 5}});
  EXPECT_FALSE(core.process(batch, kT0));  // asking publishes nothing

  KdcOutcome by_domain = answered(std::vector<std::string>{"a~x"}, {{"a~x", {1, 1}, 1}, {"stranger~x", {1, 2}, 2}});
  KdcOutcome by_id = answered(std::vector<KeyId>{{1, 5}}, {{"b~x", {1, 5}, 5}, {"b~x", {1, 6}, 6}});
  core.kdc_finished(by_domain, kT0 + 1s);
  core.kdc_finished(by_id, kT0 + 1s);
  EXPECT_EQ(cell.load()->key_generation, 0u);  // not before the round's publication
  std::vector<OwnerMsg> round;
  round.emplace_back(SetDomainEnctype{"d", 2});
  const SnapshotRef before = cell.load();
  EXPECT_TRUE(core.process(round, kT0 + 1s));
  std::vector<OwnerMsg> empty;
  EXPECT_FALSE(core.process(empty, kT0 + 1s));
  const SnapshotRef s = cell.load();
  EXPECT_EQ(s->key_generation, 2u);
  EXPECT_EQ(s->by_domain.size(), 1u);
  EXPECT_TRUE(s->by_domain.count("a~x"));
  EXPECT_EQ(s->by_keyid.size(), 1u);
  EXPECT_EQ(s->by_keyid.at(KeyId{1, 5}), key(5));
  EXPECT_EQ(s->enctype_overrides.at("d"), 2);

  // An answer that brings nothing asked changes nothing and publishes nothing.
  std::vector<OwnerMsg> again;
  again.emplace_back(NeedKdcKeyById{{1, 8}});
  core.process(again, kT0 + 2s);
  KdcOutcome stranger = answered(std::vector<KeyId>{{1, 8}}, {{"b~x", {1, 9}, 9}});
  core.kdc_finished(stranger, kT0 + 2s);
  EXPECT_FALSE(core.process(empty, kT0 + 2s));
  EXPECT_EQ(cell.load()->key_generation, 2u);
}

// Needs that may never start a fetch: keyIds without fetch_inbound_keys,
// keys without a KDC client.
TEST(OwnerCore, KdcNeedsThatNeverFetch) {
  EncryptionTypePolicy policy = EncryptionTypePolicy::default_policy();
  struct Case {
    const char* name;
    bool fetch_inbound;
    bool has_kdc;
    std::vector<std::string> want;
  } cases[] = {
      {"both", true, true, {"key t1", "id 1"}},
      {"inbound off", false, true, {"key t1"}},
      {"no kdc", true, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SnapshotCell cell;
    RecordingFetcher fetcher;
    KdcClient kdc("kdc~test");
    OwnerCore core({c.fetch_inbound, &policy}, cell, &fetcher, c.has_kdc ? &kdc : nullptr);
    std::vector<OwnerMsg> batch;
    batch.emplace_back(NeedKdcKeyByDomain{"t1"});
    batch.emplace_back(NeedKdcKeyById{{1, 1}});
    core.process(batch, kT0);
    EXPECT_EQ(fetcher.log, c.want);
  }
}

// The keyIds in flight are bounded; a finished fetch makes room again.
TEST(OwnerCore, KdcFetchesInFlightAreBounded) {
  EncryptionTypePolicy policy = EncryptionTypePolicy::default_policy();
  SnapshotCell cell;
  RecordingFetcher fetcher;
  KdcClient kdc("kdc~test");
  OwnerCore core({true, &policy}, cell, &fetcher, &kdc);
  std::vector<OwnerMsg> batch;
  for (uint64_t i = 0; i <= kMaxKdcFetching; ++i) batch.emplace_back(NeedKdcKeyById{{1, i}});
  core.process(batch, kT0);
  EXPECT_EQ(fetcher.log.size(), kMaxKdcFetching);
  EXPECT_EQ(core.fetching_id_count(), kMaxKdcFetching);

  KdcOutcome o = failed(std::vector<KeyId>{{1, 0}});
  core.kdc_finished(o, kT0);
  EXPECT_EQ(core.fetching_id_count(), kMaxKdcFetching - 1);
  fetcher.log.clear();
  std::vector<OwnerMsg> more;
  more.emplace_back(NeedKdcKeyById{{1, 0}});  // backing off
  more.emplace_back(NeedKdcKeyById{{1, kMaxKdcFetching}});
  core.process(more, kT0);
  EXPECT_EQ(fetcher.log.size(), 1u);
}

// A key rotated under a keyId the owner holds takes effect even when
// by_keyid is full; a new keyId is then skipped.
TEST(OwnerCore, RotatedKeyReplacesInFullTable) {
  OwnerFixture f(true);
  std::vector<OwnerMsg> fill;
  for (uint64_t i = 0; i < kKdcTableCap; ++i) fill.emplace_back(InjectKdcKey{{1, i}, key(1)});
  f.core.process(fill, Clock::now());
  ASSERT_EQ(f.cell.load()->by_keyid.size(), kKdcTableCap);

  f.run(InjectKdcKey{{1, 7}, key(2)}, InjectKdcKey{{2, 1}, key(2)});
  SnapshotRef s = f.cell.load();
  EXPECT_EQ(s->by_keyid.at(KeyId{1, 7}), key(2));
  EXPECT_FALSE(s->by_keyid.count(KeyId{2, 1}));

  f.run(InstallSessionKey{"peer~r", {1, 8}, key(3), std::nullopt});
  s = f.cell.load();
  EXPECT_EQ(s->by_keyid.at(KeyId{1, 8}), key(3));
  EXPECT_EQ(s->by_domain.at("peer~r").first, key(3));
  EXPECT_EQ(s->by_keyid.size(), kKdcTableCap);
}

// Records planner questions and key fetches by keyId in full.
class PlannerFetcher : public OwnerFetcher {
 public:
  bool resolve(const std::string&) override { return false; }
  bool fetch_key_by_domain(const std::string&) override { return false; }
  bool fetch_key_by_id(KeyId id) override {
    ids.push_back(id);
    return accept_ids;
  }
  bool ask_planner(const std::string& d) override {
    asked.push_back(d);
    return accept_planner;
  }
  std::vector<std::string> asked;
  std::vector<KeyId> ids;
  bool accept_planner = true;
  bool accept_ids = true;
};

// An answer for layer whose nodes have these (kt, kid); tag is its ring
// size, so that tests tell answers apart.
std::shared_ptr<const PlannerAllowance> allowance(const std::string& layer, uint64_t tag,
                                                  std::vector<KeyId> keys = {{252, 1}}) {
  auto a = std::make_shared<PlannerAllowance>();
  LayerAllowance& la = a->layers[layer];
  la.ring_size = tag;
  for (size_t i = 0; i < keys.size(); ++i) la.nodes.push_back(LayerNode{i, {}, 0, keys[i].id, keys[i].key_type});
  return a;
}

// Without planner settings every layer gets "planner not configured", once
// per backoff, and nothing is asked.
TEST(OwnerCore, PlannerNotConfigured) {
  SnapshotCell cell;
  PlannerFetcher fetcher;
  OwnerCore core({false, nullptr, false}, cell, &fetcher, nullptr);
  std::vector<OwnerMsg> batch;
  batch.emplace_back(NeedPlanner{"layer~a"});
  batch.emplace_back(NeedPlanner{"layer~a"});
  EXPECT_TRUE(core.process(batch, kT0));
  EXPECT_TRUE(fetcher.asked.empty());
  SnapshotRef s = cell.load();
  ASSERT_TRUE(s->planner_cache.count("layer~a"));
  const PlannerCacheEntry& e = s->planner_cache.at("layer~a");
  EXPECT_EQ(e.allowance, nullptr);
  EXPECT_EQ(e.failure, "planner not configured");
  EXPECT_EQ(e.usable_until, kT0 + kPlannerFailureBackoff);

  std::vector<OwnerMsg> again;
  again.emplace_back(NeedPlanner{"layer~a"});
  EXPECT_FALSE(core.process(again, kT0 + 500ms));  // still shown: nothing new to publish
  again.clear();
  again.emplace_back(NeedPlanner{"layer~a"});
  EXPECT_TRUE(core.process(again, kT0 + kPlannerFailureBackoff));
  EXPECT_EQ(cell.load()->planner_cache.at("layer~a").usable_until, kT0 + 2 * kPlannerFailureBackoff);
  EXPECT_TRUE(fetcher.asked.empty());
}

// One layer over time: what a NeedPlanner asks, given the question in
// flight, the answer's freshness, failures with their backoff, and an older
// answer that a failure must not erase while it is usable.
TEST(OwnerCore, PlannerNeedsOverTime) {
  enum class Op { Need, Answer, Fail };
  struct Step {
    Duration at;
    Op op;
    uint64_t tag = 0;            // Answer: the answer's tag
    bool want_ask = false;       // Need: the planner is asked
    uint64_t want_tag = 0;       // after the round: the published answer's tag, 0 for none
    const char* want_failure = "";
    bool shown = true;           // the failure is still shown
  };
  const std::vector<Step> steps = {
      {0s, Op::Need, 0, true, 0, ""},
      {0s, Op::Need, 0, false, 0, ""},        // in flight
      {1s, Op::Answer, 1, false, 1, ""},
      {2s, Op::Need, 0, false, 1, ""},        // fresh
      {6s, Op::Need, 0, true, 1, ""},         // past fresh, still usable
      {6s, Op::Need, 0, false, 1, ""},
      {7s, Op::Fail, 0, false, 1, "awl decode"},  // the older answer stays
      {7500ms, Op::Need, 0, false, 1, "awl decode"},  // backoff
      {8s, Op::Need, 0, true, 1, "awl decode"},
      {9s, Op::Answer, 2, false, 2, ""},
      {70s, Op::Need, 0, true, 2, ""},       // answer 2 usable until 69 s, still in the entry
      {70s, Op::Fail, 0, false, 0, "resolved addr egress-denied"},
      {70500ms, Op::Need, 0, false, 0, "resolved addr egress-denied"},
      {71s, Op::Need, 0, true, 0, "resolved addr egress-denied", false},  // asked again
  };
  SnapshotCell cell;
  PlannerFetcher fetcher;
  OwnerCore core({false, nullptr, true}, cell, &fetcher, nullptr);
  for (const Step& st : steps) {
    const Instant now = kT0 + st.at;
    SCOPED_TRACE(std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(st.at).count()));
    fetcher.asked.clear();
    std::vector<OwnerMsg> batch;
    if (st.op == Op::Need) batch.emplace_back(NeedPlanner{"layer~t"});
    if (st.op == Op::Answer) core.planner_finished({"layer~t", allowance("layer~t", st.tag), ""}, now);
    if (st.op == Op::Fail) core.planner_finished({"layer~t", nullptr, st.want_failure}, now);
    core.process(batch, now);
    if (st.op == Op::Need) {
      EXPECT_EQ(fetcher.asked.size(), st.want_ask ? 1u : 0u);
    }
    SnapshotRef s = cell.load();
    if (st.want_tag == 0 && !*st.want_failure) {
      EXPECT_FALSE(s->planner_cache.count("layer~t"));
      continue;
    }
    ASSERT_TRUE(s->planner_cache.count("layer~t"));
    const PlannerCacheEntry& e = s->planner_cache.at("layer~t");
    EXPECT_EQ(e.failure, st.want_failure);
    if (st.want_tag == 0) {
      EXPECT_EQ(e.allowance, nullptr);
      EXPECT_EQ(now < e.usable_until, st.shown);
      continue;
    }
    ASSERT_NE(e.allowance, nullptr);
    EXPECT_EQ(e.allowance->layers.at("layer~t").ring_size, st.want_tag);
  }
  // An answer's lifetimes: fresh for a few seconds, usable up to a minute.
  core.planner_finished({"layer~t", allowance("layer~t", 3), ""}, kT0 + 80s);
  std::vector<OwnerMsg> none;
  EXPECT_TRUE(core.process(none, kT0 + 80s));
  const PlannerCacheEntry& e = cell.load()->planner_cache.at("layer~t");
  EXPECT_EQ(e.fresh_until, kT0 + 80s + kPlannerFresh);
  EXPECT_EQ(e.usable_until, kT0 + 80s + kPlannerUsable);
  EXPECT_LE(kPlannerFresh, 10s);
  EXPECT_LE(kPlannerUsable, 60s);
  EXPECT_GE(kPlannerFailureBackoff, 1s);
}

// Questions in flight and cached layers are bounded; a refused question is
// not counted as in flight.
TEST(OwnerCore, PlannerBounds) {
  SnapshotCell cell;
  PlannerFetcher fetcher;
  OwnerCore core({false, nullptr, true}, cell, &fetcher, nullptr);
  fetcher.accept_planner = false;
  std::vector<OwnerMsg> refused;
  refused.emplace_back(NeedPlanner{"layer~r"});
  core.process(refused, kT0);
  EXPECT_EQ(core.asking_planner_count(), 0u);

  fetcher.accept_planner = true;
  std::vector<OwnerMsg> batch;
  for (size_t i = 0; i <= kMaxPlannerAsking; ++i) batch.emplace_back(NeedPlanner{"layer~" + std::to_string(i)});
  core.process(batch, kT0);
  EXPECT_EQ(fetcher.asked.size(), kMaxPlannerAsking + 1);  // the refused one, then up to the bound
  EXPECT_EQ(core.asking_planner_count(), kMaxPlannerAsking);

  // Answers for more layers than the cache holds: the one that ends first goes.
  for (size_t i = 0; i <= kMaxPlannerCache; ++i) {
    const std::string layer = "cached~" + std::to_string(i);
    core.planner_finished({layer, allowance(layer, 1), ""}, kT0 + std::chrono::milliseconds(i));
  }
  std::vector<OwnerMsg> none;
  core.process(none, kT0 + 2s);
  SnapshotRef s = cell.load();
  EXPECT_EQ(s->planner_cache.size(), kMaxPlannerCache);
  EXPECT_FALSE(s->planner_cache.count("cached~0"));
  EXPECT_TRUE(s->planner_cache.count("cached~" + std::to_string(kMaxPlannerCache)));
}

// After an answer, the keys of its nodes that the owner lacks are fetched
// by keyId: each once, not those held or in flight, not ids past 7 bytes,
// at most kMaxPrefetchPerAnswer per answer; without a KDC none.
TEST(OwnerCore, PlannerAnswerPrefetchesNodeKeys) {
  SnapshotCell cell;
  PlannerFetcher fetcher;
  KdcClient kdc("kdc~test");
  kdc.insert_keyid({252, 3}, key(3));
  OwnerCore core({false, nullptr, true}, cell, &fetcher, &kdc);

  auto a = std::make_shared<PlannerAllowance>(*allowance("layer~a", 4, {{252, 1}, {253, 2}, {252, 3}, {253, 1ull << 56}}));
  a->layers["layer~b"] = a->layers["layer~a"];
  a->layers["layer~b"].nodes.push_back(LayerNode{9, {}, 0, 5, 253});
  core.planner_finished({"layer~a", a, ""}, kT0);
  EXPECT_EQ(fetcher.ids, (std::vector<KeyId>{{252, 1}, {253, 2}, {253, 5}}));
  EXPECT_EQ(core.fetching_id_count(), 3u);

  // In flight: the next answer does not ask again. Once stored, the keys
  // reach the snapshot.
  fetcher.ids.clear();
  core.planner_finished({"layer~a", a, ""}, kT0 + 6s);
  EXPECT_TRUE(fetcher.ids.empty());
  std::vector<KdcKeyEntry> got;
  got.push_back(KdcKeyEntry{"layer~n1", {252, 1}, key(7)});
  got.push_back(KdcKeyEntry{"layer~n2", {253, 2}, key(8)});
  core.kdc_finished(KdcOutcome{std::vector<KeyId>{{252, 1}, {253, 2}, {253, 5}}, std::move(got), ""}, kT0 + 6s);
  std::vector<OwnerMsg> none;
  ASSERT_TRUE(core.process(none, kT0 + 6s));
  SnapshotRef s = cell.load();
  EXPECT_EQ(s->by_keyid.at(KeyId{252, 1}), key(7));
  EXPECT_EQ(s->by_keyid.at(KeyId{253, 2}), key(8));
  EXPECT_EQ(core.fetching_id_count(), 0u);

  // A big answer: the bound per answer.
  fetcher.ids.clear();
  std::vector<KeyId> many;
  for (uint64_t i = 0; i < kMaxPrefetchPerAnswer + 10; ++i) many.push_back({252, 1000 + i});
  core.planner_finished({"layer~big", allowance("layer~big", 1, many), ""}, kT0 + 7s);
  EXPECT_EQ(fetcher.ids.size(), kMaxPrefetchPerAnswer);

  // Without a KDC client nothing is fetched.
  SnapshotCell cell2;
  PlannerFetcher fetcher2;
  OwnerCore no_kdc({false, nullptr, true}, cell2, &fetcher2, nullptr);
  no_kdc.planner_finished({"layer~a", a, ""}, kT0);
  EXPECT_TRUE(fetcher2.ids.empty());
}

}  // namespace
}  // namespace qz
