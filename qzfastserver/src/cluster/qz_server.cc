// Cluster start, worker loop, shutdown.
#include "qzfastserver/qz_server.h"

#include "qz_server_shared.h"
#include "qz_worker_link.h"

#include "qzfastserver/qz_node.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

namespace qz {

namespace cluster_detail {

EndpointConfig endpoint_config(const ServerConfig& cfg, uint64_t seed) {
  EndpointConfig ec;
  ec.served_domains = {cfg.served_domain};
  ec.identity = cfg.identity;
  ec.cookie_secret = cfg.cookie_secret.clone();
  ec.rate_seed = seed;
  ec.unix_now = unix_seconds_now().value_or(0);
  ec.peer_capacity = cfg.session_capacity;
  ec.transport = TransportConfig::from_env();
  return ec;
}

}  // namespace cluster_detail

using namespace cluster_detail;

namespace {

// Sleeps until a socket is readable, the endpoint's or the application's
// next timer, the application's wake-up, a publication newer than `seen`,
// or the stop; or at most kBusyPoll while the application polls handlers on
// every step, else at most idle.
void wait_for_work(Node& node, const WorkerApp* app, QzRawServer::Shared& sh, PublicationBell& bell, uint64_t seen,
                   Duration idle) {
  Duration timeout = app && app->polls_pending() ? kBusyPoll : idle;
  const Instant now = Clock::now();
  for (std::optional<Instant> d : {node.endpoint().next_deadline(), app ? app->next_timer() : std::nullopt}) {
    if (!d) continue;
    if (*d <= now) return;
    timeout = std::min(timeout, *d - now);
  }
  const int bell_fd = bell.arm(sh.publications, seen);
  if (bell_fd < 0 && sh.publications.load(std::memory_order_acquire) != seen) return;
  const auto ns = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count());
  const timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  // Negative descriptors (no egress socket, no wake-up) are skipped by ppoll.
  pollfd fds[5] = {{node.io().listen_fd(), POLLIN, 0},
                   {node.io().egress_fd(), POLLIN, 0},
                   {app ? app->wake_fd() : -1, POLLIN, 0},
                   {sh.stop_wake.get(), POLLIN, 0},
                   {bell_fd, POLLIN, 0}};
  (void)::ppoll(fds, 5, &ts, nullptr);
  if (bell_fd >= 0) bell.disarm();
}

struct WorkerArgs {
  uint32_t index;
  UniqueFd listen, egress;
  SocketAddr local;
  std::shared_ptr<QzRawServer::Shared> shared;
  std::shared_ptr<const ServerConfig> cfg;
  AppHooks* hooks;  // owned by the handle, released after the workers end
  int listen_dup;   // the handle's duplicate of listen (for send_raw)
};

constexpr size_t kMaxWaitingKeys = 4096;

// The worker's view of the owner's key tables: which inbound keys it asked
// for, and which values it installed from snapshots. A snapshot value
// replaces whatever the handshake table holds under its keyId, so a key
// replaced under the same keyId stops authenticating with its old value.
// Keys given at start are never evicted by a snapshot: when the snapshot
// drops a keyId that was given at start, the start value comes back.
struct WorkerKeys {
  std::unordered_map<KeyId, Key32, KeyIdHash> at_start;
  std::unordered_map<KeyId, Key32, KeyIdHash> from_snapshot;  // as installed
  std::unordered_set<KeyId, KeyIdHash> waiting;
  std::optional<uint64_t> generation;

  void install_start_keys(ServerHandshakeContext& hs, const std::vector<std::pair<KeyId, Key32>>& keys) {
    for (const auto& [id, key] : keys) {
      hs.install_kdc_key(id, key);
      at_start.insert_or_assign(id, key.clone());
    }
  }

  void flush_needs(Endpoint& ep, BoundedChannel<OwnerMsg>& owner) {
    for (auto& [id, seen] : ep.take_missing_keys()) {
      OwnerMsg m = NeedKdcKeyById{id};
      owner.try_send(m);  // full: the worker asks again when it still needs it
      if (waiting.size() < kMaxWaitingKeys) waiting.insert(id);
    }
  }

  void install(ServerHandshakeContext& hs, KeyId id, const Key32& key) {
    auto it = from_snapshot.find(id);
    if (it != from_snapshot.end() && it->second == key) return;
    hs.install_kdc_key(id, key);
    from_snapshot.insert_or_assign(id, key.clone());
  }

  void evict(ServerHandshakeContext& hs, KeyId id) {
    if (auto s = at_start.find(id); s != at_start.end())
      hs.install_kdc_key(id, s->second);
    else
      hs.evict_kdc_key(id);
  }

  void apply(Endpoint& ep, const OwnerSnapshot& snap) {
    ServerHandshakeContext& hs = ep.handshake_context();
    for (auto it = waiting.begin(); it != waiting.end();) {
      auto k = snap.by_keyid.find(*it);
      if (k == snap.by_keyid.end()) {
        ++it;
        continue;
      }
      install(hs, *it, k->second);
      it = waiting.erase(it);
    }
    if (generation == snap.key_generation) return;
    for (const auto& [id, key] : snap.by_keyid) install(hs, id, key);
    for (auto it = from_snapshot.begin(); it != from_snapshot.end();) {
      if (snap.by_keyid.count(it->first)) {
        ++it;
        continue;
      }
      evict(hs, it->first);
      it = from_snapshot.erase(it);
    }
    generation = snap.key_generation;
  }
};

void worker_main(WorkerArgs a) {
  auto& sh = *a.shared;
  const ServerConfig& cfg = *a.cfg;
  // Per-worker seed of the first-contact rate limiter.
  const uint64_t seed = (uint64_t{a.index} + 1) * 0x9E3779B97F4A7C15ull;
  Node node(std::move(a.listen), std::move(a.egress), a.local, endpoint_config(cfg, seed));
  Endpoint& ep = node.endpoint();
  WorkerKeys keys;
  keys.install_start_keys(ep.handshake_context(), cfg.kdc_inbound_keys);
  ep.set_type2_peer_set(cfg.type2_peer_domains);
  ep.set_legacy_enabled(true);
  static const AppConfig kNoRoutes;
  // Declared after the node: destroyed first, on this thread.
  WorkerOwnerLink link(sh.owner, cfg.deployment, &cfg.policy, cfg.kdc_domain.has_value());
  std::unique_ptr<WorkerApp> app = a.hooks ? a.hooks->start_worker(a.index, cfg.app ? *cfg.app : kNoRoutes) : nullptr;
  if (app) app->set_owner_link(&link);
  uint64_t seen_publication = UINT64_MAX;  // apply the first snapshot too
  Instant last_activity = Clock::now();

  auto hand_over = [&]() {
    bool moved = false;
    while (!ep.events().empty()) {
      LifecycleEvent ev = std::move(ep.events().front());
      ep.events().pop_front();
      ev.worker = a.index;
      sh.events.try_send(ev);  // full: dropped
      moved = true;
    }
    while (auto d = ep.legacy().pop()) {
      d->worker = a.index;
      sh.unhandled.try_send(*d);  // full in count or bytes: dropped, counted by the channel
      moved = true;
    }
    // Until the next hand-over the endpoint keeps only what the channel has
    // room for: the rest is dropped before it is copied.
    const auto room = sh.unhandled.room();
    ep.legacy().limit_to(room.count, room.bytes);
    sh.unhandled.count_refused(ep.legacy().take_new_drops());
    sh.workers[a.index].established.store(ep.peer_count(), std::memory_order_relaxed);
    return moved;
  };

  // One node step: I/O, the application's work, and what it queued goes out.
  auto step = [&]() {
    IoStep s = node.step();
    if (s.error) return s;
    if (app) {
      app->step(ep, Clock::now());
      IoStep f = node.flush();
      s.activity |= f.activity;
    }
    return s;
  };

  while (!sh.stop.load(std::memory_order_acquire)) {
    const Instant round_start = Clock::now();
    IoStep s = step();
    keys.flush_needs(ep, sh.owner);
    if (const uint64_t pub = sh.publications.load(std::memory_order_acquire); pub != seen_publication) {
      seen_publication = pub;
      SnapshotRef snap = sh.snapshot.load();
      keys.apply(ep, *snap);
      link.refresh(std::move(snap));
      sh.workers[a.index].applied.store(pub, std::memory_order_release);
    }
    // What the endpoint queued before a failing socket call still goes to
    // Python.
    const bool moved = hand_over();
    if (s.error) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }

    const Instant now = Clock::now();
    if (s.activity || moved) {
      last_activity = now;
      sh.workers[a.index].busy_ns.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(now - round_start).count(),
                                    std::memory_order_relaxed);
    } else if (now - last_activity < kSpinWindow) {
      spin_hint();
      sh.workers[a.index].spin_ns.fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(now - round_start).count(),
                                    std::memory_order_relaxed);
    } else {
      wait_for_work(node, app.get(), sh, sh.workers[a.index].bell, seen_publication, cfg.idle_wait);
    }
  }

  // Drain: no new peers and no new requests; requests in flight are
  // answered (and their answers acknowledged) within the grace period, then
  // every connection closes and the closes leave.
  if (cfg.drain_grace > Duration::zero()) {
    const Instant deadline = Clock::now() + cfg.drain_grace;
    ep.set_closing();
    while (app && app->busy() && Clock::now() < deadline) {
      IoStep s = step();
      hand_over();
      if (!s.activity) node.wait(kBusyPoll);
    }
    ep.close_all(0, "server stopping", Clock::now());
    node.flush();
    // Once every close went out the node may go: lingering in the closing
    // period would only answer peers still talking, and an idle peer (a
    // client that is not stepping) would hold the stop for the whole grace.
    while (ep.has_connections() && !ep.closes_sent() && Clock::now() < deadline) {
      IoStep s = step();
      hand_over();
      if (!s.activity) node.wait(std::chrono::milliseconds(1));
    }
    hand_over();
  }
}

// Takes a faulted worker's listening socket out of the port's reuse group,
// so the kernel hands its flows to the workers still running: the handle's
// duplicate, the socket's last reference, becomes an unbound socket in
// place (send_raw may use the number at any time; dup2 swaps atomically).
void retire_listen_socket(int listen_dup) {
  if (listen_dup < 0) return;
  const int fresh = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fresh < 0) return;
  (void)::dup3(fresh, listen_dup, O_CLOEXEC);
  ::close(fresh);
}

// A fault (an exception) ends this thread only; the node keeps serving on
// the others and the fault itself is discarded.
void worker_thread(WorkerArgs a) {
  std::shared_ptr<QzRawServer::Shared> shared = a.shared;
  const int listen_dup = a.listen_dup;
  try {
    worker_main(std::move(a));
  } catch (abi::__forced_unwind&) {
    throw;  // a thread being ended (pthread_exit during interpreter exit) must unwind
  } catch (...) {
    retire_listen_socket(listen_dup);
    shared->faults.fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

std::variant<std::unique_ptr<QzRawServer>, IoError> QzRawServer::start(ServerConfig cfg_in) {
  if (cfg_in.workers == 0) return IoError{EINVAL, "workers must be >= 1"};
  auto cfg = std::make_shared<ServerConfig>(std::move(cfg_in));
  const SocketAddr bind = SocketAddr::from_v6(cfg->bind.to_v6());
  const SocketAddr ip_only = bind.with_port(0);

  std::vector<UniqueFd> listens, egresses;
  for (uint32_t i = 0; i < cfg->workers; ++i) {
    auto l = open_socket(bind, true);
    if (auto* e = std::get_if<IoError>(&l)) return *e;
    auto g = open_socket(ip_only, false);
    if (auto* e = std::get_if<IoError>(&g)) return *e;
    listens.push_back(std::move(std::get<UniqueFd>(l)));
    egresses.push_back(std::move(std::get<UniqueFd>(g)));
  }
  auto owner_sock = open_socket(ip_only, false);
  if (auto* e = std::get_if<IoError>(&owner_sock)) return *e;
  auto owner_local = qz::local_addr(std::get<UniqueFd>(owner_sock).get());
  if (auto* e = std::get_if<IoError>(&owner_local)) return *e;

  std::unique_ptr<QzRawServer> srv(new QzRawServer());
  srv->shared_ = std::make_shared<Shared>(cfg->workers);
  srv->kdc_domain_ = cfg->kdc_domain;
  srv->second_kdc_domain_ = cfg->second_kdc_domain;
  srv->session_capacity_ = cfg->session_capacity;
  srv->bind_ = cfg->bind;
  // Only the handle holds the hooks, so they are released where the handle
  // is dropped (the Python layer does that with the interpreter held).
  srv->hooks_ = std::move(cfg->hooks);

  try {
    srv->owner_ = std::thread(owner_thread, OwnerArgs{std::move(std::get<UniqueFd>(owner_sock)),
                                                    std::get<SocketAddr>(owner_local), srv->shared_, cfg});
  } catch (const std::system_error& e) {
    return IoError{e.code().value()};
  }
  // Named by the spawner so the name is in place before start returns.
  pthread_setname_np(srv->owner_.native_handle(), "qz-owner");

  for (uint32_t i = 0; i < cfg->workers; ++i) {
    UniqueFd dup(::fcntl(listens[i].get(), F_DUPFD_CLOEXEC, 3));
    if (!dup.valid()) {
      IoError err{errno};
      srv->shutdown();
      return err;
    }
    auto local = qz::local_addr(listens[i].get());
    try {
      srv->workers_.emplace_back(worker_thread, WorkerArgs{i, std::move(listens[i]), std::move(egresses[i]),
                                                           std::get_if<SocketAddr>(&local) ? std::get<SocketAddr>(local) : bind,
                                                           srv->shared_, cfg, srv->hooks_.get(), dup.get()});
    } catch (const std::system_error& e) {
      srv->shutdown();
      return IoError{e.code().value()};
    }
    const std::string name = "qz-worker-" + std::to_string(i);
    pthread_setname_np(srv->workers_.back().native_handle(), name.c_str());
    srv->listen_fds_.push_back(std::move(dup));
  }
  return srv;
}

QzRawServer::~QzRawServer() { shutdown(); }

std::optional<LifecycleEvent> QzRawServer::poll_event() { return shared_->events.try_recv(); }
std::optional<UnhandledDatagram> QzRawServer::poll_unhandled_datagram() { return shared_->unhandled.try_recv(); }
ForeignStats QzRawServer::unhandled_stats() const {
  return {shared_->unhandled.size(), shared_->unhandled.bytes(), shared_->unhandled.refused()};
}
bool QzRawServer::try_post(OwnerMsg& msg) { return shared_->owner.try_send(msg); }
void QzRawServer::post(OwnerMsg msg) { shared_->owner.send(std::move(msg)); }
SnapshotRef QzRawServer::snapshot() const { return shared_->snapshot.load(); }

void QzRawServer::shutdown() {
  if (!shared_) return;
  shared_->stop.store(true, std::memory_order_release);
  const uint64_t one = 1;
  (void)!::write(shared_->stop_wake.get(), &one, sizeof one);
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  if (owner_.joinable()) owner_.join();
  workers_.clear();
  listen_fds_.clear();
}

std::optional<IoError> QzRawServer::send_raw(uint32_t worker, const SocketAddr& dst,
                                             std::span<const uint8_t> data) const {
  if (worker >= listen_fds_.size()) return IoError{EINVAL, "worker index out of range"};
  return qz::send_raw(listen_fds_[worker].get(), dst, data);
}

std::optional<Key32> QzRawServer::get_key_by_id(KeyId id) const {
  SnapshotRef s = shared_->snapshot.load();
  if (auto it = s->by_keyid.find(id); it != s->by_keyid.end()) return it->second.clone();
  return std::nullopt;
}

std::optional<Key32> QzRawServer::get_key_by_domain(const std::string& domain) const {
  SnapshotRef s = shared_->snapshot.load();
  if (auto it = s->by_domain.find(domain); it != s->by_domain.end()) return it->second.first.clone();
  return std::nullopt;
}

Duration QzRawServer::idle_spin(uint32_t worker) const {
  if (worker >= worker_count()) return Duration::zero();
  return std::chrono::nanoseconds(shared_->workers[worker].spin_ns.load(std::memory_order_relaxed));
}

bool QzRawServer::worker_up_to_date(uint32_t worker) const {
  if (worker >= worker_count()) return false;
  return shared_->workers[worker].applied.load(std::memory_order_acquire) ==
         shared_->publications.load(std::memory_order_acquire);
}

Duration QzRawServer::busy(uint32_t worker) const {
  if (worker >= worker_count()) return Duration::zero();
  return std::chrono::nanoseconds(shared_->workers[worker].busy_ns.load(std::memory_order_relaxed));
}

uint32_t QzRawServer::thread_faults() const { return shared_->faults.load(std::memory_order_relaxed); }

std::pair<uint64_t, uint64_t> QzRawServer::inbound_load_metrics() const {
  uint64_t sum = 0;
  const size_t n = listen_fds_.size();
  for (size_t i = 0; i < n; ++i) sum += shared_->workers[i].established.load(std::memory_order_relaxed);
  uint64_t cap = 0;
  if (__builtin_mul_overflow(static_cast<uint64_t>(n), session_capacity_, &cap)) cap = UINT64_MAX;
  return {sum, cap};
}

}  // namespace qz
