// The owner's lookups: the OwnerFetcher that resolves the names workers
// need and fetches the KDC keys they miss, on the owner's own node, without
// ever blocking it. Private to the cluster.
//
// Each name becomes one DnsLookup over the owner's endpoint, with a
// deadline per exchange; at most max_in_flight are held and a name asked
// beyond that is dropped (the worker asks again). Only the oldest
// max_running of them talk to DNS nodes at a time, the rest wait their turn
// unstarted: a DNS node takes a bounded number of requests per peer, and
// the connection a bounded number of streams. Every address a lookup
// ends with must pass the deployment's egress rules, else the lookup fails
// with "resolved addr egress-denied". While the custom DNS node's address
// is unknown, a start-up lookup of it runs at once and again every
// startup_retry until it succeeds; so does a lookup of the KDC domain while
// the KdcClient's address is unknown.
//
// Key fetches are taken only once the KDC address is known and passes the
// egress rules. Queued domains (then keyIds) are sent together, at most
// max_kdc_items per getKeys request and max_kdc_running requests at a time;
// each request ends in one KdcOutcome naming everything it asked for.
//
// A planner question resolves the region's planner domain through the same
// resolver (its address must pass the egress rules), then runs one "allow"
// exchange (version 0) on a type-2 connection to the planner with
// limits.deadline, and ends in one PlannerOutcome: the decoded answer, the
// DNS failure's text, kEgressDeniedText, the text of a refusing command,
// kAwlDecodeText for an answer that does not decode, or the exchange's
// failure. At most max_planner_in_flight questions are held.
#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qzfastserver/qz_deploy.h"
#include "qzfastserver/qz_dns.h"
#include "qzfastserver/qz_kdc.h"
#include "qzfastserver/qz_owner.h"
#include "qzfastserver/qz_planner.h"

namespace qz {

inline constexpr const char* kEgressDeniedText = "resolved addr egress-denied";

class OwnerLookups final : public OwnerFetcher {
 public:
  struct Limits {
    size_t max_in_flight = 1024;
    Duration deadline = std::chrono::seconds(5);
    Duration startup_retry = std::chrono::seconds(30);
    size_t max_running = 32;
    size_t max_kdc_running = 4;  // getKeys requests at a time
    size_t max_kdc_items = 1024;   // items per request; its answer stays far below the cap
    size_t max_planner_in_flight = kMaxPlannerAsking;
  };

  // kdc: the KDC client whose address the start-up lookup fills in and
  // whose domain and address the key fetches use; null without a KDC.
  // planner_domain: the region's planner, empty without one (questions are
  // then refused).
  OwnerLookups(DnsResolver resolver, EgressPolicy egress, Limits limits, KdcClient* kdc = nullptr,
               std::string planner_domain = {});
  // The lookups point at the resolver inside.
  OwnerLookups(const OwnerLookups&) = delete;
  OwnerLookups& operator=(const OwnerLookups&) = delete;

  // Queues a lookup of domain, started by the next step; false when
  // max_in_flight lookups are already running.
  bool resolve(const std::string& domain) override;
  // Queue a key fetch, sent by the next step; false without a KDC client,
  // before its address is known, when the egress rules refuse it, or when
  // kMaxKdcFetching items of the kind already wait or run.
  bool fetch_key_by_domain(const std::string& domain) override;
  bool fetch_key_by_id(KeyId id) override;
  // Queues a planner question for layer, started by the next step; false
  // without a planner domain or when max_planner_in_flight are held.
  bool ask_planner(const std::string& layer) override;

  // Steps the start-up lookup and every lookup on ep at now. Returns whether
  // anything started or ended.
  bool step(Endpoint& ep, uint64_t unix_seconds, Instant now);
  // The lookups that ended since the last call, in the order they ended;
  // the start-up lookups' successes are among them.
  std::vector<DnsOutcome> take_finished();
  // The key fetches that ended since the last call, in the order they ended.
  std::vector<KdcOutcome> take_kdc_finished();
  // The planner questions that ended since the last call.
  std::vector<PlannerOutcome> take_planner_finished();

  bool busy() const {
    return !lookups_.empty() || startup_.has_value() || kdc_startup_.has_value() || !kdc_fetches_.empty() ||
           !pending_domains_.empty() || !pending_ids_.empty() || !planner_asks_.empty();
  }
  size_t planner_in_flight() const { return planner_asks_.size(); }
  size_t in_flight() const { return lookups_.size(); }
  size_t kdc_in_flight() const { return kdc_fetches_.size(); }
  // The latest instant step must run again if nothing arrives; none when
  // nothing waits.
  std::optional<Instant> wake_at() const;
  const DnsResolver& resolver() const { return resolver_; }

 private:
  void finish(const DnsLookup& l, Instant now);
  bool step_kdc(Endpoint& ep, uint64_t unix_seconds, Instant now);
  bool kdc_reachable() const;
  bool kdc_may_queue() const;
  struct PlannerAsk {
    std::string layer;
    std::optional<DnsLookup> lookup;     // the planner's address, first
    std::unique_ptr<RequestExchange> ex;  // then the "allow" exchange
    std::optional<PlannerOutcome> done;
  };
  bool step_planner(PlannerAsk& a, Endpoint& ep, uint64_t unix_seconds, Instant now);
  void end_planner(PlannerAsk& a, std::shared_ptr<const PlannerAllowance> allowance, std::string failure);

  DnsResolver resolver_;
  EgressPolicy egress_;
  Limits limits_;
  std::deque<DnsLookup> lookups_;  // oldest first
  std::optional<DnsLookup> startup_;
  Instant startup_next_ = Instant::min();
  std::vector<DnsOutcome> finished_;

  KdcClient* kdc_;
  std::optional<DnsLookup> kdc_startup_;
  Instant kdc_startup_next_ = Instant::min();
  std::deque<std::string> pending_domains_;
  std::deque<KeyId> pending_ids_;
  std::vector<KdcFetch> kdc_fetches_;
  std::vector<KdcOutcome> kdc_finished_;

  std::string planner_domain_;
  std::deque<PlannerAsk> planner_asks_;
  std::vector<PlannerOutcome> planner_finished_;
};

}  // namespace qz
