// Route registration, matching, and the two dispatch decisions.
#include "qzfastserver/qz_router.h"

#include <algorithm>

#include "qzfastserver/qz_app_response.h"

namespace qz {
namespace {

// Only A-Z are folded; other bytes, including non-ASCII ones, pass through unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The request path and the one alternative it is also tried as.
struct RequestPaths {
  // primary may view the caller's path or a literal; alternative is owned because it is built
  // here.
  std::string_view primary;
  std::string alternative;
  bool has_alternative = false;
};

// Empty and "/" both become "/" with no alternative. A path ending in '/' gets an alternative with
// all trailing slashes removed, e.g. "/items//" -> "/items" and "///" -> "/". Any other path gets
// one slash appended, e.g. "/items" -> "/items/".
RequestPaths prepare_paths(std::string_view path) {
  RequestPaths p;
  if (path.empty() || path == "/") {
    p.primary = "/";
    return p;
  }
  p.primary = path;
  p.has_alternative = true;
  if (path.back() == '/') {
    const size_t last = path.find_last_not_of('/');
    p.alternative = last == std::string_view::npos ? "/" : std::string(path.substr(0, last + 1));
  } else {
    p.alternative.reserve(path.size() + 1);
    p.alternative.append(path).push_back('/');
  }
  return p;
}

// A request for route "*" is thereby served only by routes named "*".
bool route_name_matches(const std::string& route, const std::string& requested) {
  // A route named "*" accepts any requested name.
  return route == "*" || route == requested;
}

bool method_matches(const Route& r, const std::string& lower_method) {
  // r.method was lowercased at registration; the caller passes the request method already
  // lowercased.
  return r.method == "*" || r.method == lower_method;
}

// Route name and path; params hold the captures on success.
bool match_route(const Route& r, const QzRequest& req, const RequestPaths& paths, RouteParams& params) {
  // Cleared first so captures from an earlier route in the scan never reach a later one. A "*"
  // pattern matches with no captures. Running out of budget counts as no match here, so the route
  // is simply passed over. The alternative path is tried only when the primary fails.
  params.clear();
  if (!route_name_matches(r.name, req.route)) return false;
  if (r.pattern.is_any()) return true;
  if (r.pattern.match(paths.primary, params) == PathMatch::Matched) return true;
  if (!paths.has_alternative) return false;
  params.clear();
  return r.pattern.match(paths.alternative, params) == PathMatch::Matched;
}

QzResponse no_route(bool method_mismatch, const std::string& lower_method, const QzRequest& req) {
  // 405 is chosen only when some route matched name and path but not the method; otherwise 404.
  // Both messages quote the path as the request had it, before any slash rewriting.
  if (method_mismatch)
    return message_response("qz:app:405", "Method " + lower_method + " not allowed for path: " + req.url.path);
  return message_response("qz:app:404", "Path not found: " + req.url.path);
}

// For each capture, the first query entry with the same name is overwritten in place with the
// string value. Names not yet present are appended in capture order. Taking params by value lets
// names and values be moved out.
void write_params(RouteParams params, QzUrl& url) {
  for (auto& [name, value] : params) {
    auto it = std::find_if(url.query.begin(), url.query.end(), [&](const auto& q) { return q.first == name; });
    if (it != url.query.end())
      it->second = QueryValue::of_str(std::move(value));
    else
      url.query.emplace_back(std::move(name), QueryValue::of_str(std::move(value)));
  }
}

void exclude(std::vector<size_t>& excluded, size_t index) {
  // Keeps each index once and in first-exclusion order.
  if (std::find(excluded.begin(), excluded.end(), index) == excluded.end()) excluded.push_back(index);
}

std::string registration_error(const RouteSpec& spec, const PatternError& e) {
  // Uses the spec's method and path as written, before lowercasing or the empty-path default, e.g.
  // "register route api GET /{a}/{a}: BadPattern(\"duplicate param name\")".
  return std::string(spec.stream ? "register stream route " : "register route ") + spec.route + " " + spec.method +
         " " + spec.path + ": " + e.display();
}

}  // namespace

void DispatchChain::after_pass(size_t route_index) {
  // Excludes every index up to and including the passing route, so the next dispatch can only land
  // on a later route; depth is unchanged.
  for (size_t i = 0; i <= route_index; ++i) exclude(excluded, i);
}

void DispatchChain::after_proxy(size_t route_index) {
  // Excludes only the proxying route, so earlier routes stay eligible. Depth stops at UINT32_MAX
  // instead of wrapping to 0.
  exclude(excluded, route_index);
  if (depth != UINT32_MAX) ++depth;
}

Router::Router(std::string name, ReqStateFactory new_state)
    : name_(std::move(name)), new_state_(std::move(new_state)) {}

void Router::set_default_cors(const CorsSpec& spec) { default_policy_ = CorsPolicy::compile(spec); }

void Router::add_group_cors(const std::string& route_name, const CorsSpec& spec) {
  // A later spec for the same route name replaces the earlier one.
  group_policies_.insert_or_assign(route_name, CorsPolicy::compile(spec));
}

Result<void, PatternError> Router::register_route(const RouteSpec& spec, std::shared_ptr<RouteHandler> handler) {
  return add(RouteKind::Async, spec, std::move(handler));
}

Result<void, PatternError> Router::register_stream_route(const RouteSpec& spec,
                                                         std::shared_ptr<RouteHandler> handler) {
  return add(RouteKind::Stream, spec, std::move(handler));
}

Result<void, PatternError> Router::add(RouteKind kind, const RouteSpec& spec, std::shared_ptr<RouteHandler> handler) {
  // An empty path compiles as "/". On a compile error nothing is appended, so route indices stay
  // equal to the order of successful registrations.
  auto pattern = PathPattern::compile(spec.path.empty() ? std::string_view("/") : std::string_view(spec.path));
  if (!pattern) return pattern.error();
  Route r;
  r.kind = kind;
  r.handler = std::move(handler);
  r.name = spec.route;
  r.method = ascii_lower(spec.method);
  r.pattern = std::move(*pattern);
  if (spec.cors) r.policy = CorsPolicy::compile(*spec.cors);
  routes_.push_back(std::move(r));
  return {};
}

// Precedence: the route's own policy, then its group's (keyed by route name), then the router
// default. Returns nullptr for an out-of-range index or when none applies.
const CorsPolicy* Router::governing_policy(size_t route_index) const {
  if (route_index >= routes_.size()) return nullptr;
  const Route& r = routes_[route_index];
  if (r.policy) return &*r.policy;
  if (auto it = group_policies_.find(r.name); it != group_policies_.end()) return &it->second;
  if (default_policy_) return &*default_policy_;
  return nullptr;
}

QzResponse Router::internal_error(std::string dev_error) const {
  return internal_error_response(std::move(dev_error), name_);
}

// Takes the first route in table order that matches name, path and method. Stream routes are found
// here, while dispatch_async treats them as mismatches. An async hit returns no index and starts
// nothing. No CORS check runs here, and the request is copied unchanged with its captures kept
// apart.
PreDispatchResult Router::pre_dispatch(const QzRequest& req) const {
  const std::string method = ascii_lower(req.method);
  const RequestPaths paths = prepare_paths(req.url.path);
  bool method_mismatch = false;
  RouteParams params;
  for (size_t i = 0; i < routes_.size(); ++i) {
    const Route& r = routes_[i];
    if (!match_route(r, req, paths, params)) continue;
    if (!method_matches(r, method)) {
      method_mismatch = true;
      continue;
    }
    if (r.kind == RouteKind::Async) return AsyncRoute{};
    return StreamRoute{i, std::move(params), req};
  }
  return Respond{no_route(method_mismatch, method, req)};
}

DispatchResult Router::dispatch_async(const QzRequest& req, const PeerContext& peer, std::span<const size_t> excluded,
                                      uint32_t depth) const {
  // The depth limit is checked before any route, so an over-deep chain is refused even when routes
  // remain.
  if (depth > kMaxProxyDepth)
    return Respond{internal_error("proxy recursion limit " + std::to_string(kMaxProxyDepth) + " exceeded")};
  const std::string method = ascii_lower(req.method);
  const RequestPaths paths = prepare_paths(req.url.path);
  bool method_mismatch = false;
  RouteParams params;
  for (size_t i = 0; i < routes_.size(); ++i) {
    if (std::find(excluded.begin(), excluded.end(), i) != excluded.end()) continue;
    const Route& r = routes_[i];
    if (!match_route(r, req, paths, params)) continue;
    // A stream route whose name and path match counts as a method mismatch, turning a would-be 404
    // into a 405.
    if (r.kind == RouteKind::Stream || !method_matches(r, method)) {
      method_mismatch = true;
      continue;
    }
    // CORS is checked before any copy or state is made, so a refused request starts no handler.
    if (const CorsPolicy* policy = governing_policy(i))
      if (auto refusal = cors_check(*policy, req)) return Respond{std::move(*refusal)};
    // The handler works on a copy, so the caller's request keeps its original query.
    QzRequest routed = req;
    write_params(std::move(params), routed.url);
    PeerContext ctx = peer;
    // Each dispatch asks the factory for a fresh state, replacing whatever state the caller's peer
    // carried. That same state goes to the handler and back in Deferred, along with the route
    // index and the unchanged depth.
    ctx.state = new_state_();
    std::unique_ptr<PendingHandler> future = r.handler->start(std::move(routed), ctx);
    return Deferred{std::move(future), std::move(ctx.state), i, depth};
  }
  return Respond{no_route(method_mismatch, method, req)};
}

std::optional<QzResponse> Router::stream_route_cors(size_t route_index, const QzRequest& req) const {
  // No governing policy means the stream request passes.
  const CorsPolicy* policy = governing_policy(route_index);
  if (!policy) return std::nullopt;
  return cors_check(*policy, req);
}

Result<std::unique_ptr<StreamConsumer>, std::string> Router::call_stream_handler(size_t route_index,
                                                                                 const StreamCall& call) const {
  // One message covers both an index out of range and an index naming an async route; the
  // handler's own error string is passed through as is.
  if (route_index >= routes_.size() || routes_[route_index].kind != RouteKind::Stream)
    return "route_idx " + std::to_string(route_index) + " is not a stream route";
  return routes_[route_index].handler->start_stream(call);
}

Result<Router, std::string> build_router(std::string name, std::span<const RouteSpec> routes,
                                         const std::optional<CorsSpec>& default_cors,
                                         const std::map<std::string, CorsSpec>& group_cors,
                                         const HandlerFactory& make_handler, ReqStateFactory new_state) {
  // Policies are installed before any route so they are in place for every route. With a null
  // make_handler each route gets a null handler. The first failing spec stops the build and its
  // error names that route.
  Router router(std::move(name), std::move(new_state));
  if (default_cors) router.set_default_cors(*default_cors);
  for (const auto& [route_name, spec] : group_cors) router.add_group_cors(route_name, spec);
  for (const RouteSpec& spec : routes) {
    std::shared_ptr<RouteHandler> handler = make_handler ? make_handler(spec) : nullptr;
    auto added = spec.stream ? router.register_stream_route(spec, std::move(handler))
                             : router.register_route(spec, std::move(handler));
    if (!added) return registration_error(spec, added.error());
  }
  return router;
}

std::optional<std::string> check_route_table(std::span<const RouteSpec> routes,
                                             const std::optional<CorsSpec>& default_cors,
                                             const std::map<std::string, CorsSpec>& group_cors) {
  // Builds a throwaway router with no handlers and no state factory only to reuse the registration
  // errors.
  auto built = build_router("", routes, default_cors, group_cors, nullptr, nullptr);
  if (!built) return built.error();
  return std::nullopt;
}

}  // namespace qz
