// A worker's view of the owner's lookups.
#include "qz_worker_link.h"

namespace qz {

// Commands waiting for a name or a key ask on every step; the owner needs
// to hear it once, and again only if the message got lost (a full channel).
bool WorkerOwnerLink::may_ask(std::unordered_map<std::string, Instant>& asked, const std::string& name) {
  const Instant now = Clock::now();
  auto it = asked.find(name);
  if (it != asked.end()) {
    if (now - it->second < kReask) return false;
    it->second = now;
    return true;
  }
  if (asked.size() >= kMaxAsked) {
    // Forget the stale ones; the names still wanted come back.
    std::erase_if(asked, [&](const auto& e) { return now - e.second >= kReask; });
    if (asked.size() >= kMaxAsked) return false;
  }
  asked.emplace(name, now);
  return true;
}

void WorkerOwnerLink::need_dns(const std::string& domain) {
  if (!may_ask(asked_, domain)) return;
  OwnerMsg m = NeedDns{domain};
  owner_.try_send(m);  // full: asked again after kReask
}

bool WorkerOwnerLink::use_type1(const std::string& domain) {
  if (!has_kdc_) return false;
  std::optional<uint8_t> type;
  if (snap_)
    if (auto it = snap_->enctype_overrides.find(domain); it != snap_->enctype_overrides.end()) type = it->second;
  if (!type && policy_) type = policy_->lookup(domain);
  return type.value_or(kEnctypeType1) == kEnctypeType1;
}

std::optional<KdcKeyChoice> WorkerOwnerLink::cached_key_by_domain(const std::string& domain) {
  if (!snap_) return std::nullopt;
  auto it = snap_->by_domain.find(domain);
  if (it == snap_->by_domain.end()) return std::nullopt;
  asked_key_.erase(domain);
  return KdcKeyChoice{it->second.second, it->second.first.clone()};
}

void WorkerOwnerLink::need_kdc_key_by_domain(const std::string& domain) {
  if (!may_ask(asked_key_, domain)) return;
  OwnerMsg m = NeedKdcKeyByDomain{domain};
  owner_.try_send(m);
}

std::optional<KdcKeyChoice> WorkerOwnerLink::cached_key_by_id(KeyId id) {
  if (!snap_) return std::nullopt;
  auto it = snap_->by_keyid.find(id);
  if (it == snap_->by_keyid.end()) return std::nullopt;
  return KdcKeyChoice{id, it->second.clone()};
}

// An answer past its freshness is still used while the owner asks for a
// newer one.
OwnerLink::PlannerView WorkerOwnerLink::planner(const std::string& layer, Instant now) {
  const PlannerCacheEntry* e = nullptr;
  if (snap_)
    if (auto it = snap_->planner_cache.find(layer); it != snap_->planner_cache.end()) e = &it->second;
  const bool usable = e && e->allowance && now < e->usable_until;
  if (!usable || now >= e->fresh_until) {
    if (may_ask(asked_planner_, layer)) {
      OwnerMsg m = NeedPlanner{layer};
      owner_.try_send(m);
    }
  }
  if (!usable) return {};
  return {e->allowance, now < e->fresh_until};
}

std::optional<std::string> WorkerOwnerLink::planner_failure(const std::string& layer, Instant now) {
  if (!snap_) return std::nullopt;
  auto it = snap_->planner_cache.find(layer);
  if (it == snap_->planner_cache.end() || it->second.allowance || it->second.failure.empty() ||
      now >= it->second.usable_until)
    return std::nullopt;
  return it->second.failure;
}

std::optional<SocketAddr> WorkerOwnerLink::cached_addr(const std::string& domain, Instant now) {
  if (auto a = SocketAddr::parse(domain)) return a;
  if (!snap_) return std::nullopt;
  auto it = snap_->dns_cache.find(domain);
  if (it == snap_->dns_cache.end() || it->second.expires <= now) return std::nullopt;
  asked_.erase(domain);
  return it->second.addr;
}

std::optional<std::string> WorkerOwnerLink::dns_failure(const std::string& domain, Instant now) {
  if (!snap_) return std::nullopt;
  auto it = snap_->dns_failures.find(domain);
  if (it == snap_->dns_failures.end() || it->second.until <= now) return std::nullopt;
  asked_.erase(domain);
  return it->second.text;
}

}  // namespace qz
