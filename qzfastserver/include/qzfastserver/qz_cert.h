// Node certificates and the node's own identity.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qzfastserver/qz_crypto.h"

namespace qz {

// Kinds of certificate failure. Their order (0..9) is the sub-code of
// handshake error 8, and their names are their display texts.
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

// The node's signing key (decoded once, shared by every worker), its
// certificate bytes and the CA public key. Certificate and CA key are kept
// as given; peers validate them during the handshake.
struct RealIdentity {
  MlDsa87SigningKey signing_key;
  std::vector<uint8_t> cert;
  std::vector<uint8_t> ca_pub;

  // Fails with CertError::Malformed when the key is not a valid 4896-byte
  // expanded ML-DSA-87 secret key.
  static std::variant<RealIdentity, CertError> from_parts(std::span<const uint8_t> signing_key_expanded,
                                                          std::span<const uint8_t> cert,
                                                          std::span<const uint8_t> ca_pub);
};

// "load real signing key (expected 4896B expanded): " + kind name.
std::string real_identity_error_text(CertError e);

}  // namespace qz
