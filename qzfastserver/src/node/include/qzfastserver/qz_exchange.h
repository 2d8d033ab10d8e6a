// One request answered by one response over a connection of a node: the
// non-blocking exchange that callers step alongside their endpoint, and the
// blocking wrappers of callers that own a node on their own thread.
//
// An exchange goes connect -> open stream -> write request and FIN -> read
// to the peer's FIN -> decode. One deadline covers it all; the connect
// stage may have an earlier one of its own. The response is accumulated in
// one buffer and refused once it holds more than the cap (16 MiB unless the
// caller chooses less); the stream is then stopped, as it is at the
// deadline. The exchange does no I/O and reads no clock: the caller steps
// the endpoint (receive, timers, transmit) and passes the time in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "qzfastobjects/frame.h"
#include "qzfastobjects/result.h"
#include "qzfastserver/qz_endpoint.h"
#include "qzfastserver/qz_node.h"

namespace qz {

inline constexpr size_t kMaxResponseBytes = 16 * 1024 * 1024;

// Why an exchange on a connection failed.
struct SendError {
  enum class Kind : uint8_t {
    NotConnected,      // "no established connection to peer"
    NoStreamCredit,    // "no bidi stream credit": closing, or no stream may be opened
    Wire,              // "wire: <WireError>": request not serializable, response not parsable
    Io,                // "io: <error>": writing the request failed
    Reset,             // "response stream reset by peer"
    Timeout,           // "request deadline exceeded"
    ResponseTooLarge,  // "response exceeded size cap"
  };
  Kind kind = Kind::NotConnected;
  WireError wire{};  // Kind::Wire
  IoError io{};      // Kind::Io: ENOTCONN "no connection" or EIO "stream write error"

  static SendError of(Kind k) { return SendError{k, {}, {}}; }
  static SendError of_wire(WireError w) { return SendError{Kind::Wire, w, {}}; }
  static SendError of_io(IoError e) { return SendError{Kind::Io, {}, e}; }

  // The display text, as nested inside other errors' texts.
  std::string display() const;
  // The variant name with its payload: Timeout, Wire(Truncated),
  // Io(NotConnected("no connection")).
  std::string variant_form() const;
  bool operator==(const SendError& o) const;
};

// Why the connect stage ended without a usable connection.
enum class ConnectError : uint8_t {
  HandshakeTimeout,  // not established by the connect deadline
  Occupied,          // the address holds a session for another domain or key choice
};

using ExchangeError = std::variant<ConnectError, SendError>;
using ExchangeResult = Result<QzResponse, ExchangeError>;

// How an exchange gets a connection when it should make one itself.
struct ConnectPlan {
  std::string domain;
  std::optional<KdcKeyChoice> kdc;
  Instant deadline;  // the handshake's own limit; the exchange's deadline also ends it
};

struct ExchangeOptions {
  // None: the connection to the target must already exist (NotConnected).
  std::optional<ConnectPlan> connect;
  size_t response_cap = kMaxResponseBytes;
  // The answer holds secrets (keys): its raw bytes are kept in one buffer
  // of the cap's size and wiped when the exchange is done with them.
  bool wipe_response = false;
};

enum class ConnectProgress : uint8_t { Pending, Connected };

// One non-blocking step of getting a connection to addr. Connected when the
// address has an established connection that is not closing, whatever its
// domain (the caller checks who it is). Otherwise a handshake for domain is
// started unless something is already under way that must not be torn down:
// a client handshake, a connection for the same domain still completing its
// transport handshake, or a closing connection, which has to finish first.
ConnectProgress advance_connect(Endpoint& ep, const SocketAddr& addr, const std::string& domain,
                                const std::optional<KdcKeyChoice>& kdc, uint64_t unix_seconds, Instant now);

class RequestExchange {
 public:
  enum class Phase : uint8_t { Connecting, Reading, Done };

  // The request is serialized here; a failure makes the exchange Done with
  // Wire at once.
  RequestExchange(const SocketAddr& target, const QzRequest& request, Instant deadline, ExchangeOptions opts = {});
  // With the request already serialized.
  RequestExchange(const SocketAddr& target, Bytes request_bytes, Instant deadline, ExchangeOptions opts = {});
  RequestExchange(const RequestExchange&) = delete;
  RequestExchange& operator=(const RequestExchange&) = delete;

  // Advances as far as the endpoint's state allows at now and returns the
  // phase reached. Connecting: the connect stage (with a plan) runs; without
  // a plan it ends at once. Once connected, one call opens the stream (none
  // for the address: NotConnected; closing or out of credit:
  // NoStreamCredit), writes the request with FIN (Io on failure) and starts
  // Reading. Reading ends with the response at the peer's FIN (Wire when it
  // does not decode), with Reset, with ResponseTooLarge past the cap, with
  // NotConnected as soon as the connection is gone, and with Timeout at the
  // deadline. Overrun and deadline stop the
  // stream; a timeout after a peer acknowledged none of the request for
  // kSilentPeerAfter also closes the connection, so that the next exchange
  // handshakes again instead of writing into a dead session.
  Phase step(Endpoint& ep, uint64_t unix_seconds, Instant now);

  Phase phase() const { return phase_; }
  // The request has been written with FIN.
  bool request_sent() const { return stream_.has_value(); }
  // The latest instant at which step must run again if nothing arrives.
  Instant wake_at() const;
  // Done only: the outcome, moved out.
  ExchangeResult take_result();

  static constexpr Duration kSilentPeerAfter = std::chrono::seconds(2);

 private:
  void connect_stage(Endpoint& ep, uint64_t unix_seconds, Instant now);
  void send_stage(Endpoint& ep, Instant now);
  void read_stage(Endpoint& ep, Instant now);
  void finish(ExchangeResult r);

  SocketAddr target_;
  Instant deadline_;
  ExchangeOptions opts_;
  Bytes request_;
  Phase phase_ = Phase::Connecting;
  std::optional<int64_t> stream_;
  Instant sent_at_{};
  Bytes response_;
  std::optional<ExchangeResult> result_;
};

// Steps the node and a task until the task is done, waiting in the kernel
// on the node's socket between steps until datagrams arrive, the next timer
// of the endpoint or the task's wake-up instant. step(ep, unix_seconds,
// now) advances the task and returns whether it is done; wake_at() is the
// latest instant it must be stepped again.
template <class Step, class WakeAt>
void run_blocking(Node& node, Step&& step, WakeAt&& wake_at) {
  Endpoint& ep = node.endpoint();
  for (;;) {
    const bool done = step(ep, unix_seconds_now().value_or(0), Clock::now());
    node.flush();
    if (done) return;
    const Instant now = Clock::now();
    const Instant wake = wake_at();
    if (wake > now) node.wait(wake - now);
    node.step();
  }
}

// run_blocking of one exchange.
void run_blocking(Node& node, RequestExchange& ex);

// Sends req on the existing connection to addr and waits for the response
// (run_blocking; the errors of RequestExchange::step).
Result<QzResponse, SendError> send_request(Node& node, const SocketAddr& addr, const QzRequest& req,
                                           Instant deadline);

}  // namespace qz
