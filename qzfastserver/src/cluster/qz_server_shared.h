// What the cluster's threads share: the handle's state, the per-worker
// counters, and the helpers of both loops. Private to the cluster.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <sys/eventfd.h>

#include "qzfastserver/qz_server.h"
#include "qzfastserver/qz_node.h"

namespace qz {

// One worker's counters. Each worker writes its own slot on every round
// and Python reads them all, so a slot fills whole cache lines: workers never
// write to a line another worker writes.
struct alignas(64) WorkerCounters {
  std::atomic<uint64_t> established{0};  // entries in the worker's peer table
  std::atomic<uint64_t> spin_ns{0};      // time spent in idle spinning rounds
  std::atomic<uint64_t> busy_ns{0};      // time spent in rounds that did something
};
static_assert(sizeof(WorkerCounters) % 64 == 0);

struct QzRawServer::Shared {
  explicit Shared(uint32_t n) : workers(new WorkerCounters[n]) {}
  std::atomic<bool> stop{false};
  // Readable once stop is set, so that no worker sleeps through it.
  UniqueFd stop_wake{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
  // Threads that ended by a fault (an exception); the node serves on.
  std::atomic<uint32_t> faults{0};
  // Bumped by the owner after each publication, so that workers look at the
  // snapshot only when it changed.
  std::atomic<uint64_t> publications{0};
  BoundedChannel<OwnerMsg> owner;
  BoundedChannel<LifecycleEvent> events;
  BoundedChannel<UnhandledDatagram> unhandled;
  SnapshotCell snapshot;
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
