// QUIC connections on ngtcp2 with a null crypto session. Packet and header
// protection do nothing (the DgEncryptor around every datagram protects the
// session); the CRYPTO streams carry only the transport parameters (type 1)
// and the completion marker (type 2).
//
// ngtcp2 rules this file lives by: no read/write call from inside a callback;
// stream data handed to ngtcp2 stays in place until acknowledged or until the
// stream closes (StreamSendBuffer); every key is installed exactly once.
#include "qzfastserver/qz_session.h"

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_map>

#include "qz_conn_error.h"
#include "qz_ngtcp2_time.h"
#include "qz_null_hs.h"
#include "qz_send_buffer.h"
#include "qz_transport_params.h"
#include "qzfastserver/qz_crypto.h"

namespace qz {

namespace {

// Every connection ID this file creates at connect and accept is this many bytes, filled from the
// connection's SplitMix.
constexpr size_t kCidLen = 8;
constexpr size_t kIvLen = 12;       // ngtcp2 asserts ivlen >= 8
constexpr size_t kSecretLen = 32;   // 1-RTT secrets only feed update_key
constexpr size_t kRetryTagLen = 16; // the retry tag: 16 zero bytes
// Upper bound on the iovecs offered to ngtcp2 for one write; fill_vec passes a view array of this
// size to the send buffer's peek.
constexpr size_t kMaxVec = 16;
// close() cuts the application's reason to this many bytes before building the CONNECTION_CLOSE.
constexpr size_t kMaxReasonLen = 1000;  // a CONNECTION_CLOSE must fit one packet

// Per-connection generator for CIDs and probe data; none of it is secret.
struct SplitMix {
  // Generator state, advanced by a fixed increment on each next(); the Impl constructor seeds it
  // from os_random_u64.
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Each next() supplies 8 bytes, and the last output is cut short when fewer remain: n = 12 uses
  // two outputs, 8 bytes and then 4. Bytes come from v in host memory order.
  void fill(uint8_t* p, size_t n) {
    while (n > 0) {
      uint64_t v = next();
      size_t k = std::min<size_t>(n, 8);
      std::memcpy(p, &v, k);
      p += k;
      n -= k;
    }
  }
};

// The queue of streams with data to send. It turns over with every packet;
// unlike a deque, which frees and takes a block every few dozen ids, it
// keeps its room.
class IdQueue {
 public:
  // The queue is empty once head_ reaches the end of ids_, whatever ids_ still holds.
  bool empty() const { return head_ == ids_.size(); }
  size_t size() const { return ids_.size() - head_; }
  // Precondition: not empty; nothing here checks it.
  int64_t front() const { return ids_[head_]; }
  // Taking the last queued id clears ids_ (the vector keeps its capacity). Otherwise the dead
  // prefix is compacted only when it holds at least 64 slots and is at least half the vector: with
  // 200 ids, reaching head_ 100 erases the first 100 and resets head_ to 0.
  void pop_front() {
    if (++head_ == ids_.size()) {
      clear();
    } else if (head_ >= 64 && head_ * 2 >= ids_.size()) {
      ids_.erase(ids_.begin(), ids_.begin() + static_cast<ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  void push_back(int64_t id) { ids_.push_back(id); }
  // Reuses the slot the last pop left behind when there is one; only at head_ 0 does it insert at
  // the front and shift every id.
  void push_front(int64_t id) {
    if (head_ > 0)
      ids_[--head_] = id;
    else
      ids_.insert(ids_.begin(), id);
  }
  void clear() {
    ids_.clear();
    head_ = 0;
  }

 private:
  std::vector<int64_t> ids_;
  size_t head_ = 0;  // ids_[head_, end) are queued
};

}  // namespace

// ---------------------------------------------------------------------------

void keyless_reset_function(std::span<const uint8_t> input, std::span<uint8_t, 32> out) {
  // The input is hashed to 64 bits, then only the low 32 bits seed the byte generator. Equal
  // inputs therefore always give the same 32 bytes, so the reset token of a CID can be computed
  // again from the CID alone.
  uint64_t f = 0xcbf29ce484222325ull;  // FNV-1a 64
  for (uint8_t b : input) {
    f ^= b;
    f *= 0x100000001b3ull;
  }
  uint32_t h = static_cast<uint32_t>(f);
  for (uint32_t j = 0; j < 32; ++j) {
    // Odd increment for every j keeps the generator at full period.
    h = h * 747796405u + (2891336453u + 2u * j);
    out[j] = static_cast<uint8_t>(h >> 24);
  }
}

// ---------------------------------------------------------------------------

struct QuicConnection::Impl {
  // Open leads to Closing (we wrote a close), to Draining (the peer closed, or a stateless reset),
  // or straight to Finished. Closing and Draining reach Finished when deadline passes in
  // handle_expiry.
  enum class State : uint8_t { Open, Closing, Draining, Finished };

  // Record for one bidirectional stream, kept in streams by id until maybe_erase drops it.
  struct Stream {
    int64_t id = 0;
    // Sending.
    StreamSendBuffer tx;
    bool fin_queued = false;
    bool fin_sent = false;
    bool send_closed = false;  // reset by us, or refused by the transport
    // True while the id sits in send_queue, so enqueue never adds a stream twice.
    bool queued = false;
    bool blocked = false;  // stream-level flow control
    // Receiving.
    std::vector<uint8_t> rx;
    bool rx_fin = false;
    bool rx_reset = false;
    bool app_done = false;  // the application saw the end, or stopped reading
    // Set by the stream_close callback; the send memory itself is freed later in after_io.
    bool transport_closed = false;
    // Opened by the peer. Erasing such a stream gives one bidirectional stream of credit back to
    // the peer.
    bool remote = false;
  };

  // The addresses are copied into this object and path points at those copies, so path stays valid
  // as long as the Impl lives. The Impl is held by unique_ptr and never moved.
  Impl(bool server_role, const TransportConfig& c, const SocketAddr& l, const SocketAddr& r)
      : server(server_role), cfg(c) {
    std::memcpy(&local_addr, l.sa(), l.sa_len());
    std::memcpy(&remote_addr, r.sa(), r.sa_len());
    path.local = {reinterpret_cast<ngtcp2_sockaddr*>(&local_addr), static_cast<ngtcp2_socklen>(l.sa_len())};
    path.remote = {reinterpret_cast<ngtcp2_sockaddr*>(&remote_addr), static_cast<ngtcp2_socklen>(r.sa_len())};
    path.user_data = nullptr;
    rng.s = os_random_u64();
  }

  // conn stays null until ngtcp2_conn_client_new or ngtcp2_conn_server_new fills it.
  ~Impl() {
    if (conn != nullptr) ngtcp2_conn_del(conn);
  }

  // --- set-up -------------------------------------------------------------

  static ngtcp2_crypto_ctx null_ctx() {
    // A zeroed context gives max_overhead 0, so packets carry no tag. It also sets the encryption
    // and decryption-failure limits to their maximum.
    ngtcp2_crypto_ctx c;
    std::memset(&c, 0, sizeof c);
    c.aead.max_overhead = 0;
    c.max_encryption = UINT64_MAX;
    c.max_decryption_failure = UINT64_MAX;
    return c;
  }

  // Defined after the callback functions it wires up.
  static ngtcp2_callbacks callbacks();

  // A quiet connection sends a PING once keep_alive passed without traffic,
  // so that neither side's idle timeout ends it.
  void set_keep_alive() {
    if (cfg.keep_alive > Duration::zero()) ngtcp2_conn_set_keep_alive_timeout(conn, to_dur(cfg.keep_alive));
  }

  // --- null handshake -------------------------------------------------------

  int install_initial() {
    // The same null context serves the Initial level and every later level. The aead and cipher
    // contexts have null handles; cb_encrypt, cb_decrypt and cb_hp_mask never look at them.
    ngtcp2_crypto_ctx c = null_ctx();
    ngtcp2_conn_set_initial_crypto_ctx(conn, &c);
    ngtcp2_conn_set_crypto_ctx(conn, &c);
    ngtcp2_crypto_aead_ctx actx{nullptr};
    ngtcp2_crypto_cipher_ctx hctx{nullptr};
    return ngtcp2_conn_install_initial_key(conn, &actx, kZeroIv.data(), &hctx, &actx, kZeroIv.data(), &hctx,
                                           kIvLen);
  }

  // rx before tx; the tx key is skipped if the rx key fails, and the first nonzero code is
  // returned.
  int install_handshake_keys() {
    ngtcp2_crypto_aead_ctx actx{nullptr};
    ngtcp2_crypto_cipher_ctx hctx{nullptr};
    int rv = ngtcp2_conn_install_rx_handshake_key(conn, &actx, kZeroIv.data(), kIvLen, &hctx);
    if (rv == 0) rv = ngtcp2_conn_install_tx_handshake_key(conn, &actx, kZeroIv.data(), kIvLen, &hctx);
    return rv;
  }

  int install_1rtt_keys() {
    ngtcp2_crypto_aead_ctx actx{nullptr};
    ngtcp2_crypto_cipher_ctx hctx{nullptr};
    // 1-RTT keys take a secret because ngtcp2 feeds it to update_key; an all-zero secret is
    // passed, and cb_update_key carries it forward unchanged.
    int rv = ngtcp2_conn_install_rx_key(conn, kZeroSecret.data(), kSecretLen, &actx, kZeroIv.data(), kIvLen,
                                        &hctx);
    if (rv == 0)
      rv = ngtcp2_conn_install_tx_key(conn, kZeroSecret.data(), kSecretLen, &actx, kZeroIv.data(), kIvLen,
                                      &hctx);
    return rv;
  }

  int submit(ngtcp2_encryption_level level, const std::vector<uint8_t>& msg) {
    return ngtcp2_conn_submit_crypto_data(conn, level, msg.data(), msg.size());
  }

  // Encodes our transport parameters into a 512-byte stack buffer. A negative ngtcp2 code is
  // returned as it is; otherwise the bytes are framed as a kNullHsParams message.
  int submit_local_params(ngtcp2_encryption_level level) {
    std::array<uint8_t, 512> buf;
    ngtcp2_ssize n = ngtcp2_conn_encode_local_transport_params(conn, buf.data(), buf.size());
    if (n < 0) return static_cast<int>(n);
    return submit(level, null_hs_message(kNullHsParams, std::span<const uint8_t>(buf.data(), static_cast<size_t>(n))));
  }

  // Client: its first flight carries its parameters.
  int on_client_initial() {
    // Initial keys must be installed before the submit, since the parameters go out in the
    // client's first Initial packet.
    int rv = install_initial();
    if (rv == 0) rv = submit_local_params(NGTCP2_ENCRYPTION_LEVEL_INITIAL);
    return rv;
  }

  // A handshake error is only recorded here; the connection is closed with
  // it once ngtcp2 has returned from read_pkt. Returned from the callback,
  // ngtcp2 would turn some of them into a silent drop.
  int fail_hs(const NullHsFailure& f) {
    // Returns 0 so the callback succeeds. recv then sees hs_error after ngtcp2_conn_read_pkt,
    // turns it into NGTCP2_ERR_PROTO, and on_error closes with the recorded code and reason.
    hs_error = true;
    hs_error_code = f.code;
    hs_error_reason.assign(f.reason);
    return 0;
  }

  int on_peer_params(std::span<const uint8_t> payload) {
    // The payload is checked by check_transport_params before ngtcp2 sees it; a failure there
    // becomes a handshake error, not a callback failure.
    if (auto f = params_failure(check_transport_params(payload, !server))) return fail_hs(*f);
    int rv = ngtcp2_conn_decode_and_set_remote_transport_params(conn, payload.data(), payload.size());
    if (rv != 0) {
      // Decode codes that decode_failure maps become handshake errors. Any other code is returned
      // and fails the callback.
      if (auto f = decode_failure(rv)) return fail_hs(*f);
      return rv;
    }
    peer_params = true;
    // The server installs handshake keys, sends its parameters at the Initial level and DONE at
    // the Handshake level, then installs 1-RTT keys. The client only installs both key sets and
    // sends DONE. Either way local_done_sent is true only if every step returned 0.
    if (server) {
      // Handshake keys before encoding: the encoding needs the server's
      // initial_source_connection_id, which installing the tx key sets.
      rv = install_handshake_keys();
      if (rv == 0) rv = submit_local_params(NGTCP2_ENCRYPTION_LEVEL_INITIAL);
      if (rv == 0) rv = submit(NGTCP2_ENCRYPTION_LEVEL_HANDSHAKE, null_hs_message(kNullHsDone, {}));
      if (rv == 0) rv = install_1rtt_keys();
      local_done_sent = rv == 0;
    } else {
      rv = install_handshake_keys();
      if (rv == 0) rv = install_1rtt_keys();
      if (rv == 0) rv = submit(NGTCP2_ENCRYPTION_LEVEL_HANDSHAKE, null_hs_message(kNullHsDone, {}));
      local_done_sent = rv == 0;
    }
    return rv;
  }

  int on_crypto(ngtcp2_encryption_level level, std::span<const uint8_t> data) {
    // Initial maps to reader 0, Handshake to 1, and any other level to 2. Each level keeps its own
    // reader, so a message split across CRYPTO frames is put back together within its level.
    size_t idx = level == NGTCP2_ENCRYPTION_LEVEL_INITIAL     ? 0
                 : level == NGTCP2_ENCRYPTION_LEVEL_HANDSHAKE ? 1
                                                             : 2;
    if (hs_error) return 0;  // the connection is about to close
    std::vector<NullHsReader::Message> msgs;
    // Appends every complete message to msgs; a partial message stays pending in the reader until
    // more data arrives.
    readers[idx].feed(data, msgs);
    for (auto& m : msgs) {
      int rv = 0;
      switch (m.type) {
        case kNullHsParams:
          // Parameters are applied once; ngtcp2 cannot take them again.
          if (!peer_params) rv = on_peer_params(m.payload);
          break;
        case kNullHsDone:
          // The peer's DONE can arrive before our own DONE is submitted; completion waits for
          // both.
          peer_done = true;
          break;
        default:
          rv = fail_hs(kUnknownNullHsMessage);
      }
      if (rv != 0) return rv;
      // Once an error is recorded, the remaining messages of this batch are ignored.
      if (hs_error) return 0;
      // ngtcp2 is told once, when our DONE has gone out and the peer's has arrived. tls_done keeps
      // a repeat DONE from telling it again.
      if (local_done_sent && peer_done && !tls_done) {
        tls_done = true;
        ngtcp2_conn_tls_handshake_completed(conn);
      }
    }
    // Checked after the messages are consumed: more than crypto_buffer bytes of an unfinished
    // message fails the handshake and bounds what a peer can make us hold.
    if (readers[idx].pending() > cfg.crypto_buffer)
      return fail_hs(kNullHsBufferExceeded);
    return 0;
  }

  // --- events and closing ---------------------------------------------------

  void lost(std::string reason) {
    // Only the first reason is reported. close() reports "closed locally" first, so a later error
    // on the same connection adds no second Lost event.
    if (lost_reported) return;
    lost_reported = true;
    events.push_back({ConnEventKind::Lost, std::move(reason)});
  }

  // Any close packet not yet handed to a sink is dropped.
  void finish() {
    state = State::Finished;
    close_pending = false;
    stop_sending_side();
  }

  // After the end ngtcp2 touches no stream data again: free what was kept
  // for it, but leave what arrived readable.
  void stop_sending_side() {
    // Releases every stream's send side and empties the queue. Deferred closed ids are dropped,
    // since after_io would only release the same streams again. Each stream's rx stays for read().
    for (auto& [id, s] : streams) release_send(s);
    send_queue.clear();
    closed_ids.clear();
  }

  Instant closing_deadline(Instant now) const {
    // ngtcp2 reports PTO in nanoseconds; a 100 ms PTO gives a deadline 300 ms after now.
    return now + std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn)));
  }

  // Writes the terminal packet and enters the closing period; without one
  // (nothing was ever sent) there is nobody to tell and the connection ends.
  void enter_closing(const ngtcp2_ccerr& ccerr, Instant now) {
    // The close packet is built once and kept in close_pkt. send writes it, and recv in Closing
    // state schedules it again.
    std::array<uint8_t, kMaxQuicPacket> buf;
    ngtcp2_ssize n =
        ngtcp2_conn_write_connection_close(conn, nullptr, nullptr, buf.data(), buf.size(), &ccerr, to_ts(now));
    if (n <= 0) {
      finish();
      return;
    }
    close_pkt.assign(buf.begin(), buf.begin() + n);
    close_pending = true;
    // close_rx counts packets received while closing, and close_next_echo is the count that
    // triggers the next resend. It doubles each time, so the close goes out again after the 1st,
    // 2nd, 4th, 8th… packet.
    close_rx = 0;
    close_next_echo = 1;
    state = State::Closing;
    deadline = closing_deadline(now);
    stop_sending_side();
  }

  // The listed codes end the connection without a CONNECTION_CLOSE from us; any other code reports
  // a protocol error and enters closing with a packet that tells the peer.
  void on_error(int rv, Instant now) {
    switch (rv) {
      case NGTCP2_ERR_DRAINING: {
        // cb_recv_stateless_reset sets the flag during the same read that returns DRAINING.
        if (stateless_reset) {
          lost("stateless reset");
        } else {
          const ngtcp2_ccerr* e = ngtcp2_conn_get_ccerr(conn);
          // A null reason pointer becomes an empty view rather than a read of reasonlen bytes.
          std::string_view reason(reinterpret_cast<const char*>(e->reason), e->reason ? e->reasonlen : 0);
          lost("closed by peer: " + describe_error(e->type == NGTCP2_CCERR_TYPE_APPLICATION, e->error_code, reason));
        }
        // Draining sends nothing; the connection waits three PTOs and then finishes.
        state = State::Draining;
        deadline = closing_deadline(now);
        stop_sending_side();
        return;
      }
      case NGTCP2_ERR_IDLE_CLOSE:
        lost("idle timeout");
        finish();
        return;
      case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
        lost("handshake timeout");
        finish();
        return;
      case NGTCP2_ERR_DROP_CONN:
      case NGTCP2_ERR_RETRY:
      case NGTCP2_ERR_CLOSING:
        lost(std::string("dropped: ") + ngtcp2_strerror(rv));
        finish();
        return;
      case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
        lost("version negotiation");
        finish();
        return;
      default:
        break;
    }
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    // A recorded handshake error sends its own transport code and reason. Otherwise set_liberr
    // derives a transport code from the ngtcp2 error, and that code is what gets reported.
    if (hs_error) {
      ngtcp2_ccerr_set_transport_error(&ccerr, hs_error_code,
                                       reinterpret_cast<const uint8_t*>(hs_error_reason.data()),
                                       hs_error_reason.size());
      lost("protocol error: " + describe_error(false, hs_error_code, hs_error_reason));
    } else {
      ngtcp2_ccerr_set_liberr(&ccerr, rv, nullptr, 0);
      lost("protocol error: " + describe_error(false, ccerr.error_code, ngtcp2_strerror(rv)));
    }
    enter_closing(ccerr, now);
  }

  // --- streams --------------------------------------------------------------

  Stream* find(int64_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : &it->second;
  }

  // Pending means the send side is open, the stream is not flow-blocked, and there is unsent data
  // or a FIN not yet sent. A FIN with zero bytes counts too.
  static bool has_pending(const Stream& s) {
    return !s.send_closed && !s.blocked && (s.tx.unsent() > 0 || (s.fin_queued && !s.fin_sent));
  }

  // front is used when a stream was stopped by a limit, so it is tried first once sending resumes.
  void enqueue(Stream& s, bool front = false) {
    if (s.queued || !has_pending(s)) return;
    s.queued = true;
    if (front)
      send_queue.push_front(s.id);
    else
      send_queue.push_back(s.id);
  }

  // Unsent bytes of s from its cursor, at most budget, as iovecs pointing
  // into its send buffer.
  static size_t fill_vec(const Stream& s, uint64_t budget, ngtcp2_vec* vec, uint64_t& total) {
    std::array<std::span<const uint8_t>, kMaxVec> views;
    size_t n = s.tx.peek(budget, views, total);
    for (size_t i = 0; i < n; ++i) {
      vec[i].base = const_cast<uint8_t*>(views[i].data());
      vec[i].len = views[i].size();
    }
    return n;
  }

  // inflight grows here and shrinks on acknowledgement (cb_acked_stream_data_offset) or release.
  void advance_sent(Stream& s, uint64_t n) {
    s.tx.advance(n);
    inflight += n;
  }

  // The transport is done with the sending side: nothing more goes out.
  void release_send(Stream& s) {
    // release() returns the count to take back from inflight, so a closed stream no longer uses up
    // the send window.
    inflight -= s.tx.release();
    s.send_closed = true;
  }

  // Forgets a stream once ngtcp2 has closed it and the application has seen
  // its end; a peer's stream then gives its slot back to the peer.
  void maybe_erase(int64_t id) {
    // Both conditions are needed, and either can come last: after_io checks once the transport
    // closed the stream, read and stop_sending check once the application is done.
    Stream* s = find(id);
    if (s == nullptr || !s->transport_closed || !s->app_done) return;
    bool remote_bidi = s->remote;
    streams.erase(id);
    // Stream credit is returned only while Open; after that ngtcp2 touches no streams.
    if (remote_bidi && state == State::Open) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
  }

  // Work deferred out of callbacks: memory of closed streams and erasure.
  void after_io() {
    // Runs after read_pkt, handle_expiry and send have returned, so no ngtcp2 call happens inside
    // a callback. The swap leaves a fresh closed_ids for anything added meanwhile.
    if (closed_ids.empty()) return;
    std::vector<int64_t> ids;
    ids.swap(closed_ids);
    for (int64_t id : ids) {
      if (Stream* s = find(id)) {
        release_send(*s);
        maybe_erase(id);
      }
    }
  }

  // operator[] creates a default record, or returns the existing one if the id is already present.
  Stream& add_stream(int64_t id, bool remote) {
    Stream& s = streams[id];
    s.id = id;
    s.remote = remote;
    return s;
  }

  // The entry of a bidirectional stream; a peer's stream seen for the first
  // time is created and reported.
  Stream* peer_stream(int64_t id) {
    // Unidirectional ids give null, so their data is credited back and dropped. A local id with no
    // entry (already erased) gives null and is never created again.
    if (!ngtcp2_is_bidi_stream(id)) return nullptr;
    if (Stream* s = find(id)) return s;
    if (ngtcp2_conn_is_local_stream(conn, id)) return nullptr;
    // The application learns of it through take_new_peer_streams.
    new_peer_streams.push_back(id);
    return &add_stream(id, true);
  }

  // --- send -----------------------------------------------------------------

  // Writes up to max packets through sink: sink.room() is where the next
  // packet goes (kMaxQuicPacket bytes), sink.commit(n) takes it. Packets are
  // written where the sink says, so an in-place sink costs no copy.
  template <class Sink>
  void send(Instant now, Sink& sink, size_t max) {
    // Copies the stored close packet into the sink's next slot; it uses one of the max slots.
    auto send_close = [&] {
      std::memcpy(sink.room(), close_pkt.data(), close_pkt.size());
      sink.commit(close_pkt.size());
      close_pending = false;
    };
    if (close_pending && max > 0) {
      send_close();
      --max;
    }
    // Closing, Draining and Finished send nothing beyond the close packet.
    if (state != State::Open) return;
    ngtcp2_tstamp ts = to_ts(now);
    // At least one full packet per call. The loop stops once bytes reach the quantum: with 3000
    // and 1200-byte packets it writes three (1200, 2400, 3600).
    size_t quantum = std::max<size_t>(ngtcp2_conn_get_send_quantum(conn), kMaxQuicPacket);
    size_t written = 0, bytes = 0;
    bool conn_blocked = false;
    while (written < max) {
      uint8_t* dst = sink.room();
      // At most one pass over the queue per packet. When the connection is blocked there are no
      // tries, so the packet carries only frames other than stream data.
      size_t tries = conn_blocked ? 0 : send_queue.size();
      ngtcp2_ssize nwrite = 0;
      for (;;) {
        Stream* s = nullptr;
        // Stale ids (erased streams) and streams no longer pending are dropped here. queued is
        // cleared because the id has left the queue.
        while (tries > 0 && s == nullptr) {
          --tries;
          int64_t id = send_queue.front();
          send_queue.pop_front();
          Stream* c = find(id);
          if (c == nullptr) continue;
          c->queued = false;
          if (has_pending(*c)) s = c;
        }
        std::array<ngtcp2_vec, kMaxVec> vec;
        size_t vcnt = 0;
        uint64_t total = 0;
        uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
        int64_t sid = -1;
        if (s != nullptr) {
          // Bytes still allowed in flight: a window of 1048576 with 1048076 in flight leaves 500,
          // and a full or overrun window leaves 0.
          uint64_t budget = cfg.send_window > inflight ? cfg.send_window - inflight : 0;
          // A stream with only a FIN left goes on even at budget 0, since the FIN carries no
          // bytes.
          if (budget == 0 && s->tx.unsent() > 0) {
            // The send window is full: nothing moves until acknowledgements.
            enqueue(*s, true);
            conn_blocked = true;
            tries = 0;
            // Loops with no tries left, so s stays null and the packet is written without stream
            // data.
            continue;
          }
          // One packet carries at most this much: offering more only makes
          // both sides walk views that stay unused.
          vcnt = fill_vec(*s, std::min<uint64_t>(budget, kMaxQuicPacket), vec.data(), total);
          sid = s->id;
          // MORE lets ngtcp2 answer WRITE_MORE, so further streams can add frames to the same
          // packet in dst.
          flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
          // The FIN is set only if this offer reaches the end of the buffer: sent 100, total 50
          // and end 150 set it.
          if (s->fin_queued && s->tx.sent() + total == s->tx.end()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
        }
        ngtcp2_ssize ndatalen = -1;
        nwrite = ngtcp2_conn_writev_stream(conn, nullptr, nullptr, dst, kMaxQuicPacket, &ndatalen, flags, sid,
                                           vec.data(), vcnt, ts);
        // ndatalen stays -1 when no stream data was taken. Bytes taken count as sent even on
        // WRITE_MORE, because they are already in the packet being built.
        if (s != nullptr && ndatalen >= 0) {
          advance_sent(*s, static_cast<uint64_t>(ndatalen));
          // fin_sent only when every offered byte, and so the FIN, went in.
          if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<uint64_t>(ndatalen) == total)
            s->fin_sent = true;
        }
        // The packet is still open. The MORE flag is set only with a stream, so s is non-null
        // here; it is requeued at the back if data remains, and the next stream fills the same
        // dst.
        if (nwrite == NGTCP2_ERR_WRITE_MORE) {
          enqueue(*s);
          continue;
        }
        // The stream's own limit marks it blocked until cb_extend_max_stream_data. Otherwise the
        // connection limit stops every stream, so this one goes back to the front.
        if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
          if (ngtcp2_conn_get_max_stream_data_left(conn, s->id) == 0) {
            s->blocked = true;  // until the peer's MAX_STREAM_DATA
          } else {
            enqueue(*s, true);  // the connection window is shut for everyone
            conn_blocked = true;
            tries = 0;
          }
          continue;
        }
        // ngtcp2 will take no more data on this stream; it is marked closed and not requeued.
        if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
          s->send_closed = true;
          continue;
        }
        // A written packet puts the stream at the back, so streams take turns. nwrite 0 (nothing
        // could be written) puts it at the front to go first next time.
        if (s != nullptr) enqueue(*s, nwrite == 0);
        break;
      }
      // After an error, a close packet that on_error just built goes out now if a slot is left.
      if (nwrite < 0) {
        on_error(static_cast<int>(nwrite), now);
        if (close_pending && written < max) send_close();
        break;
      }
      if (nwrite == 0) break;
      sink.commit(static_cast<size_t>(nwrite));
      ++written;
      bytes += static_cast<size_t>(nwrite);
      if (bytes >= quantum) break;
    }
    // Only packets actually written while Open update ngtcp2's transmit time.
    if (written > 0 && state == State::Open) ngtcp2_conn_update_pkt_tx_time(conn, ts);
    // Releases and erases streams that ngtcp2 closed during these writes.
    after_io();
  }

  // All keys share these zero arrays; the callbacks never read key material.
  static constexpr std::array<uint8_t, kIvLen> kZeroIv{};
  static constexpr std::array<uint8_t, kSecretLen> kZeroSecret{};

  // Owned by this Impl and freed in its destructor.
  ngtcp2_conn* conn = nullptr;
  bool server;
  TransportConfig cfg;
  sockaddr_storage local_addr{};
  sockaddr_storage remote_addr{};
  ngtcp2_path path{};
  SplitMix rng{0};

  // Null handshake.
  std::array<NullHsReader, 3> readers;
  bool peer_params = false;
  bool local_done_sent = false;
  bool peer_done = false;
  bool tls_done = false;
  bool hs_error = false;
  uint64_t hs_error_code = 0;
  std::string hs_error_reason;

  // Life cycle.
  State state = State::Open;
  // Set once the handshake completes and never cleared; is_connected also checks lost_reported.
  bool connected = false;
  bool lost_reported = false;
  bool stateless_reset = false;
  Instant deadline{};  // end of the closing or draining period
  std::vector<uint8_t> close_pkt;
  bool close_pending = false;
  uint64_t close_rx = 0;
  uint64_t close_next_echo = 1;
  // Kept as a member: the ccerr built in close() points at these bytes when the close packet is
  // written.
  std::string close_reason;
  // Drained by take_events.
  std::vector<ConnEvent> events;

  // Streams.
  std::unordered_map<int64_t, Stream> streams;
  IdQueue send_queue;
  // Peer stream ids not yet handed to the application by take_new_peer_streams.
  std::vector<int64_t> new_peer_streams;
  // Ids closed inside stream_close; after_io handles them after the ngtcp2 call returns.
  std::vector<int64_t> closed_ids;
  uint64_t inflight = 0;  // stream bytes handed to ngtcp2, not yet acknowledged
};

// --- ngtcp2 callbacks ----------------------------------------------------------

namespace {

using Impl = QuicConnection::Impl;

// ud is the Impl passed as user data to ngtcp2_conn_client_new or ngtcp2_conn_server_new.
Impl* self(void* ud) { return static_cast<Impl*>(ud); }

int cb_client_initial(ngtcp2_conn*, void* ud) {
  return self(ud)->on_client_initial() == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

// The server installs its Initial keys when the client's first Initial arrives.
int cb_recv_client_initial(ngtcp2_conn*, const ngtcp2_cid*, void* ud) {
  return self(ud)->install_initial() == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

// The offset is not used; the bytes go to that level's reader in the order this callback delivers
// them.
int cb_recv_crypto_data(ngtcp2_conn*, ngtcp2_encryption_level level, uint64_t, const uint8_t* data,
                        size_t datalen, void* ud) {
  return self(ud)->on_crypto(level, std::span<const uint8_t>(data, datalen));
}

// Encryption is a copy, and memmove allows in-place use. The tag is max_overhead bytes: 0 for
// packets under null_ctx, kRetryTagLen under the Retry aead set in connect.
int cb_encrypt(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx*,
               const uint8_t* plaintext, size_t plaintextlen, const uint8_t*, size_t, const uint8_t*, size_t) {
  if (dest != plaintext && plaintextlen > 0) std::memmove(dest, plaintext, plaintextlen);
  // Zero "tag": none for packets, the 16-byte retry tag for Retry.
  if (aead->max_overhead > 0) std::memset(dest + plaintextlen, 0, aead->max_overhead);
  return 0;
}

// Strips max_overhead bytes without checking them; input shorter than the tag fails with
// NGTCP2_ERR_DECRYPT.
int cb_decrypt(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx*,
               const uint8_t* ciphertext, size_t ciphertextlen, const uint8_t*, size_t, const uint8_t*, size_t) {
  if (ciphertextlen < aead->max_overhead) return NGTCP2_ERR_DECRYPT;
  size_t n = ciphertextlen - aead->max_overhead;
  if (dest != ciphertext && n > 0) std::memmove(dest, ciphertext, n);
  return 0;
}

// An all-zero mask leaves the header unchanged when applied.
int cb_hp_mask(uint8_t* dest, const ngtcp2_crypto_cipher*, const ngtcp2_crypto_cipher_ctx*, const uint8_t*) {
  std::memset(dest, 0, NGTCP2_HP_SAMPLELEN);
  return 0;
}

// After a Retry the client's Initial keys are installed again, with the same zero IV and null
// contexts.
int cb_recv_retry(ngtcp2_conn*, const ngtcp2_pkt_hd*, void* ud) {
  ngtcp2_crypto_aead_ctx actx{nullptr};
  ngtcp2_crypto_cipher_ctx hctx{nullptr};
  return ngtcp2_conn_install_initial_key(self(ud)->conn, &actx, Impl::kZeroIv.data(), &hctx, &actx,
                                         Impl::kZeroIv.data(), &hctx, kIvLen) == 0
             ? 0
             : NGTCP2_ERR_CALLBACK_FAILURE;
}

// Relies on the rand context's native_handle holding this connection's Impl.
void cb_rand(uint8_t* dest, size_t destlen, const ngtcp2_rand_ctx* ctx) {
  static_cast<Impl*>(ctx->native_handle)->rng.fill(dest, destlen);
}

// cidlen is capped at the array size. The reset token is derived from the CID bytes alone, the
// same way accept derives the token of the first CID.
int cb_get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* ud) {
  std::array<uint8_t, NGTCP2_MAX_CIDLEN> b{};
  cidlen = std::min(cidlen, b.size());
  self(ud)->rng.fill(b.data(), cidlen);
  ngtcp2_cid_init(cid, b.data(), cidlen);
  std::array<uint8_t, 32> t;
  keyless_reset_function(std::span<const uint8_t>(b.data(), cidlen), t);
  std::memcpy(token, t.data(), NGTCP2_STATELESS_RESET_TOKENLEN);
  return 0;
}

// A key update keeps both secrets, zeroes the IVs and leaves null contexts, so packets look the
// same across key phases.
int cb_update_key(ngtcp2_conn*, uint8_t* rx_secret, uint8_t* tx_secret, ngtcp2_crypto_aead_ctx* rx_aead_ctx,
                  uint8_t* rx_iv, ngtcp2_crypto_aead_ctx* tx_aead_ctx, uint8_t* tx_iv,
                  const uint8_t* current_rx_secret, const uint8_t* current_tx_secret, size_t secretlen, void*) {
  std::memcpy(rx_secret, current_rx_secret, secretlen);
  std::memcpy(tx_secret, current_tx_secret, secretlen);
  std::memset(rx_iv, 0, kIvLen);
  std::memset(tx_iv, 0, kIvLen);
  rx_aead_ctx->native_handle = nullptr;
  tx_aead_ctx->native_handle = nullptr;
  return 0;
}

// Nothing is allocated for contexts, so there is nothing to free.
void cb_delete_aead_ctx(ngtcp2_conn*, ngtcp2_crypto_aead_ctx*, void*) {}
void cb_delete_cipher_ctx(ngtcp2_conn*, ngtcp2_crypto_cipher_ctx*, void*) {}

int cb_get_path_challenge_data(ngtcp2_conn*, uint8_t* data, void* ud) {
  self(ud)->rng.fill(data, NGTCP2_PATH_CHALLENGE_DATALEN);
  return 0;
}

// Installs Initial keys for the version chosen by version negotiation, built like those in
// install_initial.
int cb_version_negotiation(ngtcp2_conn* conn, uint32_t version, const ngtcp2_cid*, void*) {
  ngtcp2_crypto_aead_ctx actx{nullptr};
  ngtcp2_crypto_cipher_ctx hctx{nullptr};
  return ngtcp2_conn_install_vneg_initial_key(conn, version, &actx, Impl::kZeroIv.data(), &hctx, &actx,
                                              Impl::kZeroIv.data(), &hctx, kIvLen) == 0
             ? 0
             : NGTCP2_ERR_CALLBACK_FAILURE;
}

// The only place connected is set, and it queues the Connected event.
int cb_handshake_completed(ngtcp2_conn*, void* ud) {
  Impl* im = self(ud);
  im->connected = true;
  im->events.push_back({ConnEventKind::Connected, {}});
  return 0;
}

// Only a flag; on_error reports the reset when the read returns NGTCP2_ERR_DRAINING.
int cb_recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  self(ud)->stateless_reset = true;
  return 0;
}

// Unidirectional streams have no use here: their data is read and dropped.
int cb_stream_open(ngtcp2_conn*, int64_t id, void* ud) {
  // Creates and reports a bidirectional peer stream when first seen; unidirectional ids are
  // ignored.
  self(ud)->peer_stream(id);
  return 0;
}

int cb_recv_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                        size_t datalen, void* ud, void*) {
  Impl* im = self(ud);
  // Can create a peer stream that stream_open did not report, and records it in new_peer_streams.
  Impl::Stream* s = im->peer_stream(id);
  if (s == nullptr || s->app_done) {
    // Nobody will read this: credit it back at once.
    ngtcp2_conn_extend_max_stream_offset(conn, id, datalen);
    ngtcp2_conn_extend_max_offset(conn, datalen);
    return 0;
  }
  // Held until read() hands it over; credit for it is given back only then, so an application that
  // does not read holds the peer back.
  s->rx.insert(s->rx.end(), data, data + datalen);
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
  return 0;
}

int cb_acked_stream_data_offset(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t datalen, void* ud, void*) {
  Impl* im = self(ud);
  Impl::Stream* s = im->find(id);
  if (s == nullptr) return 0;
  // tx.ack returns the bytes newly acknowledged, which leave inflight.
  im->inflight -= s->tx.ack(offset, datalen);
  return 0;
}

int cb_stream_close(ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t, void* ud, void*) {
  Impl* im = self(ud);
  // A peer's unidirectional stream gives one unidirectional stream of credit back at once; there
  // is no record to keep.
  if (!ngtcp2_is_bidi_stream(id)) {
    if (!ngtcp2_conn_is_local_stream(conn, id)) ngtcp2_conn_extend_max_streams_uni(conn, 1);
    return 0;
  }
  if (Impl::Stream* s = im->find(id)) {
    // Release and erasure wait for after_io; this callback only marks the stream and queues its
    // id.
    s->transport_closed = true;
    im->closed_ids.push_back(id);
  }
  return 0;
}

int cb_stream_reset(ngtcp2_conn* conn, int64_t id, uint64_t, uint64_t, void* ud, void*) {
  // A reset on a bidirectional peer stream not seen before creates and reports it, so the
  // application learns of the reset through read().
  Impl::Stream* s = self(ud)->peer_stream(id);
  if (s == nullptr) return 0;
  s->rx_reset = true;
  // Data nobody will read no longer holds the connection window.
  if (!s->rx.empty()) ngtcp2_conn_extend_max_offset(conn, s->rx.size());
  s->rx.clear();
  s->rx.shrink_to_fit();
  return 0;
}

int cb_extend_max_stream_data(ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) {
  Impl* im = self(ud);
  if (Impl::Stream* s = im->find(id)) {
    // The peer raised this stream's limit, so it can be queued again.
    s->blocked = false;
    im->enqueue(*s);
  }
  return 0;
}

}  // namespace

ngtcp2_callbacks QuicConnection::Impl::callbacks() {
  ngtcp2_callbacks cb;
  // Zeroing first leaves every callback not set below null.
  std::memset(&cb, 0, sizeof cb);
  cb.client_initial = cb_client_initial;
  cb.recv_client_initial = cb_recv_client_initial;
  cb.recv_crypto_data = cb_recv_crypto_data;
  cb.handshake_completed = cb_handshake_completed;
  cb.encrypt = cb_encrypt;
  cb.decrypt = cb_decrypt;
  cb.hp_mask = cb_hp_mask;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.acked_stream_data_offset = cb_acked_stream_data_offset;
  cb.stream_open = cb_stream_open;
  cb.stream_close = cb_stream_close;
  cb.recv_stateless_reset = cb_recv_stateless_reset;
  cb.recv_retry = cb_recv_retry;
  cb.rand = cb_rand;
  cb.get_new_connection_id = cb_get_new_connection_id;
  cb.update_key = cb_update_key;
  cb.stream_reset = cb_stream_reset;
  cb.extend_max_stream_data = cb_extend_max_stream_data;
  cb.delete_crypto_aead_ctx = cb_delete_aead_ctx;
  cb.delete_crypto_cipher_ctx = cb_delete_cipher_ctx;
  cb.get_path_challenge_data = cb_get_path_challenge_data;
  cb.version_negotiation = cb_version_negotiation;
  return cb;
}

// --- QuicConnection ----------------------------------------------------------

QuicConnection::QuicConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
QuicConnection::~QuicConnection() = default;

std::unique_ptr<QuicConnection> QuicConnection::connect(const SocketAddr& local, const SocketAddr& remote,
                                                        const TransportConfig& cfg, Instant now) {
  // Client: both CIDs are random, and the destination CID is the one the first Initial packets are
  // addressed to.
  auto im = std::make_unique<Impl>(false, cfg, local, remote);
  std::array<uint8_t, kCidLen> d, s;
  im->rng.fill(d.data(), d.size());
  im->rng.fill(s.data(), s.size());
  ngtcp2_cid dcid, scid;
  ngtcp2_cid_init(&dcid, d.data(), d.size());
  ngtcp2_cid_init(&scid, s.data(), s.size());
  ngtcp2_callbacks cb = Impl::callbacks();
  ngtcp2_settings st = transport_settings(im->cfg, now, im.get());
  ngtcp2_transport_params tp = local_transport_params(im->cfg);
  if (ngtcp2_conn_client_new(&im->conn, &dcid, &scid, &im->path, NGTCP2_PROTO_VER_V1, &cb, &st, &tp, nullptr,
                             im.get()) != 0)
    return nullptr;
  im->set_keep_alive();
  // The Retry aead has a 16-byte tag, so cb_encrypt writes and cb_decrypt strips 16 zero bytes for
  // the Retry integrity tag.
  ngtcp2_crypto_aead retry_aead{nullptr, kRetryTagLen};
  ngtcp2_crypto_aead_ctx retry_ctx{nullptr};
  ngtcp2_conn_set_retry_aead(im->conn, &retry_aead, &retry_ctx);
  return std::unique_ptr<QuicConnection>(new QuicConnection(std::move(im)));
}

std::unique_ptr<QuicConnection> QuicConnection::accept(const SocketAddr& local, const SocketAddr& remote,
                                                       std::span<const uint8_t> packet, const TransportConfig& cfg,
                                                       Instant now) {
  ngtcp2_pkt_hd hd;
  // Only a packet that ngtcp2_accept parses as an Initial starts a server connection.
  if (ngtcp2_accept(&hd, packet.data(), packet.size()) != 0 || hd.type != NGTCP2_PKT_INITIAL) return nullptr;
  auto im = std::make_unique<Impl>(true, cfg, local, remote);
  std::array<uint8_t, kCidLen> s;
  im->rng.fill(s.data(), s.size());
  ngtcp2_cid scid;
  ngtcp2_cid_init(&scid, s.data(), s.size());
  ngtcp2_callbacks cb = Impl::callbacks();
  ngtcp2_settings st = transport_settings(im->cfg, now, im.get());
  ngtcp2_transport_params tp = local_transport_params(im->cfg);
  // The client's chosen destination CID goes back in original_dcid.
  tp.original_dcid = hd.dcid;
  tp.original_dcid_present = 1;
  std::array<uint8_t, 32> token;
  // The token comes from the server's own source CID, the same function cb_get_new_connection_id
  // uses for later CIDs.
  keyless_reset_function(s, token);
  std::memcpy(tp.stateless_reset_token, token.data(), NGTCP2_STATELESS_RESET_TOKENLEN);
  tp.stateless_reset_token_present = 1;
  // The client's source CID becomes our destination, and the client's version is used.
  if (ngtcp2_conn_server_new(&im->conn, &hd.scid, &scid, &im->path, hd.version, &cb, &st, &tp, nullptr,
                             im.get()) != 0)
    return nullptr;
  im->set_keep_alive();
  std::unique_ptr<QuicConnection> c(new QuicConnection(std::move(im)));
  // The first packet goes through recv like any other: parameters, keys and possibly an error are
  // handled there.
  c->recv(packet, now);
  // A packet ngtcp2 drops without a word leaves nothing worth keeping.
  if (c->impl_->state == Impl::State::Finished) return nullptr;
  return c;
}

void QuicConnection::recv(std::span<const uint8_t> packet, Instant now) {
  Impl& im = *impl_;
  switch (im.state) {
    case Impl::State::Finished:
    case Impl::State::Draining:
      return;
    case Impl::State::Closing:
      // Answer a peer that keeps talking with our close again, ever rarer.
      if (++im.close_rx >= im.close_next_echo) {
        im.close_pending = true;
        im.close_next_echo *= 2;
      }
      return;
    case Impl::State::Open:
      break;
  }
  // Every packet is read with the stored path.
  int rv = ngtcp2_conn_read_pkt(im.conn, &im.path, nullptr, packet.data(), packet.size(), to_ts(now));
  // A handshake error recorded in a callback becomes NGTCP2_ERR_PROTO, so on_error closes with the
  // recorded code.
  if (rv == 0 && im.hs_error) rv = NGTCP2_ERR_PROTO;
  if (rv != 0) im.on_error(rv, now);
  im.after_io();
}

namespace {

// Each packet written in a scratch buffer, then copied into a vector of
// its own.
struct CopySink {
  // The same scratch area is reused for every packet; each commit copies n bytes into a new vector
  // in out.
  std::array<uint8_t, kMaxQuicPacket>& scratch;
  std::vector<std::vector<uint8_t>>& out;
  uint8_t* room() { return scratch.data(); }
  void commit(size_t n) { out.emplace_back(scratch.begin(), scratch.begin() + static_cast<ptrdiff_t>(n)); }
};

// Each packet written in its slot of the caller's area.
struct SlotSink {
  // at points at the next slot's head room; each packet is written head bytes in.
  uint8_t* at;
  size_t head, tail;
  std::span<size_t> lens;
  size_t count = 0;
  uint8_t* room() { return at + head; }
  // Slots are packed by real length: head 8, tail 16 and n 1200 move at forward 1224 bytes.
  void commit(size_t n) {
    lens[count++] = n;
    at += head + n + tail;
  }
};

}  // namespace

void QuicConnection::send(Instant now, std::vector<std::vector<uint8_t>>& out, size_t max) {
  // One packet buffer per thread, not per connection: a quiet connection
  // should not hold a packet's worth of memory.
  static thread_local std::array<uint8_t, kMaxQuicPacket> scratch;
  CopySink sink{scratch, out};
  impl_->send(now, sink, max);
}

size_t QuicConnection::send(Instant now, std::span<uint8_t> area, size_t head, size_t tail,
                            std::span<size_t> lens) {
  // Counted as if every packet were full size, so the packed packets always fit; area 0 or empty
  // lens gives 0 slots and only the count of 0.
  const size_t slots = std::min(lens.size(), area.size() / (head + kMaxQuicPacket + tail));
  SlotSink sink{area.data(), head, tail, lens};
  impl_->send(now, sink, slots);
  return sink.count;
}

std::optional<Instant> QuicConnection::expiry() const {
  const Impl& im = *impl_;
  switch (im.state) {
    case Impl::State::Finished:
      return std::nullopt;
    case Impl::State::Closing:
    case Impl::State::Draining:
      // Closing and Draining wake at the end of their three-PTO period.
      return im.deadline;
    case Impl::State::Open:
      break;
  }
  ngtcp2_tstamp t = ngtcp2_conn_get_expiry(im.conn);
  // UINT64_MAX means ngtcp2 has no timer set.
  if (t == UINT64_MAX) return std::nullopt;
  return from_ts(t);
}

void QuicConnection::handle_expiry(Instant now) {
  Impl& im = *impl_;
  switch (im.state) {
    case Impl::State::Finished:
      return;
    case Impl::State::Closing:
    case Impl::State::Draining:
      // The closing or draining period ends only once the deadline is reached; an earlier call
      // does nothing.
      if (now >= im.deadline) im.finish();
      return;
    case Impl::State::Open:
      break;
  }
  int rv = ngtcp2_conn_handle_expiry(im.conn, to_ts(now));
  if (rv != 0) im.on_error(rv, now);
  im.after_io();
}

void QuicConnection::close(uint64_t app_code, std::string_view reason, Instant now) {
  Impl& im = *impl_;
  if (im.state != Impl::State::Open) return;
  // Kept in a member because the ccerr below points at it.
  im.close_reason.assign(reason.substr(0, kMaxReasonLen));
  // Reported before the close, so is_connected turns false at once and a later error adds no
  // event.
  im.lost("closed locally: " + describe_error(true, app_code, im.close_reason));
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  ngtcp2_ccerr_set_application_error(&ccerr, app_code, reinterpret_cast<const uint8_t*>(im.close_reason.data()),
                                     im.close_reason.size());
  im.enter_closing(ccerr, now);
}

// True from handshake completion until any loss is reported, locally or by the peer.
bool QuicConnection::is_connected() const { return impl_->connected && !impl_->lost_reported; }

bool QuicConnection::is_closing() const {
  return impl_->state != Impl::State::Open || impl_->lost_reported;
}

bool QuicConnection::close_sent() const {
  const Impl& im = *impl_;
  // Also true when the connection finished without a close packet, since nothing is pending then.
  return im.state != Impl::State::Open && !im.close_pending;
}

bool QuicConnection::is_finished() const { return impl_->state == Impl::State::Finished; }

std::vector<ConnEvent> QuicConnection::take_events() {
  std::vector<ConnEvent> e;
  e.swap(impl_->events);
  return e;
}

std::optional<int64_t> QuicConnection::open_bidi() {
  Impl& im = *impl_;
  if (im.state != Impl::State::Open || im.lost_reported) return std::nullopt;
  int64_t id = -1;
  // Fails when ngtcp2 refuses, for example at the peer's stream limit; no record is created then.
  if (ngtcp2_conn_open_bidi_stream(im.conn, &id, nullptr) != 0) return std::nullopt;
  im.add_stream(id, false);
  return id;
}

std::vector<int64_t> QuicConnection::take_new_peer_streams() {
  std::vector<int64_t> v;
  v.swap(impl_->new_peer_streams);
  return v;
}

bool QuicConnection::write(int64_t stream, std::span<const uint8_t> data, bool fin) {
  Impl& im = *impl_;
  if (im.state != Impl::State::Open) return false;
  Impl::Stream* s = im.find(stream);
  // Refused after a FIN, after a reset, or once the stream has been released.
  if (s == nullptr || s->fin_queued || s->send_closed) return false;
  // The bytes stay in the stream's send buffer until acknowledged or released.
  s->tx.append(data);
  if (fin) s->fin_queued = true;
  im.enqueue(*s);
  return true;
}

QuicConnection::ReadResult QuicConnection::read(int64_t stream) {
  ReadResult r;
  read(stream, r);
  return r;
}

void QuicConnection::read(int64_t stream, ReadResult& r) {
  Impl& im = *impl_;
  // Clearing first, then swapping, hands s->rx an empty vector that keeps r.data's old capacity
  // for the next arrivals.
  r.data.clear();
  r.fin = r.reset = r.gone = false;
  Impl::Stream* s = im.find(stream);
  // An unknown or already erased stream reads as reset and gone.
  if (s == nullptr) {
    r.reset = true;
    r.gone = true;
    return;
  }
  r.data.swap(s->rx);
  // Credit comes back only as the application takes data; once not Open, ngtcp2 is left alone.
  if (!r.data.empty() && im.state == Impl::State::Open) {
    ngtcp2_conn_extend_max_stream_offset(im.conn, stream, r.data.size());
    ngtcp2_conn_extend_max_offset(im.conn, r.data.size());
  }
  r.fin = s->rx_fin;
  r.reset = s->rx_reset;
  // Seeing the end marks the application done, and the stream may be erased at once if ngtcp2
  // already closed it.
  if (r.fin || r.reset) {
    s->app_done = true;
    im.maybe_erase(stream);
  }
}

void QuicConnection::reset_stream(int64_t stream, uint64_t code) {
  Impl& im = *impl_;
  Impl::Stream* s = im.find(stream);
  if (s == nullptr || s->send_closed) return;
  // The queued entry is skipped by has_pending. The buffered bytes stay counted in inflight until
  // stream_close leads to release in after_io.
  s->send_closed = true;
  if (im.state == Impl::State::Open) ngtcp2_conn_shutdown_stream_write(im.conn, 0, stream, code);
}

void QuicConnection::stop_sending(int64_t stream, uint64_t code) {
  Impl& im = *impl_;
  Impl::Stream* s = im.find(stream);
  if (s == nullptr || s->app_done) return;
  s->app_done = true;
  if (im.state == Impl::State::Open) {
    // A read shutdown is sent only if the peer has not already ended the stream; unread bytes give
    // their connection credit back.
    if (!s->rx_fin && !s->rx_reset) ngtcp2_conn_shutdown_stream_read(im.conn, 0, stream, code);
    if (!s->rx.empty()) ngtcp2_conn_extend_max_offset(im.conn, s->rx.size());
  }
  s->rx.clear();
  s->rx.shrink_to_fit();
  im.maybe_erase(stream);
}

size_t QuicConnection::unacked(int64_t stream) const {
  const auto it = impl_->streams.find(stream);
  // A released or reset stream reports 0, whatever its buffer still holds.
  if (it == impl_->streams.end() || it->second.send_closed) return 0;
  return static_cast<size_t>(it->second.tx.unacked());
}

}  // namespace qz
