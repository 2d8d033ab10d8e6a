// Certificates: parsing of hostile bytes, verification, names, key lookup.
#include "qzfastserver/qz_cert.h"

#include <gtest/gtest.h>

#include "crypto_test_util.h"
#include "qzfastobjects/serialization.h"

namespace qz {
namespace {

// kNow serves both as the certificate expiry and as the verification clock, so the default
// certificates are checked at their last valid second.
constexpr int64_t kNow = 1700000000;

MsgValue s(std::string v) { return MsgValue::str(std::move(v)); }
MsgPair kv(std::string k, MsgValue v) { return {s(std::move(k)), std::move(v)}; }
// A failed encode is recorded as a test failure, but whatever bytes were written are still
// returned.
Bytes enc(const MsgValue& v) {
  Bytes out;
  EXPECT_TRUE(encode(v, out).ok());
  return out;
}

// The three keys are built once per suite and shared by every test; fixed 32-byte seeds make the
// CA and node keys the same on each run.
struct Certs : ::testing::Test {
  static void SetUpTestSuite() {
    ca_ = new MlDsa87KeyPair(*mldsa87_generate(std::vector<uint8_t>(32, 1)));
    node_ = new MlDsa87KeyPair(*mldsa87_generate(std::vector<uint8_t>(32, 2)));
    // The CA signing key is rebuilt from the expanded secret key, the same form
    // RealIdentity::from_parts expects.
    ca_key_ = new MlDsa87SigningKey(*MlDsa87SigningKey::from_expanded(ca_->secret_key.span()));
  }
  static void TearDownTestSuite() { delete ca_, delete node_, delete ca_key_; }
  static MlDsa87KeyPair* ca_;
  static MlDsa87KeyPair* node_;
  static MlDsa87SigningKey* ca_key_;

  // Gives a valid data map by default. algs must stay the last pair, because PublicKeyLookup
  // replaces m.back().
  MsgValue::Map data_map(std::string domain = "node.example", int64_t exp = kNow) const {
    return {kv("c", s("qz-node")), kv("_cv", MsgValue::integer(1)), kv("domain", s(std::move(domain))),
            kv("exp", MsgValue::timestamp({exp, 0})),
            kv("algs", MsgValue::map({kv("ml-dsa-87", MsgValue::map({kv("pub", MsgValue::bin(node_->public_key))}))}))};
  }
  // Outer map around the given data bytes, signed by the CA unless told.
  Bytes wrap(const Bytes& data, MsgValue::Map extra = {}, std::optional<MsgValue> sign = std::nullopt) const {
    // The map header counts the extra pairs plus "data" and "sign", and the extra pairs come
    // first. The data bytes are spliced in raw rather than re-encoded, so a test can place a
    // non-map or an invalid string there. The signature defaults to the CA's over exactly those
    // bytes.
    Bytes out;
    (void)msgpack_write::map_header(out, 2 + extra.size());
    for (auto& p : extra) {
      EXPECT_TRUE(encode(p.key, out).ok());
      EXPECT_TRUE(encode(p.value, out).ok());
    }
    (void)msgpack_write::str(out, "data", 4);
    out.insert(out.end(), data.begin(), data.end());
    (void)msgpack_write::str(out, "sign", 4);
    EXPECT_TRUE(encode(sign ? *sign : MsgValue::bin(ca_key_->sign(data)), out).ok());
    return out;
  }
  // Encodes the given data map and wraps it with a valid CA signature.
  Bytes cert(MsgValue::Map m) const { return wrap(enc(MsgValue::map(std::move(m)))); }
};
MlDsa87KeyPair* Certs::ca_;
MlDsa87KeyPair* Certs::node_;
MlDsa87SigningKey* Certs::ca_key_;

TEST_F(Certs, IssuedCertificateVerifies) {
  // issue_certificate must produce bytes that round-trip through parse with every field as given.
  const Bytes bytes = issue_certificate(*ca_key_, "node.example", node_->public_key, kNow);
  auto c = QzPqServerCertificate::parse(bytes);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->c, "qz-node");
  EXPECT_EQ(c->domain, "node.example");
  EXPECT_EQ(c->exp, kNow);
  EXPECT_EQ(c->cv, 1);
  EXPECT_TRUE(c->verify_for_name("node.example", ca_->public_key, kNow).ok());  // expiry second is valid
  // The issued certificate must expose the node key under the algorithm name used by the
  // handshake.
  auto pub = c->public_key("ml-dsa-87");
  ASSERT_TRUE(pub.ok());
  EXPECT_TRUE(std::equal(pub->begin(), pub->end(), node_->public_key.begin(), node_->public_key.end()));
}

TEST_F(Certs, ParseErrors) {
  const Bytes good = cert(data_map());
  Bytes trailing = good;
  trailing.push_back(0xc0);
  // Rebuilds the default map without the named field, keeping the order of the others.
  auto missing = [&](std::string_view field) {
    MsgValue::Map m;
    for (auto& p : data_map())
      if (p.key.as_str() != field) m.push_back(p);
    return cert(m);
  };
  // Replaces the named field's value in place. A name that is not present leaves the map
  // unchanged.
  auto with = [&](std::string_view field, MsgValue v) {
    MsgValue::Map m = data_map();
    for (auto& p : m)
      if (p.key.as_str() == field) p.value = v;
    return cert(m);
  };
  // Gives algs exactly one entry, so each alg case tests a single bad shape.
  auto alg_entry = [&](MsgValue key, MsgValue value) { return with("algs", MsgValue::map({{key, value}})); };
  // This is spliced in as a whole encoded value in the cases named "not utf-8".
  const Bytes bad_utf8_str = {0xa2, 0xc3, 0x28};
  struct Case {
    const char* what;
    Bytes bytes;
    CertError err;
  };
  // Each case fixes the exact error kind, not just failure. Errors are compared through
  // cert_error_name, so a mismatch prints readable names.
  const Case cases[] = {
      {"empty", {}, CertError::Malformed},
      {"truncated", Bytes(good.begin(), good.end() - 1), CertError::Malformed},
      {"truncated map16 header", {0xde, 0x00}, CertError::Malformed},
      {"array", {0x91, 0x01}, CertError::NotAMap},
      {"trailing", trailing, CertError::TrailingBytes},
      {"empty map", {0x80}, CertError::MissingOrBadField},
      {"no sign", enc(MsgValue::map({kv("data", MsgValue::map(data_map()))})), CertError::MissingOrBadField},
      {"sign is str", wrap(enc(MsgValue::map(data_map())), {}, s("sig")), CertError::MissingOrBadField},
      {"sign not utf-8", [&] {
         // The map is built by hand so the sign value is the raw bytes of bad_utf8_str, next to an
         // otherwise valid data map.
         Bytes b = {0x82, 0xa4, 'd', 'a', 't', 'a'};
         const Bytes d = enc(MsgValue::map(data_map()));
         b.insert(b.end(), d.begin(), d.end());
         b.insert(b.end(), {0xa4, 's', 'i', 'g', 'n'});
         b.insert(b.end(), bad_utf8_str.begin(), bad_utf8_str.end());
         return b;
       }(), CertError::Malformed},
      {"data not a map", wrap(enc(s("x"))), CertError::NotAMap},
      {"data str not utf-8", wrap(bad_utf8_str), CertError::Malformed},
      {"no c", missing("c"), CertError::MissingOrBadField},
      {"no _cv", missing("_cv"), CertError::MissingOrBadField},
      {"no domain", missing("domain"), CertError::MissingOrBadField},
      {"no exp", missing("exp"), CertError::MissingOrBadField},
      {"no algs", missing("algs"), CertError::MissingOrBadField},
      {"empty c", with("c", s("")), CertError::MissingOrBadField},
      {"empty domain", with("domain", s("")), CertError::MissingOrBadField},
      {"exp as int", with("exp", MsgValue::integer(kNow)), CertError::MissingOrBadField},
      {"_cv as uint", with("_cv", MsgValue::unsigned_integer(uint64_t{1} << 63)), CertError::MissingOrBadField},
      {"empty algs", with("algs", MsgValue::map({})), CertError::MissingOrBadField},
      {"alg key int", alg_entry(MsgValue::integer(1), MsgValue::map({kv("pub", MsgValue::bin({1}))})),
       CertError::MissingOrBadField},
      {"alg value empty", alg_entry(s("ml-dsa-87"), MsgValue::map({})), CertError::MissingOrBadField},
      {"alg without pub", alg_entry(s("ml-dsa-87"), MsgValue::map({kv("key", MsgValue::bin({1}))})),
       CertError::MissingOrBadField},
      {"pub as str", alg_entry(s("ml-dsa-87"), MsgValue::map({kv("pub", s("k"))})), CertError::MissingOrBadField},
  };
  // c.what labels each failure, so one bad case does not hide behind another.
  for (const Case& c : cases) {
    auto r = QzPqServerCertificate::parse(c.bytes);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(cert_error_name(r.error()), cert_error_name(c.err)) << c.what;
  }
  // Every truncation of a good certificate fails cleanly.
  for (size_t n = 0; n < good.size(); n += 7) EXPECT_FALSE(QzPqServerCertificate::parse({good.data(), n}).ok()) << n;
}

// Hostile bytes: random byte changes and cuts of a good certificate either
// parse or fail with a kind; the sanitizer builds check the memory side.
TEST_F(Certs, MutatedCertificatesNeverCrash) {
  // Starts from a real issued certificate, so mutations far from the head often leave a parseable
  // structure.
  const Bytes good = issue_certificate(*ca_key_, "node.example", node_->public_key, kNow);
  // A xorshift generator with a fixed seed replays the same 3000 mutations on every run.
  uint64_t x = 0x9e3779b97f4a7c15ull;
  auto next = [&] { return x ^= x << 13, x ^= x >> 7, x ^= x << 17; };
  int parsed = 0;
  for (int i = 0; i < 3000; ++i) {
    Bytes b = good;
    // Mostly the head: that is where the headers and lengths are.
    for (int k = 0, n = 1 + next() % 3; k < n; ++k) b[next() % (next() % 2 ? 64 : b.size())] = static_cast<uint8_t>(next());
    // About one iteration in four also cuts the buffer. The new length can be zero, which
    // exercises the empty input.
    if (next() % 4 == 0) b.resize(next() % b.size());
    auto r = QzPqServerCertificate::parse(b);
    if (r.ok()) {
      ++parsed;
      // Any successful parse must still hold a non-empty domain, since parse refuses an empty one.
      EXPECT_FALSE(r->domain.empty());
    } else {
      // This relies on CertError listing its parse kinds up to MissingOrBadField before the
      // verification kinds. A mutated buffer must never yield a verification-only error from
      // parse.
      EXPECT_LE(static_cast<int>(r.error()), static_cast<int>(CertError::MissingOrBadField));
    }
  }
  EXPECT_GT(parsed, 0);  // changes inside the key or signature bytes still parse
}

// Unknown outer pairs, including one with an integer key and one with an array value, are skipped.
// data keeps the exact signed bytes, so verification still succeeds.
TEST_F(Certs, ExtraOuterKeysAreSkipped) {
  const Bytes data = enc(MsgValue::map(data_map()));
  auto r = QzPqServerCertificate::parse(
      wrap(data, {kv("meta", MsgValue::array({MsgValue::integer(1)})), {MsgValue::integer(7), s("x")}}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->data, data);
  EXPECT_TRUE(r->verify(ca_->public_key, kNow).ok());
}

TEST_F(Certs, VerificationErrors) {
  // Each variant is a copy of one parsed certificate with a single change to its signature bytes.
  const auto parsed = *QzPqServerCertificate::parse(cert(data_map()));
  auto flipped_sig = parsed;
  flipped_sig.sign[100] ^= 1;  // inside z: still decodes
  auto bad_hint = parsed;
  // The last signature byte is set to 0xff; per the case name, this breaks the hint encoding, so
  // the signature is refused before any key check.
  bad_hint.sign[kMlDsa87SignatureLen - 1] = 0xff;
  auto short_sig = parsed;
  // A signature one byte short must be refused as InvalidSignature rather than checked.
  short_sig.sign.pop_back();
  const std::vector<uint8_t> ca = ca_->public_key;
  struct Case {
    const char* what;
    const QzPqServerCertificate* cert;
    std::vector<uint8_t> ca_pub;
    int64_t now;
    std::optional<CertError> err;
  };
  // The CA key sizes one byte either side of the expected length must fail as InvalidCaKey. Using
  // the node key as the CA gives a well-formed key that simply does not match.
  const Case cases[] = {
      {"valid at expiry", &parsed, ca, kNow, std::nullopt},
      {"expired one second ago", &parsed, ca, kNow + 1, CertError::Expired},
      {"2591-byte CA key", &parsed, std::vector<uint8_t>(ca.begin(), ca.end() - 1), kNow, CertError::InvalidCaKey},
      {"2593-byte CA key", &parsed, [&] { auto k = ca; k.push_back(0); return k; }(), kNow, CertError::InvalidCaKey},
      {"short signature", &short_sig, ca, kNow, CertError::InvalidSignature},
      {"bad hint encoding", &bad_hint, ca, kNow, CertError::InvalidSignature},
      {"bad signature", &flipped_sig, ca, kNow, CertError::BadCaSignature},
      {"other CA", &parsed, node_->public_key, kNow, CertError::BadCaSignature},
  };
  for (const Case& c : cases) {
    auto st = c.cert->verify(c.ca_pub, c.now);
    // Expected success and failure must agree. The kind is compared only when both sides failed,
    // which avoids calling error() on a success.
    EXPECT_EQ(st.ok(), !c.err) << c.what;
    if (c.err && !st.ok()) {
      EXPECT_EQ(cert_error_name(st.error()), cert_error_name(*c.err)) << c.what;
    }
  }
  // The name check comes first.
  auto st = parsed.verify_for_name("other.example", ca, kNow + 100);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), CertError::NameMismatch);
}

TEST(CertNames, Matching) {
  struct Case {
    std::string_view field, name;
    bool match;
  };
  // 4093 + 4 = 4097 bytes, one over the 4096-byte limit. The "*~x" piece would otherwise match
  // "b~x".
  const std::string huge = std::string(4093, 'a') + ",*~x";
  const Case cases[] = {
      {"node.example", "node.example", true},
      {"node.example", "Node.example", false},
      {"exact.example, *~example", "api~example", true},  // trimmed pattern piece
      {"*~example", "a.b~example", false},                  // a star does not cross '.'
      {"*~example", "~example", false},                     // a star needs one character
      {"**~example", "a.b~example", true},
      {"**~example", "~example", true},
      {" , ,node", "node", true},
      {"*~example", "*~example", true},   // a starred name matches only an identical piece
      {"**~example", "*~example", false},
      {huge, "b~x", false},  // field over 4096 bytes
  };
  // Each case is labelled by the name, so the failing row can be found.
  for (const Case& c : cases) EXPECT_EQ(cert_domain_matches(c.field, c.name), c.match) << c.name;
  // Dropping one leading 'a' gives exactly 4096 bytes; the "*~x" piece is then reached and
  // matches.
  EXPECT_TRUE(cert_domain_matches(huge.substr(1), "b~x"));  // 4096 bytes is still examined
}

TEST_F(Certs, PublicKeyLookup) {
  auto m = data_map();
  // The replacement has a key for ML-DSA-44 and a Dilithium5 entry with a duplicated "pub".
  m.back().value = MsgValue::map({kv("ML-DSA-44", MsgValue::map({kv("pub", MsgValue::bin({4}))})),
                                  kv("Dilithium5", MsgValue::map({kv("pub", MsgValue::bin({5})), kv("pub", MsgValue::bin({6}))}))});
  auto c = QzPqServerCertificate::parse(cert(m));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->algs.size(), 3u);
  // All three queries must reach the Dilithium5 entry, so lookup ignores case and treats that name
  // and ml-dsa-87 as one algorithm.
  for (std::string_view q : {"ml-dsa-87", "ML-DSA-87", "dilithium5"}) {
    auto k = c->public_key(q);
    ASSERT_TRUE(k.ok()) << q;
    EXPECT_EQ(std::vector<uint8_t>(k->begin(), k->end()), std::vector<uint8_t>{5}) << q;  // first pair wins
  }
  // "dilithium2" resolves to the ML-DSA-44 entry, whose key is the single byte 4.
  EXPECT_EQ(c->public_key("dilithium2")->front(), 4);
  // An algorithm with no entry reports AlgorithmMissing rather than a parse error.
  EXPECT_EQ(c->public_key("ml-dsa-65").error(), CertError::AlgorithmMissing);
}

TEST(RealIdentity, FromParts) {
  // A fresh random key pair is used here; the test only checks that the public key derived from
  // the loaded secret matches it.
  auto kp = mldsa87_generate();
  ASSERT_TRUE(kp);
  auto id = RealIdentity::from_parts(kp->secret_key.span(), std::vector<uint8_t>{1, 2}, std::vector<uint8_t>{3});
  ASSERT_TRUE(id);
  EXPECT_EQ(id->signing_key.public_key(), kp->public_key);
  // 4895 bytes is one short of the 4896-byte expanded key, so loading must fail with the error
  // text below.
  auto bad = RealIdentity::from_parts(std::span(kp->secret_key.span()).first(4895), {}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(real_identity_error_text(bad.error()),
            "load real signing key (expected 4896B expanded): Malformed");
}

}  // namespace
}  // namespace qz
