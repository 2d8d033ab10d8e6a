// Route table and CORS policies as given at start, before each worker
// compiles them into its router; the interface through which the cluster
// runs each worker's application layer. An absent list in a CorsSpec allows
// everything of its kind; a present but empty one allows nothing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qzfastserver/qz_deploy.h"
#include "qzfastserver/qz_handshake.h"
#include "qzfastserver/qz_planner.h"
#include "qzfastserver/qz_net.h"

namespace qz {

struct CorsSpec {
  std::optional<std::vector<std::string>> domains;  // None allows every client
  std::optional<std::vector<std::string>> methods;
  std::vector<std::string> client_types;
  std::vector<std::string> object_types;
  std::optional<std::vector<std::string>> transports;
  std::optional<std::vector<std::string>> object_type_bypass_domains;
  std::optional<std::vector<std::string>> client_type_bypass_domains;
};

struct RouteSpec {
  std::string route;
  std::string method;
  std::string path;
  std::optional<CorsSpec> cors;
  bool stream = false;
};

struct AppConfig {
  std::vector<RouteSpec> routes;
  std::optional<CorsSpec> default_cors;
  std::map<std::string, CorsSpec> group_cors;
  uint64_t iter_payload_chunk_size = 0;
};

class Endpoint;

// A worker's way to the owner's lookups, for the outbound requests of its
// application. Called on the worker's thread only.
class OwnerLink {
 public:
  virtual ~OwnerLink() = default;
  // Asks the owner to resolve domain; fire and forget (dropped while the
  // owner is swamped: ask again while the answer is still needed).
  virtual void need_dns(const std::string& domain) = 0;
  // The domain itself when it is a socket address, else a live entry of
  // the owner's cache.
  virtual std::optional<SocketAddr> cached_addr(const std::string& domain, Instant now) = 0;
  // Why the last lookup of domain failed, while the owner waits before
  // asking again.
  virtual std::optional<std::string> dns_failure(const std::string& domain, Instant now) = 0;
  // The deployment's egress rules.
  virtual bool egress_allowed(const SocketAddr& addr) const = 0;
  // Whether a handshake to domain is KDC-keyed (type 1): the owner's
  // override, else the node's policy, else type 1, and only on a node with
  // a KDC.
  virtual bool use_type1(const std::string& domain) { (void)domain; return false; }
  // The domain's KDC key as the owner last published it.
  virtual std::optional<KdcKeyChoice> cached_key_by_domain(const std::string& domain) {
    (void)domain;
    return std::nullopt;
  }
  // Asks the owner to fetch the domain's KDC key; fire and forget.
  virtual void need_kdc_key_by_domain(const std::string& domain) { (void)domain; }
  // A KDC key by its id as the owner last published it (a layer node's).
  virtual std::optional<KdcKeyChoice> cached_key_by_id(KeyId id) {
    (void)id;
    return std::nullopt;
  }
  // The deployment the node runs in: planner and rgate switches, region.
  virtual const DepConfig* deployment() const { return nullptr; }
  // The planner's answer for layer while it may be used, and whether it is
  // still fresh (the owner may then still be fetching its nodes' keys);
  // asks the owner for a newer one once it is no longer fresh, or when
  // there is none.
  struct PlannerView {
    std::shared_ptr<const PlannerAllowance> allowance;
    bool fresh = false;
  };
  virtual PlannerView planner(const std::string& layer, Instant now) {
    (void)layer;
    (void)now;
    return {};
  }
  // Why the owner has no planner answer for layer, while that holds.
  virtual std::optional<std::string> planner_failure(const std::string& layer, Instant now) {
    (void)layer;
    (void)now;
    return std::nullopt;
  }
};

// One worker's application layer: accepts the streams peers open, runs their
// handlers and writes the answers. Created and destroyed on its worker's
// thread; only that thread calls it.
class WorkerApp {
 public:
  virtual ~WorkerApp() = default;
  // Once per worker step, after the endpoint took in the step's datagrams:
  // new streams and stream data, handler polls, deadlines, queued writes.
  virtual void step(Endpoint& endpoint, Instant now) = 0;
  // True while requests are in flight (handlers running, answers being
  // written); the stop drain waits for false before closing connections.
  virtual bool busy() const = 0;
  // True while something must be looked at again soon without any I/O (a
  // handler polled on every step): the worker then sleeps only briefly.
  virtual bool polls_pending() const { return busy(); }
  // When a step is due without any I/O or wake-up (an outgoing call's
  // deadline or retry), if sooner than the worker's idle wait.
  virtual std::optional<Instant> next_timer() const { return std::nullopt; }
  // Readable when another thread has work for the application (a waiting
  // handler completed): the worker sleeps on it as well. -1: none.
  virtual int wake_fd() const { return -1; }
  // The owner's lookups, given once before the first step; outlives the
  // application.
  virtual void set_owner_link(OwnerLink* link) { (void)link; }
};

// The handlers behind the routes; the Python layer implements it. Owned by
// the cluster and released only after every worker has ended.
class AppHooks {
 public:
  virtual ~AppHooks() = default;
  // Called on worker `worker`'s own thread before its first step. nullptr:
  // this worker serves no requests.
  virtual std::unique_ptr<WorkerApp> start_worker(uint32_t worker, const AppConfig& config) = 0;
};

}  // namespace qz
