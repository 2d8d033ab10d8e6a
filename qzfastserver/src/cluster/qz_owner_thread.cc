// The owner thread: drains the owner channel, runs the owner's own node
// and publishes snapshots.
#include <cxxabi.h>

#include <thread>

#include "qz_server_shared.h"
#include "qzfastserver/qz_owner.h"

namespace qz::cluster_detail {
namespace {

void owner_main(OwnerArgs a) {
  auto& sh = *a.shared;
  // Blocked key-management senders must not wait for an owner that is gone.
  struct CloseOnExit {
    BoundedChannel<OwnerMsg>& ch;
    ~CloseOnExit() { ch.close(); }
  } close_on_exit{sh.owner};

  Node node(std::move(a.sock), UniqueFd(), a.local, endpoint_config(*a.cfg, kOwnerRateSeed));
  OwnerCore core({a.cfg->kdc_domain.has_value(), a.cfg->fetch_inbound_keys, &a.cfg->policy}, sh.snapshot);
  // DNS, KDC and planner fetches plug in here (OwnerFetcher) with their clients.
  std::vector<OwnerMsg> batch;
  Instant last_activity = Clock::now();

  while (!sh.stop.load(std::memory_order_acquire)) {
    IoStep s = node.step();
    node.endpoint().events().clear();  // the owner's own exchanges report to their callers
    const size_t got = sh.owner.drain(batch);
    if (got && core.process(batch)) sh.publications.fetch_add(1, std::memory_order_release);
    batch.clear();

    const Instant now = Clock::now();
    if (got || s.activity) {
      last_activity = now;
    } else if (now - last_activity < kSpinWindow) {
      spin_hint();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
