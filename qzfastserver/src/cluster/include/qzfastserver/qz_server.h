// QzRawServer: one running node. N worker threads share one UDP address
// (each with its own listening and egress socket) and one owner thread does
// everything that must stay off a worker's hot path: lookups, key tables,
// encryption-type overrides. The owner publishes an immutable snapshot that
// workers and Python read without locks; Python drives the cluster through
// non-blocking calls and the final shutdown.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "qzfastserver/qz_app_config.h"
#include "qzfastserver/qz_cert.h"
#include "qzfastserver/qz_channel.h"
#include "qzfastserver/qz_endpoint.h"
#include "qzfastserver/qz_enctype.h"
#include "qzfastserver/qz_keys.h"
#include "qzfastserver/qz_net.h"
#include "qzfastserver/qz_owner.h"
#include "qzfastserver/qz_server_config.h"
#include "qzfastserver/qz_snapshot.h"

namespace qz {

// The unhandled channel as Python sees it: datagrams and payload bytes
// waiting, and datagrams the workers dropped because it was full.
struct ForeignStats {
  size_t queued = 0;
  size_t bytes = 0;
  uint64_t dropped = 0;
};

class QzRawServer {
 public:
  // Opens every socket and starts the owner and worker threads. On failure
  // nothing is left open or running.
  static std::variant<std::unique_ptr<QzRawServer>, IoError> start(ServerConfig cfg);
  ~QzRawServer();
  QzRawServer(const QzRawServer&) = delete;
  QzRawServer& operator=(const QzRawServer&) = delete;

  // Sets the stop flag and joins the workers (in order), then the owner.
  // Idempotent.
  void shutdown();

  std::optional<LifecycleEvent> poll_event();
  std::optional<UnhandledDatagram> poll_unhandled_datagram();
  ForeignStats unhandled_stats() const;
  // Sends from worker's listening socket; InvalidInput past the last worker.
  std::optional<IoError> send_raw(uint32_t worker, const SocketAddr& dst, std::span<const uint8_t> data) const;

  // Key management: messages to the owner. try_* never waits; the plain
  // forms wait for room in the owner channel. A closed channel drops.
  bool try_post(OwnerMsg& msg);
  void post(OwnerMsg msg);

  std::optional<Key32> get_key_by_id(KeyId id) const;
  std::optional<Key32> get_key_by_domain(const std::string& domain) const;
  SnapshotRef snapshot() const;

  const std::optional<std::string>& kdc_domain() const { return kdc_domain_; }
  const std::optional<std::string>& second_kdc_domain() const { return second_kdc_domain_; }
  // (sum of the workers' peer-table sizes, workers x capacity saturating).
  std::pair<uint64_t, uint64_t> inbound_load_metrics() const;
  uint32_t worker_count() const { return static_cast<uint32_t>(listen_fds_.size()); }
  // Time the worker spent in idle spinning rounds (the first millisecond
  // after activity), for telling work from waiting in CPU figures.
  Duration idle_spin(uint32_t worker) const;
  // Time the worker spent in rounds that received, sent or handed over
  // something.
  Duration busy(uint32_t worker) const;
  // Whether the worker applied the owner's latest snapshot.
  bool worker_up_to_date(uint32_t worker) const;
  // Worker and owner threads that ended by a fault. A faulted worker's
  // flows go to the other workers; a faulted owner answers no more Needs.
  uint32_t thread_faults() const;
  const SocketAddr& local_addr() const { return bind_; }

  struct Shared;

 private:
  QzRawServer() = default;

  std::shared_ptr<Shared> shared_;
  std::thread owner_;
  std::vector<std::thread> workers_;
  std::vector<UniqueFd> listen_fds_;  // duplicates for send_raw
  std::optional<std::string> kdc_domain_, second_kdc_domain_;
  uint64_t session_capacity_ = kSessionCapacityPerWorker;
  SocketAddr bind_;
  std::shared_ptr<AppHooks> hooks_;
};

}  // namespace qz
