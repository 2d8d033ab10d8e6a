// The owner thread: drains the owner channel, runs the owner's own node
// with the DNS lookups, key fetches and planner questions on it, and
// publishes snapshots. Idle, it blocks in the kernel until a message rings
// the channel's doorbell, a datagram arrives, a timer of the node or of a
// lookup is due, or the node stops.
#include <cxxabi.h>
#include <poll.h>

#include <thread>

#include "qz_owner_lookups.h"
#include "qz_server_shared.h"
#include "qzfastserver/qz_owner.h"

namespace qz::cluster_detail {
namespace {

// The longest idle wait: everything that needs the owner wakes it, this
// only bounds the cost of a wake-up that went missing.
constexpr auto kOwnerMaxIdle = std::chrono::seconds(5);
constexpr auto kNoDoorbellPoll = std::chrono::milliseconds(1);

// Sleeps until the doorbell rings, a socket is readable, the stop, or
// until (bounded by the node's next timer and kOwnerMaxIdle).
void wait_for_work(Node& node, BoundedChannel<OwnerMsg>& ch, int stop_wake, std::optional<Instant> until) {
  const Instant now = Clock::now();
  Duration timeout = kOwnerMaxIdle;
  // Compared before subtracting: "at once" is Instant::min().
  for (std::optional<Instant> t : {until, node.endpoint().next_deadline()}) {
    if (!t) continue;
    if (*t <= now) return;
    timeout = std::min<Duration>(timeout, *t - now);
  }
  const int bell = ch.arm_doorbell();
  if (bell < 0) {
    if (ch.size() != 0) return;  // messages wait
    // No eventfd could be made: look at the channel now and then.
    timeout = std::min<Duration>(timeout, kNoDoorbellPoll);
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count();
  const timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  // Negative descriptors (no egress socket) are skipped by ppoll.
  pollfd fds[4] = {{node.io().listen_fd(), POLLIN, 0},
                   {node.io().egress_fd(), POLLIN, 0},
                   {bell, POLLIN, 0},
                   {stop_wake, POLLIN, 0}};
  (void)::ppoll(fds, 4, &ts, nullptr);
  if (bell >= 0) ch.disarm_doorbell();
}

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
  const bool has_planner = cfg.deployment.use_planner && !cfg.deployment.planner_suffix.empty();
  OwnerLookups lookups(DnsResolver::for_deployment(cfg.deployment, cfg.custom_dns_domain), cfg.deployment.egress,
                       OwnerLookups::Limits{}, kdc_ptr, has_planner ? planner_domain(cfg.deployment) : std::string());
  OwnerCore core({cfg.fetch_inbound_keys, &cfg.policy, has_planner}, sh.snapshot, &lookups, kdc_ptr);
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
    for (const PlannerOutcome& o : lookups.take_planner_finished()) core.planner_finished(o, now);

    const size_t got = sh.owner.drain(batch);
    if (core.process(batch, now)) sh.published();
    batch.clear();
    if (got && lookups.busy()) busy |= lookups.step(node.endpoint(), unix_now, now);
    if (lookups.busy()) node.flush();

    now = Clock::now();
    if (got || s.activity || busy) {
      last_activity = now;
    } else if (now - last_activity < kSpinWindow) {
      spin_hint();
    } else {
      // Lookups in flight: their answers arrive on the node's socket.
      wait_for_work(node, sh.owner, sh.stop_wake.get(), lookups.wake_at());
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
