// The owner's DNS lookups: the OwnerFetcher that resolves the names workers
// need, on the owner's own node, without ever blocking it. Private to the
// cluster.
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
// startup_retry until it succeeds.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "qzfastserver/qz_deploy.h"
#include "qzfastserver/qz_dns.h"
#include "qzfastserver/qz_owner.h"

namespace qz {

inline constexpr const char* kEgressDeniedText = "resolved addr egress-denied";

class OwnerLookups final : public OwnerFetcher {
 public:
  struct Limits {
    size_t max_in_flight = 1024;
    Duration deadline = std::chrono::seconds(5);
    Duration startup_retry = std::chrono::seconds(30);
    size_t max_running = 32;
  };

  OwnerLookups(DnsResolver resolver, EgressPolicy egress, Limits limits);
  // The lookups point at the resolver inside.
  OwnerLookups(const OwnerLookups&) = delete;
  OwnerLookups& operator=(const OwnerLookups&) = delete;

  // Queues a lookup of domain, started by the next step; false when
  // max_in_flight lookups are already running.
  bool resolve(const std::string& domain) override;
  // Keys and planner answers come with their own clients.
  bool fetch_key_by_domain(const std::string&) override { return false; }
  bool fetch_key_by_id(KeyId) override { return false; }
  bool ask_planner(const std::string&) override { return false; }

  // Steps the start-up lookup and every lookup on ep at now. Returns whether
  // anything started or ended.
  bool step(Endpoint& ep, uint64_t unix_seconds, Instant now);
  // The lookups that ended since the last call, in the order they ended;
  // the start-up lookup's success is among them.
  std::vector<DnsOutcome> take_finished();

  bool busy() const { return !lookups_.empty() || startup_.has_value(); }
  size_t in_flight() const { return lookups_.size(); }
  // The latest instant step must run again if nothing arrives; none when
  // nothing waits.
  std::optional<Instant> wake_at() const;
  const DnsResolver& resolver() const { return resolver_; }

 private:
  void finish(const DnsLookup& l, Instant now);

  DnsResolver resolver_;
  EgressPolicy egress_;
  Limits limits_;
  std::deque<DnsLookup> lookups_;  // oldest first
  std::optional<DnsLookup> startup_;
  Instant startup_next_ = Instant::min();
  std::vector<DnsOutcome> finished_;
};

}  // namespace qz
