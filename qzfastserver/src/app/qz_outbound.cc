// Outbound requests of running handlers.
#include "qzfastserver/qz_outbound.h"

#include <algorithm>

#include "qzfastobjects/frame.h"
#include "qzfastserver/qz_endpoint.h"

namespace qz {

namespace {

// The owner link asks again at most this often per name or key.
constexpr auto kOwnerAskAgain = std::chrono::seconds(1);

// The handler sees these texts verbatim inside its failure results, and the tests compare them, so
// any change to them is visible to handlers.
constexpr std::string_view kSerializeFailed = "request serialize failed";
constexpr std::string_view kConnDataDenied = "connection_data addr egress-denied";
constexpr std::string_view kResolvedDenied = "resolved addr egress-denied";
constexpr std::string_view kCapOrEgress = "outbound cap/egress";
constexpr std::string_view kReverseCap = "reverse-push cap";
constexpr std::string_view kHandshakeTimeout = "handshake timeout";
constexpr std::string_view kTooLarge = "outbound response too large";
constexpr std::string_view kDecodeFailed = "outbound response decode failed";
constexpr std::string_view kStreamFailed = "outbound stream/connection failed";
constexpr std::string_view kRequestEnded = "request ended";
constexpr std::string_view kPlannerNotConfigured = "planner not configured";
constexpr std::string_view kPlannerDenied = "forced planner addr egress-denied";
constexpr std::string_view kKeyNotPrefetched = "type-1 selected but KDC key not prefetched";
constexpr std::string_view kNoLayerNode = "planner named no node";

// The bytes a layer routing key is hashed over: an integer as its 8
// little-endian bytes, a text as UTF-8, bytes as they are.
Bytes routing_key_bytes(const RoutingKey& key) {
  // An integer key of 0x0102 gives the bytes 02 01 00 00 00 00 00 00.
  if (const auto* n = std::get_if<uint64_t>(&key)) {
    Bytes b(8);
    for (size_t i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(*n >> (8 * i));
    return b;
  }
  if (const auto* s = std::get_if<std::string>(&key)) return Bytes(s->begin(), s->end());
  // Only Bytes is left; std::get throws bad_variant_access if the key holds some other
  // alternative.
  return std::get<Bytes>(key);
}

// The name a URL asks for: a socket address as written ("127.0.0.1:4433",
// "[::1]:4433"), which is also the domain its node answers to, or the host
// name alone ("b.example"; the port comes from the lookup). Empty without
// a host.
std::string target_name(const QzUrl& url) {
  // A URL without a host gives an empty name, which take_commands rejects.
  if (!url.host) return {};
  if (url.port) {
    // The host is stored without brackets, so an IPv6 literal gets them back before parsing, and
    // "::1" with port 4433 becomes "[::1]:4433".
    std::string text = url.host_bracketed ? "[" + *url.host + "]" : *url.host;
    text += ":" + std::to_string(*url.port);
    // Only literal addresses keep their port. For example "b.example" with port 4433 does not
    // parse, so the name returned is just "b.example".
    if (SocketAddr::parse(text)) return text;
  }
  return *url.host;
}

}  // namespace

// Drains every command queued on one request state. Each command either fails at once, with its
// result stored through fail, or becomes an Op held under a rising sequence number. The home
// address and serial are recorded so that a reverse push can later confirm it still has the same
// connection.
void OutboundEngine::take_commands(const std::shared_ptr<ClientReqState>& state, const SocketAddr& home,
                                   uint64_t home_serial, const Waker& wake) {
  while (std::optional<OutboundCommand> cmd = state->pop_outbound()) {
    Op op;
    op.state = state;
    op.wake = wake;
    op.id = cmd->id;
    op.deadline = cmd->deadline;
    op.reverse = std::holds_alternative<ReversePush>(cmd->destination);
    op.home = home;
    op.home_serial = home_serial;
    // The in-flight limit is checked before the Op is added, so when full, the command fails
    // rather than waiting in a queue.
    if (ops_.size() >= limits_.max_in_flight) {
      fail(op, OutboundFailureKind::Connect, kCapOrEgress);
      continue;
    }
    // Layer routing data picks the way: through the rgate, or to the node
    // the planner names, when the deployment says so.
    const DepConfig* dep = owner_ ? owner_->deployment() : nullptr;
    // Only URL destinations that carry a routing key or number take the layer path, and only when
    // the owner's deployment enables the rgate or the planner.
    const bool layered = std::holds_alternative<ToRequestUrl>(cmd->destination) &&
                         (cmd->routing_key || cmd->routing_int) && dep && (dep->use_rgate || dep->use_planner);
    // When both are enabled, the rgate wins.
    if (layered && dep->use_rgate) {
      // The explicit routing number overrides the deployment's rcms_id as the region.
      const int64_t region = cmd->routing_int ? int64_t{*cmd->routing_int} : int64_t{dep->rcms_id};
      const uint64_t hash = routing_hash(cmd->routing_key, cmd->request.url);
      // The command's request is replaced by an outer request, so the target name below comes from
      // the outer URL and is resolved like any other name.
      auto outer = wrap_for_rgate(std::move(cmd->request), dep->rgate_domain, region, hash, cmd->routing_key);
      if (!outer) {
        fail(op, OutboundFailureKind::Encode, outer.error().display());
        continue;
      }
      cmd->request = std::move(*outer);
    } else if (layered) {
      // The planner path picks its node later, in advance, from the layer named by the URL host
      // and from these key bytes.
      op.layer = cmd->request.url.host.value_or("");
      if (cmd->routing_key) {
        op.select_key = routing_key_bytes(*cmd->routing_key);
      } else {
        const std::string text = routing_fallback_text(cmd->request.url);
        op.select_key.assign(text.begin(), text.end());
      }
    }
    // Serialisation happens after any rgate wrapping, so what goes on the wire is the outer
    // request.
    auto bytes = serialize_request(cmd->request);
    if (!bytes) {
      fail(op, OutboundFailureKind::Encode, kSerializeFailed);
      continue;
    }
    op.request = std::move(*bytes);
    if (auto* to = std::get_if<ToAddress>(&cmd->destination)) {
      // Connection data is checked for egress here, before any wait; a refused address never opens
      // a connection.
      if (!owner_ || !owner_->egress_allowed(to->addr)) {
        fail(op, OutboundFailureKind::NoTarget, kConnDataDenied);
        continue;
      }
      op.domain = to->domain;
      op.addr = to->addr;  // connection data skips the lookup
    } else if (!op.reverse) {
      op.domain = target_name(cmd->request.url);
      op.resolve = op.domain;
      if (op.resolve.empty()) {
        fail(op, OutboundFailureKind::NoTarget, "url without host");
        continue;
      }
    }
    // by_state_ lets abandon find every Op of a request that has ended.
    const uint64_t seq = next_seq_++;
    ops_.emplace(seq, std::move(op));
    by_state_[state.get()].push_back(seq);
  }
}

// Ops whose advance returns true are already finished, with their results stored, and are removed
// from both maps; the others stay for the next step.
void OutboundEngine::step(Endpoint& ep, uint64_t unix_seconds, Instant now) {
  for (auto it = ops_.begin(); it != ops_.end();) {
    Op& op = it->second;
    if (!advance(op, ep, unix_seconds, now)) {
      // An Op still waiting on the owner gets a wake-up time one second ahead, so next_deadline
      // can let the worker sleep until then instead of polling.
      if (!op.exchange) op.ask_again = now + kOwnerAskAgain;
      ++it;
      continue;
    }
    auto s = by_state_.find(op.state.get());
    if (s != by_state_.end()) {
      auto& v = s->second;
      // The sequence number is removed from its request's list, and an empty list is dropped, so
      // abandon never fails an Op twice.
      v.erase(std::remove(v.begin(), v.end(), it->first), v.end());
      if (v.empty()) by_state_.erase(s);
    }
    it = ops_.erase(it);
  }
}

// Returns true once the Op has been finished, successfully or not, and false while it is waiting.
// Before an exchange exists, the Op is routed by kind: reverse push, fixed address, planner layer,
// or name lookup. Once an exchange exists, it is stepped on every call.
bool OutboundEngine::advance(Op& op, Endpoint& ep, uint64_t unix_seconds, Instant now) {
  if (!op.exchange) {
    // The command's own deadline is checked first, so an Op waiting on DNS, a key or the planner
    // ends at that deadline.
    if (now >= op.deadline) {
      fail(op, OutboundFailureKind::Request, kOutboundDeadlineText);
      return true;
    }
    if (op.reverse) {
      // Only the very connection the request came in on.
      if (ep.connection_serial(op.home) != op.home_serial || !ep.is_connected(op.home)) {
        fail(op, OutboundFailureKind::NoServer, kReverseCap);
        return true;
      }
      // A reverse push carries no connect plan; it can only use the existing connection.
      op.exchange = std::make_unique<RequestExchange>(op.home, std::move(op.request), op.deadline,
                                                      ExchangeOptions{std::nullopt, limits_.response_cap});
    } else if (op.addr) {
      if (!choose_key(op)) return false;
      // start_exchange has already stored a failure when it returns false, so the Op is reported
      // as finished.
      if (!start_exchange(op, ep, *op.addr, now)) return true;
    } else if (!op.layer.empty()) {
      if (!owner_) {
        fail(op, OutboundFailureKind::NoServer, kPlannerNotConfigured);
        return true;
      }
      // by_planner returns without stepping the new exchange; that exchange is first stepped on
      // the next call.
      return by_planner(op, ep, now);
    } else {
      std::optional<SocketAddr> addr = owner_ ? owner_->cached_addr(op.resolve, now) : std::nullopt;
      if (!addr) {
        if (!owner_) {
          fail(op, OutboundFailureKind::Dns, "no resolver");
          return true;
        }
        // A failure reported by the owner ends the Op; otherwise the name is asked for again and
        // the Op waits.
        if (std::optional<std::string> why = owner_->dns_failure(op.resolve, now)) {
          fail(op, OutboundFailureKind::Dns, *why);
          return true;
        }
        // This runs on every step while the name is unresolved, so the owner can see the same name
        // asked for many times.
        owner_->need_dns(op.resolve);
        return false;
      }
      if (!owner_->egress_allowed(*addr)) {
        fail(op, OutboundFailureKind::NoTarget, kResolvedDenied);
        return true;
      }
      if (!choose_key(op)) return false;
      if (!start_exchange(op, ep, *addr, now)) return true;
    }
  }

  RequestExchange& ex = *op.exchange;
  const RequestExchange::Phase phase = ex.step(ep, unix_seconds, now);
  // The sent notice is stored once per Op, and the handler is woken for it.
  if (ex.request_sent() && !op.sent_noted) {
    op.sent_noted = true;
    op.state->store_sent(op.id, true);
    op.wake();
  }
  if (phase != RequestExchange::Phase::Done) return false;
  ExchangeResult r = ex.take_result();
  if (r) {
    finish(op, OutboundResult(std::move(*r)));
    return true;
  }
  const ExchangeError& e = r.error();
  if (const ConnectError* c = std::get_if<ConnectError>(&e)) {
    // A connect error other than Occupied counts as a handshake timeout only once the handshake
    // limit has passed; before that, it is reported as the command's deadline. In the tests, a 25
    // s deadline to a silent address gives the first outcome and a 2 s deadline gives the second.
    if (*c == ConnectError::Occupied) fail(op, OutboundFailureKind::Connect, kCapOrEgress);
    else if (now >= op.handshake_deadline) fail(op, OutboundFailureKind::Handshake, kHandshakeTimeout);
    else fail(op, OutboundFailureKind::Request, kOutboundDeadlineText);
    return true;
  }
  const SendError& s = std::get<SendError>(e);
  // A reverse push that fails before its request is sent is reported as if the connection were
  // missing.
  if (op.reverse && !ex.request_sent()) {
    fail(op, OutboundFailureKind::NoServer, kReverseCap);
    return true;
  }
  switch (s.kind) {
    case SendError::Kind::ResponseTooLarge: fail(op, OutboundFailureKind::Request, kTooLarge); break;
    case SendError::Kind::Wire: fail(op, OutboundFailureKind::Request, kDecodeFailed); break;
    case SendError::Kind::Timeout: fail(op, OutboundFailureKind::Request, kOutboundDeadlineText); break;
    // Every other kind of send error gets the generic stream text.
    default: fail(op, OutboundFailureKind::Request, kStreamFailed); break;
  }
  return true;
}

// A layer request goes to the node the planner's answer names for its
// routing key, with that node's own KDC key (prefetched by the owner).
bool OutboundEngine::by_planner(Op& op, Endpoint& ep, Instant now) {
  const DepConfig* dep = owner_->deployment();
  // A deployment whose planner suffix is empty counts as unconfigured.
  if (!dep || dep->planner_suffix.empty()) {
    fail(op, OutboundFailureKind::NoServer, kPlannerNotConfigured);
    return true;
  }
  const OwnerLink::PlannerView view = owner_->planner(op.layer, now);
  const std::shared_ptr<const PlannerAllowance>& allowance = view.allowance;
  if (!allowance) {
    // Without an allowance, only a failure reported by the owner ends the Op; otherwise the Op
    // waits until its deadline.
    if (std::optional<std::string> why = owner_->planner_failure(op.layer, now)) {
      fail(op, OutboundFailureKind::NoServer, *why);
      return true;
    }
    return false;  // asked of the owner; the deadline bounds the wait
  }
  const LayerNode* node = select_node(*allowance, op.layer, op.select_key);
  if (!node) {
    fail(op, OutboundFailureKind::NoServer, kNoLayerNode);
    return true;
  }
  // The node's address must be derivable and must pass egress before its key is looked up.
  const std::optional<SocketAddr> addr = node_addr(node->id);
  if (!addr || !owner_->egress_allowed(*addr)) {
    fail(op, OutboundFailureKind::NoTarget, kPlannerDenied);
    return true;
  }
  std::optional<KdcKeyChoice> key = owner_->cached_key_by_id(KeyId{node->kt, node->kid});
  if (!key) {
    // The owner fetches the keys of a fresh answer's nodes right after it:
    // wait for them while the answer is fresh.
    if (view.fresh) return false;
    fail(op, OutboundFailureKind::Kdc, kKeyNotPrefetched);
    return true;
  }
  op.kdc.emplace(std::move(key));
  op.layer.clear();  // settled: from now on an ordinary exchange
  op.addr = *addr;
  // Returns true only when start_exchange has failed; a started exchange means the Op is still
  // running.
  return !start_exchange(op, ep, *addr, now);
}

// Which handshake the destination takes: type 2, or type 1 with the
// domain's KDC key once the owner has it. False while the key is awaited
// (asked of the owner again on every step until the deadline); a node that
// stops selecting type 1 for the domain goes on with type 2.
bool OutboundEngine::choose_key(Op& op) {
  // The choice is made once: op.kdc, once engaged, holds either a key (type 1) or an empty inner
  // value (type 2), and later calls keep it.
  if (op.kdc) return true;
  if (op.reverse || !owner_ || !owner_->use_type1(op.domain)) {
    op.kdc.emplace();
    return true;
  }
  // When the owner has no key yet, it is asked for one, and the Op waits. Because the choice is
  // made again on the next call, a domain that has stopped selecting type 1 meanwhile falls
  // through to type 2.
  if (std::optional<KdcKeyChoice> k = owner_->cached_key_by_domain(op.domain)) {
    op.kdc.emplace(std::move(k));
    return true;
  }
  owner_->need_kdc_key_by_domain(op.domain);
  return false;
}

// Returns false after storing a failure. Returns true once the exchange exists; the exchange then
// owns the serialised request and the chosen key.
bool OutboundEngine::start_exchange(Op& op, Endpoint& ep, const SocketAddr& addr, Instant now) {
  // The handshake limit starts once the address is known.
  op.handshake_deadline = now + limits_.handshake_timeout;
  const SocketAddr key = Endpoint::key_of(addr);
  std::optional<KeyId> key_id;
  if (*op.kdc) key_id = (*op.kdc)->key_id;
  // Conflict ends the Op; one case in the tests is an address that already holds a session for
  // another domain. Usable reuses what exists and does not count against the connection limit.
  switch (ep.outbound_state(key, op.domain, key_id)) {
    case OutboundState::Conflict:
      fail(op, OutboundFailureKind::Connect, kCapOrEgress);
      return false;
    case OutboundState::None:
      if (!opened_.count(key)) {
        // When the limit is reached, entries whose connections have ended are dropped first, and
        // the limit is checked again.
        if (opened_.size() >= limits_.max_connections) prune_opened(ep);
        if (opened_.size() >= limits_.max_connections) {
          fail(op, OutboundFailureKind::Connect, kCapOrEgress);
          return false;
        }
        opened_.insert(key);
      }
      break;
    case OutboundState::Usable:
      break;
  }
  ConnectPlan plan{op.domain, std::move(*op.kdc), op.handshake_deadline};
  op.exchange = std::make_unique<RequestExchange>(key, std::move(op.request), op.deadline,
                                                  ExchangeOptions{std::move(plan), limits_.response_cap});
  return true;
}

void OutboundEngine::prune_opened(Endpoint& ep) {
  // Keeps only the addresses the endpoint is still connecting to or connected with.
  for (auto it = opened_.begin(); it != opened_.end();) {
    if (ep.is_connecting_or_connected(*it)) ++it;
    else it = opened_.erase(it);
  }
}

void OutboundEngine::finish(Op& op, OutboundResult result) {
  // A reverse push that never got its sent notice is recorded as unsent before its result arrives.
  if (op.reverse && !op.sent_noted) op.state->store_sent(op.id, false);
  op.state->store_outbound_result(op.id, std::move(result));
  op.wake();
}

void OutboundEngine::fail(Op& op, OutboundFailureKind kind, std::string_view text) {
  finish(op, OutboundFailure{kind, std::string(text)});
}

// For a request that has ended: each remaining Op is failed with "request ended", so the state
// still receives a result for it, and is then removed. Sequence numbers already gone are skipped.
void OutboundEngine::abandon(const ClientReqState* state) {
  auto s = by_state_.find(state);
  if (s == by_state_.end()) return;
  for (uint64_t seq : s->second) {
    auto it = ops_.find(seq);
    if (it == ops_.end()) continue;
    fail(it->second, OutboundFailureKind::Request, kRequestEnded);
    ops_.erase(it);
  }
  by_state_.erase(s);
}

std::optional<Instant> OutboundEngine::next_deadline() const {
  std::optional<Instant> t;
  for (const auto& [seq, op] : ops_) {
    // An Op without an exchange wakes at its ask-again time or its deadline, whichever is earlier;
    // for example, a deadline 3.5 s away and an ask-again 1 s away give 1 s.
    const Instant w = op.exchange ? op.exchange->wake_at() : std::min(op.deadline, op.ask_again.value_or(op.deadline));
    if (!t || w < *t) t = w;
  }
  // nullopt when no Ops are in flight.
  return t;
}

}  // namespace qz
