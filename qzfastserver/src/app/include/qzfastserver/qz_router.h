// The router of one worker: finds the route of a request by route name,
// path and method, applies the CORS policy that governs the route, and
// starts the route's handler or answers at once.
//
// Matching rules:
// - route name: a request for route "*" is served only by routes named
//   "*"; any other request by routes of its exact name or named "*";
// - path: the request path ("/" when empty) is tried first, then its
//   alternative: without its trailing slashes ("/" if nothing is left) when
//   it has any, else with one "/" appended; "/" itself has none. A path
//   that runs out of match steps counts as not matching that route;
// - method: the route's method, stored in lower case, must equal the
//   lower-cased request method, or be "*".
// Routes are tried in registration order; the index in that order is the
// route index. Answers without a route: "qz:app:405" "Method <method> not
// allowed for path: <path>" when some route matched all but the method,
// else "qz:app:404" "Path not found: <path>", with the path as received.
//
// Governing policy of a route: its own, else the group policy under its
// route name, else the default policy, else none (no CORS check).
//
// A Router belongs to one worker thread and takes no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "qzfastobjects/objects.h"
#include "qzfastobjects/result.h"
#include "qzfastserver/qz_cors.h"
#include "qzfastserver/qz_path_pattern.h"
#include "qzfastserver/qz_route_handler.h"
#include "qzfastserver/qz_route_spec.h"

namespace qz {

enum class RouteKind : uint8_t { Async, Stream };

struct Route {
  RouteKind kind = RouteKind::Async;
  std::shared_ptr<RouteHandler> handler;
  std::string name;
  std::string method;  // lower case
  PathPattern pattern;
  std::optional<CorsPolicy> policy;
};

// Deepest proxy level that is still dispatched.
inline constexpr uint32_t kMaxProxyDepth = 5;

struct Respond {
  QzResponse response;
};
struct AsyncRoute {};  // continue with dispatch_async once the whole request is read
struct StreamRoute {
  size_t route_index = 0;
  RouteParams params;
  QzRequest request;  // a copy of the request as given
};
using PreDispatchResult = std::variant<AsyncRoute, StreamRoute, Respond>;

struct Deferred {
  std::unique_ptr<PendingHandler> future;  // poll until done
  std::shared_ptr<ClientReqState> state;   // the handler's, shared with the future
  size_t route_index = 0;
  uint32_t depth = 0;  // as given
};
using DispatchResult = std::variant<Deferred, Respond>;

// Excluded routes and proxy depth of the dispatch chain of one incoming
// request; they accumulate over the whole chain.
struct DispatchChain {
  std::vector<size_t> excluded;
  uint32_t depth = 0;

  // After Pass from route i: routes 0..i are excluded; same request, same depth.
  void after_pass(size_t route_index);
  // After Proxy from route i: route i is excluded; the new request goes one level deeper.
  void after_proxy(size_t route_index);
};

// Makes the fresh handler state of each async dispatch.
using ReqStateFactory = std::function<std::shared_ptr<ClientReqState>()>;

class Router {
 public:
  // name is shown in the "user_error" of internal errors. new_state may be
  // empty only in a router that never dispatches (check_route_table's).
  Router(std::string name, ReqStateFactory new_state);
  Router(Router&&) = default;
  Router& operator=(Router&&) = default;
  Router(const Router&) = delete;  // one per worker; handlers hold per-worker state
  Router& operator=(const Router&) = delete;

  void set_default_cors(const CorsSpec& spec);
  void add_group_cors(const std::string& route_name, const CorsSpec& spec);

  // Compile the route's pattern (empty means "/") and policy and append an async
  // (register_route) or stream route; spec.stream is not consulted. On
  // failure nothing is appended.
  Result<void, PatternError> register_route(const RouteSpec& spec, std::shared_ptr<RouteHandler> handler);
  Result<void, PatternError> register_stream_route(const RouteSpec& spec, std::shared_ptr<RouteHandler> handler);

  // First decision on a new request: no handler runs, no CORS check.
  PreDispatchResult pre_dispatch(const QzRequest& request) const;

  // Above kMaxProxyDepth: "qz:app:500" "proxy recursion limit 5 exceeded".
  // Otherwise the first route, not excluded, that matches on route name,
  // path and method and is an async route; stream routes count as a method
  // mismatch. Its CORS refusal is the answer; else the request, with the
  // captured parameters written into its query as text (replacing a value
  // of the same name, else appended), goes to the handler together with
  // peer and a fresh state (peer.state is ignored). No route: 405 or 404.
  DispatchResult dispatch_async(const QzRequest& request, const PeerContext& peer, std::span<const size_t> excluded,
                                uint32_t depth) const;

  // The CORS check of the policy governing the route; nullopt (passes)
  // for an index out of range or a route without a governing policy.
  std::optional<QzResponse> stream_route_cors(size_t route_index, const QzRequest& request) const;

  // Starts the handler of a stream route; "route_idx <index> is not a
  // stream route" for an index out of range or an async route.
  Result<std::unique_ptr<StreamConsumer>, std::string> call_stream_handler(size_t route_index,
                                                                           const StreamCall& call) const;

  // nullptr when the route has none (or the index is out of range).
  const CorsPolicy* governing_policy(size_t route_index) const;

  // "qz:app:500" with dev_error and this router's name.
  QzResponse internal_error(std::string dev_error) const;

  const std::vector<Route>& routes() const { return routes_; }
  const std::string& name() const { return name_; }

 private:
  Result<void, PatternError> add(RouteKind kind, const RouteSpec& spec, std::shared_ptr<RouteHandler> handler);

  // Constant after registration.
  std::string name_;
  ReqStateFactory new_state_;
  std::vector<Route> routes_;
  std::optional<CorsPolicy> default_policy_;
  std::unordered_map<std::string, CorsPolicy> group_policies_;
};

// Makes the handler of one route; the bridge supplies it.
using HandlerFactory = std::function<std::shared_ptr<RouteHandler>(const RouteSpec& spec)>;

// The worker's router: policies first, then every route in order through
// register_stream_route (stream flag set) or register_route. Fails with the
// first registration failure as "register route <route> <method> <path>:
// <error>" ("register stream route ..." for stream routes), with the route's
// texts as given and the PatternError's display form.
Result<Router, std::string> build_router(std::string name, std::span<const RouteSpec> routes,
                                         const std::optional<CorsSpec>& default_cors,
                                         const std::map<std::string, CorsSpec>& group_cors,
                                         const HandlerFactory& make_handler, ReqStateFactory new_state);

// The same compilation without handlers, so that a start can refuse a bad
// table before any worker exists: nullopt, or build_router's failure text.
std::optional<std::string> check_route_table(std::span<const RouteSpec> routes,
                                             const std::optional<CorsSpec>& default_cors,
                                             const std::map<std::string, CorsSpec>& group_cors);

}  // namespace qz
