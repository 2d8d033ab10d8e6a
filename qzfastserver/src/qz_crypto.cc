// OpenSSL handles, secret buffers, entropy and ML-DSA-87.
#include "qzfastserver/qz_crypto.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace qz {

// Wipes the old secret before taking over the other buffer, then empties the source. The
// self-assignment check stops the bytes from being wiped and then moved from themselves.
SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  if (this != &o) {
    wipe();
    bytes_ = std::move(o.bytes_);
    o.bytes_.clear();
  }
  return *this;
}

void SecretBytes::wipe() {
  // OPENSSL_cleanse overwrites the bytes in a way the compiler cannot drop as a dead store.
  // clear() then leaves the buffer empty.
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
}

namespace {
// Aborts instead of returning, so no caller ever continues with a partly filled random buffer.
[[noreturn]] void entropy_failed() {
  std::fputs("OS entropy (getrandom) failed\n", stderr);
  std::abort();
}

// Fallback for when getrandom is missing. read may return fewer bytes than asked, so it loops,
// retrying on EINTR. End of file or any other error closes the descriptor and returns false.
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

void os_random(std::span<uint8_t> buf) {
  uint8_t* p = buf.data();
  size_t n = buf.size();
  // Loops because getrandom may return fewer bytes than requested, for example when a signal
  // interrupts a large request.
  while (n > 0) {
    ssize_t r = ::getrandom(p, n, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // ENOSYS means the system call does not exist, so the remaining n bytes come from
      // /dev/urandom instead. If that also fails, the process aborts.
      if (errno == ENOSYS && urandom_fill(p, n)) return;
      entropy_failed();
    }
    p += r;
    n -= static_cast<size_t>(r);
  }
}

uint64_t os_random_u64() {
  uint64_t v;
  os_random({reinterpret_cast<uint8_t*>(&v), sizeof v});
  return v;
}

std::optional<MlDsa87SigningKey> MlDsa87SigningKey::from_expanded(std::span<const uint8_t> sk) {
  // Only a key of exactly kMlDsa87SecretKeyLen bytes is accepted. Any other length, or OpenSSL
  // rejecting the bytes, gives nullopt.
  if (sk.size() != kMlDsa87SecretKeyLen) return std::nullopt;
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key_ex(nullptr, "ML-DSA-87", nullptr, sk.data(), sk.size());
  if (!k) return std::nullopt;
  MlDsa87SigningKey out;
  out.key_.reset(k, EvpPkeyDeleter{});
  return out;
}

// Every failure returns an empty vector, so an empty result means signing failed.
std::vector<uint8_t> MlDsa87SigningKey::sign(std::span<const uint8_t> msg) const {
  std::vector<uint8_t> sig;
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  EvpSignaturePtr alg(EVP_SIGNATURE_fetch(nullptr, "ML-DSA-87", nullptr));
  if (!ctx || !alg) return sig;
  // Deterministic mode makes the same key and message always give the same signature.
  int deterministic = 1;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_int(OSSL_SIGNATURE_PARAM_DETERMINISTIC, &deterministic),
      OSSL_PARAM_construct_end()};
  if (EVP_PKEY_sign_message_init(ctx.get(), alg.get(), params) != 1) return sig;
  size_t len = 0;
  // The first call, with a null buffer, only reports the needed length. The second call writes the
  // signature and sets len to the actual size, which the final resize keeps.
  if (EVP_PKEY_sign(ctx.get(), nullptr, &len, msg.data(), msg.size()) != 1) return sig;
  sig.resize(len);
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, msg.data(), msg.size()) != 1) {
    sig.clear();
    return sig;
  }
  sig.resize(len);
  return sig;
}

std::vector<uint8_t> MlDsa87SigningKey::public_key() const {
  std::vector<uint8_t> pub(kMlDsa87PublicKeyLen);
  size_t len = pub.size();
  // Returns empty on failure. Otherwise the vector is trimmed to the length OpenSSL reports.
  if (EVP_PKEY_get_raw_public_key(key_.get(), pub.data(), &len) != 1) return {};
  pub.resize(len);
  return pub;
}

bool mldsa87_verify(std::span<const uint8_t> pub, std::span<const uint8_t> msg,
                    std::span<const uint8_t> sig) {
  // Wrong-sized inputs are rejected before any OpenSSL object is created. Verification uses
  // message mode with no parameters.
  if (pub.size() != kMlDsa87PublicKeyLen || sig.size() != kMlDsa87SignatureLen) return false;
  EvpPkeyPtr key(EVP_PKEY_new_raw_public_key_ex(nullptr, "ML-DSA-87", nullptr, pub.data(), pub.size()));
  if (!key) return false;
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  EvpSignaturePtr alg(EVP_SIGNATURE_fetch(nullptr, "ML-DSA-87", nullptr));
  if (!ctx || !alg) return false;
  if (EVP_PKEY_verify_message_init(ctx.get(), alg.get(), nullptr) != 1) return false;
  return EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

std::optional<MlDsa87KeyPair> mldsa87_generate(std::span<const uint8_t> seed) {
  uint8_t fresh[32];
  // An empty seed means a fresh random one. Any other length than 32 gives nullopt.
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
  // Runs on every path after key generation, so the random seed never outlives this call.
  OPENSSL_cleanse(fresh, sizeof fresh);
  if (!ok) return std::nullopt;
  EvpPkeyPtr key(raw);
  MlDsa87KeyPair kp;
  kp.public_key.resize(kMlDsa87PublicKeyLen);
  kp.secret_key = SecretBytes(kMlDsa87SecretKeyLen);
  size_t plen = kp.public_key.size(), slen = kp.secret_key.size();
  // Both raw exports must succeed and have the exact expected lengths, otherwise nullopt.
  if (EVP_PKEY_get_raw_public_key(key.get(), kp.public_key.data(), &plen) != 1 ||
      EVP_PKEY_get_raw_private_key(key.get(), kp.secret_key.data(), &slen) != 1 ||
      plen != kMlDsa87PublicKeyLen || slen != kMlDsa87SecretKeyLen)
    return std::nullopt;
  return kp;
}

}  // namespace qz
