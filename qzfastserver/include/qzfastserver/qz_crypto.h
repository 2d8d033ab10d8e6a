// Thin RAII layer over OpenSSL's libcrypto: owned handles, the wiping
// secret-bytes type, operating-system entropy and the ML-DSA-87 operations
// the node needs. Nothing here throws; failures are returned as values.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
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
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;
using EvpPkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, EvpPkeyCtxDeleter>;
using EvpMdCtxPtr = std::unique_ptr<EVP_MD_CTX, EvpMdCtxDeleter>;
using EvpCipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxDeleter>;
using EvpSignaturePtr = std::unique_ptr<EVP_SIGNATURE, EvpSignatureDeleter>;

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
