// ClientReqState: what one running handler asks its worker to do (outbound
// requests, early responses) and what the worker reports back. Shared by
// the worker thread that owns the inbound request and the thread that polls
// the handler; one lock guards all of it and is held for exactly one queue
// or map operation, never across I/O or a call into Python.
//
// Ids: outbound commands and early responses each take ids from their own
// counter, starting at 0, never reused within one state. Results are keyed
// by those ids; take_results hands them over in ascending id order.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <deque>

#include "qzfastobjects/coding.h"
#include "qzfastobjects/objects.h"
#include "qzfastobjects/result.h"
#include "qzfastserver/qz_net.h"
#include "qzfastserver/qz_relay.h"

namespace qz {

// Why an outbound command failed.
enum class OutboundFailureKind : uint8_t { Encode, Dns, Handshake, Request, Connect, Kdc, NoServer, NoTarget };

// "Encode", "Dns", ... as the bridge shows them to Python.
std::string_view outbound_failure_kind_name(OutboundFailureKind kind);

struct OutboundFailure {
  OutboundFailureKind kind = OutboundFailureKind::Request;
  std::optional<std::string> text;  // the kind's value, when it carries one

  // The kind name, then the text in parentheses as a quoted, escaped
  // string: NoServer("outbound requests not available"); just the name
  // without a text.
  std::string debug_text() const;
  bool operator==(const OutboundFailure&) const = default;
};

using OutboundResult = Result<QzResponse, OutboundFailure>;

// The request goes where its own URL says (planner and egress rules apply).
struct ToRequestUrl {};
// Explicit connection data from the handler: this address, handshaking
// against this domain.
struct ToAddress {
  SocketAddr addr;
  std::string domain;
};
// Pushed back to the handler's own peer on its inbound connection.
struct ReversePush {};
using OutboundDestination = std::variant<ToRequestUrl, ToAddress, ReversePush>;

// The optional layer routing key: an unsigned integer, a text or bytes.
using RoutingKey = LayerRoutingKey;

struct OutboundCommand {
  uint64_t id = 0;  // assigned by push_outbound
  QzRequest request;
  Instant deadline{};
  OutboundDestination destination;
  // Layer routing data; only commands to the request URL carry it.
  std::optional<RoutingKey> routing_key;
  std::optional<uint32_t> routing_int;  // carried unchanged into the rgate wrapping

  static OutboundCommand to_url(QzRequest request, Instant deadline, std::optional<RoutingKey> routing_key,
                                std::optional<uint32_t> routing_int);
  static OutboundCommand to_address(QzRequest request, Instant deadline, SocketAddr addr, std::string domain);
  static OutboundCommand reverse_push(QzRequest request, Instant deadline);
};

struct EarlyResponse {
  uint64_t id = 0;  // assigned by push_early
  QzResponse response;
  bool flag = false;  // as the handler gave it
};

// Bounds of a command's timeout, in seconds.
inline constexpr double kMinCommandTimeout = 0.001;
inline constexpr double kMaxCommandTimeout = 1e9;

// now + timeout_s clamped to [kMinCommandTimeout, kMaxCommandTimeout]; NaN
// and negative timeouts count as the minimum.
Instant command_deadline(Instant now, double timeout_s);

// Everything take_results moved out.
struct ReqStateResults {
  std::map<uint64_t, OutboundResult> outbound;  // by command id
  std::map<uint64_t, bool> sent;                // by command id: sent or not
  std::map<uint64_t, bool> early;               // by early id: written or not
};

class ClientReqState {
 public:
  ClientReqState() = default;
  ClientReqState(const ClientReqState&) = delete;  // shared by reference, never copied
  ClientReqState& operator=(const ClientReqState&) = delete;

  // ---- Handler side (the bridge) ----

  // Queues command under the next outbound id (its id field is replaced)
  // and returns that id.
  uint64_t push_outbound(OutboundCommand command);
  // Queues an early response under the next early id and returns it.
  uint64_t push_early(QzResponse response, bool flag);
  // Moves the three result maps out at once, leaving them empty.
  ReqStateResults take_results();

  // ---- Worker side ----

  // The oldest queued command or early response; nullopt when none.
  std::optional<OutboundCommand> pop_outbound();
  std::optional<EarlyResponse> pop_early();
  // Store a result under its id; a second store for the same id replaces
  // the first.
  void store_outbound_result(uint64_t id, OutboundResult result);
  void store_sent(uint64_t id, bool sent);
  void store_early_result(uint64_t id, bool written);

 private:
  mutable std::mutex mu_;
  // Protected by mu_.
  uint64_t next_outbound_id_ = 0;
  uint64_t next_early_id_ = 0;
  std::deque<OutboundCommand> outbound_;
  std::deque<EarlyResponse> early_;
  ReqStateResults results_;
};

}  // namespace qz
