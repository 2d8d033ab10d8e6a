// The node-to-node handshake: client state machine and server first contact.
//
// Plaintext of every handshake datagram: [keyId prefix (8), client-to-server
// in type 1 only] || time (8, BE) || message type (1) || body. Variable
// fields carry 2-byte big-endian lengths. ServerInit and ClientFinish travel
// as Chunk messages when they do not fit one 1,232-byte datagram: message id
// (4) || total (2) || index (2) || piece, at most 18 pieces and 20,000 bytes.
#include "qzfastserver/qz_handshake.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

#include "qz_chunks.h"
#include "qz_pending_table.h"
#include "qzfastobjects/coding.h"
#include "qzfastobjects/serialization.h"
#include "qzfastserver/qz_addr_validate.h"
#include "qzfastserver/qz_init_demux.h"
#include "qzfastserver/qz_init_obf.h"
#include "qzfastserver/qz_keyschedule.h"

namespace qz {

namespace {

// Message types.
constexpr uint8_t kClientInit = 1;
constexpr uint8_t kCookieChallenge = 2;
constexpr uint8_t kClientInitWithCookie = 3;
constexpr uint8_t kServerInit = 4;
constexpr uint8_t kClientFinish = 5;
constexpr uint8_t kServerFinished = 6;
constexpr uint8_t kClientFinished = 7;
// A Chunk's reassembled inner message begins with its own type byte; only ServerInit and
// ClientFinish are accepted that way.
constexpr uint8_t kChunk = 8;

using Code = HandshakeCode;
using Sub = HandshakeSubCode;

constexpr size_t kTimeLen = 8;
constexpr size_t kFrameLen = kTimeLen + 1;  // time || type
constexpr size_t kPrefixLen = 8;
constexpr size_t kRandomLen = 32;
constexpr size_t kCookieFieldLen = kCookieLen;
constexpr size_t kFinishedLen = 32;
// With no prefix a piece may be 1167 bytes, and with the 8-byte prefix 1159. ceil(20000 / 1159) =
// 18 gives the 18-piece limit.
constexpr size_t kChunkPieceRoom = 1167;  // 1232 - 48 - 9 - 8, less the prefix
// The key id must fit the 7 bytes that follow the key-type byte in the 8-byte prefix.
constexpr uint64_t kKeyIdLimit = uint64_t{1} << 56;
constexpr std::string_view kSigAlg = "ml-dsa-87";

using Bytes = std::vector<uint8_t>;

void append(Bytes& v, ByteSpan b) { v.insert(v.end(), b.begin(), b.end()); }
// A variable field: 2-byte big-endian length, then the bytes. Callers have
// checked that the length fits.
void put_field(Bytes& v, ByteSpan b) {
  append_be16(v, static_cast<uint16_t>(b.size()));
  append(v, b);
}

// Fixed and length-prefixed fields over the shared bounded reader; a false
// return means the body ended too early.
class FieldReader {
 public:
  explicit FieldReader(ByteSpan b) : r_(b) {}
  // On failure out is left untouched and the reader does not advance past the end.
  bool bytes(size_t n, ByteSpan& out) {
    auto v = r_.bytes(n);
    if (!v) return false;
    out = *v;
    return true;
  }
  // A length larger than what remains fails, so a hostile length cannot read past the body.
  bool field(ByteSpan& out) {
    auto len = r_.be16();
    return len && bytes(*len, out);
  }
  size_t offset() const { return r_.position(); }
  size_t remaining() const { return r_.remaining(); }

 private:
  ByteReader r_;
};

// Overwrites a buffer that held handshake plaintext when the scope ends.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::span<uint8_t> b) : b_(b) {}
  ~WipeOnExit() {
    // OPENSSL_cleanse is used because a plain memset on a buffer about to go out of use may be
    // removed by the optimiser.
    if (!b_.empty()) OPENSSL_cleanse(b_.data(), b_.size());
  }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::span<uint8_t> b_;
};

// Seals prefix || time || type || body as one datagram.
Bytes seal_message(const EntropySource& rng, const ObfKeys& keys, ByteSpan prefix, uint64_t time, uint8_t type,
                   ByteSpan body) {
  Bytes pt;
  pt.reserve(prefix.size() + kFrameLen + body.size());
  append(pt, prefix);
  append_be64(pt, time);
  pt.push_back(type);
  append(pt, body);
  // Each datagram gets a fresh random salt, including every chunk of one message.
  std::array<uint8_t, kObfSaltLen> salt;
  rng(salt);
  Bytes dg(pt.size() + kObfOverhead);
  obf_seal(keys, salt, pt, dg);
  OPENSSL_cleanse(pt.data(), pt.size());  // may hold a finished value
  return dg;
}

// True when the message would be cut into more bytes than a receiver
// reassembles.
bool too_big_for_chunks(size_t body_len) { return 1 + body_len > kMaxReassembled; }

// One datagram when it fits 1,232 bytes, else Chunk datagrams of at most
// 1,232 bytes each. The caller has checked too_big_for_chunks.
void send_message(const EntropySource& rng, Datagrams& out, const ObfKeys& keys, ByteSpan prefix, uint64_t time,
                  uint8_t type, ByteSpan body) {
  // The whole sealed size is compared: prefix, time and type, body, and the seal overhead.
  if (prefix.size() + kFrameLen + body.size() + kObfOverhead <= kHandshakeDatagramMax) {
    out.push_back(seal_message(rng, keys, prefix, time, type, body));
    return;
  }
  Bytes inner;
  inner.reserve(1 + body.size());
  inner.push_back(type);
  append(inner, body);
  const size_t room = kChunkPieceRoom - prefix.size();
  // Ceiling division. For example, a 3000-byte inner message with no prefix gives room 1167, total
  // (3000 + 1166) / 1167 = 3, and pieces of 1167, 1167 and 666 bytes.
  const size_t total = (inner.size() + room - 1) / room;
  uint8_t id[4];
  // One random id for all pieces lets the receiver group them. A new send gets a new id, which
  // restarts the receiver's reassembly.
  rng(id);
  Bytes chunk;
  for (size_t i = 0; i < total; ++i) {
    const size_t off = i * room;
    const size_t n = std::min(room, inner.size() - off);
    chunk.assign(id, id + 4);
    append_be16(chunk, static_cast<uint16_t>(total));
    append_be16(chunk, static_cast<uint16_t>(i));
    chunk.insert(chunk.end(), inner.begin() + off, inner.begin() + off + n);
    // Each piece goes out as a kChunk datagram carrying the same prefix and time as an unchunked
    // message.
    out.push_back(seal_message(rng, keys, prefix, time, kChunk, chunk));
  }
}

// Parsed ServerInit; spans point into the received body.
struct ServerInitView {
  ByteSpan server_random, server_pub, encap_key, algorithm, cert, signature;
  size_t tbs_len = 0;  // body up to and including the certificate field
};

// Malformed sub-codes: Truncated, Trailing, NotUtf8 (algorithm name).
Result<ServerInitView, HandshakeSubCode> parse_server_init(ByteSpan body) {
  ServerInitView v;
  FieldReader r(body);
  if (!r.bytes(kRandomLen, v.server_random) || !r.bytes(kX25519KeyLen, v.server_pub) || !r.field(v.encap_key) ||
      !r.field(v.algorithm) || !r.field(v.cert))
    return Sub::Truncated;
  // The offset is taken before the signature field, so tbs_len covers everything the server
  // signed.
  v.tbs_len = r.offset();
  if (!r.field(v.signature)) return Sub::Truncated;
  // Any byte after the signature field is refused.
  if (r.remaining() != 0) return Sub::Trailing;
  // The UTF-8 check runs only after the layout has parsed, so truncation takes precedence in the
  // reported sub-code.
  if (!is_valid_utf8(v.algorithm.data(), v.algorithm.size())) return Sub::NotUtf8;
  return v;
}

// Parsed ClientInit body; spans point into the received body.
struct ClientInitView {
  uint8_t type1, type2, byte3, byte4;
  ByteSpan item;  // body without C64
  std::string_view domain;
  ByteSpan c64;
};

// Malformed sub-codes: Truncated, Trailing, NotUtf8 (domain).
Result<ClientInitView, HandshakeSubCode> parse_client_init(ByteSpan body) {
  FieldReader r(body);
  ByteSpan head, domain, c64;
  if (!r.bytes(4, head) || !r.field(domain)) return Sub::Truncated;
  if (!is_valid_utf8(domain.data(), domain.size())) return Sub::NotUtf8;
  // Exactly kC64Len bytes must remain after the domain: fewer is Truncated, more is Trailing.
  if (r.remaining() < kC64Len) return Sub::Truncated;
  if (r.remaining() > kC64Len) return Sub::Trailing;
  // The item stops at the end of the domain field; the transcript carries C64 as a separate item.
  const ByteSpan item = body.first(r.offset());
  (void)r.bytes(kC64Len, c64);
  return ClientInitView{head[0], head[1], head[2], head[3], item, as_text(domain), c64};
}

bool algorithm_accepted(ByteSpan name) {
  // Only 9 and 10 are the lengths of the two accepted names. Any other length is refused before a
  // lowercase copy is made.
  if (name.size() != 9 && name.size() != 10) return false;
  std::string lower(as_text(name));
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower == "ml-dsa-87" || lower == "dilithium5";
}

std::array<uint8_t, 64> to_array64(const SecretBytes& s) {
  std::array<uint8_t, 64> a;
  // Copies the first 64 bytes of the transcript hash into the fixed-size array handed to the
  // established side.
  std::memcpy(a.data(), s.data(), 64);
  return a;
}

std::vector<uint8_t> sign_or_die(const MlDsa87SigningKey& key, ByteSpan msg) {
  auto sig = key.sign(msg);
  // Ending the process on an empty signature means an empty signature field is never sent.
  if (sig.empty()) crypto_fatal("signature operation failed");
  return sig;
}

HandshakeError herr(Code code) { return HandshakeError::of(code); }
HandshakeError herr(Code code, Sub sub) { return HandshakeError::of(code, sub); }

}  // namespace

// ===================================================================
// Client side
// ===================================================================

struct ClientHandshake::State {
  std::string server_domain;
  std::vector<uint8_t> ca_pub;
  std::vector<uint8_t> own_cert;
  std::string own_domain;
  std::vector<uint8_t> own_data;
  std::shared_ptr<const RealIdentity> identity;
  EntropySource entropy;
  std::optional<Key32> kdc_key;
  std::array<uint8_t, kPrefixLen> prefix_bytes{};
  // 0 in domain mode, kPrefixLen in kid mode; prefix() is empty when this is 0.
  size_t prefix_len = 0;
  // 2 is domain mode. start() sets 1 for kid mode when a KDC key is given.
  uint8_t type = 2;
  ObfKeys keys;
  std::array<uint8_t, kC64Len> c64{};  // client random || X25519 public key
  SecretBytes x25519_secret;
  // Kept so the cookie reply and the transcript item can be rebuilt from the exact bytes first
  // sent.
  Bytes client_init;  // body, C64 included
  // 0 awaits the CookieChallenge, 1 the ServerInit, 2 the ServerFinished, and 3 means the attempt
  // failed.
  uint8_t phase = 0;
  bool established = false;
  Reassembly chunks;
  Bytes assembled;                          // the last message reassembled
  std::optional<HandshakeSecrets> secrets;  // from ServerInit until ServerFinished
  Bytes plain;                              // reused plaintext buffer

  ByteSpan prefix() const { return ByteSpan(prefix_bytes.data(), prefix_len); }
  ByteSpan client_init_item() const { return ByteSpan(client_init).first(client_init.size() - kC64Len); }

  void wipe() {
    x25519_secret.wipe();
    secrets.reset();
    kdc_key.reset();
  }
  // Any failure routed through here is final: later datagrams are refused as Unexpected and the
  // secrets and pieces are released.
  HandshakeError fail(HandshakeError e) {
    phase = 3;
    wipe();
    chunks.release();
    return e;
  }

  ClientStep on_cookie(ByteSpan pt, uint64_t unix_now);
  ClientStep on_server_init(ByteSpan body, uint64_t unix_now);
  ClientStep on_server_finished(ByteSpan body);
};

ClientHandshake::ClientHandshake(std::unique_ptr<State> s) : s_(std::move(s)) {}
ClientHandshake::ClientHandshake(ClientHandshake&&) noexcept = default;
ClientHandshake& ClientHandshake::operator=(ClientHandshake&&) noexcept = default;
ClientHandshake::~ClientHandshake() = default;

// A moved-from handshake, with no state, reports phase 3.
uint8_t ClientHandshake::phase() const { return s_ ? s_->phase : 3; }
const std::string& ClientHandshake::server_domain() const { return s_->server_domain; }

std::variant<ClientHandshake::Started, HandshakeError> ClientHandshake::start(
    std::string server_domain, std::span<const uint8_t> ca_pub, std::span<const uint8_t> own_cert,
    std::shared_ptr<const RealIdentity> identity, std::optional<KdcKeyChoice> kdc, uint64_t unix_now,
    EntropySource entropy) {
  if (kdc && kdc->key_id.id >= kKeyIdLimit) return herr(Code::Unexpected);
  // The domain goes in a 2-byte length field, so it can be at most 65535 bytes.
  if (server_domain.size() > 0xffff) return herr(Code::Rejected, Sub::TooLong);
  // The own certificate is only parsed here, not verified. Its domain and data bytes feed the
  // client signature message.
  auto cert = QzPqServerCertificate::parse(own_cert);
  if (!cert) return HandshakeError::cert(cert.error());

  auto s = std::make_unique<State>();
  s->server_domain = std::move(server_domain);
  s->ca_pub.assign(ca_pub.begin(), ca_pub.end());
  s->own_cert.assign(own_cert.begin(), own_cert.end());
  s->own_domain = std::move(cert->domain);
  s->own_data = std::move(cert->data);
  s->identity = std::move(identity);
  s->entropy = std::move(entropy);
  if (kdc) {
    s->type = 1;
    s->kdc_key = std::move(kdc->key);
    s->prefix_bytes[0] = kdc->key_id.key_type;
    uint8_t id[8];
    store_be64(id, kdc->key_id.id);  // below 2^56: the top byte is zero
    // The first byte of the big-endian id is dropped. For example, key type 5 and id 0x0102 give
    // the prefix 05 00 00 00 00 00 01 02.
    std::memcpy(s->prefix_bytes.data() + 1, id + 1, 7);
    s->prefix_len = kPrefixLen;
  }
  s->keys = derive_obf_keys(s->server_domain, s->type == 1 ? ObfMode::Kid : ObfMode::Domain, obf_epoch(unix_now));

  // C64 is built as 32 random bytes followed by the X25519 public key.
  s->entropy(std::span(s->c64).first(kRandomLen));
  X25519KeyPair x = x25519_generate(s->entropy);
  s->x25519_secret = std::move(x.secret);
  std::memcpy(s->c64.data() + kRandomLen, x.public_key.data(), kX25519KeyLen);

  Bytes& ci = s->client_init;
  // The type appears twice, then 0x01 0x01. The server checks each of these bytes and rebuilds the
  // same item for its transcript.
  ci = {s->type, s->type, 0x01, 0x01};
  put_field(ci, byte_view(s->server_domain));
  append(ci, s->c64);
  Bytes dg = seal_message(s->entropy, s->keys, s->prefix(), unix_now, kClientInit, ci);
  return Started{ClientHandshake(std::move(s)), std::move(dg)};
}

ClientStep ClientHandshake::on_datagram(std::span<const uint8_t> datagram, uint64_t unix_now, Instant) {
  if (!s_) return herr(Code::Unexpected);
  State& s = *s_;
  if (datagram.size() < kObfOverhead) return herr(Code::DoesNotOpen);
  s.plain.resize(datagram.size() - kObfOverhead);
  const WipeOnExit wipe_plain(s.plain);  // may hold a finished value
  // A datagram that fails to open returns an error without touching the phase, so stray or forged
  // traffic does not end the attempt.
  if (!obf_open(s.keys.key, datagram, s.plain)) return herr(Code::DoesNotOpen);
  const ByteSpan pt = s.plain;
  // The plaintext must hold the 8-byte time and at least the type byte.
  if (pt.size() <= kTimeLen) return herr(Code::Length);
  // The state check comes after opening, so datagrams that do not open report DoesNotOpen in every
  // phase.
  if (s.phase == 3 || s.established) return herr(Code::Unexpected);

  uint8_t type = pt[kTimeLen];
  ByteSpan body = pt.subspan(kFrameLen);
  // Pieces are gathered until the whole message is present; Incomplete returns an empty send so
  // the caller keeps waiting.
  if (type == kChunk) {
    switch (s.chunks.add(body, s.assembled)) {
      case Reassembly::Verdict::TooShort:
        return herr(Code::Length);
      case Reassembly::Verdict::OutOfRange:
        return herr(Code::Unexpected);
      case Reassembly::Verdict::Incomplete:
        return ClientSend{};
      case Reassembly::Verdict::Complete:
        break;
    }
    const ByteSpan inner = s.assembled;
    // inner is never empty, since a completed reassembly has at least one non-empty piece.
    type = inner[0];
    if (type != kServerInit) return herr(Code::Unexpected);
    body = inner.subspan(1);
  }

  // The message type must match the phase. The cookie handler gets the whole plaintext because the
  // cookie is read at a fixed offset after time and type.
  if (s.phase == 0 && type == kCookieChallenge) return s.on_cookie(pt, unix_now);
  if (s.phase == 1 && type == kServerInit) return s.on_server_init(body, unix_now);
  if (s.phase == 2 && type == kServerFinished) return s.on_server_finished(body);
  return herr(Code::Unexpected);
}

ClientStep ClientHandshake::State::on_cookie(ByteSpan pt, uint64_t unix_now) {
  // Bytes after the cookie are ignored. Only its first kCookieFieldLen bytes are echoed.
  if (pt.size() < kFrameLen + kCookieFieldLen) return herr(Code::ShortCookie);
  Bytes body;
  body.reserve(kCookieFieldLen + client_init.size());
  // The reply is the cookie followed by the unchanged original ClientInit body, C64 included.
  append(body, pt.subspan(kFrameLen, kCookieFieldLen));
  append(body, client_init);
  ClientSend out;
  out.datagrams.push_back(seal_message(entropy, keys, prefix(), unix_now, kClientInitWithCookie, body));
  // From phase 1 on, a second CookieChallenge is refused as Unexpected.
  phase = 1;
  return out;
}

ClientStep ClientHandshake::State::on_server_init(ByteSpan body, uint64_t unix_now) {
  // Failures up to the certificate leave phase 1: a forged ServerInit must
  // not stop a genuine one that follows.
  auto parsed = parse_server_init(body);
  if (!parsed) return herr(Code::Malformed, parsed.error());
  const ServerInitView& v = *parsed;
  auto cert = QzPqServerCertificate::parse(v.cert);
  if (!cert) return HandshakeError::cert(cert.error());
  if (auto st = cert->verify_for_name(server_domain, ca_pub, static_cast<int64_t>(unix_now)); !st)
    return HandshakeError::cert(st.error());
  auto server_key = cert->public_key(kSigAlg);
  if (!server_key) return HandshakeError::cert(server_key.error());

  // From here every failure ends the attempt.
  if (!algorithm_accepted(v.algorithm)) return fail(herr(Code::Rejected, Sub::Algorithm));
  if (server_key->size() != kMlDsa87PublicKeyLen) return fail(herr(Code::Rejected, Sub::ServerKeyLength));
  if (!mldsa87_signature_decodes(v.signature)) return fail(herr(Code::Rejected, Sub::Signature));
  // The signed message binds the domain the client asked for and the client's own C64 to the
  // ServerInit body through the certificate field.
  const auto msg = server_signature_message(server_domain, c64, body.first(v.tbs_len));
  if (!mldsa87_verify(*server_key, msg, v.signature)) return fail(herr(Code::Rejected, Sub::ServerSignature));

  SecretBytes dh(kSharedSecretLen);
  if (!x25519_shared(x25519_secret.span(), ByteSpan(c64).subspan(kRandomLen), v.server_pub,
                     std::span<uint8_t, kSharedSecretLen>(dh.data(), 32)))
    return fail(herr(Code::Rejected, Sub::KeyAgreement));
  // 32 fresh random bytes seed the ML-KEM encapsulation.
  SecretBytes m(32);
  entropy(m.span());
  auto kem = mlkem1024_encapsulate(v.encap_key, m.span());
  if (!kem) return fail(herr(Code::Rejected, Sub::KeyAgreement));

  // ct_field keeps its 2-byte length prefix. These are the same bytes the server slices as
  // ct_field, so both transcripts hash identical input.
  Bytes ct_field;
  ct_field.reserve(2 + kem->ciphertext.size());
  put_field(ct_field, kem->ciphertext);
  std::optional<ByteSpan> kdc;
  if (kdc_key) kdc = ByteSpan(kdc_key->span());
  // The transcript takes the whole received ServerInit body, signature included, with the
  // ciphertext field and the ClientInit item without C64.
  auto sec = derive_handshake_secrets({server_domain, c64, body, ct_field, client_init_item(),
                                       ByteSpan(c64).first(kRandomLen), v.server_random,
                                       kem->shared_secret.span(), dh.span(), kdc});
  if (!sec) return fail(herr(Code::Rejected, Sub::TranscriptItemTooLong));

  const auto cmsg = client_signature_message(own_domain, c64, body, ct_field, own_data);
  const Bytes sig = sign_or_die(identity->signing_key, cmsg);
  // put_field writes 16-bit lengths, so larger values must be refused here rather than truncated.
  if (own_cert.size() > 0xffff || sig.size() > 0xffff) return fail(herr(Code::Malformed, Sub::TooLong));
  Bytes finish;
  finish.reserve(ct_field.size() + 2 + own_cert.size() + 2 + sig.size());
  append(finish, ct_field);
  put_field(finish, own_cert);
  put_field(finish, sig);
  // A message beyond the reassembly limit would be refused by the server.
  if (too_big_for_chunks(finish.size())) return fail(herr(Code::Malformed, Sub::TooLong));

  ClientSend out;
  // ClientFinished is sent straight after ClientFinish without waiting. The server may receive it
  // first, and keeps it until ClientFinish has been checked.
  send_message(entropy, out.datagrams, keys, prefix(), unix_now, kClientFinish, finish);
  out.datagrams.push_back(seal_message(entropy, keys, prefix(), unix_now, kClientFinished, sec->cfin.span()));
  // Only the handshake secrets are kept for ServerFinished. The X25519 secret, the KDC key and any
  // pieces are dropped now.
  secrets = std::move(*sec);
  x25519_secret.wipe();
  kdc_key.reset();
  chunks.release();
  phase = 2;
  return out;
}

ClientStep ClientHandshake::State::on_server_finished(ByteSpan body) {
  // A wrong length is refused without ending the attempt; a wrong value ends it.
  if (body.size() != kFinishedLen) return herr(Code::Length);
  if (!ct_equal(body, secrets->sfin.span())) return fail(herr(Code::Rejected, Sub::Finished));
  // The session root moves into the encryptor, and the state keeps no copy once wipe() runs.
  ClientEstablished est{DgEncryptor(std::move(secrets->session_root), own_domain, server_domain, Role::Client), type,
                        to_array64(secrets->transcript_hash)};
  wipe();
  // Once established, every later datagram is refused as Unexpected.
  established = true;
  return est;
}

// ===================================================================
// Server side
// ===================================================================

namespace {

// A drop carries no key id, except for a NoKdcKey drop, which builds its own.
ServerDrop sdrop(HandshakeError e) { return ServerDrop{e, std::nullopt}; }
ServerDrop sdrop(Code code) { return sdrop(HandshakeError::of(code)); }
ServerDrop sdrop(Code code, Sub sub) { return sdrop(HandshakeError::of(code, sub)); }

// A CookieChallenge answers only a body that parses as a ClientInit, so it
// is never larger than the datagram that asked for it.
constexpr size_t kCookieChallengeDatagram = kObfOverhead + kFrameLen + kCookieFieldLen;
constexpr size_t kSmallestClientInitDatagram = kObfOverhead + kFrameLen + 4 + 2 + kC64Len;
static_assert(kCookieChallengeDatagram <= kSmallestClientInitDatagram);

// ClientFinish verifications (a certificate and a signature check each) per
// pending entry: an honest client needs one.
constexpr uint8_t kMaxFinishChecks = 3;

constexpr uint8_t kOne = 0x01;

// The transcript's ClientInit item as the client sent it; the server has
// checked that its domain is the served domain whose key opened it.
Bytes client_init_item(uint8_t type, std::string_view domain) {
  // The server can rebuild this item from the type and domain alone, because client_init checked
  // both type bytes, both 0x01 bytes and the domain.
  Bytes item = {type, type, 0x01, 0x01};
  put_field(item, byte_view(domain));
  return item;
}

// Parsed ClientFinish body; spans point into the received body.
struct ClientFinishView {
  ByteSpan ct, ct_field, cert, sig;
};

// Malformed sub-codes: Truncated, Trailing, EmptyField.
Result<ClientFinishView, HandshakeSubCode> parse_client_finish(ByteSpan body) {
  FieldReader r(body);
  ClientFinishView v;
  // ct_field is cut including its length prefix, matching the field the client appends.
  if (!r.field(v.ct)) return Sub::Truncated;
  if (v.ct.empty()) return Sub::EmptyField;
  v.ct_field = body.first(r.offset());
  if (!r.field(v.cert) || !r.field(v.sig)) return Sub::Truncated;
  // An empty certificate or signature is refused before any cryptographic work.
  if (v.cert.empty() || v.sig.empty()) return Sub::EmptyField;
  if (r.remaining() != 0) return Sub::Trailing;
  return v;
}

}  // namespace

struct ServerHandshakeContext::State {
  explicit State(ServerHandshakeConfig& cfg)
      : registry(cfg.served_domains, cfg.unix_now, cfg.replay_capacity),
        demux{cfg.check_time, cfg.max_skew},
        limiter(cfg.rate_seed),
        cookie_secret(std::move(cfg.cookie_secret)),
        identity(std::move(cfg.identity)),
        entropy(std::move(cfg.entropy)),
        pending({cfg.max_pending, kPendingPerPrefix, kServerInitsPerPrefixWindow, cfg.max_finish_reassemblies}),
        scratch(65536) {}

  InitObfRegistry registry;
  DemuxConfig demux;
  FirstContactRateLimiter limiter;
  SecretBytes cookie_secret;  // current and previous slot hold the same value
  std::shared_ptr<const RealIdentity> identity;
  EntropySource entropy;
  // Keys are looked up by the key type and id carried in a kid-mode prefix.
  std::unordered_map<KeyId, Key32, KeyIdHash> kdc_keys;
  PendingTable pending;
  Bytes scratch;    // demultiplexer plaintext
  Bytes assembled;  // the ClientFinish last reassembled

  const ObfKeys& reply_keys(ByteSpan dg, const DemuxAccepted& a, ObfKeys& fallback) const {
    // Reuses the registry's keys when one entry matches the accepted domain, mode and epoch.
    // Otherwise it derives the keys into the caller's fallback, so the returned reference lives as
    // long as the caller's object.
    for (const auto& e : registry.lookup(dg.data()))
      if (e.domain_index == a.domain_index && e.mode == a.mode && e.epoch == a.epoch) return *e.keys;
    fallback = derive_obf_keys(a.domain, a.mode, a.epoch);
    return fallback;
  }

  FirstContactResult client_init(const SocketAddr& src, const DemuxAccepted& a, const ObfKeys& keys, ByteSpan body,
                                 uint64_t unix_now, Instant now);
  FirstContactResult client_finish(const SocketAddr& src, const DemuxAccepted& a, ByteSpan body, uint64_t unix_now);
  FirstContactResult client_finished(const SocketAddr& src, const DemuxAccepted& a, ByteSpan body,
                                     uint64_t unix_now);
  FirstContactResult chunk(const SocketAddr& src, const DemuxAccepted& a, ByteSpan body, uint64_t unix_now);
  FirstContactResult check_finish(PendingHandshake& p, const ClientFinishView& v, uint64_t unix_now);
  FirstContactResult establish(PendingHandshake& p, uint64_t unix_now);
};

ServerHandshakeContext::ServerHandshakeContext(ServerHandshakeConfig cfg) : s_(std::make_unique<State>(cfg)) {}
ServerHandshakeContext::~ServerHandshakeContext() = default;

void ServerHandshakeContext::install_kdc_key(KeyId id, const Key32& key) {
  // A clone is stored, and installing an id again replaces its key.
  s_->kdc_keys.insert_or_assign(id, key.clone());
}
void ServerHandshakeContext::evict_kdc_key(KeyId id) { s_->kdc_keys.erase(id); }
bool ServerHandshakeContext::has_kdc_key(KeyId id) const { return s_->kdc_keys.count(id) != 0; }
size_t ServerHandshakeContext::pending_count() const { return s_->pending.size(); }
size_t ServerHandshakeContext::expire_pending(Instant now) { return s_->pending.expire(now); }

bool ServerHandshakeContext::names_selector(std::span<const uint8_t> datagram, uint64_t unix_now) {
  if (datagram.size() < kObfOverhead) return false;
  // The registry is rebuilt first, so the lookup uses the keys for the current epoch.
  s_->registry.rebuild(unix_now);
  return !s_->registry.lookup(datagram.data()).empty();
}
size_t ServerHandshakeContext::finish_reassemblies_in_flight() const { return s_->pending.reassemblies_in_flight(); }

FirstContactResult ServerHandshakeContext::first_contact(const SocketAddr& src, std::span<const uint8_t> datagram,
                                                         uint64_t unix_now, Instant now) {
  State& s = *s_;
  // Both steps run on every call: the lookups then see the current epoch, and stale pending
  // entries are freed before the room checks.
  s.registry.rebuild(unix_now);
  s.pending.expire(now);
  // Datagrams of other protocols (too short, or no selector of ours) are
  // told apart before the limiter: the limiter guards the cryptographic
  // work, and counting foreign traffic against it would starve the legacy
  // leg of any peer sending more than a hundred datagrams a second.
  if (datagram.size() < kObfOverhead) return sdrop(HandshakeError::not_ours(DemuxReason::TooShort));
  if (s.registry.lookup(datagram.data()).empty())
    return sdrop(HandshakeError::not_ours(DemuxReason::UnknownSelector));
  if (!s.limiter.admit(src, unix_now)) return sdrop(Code::RateLimited);
  if (datagram.size() > s.scratch.size() + kObfOverhead) s.scratch.resize(datagram.size() - kObfOverhead);
  // Only the part of scratch the demultiplexer may write is wiped.
  const WipeOnExit wipe_scratch(std::span(s.scratch).first(datagram.size() - kObfOverhead));
  auto acc = demultiplex(s.registry, datagram, unix_now, s.demux, s.scratch);
  if (!acc) return sdrop(HandshakeError::not_ours(acc.error()));
  const DemuxAccepted& a = *acc;
  const ByteSpan body = a.body;
  if (body.empty()) return sdrop(Code::Length);

  // The first body byte is the message type. Each handler receives the body with or without it, as
  // its parser expects.
  switch (body[0]) {
    case kClientInit: {
      // Anything that cannot be a ClientInit gets no answer (no reflection
      // gain). The salt is kept apart: a ClientInit has no cookie yet.
      auto parsed = parse_client_init(body.subspan(1));
      if (!parsed) return sdrop(Code::Malformed, parsed.error());
      record_salt(s.registry, a, SaltKind::ClientInit, unix_now);
      ObfKeys fallback;
      const ObfKeys& keys = s.reply_keys(datagram, a, fallback);
      // The cookie is bound to the source address, the domain and the time, so it cannot be
      // replayed from elsewhere.
      const Cookie cookie = make_cookie(s.cookie_secret.span(), src, a.domain, unix_now);
      ServerReply r;
      // Server replies never carry a prefix.
      r.datagrams.push_back(seal_message(s.entropy, keys, {}, unix_now, kCookieChallenge, cookie));
      return r;
    }
    case kClientInitWithCookie: {
      ObfKeys fallback;
      const ObfKeys& keys = s.reply_keys(datagram, a, fallback);
      return s.client_init(src, a, keys, body, unix_now, now);
    }
    case kClientFinish:
      return s.client_finish(src, a, body.subspan(1), unix_now);
    case kClientFinished:
      return s.client_finished(src, a, body, unix_now);
    case kChunk:
      return s.chunk(src, a, body.subspan(1), unix_now);
    default:
      return sdrop(Code::Unexpected);
  }
}

FirstContactResult ServerHandshakeContext::State::client_init(const SocketAddr& src, const DemuxAccepted& a,
                                                              const ObfKeys& keys, ByteSpan body, uint64_t unix_now,
                                                              Instant now) {
  // The cookie sits right after the type byte. The ClientInit body follows it.
  if (body.size() < 1 + kCookieFieldLen) return sdrop(Code::Length);
  const ByteSpan cookie = body.subspan(1, kCookieFieldLen);
  // The same secret is passed for both slots, matching the cookie_secret field.
  if (!verify_cookie(cookie_secret.span(), cookie_secret.span(), src, a.domain, unix_now, cookie))
    return sdrop(Code::Cookie);
  record_salt(registry, a, SaltKind::Validated, unix_now);

  // Room is checked before parsing and before any key work, so a full table costs only the cookie
  // check.
  switch (pending.room_for(src, unix_now)) {
    case PendingTable::Room::Ok:
      break;
    case PendingTable::Room::TableFull:
    case PendingTable::Room::PrefixFull:
      return sdrop(Code::TableFull);
    case PendingTable::Room::NoBudget:
      return sdrop(Code::RateLimited);
  }

  auto parsed = parse_client_init(body.subspan(1 + kCookieFieldLen));
  if (!parsed) return sdrop(Code::Malformed, parsed.error());
  const ClientInitView& ci = *parsed;
  // Type 1 exactly in kid mode, type 2 exactly in domain mode; the domain
  // is the one whose key opened the datagram, as an honest client's is.
  const uint8_t want = a.mode == ObfMode::Kid ? 1 : 2;
  // Both type bytes must equal the mode's type, and the domain must be the one whose key opened
  // the datagram.
  if (ci.type1 != ci.type2 || ci.type1 != want || ci.domain != a.domain) return sdrop(Code::Unexpected);
  std::optional<Key32> kdc;
  if (want == 1) {
    const KeyId id{a.key_type, a.key_id};
    auto k = kdc_keys.find(id);
    // The drop carries the missing key id.
    if (k == kdc_keys.end()) return ServerDrop{HandshakeError::of(Code::NoKdcKey), id};
    kdc = k->second.clone();
  }
  if (ci.byte3 != 0x01) return sdrop(Code::Rejected, Sub::Byte3);
  if (ci.byte4 != 0x01) return sdrop(Code::Rejected, Sub::Byte4);
  const std::vector<uint8_t>& own_cert = identity->cert;
  // This mirrors the fields appended below: server random and X25519 key as two 32-byte values,
  // then the encapsulation key, the algorithm name, the certificate and the signature, each with a
  // 2-byte length. The size limit is thus checked before any key work.
  const size_t server_init_len = 2 * kRandomLen + 2 + kMlKem1024EncapKeyLen + 2 + kSigAlg.size() + 2 +
                                 own_cert.size() + 2 + kMlDsa87SignatureLen;
  if (own_cert.size() > 0xffff || too_big_for_chunks(server_init_len)) return sdrop(Code::Rejected, Sub::TooLong);

  auto p = std::make_unique<PendingHandshake>();
  entropy(p->server_random);
  X25519KeyPair x = x25519_generate(entropy);
  entropy(p->kem_seed.span());
  // x25519_shared failing is treated as a bad client key, and the attempt is dropped.
  if (!x25519_shared(x.secret.span(), x.public_key, ci.c64.subspan(kRandomLen), p->dh.span()))
    return sdrop(Code::Rejected, Sub::KeyAgreement);  // low-order client key
  // The key object is ten times the seed: only the seed is kept.
  const auto decap = MlKem1024DecapKey::from_seed(p->kem_seed.span());
  if (!decap) crypto_fatal("ML-KEM-1024 key generation failed");

  Bytes si;
  si.reserve(server_init_len);
  append(si, p->server_random);
  append(si, x.public_key);
  put_field(si, decap->encapsulation_key());
  put_field(si, byte_view(kSigAlg));
  put_field(si, own_cert);
  // The signature covers si as it stands, which ends with the certificate field. This is the span
  // the client measures with tbs_len.
  const auto msg = server_signature_message(a.domain, ci.c64, si);
  put_field(si, sign_or_die(identity->signing_key, msg));
  p->transcript.emplace(a.domain);
  // The transcript holds the domain, C64 and the full ServerInit, signature included.
  if (!p->transcript->add(ci.c64) || !p->transcript->add(si)) return sdrop(Code::Rejected, Sub::TranscriptItemTooLong);
  // Only a hash of ServerInit is kept, for the client signature check.
  p->server_init_hash = sha3_512(si);

  p->domain_index = a.domain_index;
  p->type = want;
  // The reply keys are stored with the entry so ServerFinished is sealed with the same keys as
  // ServerInit.
  p->keys = keys;
  std::copy(ci.c64.begin(), ci.c64.end(), p->c64.begin());
  p->kdc_key = std::move(kdc);

  ServerReply r;
  send_message(entropy, r.datagrams, keys, {}, unix_now, kServerInit, si);
  // The entry is stored only after every step has succeeded, so a failed ClientInitWithCookie
  // leaves no pending state.
  pending.store(src, std::move(p), unix_now, now);
  return r;
}

FirstContactResult ServerHandshakeContext::State::chunk(const SocketAddr& src, const DemuxAccepted& a, ByteSpan body,
                                                        uint64_t unix_now) {
  PendingHandshake* p = pending.find(src);
  if (!p) return sdrop(Code::NoPending);
  record_salt(registry, a, SaltKind::Validated, unix_now);
  if (p->ready) return sdrop(Code::Unexpected);
  // A chunk refused on its header starts no reassembly.
  if (auto bad = Reassembly::refuse(body)) return sdrop(*bad == Reassembly::Verdict::TooShort ? Code::Length : Code::Unexpected);
  Reassembly& r = pending.reassembly(*p);
  const Reassembly::Verdict v = r.add(body, assembled);
  // Reassembly frees its buffer on Complete and on overflow; ending the entry's reassembly then
  // keeps the in-flight count accurate.
  if (r.bytes_held() == 0) pending.end_reassembly(*p);  // complete or failed: nothing stays
  switch (v) {
    case Reassembly::Verdict::TooShort:
      return sdrop(Code::Length);
    case Reassembly::Verdict::OutOfRange:
      return sdrop(Code::Unexpected);
    case Reassembly::Verdict::Incomplete:
      return ServerReply{};
    case Reassembly::Verdict::Complete:
      break;
  }
  const ByteSpan inner = assembled;
  // inner cannot be empty, since a completed reassembly has at least one non-empty piece.
  if (inner[0] != kClientFinish) return sdrop(Code::Unexpected);
  auto parsed = parse_client_finish(inner.subspan(1));
  if (!parsed) return sdrop(Code::Malformed, parsed.error());
  return check_finish(*p, *parsed, unix_now);
}

FirstContactResult ServerHandshakeContext::State::client_finish(const SocketAddr& src, const DemuxAccepted& a,
                                                                ByteSpan body, uint64_t unix_now) {
  // Parsing comes before the pending lookup, so a malformed body is refused without touching the
  // table.
  auto parsed = parse_client_finish(body);
  if (!parsed) return sdrop(Code::Malformed, parsed.error());
  PendingHandshake* p = pending.find(src);
  if (!p) return sdrop(Code::NoPending);
  record_salt(registry, a, SaltKind::Validated, unix_now);
  // Once the keys are ready a further ClientFinish is Unexpected and is not checked again.
  if (p->ready) return sdrop(Code::Unexpected);
  return check_finish(*p, *parsed, unix_now);
}

FirstContactResult ServerHandshakeContext::State::check_finish(PendingHandshake& p, const ClientFinishView& v,
                                                               uint64_t unix_now) {
  // The count rises before any check. For example, a fourth ClientFinish is RateLimited even if
  // the first three all failed.
  if (p.finish_checks >= kMaxFinishChecks) return sdrop(Code::RateLimited);
  ++p.finish_checks;

  // Every failure below leaves the entry as it was, so the client may retry.
  auto cert = QzPqServerCertificate::parse(v.cert);
  if (!cert) return sdrop(HandshakeError::cert(cert.error()));
  // The certificate is verified against the CA but not against a name. The client's domain is
  // taken from the certificate itself.
  if (auto st = cert->verify(identity->ca_pub, static_cast<int64_t>(unix_now)); !st)
    return sdrop(HandshakeError::cert(st.error()));
  auto client_key = cert->public_key(kSigAlg);
  if (!client_key) return sdrop(HandshakeError::cert(client_key.error()));

  if (v.ct.size() != kMlKem1024CiphertextLen) return sdrop(Code::Rejected, Sub::Ciphertext);
  if (client_key->size() != kMlDsa87PublicKeyLen) return sdrop(Code::Rejected, Sub::ClientKeyLength);
  if (!mldsa87_signature_decodes(v.sig)) return sdrop(Code::Rejected, Sub::Signature);
  // The server signs over the stored ServerInit hash; the client passes the ServerInit body
  // itself.
  const auto msg = client_signature_message(cert->domain, p.c64, p.server_init_hash, v.ct_field, cert->data);
  if (!mldsa87_verify(*client_key, msg, v.sig)) return sdrop(Code::Rejected, Sub::ClientSignature);

  // The decapsulation key is rebuilt from the stored seed, as generated in client_init.
  const auto decap = MlKem1024DecapKey::from_seed(p.kem_seed.span());
  if (!decap) crypto_fatal("ML-KEM-1024 key generation failed");
  SecretBytes kem(kSharedSecretLen);
  if (!decap->decapsulate(v.ct, std::span<uint8_t, kSharedSecretLen>(kem.data(), kSharedSecretLen)))
    return sdrop(Code::Rejected, Sub::Ciphertext);
  const std::string& domain = registry.domain(p.domain_index);
  // The transcript is extended with the ciphertext field, the rebuilt ClientInit item and two
  // one-byte items.
  auto th = p.transcript->hash_with({v.ct_field, client_init_item(p.type, domain), ByteSpan(&kOne, 1), ByteSpan(&kOne, 1)});
  if (!th) return sdrop(Code::Rejected, Sub::TranscriptItemTooLong);
  const ByteSpan client_random = ByteSpan(p.c64).first(kRandomLen);
  // Kid mode mixes the KDC key into the session root; domain mode passes SecretBytes(64) instead.
  SecretBytes mix = p.kdc_key ? kdc_mix(domain, client_random, p.server_random, p.kdc_key->span()) : SecretBytes(64);
  SecretBytes root = session_root(domain, client_random, p.server_random, kem.span(), p.dh.span(), mix.span(), th->span());
  FinishedValues fin = finished_values(root.span(), th->span());

  p.ready = std::make_unique<PendingKeysReady>(
      PendingKeysReady{{std::move(*th), std::move(root), std::move(fin.sfin), std::move(fin.cfin)}, std::move(cert->domain)});
  // The KEM seed and DH value are no longer needed once the root is derived.
  p.drop_key_agreement();
  // A ClientFinished that arrived before ClientFinish is compared now. Whether or not it matches,
  // the stored value is cleared.
  if (p.early_cfin) {
    const bool same = ct_equal(*p.early_cfin, p.ready->secrets.cfin.span());
    p.early_cfin.reset();
    if (same) return establish(p, unix_now);
    return sdrop(Code::Rejected, Sub::Finished);
  }
  return ServerReply{};
}

FirstContactResult ServerHandshakeContext::State::client_finished(const SocketAddr& src, const DemuxAccepted& a,
                                                                  ByteSpan body, uint64_t unix_now) {
  // The body still includes its type byte, so 1 + 32 = 33 bytes.
  if (body.size() != 1 + kFinishedLen) return sdrop(Code::Length);
  PendingHandshake* p = pending.find(src);
  if (!p) return sdrop(Code::NoPending);
  record_salt(registry, a, SaltKind::Validated, unix_now);
  const ByteSpan cfin = body.subspan(1);
  if (!p->ready) {
    // Before the keys exist the value is only stored. A later early ClientFinished replaces the
    // earlier one.
    p->early_cfin.emplace();
    std::copy(cfin.begin(), cfin.end(), p->early_cfin->begin());
    return ServerReply{};
  }
  if (!ct_equal(cfin, p->ready->secrets.cfin.span())) return sdrop(Code::Rejected, Sub::Finished);
  return establish(*p, unix_now);
}

FirstContactResult ServerHandshakeContext::State::establish(PendingHandshake& entry, uint64_t unix_now) {
  // take removes the entry from the table, so each pending handshake is established at most once.
  std::unique_ptr<PendingHandshake> p = pending.take(entry);
  HandshakeSecrets& sec = p->ready->secrets;
  ServerEstablished est{DgEncryptor(std::move(sec.session_root), p->ready->client_domain,
                                    registry.domain(p->domain_index), Role::Server),
                        {},
                        std::move(p->ready->client_domain),
                        p->type,
                        to_array64(sec.transcript_hash)};
  // ServerFinished uses the keys saved when ServerInit was sent.
  est.datagrams.push_back(seal_message(entropy, p->keys, {}, unix_now, kServerFinished, sec.sfin.span()));
  return est;  // p's secrets are wiped as it goes
}

}  // namespace qz
