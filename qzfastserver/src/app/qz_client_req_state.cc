// ClientReqState: queues, id counters and result maps under one lock.
#include "qzfastserver/qz_client_req_state.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <utility>

namespace qz {

// Returns the spelling of each OutboundFailureKind, and debug_text uses it as its prefix. A value
// outside the listed enumerators, such as one cast from an integer, falls through the switch and
// yields "Unknown".
std::string_view outbound_failure_kind_name(OutboundFailureKind kind) {
  switch (kind) {
    case OutboundFailureKind::Encode: return "Encode";
    case OutboundFailureKind::Dns: return "Dns";
    case OutboundFailureKind::Handshake: return "Handshake";
    case OutboundFailureKind::Request: return "Request";
    case OutboundFailureKind::Connect: return "Connect";
    case OutboundFailureKind::Kdc: return "Kdc";
    case OutboundFailureKind::NoServer: return "NoServer";
    case OutboundFailureKind::NoTarget: return "NoTarget";
  }
  return "Unknown";
}

namespace {

// A text as a quoted literal: quote, backslash and control characters
// escaped, everything else (UTF-8 included) as it is.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (const char ch : text) {
    // The cast to unsigned char is needed because a plain char may be signed. Without it, UTF-8
    // bytes of 0x80 and above would read as negative, pass the c < 0x20 test, and be escaped
    // instead of kept.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace

// Builds the kind name, then the quoted text in parentheses only when text is set. A present but
// empty text gives Kdc(""), while nullopt gives a bare NoTarget.
std::string OutboundFailure::debug_text() const {
  std::string out(outbound_failure_kind_name(kind));
  if (text) {
    out += '(';
    append_quoted(out, *text);
    out += ')';
  }
  return out;
}

// Of the three factories, only to_url records the routing key and integer; to_address and
// reverse_push leave both empty. None of the factories set id, because push_outbound assigns it.
OutboundCommand OutboundCommand::to_url(QzRequest request, Instant deadline, std::optional<RoutingKey> routing_key,
                                        std::optional<uint32_t> routing_int) {
  OutboundCommand c;
  c.request = std::move(request);
  c.deadline = deadline;
  c.destination = ToRequestUrl{};
  c.routing_key = std::move(routing_key);
  c.routing_int = routing_int;
  return c;
}

OutboundCommand OutboundCommand::to_address(QzRequest request, Instant deadline, SocketAddr addr,
                                            std::string domain) {
  OutboundCommand c;
  c.request = std::move(request);
  c.deadline = deadline;
  c.destination = ToAddress{addr, std::move(domain)};
  return c;
}

OutboundCommand OutboundCommand::reverse_push(QzRequest request, Instant deadline) {
  OutboundCommand c;
  c.request = std::move(request);
  c.deadline = deadline;
  c.destination = ReversePush{};
  return c;
}

Instant command_deadline(Instant now, double timeout_s) {
  double t = timeout_s;
  if (std::isnan(t) || t < kMinCommandTimeout) t = kMinCommandTimeout;
  if (t > kMaxCommandTimeout) t = kMaxCommandTimeout;
  return now + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(t));
}

// The id comes from its own counter under mu_, so concurrent callers get distinct, increasing ids.
// It is read back before the move because command is moved into the queue. The outbound and early
// counters are independent and both start at 0.
uint64_t ClientReqState::push_outbound(OutboundCommand command) {
  std::lock_guard lock(mu_);
  command.id = next_outbound_id_++;
  const uint64_t id = command.id;
  outbound_.push_back(std::move(command));
  return id;
}

uint64_t ClientReqState::push_early(QzResponse response, bool flag) {
  std::lock_guard lock(mu_);
  const uint64_t id = next_early_id_++;
  early_.push_back(EarlyResponse{id, std::move(response), flag});
  return id;
}

// out is built before the lock is taken. The swap hands over all three maps under one lock, so the
// caller gets a consistent snapshot and results_ is left empty. A later call sees only results
// stored after this one.
ReqStateResults ClientReqState::take_results() {
  ReqStateResults out;
  std::lock_guard lock(mu_);
  std::swap(out, results_);
  return out;
}

// Pops in FIFO order and returns nullopt when the queue is empty. Draining the queue does not
// reset next_outbound_id_.
std::optional<OutboundCommand> ClientReqState::pop_outbound() {
  std::lock_guard lock(mu_);
  if (outbound_.empty()) return std::nullopt;
  OutboundCommand c = std::move(outbound_.front());
  outbound_.pop_front();
  return c;
}

std::optional<EarlyResponse> ClientReqState::pop_early() {
  std::lock_guard lock(mu_);
  if (early_.empty()) return std::nullopt;
  EarlyResponse e = std::move(early_.front());
  early_.pop_front();
  return e;
}

// insert_or_assign means a second store for the same id overwrites the first, and the map holds it
// until the next take_results. The same holds for store_sent and store_early_result.
void ClientReqState::store_outbound_result(uint64_t id, OutboundResult result) {
  std::lock_guard lock(mu_);
  results_.outbound.insert_or_assign(id, std::move(result));
}

void ClientReqState::store_sent(uint64_t id, bool sent) {
  std::lock_guard lock(mu_);
  results_.sent.insert_or_assign(id, sent);
}

void ClientReqState::store_early_result(uint64_t id, bool written) {
  std::lock_guard lock(mu_);
  results_.early.insert_or_assign(id, written);
}

}  // namespace qz
