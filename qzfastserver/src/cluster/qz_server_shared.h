// What the cluster's threads share: the handle's state, the per-worker
// counters, and the helpers of both loops. Private to the cluster.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <sys/eventfd.h>
#include <unistd.h>

#include "qzfastserver/qz_server.h"
#include "qzfastserver/qz_node.h"

namespace qz {

// Wakes a worker that sleeps in the kernel when the owner publishes a
// snapshot, so that new keys and names reach it at once however long its
// idle wait. The owner writes the eventfd only for a worker that armed it,
// so publications to busy workers cost no system call.
class PublicationBell {
 public:
  // The worker is about to block having applied publication `seen`.
  // Returns the descriptor to wait on, or -1 when a newer publication is
  // already out (apply it instead of sleeping) or there is no eventfd.
  int arm(const std::atomic<uint64_t>& publications, uint64_t seen) {
    if (!fd_.valid()) return -1;
    // Pairs with ring(): either the owner sees the flag, or we see its
    // publication.
    armed_.store(true, std::memory_order_seq_cst);
    if (publications.load(std::memory_order_seq_cst) != seen) {
      armed_.store(false, std::memory_order_relaxed);
      return -1;
    }
    return fd_.get();
  }
  // The worker woke up. A ring that raced with the wake-up is consumed
  // here or costs one early return of the next wait.
  void disarm() {
    if (armed_.exchange(false, std::memory_order_acq_rel)) return;  // nobody rang
    uint64_t n;
    (void)!::read(fd_.get(), &n, sizeof n);
  }
  // The owner, after bumping the publication counter.
  void ring() {
    if (!armed_.load(std::memory_order_seq_cst)) return;
    if (!armed_.exchange(false, std::memory_order_acq_rel)) return;
    const uint64_t one = 1;
    (void)!::write(fd_.get(), &one, sizeof one);
  }

 private:
  std::atomic<bool> armed_{false};
  UniqueFd fd_{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
};

// One worker's counters and bell. Each worker writes its own slot on every
// round and Python reads them all, so a slot fills whole cache lines:
// workers never write to a line another worker writes.
struct alignas(64) WorkerCounters {
  std::atomic<uint64_t> established{0};  // entries in the worker's peer table
  std::atomic<uint64_t> spin_ns{0};      // time spent in idle spinning rounds
  std::atomic<uint64_t> busy_ns{0};      // time spent in rounds that did something
  std::atomic<uint64_t> applied{UINT64_MAX};  // the publication the worker applied last
  PublicationBell bell;
};
static_assert(sizeof(WorkerCounters) % 64 == 0);

struct QzRawServer::Shared {
  explicit Shared(uint32_t n) : worker_count(n), workers(new WorkerCounters[n]) {}
  std::atomic<bool> stop{false};
  // Readable once stop is set, so that no worker sleeps through it.
  UniqueFd stop_wake{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
  // Threads that ended by a fault (an exception); the node serves on.
  std::atomic<uint32_t> faults{0};
  // Bumped by the owner after each publication, so that workers look at the
  // snapshot only when it changed.
  std::atomic<uint64_t> publications{0};
  // A publication: the counter, then every sleeping worker's bell.
  void published() {
    publications.fetch_add(1, std::memory_order_seq_cst);
    for (uint32_t i = 0; i < worker_count; ++i) workers[i].bell.ring();
  }
  BoundedChannel<OwnerMsg> owner;
  BoundedChannel<LifecycleEvent> events;
  BoundedChannel<UnhandledDatagram> unhandled;
  SnapshotCell snapshot;
  const uint32_t worker_count;
  std::unique_ptr<WorkerCounters[]> workers;
};

namespace cluster_detail {

inline constexpr auto kSpinWindow = std::chrono::milliseconds(1);
// While handlers are polled on every step, a worker waits at most this
// long, so that one finished by another thread is noticed soon. Parked
// handlers need no such bound: their completion wakes the worker.
inline constexpr auto kBusyPoll = std::chrono::milliseconds(1);

// Tells the core we are spinning (frees the sibling hyperthread).
inline void spin_hint() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

EndpointConfig endpoint_config(const ServerConfig& cfg, uint64_t seed);

struct OwnerArgs {
  UniqueFd sock;
  SocketAddr local;
  std::shared_ptr<QzRawServer::Shared> shared;
  std::shared_ptr<const ServerConfig> cfg;
};

// The owner thread's body; a fault ends the thread and is counted.
void owner_thread(OwnerArgs a);

}  // namespace cluster_detail
}  // namespace qz
