// The owner's DNS lookups.
#include "qz_owner_lookups.h"

namespace qz {

OwnerLookups::OwnerLookups(DnsResolver resolver, EgressPolicy egress, Limits limits)
    : resolver_(std::move(resolver)), egress_(egress), limits_(limits) {}

bool OwnerLookups::resolve(const std::string& domain) {
  if (lookups_.size() >= limits_.max_in_flight) return false;
  lookups_.emplace_back(resolver_, domain, limits_.deadline);
  return true;
}

void OwnerLookups::finish(const DnsLookup& l, Instant now) {
  DnsOutcome o;
  o.domain = l.name();
  const Result<SocketAddr, DnsError>& r = l.result();
  if (!r) {
    o.failure = r.error().display();
  } else if (!egress_.allows(*r)) {
    o.failure = kEgressDeniedText;
  } else {
    o.addr = *r;
    if (l.ttl()) {
      o.ttl_s = *l.ttl();
    } else if (auto it = resolver_.cache().find(l.name()); it != resolver_.cache().end() && now < it->second.expires) {
      // From the resolver's cache: what is left of its lifetime, rounded up.
      o.ttl_s = static_cast<uint64_t>(
          std::chrono::ceil<std::chrono::seconds>(it->second.expires - now).count());
    } else {
      // A socket address, or a DNS node's own address: nothing expires it.
      o.ttl_s = kMaxDnsTtlSeconds;
    }
  }
  finished_.push_back(std::move(o));
}

bool OwnerLookups::step(Endpoint& ep, uint64_t unix_seconds, Instant now) {
  bool activity = false;
  if (!startup_ && resolver_.custom_unknown() && now >= startup_next_) {
    startup_.emplace(resolver_, *resolver_.custom_domain(), limits_.deadline);
    activity = true;
  }
  if (startup_ && startup_->step(ep, unix_seconds, now)) {
    const Result<SocketAddr, DnsError>& r = startup_->result();
    if (r) {
      // A custom domain given as a socket address is not learnt by the
      // resolution itself.
      if (!resolver_.custom_addr()) resolver_.set_custom_addr(*r);
      finish(*startup_, now);
    } else {
      startup_next_ = now + limits_.startup_retry;
    }
    startup_.reset();
    activity = true;
  }
  // A lookup that ends lets the next waiting one start in the same pass.
  for (size_t i = 0; i < lookups_.size() && i < limits_.max_running;) {
    if (!lookups_[i].step(ep, unix_seconds, now)) {
      ++i;
      continue;
    }
    finish(lookups_[i], now);
    lookups_.erase(lookups_.begin() + static_cast<ptrdiff_t>(i));
    activity = true;
  }
  return activity;
}

std::vector<DnsOutcome> OwnerLookups::take_finished() { return std::exchange(finished_, {}); }

std::optional<Instant> OwnerLookups::wake_at() const {
  std::optional<Instant> t;
  auto earlier = [&](Instant x) { t = t ? std::min(*t, x) : x; };
  for (size_t i = 0; i < lookups_.size() && i < limits_.max_running; ++i) earlier(lookups_[i].wake_at());
  if (startup_) earlier(startup_->wake_at());
  else if (resolver_.custom_unknown()) earlier(startup_next_);
  return t;
}

}  // namespace qz
