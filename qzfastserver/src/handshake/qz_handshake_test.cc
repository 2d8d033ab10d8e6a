// Handshake, both sides in memory: complete runs of types 1 and 2, chunk
// order, finished ordering, pending-table rules, and every drop and error
// that hostile datagrams can provoke. Time is passed in; nothing sleeps.
#include "qzfastserver/qz_handshake.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <algorithm>
#include <functional>

#include "alloc_counter.h"
#include "crypto_test_util.h"
#include "qzfastserver/qz_addr_validate.h"
#include "qzfastserver/qz_init_obf.h"
#include "qzfastserver/qz_keyschedule.h"

namespace qz {
// Lets gtest print a HandshakeError in a failed EXPECT_EQ as its numeric code, followed by the
// sub-code only when one is set.
void PrintTo(const HandshakeError& e, std::ostream* os) {
  *os << "code " << static_cast<int>(e.code);
  if (e.sub) *os << " sub " << static_cast<int>(*e.sub);
}
}  // namespace qz

namespace qz {
namespace {

using Bytes = std::vector<uint8_t>;

// Tests move the clock only by offsets from this value, such as +9, +119 or +120, so every time
// boundary they probe is measured from here.
constexpr uint64_t kUnix = 1'700'001'000;  // start of an obfuscation epoch and of a minute
// Default expiry for issued certificates, far past kUnix so that they verify; the "expired" case
// below passes kUnix - 1 instead.
constexpr int64_t kExp = 1'800'000'000;
const std::string kServer = "server.qz";
// Base of the monotonic clock. Offsetting it by an hour keeps every Instant the tests build above
// the default Instant.
const Instant kT0 = Instant{} + std::chrono::hours(1);

// Maps a wall-clock second onto the monotonic clock, for example at(kUnix + 120) == kT0 + 120 s.
// The subtraction is unsigned, so callers pass values no smaller than kUnix.
Instant at(uint64_t unix) { return kT0 + std::chrono::seconds(unix - kUnix); }
// Unwraps the parse result without checking it, so every text passed here is a literal address
// with a port.
SocketAddr addr(const std::string& text) { return *SocketAddr::parse(text); }

// Keys and certificates shared by every test (ML-DSA signing is slow).
struct World {
  // Each key pair comes from a fixed 32-byte seed, so every run gets the same keys, which the
  // known-answer test at the end depends on.
  MlDsa87KeyPair ca = *mldsa87_generate(testing::filled(32, 1));
  MlDsa87KeyPair other_ca = *mldsa87_generate(testing::filled(32, 2));
  MlDsa87KeyPair server = *mldsa87_generate(testing::filled(32, 3));
  MlDsa87KeyPair client = *mldsa87_generate(testing::filled(32, 4));
  // Signing keys expanded from the CA secrets. cert() uses them to issue certificates, including
  // the deliberately wrong ones.
  std::optional<MlDsa87SigningKey> ca_key = MlDsa87SigningKey::from_expanded(ca.secret_key.span());
  std::optional<MlDsa87SigningKey> other_ca_key = MlDsa87SigningKey::from_expanded(other_ca.secret_key.span());
  // Issued by `ca` for kServer, the name the client asks for. The client certificate is issued for
  // "client.qz", the name the server reports as peer_domain.
  Bytes server_cert = cert(kServer, server.public_key);
  Bytes client_cert = cert("client.qz", client.public_key);
  std::shared_ptr<const RealIdentity> server_id = identity(server, server_cert);
  std::shared_ptr<const RealIdentity> client_id = identity(client, client_cert);
  // Pairs the server's genuine key with a certificate for another name. A server using it passes
  // every check up to the client's name comparison.
  std::shared_ptr<const RealIdentity> other_name_id = identity(server, cert("other.qz", server.public_key));

  // Unwraps from_parts without a check. The failure tests hand it certificates the server later
  // refuses, so those bad credentials still reach the wire.
  std::shared_ptr<const RealIdentity> identity(const MlDsa87KeyPair& kp, const Bytes& cert) const {
    auto id = RealIdentity::from_parts(kp.secret_key.span(), cert, ca.public_key);
    return std::make_shared<const RealIdentity>(std::move(*id));
  }
  // Signs with the main CA unless `by` names another signing key, and uses kExp unless an expiry
  // is given.
  Bytes cert(std::string_view domain, std::span<const uint8_t> pub, int64_t exp = kExp,
             const MlDsa87SigningKey* by = nullptr) const {
    return issue_certificate(by ? *by : *ca_key, domain, pub, exp);
  }
};

// The pointer is built on the first call and never freed, so the slow ML-DSA key generation runs
// once per test binary and no destructor runs at exit.
const World& world() {
  static const World* w = new World;  // lives for the whole run
  return *w;
}

// A baseline server config. It serves only kServer, signs with the world's server identity unless
// one is given, and clocks cookies at kUnix. A max_pending of 65536 is large enough that only the
// tests that lower it hit the table limit.
ServerHandshakeConfig config(std::shared_ptr<const RealIdentity> id = nullptr, size_t max_pending = 65536) {
  ServerHandshakeConfig c;
  c.served_domains = {kServer};
  c.identity = id ? std::move(id) : world().server_id;
  // ServerDropsMalformedMessages and ciwc_dg call make_cookie with the same filled(32, 7) secret,
  // so the cookies they craft must match the ones this server checks.
  c.cookie_secret = SecretBytes(testing::filled(32, 7));
  c.rate_seed = 1;
  c.unix_now = kUnix;
  c.max_pending = max_pending;
  return c;
}

// Builds the text the failure messages use: "error 3" for a bare code, "error 3/5" when a sub-code
// is set.
std::string describe(const HandshakeError& e) {
  return "error " + std::to_string(static_cast<int>(e.code)) + (e.sub ? "/" + std::to_string(*e.sub) : "");
}
std::string describe(const ClientStep& s) {
  if (auto* e = std::get_if<HandshakeError>(&s)) return describe(*e);
  // A step that is not an error is either a send or an establishment; only the two names are
  // needed for messages.
  return std::holds_alternative<ClientSend>(s) ? "send" : "established";
}
std::string describe(const FirstContactResult& r) {
  if (auto* d = std::get_if<ServerDrop>(&r))
    return "drop " + describe(static_cast<const HandshakeError&>(*d)).substr(6);
  return std::holds_alternative<ServerReply>(r) ? "reply" : "established";
}

// The alternative T, or a test failure naming what came instead.
template <class T, class V>
T* as(V& v) {
  // A mismatch records a non-fatal failure and returns null, so each caller checks the pointer
  // before using it.
  T* p = std::get_if<T>(&v);
  if (!p) ADD_FAILURE() << "got " << describe(v);
  return p;
}

// The error of a drop or failed step; kOk when the call succeeded.
using Outcome = std::optional<HandshakeError>;
// An empty Outcome compares equal to this, so EXPECT_EQ(code_of(r), kOk) passes for both replies
// and establishments.
constexpr std::nullopt_t kOk = std::nullopt;
using Code = HandshakeCode;
using Sub = HandshakeSubCode;
HandshakeError E(Code c) { return HandshakeError::of(c); }
HandshakeError E(Code c, Sub s) { return HandshakeError::of(c, s); }

// Reply and established results both map to kOk. Only a ServerDrop carries an error, read through
// its HandshakeError base.
Outcome code_of(const FirstContactResult& r) {
  auto* d = std::get_if<ServerDrop>(&r);
  return d ? Outcome(static_cast<const HandshakeError&>(*d)) : kOk;
}
// Sends and establishments both map to kOk; only the HandshakeError alternative is an outcome.
Outcome code_of(const ClientStep& s) {
  auto* e = std::get_if<HandshakeError>(&s);
  return e ? Outcome(*e) : kOk;
}

// With no KDC key the client runs type 2. An empty ca_pub selects the world CA, and a null id
// selects the world client identity and certificate. std::get throws if start failed, so tests
// that expect start errors call ClientHandshake::start directly.
ClientHandshake::Started start(std::optional<KdcKeyChoice> kdc = std::nullopt, uint64_t unix = kUnix,
                               std::span<const uint8_t> ca_pub = {},
                               std::shared_ptr<const RealIdentity> id = nullptr) {
  const World& w = world();
  // A given identity brings its own certificate, so a bad certificate reaches the server exactly
  // as the identity was built.
  auto r = ClientHandshake::start(kServer, ca_pub.empty() ? std::span<const uint8_t>(w.ca.public_key) : ca_pub,
                                  id ? id->cert : w.client_cert, id ? id : w.client_id, std::move(kdc), unix);
  return std::move(std::get<ClientHandshake::Started>(r));
}

// Feeds every datagram; all but the last must answer with nothing.
Datagrams to_client(ClientHandshake& c, const Datagrams& dgs, uint64_t unix = kUnix) {
  for (size_t i = 0; i < dgs.size(); ++i) {
    ClientStep step = c.on_datagram(dgs[i], unix, at(unix));
    auto* send = as<ClientSend>(step);
    // A failed step was already reported by as(), so the caller sees an empty flight and its own
    // size checks fail next.
    if (!send) return {};
    if (i + 1 == dgs.size()) return std::move(send->datagrams);
    EXPECT_TRUE(send->datagrams.empty()) << "datagram " << i;
  }
  return {};
}
// Feeds every datagram; all but the last must be answered with an empty
// reply. Returns the result of the last.
FirstContactResult to_server(ServerHandshakeContext& s, const SocketAddr& from, const Datagrams& dgs,
                             uint64_t unix = kUnix) {
  // Every datagram but the last must get a ServerReply with no datagrams. The last result comes
  // back unexamined, so callers can test it for a drop or an establishment.
  for (size_t i = 0; i + 1 < dgs.size(); ++i) {
    FirstContactResult r = s.first_contact(from, dgs[i], unix, at(unix));
    auto* reply = as<ServerReply>(r);
    if (reply) {
      EXPECT_TRUE(reply->datagrams.empty()) << "datagram " << i;
    }
  }
  // dgs.back() requires a non-empty flight. A failed earlier helper returns an empty one, and
  // callers assert on sizes before getting here.
  return s.first_contact(from, dgs.back(), unix, at(unix));
}
// Any result other than a reply counts as a failure and yields no datagrams.
Datagrams replied(FirstContactResult r) {
  auto* reply = as<ServerReply>(r);
  return reply ? std::move(reply->datagrams) : Datagrams{};
}

// Client start to the ServerInit flight the server answers with.
Datagrams run_to_server_init(ServerHandshakeContext& s, const SocketAddr& from, ClientHandshake::Started& st,
                             uint64_t unix = kUnix) {
  // A fresh ClientInit must draw exactly one CookieChallenge. The client's answer to it, a
  // ClientInitWithCookie, then goes back to the server, whose reply is the ServerInit flight.
  const Datagrams cookie = replied(s.first_contact(from, st.client_init, unix, at(unix)));
  // Returning empty here makes the caller's size assertions fail instead of feeding partial state
  // further.
  if (cookie.size() != 1) return {};
  return replied(to_server(s, from, to_client(st.hs, cookie, unix), unix));
}

// Checks both directions: each side seals "stream data" and the other side must open it to the
// same bytes.
void expect_encryptors_agree(DgEncryptor& a, DgEncryptor& b) {
  for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
    const Bytes payload = testing::bytes("stream data");
    auto dg = from->seal(payload);
    ASSERT_TRUE(dg);
    // open() writes into a buffer sized to the sealed datagram minus the fixed overhead, so 11
    // payload bytes need exactly 11.
    Bytes out(dg->size() - kDgOverhead);
    ASSERT_EQ(to->open(*dg, kT0, out), DgOpenError::Ok);
    EXPECT_EQ(out, payload);
  }
}

// ---- crafted datagrams ----

ObfKeys client_keys(ObfMode mode = ObfMode::Domain) { return derive_obf_keys(kServer, mode, obf_epoch(kUnix)); }

// A client datagram: [keyId prefix] || time || message.
Bytes client_dg(const Bytes& msg, ObfMode mode = ObfMode::Domain, uint64_t time = kUnix) {
  Bytes pt;
  // Kid mode puts an 8-byte key-identifier prefix in front of the timestamp.
  if (mode == ObfMode::Kid) pt = {5, 0, 0, 0, 0, 0, 0, 9};
  // The timestamp goes in as 8 bytes, most significant first: i runs 56, 48, … , 0.
  for (int i = 56; i >= 0; i -= 8) pt.push_back(static_cast<uint8_t>(time >> i));
  pt.insert(pt.end(), msg.begin(), msg.end());
  // The keys always come from the epoch of kUnix, whatever `time` says, so only the embedded
  // timestamp changes with that argument.
  return obf_seal(client_keys(mode), pt);
}
// A server datagram as a type-2 client opens it: time || message.
Bytes server_dg(const Bytes& msg) { return client_dg(msg); }

// Opens with the Domain or Kid keys. The result still starts with the 8-byte time, which
// CookieBoundToAddressPortAndMinute strips with pt.begin() + 8.
Bytes plaintext(const Bytes& dg, ObfMode mode = ObfMode::Domain) {
  Bytes pt(dg.size() - kObfOverhead);
  EXPECT_TRUE(obf_open(client_keys(mode).key, dg, pt));
  return pt;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Writes a 16-bit big-endian length, e.g. u16(300) == {1, 44}. Values above 65535 lose their high
// bits.
Bytes u16(size_t n) { return {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}; }
// A length-prefixed field, e.g. field({1}) == {0, 1, 1} and field({}) == {0, 0}.
Bytes field(const Bytes& b) { return cat({u16(b.size()), b}); }
// A Chunk message: type byte 8, a 4-byte big-endian message id, then total, index and the piece.
// For example chunk(1, 2, 0, {1}) == {8, 0,0,0,1, 0,2, 0,0, 1}.
Bytes chunk(uint32_t id, uint16_t total, uint16_t index, const Bytes& piece) {
  return cat({{8, static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 8),
               static_cast<uint8_t>(id)},
              u16(total),
              u16(index),
              piece});
}

// ===================================================================

TEST(Handshake, BothTypesCompleteAndEncryptorsAgree) {
  // Runs the same sequence as type 2 (no KDC key) and as type 1 (a shared key installed on both
  // sides).
  for (bool type1 : {false, true}) {
    SCOPED_TRACE(type1 ? "type 1" : "type 2");
    ServerHandshakeContext s(config());
    const KeyId kid{5, 0x00aabbccddeeff};
    Key32 kdc_key(std::span<const uint8_t, 32>(testing::filled(32, 0x33)));
    // A type-1 server must know the key before the ClientInitWithCookie arrives; without it the
    // server drops that message as NoKdcKey (see Type1KeyMissingOrDifferent).
    if (type1) s.install_kdc_key(kid, kdc_key);
    const SocketAddr from = addr("192.0.2.1:4000");

    auto st = start(type1 ? std::optional<KdcKeyChoice>(KdcKeyChoice{kid, kdc_key.clone()}) : std::nullopt);
    // kServer is 9 bytes, so the ClientInit datagram is 136 bytes in type 2 and 144 in type 1.
    EXPECT_EQ(st.client_init.size(), kServer.size() + (type1 ? 135 : 127));
    const Datagrams server_init = run_to_server_init(s, from, st);
    // The ServerInit is too large for one handshake datagram, so it always arrives as several
    // chunks.
    EXPECT_GT(server_init.size(), 1u);
    // The ServerInit leaves one pending entry for this address until the finish arrives.
    EXPECT_EQ(s.pending_count(), 1u);
    const Datagrams finish = to_client(st.hs, server_init);
    // After a valid ServerInit the client sits in phase 2, waiting for ServerFinished.
    EXPECT_EQ(st.hs.phase(), 2);
    ASSERT_GT(finish.size(), 2u);  // ClientFinish chunks, then ClientFinished
    for (const Datagrams* flight : {&server_init, &finish})
      for (const Bytes& dg : *flight) EXPECT_LE(dg.size(), kHandshakeDatagramMax);

    // The chunks get empty replies, and the trailing ClientFinished completes the handshake.
    FirstContactResult r = to_server(s, from, finish);
    auto* se = as<ServerEstablished>(r);
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->peer_domain, "client.qz");
    EXPECT_EQ(se->handshake_type, type1 ? 1 : 2);
    // Establishing removes the pending entry.
    EXPECT_EQ(s.pending_count(), 0u);
    // The server answers with one datagram, its ServerFinished.
    ASSERT_EQ(se->datagrams.size(), 1u);

    ClientStep c = st.hs.on_datagram(se->datagrams[0], kUnix, kT0);
    auto* ce = as<ClientEstablished>(c);
    ASSERT_NE(ce, nullptr);
    EXPECT_EQ(ce->handshake_type, se->handshake_type);
    EXPECT_EQ(ce->transcript, se->transcript);
    expect_encryptors_agree(ce->enc, se->enc);
    // Once established, the client refuses even the same ServerFinished again.
    EXPECT_EQ(code_of(st.hs.on_datagram(se->datagrams[0], kUnix, kT0)), E(Code::Unexpected));
  }
}

// Also shows that the client reassembles a chunked ServerInit from any order and ignores repeated
// pieces.
TEST(Handshake, ChunksInReverseOrderWithDuplicates) {
  ServerHandshakeContext s(config());
  const SocketAddr from = addr("[2001:db8::1]:4000");
  auto st = start();
  // Every chunk twice, last index first; the completing chunk comes last.
  auto shuffle = [](const Datagrams& chunks) {
    Datagrams out;
    // i runs from size - 1 down to 1, pushing each chunk twice, and chunk 0 is appended once at
    // the end; three chunks become 2, 2, 1, 1, 0.
    for (size_t i = chunks.size(); i-- > 1;) out.insert(out.end(), {chunks[i], chunks[i]});
    out.push_back(chunks[0]);
    return out;
  };
  // The client must still produce its finish flight from the shuffled ServerInit.
  Datagrams finish = to_client(st.hs, shuffle(run_to_server_init(s, from, st)));
  ASSERT_GT(finish.size(), 2u);
  // ClientFinished is held back so that the ClientFinish chunks can be sent first and checked to
  // draw no answer.
  const Bytes client_finished = finish.back();
  finish.pop_back();
  // The server drops a repeated datagram as a replay, so duplicates are
  // sealed afresh from the same plaintext.
  Datagrams dup_sealed;
  // Walks the chunks in reverse. Each is re-sealed, and every chunk except chunk 0 is sent twice,
  // so the completing chunk is the last and unrepeated one.
  for (size_t i = finish.size(); i-- > 0;) {
    const Bytes pt = plaintext(finish[i]);
    dup_sealed.push_back(obf_seal(client_keys(), pt));
    if (i > 0) dup_sealed.push_back(obf_seal(client_keys(), pt));
  }
  // Each of these datagrams, including the one completing the message, must get an empty reply;
  // the server answers only when the held-back ClientFinished arrives.
  EXPECT_TRUE(replied(to_server(s, from, dup_sealed)).empty());
  FirstContactResult r = s.first_contact(from, client_finished, kUnix, kT0);
  auto* se = as<ServerEstablished>(r);
  ASSERT_NE(se, nullptr);
  EXPECT_TRUE(std::holds_alternative<ClientEstablished>(st.hs.on_datagram(se->datagrams[0], kUnix, kT0)));
}

// The server keeps a ClientFinished that arrives before the ClientFinish chunks, and only checks
// it once the last chunk completes the message.
TEST(Handshake, EarlyClientFinishedEstablishesOnLastChunk) {
  ServerHandshakeContext s(config());
  const SocketAddr from = addr("192.0.2.1:4000");
  auto st = start();
  Datagrams finish = to_client(st.hs, run_to_server_init(s, from, st));
  ASSERT_GT(finish.size(), 2u);
  // Rotating by one moves ClientFinished to the front; the establishment must then come back on
  // the final chunk.
  std::rotate(finish.begin(), finish.end() - 1, finish.end());  // ClientFinished first
  FirstContactResult r = to_server(s, from, finish);
  auto* se = as<ServerEstablished>(r);
  ASSERT_NE(se, nullptr);
  EXPECT_TRUE(std::holds_alternative<ClientEstablished>(st.hs.on_datagram(se->datagrams[0], kUnix, kT0)));
}

// A forged ClientFinished of 32 bytes of 0xee has the right length, so it fails only the
// finished-value comparison.
TEST(Handshake, WrongClientFinishedIsDroppedAndTheRightOneStillWorks) {
  for (bool early : {false, true}) {
    SCOPED_TRACE(early ? "forged before ClientFinish" : "forged after ClientFinish");
    ServerHandshakeContext s(config());
    const SocketAddr from = addr("192.0.2.1:4000");
    auto st = start();
    Datagrams finish = to_client(st.hs, run_to_server_init(s, from, st));
    const Bytes real = finish.back();
    finish.pop_back();
    const Bytes forged = client_dg(cat({{7}, testing::filled(32, 0xee)}));
    if (early) {
      // Held early, the forgery is accepted silently. The mismatch surfaces when the ClientFinish
      // completes and the held value is compared.
      EXPECT_TRUE(replied(s.first_contact(from, forged, kUnix, kT0)).empty());
      EXPECT_EQ(code_of(to_server(s, from, finish)), E(Code::Rejected, Sub::Finished));
    } else {
      EXPECT_TRUE(replied(to_server(s, from, finish)).empty());
      EXPECT_EQ(code_of(s.first_contact(from, forged, kUnix, kT0)), E(Code::Rejected, Sub::Finished));
    }
    // Keys are ready now: ClientFinish pieces are out of order.
    EXPECT_EQ(code_of(s.first_contact(from, obf_seal(client_keys(), plaintext(finish[0])), kUnix, kT0)),
              E(Code::Unexpected));
    // The failed comparison left the entry in place, so the genuine ClientFinished still completes
    // the handshake.
    EXPECT_TRUE(std::holds_alternative<ServerEstablished>(s.first_contact(from, real, kUnix, kT0)));
  }
}

TEST(Handshake, ClientRejectsForeignServerInitAndStaysInPhase1) {
  const World& w = world();
  ServerHandshakeContext genuine(config());
  // The shared cookie secret lets the forger accept a cookie the genuine server issued.
  ServerHandshakeContext forger(config(w.other_name_id));  // same cookie secret, certificate for another name
  const SocketAddr from = addr("192.0.2.1:4000");

  auto st = start();
  const Datagrams cookie = replied(genuine.first_contact(from, st.client_init, kUnix, kT0));
  const Datagrams ciwc = to_client(st.hs, cookie);
  ASSERT_EQ(ciwc.size(), 1u);

  // ciwc[0] goes only to the forger first, so the genuine server has not recorded its salt and can
  // still answer it below.
  const Datagrams forged = replied(forger.first_contact(from, ciwc[0], kUnix, kT0));
  ASSERT_FALSE(forged.empty());
  // The results of the non-final chunks are ignored; only the chunk that completes the ServerInit
  // is checked.
  for (size_t i = 0; i + 1 < forged.size(); ++i) (void)st.hs.on_datagram(forged[i], kUnix, kT0);
  EXPECT_EQ(code_of(st.hs.on_datagram(forged.back(), kUnix, kT0)),
            HandshakeError::cert(CertError::NameMismatch));
  // A certificate failure keeps the client in phase 1, so a later genuine ServerInit can still be
  // accepted.
  EXPECT_EQ(st.hs.phase(), 1);

  // The genuine ServerInit still completes the handshake.
  const Datagrams finish = to_client(st.hs, replied(genuine.first_contact(from, ciwc[0], kUnix, kT0)));
  FirstContactResult r = to_server(genuine, from, finish);
  EXPECT_TRUE(std::holds_alternative<ServerEstablished>(r)) << describe(r);

  // A client that trusts another CA refuses the genuine server.
  ServerHandshakeContext s(config());
  // The client here trusts other_ca, so the genuine certificate fails its CA signature check.
  auto other = start(std::nullopt, kUnix, w.other_ca.public_key);
  const Datagrams si = run_to_server_init(s, from, other);
  for (size_t i = 0; i + 1 < si.size(); ++i) (void)other.hs.on_datagram(si[i], kUnix, kT0);
  EXPECT_EQ(code_of(other.hs.on_datagram(si.back(), kUnix, kT0)),
            HandshakeError::cert(CertError::BadCaSignature));
  EXPECT_EQ(other.hs.phase(), 1);
}

TEST(Handshake, Type1KeyMissingOrDifferent) {
  const KeyId kid{3, 77};
  const Key32 key(std::span<const uint8_t, 32>(testing::filled(32, 1)));
  const SocketAddr from = addr("192.0.2.1:4000");

  ServerHandshakeContext s(config());
  auto st = start(KdcKeyChoice{kid, key.clone()});
  const Datagrams ciwc = to_client(st.hs, replied(s.first_contact(from, st.client_init, kUnix, kT0)));
  // The server has no key for this keyId. The drop names the missing keyId in missing_key, and no
  // pending entry is created.
  FirstContactResult r = s.first_contact(from, ciwc.at(0), kUnix, kT0);
  auto* d = as<ServerDrop>(r);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->code, Code::NoKdcKey);
  EXPECT_EQ(d->missing_key, kid);
  EXPECT_EQ(s.pending_count(), 0u);

  // The same keyId bound to another key: everything checks out except the
  // finished value, since the key enters the session root.
  s.install_kdc_key(kid, Key32(std::span<const uint8_t, 32>(testing::filled(32, 2))));
  EXPECT_TRUE(s.has_kdc_key(kid));
  auto again = start(KdcKeyChoice{kid, key.clone()});
  // Nothing before the finished value depends on the key mismatch, so the ServerInit and the
  // ClientFinish chunks all go through.
  Datagrams finish = to_client(again.hs, run_to_server_init(s, from, again));
  const Bytes cfin = finish.back();
  finish.pop_back();
  EXPECT_TRUE(replied(to_server(s, from, finish)).empty());
  EXPECT_EQ(code_of(s.first_contact(from, cfin, kUnix, kT0)), E(Code::Rejected, Sub::Finished));
  s.evict_kdc_key(kid);
  EXPECT_FALSE(s.has_kdc_key(kid));
}

// Pending entries are keyed by source address, so a second ClientInitWithCookie from the same
// address replaces the first entry instead of adding one.
TEST(Handshake, SecondClientInitWithCookieReplacesTheEntry) {
  ServerHandshakeContext s(config());
  const SocketAddr from = addr("192.0.2.1:4000");
  auto first = start();
  auto second = start();
  const Datagrams si1 = run_to_server_init(s, from, first);
  const Datagrams si2 = run_to_server_init(s, from, second);
  EXPECT_EQ(s.pending_count(), 1u);

  // A ClientFinish against the replaced ServerInit fails; the entry stays.
  Datagrams finish1 = to_client(first.hs, si1);
  // ClientFinished is dropped so that the returned outcome is that of the completed ClientFinish.
  finish1.pop_back();
  // The first client signed against the ServerInit it received, which belongs to the replaced
  // entry, and the server reports the mismatch as ClientSignature.
  EXPECT_EQ(code_of(to_server(s, from, finish1)), E(Code::Rejected, Sub::ClientSignature));
  EXPECT_EQ(s.pending_count(), 1u);

  // The second client's complete flight, ClientFinished included, establishes against the current
  // entry.
  FirstContactResult r = to_server(s, from, to_client(second.hs, si2));
  EXPECT_TRUE(std::holds_alternative<ServerEstablished>(r)) << describe(r);
}

TEST(Handshake, ServerRejectsClientCredentialsAndKeepsTheEntry) {
  const World& w = world();
  struct Case {
    const char* name;
    Bytes cert;
    Outcome want;
  };
  // A 100-byte public key is not a valid ML-DSA-87 key length.
  const Bytes short_key(100, 1);
  const Case cases[] = {
      {"issued by another CA", w.cert("client.qz", w.client.public_key, kExp, &*w.other_ca_key),
       HandshakeError::cert(CertError::BadCaSignature)},
      {"expired", w.cert("client.qz", w.client.public_key, kUnix - 1), HandshakeError::cert(CertError::Expired)},
      {"key of wrong length", w.cert("client.qz", short_key), E(Code::Rejected, Sub::ClientKeyLength)},
      {"someone else's key", w.cert("client.qz", w.server.public_key), E(Code::Rejected, Sub::ClientSignature)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerHandshakeContext s(config());
    const SocketAddr from = addr("192.0.2.1:4000");
    // Each case pairs the genuine client secret with the case's certificate, so only the
    // certificate differs between runs.
    auto id = w.identity(w.client, c.cert);
    auto st = start(std::nullopt, kUnix, {}, id);
    Datagrams finish = to_client(st.hs, run_to_server_init(s, from, st));
    // Without ClientFinished, the last result is the outcome of checking the ClientFinish.
    finish.pop_back();
    EXPECT_EQ(code_of(to_server(s, from, finish)), c.want);
    // A refused ClientFinish leaves the pending entry in place.
    EXPECT_EQ(s.pending_count(), 1u);
  }
}

TEST(Handshake, ClientStartErrors) {
  const World& w = world();
  // Calls start directly, because the start() helper unwraps the result with std::get.
  auto err = [&](std::string domain, std::span<const uint8_t> cert, std::optional<KdcKeyChoice> kdc) {
    auto r = ClientHandshake::start(std::move(domain), w.ca.public_key, cert, w.client_id, std::move(kdc), kUnix);
    auto* e = std::get_if<HandshakeError>(&r);
    return e ? Outcome(*e) : kOk;
  };
  // The keyId's second value is bounded at 2^56: exactly 2^56 is refused, and one less is
  // accepted.
  EXPECT_EQ(err(kServer, w.client_cert, KdcKeyChoice{{1, uint64_t{1} << 56}, Key32()}), E(Code::Unexpected));
  EXPECT_EQ(err(kServer, w.client_cert, KdcKeyChoice{{1, (uint64_t{1} << 56) - 1}, Key32()}), kOk);
  // The domain goes in a 16-bit length field: 65,536 bytes is TooLong, and 65,535 still starts.
  EXPECT_EQ(err(std::string(65536, 'a'), w.client_cert, std::nullopt), E(Code::Rejected, Sub::TooLong));
  EXPECT_EQ(err(std::string(65535, 'a'), w.client_cert, std::nullopt), kOk);
  // Bytes that do not parse as a certificate fail at start, before anything is sent.
  EXPECT_EQ(err(kServer, testing::bytes("not a certificate"), std::nullopt),
            HandshakeError::cert(CertError::NotAMap));
}

TEST(Handshake, PendingTableFullEvictsOnlyOldEntries) {
  // A table of two entries, so the third address meets a full table.
  ServerHandshakeContext s(config(nullptr, 2));
  const SocketAddr a = addr("192.0.2.1:1"), b = addr("192.0.2.2:1"), c = addr("192.0.2.3:1");
  // Runs ClientInit, cookie and ClientInitWithCookie from `from` at `unix`, and returns the
  // server's answer to the last of these.
  auto ci = [&](const SocketAddr& from, uint64_t unix) {
    auto st = start(std::nullopt, unix);
    const Datagrams ciwc = to_client(st.hs, replied(s.first_contact(from, st.client_init, unix, at(unix))), unix);
    return s.first_contact(from, ciwc.at(0), unix, at(unix));
  };
  EXPECT_FALSE(replied(ci(a, kUnix)).empty());
  EXPECT_FALSE(replied(ci(b, kUnix)).empty());
  // At +60 both entries are only 60 s old, so none can be evicted for c.
  EXPECT_EQ(code_of(ci(c, kUnix + 60)), E(Code::TableFull));
  // A replacement needs no room, and renews the entry's age.
  EXPECT_FALSE(replied(ci(a, kUnix + 60)).empty());
  EXPECT_EQ(s.pending_count(), 2u);
  // At +120 s only b is older than 119 s.
  EXPECT_FALSE(replied(ci(c, kUnix + 120)).empty());
  EXPECT_EQ(s.pending_count(), 2u);
  // At +121, a is 61 s old and c is 1 s old, so nothing can be evicted to let b back in.
  EXPECT_EQ(code_of(ci(b, kUnix + 121)), E(Code::TableFull));
}

TEST(Handshake, RateLimitCountsOnlyDatagramsOfOurs) {
  ServerHandshakeContext s(config());
  const SocketAddr a = addr("192.0.2.1:1"), b = addr("192.0.2.9:1");
  // Foreign traffic is told apart first and never uses up the limit.
  const Bytes junk(10, 0);
  // 10 bytes are too short to be one of the server's datagrams, so 2,000 of them leave the
  // address's limit untouched.
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(code_of(s.first_contact(a, junk, kUnix, kT0)), HandshakeError::not_ours(DemuxReason::TooShort));
  auto st = start();
  // The first ClientInit is answered with a single CookieChallenge.
  EXPECT_EQ(replied(s.first_contact(a, st.client_init, kUnix, kT0)).size(), 1u);
  for (int i = 1; i < 1024; ++i)  // admitted, then refused as replays
    ASSERT_EQ(code_of(s.first_contact(a, st.client_init, kUnix, kT0)), HandshakeError::not_ours(DemuxReason::Replay));
  // The next copy is the 1,025th datagram of ours from a at this second, and it must be refused
  // without allocating.
  const long before = testing::allocation_count();
  EXPECT_EQ(code_of(s.first_contact(a, st.client_init, kUnix, kT0)), E(Code::RateLimited));
  EXPECT_EQ(testing::allocation_count(), before);
  // Junk is still classified before the rate limit, so it keeps its own reason.
  EXPECT_EQ(code_of(s.first_contact(a, junk, kUnix, kT0)), HandshakeError::not_ours(DemuxReason::TooShort));
  auto other = start();
  // The limit is per source address: b is still answered.
  EXPECT_EQ(replied(s.first_contact(b, other.client_init, kUnix, kT0)).size(), 1u);
  auto again = start();
  // Ten seconds later a is answered again with a fresh ClientInit.
  EXPECT_EQ(replied(s.first_contact(a, again.client_init, kUnix + 10, at(kUnix + 10))).size(), 1u);
}

TEST(Handshake, CookieBoundToAddressPortAndMinute) {
  ServerHandshakeContext s(config());
  const SocketAddr from = addr("192.0.2.1:4000");
  auto st = start();
  const Datagrams ciwc = to_client(st.hs, replied(s.first_contact(from, st.client_init, kUnix, kT0)));
  // The client's ClientInitWithCookie plaintext; its first 8 bytes are the timestamp.
  const Bytes pt = plaintext(ciwc.at(0));
  // Re-seals the same message under a new timestamp, which also gives it a new salt, so the replay
  // memory does not refuse it.
  auto resend = [&](uint64_t unix) { return client_dg(Bytes(pt.begin() + 8, pt.end()), ObfMode::Domain, unix); };
  // Changing only the port breaks the cookie, and so does changing only the address below.
  EXPECT_EQ(code_of(s.first_contact(addr("192.0.2.1:4001"), resend(kUnix), kUnix, kT0)), E(Code::Cookie));
  EXPECT_EQ(code_of(s.first_contact(addr("192.0.2.2:4000"), resend(kUnix), kUnix, kT0)), E(Code::Cookie));
  // A cookie made at kUnix is refused 120 s later but accepted at 119 s below; none of the
  // refusals create an entry.
  EXPECT_EQ(code_of(s.first_contact(from, resend(kUnix + 120), kUnix + 120, at(kUnix + 120))), E(Code::Cookie));
  EXPECT_EQ(s.pending_count(), 0u);
  EXPECT_FALSE(replied(s.first_contact(from, resend(kUnix + 119), kUnix + 119, at(kUnix + 119))).empty());
}

// Hostile first-contact datagrams from an address without a pending entry.
TEST(Handshake, ServerDropsMalformedMessages) {
  const SocketAddr from = addr("192.0.2.1:4000");
  // Made with the same secret, address, domain and time as config(), so this cookie verifies.
  const Bytes cookie = [&] {
    auto c = make_cookie(testing::filled(32, 7), from, kServer, kUnix);
    return Bytes(c.begin(), c.end());
  }();
  const Bytes c64(64, 9);
  // Builds a ClientInitWithCookie body: type 3, the 16-byte cookie, the four head bytes, the
  // domain field, then the tail.
  auto ciwc = [&](Bytes head, Bytes domain, Bytes tail) {
    return cat({{3}, cookie, head, field(domain), tail});
  };
  const Bytes name = testing::bytes(kServer);
  struct Case {
    const char* name;
    Bytes dg;
    Outcome want;
  };
  // The first two head bytes name the handshake type and must agree; bytes 3 and 4 must each be 1.
  // The 64-byte tail must be exact: 63 bytes is Truncated and 65 is Trailing. 47 bytes is
  // TooShort, while 100 zero bytes are long enough but carry an unknown selector.
  const Case cases[] = {
      {"47 bytes", Bytes(47, 0), HandshakeError::not_ours(DemuxReason::TooShort)},
      {"unknown selector", Bytes(100, 0), HandshakeError::not_ours(DemuxReason::UnknownSelector)},
      {"empty body", client_dg({}), E(Code::Length)},
      {"type 0", client_dg({0}), E(Code::Unexpected)},
      {"type 9", client_dg({9, 1, 2}), E(Code::Unexpected)},
      {"server message type", client_dg({4, 1, 2}), E(Code::Unexpected)},
      {"cookie cut short", client_dg(cat({{3}, Bytes(15, 0)})), E(Code::Length)},
      {"wrong cookie", client_dg(cat({{3}, Bytes(16, 0), {2, 2, 1, 1}, field(name), c64})), E(Code::Cookie)},
      {"ClientInit head cut", client_dg(cat({{3}, cookie, {2, 2, 1, 1, 0}})), E(Code::Malformed, Sub::Truncated)},
      {"domain cut", client_dg(cat({{3}, cookie, {2, 2, 1, 1, 0, 9, 's'}})), E(Code::Malformed, Sub::Truncated)},
      {"domain not UTF-8", client_dg(ciwc({2, 2, 1, 1}, {0xff, 0xfe}, c64)), E(Code::Malformed, Sub::NotUtf8)},
      {"63 bytes after domain", client_dg(ciwc({2, 2, 1, 1}, name, Bytes(63, 9))), E(Code::Malformed, Sub::Truncated)},
      {"65 bytes after domain", client_dg(ciwc({2, 2, 1, 1}, name, Bytes(65, 9))), E(Code::Malformed, Sub::Trailing)},
      {"type bytes differ", client_dg(ciwc({2, 1, 1, 1}, name, c64)), E(Code::Unexpected)},
      {"type 1 in domain mode", client_dg(ciwc({1, 1, 1, 1}, name, c64)), E(Code::Unexpected)},
      {"type 3", client_dg(ciwc({3, 3, 1, 1}, name, c64)), E(Code::Unexpected)},
      {"type 2 in kid mode", client_dg(ciwc({2, 2, 1, 1}, name, c64), ObfMode::Kid), E(Code::Unexpected)},
      {"type 1, key unknown", client_dg(ciwc({1, 1, 1, 1}, name, c64), ObfMode::Kid), E(Code::NoKdcKey)},
      {"domain not the key's", client_dg(ciwc({2, 2, 1, 1}, testing::bytes("other.qz"), c64)), E(Code::Unexpected)},
      {"ClientInit without a body", client_dg({1}), E(Code::Malformed, Sub::Truncated)},
      {"byte 3 not 1", client_dg(ciwc({2, 2, 0, 1}, name, c64)), E(Code::Rejected, Sub::Byte3)},
      {"byte 4 not 1", client_dg(ciwc({2, 2, 1, 2}, name, c64)), E(Code::Rejected, Sub::Byte4)},
      {"ClientFinished 31", client_dg(cat({{7}, Bytes(31, 0)})), E(Code::Length)},
      {"ClientFinished 33", client_dg(cat({{7}, Bytes(33, 0)})), E(Code::Length)},
      {"ClientFinished, nothing pending", client_dg(cat({{7}, Bytes(32, 0)})), E(Code::NoPending)},
      {"ClientFinish cut", client_dg({5, 0}), E(Code::Malformed, Sub::Truncated)},
      {"ClientFinish empty ciphertext", client_dg(cat({{5}, field({}), field({1}), field({2})})), E(Code::Malformed, Sub::EmptyField)},
      {"ClientFinish empty certificate", client_dg(cat({{5}, field({1}), field({}), field({2})})), E(Code::Malformed, Sub::EmptyField)},
      {"ClientFinish signature cut", client_dg(cat({{5}, field({1}), field({1}), {0, 3, 1}})), E(Code::Malformed, Sub::Truncated)},
      {"ClientFinish trailing byte", client_dg(cat({{5}, field({1}), field({1}), field({2}), {0}})), E(Code::Malformed, Sub::Trailing)},
      {"ClientFinish, nothing pending", client_dg(cat({{5}, field({1}), field({1}), field({2})})), E(Code::NoPending)},
      {"Chunk, nothing pending", client_dg(chunk(1, 2, 0, {1})), E(Code::NoPending)},
  };
  // Drops allocate nothing, accepted salts included (the replay memory
  // starts with room); the first pass warms per-thread contexts.
  auto allocs = [&](const Bytes& dg, Outcome* code) {
    // A fresh context per datagram, so no case sees another case's salts or entries.
    ServerHandshakeContext s(config());
    const long before = testing::allocation_count();
    *code = code_of(s.first_contact(from, dg, kUnix, kT0));
    const long n = testing::allocation_count() - before;
    EXPECT_EQ(s.pending_count(), 0u);
    return n;
  };
  Outcome code;
  for (const Case& c : cases) (void)allocs(c.dg, &code);
  // Makes sure the counter sees libcrypto allocations too, so a zero count covers the crypto paths
  // as well.
  ASSERT_TRUE(testing::libcrypto_allocations_counted());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(allocs(c.dg, &code), 0);
    EXPECT_EQ(code, c.want);
  }
  // The same accepted datagram twice: the second is a replay.
  ServerHandshakeContext s(config());
  const Bytes once = start().client_init;
  EXPECT_EQ(replied(s.first_contact(from, once, kUnix, kT0)).size(), 1u);
  EXPECT_EQ(code_of(s.first_contact(from, once, kUnix, kT0)), HandshakeError::not_ours(DemuxReason::Replay));
}

TEST(Handshake, ServerChunkLimits) {
  ServerHandshakeContext s(config());
  const SocketAddr from = addr("192.0.2.1:4000");
  auto st = start();
  // The ServerInit gives the address a pending entry, so Chunk messages are no longer refused as
  // NoPending.
  ASSERT_FALSE(run_to_server_init(s, from, st).empty());
  auto send = [&](const Bytes& msg) { return code_of(s.first_contact(from, client_dg(msg), kUnix, kT0)); };
  // An empty piece is a length error. A total of 19, an index equal to the total, and a total of 0
  // are each Unexpected.
  EXPECT_EQ(send(chunk(1, 2, 0, {})), E(Code::Length));
  EXPECT_EQ(send(chunk(1, 19, 0, {1})), E(Code::Unexpected));
  EXPECT_EQ(send(chunk(1, 2, 2, {1})), E(Code::Unexpected));
  EXPECT_EQ(send(chunk(1, 0, 0, {1})), E(Code::Unexpected));
  // A complete message that is not a ClientFinish.
  EXPECT_EQ(send(chunk(2, 1, 0, {7, 1, 2})), E(Code::Unexpected));
  // 16 pieces of 1,200 bytes fit; the 17th passes 20,000 bytes.
  for (uint16_t i = 0; i < 16; ++i) ASSERT_EQ(send(chunk(3, 18, i, Bytes(1200, 1))), kOk);
  EXPECT_EQ(send(chunk(3, 18, 16, Bytes(1200, 1))), E(Code::Unexpected));
  // The state was cleared: the same pieces count again from zero.
  EXPECT_EQ(send(chunk(3, 18, 0, Bytes(1200, 1))), kOk);
  // None of the chunk errors removed the entry.
  EXPECT_EQ(s.pending_count(), 1u);
}

// ---- what unauthenticated peers can make the server keep and do ----

// A ClientInitWithCookie from `from` at `unix` with a fresh salt, its cookie
// made as the server makes it.
Bytes ciwc_dg(const SocketAddr& from, uint64_t unix = kUnix) {
  // A fixed X25519 public key, computed once for all calls.
  static const auto x_pub = *x25519_public_key(testing::filled(32, 2));
  // Made exactly as the server makes it: same secret as config(), bound to this address, domain
  // and second.
  const Cookie cookie = make_cookie(testing::filled(32, 7), from, kServer, unix);
  // Type 3, cookie, head {2, 2, 1, 1}, the served domain, then 32 bytes of 0x11 and the 32-byte
  // X25519 key, which together fill the 64-byte tail.
  return client_dg(cat({{3}, Bytes(cookie.begin(), cookie.end()), {2, 2, 1, 1}, field(testing::bytes(kServer)),
                        Bytes(32, 0x11), Bytes(x_pub.begin(), x_pub.end())}),
                   ObfMode::Domain, unix);
}
Outcome send_ciwc(ServerHandshakeContext& s, const SocketAddr& from, uint64_t unix = kUnix) {
  FirstContactResult r = s.first_contact(from, ciwc_dg(from, unix), unix, at(unix));
  // An accepted message must come back as a chunked ServerInit.
  if (auto* reply = std::get_if<ServerReply>(&r)) {
    EXPECT_GT(reply->datagrams.size(), 1u);  // a chunked ServerInit
  }
  return code_of(r);
}

TEST(Handshake, PendingEntriesExpireOldestFirstWhileTheTableHasRoom) {
  ServerHandshakeContext s(config());
  const SocketAddr a = addr("192.0.2.1:1"), b = addr("192.0.2.2:1"), c = addr("192.0.2.3:1");
  // a and b get entries at kUnix and c at +60; each entry lives less than 120 s.
  ASSERT_EQ(send_ciwc(s, a), kOk);
  ASSERT_EQ(send_ciwc(s, b), kOk);
  ASSERT_EQ(send_ciwc(s, c, kUnix + 60), kOk);
  // Any first-contact datagram sweeps, even one of another protocol.
  const Bytes foreign(10, 0);
  (void)s.first_contact(addr("203.0.113.9:9"), foreign, kUnix + 119, at(kUnix + 119));
  EXPECT_EQ(s.pending_count(), 3u);
  (void)s.first_contact(addr("203.0.113.9:9"), foreign, kUnix + 120, at(kUnix + 120));
  // At +120 the entries of a and b are 120 s old and go, leaving c.
  EXPECT_EQ(s.pending_count(), 1u);
  const Bytes finished = client_dg(cat({{7}, Bytes(32, 0)}), ObfMode::Domain, kUnix + 120);
  // a's entry is gone, so its ClientFinished finds nothing pending.
  EXPECT_EQ(code_of(s.first_contact(a, finished, kUnix + 120, at(kUnix + 120))), E(Code::NoPending));
  // The timer path does the same without a datagram.
  EXPECT_EQ(s.expire_pending(at(kUnix + 179)), 0u);
  EXPECT_EQ(s.expire_pending(at(kUnix + 180)), 1u);
  EXPECT_EQ(s.pending_count(), 0u);
}

// 16 entries per /32 or /64; ServerInits come 8 per 10 s per prefix, so the
// share is filled over three windows.
TEST(Handshake, PendingShareOfOnePrefix) {
  struct Case {
    const char* name;
    std::function<SocketAddr(int)> member;  // 17 sources of one prefix
    SocketAddr other;                        // another prefix
  };
  const Case cases[] = {
      {"IPv4 /32, by port", [](int i) { return addr("198.51.100.7:" + std::to_string(1000 + i)); },
       addr("198.51.100.8:1000")},
      {"IPv4 and its mapped form",
       [](int i) { return addr((i % 2 ? "[::ffff:198.51.100.7]:" : "198.51.100.7:") + std::to_string(1000 + i)); },
       addr("[::ffff:198.51.100.6]:1000")},
      {"IPv6 /64", [](int i) { return addr("[2001:db8:1:2:" + std::to_string(i + 1) + "::9]:443"); },
       addr("[2001:db8:1:3::9]:443")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerHandshakeContext s(config());
    // i / 8 is 0 for the first eight sources and 1 for the next eight, so they send at kUnix and
    // at kUnix + 10, eight per window.
    for (int i = 0; i < 16; ++i) ASSERT_EQ(send_ciwc(s, c.member(i), kUnix + 10 * (i / 8)), kOk) << i;
    // +20 opens a third window, so the refusal below comes from the 16-entry share and not from
    // the ServerInit budget.
    const uint64_t t = kUnix + 20;
    EXPECT_EQ(send_ciwc(s, c.member(16), t), E(Code::TableFull));
    EXPECT_EQ(send_ciwc(s, c.other, t), kOk);
    // A replacement needs no room.
    EXPECT_EQ(send_ciwc(s, c.member(3), t), kOk);
    // Sixteen entries of the prefix plus one from the other prefix.
    EXPECT_EQ(s.pending_count(), 17u);
    // Once the first eight have aged out there is room again.
    EXPECT_EQ(send_ciwc(s, c.member(16), kUnix + 120), kOk);
  }
}

TEST(Handshake, ServerInitBudgetPerPrefix) {
  ServerHandshakeContext s(config());
  // One cookie, replayed with fresh salts: 8 ServerInits per 10-second
  // window, then RateLimited without touching the entry.
  const SocketAddr a = addr("192.0.2.1:4000");
  // ciwc_dg re-seals each time, so each of these eight messages has its own salt and is not a
  // replay; every one replaces a's entry.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(send_ciwc(s, a, kUnix + 9), kOk) << i;
  EXPECT_EQ(send_ciwc(s, a, kUnix + 9), E(Code::RateLimited));
  // Another port is the same /32, so it shares the spent budget.
  EXPECT_EQ(send_ciwc(s, addr("192.0.2.1:4001"), kUnix + 9), E(Code::RateLimited));
  EXPECT_EQ(send_ciwc(s, addr("192.0.2.2:4000"), kUnix + 9), kOk);
  EXPECT_EQ(s.pending_count(), 2u);
  // +10 is only one second after +9, yet a new budget applies, so windows are fixed ten-second
  // slots and not measured from the first ServerInit.
  EXPECT_EQ(send_ciwc(s, a, kUnix + 10), kOk);  // next window

  // Addresses of one /64 share a budget; the next /64 has its own.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(send_ciwc(s, addr("[2001:db8::" + std::to_string(i + 1) + "]:1")), kOk);
  EXPECT_EQ(send_ciwc(s, addr("[2001:db8::ffff:1]:1")), E(Code::RateLimited));
  // 2001:db8:0:1:: lies in the next /64, which has its own budget.
  EXPECT_EQ(send_ciwc(s, addr("[2001:db8:0:1::1]:1")), kOk);
}

TEST(Handshake, ClientFinishVerifiedThreeTimesPerEntry) {
  const World& w = world();
  ServerHandshakeContext s(config());
  const SocketAddr from = addr("192.0.2.1:4000");
  // A client whose certificate carries someone else's key: every check
  // costs the server a certificate and a signature verification.
  auto st = start(std::nullopt, kUnix, {}, w.identity(w.client, w.cert("client.qz", w.server.public_key)));
  Datagrams finish = to_client(st.hs, run_to_server_init(s, from, st));
  finish.pop_back();
  // Re-seals every piece, so each attempt passes the replay memory and reaches verification.
  auto resend = [&] {
    Datagrams fresh;
    for (const Bytes& dg : finish) fresh.push_back(obf_seal(client_keys(), plaintext(dg)));
    return code_of(to_server(s, from, fresh));
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(resend(), E(Code::Rejected, Sub::ClientSignature)) << i;
  // The fourth attempt is refused before any verification; the entry survives all four.
  EXPECT_EQ(resend(), E(Code::RateLimited));
  EXPECT_EQ(s.pending_count(), 1u);
}

#if !defined(__SANITIZE_ADDRESS__)
// glibc's uordblks counts the bytes in use by allocations. Under AddressSanitizer the allocator is
// replaced, so this figure is not used there.
size_t heap_in_use() { return mallinfo2().uordblks; }
#endif

// A ClientFinish reassembly holds up to 20 KB while in flight and nothing
// once it completed or failed; 2 may be in flight here.
TEST(Handshake, ClientFinishReassemblyBytesAreBounded) {
  ServerHandshakeConfig cfg = config();
  // At most two ClientFinish messages may be reassembling at once.
  cfg.max_finish_reassemblies = 2;
  ServerHandshakeContext s(std::move(cfg));
  auto src = [](int i) { return addr("10.0." + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1) + ":1"); };
  constexpr int kEntries = 24;
  // Entries are created in groups of eight at kUnix, +10 and +20, eight per ten-second window.
  for (int i = 0; i < kEntries; ++i) ASSERT_EQ(send_ciwc(s, src(i), kUnix + 10 * (i / 8)), kOk);
  // At +30 the oldest entry is 30 s old, so none expires during the test.
  const uint64_t t = kUnix + 30;
  auto send = [&](int i, const Bytes& msg) {
    return code_of(s.first_contact(src(i), client_dg(msg, ObfMode::Domain, t), t, at(t)));
  };
  // 18 pieces, 19,998 bytes: a complete message that fails as a ClientFinish.
  auto fail_chunked = [&](int i) {
    Outcome last;
    for (uint16_t k = 0; k < 18; ++k) {
      Bytes piece(1111, 1);
      if (k == 0) piece[0] = 5;
      // Only the outcome of the last piece is kept; every earlier piece must be accepted silently.
      last = send(i, chunk(7, 18, k, piece));
    }
    return last;
  };
  EXPECT_EQ(fail_chunked(0), E(Code::Malformed, Sub::Trailing));  // also sizes the context's buffer
  EXPECT_EQ(s.finish_reassemblies_in_flight(), 0u);

#if !defined(__SANITIZE_ADDRESS__)
  // Measured after entry 0 has already sized the context's buffer, so that buffer is not counted
  // in the growth.
  const size_t before = heap_in_use();
  for (int i = 1; i < 20; ++i) ASSERT_EQ(fail_chunked(i), E(Code::Malformed, Sub::Trailing));
  // Pieces past 20,000 bytes end the reassembly too.
  for (int i = 20; i < kEntries; ++i) {
    for (uint16_t k = 0; k < 16; ++k) ASSERT_EQ(send(i, chunk(8, 18, k, Bytes(1200, 1))), kOk);
    EXPECT_EQ(send(i, chunk(8, 18, 16, Bytes(1200, 1))), E(Code::Unexpected));
  }
  // What stays is the replay memory of the salts, well under a kilobyte an
  // entry (56 KB when the buffers were kept).
  const size_t grown = heap_in_use() - std::min(heap_in_use(), before);
  // The growth is spread over the 23 entries fed after `before`.
  EXPECT_LT(grown / (kEntries - 1), 1024u);
#endif
  EXPECT_EQ(s.finish_reassemblies_in_flight(), 0u);
  // Neither failed reassemblies nor overflow removed any entry.
  EXPECT_EQ(s.pending_count(), static_cast<size_t>(kEntries));

  // A third message in flight ends the one fed least recently: its pieces
  // start over, the others complete.
  ASSERT_EQ(send(0, chunk(9, 2, 0, {5})), kOk);
  ASSERT_EQ(send(1, chunk(9, 2, 0, {5})), kOk);
  ASSERT_EQ(send(0, chunk(9, 2, 0, {5})), kOk);  // a duplicate still feeds 0
  ASSERT_EQ(send(2, chunk(9, 2, 0, {5})), kOk);
  EXPECT_EQ(s.finish_reassemblies_in_flight(), 2u);
  // 0's second piece completes {5, 0}, a ClientFinish cut short.
  EXPECT_EQ(send(0, chunk(9, 2, 1, {0})), E(Code::Malformed, Sub::Truncated));
  // 1's first piece was discarded, so this second piece starts a new, incomplete message.
  EXPECT_EQ(send(1, chunk(9, 2, 1, {0})), kOk);  // 1 was ended: incomplete again
}

// Salts are recorded once a message passed the check its type allows, so a
// datagram refused before that is refused the same way when sent again.
TEST(Handshake, SaltsRecordedOnlyAfterAddressChecks) {
  const SocketAddr from = addr("192.0.2.1:4000");
  struct Case {
    const char* name;
    Bytes dg;
    Outcome first, again;
  };
  const Case cases[] = {
      {"ClientInit", start().client_init, kOk, HandshakeError::not_ours(DemuxReason::Replay)},
      {"ClientInit cut short", client_dg({1, 2, 2, 1, 1, 0}), E(Code::Malformed, Sub::Truncated),
       E(Code::Malformed, Sub::Truncated)},
      {"ClientInitWithCookie", ciwc_dg(from), kOk, HandshakeError::not_ours(DemuxReason::Replay)},
      {"wrong cookie", ciwc_dg(addr("192.0.2.1:4001")), E(Code::Cookie), E(Code::Cookie)},
      {"ClientFinished, nothing pending", client_dg(cat({{7}, Bytes(32, 0)})), E(Code::NoPending), E(Code::NoPending)},
      {"Chunk, nothing pending", client_dg(chunk(1, 2, 0, {1})), E(Code::NoPending), E(Code::NoPending)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerHandshakeContext s(config());
    // Each case runs in a fresh context, so the second send sees only what the first one recorded.
    EXPECT_EQ(code_of(s.first_contact(from, c.dg, kUnix, kT0)), c.first);
    EXPECT_EQ(code_of(s.first_contact(from, c.dg, kUnix, kT0)), c.again);
  }
  // With an entry, later messages are recorded too.
  ServerHandshakeContext s(config());
  // With an entry present, a ClientFinished is held and its salt is recorded.
  ASSERT_EQ(send_ciwc(s, from), kOk);
  const Bytes early_finished = client_dg(cat({{7}, Bytes(32, 0)}));
  EXPECT_EQ(code_of(s.first_contact(from, early_finished, kUnix, kT0)), kOk);
  EXPECT_EQ(code_of(s.first_contact(from, early_finished, kUnix, kT0)), HandshakeError::not_ours(DemuxReason::Replay));
}

// 4 salts a generation here. A full generation rotates: fresh first
// contacts keep getting cookies, recent copies are still refused, and a
// flood of ClientInits never pushes out validated salts.
TEST(Handshake, FullReplayGenerationRotatesInsteadOfRefusing) {
  ServerHandshakeConfig cfg = config();
  // Four salts per replay-memory generation.
  cfg.replay_capacity = 4;
  ServerHandshakeContext s(std::move(cfg));
  const SocketAddr from = addr("192.0.2.1:4000");
  const Bytes ciwc = ciwc_dg(from);
  // An entry from another address, whose ClientInitWithCookie salt is recorded as validated.
  ASSERT_EQ(send_ciwc(s, addr("192.0.2.9:1")), kOk);
  // From `from`, the crafted ClientInitWithCookie is accepted and its salt recorded.
  ASSERT_EQ(code_of(s.first_contact(from, ciwc, kUnix, kT0)), kOk);
  Datagrams inits;
  // Thirty fresh ClientInits, far more than four, each still draw one cookie no larger than the
  // ClientInit.
  for (int i = 0; i < 30; ++i) {
    inits.push_back(start().client_init);
    const Datagrams cookie = replied(s.first_contact(from, inits.back(), kUnix, kT0));
    ASSERT_EQ(cookie.size(), 1u) << i;
    EXPECT_LE(cookie[0].size(), inits.back().size());
  }
  EXPECT_EQ(code_of(s.first_contact(from, inits.back(), kUnix, kT0)), HandshakeError::not_ours(DemuxReason::Replay));
  // inits[26], fourth from the end, is still remembered.
  EXPECT_EQ(code_of(s.first_contact(from, inits[26], kUnix, kT0)), HandshakeError::not_ours(DemuxReason::Replay));
  // The earliest salt has been rotated out, so a copy of inits[0] is answered as new.
  EXPECT_EQ(replied(s.first_contact(from, inits[0], kUnix, kT0)).size(), 1u);  // long rotated out
  EXPECT_EQ(code_of(s.first_contact(from, ciwc, kUnix, kT0)), HandshakeError::not_ours(DemuxReason::Replay));
}

// Only a body that parses as a ClientInit is answered, so no CookieChallenge
// (73 bytes) is larger than what asked for it: a ClientInit with an n-byte
// domain is n + 127 bytes in type 2, n + 135 in type 1.
TEST(Handshake, FirstContactThatCannotBeAClientInitGetsNoAnswer) {
  const SocketAddr from = addr("192.0.2.1:4000");
  const Bytes c64(64, 9);
  // Builds a ClientInit body: type 1, the four head bytes, the domain field, then the tail.
  auto init = [&](Bytes head, Bytes domain, Bytes tail) { return cat({{1}, head, field(domain), tail}); };
  struct Case {
    const char* name;
    Bytes body;
    ObfMode mode;
    Outcome want;
  };
  const Case cases[] = {
      {"type byte only", {1}, ObfMode::Domain, E(Code::Malformed, Sub::Truncated)},
      {"no domain length", {1, 2, 2, 1, 1, 0}, ObfMode::Domain, E(Code::Malformed, Sub::Truncated)},
      {"C64 one byte short", init({2, 2, 1, 1}, {}, Bytes(63, 9)), ObfMode::Domain, E(Code::Malformed, Sub::Truncated)},
      {"a byte after C64", init({2, 2, 1, 1}, {}, Bytes(65, 9)), ObfMode::Domain, E(Code::Malformed, Sub::Trailing)},
      {"domain not UTF-8", init({2, 2, 1, 1}, {0xff}, c64), ObfMode::Domain, E(Code::Malformed, Sub::NotUtf8)},
      {"kid mode, C64 short", init({1, 1, 1, 1}, {}, Bytes(40, 9)), ObfMode::Kid, E(Code::Malformed, Sub::Truncated)},
      {"empty domain", init({2, 2, 1, 1}, {}, c64), ObfMode::Domain, kOk},
      {"served domain", init({2, 2, 1, 1}, testing::bytes(kServer), c64), ObfMode::Domain, kOk},
      {"kid mode, empty domain", init({1, 1, 1, 1}, {}, c64), ObfMode::Kid, kOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerHandshakeContext s(config());
    const Bytes dg = client_dg(c.body, c.mode);
    FirstContactResult r = s.first_contact(from, dg, kUnix, kT0);
    EXPECT_EQ(code_of(r), c.want);
    // Refused bodies get no answer at all; only the accepted cases check the CookieChallenge.
    if (c.want) continue;
    const Datagrams answer = replied(std::move(r));
    ASSERT_EQ(answer.size(), 1u);
    // The smallest accepted ClientInit, with an empty domain, is 127 bytes, so a 73-byte answer
    // never exceeds its request.
    EXPECT_EQ(answer[0].size(), 73u);
    EXPECT_LE(answer[0].size(), dg.size());
  }
}

// Hostile datagrams to the client in each phase. ServerInits are built and
// signed here with the server's key, so each check is reached on its own.
struct ClientHostile : ::testing::Test {
  const World& w = world();
  ClientHandshake::Started st = start();
  // The last 64 bytes of the client's ClientInit plaintext. The server signature covers them, so
  // they must be read from the current client.
  Bytes c64 = c64_of(st);

  static Bytes c64_of(const ClientHandshake::Started& s) {
    const Bytes pt = plaintext(s.client_init);
    return Bytes(pt.end() - 64, pt.end());
  }
  // Each case needs a new client, because a failed check can leave the old one in phase 3.
  void fresh_client() {
    st = start();
    c64 = c64_of(st);
  }

  // A CookieChallenge with a 16-byte cookie moves the client to phase 1, and it answers with one
  // ClientInitWithCookie.
  void to_phase1() { ASSERT_EQ(to_client(st.hs, {server_dg(cat({{2}, Bytes(16, 1)}))}).size(), 1u); }

  // The parts of a ServerInit a case may change; a signature left unset is computed over the
  // result.
  struct Fields {
    Bytes encap_key;
    std::string alg = "ml-dsa-87";
    Bytes cert;
    std::optional<Bytes> signature;  // default: a valid one
  };
  Fields good_fields() const {
    // A fixed-seed ML-KEM-1024 key, so its encapsulation key is well formed.
    auto kem = MlKem1024DecapKey::from_seed(testing::filled(64, 4));
    return {kem->encapsulation_key(), "ml-dsa-87", w.server_cert, std::nullopt};
  }
  // Lays out 32 bytes of 1, the X25519 public key, and the encapsulation key, algorithm and
  // certificate fields, then appends the signature as a field.
  Bytes server_init(const Fields& f) const {
    const auto x_pub = *x25519_public_key(testing::filled(32, 2));
    Bytes si = cat({Bytes(32, 1), Bytes(x_pub.begin(), x_pub.end()), field(f.encap_key),
                    field(testing::bytes(f.alg)), field(f.cert)});
    // Signs over kServer, this client's c64 and the unsigned ServerInit, so a body built for one
    // client fails for another.
    const Bytes sig = f.signature ? *f.signature
                                  : w.server_id->signing_key.sign(server_signature_message(kServer, c64, si));
    return cat({si, field(sig)});
  }
  // Seals the message for the client under the Domain keys and kUnix, then returns only the
  // outcome.
  Outcome feed(const Bytes& msg) { return code_of(st.hs.on_datagram(server_dg(msg), kUnix, kT0)); }
};

TEST_F(ClientHostile, Phase0) {
  // 47 bytes cannot be opened, and neither can a datagram sealed under the Kid keys.
  EXPECT_EQ(code_of(st.hs.on_datagram(Bytes(47, 0), kUnix, kT0)), E(Code::DoesNotOpen));
  EXPECT_EQ(code_of(st.hs.on_datagram(obf_seal(client_keys(ObfMode::Kid), Bytes(20, 0)), kUnix, kT0)),
            E(Code::DoesNotOpen));
  // An 8-byte plaintext holds only the time and no message.
  EXPECT_EQ(code_of(st.hs.on_datagram(obf_seal(client_keys(), Bytes(8, 0)), kUnix, kT0)), E(Code::Length));
  // A 15-byte cookie is ShortCookie; to_phase1 shows that 16 bytes are accepted.
  EXPECT_EQ(feed(cat({{2}, Bytes(15, 1)})), E(Code::ShortCookie));
  // In phase 0 neither a ServerInit nor a ServerFinished is accepted.
  EXPECT_EQ(feed(cat({{4}, server_init(good_fields())})), E(Code::Unexpected));
  EXPECT_EQ(feed(cat({{6}, Bytes(32, 0)})), E(Code::Unexpected));
  EXPECT_EQ(feed(chunk(1, 2, 0, {})), E(Code::Length));
  EXPECT_EQ(feed(chunk(1, 19, 0, {1})), E(Code::Unexpected));
  // A complete single-piece message of type 5 is not a ServerInit, so it is refused.
  EXPECT_EQ(feed(chunk(1, 1, 0, {5, 1})), E(Code::Unexpected));  // complete, not a ServerInit
  EXPECT_EQ(st.hs.phase(), 0);
}

TEST_F(ClientHostile, ServerInitChecks) {
  const Bytes short_key_cert = w.cert(kServer, Bytes(100, 1));
  // Returns a builder rather than bytes, so that each body is signed with the c64 of the client
  // fresh_client makes for that case.
  auto with = [this](std::function<void(Fields&)> change) {
    return [this, change] {
      Fields f = good_fields();
      change(f);
      return server_init(f);
    };
  };
  struct Case {
    const char* name;
    std::function<Bytes()> body;  // built for the case's own client
    Outcome want;
    int phase_after;
  };
  // Failures found while parsing or while checking the certificate leave the client in phase 1.
  // Failures after that move it to phase 3, and the accepted alias moves it to 2.
  const Case cases[] = {
      {"truncated", [&] { Bytes b = server_init(good_fields()); b.pop_back(); return b; }, E(Code::Malformed, Sub::Truncated), 1},
      {"trailing byte", [&] { return cat({server_init(good_fields()), {0}}); }, E(Code::Malformed, Sub::Trailing), 1},
      {"name not UTF-8", with([](Fields& f) { f.alg = "\xff"; }), E(Code::Malformed, Sub::NotUtf8), 1},
      {"certificate garbage", with([](Fields& f) { f.cert = {1, 2, 3}; }), HandshakeError::cert(CertError::NotAMap), 1},
      {"certificate of another name", with([&](Fields& f) { f.cert = w.cert("other.qz", w.server.public_key); }),
       HandshakeError::cert(CertError::NameMismatch), 1},
      {"unknown algorithm", with([](Fields& f) { f.alg = "ed25519"; }), E(Code::Rejected, Sub::Algorithm), 3},
      {"key of wrong length", with([&](Fields& f) { f.cert = short_key_cert; }), E(Code::Rejected, Sub::ServerKeyLength), 3},
      {"signature one byte short", with([](Fields& f) { f.signature = Bytes(4626, 0); }), E(Code::Rejected, Sub::Signature), 3},
      {"signature does not verify",
       [&] {
         Bytes b = server_init(good_fields());
         // The signature is the last field and 4,627 bytes long, the ML-DSA-87 signature size, so
         // this index is its first byte.
         b[b.size() - 4627] ^= 1;  // inside the challenge: still decodes
         return b;
       },
       E(Code::Rejected, Sub::ServerSignature), 3},
      {"encapsulation key short", with([](Fields& f) { f.encap_key.pop_back(); }), E(Code::Rejected, Sub::KeyAgreement), 3},
      {"encapsulation key invalid", with([](Fields& f) { f.encap_key.assign(1568, 0xff); }), E(Code::Rejected, Sub::KeyAgreement), 3},
      {"algorithm alias in upper case", with([](Fields& f) { f.alg = "DILITHIUM5"; }), kOk, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_client();
    to_phase1();
    // The body is wrapped as a single unchunked ServerInit.
    EXPECT_EQ(feed(cat({{4}, c.body()})), c.want);
    EXPECT_EQ(st.hs.phase(), c.phase_after);
  }
}

TEST_F(ClientHostile, ServerFinishedChecks) {
  to_phase1();
  ASSERT_EQ(feed(cat({{4}, server_init(good_fields())})), kOk);
  ASSERT_EQ(st.hs.phase(), 2);
  // A 31-byte ServerFinished and a late CookieChallenge are both refused, and the client stays in
  // phase 2.
  EXPECT_EQ(feed(cat({{6}, Bytes(31, 0)})), E(Code::Length));
  EXPECT_EQ(feed(cat({{2}, Bytes(16, 0)})), E(Code::Unexpected));
  EXPECT_EQ(st.hs.phase(), 2);
  // A wrong finished value moves the client to phase 3, where even another ServerFinished is
  // Unexpected.
  EXPECT_EQ(feed(cat({{6}, Bytes(32, 0)})), E(Code::Rejected, Sub::Finished));
  EXPECT_EQ(st.hs.phase(), 3);
  EXPECT_EQ(feed(cat({{6}, Bytes(32, 0)})), E(Code::Unexpected));
}

// ---- known answer ----

// Counter-mode SHA3-512 under a label: the same label gives the same bytes.
EntropySource pinned_entropy(std::string label) {
  // Shared through shared_ptr, so every copy of the returned function continues one sequence.
  auto counter = std::make_shared<uint64_t>(0);
  return [label = std::move(label), counter](std::span<uint8_t> out) {
    // Each block is SHA3-512 of the label followed by the 8-byte big-endian counter. A 100-byte
    // request takes 64 bytes from counter 0 and 36 from counter 1, and the rest of that block is
    // discarded.
    for (size_t off = 0; off < out.size();) {
      Bytes in(label.begin(), label.end());
      for (int i = 56; i >= 0; i -= 8) in.push_back(static_cast<uint8_t>(*counter >> i));
      ++*counter;
      const auto block = sha3_512(in);
      const size_t n = std::min(out.size() - off, block.size());
      std::memcpy(out.data() + off, block.data(), n);
      off += n;
    }
  };
}

// A whole type-2 handshake with pinned entropy and time; returns every
// datagram in flight order (length-prefixed), the transcript hash and a
// first session datagram each way.
Bytes pinned_type2_handshake() {
  const World& w = world();
  ServerHandshakeConfig cfg = config();
  // The server's and the client's randomness both come from labelled pinned sources, so every
  // value a run derives is reproducible.
  cfg.entropy = pinned_entropy("server");
  ServerHandshakeContext s(std::move(cfg));
  auto started = ClientHandshake::start(kServer, w.ca.public_key, w.client_cert, w.client_id, std::nullopt, kUnix,
                                        pinned_entropy("client"));
  auto* st = std::get_if<ClientHandshake::Started>(&started);
  if (!st) {
    ADD_FAILURE() << "start failed";
    return {};
  }
  Bytes wire;
  auto log = [&](const Bytes& dg) {
    wire.push_back(static_cast<uint8_t>(dg.size() >> 8));
    wire.push_back(static_cast<uint8_t>(dg.size()));
    wire.insert(wire.end(), dg.begin(), dg.end());
  };
  const SocketAddr from = addr("192.0.2.7:4000");
  std::optional<ServerEstablished> srv;
  std::optional<ClientEstablished> cli;
  // The first round delivers the ClientInit; each later round carries what the other side
  // answered.
  Datagrams to_server{st->client_init};
  // Eight rounds are a bound; the loop stops as soon as both sides have established.
  for (int round = 0; round < 8 && !(srv && cli); ++round) {
    Datagrams to_client;
    for (const Bytes& dg : to_server) {
      // Every datagram is logged before it is delivered, so the wire holds the flight in send
      // order.
      log(dg);
      FirstContactResult r = s.first_contact(from, dg, kUnix, kT0);
      if (auto* e = std::get_if<ServerEstablished>(&r)) {
        to_client.insert(to_client.end(), e->datagrams.begin(), e->datagrams.end());
        // The ServerFinished carried by the establishment is forwarded to the client.
        srv.emplace(std::move(*e));
      } else if (auto* reply = as<ServerReply>(r)) {
        to_client.insert(to_client.end(), reply->datagrams.begin(), reply->datagrams.end());
      }
    }
    to_server.clear();
    for (const Bytes& dg : to_client) {
      log(dg);
      ClientStep step = st->hs.on_datagram(dg, kUnix, kT0);
      if (auto* e = std::get_if<ClientEstablished>(&step)) cli.emplace(std::move(*e));
      else if (auto* send = as<ClientSend>(step))
        to_server.insert(to_server.end(), send->datagrams.begin(), send->datagrams.end());
    }
  }
  if (!srv || !cli) {
    ADD_FAILURE() << "handshake did not complete";
    return {};
  }
  EXPECT_EQ(cli->handshake_type, 2);
  EXPECT_EQ(srv->handshake_type, 2);
  EXPECT_EQ(cli->transcript, srv->transcript);
  EXPECT_EQ(srv->peer_domain, "client.qz");
  // The transcript hash follows the datagrams, then one sealed "first" from each side.
  wire.insert(wire.end(), cli->transcript.begin(), cli->transcript.end());
  for (DgEncryptor* e : {&cli->enc, &srv->enc}) {
    auto dg = e->seal(testing::bytes("first"));
    if (dg) log(*dg);
  }
  // Runs only after the logged seals, so the logged datagrams are the first each encryptor
  // produced.
  expect_encryptors_agree(cli->enc, srv->enc);
  return wire;
}

// Every byte a handshake sends comes from the entropy source, the clock and
// the identities: two runs give the same bytes, and those bytes are the
// recorded ones, so a change to any handshake or session format shows here.
TEST(Handshake, Type2KnownAnswerWithPinnedEntropyAndTime) {
  // Two runs in one process must give identical bytes, so nothing depends on real randomness or
  // the clock.
  const Bytes first = pinned_type2_handshake();
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(pinned_type2_handshake(), first);
  // Compares the first 64 hex digits of SHA3-512 over the whole log to a recorded value, so any
  // change to the wire format or the derived keys changes it.
  EXPECT_EQ(testing::hex(sha3_512(first)).substr(0, 64), "e9955fa2aa7456e3ae3e00dd1b697a80dfc822603a66aa05e548d7fac95f80ff");
}

}  // namespace
}  // namespace qz
