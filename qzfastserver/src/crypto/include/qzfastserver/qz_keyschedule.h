// Key schedule of the secure transport: HKDF over HMAC-SHA3-512 and every
// derivation both handshake peers must agree on bit for bit. Labels are ASCII
// without terminator and part of the wire contract. Pure computation: no I/O,
// no clock, no shared state (HMAC contexts are per thread).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qzfastserver/qz_crypto.h"

namespace qz {

inline constexpr size_t kHkdfMaxLen = 255 * 64;
inline constexpr size_t kC64Len = 64;  // client random || client X25519 public key
inline constexpr size_t kServerSignatureMessageLen = 208;
inline constexpr size_t kClientSignatureMessageLen = 336;
inline constexpr size_t kMaxTranscriptItem = 65535;

using ByteSpan = std::span<const uint8_t>;
inline ByteSpan byte_view(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// HKDF (RFC 5869) with HMAC-SHA3-512. The info is the plain concatenation of
// the parts. Fills out (1..16320 bytes); any other length aborts, since every
// caller uses a fixed length. Allocation-free after a thread's first call.
void hkdf_sha3_512(ByteSpan salt, ByteSpan ikm, std::initializer_list<ByteSpan> info, std::span<uint8_t> out);
SecretBytes hkdf_sha3_512(ByteSpan salt, ByteSpan ikm, std::initializer_list<ByteSpan> info, size_t length);

// 64 bytes bound to the domain, used byte for byte.
std::array<uint8_t, 64> domain_binding(std::string_view domain);

// Hash of the ordered transcript items, each behind a 2-byte length.
// nullopt when an item exceeds 65535 bytes (the handshake rejects it as TranscriptItemTooLong).
std::optional<SecretBytes> transcript_hash(std::string_view domain, std::initializer_list<ByteSpan> items);

// Type-1 mix block (64 bytes) from the 32-byte KDC key.
SecretBytes kdc_mix(std::string_view domain, ByteSpan client_random, ByteSpan server_random, ByteSpan kdc_key);

// 64-byte session root; the mix block is 64 zero bytes in type-2 handshakes.
SecretBytes session_root(std::string_view domain, ByteSpan client_random, ByteSpan server_random,
                         ByteSpan kem_secret, ByteSpan dh_secret, ByteSpan mix, ByteSpan transcript);

struct FinishedValues {
  SecretBytes sfin;  // 32 bytes
  SecretBytes cfin;  // 32 bytes
};
FinishedValues finished_values(ByteSpan session_root, ByteSpan transcript);

struct HandshakeSecrets {
  SecretBytes transcript_hash;  // 64
  SecretBytes session_root;     // 64
  SecretBytes sfin;             // 32
  SecretBytes cfin;             // 32
};

struct HandshakeInputs {
  std::string_view server_domain;
  ByteSpan c64;
  ByteSpan server_init;       // complete ServerInit body, signature included
  ByteSpan ciphertext_field;  // 2-byte length || 1568-byte ciphertext
  ByteSpan client_init_body;  // ClientInit body without C64
  ByteSpan client_random;
  ByteSpan server_random;
  ByteSpan kem_secret;
  ByteSpan dh_secret;
  std::optional<ByteSpan> kdc_key;  // present in type-1 handshakes
};
// Transcript, mix, root and finished values in that order. nullopt only for
// an over-long transcript item (the handshake rejects it as TranscriptItemTooLong).
std::optional<HandshakeSecrets> derive_handshake_secrets(const HandshakeInputs& in);

// The transcript hash taken in pieces, so that a server can absorb C64 and
// its ServerInit when it sends them and keep a few hundred bytes of state
// instead of the message. Gives the same value as transcript_hash.
class TranscriptHasher {
 public:
  explicit TranscriptHasher(std::string_view domain);
  // False for an item over 65535 bytes (the handshake rejects it as TranscriptItemTooLong).
  bool add(ByteSpan item);
  TranscriptHasher clone() const { return TranscriptHasher(mac_.clone()); }
  SecretBytes finish();  // 64 bytes; the hasher is spent

 private:
  explicit TranscriptHasher(HmacSha3 mac) : mac_(std::move(mac)) {}
  HmacSha3 mac_;
};

// As derive_handshake_secrets, with C64 and the ServerInit already absorbed
// into prefix (in.c64 is still used for nothing else; in.server_init is
// ignored).
std::optional<HandshakeSecrets> derive_handshake_secrets(TranscriptHasher prefix, const HandshakeInputs& in);

// "qz:pq:s1-sign:v2" || binding(server domain) || SHA3-512(C64) || SHA3-512(tbs).
std::array<uint8_t, kServerSignatureMessageLen> server_signature_message(std::string_view server_domain, ByteSpan c64,
                                                                         ByteSpan server_init_tbs);
// "qz:pq:c1-sign:v1" || binding(client domain) || four SHA3-512 digests.
std::array<uint8_t, kClientSignatureMessageLen> client_signature_message(std::string_view client_domain, ByteSpan c64,
                                                                         ByteSpan server_init,
                                                                         ByteSpan ciphertext_field,
                                                                         ByteSpan client_cert_data);
// The same with the ServerInit given by its SHA3-512 hash.
std::array<uint8_t, kClientSignatureMessageLen> client_signature_message(
    std::string_view client_domain, ByteSpan c64, const std::array<uint8_t, 64>& server_init_hash,
    ByteSpan ciphertext_field, ByteSpan client_cert_data);

enum class Direction : uint8_t { C2S, S2C };
enum class Role : uint8_t { Client, Server };

// What a session keeps to derive datagram keys of any later epoch.
struct DgKeyDeriver {
  SecretBytes session_root;  // 64 bytes
  std::string client_name;   // client certificate "domain"
  std::string server_name;   // server domain of the connection
  Role role = Role::Client;

  Direction send_direction() const { return role == Role::Client ? Direction::C2S : Direction::S2C; }
  Direction recv_direction() const { return role == Role::Client ? Direction::S2C : Direction::C2S; }
};

// 32-byte AES-256-GCM key of a direction and epoch.
SecretBytes datagram_key(const DgKeyDeriver& d, Direction dir, uint32_t epoch);

}  // namespace qz
