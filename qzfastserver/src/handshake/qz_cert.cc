// Certificate parsing, verification, name matching and RealIdentity.
#include "qzfastserver/qz_cert.h"

#include "qzfastobjects/serialization.h"
#include "qzfastobjects/tools.h"

namespace qz {

// Unknown enum values fall back to "Malformed" rather than an empty name.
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
  return "Malformed";
}

namespace {

constexpr DecodeOptions kCertDecode{.raw_strings = false, .raw_ext = true};

bool is_str(const MsgValue& v, std::string_view s) { return v.is(MsgValue::Type::Str) && v.as_str() == s; }

// Reads a map header at in[0]; nullopt when truncated. in[0] is a map marker.
std::optional<std::pair<uint64_t, size_t>> map_header(std::span<const uint8_t> in) {
  // MessagePack map headers: a fixmap 0x80..0x8f keeps its count in the low nibble (0x82 gives {2,
  // 1}). 0xde is followed by a 2-byte big-endian count, e.g. de 00 05 gives {5, 3}, and any other
  // marker is read as a 4-byte count.
  const uint8_t m = in[0];
  if (m >= 0x80 && m <= 0x8f) return std::pair<uint64_t, size_t>{m & 0x0f, 1};
  const size_t n = m == 0xde ? 2 : 4;
  if (in.size() < 1 + n) return std::nullopt;
  uint64_t count = 0;
  for (size_t i = 0; i < n; ++i) count = count << 8 | in[1 + i];
  return std::pair<uint64_t, size_t>{count, 1 + n};
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

// Lower-cases and maps the dilithium names onto ml-dsa ones, so "Dilithium5" and "ML-DSA-87"
// compare equal in public_key.
std::string canonical_alg(std::string_view name) {
  std::string n = ascii_lower(name);
  if (n == "dilithium2") return "ml-dsa-44";
  if (n == "dilithium3") return "ml-dsa-65";
  if (n == "dilithium5") return "ml-dsa-87";
  return n;
}

std::string_view trim(std::string_view s) {
  auto space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Later duplicate keys overwrite earlier ones, and non-string or unknown keys are ignored. The
// scalar fields are stored only after every check passes, but algs entries may already have been
// appended when a later one fails.
CertStatus read_data_map(const MsgValue::Map& map, QzPqServerCertificate& cert) {
  const MsgValue *c = nullptr, *cv = nullptr, *domain = nullptr, *exp = nullptr, *algs = nullptr;
  for (const MsgPair& p : map) {
    if (!p.key.is(MsgValue::Type::Str)) continue;
    const std::string& k = p.key.as_str();
    if (k == "c") c = &p.value;
    else if (k == "_cv") cv = &p.value;
    else if (k == "domain") domain = &p.value;
    else if (k == "exp") exp = &p.value;
    else if (k == "algs") algs = &p.value;
  }
  const auto bad = CertError::MissingOrBadField;
  if (!c || !c->is(MsgValue::Type::Str) || c->as_str().empty()) return bad;
  if (!cv || !cv->is(MsgValue::Type::Int)) return bad;
  if (!domain || !domain->is(MsgValue::Type::Str) || domain->as_str().empty()) return bad;
  if (!exp || !exp->is(MsgValue::Type::Timestamp)) return bad;
  if (!algs || !algs->is(MsgValue::Type::Map) || algs->as_map().empty()) return bad;
  for (const MsgPair& a : algs->as_map()) {
    // Every algs entry needs a string name and a non-empty map. Each "pub" in it must be binary
    // and is appended, so two pub entries give two algs items.
    if (!a.key.is(MsgValue::Type::Str) || !a.value.is(MsgValue::Type::Map) || a.value.as_map().empty()) return bad;
    bool has_pub = false;
    for (const MsgPair& f : a.value.as_map()) {
      if (!is_str(f.key, "pub")) continue;
      if (!f.value.is(MsgValue::Type::Bin)) return bad;
      cert.algs.emplace_back(a.key.as_str(), f.value.as_bin());
      has_pub = true;
    }
    if (!has_pub) return bad;
  }
  cert.c = c->as_str();
  cert.cv = cv->as_int();
  cert.domain = domain->as_str();
  // Only the timestamp's seconds are kept; nanoseconds are dropped.
  cert.exp = exp->as_timestamp().seconds;
  return {};
}

}  // namespace

// The outer map is walked by hand so that the raw bytes of "data", which the signature covers, are
// kept verbatim. Unknown keys are skipped, and a later "data" or "sign" replaces an earlier one.
Result<QzPqServerCertificate, CertError> QzPqServerCertificate::parse(std::span<const uint8_t> in) {
  if (in.empty()) return CertError::Malformed;
  const uint8_t m = in[0];
  if (!((m >= 0x80 && m <= 0x8f) || m == 0xde || m == 0xdf)) return CertError::NotAMap;
  const auto header = map_header(in);
  if (!header) return CertError::Malformed;
  size_t pos = header->second;
  std::optional<std::span<const uint8_t>> data;
  std::optional<std::vector<uint8_t>> sign;
  bool sign_is_bin = false;
  // Each entry takes at least two bytes, so a count beyond the input fails
  // on the bytes, not on memory.
  for (uint64_t i = 0; i < header->first; ++i) {
    auto key = decode(in, pos, kCertDecode);
    if (!key) return CertError::Malformed;
    const size_t value_start = pos;
    // Skips exactly one value to find its extent; the span from value_start to pos is that value's
    // encoding.
    if (!skip(in, pos, 1)) return CertError::Malformed;
    const auto value = in.subspan(value_start, pos - value_start);
    if (is_str(*key, "data")) {
      data = value;
    } else if (is_str(*key, "sign")) {
      size_t vpos = 0;
      auto v = decode(value, vpos, kCertDecode);
      // "sign" must be a single complete value. A non-binary one is remembered and refused below
      // as MissingOrBadField.
      if (!v || vpos != value.size()) return CertError::Malformed;
      sign_is_bin = v->is(MsgValue::Type::Bin);
      sign = sign_is_bin ? v->as_bin() : std::vector<uint8_t>{};
    }
  }
  // Bytes after the declared entries make the whole certificate TrailingBytes.
  if (pos != in.size()) return CertError::TrailingBytes;
  if (!data || !sign || !sign_is_bin) return CertError::MissingOrBadField;

  // The data value must decode as exactly one value with nothing left over.
  auto body = decode_exact(*data, false);
  if (!body) return CertError::Malformed;
  if (!body->is(MsgValue::Type::Map)) return CertError::NotAMap;
  QzPqServerCertificate cert;
  if (auto st = read_data_map(body->as_map(), cert); !st) return st.error();
  cert.sign = std::move(*sign);
  cert.data.assign(data->begin(), data->end());
  return cert;
}

CertStatus QzPqServerCertificate::verify(std::span<const uint8_t> ca_pub, int64_t now) const {
  // Checked first and without cryptography. exp equal to now is still valid, since only exp < now
  // fails.
  if (exp < now) return CertError::Expired;
  if (ca_pub.size() != kMlDsa87PublicKeyLen) return CertError::InvalidCaKey;
  if (!mldsa87_signature_decodes(sign)) return CertError::InvalidSignature;
  if (!mldsa87_verify(ca_pub, data, sign)) return CertError::BadCaSignature;
  return {};
}

bool cert_domain_matches(std::string_view field, std::string_view name) {
  // Overlong fields are refused before any splitting.
  if (field.size() > kMaxCertDomainField) return false;
  const bool name_has_star = name.find('*') != std::string_view::npos;
  while (true) {
    const size_t comma = field.find(',');
    // The field is a comma-separated list. Each piece is trimmed of ASCII whitespace, and empty
    // pieces (as in "a,,b") are skipped.
    const std::string_view piece = trim(field.substr(0, comma));
    if (!piece.empty()) {
      if (piece == name) return true;
      // Wildcard pieces go to pattern_matches only when the name itself has no '*'. A name
      // containing '*' can therefore only match a piece literally.
      if (!name_has_star && piece.find('*') != std::string_view::npos && pattern_matches(piece, name)) return true;
    }
    if (comma == std::string_view::npos) return false;
    field.remove_prefix(comma + 1);
  }
}

CertStatus QzPqServerCertificate::verify_for_name(std::string_view name, std::span<const uint8_t> ca_pub,
                                                  int64_t now) const {
  // The name is checked before verify, so a mismatch costs no signature check.
  if (!cert_domain_matches(domain, name)) return CertError::NameMismatch;
  return verify(ca_pub, now);
}

// Returns the first algs entry whose canonical name equals the requested one.
Result<std::span<const uint8_t>, CertError> QzPqServerCertificate::public_key(std::string_view algorithm) const {
  const std::string want = canonical_alg(algorithm);
  for (const auto& [name, key] : algs)
    if (canonical_alg(name) == want) return std::span<const uint8_t>(key);
  return CertError::AlgorithmMissing;
}

// Writes the five data fields in a fixed order with a single ml-dsa-87 key, signs those bytes,
// then wraps them as the outer map {"data": <raw map>, "sign": <bin>}. A failed signature yields
// an empty vector.
std::vector<uint8_t> issue_certificate(const MlDsa87SigningKey& ca, std::string_view domain,
                                       std::span<const uint8_t> node_pub, int64_t exp_unix, std::string_view c,
                                       int64_t cv) {
  namespace w = msgpack_write;
  Bytes data;
  auto str = [&](std::string_view s) { (void)w::str(data, s.data(), s.size()); };
  (void)w::map_header(data, 5);
  str("c");
  str(c);
  str("_cv");
  w::int64(data, cv);
  str("domain");
  str(domain);
  str("exp");
  (void)w::timestamp(data, exp_unix, 0);
  str("algs");
  (void)w::map_header(data, 1);
  str("ml-dsa-87");
  (void)w::map_header(data, 1);
  str("pub");
  (void)w::bin(data, node_pub.data(), node_pub.size());
  const auto sig = ca.sign(data);
  if (sig.empty()) return {};
  Bytes out;
  (void)w::map_header(out, 2);
  (void)w::str(out, "data", 4);
  // The data map is embedded as a raw value, not as binary, which is what parse expects when it
  // decodes the "data" span as a map.
  out.insert(out.end(), data.begin(), data.end());
  (void)w::str(out, "sign", 4);
  (void)w::bin(out, sig.data(), sig.size());
  return out;
}

Result<RealIdentity, CertError> RealIdentity::from_parts(std::span<const uint8_t> sk, std::span<const uint8_t> cert,
                                                         std::span<const uint8_t> ca_pub) {
  // Only the expanded signing key is validated here; the certificate and CA key are copied without
  // parsing or verification.
  auto key = MlDsa87SigningKey::from_expanded(sk);
  if (!key) return CertError::Malformed;
  return RealIdentity{std::move(*key), std::vector<uint8_t>(cert.begin(), cert.end()),
                      std::vector<uint8_t>(ca_pub.begin(), ca_pub.end())};
}

std::string real_identity_error_text(CertError e) {
  std::string s = "load real signing key (expected 4896B expanded): ";
  s += cert_error_name(e);
  return s;
}

}  // namespace qz
