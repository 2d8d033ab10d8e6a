// OpenSSL handles, secret buffers, entropy, hashes, AEADs, X25519, ML-KEM and
// ML-DSA-87.
#include "qzfastserver/qz_crypto.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>

namespace qz {

// Wipes this buffer's own secret before taking over the source's storage, then clears the source,
// so neither object leaves a readable copy behind; self-assignment is skipped so a buffer never
// wipes the bytes it is about to keep.
SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    wipe();
    bytes_ = std::move(o.bytes_);
    o.bytes_.clear();
  }
  return *this;
}

// Overwrites the bytes through OPENSSL_cleanse, which the compiler may not drop as a dead store,
// and only then empties the vector, so the released storage holds no key material.
void SecretBytes::wipe() {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
}

namespace {
// Any entropy failure ends the process here rather than returning, so no caller can go on with a
// buffer that was only partly filled.
[[noreturn]] void entropy_failed() {
  std::fputs("OS entropy (getrandom) failed\n", stderr);
  std::abort();
}

// Fallback for kernels without getrandom: reads until n bytes have arrived, retries reads
// interrupted by signals, and treats end of file or any other error as failure, closing the
// descriptor on every path.
bool urandom_fill(uint8_t* p, size_t n) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) { ::close(fd); return false; }
    p += r;
    n -= static_cast<size_t>(r);
  }
  ::close(fd);
  return true;
}
}  // namespace

// Fills buf completely. getrandom may return fewer bytes than asked, so the loop advances by each
// partial result; EINTR retries, and ENOSYS hands only the bytes still missing to /dev/urandom.
void os_random(std::span<uint8_t> buf) {
  uint8_t* p = buf.data();
  size_t n = buf.size();
  while (n > 0) {
    ssize_t r = ::getrandom(p, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOSYS && urandom_fill(p, n)) return;
      entropy_failed();
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
}

// Draws eight random bytes straight into the integer's storage, so the value has no fixed byte
// order.
uint64_t os_random_u64() {
  uint64_t v;
  os_random({reinterpret_cast<uint8_t*>(&v), sizeof v});
  return v;
}

void crypto_fatal(const char* what) {
  std::fprintf(stderr, "qz-crypto: %s\n", what);
  std::abort();
}

// A length mismatch returns at once without comparing, so only the contents, not the lengths, are
// compared in constant time by CRYPTO_memcmp.
bool ct_equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {
// Algorithms are fetched once per process and never freed.
const EVP_MD* md_sha3(HmacSha3::Hash h) {
  // Function-local statics are initialised once, thread-safely, on the first call; a failed fetch
  // stays null and aborts on every later use of that hash.
  static const EVP_MD* k256 = EVP_MD_fetch(nullptr, "SHA3-256", nullptr);
  static const EVP_MD* k512 = EVP_MD_fetch(nullptr, "SHA3-512", nullptr);
  const EVP_MD* md = h == HmacSha3::Hash::Sha3_256 ? k256 : k512;
  if (!md) crypto_fatal("SHA3 unavailable");
  return md;
}
// Each later AES-256-GCM context is set up from this one fetched cipher object.
const EVP_CIPHER* cipher_gcm() {
  static const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (!c) crypto_fatal("AES-256-GCM unavailable");
  return c;
}
// Passed to the message-level sign and verify calls below, which need an explicit signature
// algorithm.
const EVP_SIGNATURE* sig_mldsa87() {
  static const EVP_SIGNATURE* s = EVP_SIGNATURE_fetch(nullptr, "ML-DSA-87", nullptr);
  if (!s) crypto_fatal("ML-DSA-87 unavailable");
  return s;
}
// Supplies a valid pointer for an empty span whose data() is null, so the digest call always
// receives a non-null input address; with zero length the dummy byte is never read.
uint8_t* nonnull(const uint8_t* p) {
  static uint8_t dummy;
  return p ? const_cast<uint8_t*>(p) : &dummy;
}
}  // namespace

// One-shot SHA3-512 of data; an empty span gives the digest of the empty string, and any library
// failure aborts.
std::array<uint8_t, kSha3_512Len> sha3_512(std::span<const uint8_t> data) {
  std::array<uint8_t, kSha3_512Len> out;
  unsigned int len = 0;
  if (EVP_Digest(nonnull(data.data()), data.size(), out.data(), &len, md_sha3(HmacSha3::Hash::Sha3_512), nullptr) != 1)
    crypto_fatal("SHA3-512 failed");
  return out;
}

// Both digest contexts are allocated up front, so init, update and final never allocate and never
// meet a null context.
HmacSha3::HmacSha3(Hash h) : hash_(h), inner_(EVP_MD_CTX_new()), outer_(EVP_MD_CTX_new()) {
  if (!inner_ || !outer_) crypto_fatal("digest context allocation failed");
}

// Builds HMAC by hand over SHA3: block is the hash's rate, 136 bytes for SHA3-256 and 72 for
// SHA3-512. A longer key is first hashed, so k holds at most 64 bytes; a shorter key is
// zero-padded, e.g. a 32-byte key under SHA3-512 is followed by 40 zero bytes. The inner context
// absorbs k XOR 0x36 and the outer k XOR 0x5c, and both temporaries are cleansed before any abort.
void HmacSha3::init(std::span<const uint8_t> key) {
  const EVP_MD* md = md_sha3(hash_);
  const size_t block = hash_ == Hash::Sha3_256 ? 136 : 72;
  uint8_t k[136] = {};
  if (key.size() > block) {
    unsigned int n = 0;
    if (EVP_Digest(key.data(), key.size(), k, &n, md, nullptr) != 1) crypto_fatal("SHA3 failed");
  } else if (!key.empty()) {
    std::memcpy(k, key.data(), key.size());
  }
  uint8_t pad[136];
  for (size_t i = 0; i < block; ++i) pad[i] = k[i] ^ 0x36;
  bool ok = EVP_DigestInit_ex2(inner_.get(), md, nullptr) == 1 && EVP_DigestUpdate(inner_.get(), pad, block) == 1;
  for (size_t i = 0; i < block; ++i) pad[i] = k[i] ^ 0x5c;
  ok = ok && EVP_DigestInit_ex2(outer_.get(), md, nullptr) == 1 && EVP_DigestUpdate(outer_.get(), pad, block) == 1;
  OPENSSL_cleanse(k, sizeof k);
  OPENSSL_cleanse(pad, sizeof pad);
  if (!ok) crypto_fatal("HMAC-SHA3 init failed");
}

// Feeds only the inner context; empty input is skipped, and init must have been called first for
// the result to be a keyed MAC.
void HmacSha3::update(std::span<const uint8_t> data) {
  if (!data.empty() && EVP_DigestUpdate(inner_.get(), data.data(), data.size()) != 1)
    crypto_fatal("HMAC-SHA3 update failed");
}

// Finishes the inner hash, feeds its n bytes to the outer context and writes the outer digest,
// whose length equals the hash output size, to out.
void HmacSha3::final(uint8_t* out) {
  uint8_t ih[kSha3_512Len];
  unsigned int n = 0;
  bool ok = EVP_DigestFinal_ex(inner_.get(), ih, &n) == 1 && EVP_DigestUpdate(outer_.get(), ih, n) == 1 &&
            EVP_DigestFinal_ex(outer_.get(), out, &n) == 1;
  OPENSSL_cleanse(ih, sizeof ih);
  // Both states were derived from the key; reset them so no keyed state
  // outlives the MAC (the next use calls init() anyway).
  const EVP_MD* md = md_sha3(hash_);
  ok = ok && EVP_DigestInit_ex2(inner_.get(), md, nullptr) == 1 && EVP_DigestInit_ex2(outer_.get(), md, nullptr) == 1;
  if (!ok) crypto_fatal("HMAC-SHA3 final failed");
}

// Copies both partially absorbed states, so the copy can be finished while the original keeps
// absorbing; TranscriptHasher::clone relies on this to take a transcript prefix once and end it in
// different ways.
HmacSha3 HmacSha3::clone() const {
  HmacSha3 c(hash_);
  if (EVP_MD_CTX_copy_ex(c.inner_.get(), inner_.get()) != 1 || EVP_MD_CTX_copy_ex(c.outer_.get(), outer_.get()) != 1)
    crypto_fatal("HMAC-SHA3 copy failed");
  return c;
}

// The key schedule is loaded once here and bound to one direction by mode; later calls pass only a
// nonce, so the expanded key is reused for each datagram.
Aes256Gcm::Aes256Gcm(std::span<const uint8_t> key32, Mode mode) : ctx_(EVP_CIPHER_CTX_new()), mode_(mode) {
  if (!ctx_ || key32.size() != 32) crypto_fatal("AES-256-GCM key setup failed");
  int ok = mode == Mode::Seal ? EVP_EncryptInit_ex2(ctx_.get(), cipher_gcm(), key32.data(), nullptr, nullptr)
                              : EVP_DecryptInit_ex2(ctx_.get(), cipher_gcm(), key32.data(), nullptr, nullptr);
  if (ok != 1) crypto_fatal("AES-256-GCM key setup failed");
}

// out must hold pt.size() + 16 bytes: ciphertext first, then the tag at out + pt.size(). GCM's
// final step emits no further bytes, so the tag is written after it at the same offset. Calling
// this on an Open-mode context aborts instead of producing output.
void Aes256Gcm::seal(const uint8_t* nonce12, std::span<const uint8_t> aad, std::span<const uint8_t> pt,
                     uint8_t* out) {
  EVP_CIPHER_CTX* c = ctx_.get();
  int n = 0;
  bool ok = mode_ == Mode::Seal && EVP_EncryptInit_ex2(c, nullptr, nullptr, nonce12, nullptr) == 1;
  if (ok && !aad.empty()) ok = EVP_EncryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1;
  if (ok && !pt.empty()) ok = EVP_EncryptUpdate(c, out, &n, pt.data(), static_cast<int>(pt.size())) == 1;
  ok = ok && EVP_EncryptFinal_ex(c, out + pt.size(), &n) == 1 &&
       EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kAeadTagLen, out + pt.size()) == 1;
  if (!ok) crypto_fatal("AES-256-GCM seal failed");
}

// Expects ciphertext followed by a 16-byte tag; a shorter input or a Seal-mode context returns
// false without touching out. The tag is set before the final call, which does the check, and on
// failure the len plaintext bytes already written are wiped, so an unauthenticated plaintext never
// stays in out.
bool Aes256Gcm::open(const uint8_t* nonce12, std::span<const uint8_t> aad, std::span<const uint8_t> ct_tag,
                     uint8_t* out) {
  if (ct_tag.size() < kAeadTagLen || mode_ != Mode::Open) return false;
  EVP_CIPHER_CTX* c = ctx_.get();
  const size_t len = ct_tag.size() - kAeadTagLen;
  int n = 0;
  bool ok = EVP_DecryptInit_ex2(c, nullptr, nullptr, nonce12, nullptr) == 1;
  if (ok && !aad.empty()) ok = EVP_DecryptUpdate(c, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1;
  if (ok && len) ok = EVP_DecryptUpdate(c, out, &n, ct_tag.data(), static_cast<int>(len)) == 1;
  ok = ok && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kAeadTagLen, const_cast<uint8_t*>(ct_tag.data() + len)) == 1 &&
       EVP_DecryptFinal_ex(c, out + len, &n) == 1;
  if (!ok && len) OPENSSL_cleanse(out, len);
  return ok;
}

// Derives the public key from a 32-byte scalar; a wrong size or failed import gives nullopt rather
// than aborting.
std::optional<std::array<uint8_t, kX25519KeyLen>> x25519_public_key(std::span<const uint8_t> secret) {
  if (secret.size() != kX25519KeyLen) return std::nullopt;
  EvpPkeyPtr k(EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, secret.data(), secret.size()));
  if (!k) return std::nullopt;
  std::array<uint8_t, kX25519KeyLen> pub;
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(k.get(), pub.data(), &len) != 1 || len != pub.size()) return std::nullopt;
  return pub;
}

// Clears the low three bits and the top bit and sets bit 254, the X25519 clamping of RFC 7748, so
// the stored secret is the clamped scalar; the public key is computed from it.
X25519KeyPair x25519_generate(const EntropySource& rng) {
  X25519KeyPair kp{SecretBytes(kX25519KeyLen), {}};
  rng(kp.secret.span());
  kp.secret.data()[0] &= 248;
  kp.secret.data()[31] &= 127;
  kp.secret.data()[31] |= 64;
  auto pub = x25519_public_key(kp.secret.span());
  if (!pub) crypto_fatal("X25519 public key failed");
  kp.public_key = *pub;
  return kp;
}

namespace {
// The key pair from its two halves, without the scalar multiplication a
// private-key-only import performs.
EvpPkeyPtr x25519_key_pair(std::span<const uint8_t> secret, std::span<const uint8_t> pub) {
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr));
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PRIV_KEY, const_cast<uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(pub.data()), pub.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 || EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params) != 1)
    return nullptr;
  return EvpPkeyPtr(raw);
}

// Takes ownership of k, so a null key from either import helper arrives here and yields false. On
// any failure out is cleansed, so callers never see a partial shared secret.
bool x25519_derive(EvpPkeyPtr k, std::span<const uint8_t> peer_public, std::span<uint8_t, kSharedSecretLen> out) {
  EvpPkeyPtr peer(EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, peer_public.data(), peer_public.size()));
  if (!k || !peer) return false;
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k.get(), nullptr));
  size_t len = out.size();
  bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 && EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) == 1 &&
            EVP_PKEY_derive(ctx.get(), out.data(), &len) == 1 && len == out.size();
  if (!ok) OPENSSL_cleanse(out.data(), out.size());
  return ok;
}
}  // namespace

// Uses the caller's public half to build a full key pair and skip recomputing it; all three inputs
// must be exactly 32 bytes.
bool x25519_shared(std::span<const uint8_t> secret, std::span<const uint8_t> own_public,
                   std::span<const uint8_t> peer_public, std::span<uint8_t, kSharedSecretLen> out) {
  if (secret.size() != kX25519KeyLen || own_public.size() != kX25519KeyLen || peer_public.size() != kX25519KeyLen)
    return false;
  return x25519_derive(x25519_key_pair(secret, own_public), peer_public, out);
}

// Same agreement from the secret alone; the import then computes the public half itself.
bool x25519_shared(std::span<const uint8_t> secret, std::span<const uint8_t> peer_public,
                   std::span<uint8_t, kSharedSecretLen> out) {
  if (secret.size() != kX25519KeyLen || peer_public.size() != kX25519KeyLen) return false;
  return x25519_derive(EvpPkeyPtr(EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, secret.data(), secret.size())),
                       peer_public, out);
}

// Generates the ML-KEM-1024 key deterministically from a 64-byte seed, so the same seed always
// gives the same decapsulation key.
std::optional<MlKem1024DecapKey> MlKem1024DecapKey::from_seed(std::span<const uint8_t> seed64) {
  if (seed64.size() != kMlKem1024SeedLen) return std::nullopt;
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "ML-KEM-1024", nullptr));
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_ML_KEM_SEED,
                                                           const_cast<uint8_t*>(seed64.data()), seed64.size()),
                         OSSL_PARAM_construct_end()};
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_params(ctx.get(), params) != 1 ||
      EVP_PKEY_generate(ctx.get(), &raw) != 1)
    return std::nullopt;
  MlKem1024DecapKey k;
  k.key_.reset(raw);
  return k;
}

// Exports the encapsulation key; a failed export or a length other than kMlKem1024EncapKeyLen
// aborts the process.
std::vector<uint8_t> MlKem1024DecapKey::encapsulation_key() const {
  std::vector<uint8_t> ek(kMlKem1024EncapKeyLen);
  size_t len = ek.size();
  if (EVP_PKEY_get_raw_public_key(key_.get(), ek.data(), &len) != 1 || len != ek.size())
    crypto_fatal("ML-KEM-1024 public key export failed");
  return ek;
}

// A ciphertext of the wrong length is refused before any library call; on failure out is cleansed.
bool MlKem1024DecapKey::decapsulate(std::span<const uint8_t> ct, std::span<uint8_t, kSharedSecretLen> out) const {
  if (ct.size() != kMlKem1024CiphertextLen) return false;
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  size_t len = out.size();
  bool ok = ctx && EVP_PKEY_decapsulate_init(ctx.get(), nullptr) == 1 &&
            EVP_PKEY_decapsulate(ctx.get(), out.data(), &len, ct.data(), ct.size()) == 1 && len == out.size();
  if (!ok) OPENSSL_cleanse(out.data(), out.size());
  return ok;
}

// Passing randomness32 as the IKME parameter makes encapsulation deterministic: the same key and
// randomness give the same ciphertext and shared secret.
std::optional<MlKemEncapsulation> mlkem1024_encapsulate(std::span<const uint8_t> ek,
                                                         std::span<const uint8_t> randomness32) {
  if (ek.size() != kMlKem1024EncapKeyLen || randomness32.size() != 32) return std::nullopt;
  EvpPkeyPtr key(EVP_PKEY_new_raw_public_key_ex(nullptr, "ML-KEM-1024", nullptr, ek.data(), ek.size()));
  if (!key) return std::nullopt;  // the import checks the key
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_KEM_PARAM_IKME,
                                                           const_cast<uint8_t*>(randomness32.data()), 32),
                         OSSL_PARAM_construct_end()};
  MlKemEncapsulation r{std::vector<uint8_t>(kMlKem1024CiphertextLen), SecretBytes(kSharedSecretLen)};
  size_t clen = r.ciphertext.size(), slen = r.shared_secret.size();
  if (!ctx || EVP_PKEY_encapsulate_init(ctx.get(), params) != 1 ||
      EVP_PKEY_encapsulate(ctx.get(), r.ciphertext.data(), &clen, r.shared_secret.data(), &slen) != 1 ||
      clen != kMlKem1024CiphertextLen || slen != kSharedSecretLen)
    return std::nullopt;
  return r;
}

// Checks the encoded hint block of an ML-DSA-87 signature, the last omega + k = 83 bytes: byte 75
// + i is the end index of row i's positions, which must not decrease and must not exceed 75;
// positions within a row must rise strictly, and every unused position byte must be zero. Example:
// if row 0 ends at 3, y[0] < y[1] < y[2] and row 1's end must be at least 3.
bool mldsa87_signature_decodes(std::span<const uint8_t> sig) {
  constexpr size_t kOmega = 75, kK = 8;
  if (sig.size() != kMlDsa87SignatureLen) return false;
  const uint8_t* y = sig.data() + sig.size() - (kOmega + kK);
  size_t index = 0;
  for (size_t i = 0; i < kK; ++i) {
    const size_t end = y[kOmega + i];
    if (end < index || end > kOmega) return false;
    const size_t first = index;
    for (; index < end; ++index)
      if (index > first && y[index - 1] >= y[index]) return false;
  }
  for (; index < kOmega; ++index)
    if (y[index] != 0) return false;
  return true;
}

// Imports the expanded private key encoding; any other length, or a failed import, gives nullopt.
std::optional<MlDsa87SigningKey> MlDsa87SigningKey::from_expanded(std::span<const uint8_t> sk) {
  if (sk.size() != kMlDsa87SecretKeyLen) return std::nullopt;
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key_ex(nullptr, "ML-DSA-87", nullptr, sk.data(), sk.size());
  if (!k) return std::nullopt;
  MlDsa87SigningKey out;
  // The handle goes into key_ with an explicit deleter, so it is released through EvpPkeyDeleter
  // when the last owner drops it.
  out.key_.reset(k, EvpPkeyDeleter{});
  return out;
}

// Deterministic signing, so the same key and message always give the same signature; the first
// sign call only reports the size, the second writes it. Any failure, or a default-constructed
// key, gives an empty vector.
std::vector<uint8_t> MlDsa87SigningKey::sign(std::span<const uint8_t> msg) const {
  std::vector<uint8_t> sig;
  if (!key_) return sig;
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  if (!ctx) return sig;
  int deterministic = 1;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_SIGNATURE_PARAM_DETERMINISTIC, &deterministic),
      OSSL_PARAM_construct_end()};
  if (EVP_PKEY_sign_message_init(ctx.get(), const_cast<EVP_SIGNATURE*>(sig_mldsa87()), params) != 1) return sig;
  size_t len = 0;
  if (EVP_PKEY_sign(ctx.get(), nullptr, &len, msg.data(), msg.size()) != 1) return sig;
  sig.resize(len);
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, msg.data(), msg.size()) != 1) {
    sig.clear();
    return sig;
  }
  sig.resize(len);
  return sig;
}

// Empty for a key without a handle or a failed export; otherwise trimmed to the length the library
// reported.
std::vector<uint8_t> MlDsa87SigningKey::public_key() const {
  if (!key_) return {};
  std::vector<uint8_t> pub(kMlDsa87PublicKeyLen);
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key_.get(), pub.data(), &len) != 1) return {};
  pub.resize(len);
  return pub;
}

// Refuses wrong-length keys or signatures before importing anything; every library failure counts
// as a failed verification.
bool mldsa87_verify(std::span<const uint8_t> pub, std::span<const uint8_t> msg,
                    std::span<const uint8_t> sig) {
  if (pub.size() != kMlDsa87PublicKeyLen || sig.size() != kMlDsa87SignatureLen) return false;
  EvpPkeyPtr key(EVP_PKEY_new_raw_public_key_ex(nullptr, "ML-DSA-87", nullptr, pub.data(), pub.size()));
  if (!key) return false;
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx) return false;
  if (EVP_PKEY_verify_message_init(ctx.get(), const_cast<EVP_SIGNATURE*>(sig_mldsa87()), nullptr) != 1) return false;
  return EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

// An empty seed is replaced by 32 fresh OS bytes; any other seed must be exactly 32 bytes, or
// nullopt results.
std::optional<MlDsa87KeyPair> mldsa87_generate(std::span<const uint8_t> seed) {
  uint8_t fresh[32];
  if (seed.empty()) {
    os_random(fresh);
    seed = fresh;
  }
  if (seed.size() != 32) return std::nullopt;
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "ML-DSA-87", nullptr));
  EVP_PKEY* raw = nullptr;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_ML_DSA_SEED,
                                        const_cast<uint8_t*>(seed.data()), seed.size()),
      OSSL_PARAM_construct_end()};
  bool ok = ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_params(ctx.get(), params) == 1 &&
            EVP_PKEY_generate(ctx.get(), &raw) == 1;
  // Cleansed on every path after key generation, including when fresh was never used.
  OPENSSL_cleanse(fresh, sizeof fresh);
  if (!ok) return std::nullopt;
  EvpPkeyPtr key(raw);
  MlDsa87KeyPair kp;
  kp.public_key.resize(kMlDsa87PublicKeyLen);
  kp.secret_key = SecretBytes(kMlDsa87SecretKeyLen);
  size_t plen = kp.public_key.size(), slen = kp.secret_key.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), kp.public_key.data(), &plen) != 1 ||
      EVP_PKEY_get_raw_private_key(key.get(), kp.secret_key.data(), &slen) != 1 ||
      plen != kMlDsa87PublicKeyLen || slen != kMlDsa87SecretKeyLen)
    return std::nullopt;
  return kp;
}

}  // namespace qz
