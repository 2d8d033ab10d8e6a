// Thin RAII layer over OpenSSL's libcrypto: owned handles, the wiping
// secret-bytes type, operating-system entropy, SHA3 and HMAC-SHA3, the AEADs
// (AES-256-GCM, AES-256-GCM-SIV), X25519, ML-KEM-1024 and ML-DSA-87.
// Nothing here throws; failures are returned as values. Failures that can
// only come from a broken library or a programming error abort through
// crypto_fatal.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace qz {

inline constexpr size_t kMlDsa87PublicKeyLen = 2592;
inline constexpr size_t kMlDsa87SecretKeyLen = 4896;  // expanded FIPS 204 encoding
inline constexpr size_t kMlDsa87SignatureLen = 4627;

struct EvpPkeyDeleter { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct EvpPkeyCtxDeleter { void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); } };
struct EvpMdCtxDeleter { void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); } };
struct EvpCipherCtxDeleter { void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); } };
struct EvpSignatureDeleter { void operator()(EVP_SIGNATURE* p) const { EVP_SIGNATURE_free(p); } };
struct EvpCipherDeleter { void operator()(EVP_CIPHER* p) const { EVP_CIPHER_free(p); } };
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxDeleter>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, EvpMdCtxDeleter>;
using EvpCipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxDeleter>;
using EvpSignaturePtr = std::unique_ptr<EVP_SIGNATURE, EvpSignatureDeleter>;
using EvpCipherPtr = std::unique_ptr<EVP_CIPHER, EvpCipherDeleter>;

inline constexpr size_t kMlKem1024EncapKeyLen = 1568;
inline constexpr size_t kMlKem1024CiphertextLen = 1568;
inline constexpr size_t kMlKem1024SeedLen = 64;  // d || z
inline constexpr size_t kSharedSecretLen = 32;   // ML-KEM and X25519
inline constexpr size_t kX25519KeyLen = 32;
inline constexpr size_t kAeadTagLen = 16;
inline constexpr size_t kAeadNonceLen = 12;

// Broken internal invariant (a library refusing valid input, a length that
// the callers fix): prints one line and aborts.
[[noreturn]] void crypto_fatal(const char* what);

// Equal lengths and equal bytes; examines every byte without early exit.
bool ct_equal(std::span<const uint8_t> a, std::span<const uint8_t> b);

// Move-only byte buffer for keys and shared secrets; wiped when released.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n) : bytes_(n) {}
  explicit SecretBytes(std::span<const uint8_t> src) : bytes_(src.begin(), src.end()) {}
  SecretBytes(const SecretBytes&) = delete;  // copies of secrets are made explicitly
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& o) noexcept : bytes_(std::move(o.bytes_)) { o.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  ~SecretBytes() { wipe(); }

  SecretBytes clone() const { return SecretBytes(std::span<const uint8_t>(bytes_)); }
  void wipe();

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  std::span<const uint8_t> span() const { return bytes_; }
  std::span<uint8_t> span() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// Fills buf from getrandom (falling back to /dev/urandom). Lack of entropy is
// fatal: the process aborts with "OS entropy (getrandom) failed".
void os_random(std::span<uint8_t> buf);
uint64_t os_random_u64();

// Where protocol code takes its random bytes. It is passed in like the
// time, so a test can pin every byte a handshake sends; os_entropy() is the
// source of a running node.
using EntropySource = std::function<void(std::span<uint8_t>)>;
inline EntropySource os_entropy() { return [](std::span<uint8_t> b) { os_random(b); }; }

inline constexpr size_t kSha3_256Len = 32;
inline constexpr size_t kSha3_512Len = 64;
std::array<uint8_t, kSha3_512Len> sha3_512(std::span<const uint8_t> data);

// HMAC (RFC 2104) over SHA3-256 (block 136) or SHA3-512 (block 72), built on
// two reusable digest contexts: no allocation after construction.
class HmacSha3 {
 public:
  enum class Hash : uint8_t { Sha3_256, Sha3_512 };
  explicit HmacSha3(Hash h);
  HmacSha3(HmacSha3&&) noexcept = default;
  HmacSha3& operator=(HmacSha3&&) noexcept = default;

  size_t digest_len() const { return hash_ == Hash::Sha3_256 ? kSha3_256Len : kSha3_512Len; }
  // Starts a MAC under key (any length; longer than a block is hashed first).
  void init(std::span<const uint8_t> key);
  void update(std::span<const uint8_t> data);
  // Writes digest_len() bytes and forgets the key: call init() before the
  // next MAC.
  void final(uint8_t* out);
  // An independent copy of the state (for MACs continued more than once).
  HmacSha3 clone() const;

 private:
  Hash hash_;
  EvpMdCtxPtr inner_;
  EvpMdCtxPtr outer_;
};

// AES-256-GCM under one key, keyed once: each call only sets the nonce.
// Output layout of seal and input of open: ciphertext then the 16-byte tag.
class Aes256Gcm {
 public:
  enum class Mode : uint8_t { Seal, Open };
  Aes256Gcm(std::span<const uint8_t> key32, Mode mode);
  Aes256Gcm(Aes256Gcm&&) noexcept = default;
  Aes256Gcm& operator=(Aes256Gcm&&) noexcept = default;

  // out holds pt.size() + 16 bytes (may equal pt.data()).
  void seal(const uint8_t* nonce12, std::span<const uint8_t> aad, std::span<const uint8_t> pt, uint8_t* out);
  // out holds ct_tag.size() - 16 bytes. False when shorter than a tag or the
  // tag does not verify; the output is then zeroed.
  bool open(const uint8_t* nonce12, std::span<const uint8_t> aad, std::span<const uint8_t> ct_tag, uint8_t* out);

 private:
  EvpCipherCtxPtr ctx_;
  Mode mode_;
};

// AES-256-GCM-SIV (RFC 8452). The key changes with every message, so the
// AES rounds come from one reusable AES-256-ECB context (re-keying it does
// not allocate) and POLYVAL is computed here (PCLMULQDQ when the CPU has
// it). No allocation per message.
class Aes256GcmSiv {
 public:
  Aes256GcmSiv();
  // out holds pt.size() + 16 bytes (may equal pt.data()).
  void seal(std::span<const uint8_t> key32, const uint8_t* nonce12, std::span<const uint8_t> aad,
            std::span<const uint8_t> pt, uint8_t* out);
  // out holds ct_tag.size() - 16 bytes; zeroed when the tag does not verify.
  bool open(std::span<const uint8_t> key32, const uint8_t* nonce12, std::span<const uint8_t> aad,
            std::span<const uint8_t> ct_tag, uint8_t* out);

 private:
  void rekey(const uint8_t* key32);
  void encrypt_blocks(const uint8_t* in, uint8_t* out, size_t nblocks);
  // Message keys from the key-generating key: 16-byte auth key, 32-byte enc key.
  void derive(const uint8_t* key32, const uint8_t* nonce12, uint8_t* auth, uint8_t* enc);
  void tag(const uint8_t* auth, const uint8_t* nonce12, std::span<const uint8_t> aad,
           std::span<const uint8_t> pt, uint8_t* tag_out);
  void ctr(const uint8_t* tag, const uint8_t* in, uint8_t* out, size_t len);

  EvpCipherCtxPtr ecb_;
  bool keyed_ = false;
};

// Tests only: use the portable POLYVAL even where PCLMULQDQ exists.
void gcm_siv_force_portable_polyval(bool on);

// X25519 (RFC 7748); the secret is clamped by the operation.
// nullopt when the secret is not 32 bytes.
std::optional<std::array<uint8_t, kX25519KeyLen>> x25519_public_key(std::span<const uint8_t> secret);
// A fresh key pair: 32 bytes from rng, clamped, and their public key.
struct X25519KeyPair {
  SecretBytes secret;  // clamped
  std::array<uint8_t, kX25519KeyLen> public_key;
};
X25519KeyPair x25519_generate(const EntropySource& rng);
// False on wrong lengths or an all-zero shared secret (low-order peer key).
bool x25519_shared(std::span<const uint8_t> secret, std::span<const uint8_t> peer_public,
                   std::span<uint8_t, kSharedSecretLen> out);
// The same when the secret's own public key is at hand (x25519_generate
// gives it): the library then takes the key pair as it is instead of
// computing the public key again, a third of the cost. The derivation uses
// the secret alone, so own_public only spares that work.
bool x25519_shared(std::span<const uint8_t> secret, std::span<const uint8_t> own_public,
                   std::span<const uint8_t> peer_public, std::span<uint8_t, kSharedSecretLen> out);

// ML-KEM-1024 decapsulation key, generated deterministically from d || z.
class MlKem1024DecapKey {
 public:
  static std::optional<MlKem1024DecapKey> from_seed(std::span<const uint8_t> seed64);
  std::vector<uint8_t> encapsulation_key() const;  // 1568 bytes
  // False only for a ciphertext that is not 1568 bytes; a tampered
  // ciphertext yields an unrelated secret (implicit rejection).
  bool decapsulate(std::span<const uint8_t> ciphertext, std::span<uint8_t, kSharedSecretLen> out) const;

 private:
  EvpPkeyPtr key_;
};

struct MlKemEncapsulation {
  std::vector<uint8_t> ciphertext;  // 1568 bytes
  SecretBytes shared_secret;        // 32 bytes
};
// Encapsulates to ek with the given 32 random bytes (m of FIPS 203).
// nullopt when ek is not a valid 1568-byte ML-KEM-1024 key.
std::optional<MlKemEncapsulation> mlkem1024_encapsulate(std::span<const uint8_t> ek,
                                                         std::span<const uint8_t> randomness32);

// A decoded ML-DSA-87 signing key; decoded once and shared read-only.
class MlDsa87SigningKey {
 public:
  // Imports the 4896-byte expanded secret key; OpenSSL recomputes the public
  // key and refuses a key whose parts disagree. nullopt on any failure.
  static std::optional<MlDsa87SigningKey> from_expanded(std::span<const uint8_t> sk);

  // Deterministic pure ML-DSA-87 signature with the empty context.
  // Empty vector on failure.
  std::vector<uint8_t> sign(std::span<const uint8_t> msg) const;
  std::vector<uint8_t> public_key() const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

// True when sig has the signature length and its hint part decodes
// (FIPS 204 HintBitUnpack); the rest of any such string decodes.
bool mldsa87_signature_decodes(std::span<const uint8_t> sig);

// Pure ML-DSA-87 verification with the empty context.
bool mldsa87_verify(std::span<const uint8_t> pub, std::span<const uint8_t> msg,
                    std::span<const uint8_t> sig);

struct MlDsa87KeyPair {
  std::vector<uint8_t> public_key;  // 2592 bytes
  SecretBytes secret_key;           // 4896 bytes, expanded
};
// Fresh key pair (from the 32-byte seed when given, else from OS entropy).
std::optional<MlDsa87KeyPair> mldsa87_generate(std::span<const uint8_t> seed = {});

}  // namespace qz
