// HKDF-SHA3-512 and the handshake and datagram key derivations.
#include "qzfastserver/qz_keyschedule.h"
#include "qzfastobjects/coding.h"

#include <openssl/crypto.h>

#include <cstring>
#include <vector>

namespace qz {

namespace {

// Each label goes into HKDF info (the two sign prefixes into the signature messages), so each
// derivation gets its own output; changing any label changes every key derived from it.
constexpr std::string_view kLabelDomainBinding = "qz:pq:domain-binding:v1";
constexpr std::string_view kLabelTranscript = "qz:pq:transcript:v1";
constexpr std::string_view kLabelKdcMix = "qz:pq:kdc-mix:v1";
constexpr std::string_view kLabelSessionRoot = "qz:pq:session-root:v1";
constexpr std::string_view kLabelSfin = "qz:pq:sfin:v1";
constexpr std::string_view kLabelCfin = "qz:pq:cfin:v1";
constexpr std::string_view kLabelDgRoot = "qz:DgEncryptor:root64:v1";
constexpr std::string_view kLabelDgRotate = "qz:DgEncryptor:rotate:v1";
// Only the first 16 bytes of each sign prefix are copied into a signature message, and both
// strings are exactly 16 characters long, so a prefix of another length would be cut short or read
// past its end.
constexpr std::string_view kServerSignPrefix = "qz:pq:s1-sign:v2";
constexpr std::string_view kClientSignPrefix = "qz:pq:c1-sign:v1";

// One HMAC-SHA3-512 object per thread, reused by every HKDF call on that thread; extract finishes
// into a PRK before expand re-initialises the same object, so no caller may hold it across another
// HKDF call.
HmacSha3& thread_hmac() {
  thread_local HmacSha3 h(HmacSha3::Hash::Sha3_512);
  return h;
}

// Secret byte buffer built by appending; wiped on release.
class Concat {
 public:
  // The buffer's size is fixed at construction and add copies without growing it, so callers size
  // it to the sum of everything they append, e.g. 64 + 32 + 32 = 128 for a domain binding and two
  // 32-byte randoms.
  explicit Concat(size_t reserve) : buf_(reserve) {}
  Concat& add(ByteSpan b) {
    // Skipping empty spans keeps memcpy from being given the null data pointer an empty span may
    // carry.
    if (!b.empty()) {
      std::memcpy(buf_.data() + len_, b.data(), b.size());
      len_ += b.size();
    }
    return *this;
  }
  ByteSpan span() const { return {buf_.data(), len_}; }

 private:
  SecretBytes buf_;
  size_t len_ = 0;
};

}  // namespace

namespace {
// HKDF-Expand under a 64-byte PRK.
void hkdf_expand(const uint8_t* prk, std::initializer_list<ByteSpan> info, std::span<uint8_t> out) {
  // Computes T(i) = HMAC(PRK, T(i-1) || info parts || i) with T(0) empty, hence no T update when i
  // is 1; info parts are concatenated with no separators, and the one-byte counter limits output
  // to 255 blocks of 64 bytes, e.g. 150 bytes takes i = 1, 2, 3 and keeps 64, 64 and 22 bytes.
  HmacSha3& h = thread_hmac();
  uint8_t t[64];
  size_t done = 0;
  for (unsigned i = 1; done < out.size(); ++i) {
    h.init({prk, 64});
    if (i > 1) h.update(t);
    for (ByteSpan part : info) h.update(part);
    const uint8_t counter = static_cast<uint8_t>(i);
    h.update({&counter, 1});
    h.final(t);
    const size_t n = std::min(sizeof t, out.size() - done);
    std::memcpy(out.data() + done, t, n);
    done += n;
  }
  OPENSSL_cleanse(t, sizeof t);
}
}  // namespace

// HKDF-Extract is HMAC(salt, ikm) into a 64-byte PRK, with an empty salt passed as an empty HMAC
// key; the length must be 1..kHkdfMaxLen or the process stops before anything is written.
void hkdf_sha3_512(ByteSpan salt, ByteSpan ikm, std::initializer_list<ByteSpan> info, std::span<uint8_t> out) {
  if (out.empty() || out.size() > kHkdfMaxLen) crypto_fatal("HKDF output length out of range");
  HmacSha3& h = thread_hmac();
  uint8_t prk[64];
  h.init(salt);
  h.update(ikm);
  h.final(prk);
  hkdf_expand(prk, info, out);
  OPENSSL_cleanse(prk, sizeof prk);
}

SecretBytes hkdf_sha3_512(ByteSpan salt, ByteSpan ikm, std::initializer_list<ByteSpan> info, size_t length) {
  if (length == 0 || length > kHkdfMaxLen) crypto_fatal("HKDF output length out of range");
  SecretBytes out(length);
  hkdf_sha3_512(salt, ikm, info, out.span());
  return out;
}

// The domain name is the IKM under an empty salt; the 64-byte result heads every transcript and
// salt below, tying each derived value to that domain.
std::array<uint8_t, 64> domain_binding(std::string_view domain) {
  std::array<uint8_t, 64> out;
  hkdf_sha3_512({}, byte_view(domain), {byte_view(kLabelDomainBinding)}, out);
  return out;
}

// Input is the domain binding followed by each item as a 2-byte big-endian length and its bytes;
// oversized items are rejected before any work, so the 16-bit length never truncates, and total
// sizes the buffer exactly, e.g. items of 3 and 5 bytes give 64 + 5 + 7 = 76.
std::optional<SecretBytes> transcript_hash(std::string_view domain, std::initializer_list<ByteSpan> items) {
  size_t total = 64;
  for (ByteSpan it : items) {
    if (it.size() > kMaxTranscriptItem) return std::nullopt;
    total += 2 + it.size();
  }
  Concat in(total);
  in.add(domain_binding(domain));
  for (ByteSpan it : items) {
    uint8_t len[2];
    store_be16(len, static_cast<uint16_t>(it.size()));
    in.add(len).add(it);
  }
  return hkdf_sha3_512({}, in.span(), {byte_view(kLabelTranscript)}, 64);
}

// The salt is the domain binding and both randoms in a 128-byte buffer, so the two randoms
// together must not exceed 64 bytes.
SecretBytes kdc_mix(std::string_view domain, ByteSpan client_random, ByteSpan server_random, ByteSpan kdc_key) {
  Concat salt(128);
  salt.add(domain_binding(domain)).add(client_random).add(server_random);
  return hkdf_sha3_512(salt.span(), kdc_key, {byte_view(kLabelKdcMix)}, 64);
}

// The IKM joins the KEM secret, DH secret, mix and transcript hash without length prefixes, in
// that order.
SecretBytes session_root(std::string_view domain, ByteSpan client_random, ByteSpan server_random,
                         ByteSpan kem_secret, ByteSpan dh_secret, ByteSpan mix, ByteSpan transcript) {
  Concat salt(128);
  salt.add(domain_binding(domain)).add(client_random).add(server_random);
  Concat ikm(kem_secret.size() + dh_secret.size() + mix.size() + transcript.size());
  ikm.add(kem_secret).add(dh_secret).add(mix).add(transcript);
  return hkdf_sha3_512(salt.span(), ikm.span(), {byte_view(kLabelSessionRoot)}, 64);
}

// The transcript hash is the salt and the root the IKM; the two labels give separate 32-byte
// server and client finished values.
FinishedValues finished_values(ByteSpan root, ByteSpan transcript) {
  return {hkdf_sha3_512(transcript, root, {byte_view(kLabelSfin)}, 32),
          hkdf_sha3_512(transcript, root, {byte_view(kLabelCfin)}, 32)};
}

namespace {
// The mix is 64 bytes whether or not a KDC key is present, so session_root's IKM has the same
// layout in both cases.
HandshakeSecrets secrets_from_transcript(SecretBytes th, const HandshakeInputs& in) {
  SecretBytes mix = in.kdc_key ? kdc_mix(in.server_domain, in.client_random, in.server_random, *in.kdc_key)
                               : SecretBytes(64);
  SecretBytes root = session_root(in.server_domain, in.client_random, in.server_random, in.kem_secret, in.dh_secret,
                                  mix.span(), th.span());
  FinishedValues fin = finished_values(root.span(), th.span());
  return HandshakeSecrets{std::move(th), std::move(root), std::move(fin.sfin), std::move(fin.cfin)};
}

// Two one-byte 0x01 items end the transcript; both derive_handshake_secrets overloads must append
// the same items in the same order to agree.
const uint8_t kOne = 0x01;
}  // namespace

// Item order: c64, ServerInit, ciphertext field, client init body, then 0x01 twice; nullopt when
// any item exceeds the transcript item limit.
std::optional<HandshakeSecrets> derive_handshake_secrets(const HandshakeInputs& in) {
  auto th = transcript_hash(in.server_domain, {in.c64, in.server_init, in.ciphertext_field, in.client_init_body,
                                               ByteSpan(&kOne, 1), ByteSpan(&kOne, 1)});
  if (!th) return std::nullopt;
  return secrets_from_transcript(std::move(*th), in);
}

// Empty HMAC key plus the domain binding is exactly how transcript_hash starts, so feeding the
// same items here reaches the same PRK incrementally.
TranscriptHasher::TranscriptHasher(std::string_view domain) : mac_(HmacSha3::Hash::Sha3_512) {
  mac_.init({});  // HKDF-Extract with an empty salt
  mac_.update(domain_binding(domain));
}

// The size check comes before anything is absorbed, so a rejected item leaves the hasher's state
// untouched.
bool TranscriptHasher::add(ByteSpan item) {
  if (item.size() > kMaxTranscriptItem) return false;
  uint8_t len[2];
  store_be16(len, static_cast<uint16_t>(item.size()));
  mac_.update(len);
  mac_.update(item);
  return true;
}

// Finishing the HMAC is the extract step; expanding under the transcript label then gives the same
// 64 bytes transcript_hash returns for the same items.
SecretBytes TranscriptHasher::finish() {
  uint8_t prk[64];
  mac_.final(prk);
  SecretBytes out(64);
  hkdf_expand(prk, {byte_view(kLabelTranscript)}, out.span());
  OPENSSL_cleanse(prk, sizeof prk);
  return out;
}

// The prefix must already hold c64 and ServerInit, in that order; in.server_init is never read
// here, and the first rejected item returns nullopt.
std::optional<HandshakeSecrets> derive_handshake_secrets(TranscriptHasher prefix, const HandshakeInputs& in) {
  if (!prefix.add(in.ciphertext_field) || !prefix.add(in.client_init_body) || !prefix.add(ByteSpan(&kOne, 1)) ||
      !prefix.add(ByteSpan(&kOne, 1)))
    return std::nullopt;
  return secrets_from_transcript(prefix.finish(), in);
}

// Layout: prefix at 0, domain binding at 16, SHA3-512(c64) at 80, SHA3-512(tbs) at 144, filling
// 208 bytes.
std::array<uint8_t, kServerSignatureMessageLen> server_signature_message(std::string_view server_domain, ByteSpan c64,
                                                                         ByteSpan tbs) {
  std::array<uint8_t, kServerSignatureMessageLen> m;
  uint8_t* p = m.data();
  std::memcpy(p, kServerSignPrefix.data(), 16);
  const auto b = domain_binding(server_domain);
  std::memcpy(p + 16, b.data(), 64);
  const auto h1 = sha3_512(c64);
  std::memcpy(p + 80, h1.data(), 64);
  const auto h2 = sha3_512(tbs);
  std::memcpy(p + 144, h2.data(), 64);
  return m;
}

// Layout: prefix at 0, domain binding at 16, SHA3-512(c64) at 80, ServerInit hash at 144,
// SHA3-512(ciphertext field) at 208, SHA3-512(certificate data) at 272, filling 336 bytes.
std::array<uint8_t, kClientSignatureMessageLen> client_signature_message(
    std::string_view client_domain, ByteSpan c64, const std::array<uint8_t, 64>& server_init_hash,
    ByteSpan ciphertext_field, ByteSpan client_cert_data) {
  std::array<uint8_t, kClientSignatureMessageLen> m;
  uint8_t* p = m.data();
  std::memcpy(p, kClientSignPrefix.data(), 16);
  const auto b = domain_binding(client_domain);
  std::memcpy(p + 16, b.data(), 64);
  const auto hc = sha3_512(c64);
  std::memcpy(p + 80, hc.data(), 64);
  std::memcpy(p + 144, server_init_hash.data(), 64);
  const auto ht = sha3_512(ciphertext_field);
  std::memcpy(p + 208, ht.data(), 64);
  const auto hd = sha3_512(client_cert_data);
  std::memcpy(p + 272, hd.data(), 64);
  return m;
}

// Hashes ServerInit first, so it gives the same message as a caller passing a precomputed hash.
std::array<uint8_t, kClientSignatureMessageLen> client_signature_message(std::string_view client_domain, ByteSpan c64,
                                                                         ByteSpan server_init,
                                                                         ByteSpan ciphertext_field,
                                                                         ByteSpan client_cert_data) {
  return client_signature_message(client_domain, c64, sha3_512(server_init), ciphertext_field, client_cert_data);
}

// The sending side's name comes first in the salt (client||server for C2S, server||client for S2C)
// and the direction tag goes into info, so the two directions get different keys; epoch 0 uses the
// root label alone, and any other epoch uses the rotate label plus the epoch as 4 big-endian
// bytes, e.g. 1 gives 00 00 00 01.
SecretBytes datagram_key(const DgKeyDeriver& d, Direction dir, uint32_t epoch) {
  const std::string& first = dir == Direction::C2S ? d.client_name : d.server_name;
  const std::string& second = dir == Direction::C2S ? d.server_name : d.client_name;
  Concat salt(first.size() + second.size());
  salt.add(byte_view(first)).add(byte_view(second));
  const ByteSpan tag = byte_view(dir == Direction::C2S ? "c2s" : "s2c");
  if (epoch == 0) return hkdf_sha3_512(salt.span(), d.session_root.span(), {byte_view(kLabelDgRoot), tag}, 32);
  uint8_t e[4];
  store_be32(e, epoch);
  return hkdf_sha3_512(salt.span(), d.session_root.span(), {byte_view(kLabelDgRotate), tag, ByteSpan(e, 4)}, 32);
}

}  // namespace qz
