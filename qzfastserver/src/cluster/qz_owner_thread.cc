// The owner thread: drains the owner channel, runs the owner's own node
// with the DNS lookups and key fetches on it, and publishes snapshots.
#include <cxxabi.h>

#include <thread>

#include "qz_owner_lookups.h"
#include "qz_server_shared.h"
#include "qzfastserver/qz_owner.h"

namespace qz::cluster_detail {
namespace {

// The owner's idle wait between rounds once spinning is over.
constexpr auto kOwnerIdle = std::chrono::milliseconds(1);

void owner_main(OwnerArgs a) {
  auto& sh = *a.shared;
  const ServerConfig& cfg = *a.cfg;
  // Blocked key-management senders must not wait for an owner that is gone.
  struct CloseOnExit {
    BoundedChannel<OwnerMsg>& ch;
    ~CloseOnExit() { ch.close(); }
  } close_on_exit{sh.owner};

  Node node(std::move(a.sock), UniqueFd(), a.local, endpoint_config(cfg, kOwnerRateSeed));
  // The key tables' single home; declared first so that it outlives the
  // lookups and the core that use it.
  std::optional<KdcClient> kdc;
  if (cfg.kdc_domain) kdc.emplace(*cfg.kdc_domain);
  KdcClient* const kdc_ptr = kdc ? &*kdc : nullptr;
  OwnerLookups lookups(DnsResolver::for_deployment(cfg.deployment, cfg.custom_dns_domain), cfg.deployment.egress,
                       OwnerLookups::Limits{}, kdc_ptr);
  OwnerCore core({cfg.fetch_inbound_keys, &cfg.policy}, sh.snapshot, &lookups, kdc_ptr);
  // Planner questions plug in beside the lookups (OwnerFetcher).
  std::vector<OwnerMsg> batch;
  Instant last_activity = Clock::now();

  // One round: the node, the lookups' progress (their outcomes go to the
  // core), the channel, one publication covering both, then the lookups
  // the batch asked for start at once.
  while (!sh.stop.load(std::memory_order_acquire)) {
    IoStep s = node.step();
    node.endpoint().events().clear();  // the owner's own exchanges report to their callers
    const uint64_t unix_now = unix_seconds_now().value_or(0);
    Instant now = Clock::now();
    bool busy = lookups.step(node.endpoint(), unix_now, now);
    for (const DnsOutcome& o : lookups.take_finished()) core.dns_finished(o, now);
    for (const KdcOutcome& o : lookups.take_kdc_finished()) core.kdc_finished(o, now);

    const size_t got = sh.owner.drain(batch);
    if (core.process(batch, now)) sh.publications.fetch_add(1, std::memory_order_release);
    batch.clear();
    if (got && lookups.busy()) busy |= lookups.step(node.endpoint(), unix_now, now);
    if (lookups.busy()) node.flush();

    now = Clock::now();
    if (got || s.activity || busy) {
      last_activity = now;
    } else if (now - last_activity < kSpinWindow) {
      spin_hint();
    } else if (auto wake = lookups.wake_at()) {
      // Lookups in flight: their answers wake the owner as they arrive.
      if (*wake > now) node.wait(std::min<Duration>(kOwnerIdle, *wake - now));
    } else {
      std::this_thread::sleep_for(kOwnerIdle);
    }
  }
}

}  // namespace

void owner_thread(OwnerArgs a) {
  std::shared_ptr<QzRawServer::Shared> shared = a.shared;
  try {
    owner_main(std::move(a));
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    shared->faults.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace qz::cluster_detail
