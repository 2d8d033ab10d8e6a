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
#include <list>
#include <unordered_map>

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
constexpr uint8_t kChunk = 8;

using Code = HandshakeCode;
using Sub = HandshakeSubCode;

constexpr size_t kTimeLen = 8;
constexpr size_t kFrameLen = kTimeLen + 1;  // time || type
constexpr size_t kPrefixLen = 8;
constexpr size_t kRandomLen = 32;
constexpr size_t kCookieFieldLen = kCookieLen;
constexpr size_t kFinishedLen = 32;
constexpr size_t kChunkHeadLen = 8;
constexpr size_t kChunkPieceRoom = 1167;  // 1232 - 48 - 9 - 8, less the prefix
constexpr size_t kMaxChunks = 18;
constexpr size_t kMaxReassembled = 20000;
constexpr uint64_t kKeyIdLimit = uint64_t{1} << 56;
constexpr std::string_view kSigAlg = "ml-dsa-87";
constexpr auto kPendingMaxAge = std::chrono::seconds(119);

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
  bool bytes(size_t n, ByteSpan& out) {
    auto v = r_.bytes(n);
    if (!v) return false;
    out = *v;
    return true;
  }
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
  if (prefix.size() + kFrameLen + body.size() + kObfOverhead <= kHandshakeDatagramMax) {
    out.push_back(seal_message(rng, keys, prefix, time, type, body));
    return;
  }
  Bytes inner;
  inner.reserve(1 + body.size());
  inner.push_back(type);
  append(inner, body);
  const size_t room = kChunkPieceRoom - prefix.size();
  const size_t total = (inner.size() + room - 1) / room;
  uint8_t id[4];
  rng(id);
  Bytes chunk;
  for (size_t i = 0; i < total; ++i) {
    const size_t off = i * room;
    const size_t n = std::min(room, inner.size() - off);
    chunk.assign(id, id + 4);
    append_be16(chunk, static_cast<uint16_t>(total));
    append_be16(chunk, static_cast<uint16_t>(i));
    chunk.insert(chunk.end(), inner.begin() + off, inner.begin() + off + n);
    out.push_back(seal_message(rng, keys, prefix, time, kChunk, chunk));
  }
}

// Reassembly of one chunked message (one per handshake and direction).
class Reassembly {
 public:
  enum class Verdict : uint8_t { Incomplete, Complete, TooShort, OutOfRange };

  // body: id || total || index || piece. On Complete, message() holds the
  // inner message (type byte then body) until the next add.
  Verdict add(ByteSpan body) {
    if (body.size() <= kChunkHeadLen) return Verdict::TooShort;
    const uint32_t id = load_be32(body.data());
    const uint16_t total = load_be16(body.data() + 4);
    const uint16_t index = load_be16(body.data() + 6);
    if (total > kMaxChunks || index >= total) return Verdict::OutOfRange;
    if (id != id_ || total != total_) {
      clear();
      id_ = id;
      total_ = total;
    }
    if (len_[index] != 0) return Verdict::Incomplete;  // duplicate
    const ByteSpan piece = body.subspan(kChunkHeadLen);
    if (sum_ + piece.size() > kMaxReassembled) {
      clear();
      return Verdict::OutOfRange;
    }
    off_[index] = static_cast<uint16_t>(buf_.size());
    len_[index] = static_cast<uint16_t>(piece.size());
    append(buf_, piece);
    sum_ += piece.size();
    if (++filled_ < total_) return Verdict::Incomplete;
    message_.clear();
    message_.reserve(sum_);
    for (size_t i = 0; i < total_; ++i)
      message_.insert(message_.end(), buf_.begin() + off_[i], buf_.begin() + off_[i] + len_[i]);
    clear();
    return Verdict::Complete;
  }
  ByteSpan message() const { return message_; }
  void clear() {
    id_ = 0;
    total_ = 0;
    filled_ = 0;
    sum_ = 0;
    len_.fill(0);
    buf_.clear();
  }
  void release() {
    clear();
    Bytes().swap(buf_);
    Bytes().swap(message_);
  }

 private:
  uint32_t id_ = 0;
  uint16_t total_ = 0;  // 0: empty
  uint16_t filled_ = 0;
  size_t sum_ = 0;
  std::array<uint16_t, kMaxChunks> off_{};
  std::array<uint16_t, kMaxChunks> len_{};  // 0: slot empty (pieces are never empty)
  Bytes buf_;
  Bytes message_;
};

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
  v.tbs_len = r.offset();
  if (!r.field(v.signature)) return Sub::Truncated;
  if (r.remaining() != 0) return Sub::Trailing;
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
  if (r.remaining() < kC64Len) return Sub::Truncated;
  if (r.remaining() > kC64Len) return Sub::Trailing;
  const ByteSpan item = body.first(r.offset());
  (void)r.bytes(kC64Len, c64);
  return ClientInitView{head[0], head[1], head[2], head[3], item, as_text(domain), c64};
}

bool algorithm_accepted(ByteSpan name) {
  if (name.size() != 9 && name.size() != 10) return false;
  std::string lower(as_text(name));
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower == "ml-dsa-87" || lower == "dilithium5";
}

std::array<uint8_t, 64> to_array64(const SecretBytes& s) {
  std::array<uint8_t, 64> a;
  std::memcpy(a.data(), s.data(), 64);
  return a;
}

std::vector<uint8_t> sign_or_die(const MlDsa87SigningKey& key, ByteSpan msg) {
  auto sig = key.sign(msg);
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
  size_t prefix_len = 0;
  uint8_t type = 2;
  ObfKeys keys;
  std::array<uint8_t, kC64Len> c64{};  // client random || X25519 public key
  SecretBytes x25519_secret;
  Bytes client_init;  // body, C64 included
  uint8_t phase = 0;
  bool established = false;
  Reassembly chunks;
  std::optional<HandshakeSecrets> secrets;  // from ServerInit until ServerFinished
  Bytes plain;                              // reused plaintext buffer

  ByteSpan prefix() const { return ByteSpan(prefix_bytes.data(), prefix_len); }
  ByteSpan client_init_item() const { return ByteSpan(client_init).first(client_init.size() - kC64Len); }

  void wipe() {
    x25519_secret.wipe();
    secrets.reset();
    kdc_key.reset();
  }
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

uint8_t ClientHandshake::phase() const { return s_ ? s_->phase : 3; }
const std::string& ClientHandshake::server_domain() const { return s_->server_domain; }

std::variant<ClientHandshake::Started, HandshakeError> ClientHandshake::start(
    std::string server_domain, std::span<const uint8_t> ca_pub, std::span<const uint8_t> own_cert,
    std::shared_ptr<const RealIdentity> identity, std::optional<KdcKeyChoice> kdc, uint64_t unix_now,
    EntropySource entropy) {
  if (kdc && kdc->key_id.id >= kKeyIdLimit) return herr(Code::Unexpected);
  if (server_domain.size() > 0xffff) return herr(Code::Rejected, Sub::TooLong);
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
    std::memcpy(s->prefix_bytes.data() + 1, id + 1, 7);
    s->prefix_len = kPrefixLen;
  }
  s->keys = derive_obf_keys(s->server_domain, s->type == 1 ? ObfMode::Kid : ObfMode::Domain, obf_epoch(unix_now));

  s->entropy(std::span(s->c64).first(kRandomLen));
  X25519KeyPair x = x25519_generate(s->entropy);
  s->x25519_secret = std::move(x.secret);
  std::memcpy(s->c64.data() + kRandomLen, x.public_key.data(), kX25519KeyLen);

  Bytes& ci = s->client_init;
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
  if (!obf_open(s.keys.key, datagram, s.plain)) return herr(Code::DoesNotOpen);
  const ByteSpan pt = s.plain;
  if (pt.size() <= kTimeLen) return herr(Code::Length);
  if (s.phase == 3 || s.established) return herr(Code::Unexpected);

  uint8_t type = pt[kTimeLen];
  ByteSpan body = pt.subspan(kFrameLen);
  if (type == kChunk) {
    switch (s.chunks.add(body)) {
      case Reassembly::Verdict::TooShort:
        return herr(Code::Length);
      case Reassembly::Verdict::OutOfRange:
        return herr(Code::Unexpected);
      case Reassembly::Verdict::Incomplete:
        return ClientSend{};
      case Reassembly::Verdict::Complete:
        break;
    }
    const ByteSpan inner = s.chunks.message();
    type = inner[0];
    if (type != kServerInit) return herr(Code::Unexpected);
    body = inner.subspan(1);
  }

  if (s.phase == 0 && type == kCookieChallenge) return s.on_cookie(pt, unix_now);
  if (s.phase == 1 && type == kServerInit) return s.on_server_init(body, unix_now);
  if (s.phase == 2 && type == kServerFinished) return s.on_server_finished(body);
  return herr(Code::Unexpected);
}

ClientStep ClientHandshake::State::on_cookie(ByteSpan pt, uint64_t unix_now) {
  if (pt.size() < kFrameLen + kCookieFieldLen) return herr(Code::ShortCookie);
  Bytes body;
  body.reserve(kCookieFieldLen + client_init.size());
  append(body, pt.subspan(kFrameLen, kCookieFieldLen));
  append(body, client_init);
  ClientSend out;
  out.datagrams.push_back(seal_message(entropy, keys, prefix(), unix_now, kClientInitWithCookie, body));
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
  const auto msg = server_signature_message(server_domain, c64, body.first(v.tbs_len));
  if (!mldsa87_verify(*server_key, msg, v.signature)) return fail(herr(Code::Rejected, Sub::ServerSignature));

  SecretBytes dh(kSharedSecretLen);
  if (!x25519_shared(x25519_secret.span(), v.server_pub, std::span<uint8_t, kSharedSecretLen>(dh.data(), 32)))
    return fail(herr(Code::Rejected, Sub::KeyAgreement));
  SecretBytes m(32);
  entropy(m.span());
  auto kem = mlkem1024_encapsulate(v.encap_key, m.span());
  if (!kem) return fail(herr(Code::Rejected, Sub::KeyAgreement));

  Bytes ct_field;
  ct_field.reserve(2 + kem->ciphertext.size());
  put_field(ct_field, kem->ciphertext);
  std::optional<ByteSpan> kdc;
  if (kdc_key) kdc = ByteSpan(kdc_key->span());
  auto sec = derive_handshake_secrets({server_domain, c64, body, ct_field, client_init_item(),
                                       ByteSpan(c64).first(kRandomLen), v.server_random,
                                       kem->shared_secret.span(), dh.span(), kdc});
  if (!sec) return fail(herr(Code::Rejected, Sub::TranscriptItemTooLong));

  const auto cmsg = client_signature_message(own_domain, c64, body, ct_field, own_data);
  const Bytes sig = sign_or_die(identity->signing_key, cmsg);
  if (own_cert.size() > 0xffff || sig.size() > 0xffff) return fail(herr(Code::Malformed, Sub::TooLong));
  Bytes finish;
  finish.reserve(ct_field.size() + 2 + own_cert.size() + 2 + sig.size());
  append(finish, ct_field);
  put_field(finish, own_cert);
  put_field(finish, sig);
  // A message beyond the reassembly limit would be refused by the server.
  if (too_big_for_chunks(finish.size())) return fail(herr(Code::Malformed, Sub::TooLong));

  ClientSend out;
  send_message(entropy, out.datagrams, keys, prefix(), unix_now, kClientFinish, finish);
  out.datagrams.push_back(seal_message(entropy, keys, prefix(), unix_now, kClientFinished, sec->cfin.span()));
  secrets = std::move(*sec);
  x25519_secret.wipe();
  kdc_key.reset();
  chunks.release();
  phase = 2;
  return out;
}

ClientStep ClientHandshake::State::on_server_finished(ByteSpan body) {
  if (body.size() != kFinishedLen) return herr(Code::Length);
  if (!ct_equal(body, secrets->sfin.span())) return fail(herr(Code::Rejected, Sub::Finished));
  ClientEstablished est{DgEncryptor(std::move(secrets->session_root), own_domain, server_domain, Role::Client), type,
                        to_array64(secrets->transcript_hash)};
  wipe();
  established = true;
  return est;
}

// ===================================================================
// Server side
// ===================================================================

namespace {

struct PendingHandshake {
  Instant created;
  std::list<SocketAddr>::iterator age_pos;  // position in the creation order
  uint32_t domain_index = 0;
  uint8_t type = 2;
  ObfKeys keys;  // replies
  std::array<uint8_t, kC64Len> c64{};
  Bytes client_init_item;
  std::array<uint8_t, kRandomLen> server_random{};
  SecretBytes dh;
  std::optional<MlKem1024DecapKey> decap;
  std::optional<Key32> kdc_key;
  // The ServerInit itself is not kept: the transcript has absorbed it and
  // the client's signature message needs only its hash.
  std::optional<TranscriptHasher> transcript;  // binding, C64, ServerInit
  std::array<uint8_t, kSha3_512Len> server_init_hash{};
  Reassembly finish_chunks;
  std::optional<std::array<uint8_t, kFinishedLen>> early_cfin;

  // KeysReady once a ClientFinish verified.
  bool keys_ready = false;
  std::optional<HandshakeSecrets> secrets;
  std::string client_domain;

  // What KeysReady no longer needs.
  void drop_key_agreement() {
    dh.wipe();
    decap.reset();
    kdc_key.reset();
    transcript.reset();
    Bytes().swap(client_init_item);
    finish_chunks.release();
  }
};

ServerDrop sdrop(HandshakeError e) { return ServerDrop{e, std::nullopt}; }
ServerDrop sdrop(Code code) { return sdrop(HandshakeError::of(code)); }
ServerDrop sdrop(Code code, Sub sub) { return sdrop(HandshakeError::of(code, sub)); }

}  // namespace

struct ServerHandshakeContext::State {
  explicit State(ServerHandshakeConfig& cfg)
      : registry(cfg.served_domains, cfg.unix_now, cfg.replay_capacity),
        demux{cfg.check_time, cfg.max_skew},
        limiter(cfg.rate_seed),
        cookie_secret(std::move(cfg.cookie_secret)),
        identity(std::move(cfg.identity)),
        entropy(std::move(cfg.entropy)),
        max_pending(cfg.max_pending),
        scratch(65536) {}

  InitObfRegistry registry;
  DemuxConfig demux;
  FirstContactRateLimiter limiter;
  SecretBytes cookie_secret;  // current and previous slot hold the same value
  std::shared_ptr<const RealIdentity> identity;
  EntropySource entropy;
  std::unordered_map<KeyId, Key32, KeyIdHash> kdc_keys;
  size_t max_pending;
  std::unordered_map<SocketAddr, std::unique_ptr<PendingHandshake>, SocketAddrHash> pending;
  std::list<SocketAddr> by_age;  // oldest first
  Bytes scratch;                 // demultiplexer plaintext

  using PendingIt = decltype(pending)::iterator;

  void erase(PendingIt it) {
    by_age.erase(it->second->age_pos);
    pending.erase(it);
  }
  void evict_old(Instant now) {
    while (!by_age.empty()) {
      auto it = pending.find(by_age.front());
      if (now - it->second->created <= kPendingMaxAge) break;
      erase(it);
    }
  }

  const ObfKeys& reply_keys(ByteSpan dg, const DemuxAccepted& a, ObfKeys& fallback) const {
    for (const auto& e : registry.lookup(dg.data()))
      if (e.domain_index == a.domain_index && e.mode == a.mode && e.epoch == a.epoch) return *e.keys;
    fallback = derive_obf_keys(a.domain, a.mode, a.epoch);
    return fallback;
  }

  FirstContactResult client_init(const SocketAddr& src, const DemuxAccepted& a, const ObfKeys& keys, ByteSpan body,
                                 uint64_t unix_now, Instant now);
  FirstContactResult client_finish(const SocketAddr& src, ByteSpan body, uint64_t unix_now);
  FirstContactResult client_finished(const SocketAddr& src, ByteSpan body, uint64_t unix_now);
  FirstContactResult chunk(const SocketAddr& src, ByteSpan body, uint64_t unix_now);
  FirstContactResult establish(PendingIt it, uint64_t unix_now);
};

ServerHandshakeContext::ServerHandshakeContext(ServerHandshakeConfig cfg) : s_(std::make_unique<State>(cfg)) {}
ServerHandshakeContext::~ServerHandshakeContext() = default;

void ServerHandshakeContext::install_kdc_key(KeyId id, const Key32& key) {
  s_->kdc_keys.insert_or_assign(id, key.clone());
}
void ServerHandshakeContext::evict_kdc_key(KeyId id) { s_->kdc_keys.erase(id); }
bool ServerHandshakeContext::has_kdc_key(KeyId id) const { return s_->kdc_keys.count(id) != 0; }
size_t ServerHandshakeContext::pending_count() const { return s_->pending.size(); }

FirstContactResult ServerHandshakeContext::first_contact(const SocketAddr& src, std::span<const uint8_t> datagram,
                                                         uint64_t unix_now, Instant now) {
  State& s = *s_;
  s.registry.rebuild(unix_now);
  // Datagrams of other protocols (too short, or no selector of ours) are
  // told apart before the limiter: the limiter guards the cryptographic
  // work, and counting foreign traffic against it would starve the legacy
  // leg of any peer sending more than a hundred datagrams a second.
  if (datagram.size() < kObfOverhead) return sdrop(HandshakeError::not_ours(DemuxReason::TooShort));
  if (s.registry.lookup(datagram.data()).empty())
    return sdrop(HandshakeError::not_ours(DemuxReason::UnknownSelector));
  if (!s.limiter.admit(src, unix_now)) return sdrop(Code::RateLimited);
  if (datagram.size() > s.scratch.size() + kObfOverhead) s.scratch.resize(datagram.size() - kObfOverhead);
  const WipeOnExit wipe_scratch(std::span(s.scratch).first(datagram.size() - kObfOverhead));
  auto acc = demultiplex(s.registry, datagram, unix_now, s.demux, s.scratch);
  if (!acc) return sdrop(HandshakeError::not_ours(acc.error()));
  const DemuxAccepted& a = *acc;
  const ByteSpan body = a.body;
  if (body.empty()) return sdrop(Code::Length);

  switch (body[0]) {
    case kClientInit: {
      ObfKeys fallback;
      const ObfKeys& keys = s.reply_keys(datagram, a, fallback);
      const Cookie cookie = make_cookie(s.cookie_secret.span(), src, a.domain, unix_now);
      ServerReply r;
      r.datagrams.push_back(seal_message(s.entropy, keys, {}, unix_now, kCookieChallenge, cookie));
      return r;
    }
    case kClientInitWithCookie: {
      ObfKeys fallback;
      const ObfKeys& keys = s.reply_keys(datagram, a, fallback);
      return s.client_init(src, a, keys, body, unix_now, now);
    }
    case kClientFinish:
      return s.client_finish(src, body.subspan(1), unix_now);
    case kClientFinished:
      return s.client_finished(src, body, unix_now);
    case kChunk:
      return s.chunk(src, body.subspan(1), unix_now);
    default:
      return sdrop(Code::Unexpected);
  }
}

FirstContactResult ServerHandshakeContext::State::client_init(const SocketAddr& src, const DemuxAccepted& a,
                                                              const ObfKeys& keys, ByteSpan body, uint64_t unix_now,
                                                              Instant now) {
  if (body.size() < 1 + kCookieFieldLen) return sdrop(Code::Length);
  const ByteSpan cookie = body.subspan(1, kCookieFieldLen);
  if (!verify_cookie(cookie_secret.span(), cookie_secret.span(), src, a.domain, unix_now, cookie))
    return sdrop(Code::Cookie);

  // A replacement needs no room; a new entry may evict old ones.
  auto existing = pending.find(src);
  if (existing == pending.end() && pending.size() >= max_pending) {
    evict_old(now);
    if (pending.size() >= max_pending) return sdrop(Code::TableFull);
  }

  auto parsed = parse_client_init(body.subspan(1 + kCookieFieldLen));
  if (!parsed) return sdrop(Code::Malformed, parsed.error());
  const ClientInitView& ci = *parsed;
  // Type 1 exactly in kid mode, type 2 exactly in domain mode.
  const uint8_t want = a.mode == ObfMode::Kid ? 1 : 2;
  if (ci.type1 != ci.type2 || ci.type1 != want) return sdrop(Code::Unexpected);
  std::optional<Key32> kdc;
  if (want == 1) {
    const KeyId id{a.key_type, a.key_id};
    auto k = kdc_keys.find(id);
    if (k == kdc_keys.end()) return ServerDrop{HandshakeError::of(Code::NoKdcKey), id};
    kdc = k->second.clone();
  }
  if (ci.byte3 != 0x01) return sdrop(Code::Rejected, Sub::Byte3);
  if (ci.byte4 != 0x01) return sdrop(Code::Rejected, Sub::Byte4);
  const std::vector<uint8_t>& own_cert = identity->cert;
  const size_t server_init_len = 2 * kRandomLen + 2 + kMlKem1024EncapKeyLen + 2 + kSigAlg.size() + 2 +
                                 own_cert.size() + 2 + kMlDsa87SignatureLen;
  if (own_cert.size() > 0xffff || too_big_for_chunks(server_init_len)) return sdrop(Code::Rejected, Sub::TooLong);

  auto p = std::make_unique<PendingHandshake>();
  SecretBytes seed(kMlKem1024SeedLen);
  entropy(p->server_random);
  X25519KeyPair x = x25519_generate(entropy);
  entropy(seed.span());

  p->decap = MlKem1024DecapKey::from_seed(seed.span());
  if (!p->decap) crypto_fatal("ML-KEM-1024 key generation failed");
  p->dh = SecretBytes(kSharedSecretLen);
  if (!x25519_shared(x.secret.span(), ci.c64.subspan(kRandomLen),
                     std::span<uint8_t, kSharedSecretLen>(p->dh.data(), kSharedSecretLen)))
    return sdrop(Code::Rejected, Sub::KeyAgreement);  // low-order client key

  Bytes si;
  si.reserve(server_init_len);
  append(si, p->server_random);
  append(si, x.public_key);
  put_field(si, p->decap->encapsulation_key());
  put_field(si, byte_view(kSigAlg));
  put_field(si, own_cert);
  const auto msg = server_signature_message(a.domain, ci.c64, si);
  put_field(si, sign_or_die(identity->signing_key, msg));
  p->transcript.emplace(a.domain);
  if (!p->transcript->add(ci.c64) || !p->transcript->add(si)) return sdrop(Code::Rejected, Sub::TranscriptItemTooLong);
  p->server_init_hash = sha3_512(si);

  p->created = now;
  p->domain_index = a.domain_index;
  p->type = want;
  p->keys = keys;
  std::copy(ci.c64.begin(), ci.c64.end(), p->c64.begin());
  p->client_init_item.assign(ci.item.begin(), ci.item.end());
  p->kdc_key = std::move(kdc);

  ServerReply r;
  send_message(entropy, r.datagrams, keys, {}, unix_now, kServerInit, si);
  if (existing != pending.end()) erase(existing);
  by_age.push_back(src);
  p->age_pos = std::prev(by_age.end());
  pending.emplace(src, std::move(p));
  return r;
}

FirstContactResult ServerHandshakeContext::State::chunk(const SocketAddr& src, ByteSpan body, uint64_t unix_now) {
  auto it = pending.find(src);
  if (it == pending.end()) return sdrop(Code::NoPending);
  PendingHandshake& p = *it->second;
  if (p.keys_ready) return sdrop(Code::Unexpected);
  switch (p.finish_chunks.add(body)) {
    case Reassembly::Verdict::TooShort:
      return sdrop(Code::Length);
    case Reassembly::Verdict::OutOfRange:
      return sdrop(Code::Unexpected);
    case Reassembly::Verdict::Incomplete:
      return ServerReply{};
    case Reassembly::Verdict::Complete:
      break;
  }
  const ByteSpan inner = p.finish_chunks.message();
  if (inner[0] != kClientFinish) return sdrop(Code::Unexpected);
  return client_finish(src, inner.subspan(1), unix_now);
}

FirstContactResult ServerHandshakeContext::State::client_finish(const SocketAddr& src, ByteSpan body,
                                                                uint64_t unix_now) {
  FieldReader r(body);
  ByteSpan ct, cert_bytes, sig;
  if (!r.field(ct)) return sdrop(Code::Malformed, Sub::Truncated);
  if (ct.empty()) return sdrop(Code::Malformed, Sub::EmptyField);
  const ByteSpan ct_field = body.first(r.offset());
  if (!r.field(cert_bytes) || !r.field(sig)) return sdrop(Code::Malformed, Sub::Truncated);
  if (cert_bytes.empty() || sig.empty()) return sdrop(Code::Malformed, Sub::EmptyField);
  if (r.remaining() != 0) return sdrop(Code::Malformed, Sub::Trailing);

  auto it = pending.find(src);
  if (it == pending.end()) return sdrop(Code::NoPending);
  PendingHandshake& p = *it->second;
  if (p.keys_ready) return sdrop(Code::Unexpected);

  // Every failure below leaves the entry as it was, so the client may retry.
  auto cert = QzPqServerCertificate::parse(cert_bytes);
  if (!cert) return sdrop(HandshakeError::cert(cert.error()));
  if (auto st = cert->verify(identity->ca_pub, static_cast<int64_t>(unix_now)); !st)
    return sdrop(HandshakeError::cert(st.error()));
  auto client_key = cert->public_key(kSigAlg);
  if (!client_key) return sdrop(HandshakeError::cert(client_key.error()));

  if (ct.size() != kMlKem1024CiphertextLen) return sdrop(Code::Rejected, Sub::Ciphertext);
  if (client_key->size() != kMlDsa87PublicKeyLen) return sdrop(Code::Rejected, Sub::ClientKeyLength);
  if (!mldsa87_signature_decodes(sig)) return sdrop(Code::Rejected, Sub::Signature);
  const auto msg = client_signature_message(cert->domain, p.c64, p.server_init_hash, ct_field, cert->data);
  if (!mldsa87_verify(*client_key, msg, sig)) return sdrop(Code::Rejected, Sub::ClientSignature);

  SecretBytes kem(kSharedSecretLen);
  if (!p.decap->decapsulate(ct, std::span<uint8_t, kSharedSecretLen>(kem.data(), kSharedSecretLen)))
    return sdrop(Code::Rejected, Sub::Ciphertext);
  std::optional<ByteSpan> kdc;
  if (p.kdc_key) kdc = ByteSpan(p.kdc_key->span());
  const std::string& domain = registry.domain(p.domain_index);
  // A copy of the transcript: a failed ClientFinish leaves the entry as it was.
  auto sec = derive_handshake_secrets(p.transcript->clone(),
                                      {domain, p.c64, {}, ct_field, p.client_init_item,
                                       ByteSpan(p.c64).first(kRandomLen), p.server_random, kem.span(),
                                       p.dh.span(), kdc});
  if (!sec) return sdrop(Code::Rejected, Sub::TranscriptItemTooLong);

  p.keys_ready = true;
  p.secrets = std::move(*sec);
  p.client_domain = std::move(cert->domain);
  p.drop_key_agreement();
  if (p.early_cfin) {
    const bool same = ct_equal(*p.early_cfin, p.secrets->cfin.span());
    p.early_cfin.reset();
    if (same) return establish(it, unix_now);
    return sdrop(Code::Rejected, Sub::Finished);
  }
  return ServerReply{};
}

FirstContactResult ServerHandshakeContext::State::client_finished(const SocketAddr& src, ByteSpan body,
                                                                  uint64_t unix_now) {
  if (body.size() != 1 + kFinishedLen) return sdrop(Code::Length);
  auto it = pending.find(src);
  if (it == pending.end()) return sdrop(Code::NoPending);
  PendingHandshake& p = *it->second;
  const ByteSpan cfin = body.subspan(1);
  if (!p.keys_ready) {
    p.early_cfin.emplace();
    std::copy(cfin.begin(), cfin.end(), p.early_cfin->begin());
    return ServerReply{};
  }
  if (!ct_equal(cfin, p.secrets->cfin.span())) return sdrop(Code::Rejected, Sub::Finished);
  return establish(it, unix_now);
}

FirstContactResult ServerHandshakeContext::State::establish(PendingIt it, uint64_t unix_now) {
  std::unique_ptr<PendingHandshake> p = std::move(it->second);
  by_age.erase(p->age_pos);
  pending.erase(it);
  HandshakeSecrets& sec = *p->secrets;
  ServerEstablished est{
      DgEncryptor(std::move(sec.session_root), p->client_domain, registry.domain(p->domain_index), Role::Server),
      {},
      std::move(p->client_domain),
      p->type,
      to_array64(sec.transcript_hash)};
  est.datagrams.push_back(seal_message(entropy, p->keys, {}, unix_now, kServerFinished, sec.sfin.span()));
  return est;  // p's secrets are wiped as it goes
}

}  // namespace qz
