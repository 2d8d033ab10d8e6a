// The endpoint of one node (a worker, the owner, or a client node): the peer
// table keyed by full socket address, the handshakes (client attempts this
// node started, and the server's first-contact path), the sessions with
// their DgEncryptors, and the transport connections that run inside them.
//
// For every received datagram: an established session opens it and feeds
// the transport; a client handshake of this node takes it; anything else
// goes to the server's first-contact function, whose not-ours verdicts
// (reasons 0 and 1, from addresses without a peer entry) feed the legacy
// queue. A datagram from the address of a running connection that does not
// open goes to first contact only when it names one of this node's
// selectors: a peer restarted on its port gets a new session, which replaces
// the connection only for the same verified domain. Transport packets leave
// sealed, one per datagram. Nothing here locks: the endpoint belongs to its
// node's thread.
//
// The bulk path works in place: the transport writes each packet into the
// I/O layer's send batch 12 bytes into its datagram, where it is sealed; a
// received datagram is opened where the I/O layer received it. The older
// path (each packet copied out, sealed into a buffer of its own, opened into
// a scratch buffer) stays as the reference; the bytes on the wire are the
// same.
#pragma once

#include <algorithm>
#include <array>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "qzfastobjects/tools.h"
#include "qzfastserver/qz_handshake.h"
#include "qzfastserver/qz_session.h"
#include "qzfastserver/qz_udp.h"

namespace qz {

inline constexpr size_t kMaxQueuedEvents = 4096;
inline constexpr size_t kMaxLegacyQueue = 65536;
// Datagrams of other protocols are held up to this many bytes per node (in
// the endpoint's queue, and again in the cluster's channel for Python): a
// full queue of ordinary datagrams of up to 1,500 bytes fits whole, while
// oversized ones cannot pile up gigabytes.
inline constexpr size_t kForeignBytesBudget = kMaxLegacyQueue * 1500;
// Handshake datagrams the first-contact path may queue in one step; past
// it, first contacts wait for the next step (their senders retransmit), so
// a flood cannot make one step sign and queue without end.
inline constexpr size_t kMaxHandshakeRepliesPerStep = 1024;
inline constexpr size_t kMaxMissingKeys = 4096;
inline constexpr size_t kDefaultPeerCapacity = 1'000'000;
inline constexpr uint64_t kOwnerRateSeed = 0x4F4E45525F444E53ull;

// Texts a peer chose (the reason of its CONNECTION_CLOSE inside a
// Disconnect reason, its certificate domain) leave the endpoint as valid
// UTF-8 of at most this many bytes, so any consumer can decode them.
inline constexpr size_t kMaxPeerTextBytes = 1024;

// raw as UTF-8: each maximal invalid subsequence becomes U+FFFD (as
// Python's "replace" decodes), NUL and every other valid character stay;
// the result is cut at a character boundary to at most cap bytes.
std::string peer_text(std::string_view raw, size_t cap = kMaxPeerTextBytes);

struct LifecycleEvent {
  enum class Kind : uint8_t { Connect = 0, Disconnect = 1 };
  Kind kind = Kind::Connect;
  std::optional<std::string> domain;  // verified peer domain (peer_text)
  std::optional<std::string> reason;  // disconnect cause (peer_text)
  SocketAddr addr;
  uint32_t worker = 0;
};

struct UnhandledDatagram {
  SocketAddr src;
  std::vector<uint8_t> data;
  uint32_t worker = 0;
};

// The datagrams of other protocols waiting for the node's owner to take
// them, bounded in count and in bytes. What does not fit is dropped and
// counted.
class ForeignQueue {
 public:
  explicit ForeignQueue(size_t max_count = kMaxLegacyQueue, size_t max_bytes = kForeignBytesBudget)
      : cap_count_(max_count), cap_bytes_(max_bytes), max_count_(max_count), max_bytes_(max_bytes) {}

  // Narrows the limits to the room of whatever takes the datagrams next
  // (never past the construction limits), so that what it would refuse is
  // dropped here before it is copied.
  void limit_to(size_t count, size_t bytes) {
    max_count_ = std::min(count, cap_count_);
    max_bytes_ = std::min(bytes, cap_bytes_);
  }
  // Drops since the last call.
  uint64_t take_new_drops() { return dropped_ - std::exchange(reported_, dropped_); }

  // False (and counted) when the count or the bytes would pass the limits.
  bool push(const SocketAddr& src, std::span<const uint8_t> bytes);
  // The oldest datagram, or nullopt when empty.
  std::optional<UnhandledDatagram> pop();
  void clear();

  bool empty() const { return q_.empty(); }
  size_t size() const { return q_.size(); }
  size_t bytes() const { return bytes_; }
  uint64_t dropped() const { return dropped_; }
  const UnhandledDatagram& front() const { return q_.front(); }

 private:
  const size_t cap_count_, cap_bytes_;
  size_t max_count_, max_bytes_;
  std::deque<UnhandledDatagram> q_;
  size_t bytes_ = 0;
  uint64_t dropped_ = 0, reported_ = 0;
};

// The peer table's hash: SipHash-2-4 of the address under a key drawn once
// per process, so senders, who choose their addresses and ports, cannot aim
// them at one bucket.
struct PeerAddrHash {
  PeerAddrHash();  // the process key
  explicit PeerAddrHash(std::array<uint64_t, 2> key) : key(key) {}
  size_t operator()(const SocketAddr& a) const;
  std::array<uint64_t, 2> key;
};
uint64_t siphash24(std::array<uint64_t, 2> key, std::span<const uint8_t> data);

struct EndpointConfig {
  std::vector<std::string> served_domains;
  std::shared_ptr<const RealIdentity> identity;
  SecretBytes cookie_secret;  // 32 bytes
  uint64_t rate_seed = 0;
  uint64_t unix_now = 0;
  size_t peer_capacity = kDefaultPeerCapacity;
  // Every connection of the endpoint runs with it. Built where the node is
  // (TransportConfig::from_env for the operator's window overrides).
  TransportConfig transport;
};

struct EndpointStats {
  std::array<uint64_t, kHandshakeCodeCount> drops{};  // first-contact drops by HandshakeCode
  uint64_t dropped(HandshakeCode c) const { return drops[static_cast<size_t>(c)]; }
  uint64_t session_open_failures = 0;
  uint64_t refused_datagrams = 0;
  // First contacts left unread because the step's handshake replies were
  // at their limit.
  uint64_t reply_budget_drops = 0;
  // Handshakes completed from an address whose connection was running:
  // the same verified peer replaced it, another one was turned away.
  uint64_t sessions_replaced = 0;
  uint64_t replacements_refused = 0;
};

// What an outbound request finds at an address: nothing usable yet, a
// session or handshake for the same domain and key choice, or one for
// something else, which the request must not borrow.
enum class OutboundState : uint8_t {
  None = 0,
  Usable = 1,
  Conflict = 2,
};

class Endpoint final : public DatagramEndpoint {
 public:
  Endpoint(SocketAddr local, EndpointConfig cfg);
  ~Endpoint() override;

  void set_type2_peer_set(const std::optional<std::vector<std::string>>& patterns);
  void set_legacy_enabled(bool on) { legacy_enabled_ = on; }
  // The reference path: packets copied out of the transport and sealed one
  // by one into vectors, datagrams opened into a scratch buffer.
  void set_copy_datagrams(bool on) { copy_datagrams_ = on; }
  ServerHandshakeContext& handshake_context() { return *server_hs_; }

  // DatagramEndpoint
  void handle_datagram(const SocketAddr& src, std::span<const uint8_t> bytes, std::optional<uint64_t> unix_seconds,
                       Instant now, bool from_egress) override;
  void handle_datagram_in_place(const SocketAddr& src, std::span<uint8_t> bytes,
                                std::optional<uint64_t> unix_seconds, Instant now, bool from_egress) override;
  // A run of segments for a running connection is looked up once.
  void handle_segments_in_place(const SocketAddr& src, std::span<uint8_t> bytes, size_t stride,
                                std::optional<uint64_t> unix_seconds, Instant now, bool from_egress) override;
  // One transmit per datagram (sealed in place, then copied out).
  void poll_transmits(Instant now, std::vector<Transmit>& out) override;
  // Handshake datagrams to out; session datagrams sealed in place into batch.
  void poll_batch(Instant now, SendBatch& batch, std::vector<Transmit>& out) override;
  bool uses_egress(const SocketAddr& dst) const override;
  std::optional<Instant> next_deadline() const override { return next_timer(); }
  // False once this step's handshake replies are at their limit: the rest
  // of a flood waits in the kernel instead of being read and dropped.
  bool takes_more() const override { return hs_out_.size() < kMaxHandshakeRepliesPerStep; }

  void fire_timers(Instant now);
  void retransmit_client_handshakes(uint64_t unix_seconds, Instant now);
  std::optional<Instant> next_timer() const;

  // Starts a client handshake to addr for domain unless one is running or a
  // connection exists, or the peer table is full.
  void start_connect(const SocketAddr& addr, const std::string& domain, std::optional<KdcKeyChoice> kdc,
                     uint64_t unix_seconds, Instant now);
  // What the peer table holds for an outbound request to addr.
  OutboundState outbound_state(const SocketAddr& addr, const std::string& domain, std::optional<KeyId> key) const;
  // The transport connection of addr (also queued for polling), or null.
  QuicConnection* connection(const SocketAddr& addr);
  // Each connection gets a serial, unique within the endpoint, so that work
  // begun on one connection never lands on a later one of the same address.
  std::optional<uint64_t> connection_serial(const SocketAddr& addr) const;
  // connection(addr) when its serial is serial, else null.
  QuicConnection* connection(const SocketAddr& addr, uint64_t serial);
  bool is_connected(const SocketAddr& addr) const;
  bool is_connecting_or_connected(const SocketAddr& addr) const;
  std::optional<std::string> peer_domain(const SocketAddr& addr) const;
  bool has_peer(const SocketAddr& addr) const;
  std::optional<SocketAddr> find_inbound_peer(const std::string& domain) const;
  void mark_for_poll(const SocketAddr& addr);

  // Sets the closing flag and closes every open connection.
  void close_all(uint64_t code, std::string_view reason, Instant now);
  // Sets the closing flag alone (the start of a drain): datagrams from
  // addresses without a peer entry are dropped from now on.
  void set_closing() { closing_ = true; }
  bool closing() const { return closing_; }

  std::deque<LifecycleEvent>& events() { return events_; }
  // Datagrams of other protocols (workers only); the cluster pops them.
  ForeignQueue& legacy() { return legacy_; }
  std::unordered_map<KeyId, Instant, KeyIdHash> take_missing_keys();
  // Bidirectional streams peers opened since the last call, by address.
  std::unordered_map<SocketAddr, std::vector<int64_t>, SocketAddrHash> take_opened_streams();
  // Addresses whose connection received packets since the last call: the
  // only connections whose streams may have new data to read.
  std::unordered_set<SocketAddr, SocketAddrHash> take_stream_activity();

  size_t peer_count() const { return peers_.size(); }
  size_t connection_count() const { return conns_.size(); }
  bool has_connections() const { return !conns_.empty(); }
  // Every connection has ended and its close went out.
  bool closes_sent() const;
  const SocketAddr& local() const { return local_; }
  const EndpointStats& stats() const { return stats_; }
  const TransportConfig& transport_config() const { return tcfg_; }

  // Normalises an address to the IPv6 form the sockets report.
  static SocketAddr key_of(const SocketAddr& a) { return SocketAddr::from_v6(a.to_v6()); }

  struct PendingClient {
    std::string domain;
    std::optional<KdcKeyChoice> kdc;
    ClientHandshake hs;
    Instant created;
    Instant next_retransmit;
    uint32_t attempts = 0;
  };
  struct Session {
    DgEncryptor enc;
    std::string domain;
    std::optional<KeyId> key_id;
    uint8_t handshake_type = 2;
    bool outbound = false;
    bool refused = false;
    Instant key_age;
  };
  using PeerEntry = std::variant<PendingClient, Session>;

 private:
  void first_contact(const SocketAddr& src, std::span<const uint8_t> bytes, uint64_t unix_seconds, Instant now,
                     bool from_egress, bool had_entry);
  // writable: the same bytes when they may be opened in place, else empty.
  void receive(const SocketAddr& src, std::span<const uint8_t> bytes, std::span<uint8_t> writable,
               std::optional<uint64_t> unix_seconds, Instant now, bool from_egress);
  // A datagram from an address with a session that did not open.
  void session_open_failed(const SocketAddr& src, std::span<const uint8_t> bytes, uint64_t unix_now, Instant now,
                           bool from_egress);
  void feed_transport(const SocketAddr& src, std::span<const uint8_t> packet, Instant now);
  void note_stream_activity(const SocketAddr& src);
  void on_client_established(const SocketAddr& src, PendingClient& pc, ClientEstablished& est, Instant now);
  void housekeeping(Instant now);
  // Polls the connections marked for it; session datagrams go sealed into
  // batch, or into session_out_ when batch is null.
  void poll_all(Instant now, SendBatch* batch);
  void poll_connection(const SocketAddr& addr, Instant now, SendBatch* batch);
  void unmark_for_poll(const SocketAddr& addr);
  void forget_connection(const SocketAddr& addr, bool drop_session);
  void add_connection(const SocketAddr& addr, std::unique_ptr<QuicConnection> c);
  void push_event(LifecycleEvent ev);
  void report_events(const SocketAddr& addr, const Session* s, std::vector<ConnEvent> events);
  // The address's Session entry, or null (no entry, or a pending client).
  Session* session_at(const SocketAddr& addr);
  // Ends the connection of addr at once, with a Disconnect event carrying
  // reason unless it had reported its loss already; the session stays.
  void retire_connection(const SocketAddr& addr, std::string_view reason);
  // Whether bytes start with a selector of a served domain: a handshake
  // datagram addressed to this node. A table lookup, no cryptography.
  bool names_our_selector(std::span<const uint8_t> bytes, uint64_t unix_now);
  void remove_peer(const SocketAddr& addr);
  void queue_handshake(const SocketAddr& dst, Datagrams&& d);

  SocketAddr local_;
  std::shared_ptr<const RealIdentity> identity_;
  std::unique_ptr<ServerHandshakeContext> server_hs_;
  TransportConfig tcfg_;
  size_t peer_capacity_;

  std::unordered_map<SocketAddr, PeerEntry, PeerAddrHash> peers_;
  std::unordered_map<SocketAddr, std::unique_ptr<QuicConnection>, SocketAddrHash> conns_;
  std::unordered_set<SocketAddr, SocketAddrHash> connected_;
  // Addresses to poll, in marking order, and the set of those not polled
  // yet (an address may sit in the list twice, or after it was forgotten:
  // only its set entry counts).
  std::vector<SocketAddr> poll_list_;
  std::unordered_set<SocketAddr, SocketAddrHash> poll_set_;
  std::vector<SocketAddr> sweep_list_;  // the housekeeping's: every connection
  std::vector<std::unordered_set<SocketAddr, SocketAddrHash>::node_type> spare_poll_nodes_;
  std::optional<SocketAddr> last_fed_;  // marked for poll and stream activity already
  using TimerEntry = std::pair<Instant, SocketAddr>;
  struct TimerLater {
    bool operator()(const TimerEntry& a, const TimerEntry& b) const { return a.first > b.first; }
  };
  std::priority_queue<TimerEntry, std::vector<TimerEntry>, TimerLater> timers_;
  std::unordered_map<SocketAddr, Instant, SocketAddrHash> timer_pushed_;
  std::unordered_set<SocketAddr, SocketAddrHash> pending_clients_;
  std::optional<Instant> retransmit_deadline_;
  std::optional<Instant> housekeeping_deadline_;
  std::vector<Transmit> hs_out_, session_out_;
  std::deque<LifecycleEvent> events_;
  ForeignQueue legacy_;
  std::unordered_map<SocketAddr, std::vector<int64_t>, SocketAddrHash> opened_streams_;
  std::unordered_set<SocketAddr, SocketAddrHash> stream_activity_;
  std::unordered_map<SocketAddr, uint64_t, SocketAddrHash> conn_serials_;
  uint64_t next_conn_serial_ = 1;
  std::unordered_map<std::string, SocketAddr> directory_;
  std::unordered_map<KeyId, Instant, KeyIdHash> missing_keys_;
  std::optional<DomainSet> type2_peers_;
  bool closing_ = false;
  bool legacy_enabled_ = false;
  bool copy_datagrams_ = false;
  std::vector<uint8_t> scratch_;
  static constexpr size_t kPollBatch = 64;
  std::array<size_t, kPollBatch> send_lens_{};  // packet lengths of one in-place poll
  SendBatch own_batch_;                         // in-place datagrams for poll_transmits
  EndpointStats stats_;
};

}  // namespace qz
