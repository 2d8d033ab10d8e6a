// The owner's DNS lookups and key fetches.
#include "qz_owner_lookups.h"

#include <algorithm>

namespace qz {

// A planner answer holds at most 65,536 nodes of a few dozen bytes each.
constexpr size_t kMaxPlannerAnswerBytes = 4 * 1024 * 1024;

OwnerLookups::OwnerLookups(DnsResolver resolver, EgressPolicy egress, Limits limits, KdcClient* kdc,
                           std::string planner_domain)
    : resolver_(std::move(resolver)),
      egress_(egress),
      limits_(limits),
      kdc_(kdc),
      planner_domain_(std::move(planner_domain)) {}

// The ask starts empty. step_planner creates its DNS lookup on the next step.
bool OwnerLookups::ask_planner(const std::string& layer) {
  if (planner_domain_.empty() || planner_asks_.size() >= limits_.max_planner_in_flight) return false;
  planner_asks_.push_back(PlannerAsk{layer, std::nullopt, nullptr, std::nullopt});
  return true;
}

// Returns the collected outcomes and leaves the list empty for the next call.
std::vector<PlannerOutcome> OwnerLookups::take_planner_finished() { return std::exchange(planner_finished_, {}); }

void OwnerLookups::end_planner(PlannerAsk& a, std::shared_ptr<const PlannerAllowance> allowance,
                               std::string failure) {
  a.done = PlannerOutcome{a.layer, std::move(allowance), std::move(failure)};
}

// Runs two phases: first a lookup of planner_domain_, created lazily, then the "allow" exchange.
// It returns true only once end_planner has set a.done, and every failure ends the ask at once.
// The lookup is dropped once the exchange exists, so wake_at follows the exchange.
bool OwnerLookups::step_planner(PlannerAsk& a, Endpoint& ep, uint64_t unix_seconds, Instant now) {
  if (!a.ex) {
    if (!a.lookup) a.lookup.emplace(resolver_, planner_domain_, limits_.deadline);
    if (!a.lookup->step(ep, unix_seconds, now)) return false;
    const Result<SocketAddr, DnsError>& r = a.lookup->result();
    if (!r) {
      end_planner(a, nullptr, r.error().display());
      return true;
    }
    if (!egress_.allows(*r)) {
      end_planner(a, nullptr, kEgressDeniedText);
      return true;
    }
    auto req = planner_request(planner_domain_, a.layer, 0);
    if (!req) {
      end_planner(a, nullptr, to_string(req.error()));
      return true;
    }
    ExchangeOptions opts;
    opts.connect = ConnectPlan{planner_domain_, std::nullopt, now + limits_.deadline};
    opts.response_cap = kMaxPlannerAnswerBytes;
    a.ex = std::make_unique<RequestExchange>(*r, *req, now + limits_.deadline, std::move(opts));
    a.lookup.reset();
  }
  if (a.ex->step(ep, unix_seconds, now) != RequestExchange::Phase::Done) return false;
  ExchangeResult r = a.ex->take_result();
  a.ex.reset();
  if (!r) {
    // An error that is not a ConnectError is taken as a SendError.
    if (std::holds_alternative<ConnectError>(r.error())) end_planner(a, nullptr, "planner handshake failed");
    else end_planner(a, nullptr, "planner request: " + std::get<SendError>(r.error()).display());
    return true;
  }
  // One acceptance rule for every service answer: the DNS client's.
  if (auto accepted = accept_getip_command(r->command); !accepted) {
    end_planner(a, nullptr, accepted.error().text);
    return true;
  }
  // Starts as a decode failure, so a payload that is neither Bytes nor TempDataObject, or an
  // object that fails to encode, ends with kAwlDecodeText.
  Result<PlannerAllowance, AwlError> decoded = AwlError::NotMsgpack;
  if (const Bytes* b = std::get_if<Bytes>(&r->payload)) {
    decoded = decode_planner_answer(ByteView(*b));
  } else if (const TempDataObject* o = std::get_if<TempDataObject>(&r->payload)) {
    // Decoded responses carry raw bytes; an object is judged by its bytes.
    if (auto bytes = encode_object(*o)) decoded = decode_planner_answer(ByteView(*bytes));
  }
  if (!decoded) {
    end_planner(a, nullptr, std::string(kAwlDecodeText));
    return true;
  }
  end_planner(a, std::make_shared<const PlannerAllowance>(std::move(*decoded)), {});
  return true;
}

bool OwnerLookups::kdc_reachable() const {
  // Needs a known KDC address that the egress rules allow. kdc_may_queue also accepts an unknown
  // address, so needs can queue before step_kdc learns it.
  return kdc_ && kdc_->kdc_addr() && egress_.allows(*kdc_->kdc_addr());
}

// Needs that arrive while the KDC's address is still being learnt wait for
// it here (the first ones come right after the start); an address the
// egress rules refuse takes none.
bool OwnerLookups::kdc_may_queue() const {
  return kdc_ && (!kdc_->kdc_addr() || egress_.allows(*kdc_->kdc_addr()));
}

bool OwnerLookups::fetch_key_by_domain(const std::string& domain) {
  if (!kdc_may_queue() || pending_domains_.size() >= kMaxKdcFetching) return false;
  pending_domains_.push_back(domain);
  return true;
}

bool OwnerLookups::fetch_key_by_id(KeyId id) {
  if (!kdc_may_queue() || pending_ids_.size() >= kMaxKdcFetching) return false;
  pending_ids_.push_back(id);
  return true;
}

std::vector<KdcOutcome> OwnerLookups::take_kdc_finished() { return std::exchange(kdc_finished_, {}); }

// While the KDC address is unknown, a lookup of its domain starts once no lookup runs and
// kdc_startup_next_ has passed. A success sets the address and is reported through finish. A
// failure schedules a retry after startup_retry.
bool OwnerLookups::step_kdc(Endpoint& ep, uint64_t unix_seconds, Instant now) {
  bool activity = false;
  if (kdc_ && !kdc_->kdc_addr() && !kdc_startup_ && now >= kdc_startup_next_) {
    kdc_startup_.emplace(resolver_, kdc_->kdc_domain(), limits_.deadline);
    activity = true;
  }
  if (kdc_startup_ && kdc_startup_->step(ep, unix_seconds, now)) {
    if (const Result<SocketAddr, DnsError>& r = kdc_startup_->result()) {
      kdc_->set_kdc_addr(*r);
      finish(*kdc_startup_, now);
    } else {
      kdc_startup_next_ = now + limits_.startup_retry;
    }
    kdc_startup_.reset();
    activity = true;
  }
  // Queued items leave together: domains first, as outbound handshakes
  // wait on them.
  while (kdc_reachable() && kdc_fetches_.size() < limits_.max_kdc_running &&
         (!pending_domains_.empty() || !pending_ids_.empty())) {
    // Taking at least 1 keeps a max_kdc_items of 0 from looping forever. For example, 2500 queued
    // domains with max_kdc_items 1024 leave as requests of 1024, 1024 and 452, limited by
    // max_kdc_running. Each request carries one kind only, and ids wait until the domain queue is
    // empty.
    const size_t n = std::max<size_t>(limits_.max_kdc_items, 1);
    KdcQuery q;
    if (!pending_domains_.empty()) {
      std::vector<std::string> d;
      while (!pending_domains_.empty() && d.size() < n) {
        d.push_back(std::move(pending_domains_.front()));
        pending_domains_.pop_front();
      }
      q = std::move(d);
    } else {
      std::vector<KeyId> ids;
      while (!pending_ids_.empty() && ids.size() < n) {
        ids.push_back(pending_ids_.front());
        pending_ids_.pop_front();
      }
      q = std::move(ids);
    }
    kdc_fetches_.emplace_back(kdc_->kdc_domain(), *kdc_->kdc_addr(), std::move(q), limits_.deadline);
    activity = true;
  }
  for (size_t i = 0; i < kdc_fetches_.size();) {
    if (!kdc_fetches_[i].step(ep, unix_seconds, now)) {
      ++i;
      continue;
    }
    KdcOutcome o;
    o.asked = kdc_fetches_[i].query();
    auto r = kdc_fetches_[i].take_result();
    if (r) o.keys = std::move(*r);
    else o.failure = r.error().display();
    kdc_finished_.push_back(std::move(o));
    // i is not advanced after an erase, so the next fetch shifted into slot i is stepped in the
    // same pass.
    kdc_fetches_.erase(kdc_fetches_.begin() + static_cast<ptrdiff_t>(i));
    activity = true;
  }
  return activity;
}

bool OwnerLookups::resolve(const std::string& domain) {
  // The new lookup goes to the back and is only stepped once it is among the oldest max_running.
  if (lookups_.size() >= limits_.max_in_flight) return false;
  lookups_.emplace_back(resolver_, domain, limits_.deadline);
  return true;
}

// The egress rules can turn a resolved address into a failure. The TTL comes from the lookup
// itself; failing that, from the resolver cache's remaining lifetime rounded up (2.3 s gives 3);
// failing that, kMaxDnsTtlSeconds.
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
  // The custom DNS node's start-up lookup runs while its address is unknown, retrying every
  // startup_retry after a failure.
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
  activity |= step_kdc(ep, unix_seconds, now);
  // Finished asks are moved out and erased without advancing i, keeping the rest in order.
  for (size_t i = 0; i < planner_asks_.size();) {
    if (!step_planner(planner_asks_[i], ep, unix_seconds, now)) {
      ++i;
      continue;
    }
    planner_finished_.push_back(std::move(*planner_asks_[i].done));
    planner_asks_.erase(planner_asks_.begin() + static_cast<ptrdiff_t>(i));
    activity = true;
  }
  return activity;
}

std::vector<DnsOutcome> OwnerLookups::take_finished() { return std::exchange(finished_, {}); }

// Takes the earliest instant over running work. Only the first max_running lookups count, as the
// rest are not stepped. Instant::min means "step again now": an ask not yet started, or queued key
// fetches with a free request slot. Returns none when nothing waits.
std::optional<Instant> OwnerLookups::wake_at() const {
  std::optional<Instant> t;
  auto earlier = [&](Instant x) { t = t ? std::min(*t, x) : x; };
  for (size_t i = 0; i < lookups_.size() && i < limits_.max_running; ++i) earlier(lookups_[i].wake_at());
  if (startup_) earlier(startup_->wake_at());
  else if (resolver_.custom_unknown()) earlier(startup_next_);
  if (kdc_startup_) earlier(kdc_startup_->wake_at());
  else if (kdc_ && !kdc_->kdc_addr()) earlier(kdc_startup_next_);
  for (const KdcFetch& f : kdc_fetches_) earlier(f.wake_at());
  for (const PlannerAsk& a : planner_asks_) {
    if (a.ex) earlier(a.ex->wake_at());
    else if (a.lookup) earlier(a.lookup->wake_at());
    else earlier(Instant::min());
  }
  // Queued items start as soon as a request slot is free.
  if (kdc_reachable() && (!pending_domains_.empty() || !pending_ids_.empty()) &&
      kdc_fetches_.size() < limits_.max_kdc_running)
    earlier(Instant::min());
  return t;
}

}  // namespace qz
