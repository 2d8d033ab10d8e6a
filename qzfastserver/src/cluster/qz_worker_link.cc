// A worker's view of the owner's lookups.
#include "qz_worker_link.h"

namespace qz {

// Commands waiting for a name ask on every step; the owner needs to hear it
// once, and again only if the message got lost (a full channel).
void WorkerOwnerLink::need_dns(const std::string& domain) {
  const Instant now = Clock::now();
  auto it = asked_.find(domain);
  if (it != asked_.end()) {
    if (now - it->second < kReask) return;
    it->second = now;
  } else {
    if (asked_.size() >= kMaxAsked) {
      // Forget the stale ones; the names still wanted come back.
      std::erase_if(asked_, [&](const auto& e) { return now - e.second >= kReask; });
      if (asked_.size() >= kMaxAsked) return;
    }
    asked_.emplace(domain, now);
  }
  OwnerMsg m = NeedDns{domain};
  owner_.try_send(m);  // full: asked again after kReask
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
