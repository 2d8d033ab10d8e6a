// The transport connection between two nodes: a QUIC connection (ngtcp2)
// whose own crypto is a null session, because every datagram is already
// protected by the session's DgEncryptor. Its CRYPTO frames carry only a
// tiny exchange: type 1 = transport parameters, type 2 = handshake done,
// each as type (1) || length (2, big-endian) || payload.
//
// QuicConnection owns one ngtcp2 connection, keeps the stream data the
// transport needs until it is acknowledged, buffers what arrives per stream,
// and reports connection events. It does no I/O and reads no clock: packets
// go in and out as plaintext QUIC packets, and time is passed in.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qzfastserver/qz_net.h"
#include "qzfastserver/qz_transport_config.h"

namespace qz {

// Keyless 32-byte function used for stateless-reset tokens (FNV-1a 64 of
// the input, low 32 bits stepped through a 32-bit LCG per output byte).
void keyless_reset_function(std::span<const uint8_t> input, std::span<uint8_t, 32> out);

enum class ConnEventKind : uint8_t { Connected, Lost };
// Lost comes once per connection, also for one that never connected. Its
// reason is one of:
//   "idle timeout", "handshake timeout", "stateless reset",
//   "version negotiation", "dropped: <ngtcp2 error>",
//   "closed by peer: application error 7: bye",
//   "closed by peer: transport error PROTOCOL_VIOLATION: <peer's reason>",
//   "closed locally: application error 0: server stopping",
//   "protocol error: transport error TRANSPORT_PARAMETER_ERROR: malformed"
// (unnamed transport codes in hex; ": <reason>" only when there is one).
struct ConnEvent {
  ConnEventKind kind;
  std::string reason;  // for Lost: the transport's text of the error
};

class QuicConnection {
 public:
  // Opens a client connection towards remote.
  static std::unique_ptr<QuicConnection> connect(const SocketAddr& local, const SocketAddr& remote,
                                                 const TransportConfig& cfg, Instant now);
  // Accepts a server connection from a client's first packet; nullptr when
  // the packet is no acceptable Initial (under 1200 bytes, not an Initial,
  // destination ID under 8 bytes, unknown version) or when ngtcp2 drops it
  // (its CRYPTO data must start at offset 0; the client resends). A first
  // flight with bad handshake messages gives a connection that is already
  // closing: keep it until finished so its CONNECTION_CLOSE goes out.
  static std::unique_ptr<QuicConnection> accept(const SocketAddr& local, const SocketAddr& remote,
                                                std::span<const uint8_t> packet, const TransportConfig& cfg,
                                                Instant now);
  ~QuicConnection();
  QuicConnection(const QuicConnection&) = delete;
  QuicConnection& operator=(const QuicConnection&) = delete;

  // One received packet. Errors close the connection (see events).
  void recv(std::span<const uint8_t> packet, Instant now);
  // Appends up to max packets of at most 1200 bytes that are due now.
  void send(Instant now, std::vector<std::vector<uint8_t>>& out, size_t max = 64);
  // The same packets written in place for the caller to wrap: slot i holds
  // head free bytes, packet i (lens[i] bytes) and tail free bytes, and slot
  // i + 1 starts where slot i ends. Writes at most lens.size() packets and
  // at most as many full slots (head + kMaxQuicPacket + tail) as area holds;
  // returns how many it wrote. Fewer than that limit: nothing more is due.
  // The free bytes around the packets, and the area past the last slot, may
  // have been used as scratch: the caller writes its own bytes there after
  // the call. Nothing past the area is touched.
  size_t send(Instant now, std::span<uint8_t> area, size_t head, size_t tail, std::span<size_t> lens);
  std::optional<Instant> expiry() const;
  void handle_expiry(Instant now);

  // Queues a CONNECTION_CLOSE with an application error (reason cut to 1000
  // bytes); the next send() carries it and reports Lost "closed locally".
  // The connection then stays in its closing period (three PTOs, answering
  // a peer that keeps sending) and finishes. Nothing once closing.
  void close(uint64_t app_code, std::string_view reason, Instant now);
  bool is_connected() const;  // handshake completed
  bool is_closing() const;    // closing, draining or lost: no new streams
  // Ended on our side and told the peer (or nothing left to tell): what
  // remains is only the wait that answers a peer still talking.
  bool close_sent() const;
  // Nothing more to do; may be dropped: after the closing or draining period,
  // an idle timeout, or a drop without a word. Received stream data stays
  // readable until then.
  bool is_finished() const;

  std::vector<ConnEvent> take_events();

  // Streams. open_bidi: nullopt when closing or out of stream credit (also
  // before the peer's transport parameters are in: wait for Connected).
  std::optional<int64_t> open_bidi();
  // Bidirectional streams the peer opened since the last call.
  std::vector<int64_t> take_new_peer_streams();
  // Buffers data for sending (the connection keeps it until acknowledged);
  // fin ends the sending side. Returns false for an unknown or finished stream.
  bool write(int64_t stream, std::span<const uint8_t> data, bool fin);
  struct ReadResult {
    std::vector<uint8_t> data;
    bool fin = false;    // the peer finished; no more data will come
    bool reset = false;  // the peer reset the stream (also set when gone)
    bool gone = false;   // unknown stream, or one already read to its end and forgotten
  };
  // Takes everything received so far on the stream and opens flow control
  // for as much. A stream is forgotten (later reads say gone) once the
  // transport has closed it and a read has returned fin or reset, or after
  // stop_sending; a peer's stream then gives its slot back to the peer.
  ReadResult read(int64_t stream);
  // The same into r, whose data buffer is emptied and then swapped with the
  // stream's: a reader that passes the same r each time hands its buffer's
  // room back to the stream, so steady reading allocates nothing.
  void read(int64_t stream, ReadResult& r);
  void reset_stream(int64_t stream, uint64_t code);
  void stop_sending(int64_t stream, uint64_t code);
  // Bytes buffered for sending and not yet acknowledged on the stream.
  size_t unacked(int64_t stream) const;

  struct Impl;

 private:
  explicit QuicConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qz
