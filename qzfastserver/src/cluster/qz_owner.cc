// Owner batch processing and snapshot publication.
#include "qzfastserver/qz_owner.h"

#include <cstdio>

namespace qz {

// True for types 0–100, 251–253 and 255. For example, 250 and 254 give false and 252 gives true.
// process and prefetch callers never fetch other types.
bool kdc_fetchable_key_type(uint8_t t) { return t <= 100 || (t >= 251 && t <= 253) || t == 255; }

namespace {

// Whether key still waits out a failure at now; an ended wait is dropped.
template <class Map, class K>
bool backing_off(Map& m, const K& key, Instant now) {
  auto it = m.find(key);
  if (it == m.end()) return false;
  // A wait counts as ended at exactly its end instant. Ended waits are removed only when looked up
  // here, or when back_off evicts them.
  if (now < it->second) return true;
  m.erase(it);
  return false;
}

// Starts (or restarts) key's wait. A full table first drops an ended wait,
// else the one that ends first.
template <class Map, class K>
void back_off(Map& m, const K& key, Instant now, Duration wait = kKdcFailureBackoff, size_t cap = kMaxKdcBackoffs) {
  const Instant until = now + wait;
  if (auto it = m.find(key); it != m.end()) {
    it->second = until;
    return;
  }
  // The scan stops at the first ended wait in iteration order. If no wait has ended, it evicts the
  // smallest end instant, so the insert below never exceeds cap.
  if (m.size() >= cap) {
    auto victim = m.begin();
    for (auto it = m.begin(); it != m.end(); ++it) {
      if (it->second <= now) {
        victim = it;
        break;
      }
      if (it->second < victim->second) victim = it;
    }
    m.erase(victim);
  }
  m.emplace(key, until);
}

}  // namespace

// warn_ writes each line plus a newline to stderr and flushes at once, so a warning is never left
// waiting in a buffer.
OwnerCore::OwnerCore(Config cfg, SnapshotCell& cell, OwnerFetcher* fetcher, KdcClient* kdc)
    : cfg_(cfg), cell_(cell), fetcher_(fetcher), kdc_(kdc), warn_([](std::string_view line) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
      }) {}

// Precedence is a run-time override, then the configured policy, then kEnctypeType1 when neither
// names the domain.
uint8_t OwnerCore::enctype_for(const std::string& domain) const {
  if (auto it = overrides_.find(domain); it != overrides_.end()) return it->second;
  if (cfg_.policy)
    if (auto t = cfg_.policy->lookup(domain)) return *t;
  return kEnctypeType1;
}

// A domain already overridden is updated even at the cap; only new domains are refused there.
// origin names the calling command in the warning.
void OwnerCore::set_override(const std::string& domain, uint8_t enctype, const char* origin) {
  auto it = overrides_.find(domain);
  if (it != overrides_.end()) {
    it->second = enctype;
    return;
  }
  if (overrides_.size() >= kMaxEnctypeOverrides) {
    // The domain is not printed: it may name a customer.
    std::string line = "qz-server: enctype_overrides cap " + std::to_string(kMaxEnctypeOverrides) +
                       " reached; dropping new override for domain " + origin;
    warn_(line);
    return;
  }
  overrides_.emplace(domain, enctype);
}

// Clears the in-flight mark so a later need can ask again, and marks the tables dirty whatever the
// outcome. A success drops any recorded failure and caches the address with a TTL of at least
// kMinPublishedTtlSeconds, so a 0-second answer is still kept for that minimum.
void OwnerCore::dns_finished(const DnsOutcome& o, Instant now) {
  resolving_.erase(o.domain);
  dirty_ = true;
  if (o.addr) {
    dns_failures_.erase(o.domain);
    dns_cache_store(dns_cache_, o.domain, *o.addr, std::max(o.ttl_s, kMinPublishedTtlSeconds), now);
    return;
  }
  const Instant until = now + kDnsFailureBackoff;
  // A repeated failure only refreshes its text and end. Eviction below mirrors back_off but is
  // written out because each entry also holds the failure text.
  if (auto it = dns_failures_.find(o.domain); it != dns_failures_.end()) {
    it->second = DnsFailureEntry{o.failure, until};
    return;
  }
  if (dns_failures_.size() >= kMaxDnsFailures) {
    // Ended backoffs go first; otherwise the oldest failure (the earliest
    // end: every backoff is as long).
    auto victim = dns_failures_.begin();
    for (auto it = dns_failures_.begin(); it != dns_failures_.end(); ++it) {
      if (it->second.until <= now) {
        victim = it;
        break;
      }
      if (it->second.until < victim->second.until) victim = it;
    }
    dns_failures_.erase(victim);
  }
  dns_failures_.emplace(o.domain, DnsFailureEntry{o.failure, until});
}

// Every asked item leaves the in-flight set. An item with no matching entry in o.keys starts a
// backoff. When the whole request failed, o.keys is empty, so every item backs off.
// key_generation_ moves only when the KdcClient reports storing something.
void OwnerCore::kdc_finished(const KdcOutcome& o, Instant now) {
  bool stored = false;
  if (const auto* domains = std::get_if<std::vector<std::string>>(&o.asked)) {
    std::unordered_map<std::string_view, const KdcKeyEntry*> got;
    // Indexes views into o.keys, valid for this call. If two entries name the same domain, emplace
    // keeps the first.
    for (const KdcKeyEntry& e : o.keys) got.emplace(e.domain, &e);
    for (const std::string& d : *domains) {
      fetching_domains_.erase(d);
      auto e = got.find(d);
      if (e == got.end()) {
        back_off(kdc_backoff_domains_, d, now);
        continue;
      }
      kdc_backoff_domains_.erase(d);
      if (kdc_) stored |= kdc_->insert_domain(d, e->second->key_id, e->second->key);
    }
  } else {
    std::unordered_map<KeyId, const KdcKeyEntry*, KdcKeyIdHash> got;
    for (const KdcKeyEntry& e : o.keys) got.emplace(e.key_id, &e);
    for (const KeyId& id : std::get<std::vector<KeyId>>(o.asked)) {
      fetching_ids_.erase(id);
      auto e = got.find(id);
      if (e == got.end()) {
        back_off(kdc_backoff_ids_, id, now);
        continue;
      }
      kdc_backoff_ids_.erase(id);
      if (kdc_) stored |= kdc_->insert_keyid(id, e->second->key);
    }
  }
  if (stored) {
    ++key_generation_;
    dirty_ = true;
  }
}

// An empty batch publishes only when a finished callback left the tables dirty. The return value
// tells whether a snapshot was published.
bool OwnerCore::process(std::vector<OwnerMsg>& batch, Instant now) {
  if (batch.empty()) {
    if (!dirty_) return false;
    publish();
    return true;
  }
  std::vector<NeedDns*> dns;
  std::vector<NeedKdcKeyByDomain*> key_by_domain;
  std::vector<NeedKdcKeyById*> key_by_id;
  std::vector<NeedPlanner*> planner;
  std::vector<InjectKdcKey*> inject;
  std::vector<InstallSessionKey*> install;
  std::vector<SetDomainEnctype*> set_enctype;
  std::vector<DeleteSessionKeyByDomain*> del;
  // The pointers collected here point into batch, which must stay untouched until the round ends.
  // The final else compiles only for DeleteSessionKeyByDomain, so the variant holds no other kind.
  for (auto& m : batch) {
    std::visit(
        [&](auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, NeedDns>) dns.push_back(&v);
          else if constexpr (std::is_same_v<T, NeedKdcKeyByDomain>) key_by_domain.push_back(&v);
          else if constexpr (std::is_same_v<T, NeedKdcKeyById>) key_by_id.push_back(&v);
          else if constexpr (std::is_same_v<T, NeedPlanner>) planner.push_back(&v);
          else if constexpr (std::is_same_v<T, InjectKdcKey>) inject.push_back(&v);
          else if constexpr (std::is_same_v<T, InstallSessionKey>) install.push_back(&v);
          else if constexpr (std::is_same_v<T, SetDomainEnctype>) set_enctype.push_back(&v);
          else del.push_back(&v);
        },
        m);
  }

  // Starting from dirty_ lets changes made by the *_finished callbacks since the last round go out
  // with this one.
  bool must_publish = dirty_;

  // 1-3. Network needs, de-duplicated against the owner's tables and the
  // fetches in flight. An expired answer counts as missing; a name whose
  // failure backoff runs is not asked again yet. Only needs the fetcher
  // started are marked in flight, so nothing grows without one.
  if (fetcher_) {
    for (auto* n : dns) {
      if (auto it = dns_cache_.find(n->domain); it != dns_cache_.end() && now < it->second.expires) continue;
      if (auto it = dns_failures_.find(n->domain); it != dns_failures_.end() && now < it->second.until) continue;
      // A refused resolve leaves the name unmarked, so the worker's next need retries it.
      if (resolving_.count(n->domain) || !fetcher_->resolve(n->domain)) continue;
      resolving_.insert(n->domain);
    }
    // Keys: the KdcClient's tables are ahead of the snapshot until the
    // round's publication, so they decide what is missing.
    if (kdc_) {
      for (auto* n : key_by_domain) {
        // Only domains whose enctype is kEnctypeType1 need a key by domain. A domain overridden to
        // type 2, for example, is skipped.
        if (enctype_for(n->domain) != kEnctypeType1 || kdc_->cached(n->domain)) continue;
        if (fetching_domains_.count(n->domain) || backing_off(kdc_backoff_domains_, n->domain, now)) continue;
        // The owner caps its own in-flight set at kMaxKdcFetching as well as the fetcher's queue.
        if (fetching_domains_.size() >= kMaxKdcFetching || !fetcher_->fetch_key_by_domain(n->domain)) continue;
        fetching_domains_.insert(n->domain);
      }
    }
    if (kdc_ && cfg_.fetch_inbound_keys) {
      for (auto* n : key_by_id) {
        if (!kdc_fetchable_key_type(n->key_id.key_type) || kdc_->by_keyid().count(n->key_id)) continue;
        if (fetching_ids_.count(n->key_id) || backing_off(kdc_backoff_ids_, n->key_id, now)) continue;
        if (fetching_ids_.size() >= kMaxKdcFetching || !fetcher_->fetch_key_by_id(n->key_id)) continue;
        fetching_ids_.insert(n->key_id);
      }
    }
  }
  // 4. Injected inbound keys (dropped without a KDC).
  if (!inject.empty() && kdc_) {
    for (auto* m : inject) kdc_->insert_keyid(m->key_id, m->key);
    ++key_generation_;
    must_publish = true;
  }
  // 5. Session keys, then the overrides they carry.
  if (!install.empty()) {
    bool carried_override = false;
    if (kdc_) {
      for (auto* m : install) {
        if (m->domain) kdc_->insert(*m->domain, m->key_id, m->key);
        else kdc_->insert_keyid(m->key_id, m->key);
      }
    }
    for (auto* m : install) {
      if (m->domain && m->enctype) {
        set_override(*m->domain, *m->enctype, "(addServers)");
        carried_override = true;
      }
    }
    if (kdc_) {
      ++key_generation_;
      must_publish = true;
    } else if (carried_override) {
      must_publish = true;
    }
  }
  // 6. Run-time overrides.
  if (!set_enctype.empty()) {
    for (auto* m : set_enctype) set_override(m->domain, m->enctype, "(setDomainEncryptionType)");
    // Publishes even when set_override dropped a new domain at the cap.
    must_publish = true;
  }
  // 7. Deletions by domain.
  if (!del.empty()) {
    bool removed = false;
    for (auto* m : del) {
      if (kdc_ && kdc_->erase_domain(m->domain)) removed = true;
      overrides_.erase(m->domain);
    }
    if (removed) ++key_generation_;
    must_publish = true;
  }
  // 8. Planner questions, de-duplicated within the batch and against the
  // questions in flight.
  if (!planner.empty()) {
    // The set holds views into batch, so each domain is asked at most once per round. ask_planner
    // can set dirty_ through store_planner, which is why dirty_ is folded back in.
    std::unordered_set<std::string_view> asked;
    for (auto* n : planner)
      if (asked.insert(n->domain).second) ask_planner(n->domain, now);
    must_publish |= dirty_;
  }

  if (must_publish) publish();
  return must_publish;
}

// Without a planner, a "not configured" failure is stored with a kPlannerFailureBackoff window,
// and needs inside that window change nothing. With a planner, a fresh answer, an ask in flight, a
// running backoff, the kMaxPlannerAsking cap or a refusing fetcher all skip the ask.
void OwnerCore::ask_planner(const std::string& domain, Instant now) {
  auto it = planner_cache_.find(domain);
  if (!cfg_.planner) {
    // Published once per backoff, not on every need.
    if (it != planner_cache_.end() && !it->second.allowance && now < it->second.usable_until) return;
    store_planner(domain, PlannerCacheEntry{nullptr, std::string(kPlannerNotConfiguredText), now,
                                            now + kPlannerFailureBackoff},
                  now);
    return;
  }
  if (it != planner_cache_.end() && it->second.allowance && now < it->second.fresh_until) return;
  if (!fetcher_ || asking_planner_.count(domain) || backing_off(planner_backoff_, domain, now)) return;
  if (asking_planner_.size() >= kMaxPlannerAsking || !fetcher_->ask_planner(domain)) return;
  asking_planner_.insert(domain);
}

void OwnerCore::store_planner(const std::string& domain, PlannerCacheEntry e, Instant now) {
  dirty_ = true;
  if (auto it = planner_cache_.find(domain); it != planner_cache_.end()) {
    it->second = std::move(e);
    return;
  }
  // Eviction follows back_off's rule on usable_until: the first unusable entry found, else the one
  // that stops being usable first.
  if (planner_cache_.size() >= kMaxPlannerCache) {
    auto victim = planner_cache_.begin();
    for (auto it = planner_cache_.begin(); it != planner_cache_.end(); ++it) {
      if (it->second.usable_until <= now) {
        victim = it;
        break;
      }
      if (it->second.usable_until < victim->second.usable_until) victim = it;
    }
    planner_cache_.erase(victim);
  }
  planner_cache_.emplace(domain, std::move(e));
}

// Starts key fetches for the layer nodes of a new answer. It asks at most kMaxPrefetchPerAnswer
// new ids and stops once the in-flight set reaches kMaxKdcFetching. Ids already held, in flight or
// backing off are skipped.
void OwnerCore::prefetch_layer_keys(const PlannerAllowance& a, Instant now) {
  if (!kdc_ || !fetcher_) return;
  size_t asked = 0;
  for (const auto& [layer, la] : a.layers) {
    for (const LayerNode& n : la.nodes) {
      if (asked >= kMaxPrefetchPerAnswer || fetching_ids_.size() >= kMaxKdcFetching) return;
      // An id past 7 bytes cannot be asked for on the wire.
      if (n.kid >= (uint64_t{1} << 56)) continue;
      const KeyId id{n.kt, n.kid};
      if (kdc_->by_keyid().count(id) || fetching_ids_.count(id) || backing_off(kdc_backoff_ids_, id, now)) continue;
      if (!fetcher_->fetch_key_by_id(id)) return;  // the fetcher refuses the rest as well
      fetching_ids_.insert(id);
      ++asked;
    }
  }
}

// A success clears the backoff, caches the answer fresh until now+kPlannerFresh and usable until
// now+kPlannerUsable, then prefetches its keys. A failure always starts a backoff, bounded by
// kMaxPlannerCache entries.
void OwnerCore::planner_finished(const PlannerOutcome& o, Instant now) {
  asking_planner_.erase(o.domain);
  if (o.allowance) {
    planner_backoff_.erase(o.domain);
    store_planner(o.domain, PlannerCacheEntry{o.allowance, "", now + kPlannerFresh, now + kPlannerUsable}, now);
    prefetch_layer_keys(*o.allowance, now);
    return;
  }
  back_off(planner_backoff_, o.domain, now, kPlannerFailureBackoff, kMaxPlannerCache);
  auto it = planner_cache_.find(o.domain);
  if (it != planner_cache_.end() && it->second.allowance && now < it->second.usable_until) {
    // The older answer serves on until its end; the failure shows beside it.
    it->second.failure = o.failure;
    dirty_ = true;
    return;
  }
  store_planner(o.domain, PlannerCacheEntry{nullptr, o.failure, now, now + kPlannerFailureBackoff}, now);
}

void OwnerCore::publish() {
  // dirty_ is cleared before copying, so only later changes mark the next round.
  dirty_ = false;
  OwnerSnapshot s;
  s.dns_cache = dns_cache_;
  s.dns_failures = dns_failures_;
  s.planner_cache = planner_cache_;
  // The snapshot holds its own clones: it outlives later changes here. Keys
  // fetched by domain are in by_domain alone, so it is copied as it is.
  if (kdc_) {
    s.by_keyid.reserve(kdc_->by_keyid().size());
    for (const auto& [id, key] : kdc_->by_keyid()) s.by_keyid.emplace(id, key.clone());
    s.by_domain.reserve(kdc_->by_domain().size());
    for (const auto& [domain, e] : kdc_->by_domain())
      s.by_domain.emplace(domain, std::make_pair(e.key.clone(), e.key_id));
  }
  s.enctype_overrides = overrides_;
  s.key_generation = key_generation_;
  // Moves the snapshot into the cell. key_generation lets readers tell whether the key tables
  // changed since an earlier snapshot.
  cell_.publish(std::move(s));
}

}  // namespace qz
