// Node certificates as a peer presents them: parse, then the checks a
// handshake runs on what parsed (name, expiry and CA signature against a
// fixed CA key and time, public-key lookup by algorithm name).
//
// Input: a name choice, then the certificate bytes.
//   byte 0, bit 7 clear: one of four fixed names (low two bits);
//   bit 7 set: a name of (byte 0 & 0x3f) bytes follows.
// Checks: name matching agrees with verify_for_name, the algorithm aliases
// find the same key, and a parsed certificate re-encoded as a {data, sign}
// map parses to the same fields.
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "fuzz_util.h"
#include "qzfastobjects/serialization.h"
#include "qzfastserver/qz_cert.h"

namespace {

constexpr int64_t kNow = 1'700'001'000;

const std::vector<uint8_t>& ca_public_key() {
  // The seeds hold certificates issued by this key.
  static const std::vector<uint8_t> pub = qz::mldsa87_generate(qz::fuzz::filled(32, 0x51))->public_key;
  return pub;
}

bool same_status(const qz::CertStatus& a, const qz::CertStatus& b) {
  if (a.ok() != b.ok()) return false;
  return a.ok() || a.error() == b.error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string_view kNames[] = {"server.qz", "a.server.qz", "client.qz", "*.qz"};
  qz::fuzz::Input in({data, size});
  const uint8_t choice = in.u8();
  std::string name;
  if (choice & 0x80) {
    auto b = in.bytes(choice & 0x3f);
    name.assign(b.begin(), b.end());
  } else {
    name = kNames[choice & 3];
  }
  const auto bytes = in.rest();

  auto cert = qz::QzPqServerCertificate::parse(bytes);
  if (!cert) return 0;
  QZ_FUZZ_CHECK(!cert->c.empty() && !cert->domain.empty() && !cert->algs.empty());
  auto body = qz::decode_exact(cert->data, false);
  QZ_FUZZ_CHECK(body.ok() && body->is(qz::MsgValue::Type::Map));

  const auto& ca = ca_public_key();
  const bool matches = qz::cert_domain_matches(cert->domain, name);
  const auto named = cert->verify_for_name(name, ca, kNow);
  if (!matches) {
    QZ_FUZZ_CHECK(!named.ok() && named.error() == qz::CertError::NameMismatch);
  } else {
    QZ_FUZZ_CHECK(same_status(named, cert->verify(ca, kNow)));
  }
  if (named.ok()) QZ_FUZZ_CHECK(cert->exp >= kNow);
  // A wrong CA key is refused before any signature work.
  const auto short_ca = cert->verify(std::span(ca).first(100), kNow);
  QZ_FUZZ_CHECK(!short_ca.ok());

  auto k1 = cert->public_key("ml-dsa-87");
  auto k2 = cert->public_key("DILITHIUM5");
  QZ_FUZZ_CHECK(k1.ok() == k2.ok());
  if (k1) QZ_FUZZ_CHECK(k1->data() == k2->data() && k1->size() == k2->size());
  if (!name.empty()) {
    auto k3 = cert->public_key(name);
    if (!k3) QZ_FUZZ_CHECK(k3.error() == qz::CertError::AlgorithmMissing);
  }

  // Re-encoded from its parts, the certificate parses to the same fields.
  namespace w = qz::msgpack_write;
  qz::Bytes again;
  (void)w::map_header(again, 2);
  (void)w::str(again, "data", 4);
  again.insert(again.end(), cert->data.begin(), cert->data.end());
  (void)w::str(again, "sign", 4);
  (void)w::bin(again, cert->sign.data(), cert->sign.size());
  auto back = qz::QzPqServerCertificate::parse(again);
  QZ_FUZZ_CHECK(back.ok());
  QZ_FUZZ_CHECK(back->c == cert->c && back->domain == cert->domain && back->algs == cert->algs &&
                back->sign == cert->sign && back->data == cert->data && back->cv == cert->cv &&
                back->exp == cert->exp);
  return 0;
}
