// The node-to-node handshake: X25519 + ML-KEM-1024 key agreement, ML-DSA-87
// certificates, an optional KDC key (type 1), over obfuscated datagrams.
// The client side is a state machine fed with datagrams; the server side is
// one first-contact function with a per-worker context (registry, rate
// limiter, cookies, inbound KDC keys, pending-handshake table). Neither reads
// a clock: callers pass the Unix time and the monotonic instant.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "qzfastserver/qz_cert.h"
#include "qzfastserver/qz_data_aead.h"
#include "qzfastserver/qz_init_demux.h"
#include "qzfastserver/qz_init_obf.h"
#include "qzfastserver/qz_keys.h"
#include "qzfastserver/qz_net.h"

namespace qz {

inline constexpr size_t kHandshakeDatagramMax = 1232;
// Limits of the server's pending handshakes, per worker. Entries live at
// most 119 s. A source prefix is an IPv4 /32 or an IPv6 /64.
inline constexpr size_t kMaxPendingHandshakes = 65536;
inline constexpr uint16_t kPendingPerPrefix = 16;
// ServerInits (a signature and an ML-KEM key generation each) per prefix
// and 10-second window; past it a ClientInitWithCookie is RateLimited.
inline constexpr uint16_t kServerInitsPerPrefixWindow = 8;
// ClientFinish reassemblies in flight (20 KB each at most).
inline constexpr size_t kMaxFinishReassemblies = 256;

// Handshake outcome codes. Client and server share the numbering; the
// values are what peers see in diagnostics and what the endpoint counts.
enum class HandshakeCode : uint8_t {
  Length = 0,         // too short, or the wrong length for its type
  RateLimited = 1,    // first-contact rate limit exceeded (server)
  TableFull = 2,      // pending-handshake table full (server)
  NotOurs = 3,        // not this protocol; sub-code is the DemuxReason (server)
  DoesNotOpen = 4,    // does not open with the handshake's key (client)
  ShortCookie = 5,    // CookieChallenge under 25 bytes (client)
  Malformed = 6,      // body malformed; sub-code is a HandshakeSubCode
  Rejected = 7,       // checks after parsing failed; sub-code is a HandshakeSubCode
  Cert = 8,           // certificate refused; sub-code is the CertError
  Cookie = 9,         // cookie invalid or expired (server)
  Unexpected = 10,    // message out of place, mode mismatch, reassembly overflow
  NoPending = 11,     // no pending handshake for the address (server)
  NoKdcKey = 12,      // no type-1 key for the keyId (server)
};
inline constexpr size_t kHandshakeCodeCount = 13;
static_assert(kHandshakeCodeCount == static_cast<size_t>(HandshakeCode::NoKdcKey) + 1, "counters are sized from the enum");

// Sub-codes of Malformed and Rejected.
enum class HandshakeSubCode : uint8_t {
  Truncated = 0,
  Trailing = 1,
  TooLong = 2,               // field over 65535 bytes or beyond the chunk limits
  NotUtf8 = 3,
  EmptyField = 4,
  Algorithm = 5,             // signature algorithm name not accepted
  Byte3 = 6,                 // ClientInit byte 3 not 0x01
  Byte4 = 7,                 // ClientInit byte 4 not 0x01
  ServerKeyLength = 8,
  Signature = 9,             // signature length or encoding
  ServerSignature = 10,
  ClientKeyLength = 11,
  ClientSignature = 12,
  KeyAgreement = 13,         // encapsulation key or X25519 share invalid
  Ciphertext = 14,
  Finished = 15,             // finished value mismatch
  TranscriptItemTooLong = 16,
};

// A handshake failure: code and optional one-byte sub-code, whose meaning
// depends on the code.
struct HandshakeError {
  HandshakeCode code = HandshakeCode::Length;
  std::optional<uint8_t> sub;

  static HandshakeError of(HandshakeCode c) { return {c, std::nullopt}; }
  static HandshakeError of(HandshakeCode c, HandshakeSubCode s) { return {c, static_cast<uint8_t>(s)}; }
  static HandshakeError cert(CertError e) { return {HandshakeCode::Cert, static_cast<uint8_t>(e)}; }
  static HandshakeError not_ours(DemuxReason r) { return {HandshakeCode::NotOurs, static_cast<uint8_t>(r)}; }

  // The demultiplexer's reason of a NotOurs drop.
  std::optional<DemuxReason> demux_reason() const {
    if (code != HandshakeCode::NotOurs || !sub) return std::nullopt;
    return static_cast<DemuxReason>(*sub);
  }
  // Not ours for a reason that costs no cryptography: may be another
  // protocol on the same port.
  bool may_be_legacy() const {
    auto r = demux_reason();
    return r && demux_may_be_legacy(*r);
  }
  bool operator==(const HandshakeError&) const = default;
};

using Datagrams = std::vector<std::vector<uint8_t>>;

struct KdcKeyChoice {
  KeyId key_id;
  Key32 key;

  KdcKeyChoice clone() const { return {key_id, key.clone()}; }
};

// ---- client side ----

struct ClientSend {
  Datagrams datagrams;  // possibly empty: nothing to answer yet
};
struct ClientEstablished {
  DgEncryptor enc;
  uint8_t handshake_type;  // 1 or 2
  std::array<uint8_t, 64> transcript;
};
using ClientStep = std::variant<ClientSend, ClientEstablished, HandshakeError>;

class ClientHandshake {
 public:
  struct Started;

  // Builds the ClientInit datagram. Errors: own certificate unparsable
  // (Cert), keyId id not below 2^56 (Unexpected), server domain over 65535
  // bytes (Rejected, TooLong).
  static std::variant<Started, HandshakeError> start(std::string server_domain, std::span<const uint8_t> ca_pub,
                                                     std::span<const uint8_t> own_cert,
                                                     std::shared_ptr<const RealIdentity> identity,
                                                     std::optional<KdcKeyChoice> kdc, uint64_t unix_now,
                                                     EntropySource entropy = os_entropy());

  ClientHandshake(ClientHandshake&&) noexcept;
  ClientHandshake& operator=(ClientHandshake&&) noexcept;
  ~ClientHandshake();  // wipes every secret

  // Datagrams that do not open leave the state unchanged (DoesNotOpen). Other
  // errors leave the phase unchanged except where the attempt ends (phase
  // 3: a ServerInit rejected after its certificate checked out, a sfin
  // mismatch). After Established the phase stays 2 and every later datagram
  // gives Unexpected. Established moves the DgEncryptor to the caller.
  ClientStep on_datagram(std::span<const uint8_t> datagram, uint64_t unix_now, Instant now);

  uint8_t phase() const;  // 0..3
  const std::string& server_domain() const;

  struct State;

 private:
  explicit ClientHandshake(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

struct ClientHandshake::Started {
  ClientHandshake hs;
  std::vector<uint8_t> client_init;  // one datagram
};

// ---- server side ----

struct ServerReply {
  Datagrams datagrams;  // possibly empty
};
struct ServerEstablished {
  DgEncryptor enc;
  Datagrams datagrams;      // the ServerFinished
  std::string peer_domain;  // the client's verified certificate domain
  uint8_t handshake_type;   // 1 or 2
  std::array<uint8_t, 64> transcript;
};
struct ServerDrop : HandshakeError {
  std::optional<KeyId> missing_key;  // with NoKdcKey
};
using FirstContactResult = std::variant<ServerReply, ServerEstablished, ServerDrop>;

struct ServerHandshakeConfig {
  std::vector<std::string> served_domains;
  std::shared_ptr<const RealIdentity> identity;
  SecretBytes cookie_secret;  // 32 bytes
  uint64_t rate_seed = 0;
  uint64_t unix_now = 0;  // construction time; the registry is built for it
  size_t replay_capacity = kDefaultReplayCapacity;  // salts per replay generation
  bool check_time = true;
  uint64_t max_skew = 1800;
  size_t max_pending = kMaxPendingHandshakes;                // smaller only in tests
  size_t max_finish_reassemblies = kMaxFinishReassemblies;  // smaller only in tests
  EntropySource entropy = os_entropy();
};

class ServerHandshakeContext {
 public:
  explicit ServerHandshakeContext(ServerHandshakeConfig cfg);
  ~ServerHandshakeContext();
  ServerHandshakeContext(const ServerHandshakeContext&) = delete;
  ServerHandshakeContext& operator=(const ServerHandshakeContext&) = delete;

  // Registry rebuild, expiry of old pending entries, rate limiter,
  // demultiplexer, then the message. Needs no scratch from the caller (the
  // context keeps its own). Drops carry no text; those decided before a
  // pending entry is used allocate nothing. Established moves the
  // DgEncryptor to the caller and removes the pending entry.
  //
  // A ClientInit is answered only when its body parses, so no answer is
  // larger than what asked for it. A ClientInitWithCookie from an address
  // that already has an entry replaces it even when the table or the
  // prefix's share is full (TableFull otherwise); past the prefix's
  // ServerInit budget it is RateLimited, and so is a ClientFinish past
  // three verifications of one entry. Salts are recorded against replays
  // once the message passed its cookie or pending-entry check (ClientInits
  // apart, as soon as they parse).
  FirstContactResult first_contact(const SocketAddr& src, std::span<const uint8_t> datagram, uint64_t unix_now,
                                   Instant now);

  // Removes pending entries older than 119 s, oldest first; returns how
  // many. first_contact does this too; a caller with a timer may call it
  // when no first-contact datagram arrives.
  size_t expire_pending(Instant now);

  // Whether a datagram starts with a selector of one of the served domains
  // at unix_now (no cryptography): a first contact for this node.
  bool names_selector(std::span<const uint8_t> datagram, uint64_t unix_now);

  // The inbound type-1 key table.
  void install_kdc_key(KeyId id, const Key32& key);
  void evict_kdc_key(KeyId id);
  bool has_kdc_key(KeyId id) const;

  size_t pending_count() const;
  size_t finish_reassemblies_in_flight() const;

  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace qz
