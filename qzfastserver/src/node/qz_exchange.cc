// The request exchange, the blocking connect and send_request.
#include "qzfastserver/qz_exchange.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>

namespace qz {

namespace {

// Application error code of the STOP_SENDING and CONNECTION_CLOSE frames the
// exchange sends: the peer learns only that the answer is no longer wanted.
constexpr uint64_t kStopCode = 0;

// Sends one request over a new bidirectional QUIC stream and collects the answer, as a state
// machine that a caller steps until it reports Done. A RequestExchange may first connect, when its
// options carry a connect plan. send_stage then writes the whole request with fin, and the Reading
// phase gathers response bytes until fin, reset, the size cap or the deadline ends it.
// advance_connect is shared with connect_blocking and starts a handshake only when none is under
// way for the address. run_blocking and send_request drive the machine in a loop over the node,
// and take_result is meant for after Done.
const char* kind_name(SendError::Kind k) {
  switch (k) {
    case SendError::Kind::NotConnected: return "NotConnected";
    case SendError::Kind::NoStreamCredit: return "NoStreamCredit";
    case SendError::Kind::Wire: return "Wire";
    case SendError::Kind::Io: return "Io";
    case SendError::Kind::Reset: return "Reset";
    case SendError::Kind::Timeout: return "Timeout";
    case SendError::Kind::ResponseTooLarge: return "ResponseTooLarge";
  }
  return "Unknown";
}

std::string io_text(const IoError& e) { return e.to_string(); }

}  // namespace

std::string SendError::display() const {
  switch (kind) {
    case Kind::NotConnected: return "no established connection to peer";
    case Kind::NoStreamCredit: return "no bidi stream credit";
    case Kind::Wire: return "wire: " + wire.display();
    case Kind::Io: return "io: " + io_text(io);
    case Kind::Reset: return "response stream reset by peer";
    case Kind::Timeout: return "request deadline exceeded";
    case Kind::ResponseTooLarge: return "response exceeded size cap";
  }
  return "unknown send error";
}

// Io errors split on errno: ENOTCONN renders as NotConnected, any other code as Other, each with
// the IoError text quoted.
std::string SendError::variant_form() const {
  switch (kind) {
    case Kind::Wire: return "Wire(" + wire.variant_form() + ")";
    case Kind::Io: return std::string("Io(") + (io.code == ENOTCONN ? "NotConnected" : "Other") + "(\"" +
                          io_text(io) + "\"))";
    default: return kind_name(kind);
  }
}

// Wire errors compare by their wire error and Io errors by code and text; any other kind is equal
// once the kinds match.
bool SendError::operator==(const SendError& o) const {
  if (kind != o.kind) return false;
  if (kind == Kind::Wire) return wire == o.wire;
  if (kind == Kind::Io) return io.code == o.io.code && io_text(io) == io_text(o.io);
  return true;
}

// The address is normalised with key_of so every endpoint lookup uses the same key. The result is
// Connected only for a live, non-closing connection; every other path yields Pending, and a
// handshake is started only when nothing is connecting or connected there.
ConnectProgress advance_connect(Endpoint& ep, const SocketAddr& addr_in, const std::string& domain,
                                const std::optional<KdcKeyChoice>& kdc, uint64_t unix_seconds, Instant now) {
  const SocketAddr addr = Endpoint::key_of(addr_in);
  if (QuicConnection* c = ep.connection(addr)) {
    // A closing connection finishes on its own timers; a handshake started
    // now would be refused by start_connect anyway while it is counted.
    if (c->is_closing()) return ConnectProgress::Pending;
    if (ep.is_connected(addr)) return ConnectProgress::Connected;
    // start_connect would tear this one down and begin again.
    if (ep.peer_domain(addr) == domain) return ConnectProgress::Pending;
  }
  if (!ep.is_connecting_or_connected(addr)) {
    std::optional<KdcKeyChoice> choice;
    if (kdc) choice = kdc->clone();
    ep.start_connect(addr, domain, std::move(choice), unix_seconds, now);
  }
  return ConnectProgress::Pending;
}

// Each round flushes queued packets, waits at most the remaining time, then steps the node so that
// arrivals are processed before the next check; a missing wall clock is passed as zero seconds.
bool connect_blocking(Node& node, const SocketAddr& addr, const std::string& domain,
                      std::optional<KdcKeyChoice> kdc, Instant deadline) {
  Endpoint& ep = node.endpoint();
  for (;;) {
    const Instant now = Clock::now();
    if (advance_connect(ep, addr, domain, kdc, unix_seconds_now().value_or(0), now) == ConnectProgress::Connected)
      return true;
    // What the attempt queued leaves even when the deadline has passed: the
    // answer then waits in the socket for the next call.
    node.flush();
    if (now >= deadline) return false;
    node.wait(deadline - now);
    node.step();
  }
}

// If serialisation fails, the exchange finishes here with a Wire error, so its first step runs no
// stage and returns Done.
RequestExchange::RequestExchange(const SocketAddr& target, const QzRequest& request, Instant deadline,
                                 ExchangeOptions opts)
    : target_(Endpoint::key_of(target)), deadline_(deadline), opts_(std::move(opts)) {
  auto bytes = serialize_request(request);
  if (!bytes) {
    finish(ExchangeError{SendError::of_wire(bytes.error())});
    return;
  }
  request_ = std::move(*bytes);
}

RequestExchange::RequestExchange(const SocketAddr& target, Bytes request_bytes, Instant deadline,
                                 ExchangeOptions opts)
    : target_(Endpoint::key_of(target)), deadline_(deadline), opts_(std::move(opts)), request_(std::move(request_bytes)) {}

// While connecting, the earlier deadline wins: with a connect deadline at 2s and an overall
// deadline at 5s, the caller wakes at 2s.
Instant RequestExchange::wake_at() const {
  if (phase_ == Phase::Connecting && opts_.connect && opts_.connect->deadline < deadline_)
    return opts_.connect->deadline;
  return deadline_;
}

// Valid only once the phase is Done; the result is moved out and cleared, so it can be taken once.
ExchangeResult RequestExchange::take_result() {
  ExchangeResult r = std::move(*result_);
  result_.reset();
  return r;
}

// The response buffer is wiped before release when asked, so partial answers do not linger after
// an error.
void RequestExchange::finish(ExchangeResult r) {
  result_.emplace(std::move(r));
  phase_ = Phase::Done;
  if (opts_.wipe_response && !response_.empty()) OPENSSL_cleanse(response_.data(), response_.size());
  response_ = Bytes();
}

// Connecting can fall through to send_stage, which moves to Reading, so one step may connect, send
// and make a first read.
RequestExchange::Phase RequestExchange::step(Endpoint& ep, uint64_t unix_seconds, Instant now) {
  if (phase_ == Phase::Connecting) connect_stage(ep, unix_seconds, now);
  if (phase_ == Phase::Reading) read_stage(ep, now);
  return phase_;
}

// Without a plan, the exchange expects an existing connection and sends at once.
void RequestExchange::connect_stage(Endpoint& ep, uint64_t unix_seconds, Instant now) {
  if (!opts_.connect) {
    send_stage(ep, now);
    return;
  }
  const ConnectPlan& plan = *opts_.connect;
  std::optional<KeyId> key;
  if (plan.kdc) key = plan.kdc->key_id;
  // A conflicting outbound state for this target finishes the exchange as Occupied instead of
  // disturbing that connection.
  if (ep.outbound_state(target_, plan.domain, key) == OutboundState::Conflict) {
    finish(ExchangeError{ConnectError::Occupied});
    return;
  }
  if (advance_connect(ep, target_, plan.domain, plan.kdc, unix_seconds, now) == ConnectProgress::Connected) {
    send_stage(ep, now);
    return;
  }
  // The deadlines are checked only after advancing, so a handshake that completes at the deadline
  // still sends.
  if (now >= plan.deadline || now >= deadline_) finish(ExchangeError{ConnectError::HandshakeTimeout});
}

void RequestExchange::send_stage(Endpoint& ep, Instant now) {
  QuicConnection* c = ep.connection(target_);
  if (!c) return finish(ExchangeError{SendError::of(SendError::Kind::NotConnected)});
  // Failing to get a stream finishes the exchange, because there is no retry inside the exchange.
  const std::optional<int64_t> sid = c->open_bidi();  // none once closing, too
  if (!sid) return finish(ExchangeError{SendError::of(SendError::Kind::NoStreamCredit)});
  if (!c->write(*sid, request_, true))
    return finish(ExchangeError{SendError::of_io(IoError{EIO, "stream write error"})});
  request_ = Bytes();  // the connection keeps its own copy until acknowledged
  stream_ = sid;
  sent_at_ = now;
  phase_ = Phase::Reading;
}

void RequestExchange::read_stage(Endpoint& ep, Instant now) {
  QuicConnection* c = ep.connection(target_);
  if (!c) return finish(ExchangeError{SendError::of(SendError::Kind::NotConnected)});
  QuicConnection::ReadResult r = c->read(*stream_);
  if (opts_.wipe_response) {
    // One buffer that never moves, so no copy is left behind unwiped.
    if (response_.capacity() == 0) response_.reserve(opts_.response_cap + 1);
    // With a cap of 100, 95 bytes held and a 20-byte chunk, n = min(20, 6) = 6, so the buffer
    // reaches 101 and trips the check below.
    const size_t n = std::min(r.data.size(), opts_.response_cap + 1 - response_.size());
    response_.insert(response_.end(), r.data.begin(), r.data.begin() + static_cast<ptrdiff_t>(n));
    if (!r.data.empty()) OPENSSL_cleanse(r.data.data(), r.data.size());
  } else if (response_.empty()) {
    // The first chunk is adopted without copying.
    response_ = std::move(r.data);
  } else {
    response_.insert(response_.end(), r.data.begin(), r.data.end());
  }
  if (response_.size() > opts_.response_cap) {
    c->stop_sending(*stream_, kStopCode);
    return finish(ExchangeError{SendError::of(SendError::Kind::ResponseTooLarge)});
  }
  // Fin is tested before reset, so a complete response is decoded even if a reset was also seen.
  if (r.fin) {
    auto resp = deserialize_response(response_);
    if (!resp) return finish(ExchangeError{SendError::of_wire(resp.error())});
    return finish(std::move(*resp));
  }
  if (r.reset) return finish(ExchangeError{SendError::of(SendError::Kind::Reset)});
  // Before the deadline, an empty read just waits for the next step.
  if (now < deadline_) return;
  // The peer counts as silent when stream bytes are still unacknowledged at least kSilentPeerAfter
  // after sending; then the whole connection is closed, not only the stream.
  const bool silent_peer = c->unacked(*stream_) > 0 && now - sent_at_ >= kSilentPeerAfter;
  c->stop_sending(*stream_, kStopCode);
  if (silent_peer) c->close(kStopCode, "peer acknowledged nothing", now);
  finish(ExchangeError{SendError::of(SendError::Kind::Timeout)});
}

// Adapts the exchange to the generic loop: it stops on Done and sleeps until wake_at.
void run_blocking(Node& node, RequestExchange& ex) {
  run_blocking(
      node,
      [&](Endpoint& ep, uint64_t unix_seconds, Instant now) {
        return ex.step(ep, unix_seconds, now) == RequestExchange::Phase::Done;
      },
      [&] { return ex.wake_at(); });
}

// Without a connect plan, the target must already be connected, otherwise the result is
// NotConnected.
Result<QzResponse, SendError> send_request(Node& node, const SocketAddr& addr, const QzRequest& req,
                                           Instant deadline) {
  RequestExchange ex(addr, req, deadline);
  run_blocking(node, ex);
  ExchangeResult r = ex.take_result();
  if (r) return std::move(*r);
  // Without a connect plan only SendErrors can come out.
  return std::get<SendError>(r.error());
}

}  // namespace qz
