// Certificate error kinds and RealIdentity.
#include "qzfastserver/qz_cert.h"

namespace qz {

// Maps each CertError to its enumerator's spelling. The result views a string literal, so it stays
// valid for the whole program.
std::string_view cert_error_name(CertError e) {
  switch (e) {
    case CertError::Malformed: return "Malformed";
    case CertError::NotAMap: return "NotAMap";
    case CertError::TrailingBytes: return "TrailingBytes";
    case CertError::MissingOrBadField: return "MissingOrBadField";
    case CertError::NameMismatch: return "NameMismatch";
    case CertError::Expired: return "Expired";
    case CertError::InvalidCaKey: return "InvalidCaKey";
    case CertError::InvalidSignature: return "InvalidSignature";
    case CertError::BadCaSignature: return "BadCaSignature";
    case CertError::AlgorithmMissing: return "AlgorithmMissing";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from an integer; it
  // falls back to "Malformed".
  return "Malformed";
}

// Only the signing key is checked: it must load as an expanded ML-DSA-87 secret key, and any
// failure there reports Malformed. The cert and CA public key are copied as given, unexamined.
std::variant<RealIdentity, CertError> RealIdentity::from_parts(std::span<const uint8_t> sk,
                                                               std::span<const uint8_t> cert,
                                                               std::span<const uint8_t> ca_pub) {
  auto key = MlDsa87SigningKey::from_expanded(sk);
  if (!key) return CertError::Malformed;
  return RealIdentity{std::move(*key), std::vector<uint8_t>(cert.begin(), cert.end()),
                      std::vector<uint8_t>(ca_pub.begin(), ca_pub.end())};
}

// Prefixes the error name with what was being loaded, e.g. Malformed yields "load real signing key
// (expected 4896B expanded): Malformed".
std::string real_identity_error_text(CertError e) {
  std::string s = "load real signing key (expected 4896B expanded): ";
  s += cert_error_name(e);
  return s;
}

}  // namespace qz
