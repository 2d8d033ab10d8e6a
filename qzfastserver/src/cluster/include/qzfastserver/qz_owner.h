// The owner's message set and its single-writer state: key tables,
// encryption-type overrides and snapshot publication. OwnerCore does no
// I/O; the owner thread (qz_server) feeds it batches and runs the network
// fetches it asks for.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "qzfastserver/qz_enctype.h"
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

// Network fetches the owner starts for the workers' needs. The DNS, KDC and
// planner clients implement this; until then requests are only recorded.
class OwnerFetcher {
 public:
  virtual ~OwnerFetcher() = default;
  virtual void resolve(const std::string& domain) = 0;
  virtual void fetch_key_by_domain(const std::string& domain) = 0;
  virtual void fetch_key_by_id(KeyId id) = 0;
  virtual void ask_planner(const std::string& domain) = 0;
};

class OwnerCore {
 public:
  struct Config {
    bool has_kdc = false;             // a KDC domain was configured
    bool fetch_inbound_keys = false;  // NeedKdcKeyById may trigger a fetch
    const EncryptionTypePolicy* policy = nullptr;
  };

  OwnerCore(Config cfg, SnapshotCell& cell, OwnerFetcher* fetcher = nullptr);

  // Handles one batch: grouped by variant (arrival order kept within each),
  // groups in a fixed order; publishes one new snapshot if anything changed
  // or a key-management message asked for it. Returns whether it published.
  bool process(std::vector<OwnerMsg>& batch);

  // Where the cap warning goes (standard error by default).
  void set_warn(std::function<void(std::string_view)> w) { warn_ = std::move(w); }

  uint64_t key_generation() const { return key_generation_; }
  size_t override_count() const { return overrides_.size(); }

 private:
  void set_override(const std::string& domain, uint8_t enctype, const char* origin);
  uint8_t enctype_for(const std::string& domain) const;
  void publish();

  Config cfg_;
  SnapshotCell& cell_;
  OwnerFetcher* fetcher_;
  std::function<void(std::string_view)> warn_;

  std::unordered_map<KeyId, Key32, KeyIdHash> by_keyid_;
  std::unordered_map<std::string, KeyId> domain_keyid_;
  std::unordered_map<std::string, uint8_t> overrides_;
  uint64_t key_generation_ = 0;
  std::unordered_set<std::string> resolving_, fetching_domains_;
  std::unordered_set<KeyId, KeyIdHash> fetching_ids_;
  // The DNS and planner caches arrive with their clients; kept so that
  // publishing carries them forward unchanged.
  std::unordered_map<std::string, DnsCacheEntry> dns_cache_;
  std::unordered_map<std::string, PlannerCacheEntry> planner_cache_;
};

}  // namespace qz
