// Outbound requests of running handlers: the worker takes each command a
// handler queued in its ClientReqState, chooses the destination, checks
// egress, connects (or reuses a connection), sends the request and reads the
// answer with a RequestExchange, and stores the result back into the state.
// A destination the node reaches with type-1 handshakes waits for the
// owner's KDC key of its domain (asked for while it waits) until the
// command's deadline.
//
// Failure kinds and texts, as Python sees them ("Kind(\"text\")"):
//   Encode     "request serialize failed"
//   NoTarget   "connection_data addr egress-denied", "resolved addr egress-denied",
//              "forced planner addr egress-denied"
//   Dns        the resolver's own text (e.g. "dns server refused: qz:error:404")
//   Connect    "outbound cap/egress" (cap of outbound connections reached, or
//              the address holds a session for another domain)
//   NoServer   "reverse-push cap" (the peer's inbound connection cannot take a
//              new stream); "planner not configured", the owner's planner
//              failure ("awl decode", ...), "planner named no node"
//   Kdc        "type-1 selected but KDC key not prefetched" (the chosen layer
//              node's key is not in the owner's snapshot)
//   Encode     also "rgate url", "serialize_header" (wrapping for the rgate)
//   Handshake  "handshake timeout" (no session within 10 s)
//   Request    "outbound response too large", "outbound response decode failed",
//              "outbound stream/connection failed", "outbound deadline exceeded"
//              (the command's own deadline passed first)
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "qzfastserver/qz_app_config.h"
#include "qzfastserver/qz_client_req_state.h"
#include "qzfastserver/qz_exchange.h"
#include "qzfastserver/qz_relay.h"
#include "qzfastserver/qz_route_handler.h"

namespace qz {

struct OutboundLimits {
  size_t max_connections = 4096;  // outbound connections this worker opened and still holds
  Duration handshake_timeout = std::chrono::seconds(10);
  size_t response_cap = kMaxResponseBytes;
  size_t max_in_flight = 65536;  // commands being worked on per worker
};

inline constexpr std::string_view kOutboundDeadlineText = "outbound deadline exceeded";

class OutboundEngine {
 public:
  explicit OutboundEngine(OutboundLimits limits = {}) : limits_(limits) {}
  OutboundEngine(const OutboundEngine&) = delete;
  OutboundEngine& operator=(const OutboundEngine&) = delete;

  // Where names are resolved and egress is judged. Without one, nothing
  // passes egress and no name resolves.
  void set_owner(OwnerLink* owner) { owner_ = owner; }

  // Takes every command queued in state. home: the handler's inbound
  // connection (reverse pushes go there); wake rings the handler when a
  // result is stored.
  void take_commands(const std::shared_ptr<ClientReqState>& state, const SocketAddr& home, uint64_t home_serial,
                     const Waker& wake);

  // Advances every command as far as the endpoint allows.
  void step(Endpoint& ep, uint64_t unix_seconds, Instant now);

  // The request of state ended: its commands are dropped, each reported as
  // failed so nothing waits for it.
  void abandon(const ClientReqState* state);

  bool busy() const { return !ops_.empty(); }
  size_t in_flight() const { return ops_.size(); }
  // Outbound connections this worker opened that are still held.
  size_t connections() const { return opened_.size(); }
  // When step() must run again without any I/O: an exchange's next timer,
  // a command's deadline, or the next time a command that waits for the
  // owner asks again. Answers from the owner arrive with a publication,
  // which wakes the worker anyway.
  std::optional<Instant> next_deadline() const;

 private:
  struct Op {
    std::shared_ptr<ClientReqState> state;
    Waker wake;
    uint64_t id = 0;
    bool reverse = false;
    bool sent_noted = false;
    Instant deadline{};
    Instant handshake_deadline{};
    // While waiting for the owner (a name, a key, a planner answer): when
    // to ask again, in case the last need was dropped.
    std::optional<Instant> ask_again;
    // Until the destination is known.
    Bytes request;
    std::string domain;           // to handshake against
    std::string resolve;          // the name to resolve through the owner
    std::optional<SocketAddr> addr;  // connection data given by the handler
    // A layer request to place by the planner: its layer and the bytes
    // its node is chosen by.
    std::string layer;
    Bytes select_key;
    // Chosen once: empty inside for type 2, else the domain's KDC key.
    std::optional<std::optional<KdcKeyChoice>> kdc;
    SocketAddr home;              // reverse push
    uint64_t home_serial = 0;
    std::unique_ptr<RequestExchange> exchange;
  };

  // Returns true when the op is finished (its result stored).
  bool advance(Op& op, Endpoint& ep, uint64_t unix_seconds, Instant now);
  bool choose_key(Op& op);
  bool by_planner(Op& op, Endpoint& ep, Instant now);
  bool start_exchange(Op& op, Endpoint& ep, const SocketAddr& addr, Instant now);
  void finish(Op& op, OutboundResult result);
  void fail(Op& op, OutboundFailureKind kind, std::string_view text);
  void prune_opened(Endpoint& ep);

  OutboundLimits limits_;
  OwnerLink* owner_ = nullptr;
  uint64_t next_seq_ = 0;
  std::map<uint64_t, Op> ops_;  // by arrival: commands advance in queue order
  std::unordered_map<const ClientReqState*, std::vector<uint64_t>> by_state_;
  std::unordered_set<SocketAddr, SocketAddrHash> opened_;
};

}  // namespace qz
