// The owner's message set and its single-writer state: encryption-type
// overrides, the published DNS cache and failures, the fetches in flight
// and snapshot publication. The key tables live in the KdcClient, which
// exists only when a KDC domain is configured. OwnerCore does no I/O and
// reads no clock; the owner thread feeds it batches and the outcomes of the
// fetches it asked for.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "qzfastserver/qz_enctype.h"
#include "qzfastserver/qz_kdc.h"
#include "qzfastserver/qz_keys.h"
#include "qzfastserver/qz_snapshot.h"

namespace qz {

struct NeedDns { std::string domain; };
struct NeedKdcKeyByDomain { std::string domain; };
struct NeedKdcKeyById { KeyId key_id; };
struct NeedPlanner { std::string domain; };
struct InjectKdcKey { KeyId key_id; Key32 key; };
struct InstallSessionKey {
  std::optional<std::string> domain;
  KeyId key_id;
  Key32 key;
  std::optional<uint8_t> enctype;
};
struct SetDomainEnctype { std::string domain; uint8_t enctype; };
struct DeleteSessionKeyByDomain { std::string domain; };

using OwnerMsg = std::variant<NeedDns, NeedKdcKeyByDomain, NeedKdcKeyById, NeedPlanner, InjectKdcKey,
                              InstallSessionKey, SetDomainEnctype, DeleteSessionKeyByDomain>;

inline constexpr size_t kMaxEnctypeOverrides = 65536;

// keyType values the owner may fetch from the KDC by keyId: 0-100, 251-253, 255.
bool kdc_fetchable_key_type(uint8_t key_type);

// Network fetches the owner starts for the workers' needs. Each returns
// whether it started one; a need that was not started (no client for it,
// the KDC address unknown or refused by the egress rules, too many in
// flight) is dropped and the worker asks again later. Every key fetch that
// was started ends in exactly one KdcOutcome that names it.
class OwnerFetcher {
 public:
  virtual ~OwnerFetcher() = default;
  virtual bool resolve(const std::string& domain) = 0;
  virtual bool fetch_key_by_domain(const std::string& domain) = 0;
  virtual bool fetch_key_by_id(KeyId id) = 0;
  // Starts the "allow" exchange for one layer; it ends in exactly one
  // PlannerOutcome that names the layer.
  virtual bool ask_planner(const std::string& domain) = 0;
};

// How one resolution the owner started ended: an address allowed by the
// egress rules with its TTL, or the text of the failure.
struct DnsOutcome {
  std::string domain;
  std::optional<SocketAddr> addr;
  uint64_t ttl_s = 0;
  std::string failure;
};

// How one getKeys fetch the owner started ended: what it asked for, the
// entries of the answer that were asked for, or the text of the failure.
struct KdcOutcome {
  KdcQuery asked;
  std::vector<KdcKeyEntry> keys;
  std::string failure;  // empty: the KDC answered
};

// How one planner question the owner started ended: the decoded answer,
// or the text of the failure.
struct PlannerOutcome {
  std::string domain;
  std::shared_ptr<const PlannerAllowance> allowance;
  std::string failure;
};

inline constexpr std::string_view kPlannerNotConfiguredText = "planner not configured";
// An answer is fresh this long: workers ask again once it is not. It stays
// usable this long, so that workers keep routing while a refresh runs or
// the planner is briefly unreachable.
inline constexpr Duration kPlannerFresh = std::chrono::seconds(5);
inline constexpr Duration kPlannerUsable = std::chrono::seconds(60);
// A layer whose question failed is not asked again for this long; its
// failure is published for as long.
inline constexpr Duration kPlannerFailureBackoff = std::chrono::seconds(1);
// Layers in the planner cache; a new layer past it evicts one that is no
// longer usable, else the one that ends first.
inline constexpr size_t kMaxPlannerCache = 1024;
// Planner questions in flight.
inline constexpr size_t kMaxPlannerAsking = 64;
// Layer-node keys one answer may have fetched; the rest wait for the next
// answer (every few seconds while the layer is in use).
inline constexpr size_t kMaxPrefetchPerAnswer = 256;

inline constexpr size_t kMaxDnsFailures = 4096;
// A name that failed is not asked again for this long; its failure is
// published for as long.
inline constexpr Duration kDnsFailureBackoff = std::chrono::seconds(1);
// Answers with a TTL below this are still published for this long, so that
// the requests waiting for them can use them once.
inline constexpr uint64_t kMinPublishedTtlSeconds = 1;
// Key fetches in flight, per kind (domains, keyIds).
inline constexpr size_t kMaxKdcFetching = 4096;
// A domain or keyId whose fetch failed, or whose answer lacked it, is not
// asked again for this long; at most kMaxKdcBackoffs of each kind wait.
inline constexpr Duration kKdcFailureBackoff = std::chrono::seconds(1);
inline constexpr size_t kMaxKdcBackoffs = 4096;

class OwnerCore {
 public:
  struct Config {
    bool fetch_inbound_keys = false;  // NeedKdcKeyById may trigger a fetch
    const EncryptionTypePolicy* policy = nullptr;
    // The deployment names a planner; without one every NeedPlanner is
    // answered with kPlannerNotConfiguredText.
    bool planner = false;
  };

  // kdc: the key tables when a KDC domain is configured, else null (keys
  // are then dropped). It outlives the core, which alone writes its tables.
  OwnerCore(Config cfg, SnapshotCell& cell, OwnerFetcher* fetcher = nullptr, KdcClient* kdc = nullptr);

  // Handles one batch at now: grouped by variant (arrival order kept within
  // each), groups in a fixed order; publishes one new snapshot if anything
  // changed, a key-management message asked for it, or lookup results
  // arrived since the last publication. An empty batch publishes only such
  // results. Returns whether it published.
  bool process(std::vector<OwnerMsg>& batch, Instant now);

  // A resolution ended. An address enters the DNS cache (a TTL of 0 is
  // published for kMinPublishedTtlSeconds); a failure is kept until the
  // backoff ends. Either clears the in-flight mark and is published by the
  // next process().
  void dns_finished(const DnsOutcome& o, Instant now);

  // A key fetch ended. Each item it asked for leaves the in-flight set; the
  // asked entries of an answer go into the KdcClient (by domain: by_domain
  // only; by keyId: by_keyid only) and, if any was stored, key_generation
  // increments once and the next process() publishes. An item the fetch
  // did not bring (failure, or absent from the answer) waits
  // kKdcFailureBackoff before it is asked again.
  void kdc_finished(const KdcOutcome& o, Instant now);

  // A planner question ended. An answer replaces the layer's entry (fresh
  // for kPlannerFresh, usable for kPlannerUsable) and the kt 252/253 keys
  // of its nodes that the KdcClient lacks are fetched by keyId (at most
  // kMaxPrefetchPerAnswer, none without a KdcClient). A failure is
  // published for kPlannerFailureBackoff, during which the layer is not
  // asked again, but an allowance still usable stays in the entry beside
  // it until its own end. Published by the next process().
  void planner_finished(const PlannerOutcome& o, Instant now);

  // Where the cap warning goes (standard error by default).
  void set_warn(std::function<void(std::string_view)> w) { warn_ = std::move(w); }

  uint64_t key_generation() const { return key_generation_; }
  size_t override_count() const { return overrides_.size(); }
  size_t resolving_count() const { return resolving_.size(); }
  size_t fetching_domain_count() const { return fetching_domains_.size(); }
  size_t fetching_id_count() const { return fetching_ids_.size(); }
  size_t asking_planner_count() const { return asking_planner_.size(); }

 private:
  void set_override(const std::string& domain, uint8_t enctype, const char* origin);
  uint8_t enctype_for(const std::string& domain) const;
  void publish();
  void ask_planner(const std::string& domain, Instant now);
  void store_planner(const std::string& domain, PlannerCacheEntry e, Instant now);
  void prefetch_layer_keys(const PlannerAllowance& a, Instant now);

  Config cfg_;
  SnapshotCell& cell_;
  OwnerFetcher* fetcher_;
  KdcClient* kdc_;
  std::function<void(std::string_view)> warn_;

  std::unordered_map<std::string, uint8_t> overrides_;
  uint64_t key_generation_ = 0;
  std::unordered_set<std::string> resolving_, fetching_domains_;
  // KeyIds come from inbound handshakes: hashed under a process key.
  std::unordered_set<KeyId, KdcKeyIdHash> fetching_ids_;
  std::unordered_map<std::string, Instant> kdc_backoff_domains_;
  std::unordered_map<KeyId, Instant, KdcKeyIdHash> kdc_backoff_ids_;
  DnsCacheMap dns_cache_;
  std::unordered_map<std::string, DnsFailureEntry> dns_failures_;
  // Lookup results not yet published.
  bool dirty_ = false;
  std::unordered_map<std::string, PlannerCacheEntry> planner_cache_;
  std::unordered_set<std::string> asking_planner_;
  // Layers whose last question failed: not asked again before this.
  std::unordered_map<std::string, Instant> planner_backoff_;
};

}  // namespace qz
