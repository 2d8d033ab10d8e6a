// Node certificates and the node's own identity.
//
// Certificate: one MessagePack map and nothing after it, with (string keys;
// others ignored; a repeated key's later entry wins):
//   "data": a map, signed as its exact encoded bytes, holding
//           "c" (non-empty str), "_cv" (int), "domain" (non-empty str: a name
//           or comma-separated patterns), "exp" (timestamp, expiry second),
//           "algs" (non-empty map: algorithm name -> map with "pub" bin);
//   "sign": bin, the CA's ML-DSA-87 signature (pure, empty context) over the
//           data bytes.
// Parsing is bounded: every length is checked against the remaining bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qzfastobjects/result.h"
#include "qzfastserver/qz_crypto.h"

namespace qz {

// Kinds of certificate failure. Their order (0..9) is the sub-code of
// HandshakeCode::Cert, and their names are their display texts.
enum class CertError : uint8_t {
  Malformed,
  NotAMap,
  TrailingBytes,
  MissingOrBadField,
  NameMismatch,
  Expired,
  InvalidCaKey,
  InvalidSignature,
  BadCaSignature,
  AlgorithmMissing,
};
std::string_view cert_error_name(CertError e);

using CertStatus = Result<void, CertError>;

inline constexpr size_t kMaxCertDomainField = 4096;

struct QzPqServerCertificate {
  std::string c;
  std::string domain;
  // (algorithm name, public key) in encoded order; repeats add pairs.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> algs;
  std::vector<uint8_t> sign;
  std::vector<uint8_t> data;  // exact bytes of the "data" value
  int64_t cv = 0;             // "_cv"
  int64_t exp = 0;            // expiry, Unix seconds

  // Malformed, NotAMap, TrailingBytes or MissingOrBadField on failure.
  static Result<QzPqServerCertificate, CertError> parse(std::span<const uint8_t> bytes);

  // Expired (exp < now; the expiry second itself is valid), InvalidCaKey
  // (not 2592 bytes), InvalidSignature (length or encoding), BadCaSignature.
  CertStatus verify(std::span<const uint8_t> ca_pub, int64_t now_unix) const;
  // NameMismatch first, then verify().
  CertStatus verify_for_name(std::string_view name, std::span<const uint8_t> ca_pub, int64_t now_unix) const;
  // Case-insensitive, with the aliases dilithium2/3/5 for ml-dsa-44/65/87;
  // the first pair that matches. AlgorithmMissing when none does.
  Result<std::span<const uint8_t>, CertError> public_key(std::string_view algorithm) const;
};

// True when one comma-separated piece of the domain field equals name or,
// for pieces with '*' and a name without, matches it as a domain pattern.
bool cert_domain_matches(std::string_view domain_field, std::string_view name);

// Builds and signs a certificate (for development authorities and tests).
// The "algs" map holds "ml-dsa-87" with node_pub. Empty on signing failure.
std::vector<uint8_t> issue_certificate(const MlDsa87SigningKey& ca, std::string_view domain,
                                       std::span<const uint8_t> node_pub, int64_t exp_unix,
                                       std::string_view c = "qz-node", int64_t cv = 1);

// The node's signing key (decoded once, shared by every worker), its
// certificate bytes and the CA public key. Certificate and CA key are kept
// as given; peers validate them during the handshake.
struct RealIdentity {
  MlDsa87SigningKey signing_key;
  std::vector<uint8_t> cert;
  std::vector<uint8_t> ca_pub;

  // Fails with CertError::Malformed when the key is not a valid 4896-byte
  // expanded ML-DSA-87 secret key.
  static Result<RealIdentity, CertError> from_parts(std::span<const uint8_t> signing_key_expanded,
                                                    std::span<const uint8_t> cert, std::span<const uint8_t> ca_pub);
};

// "load real signing key (expected 4896B expanded): " + kind name.
std::string real_identity_error_text(CertError e);

}  // namespace qz
