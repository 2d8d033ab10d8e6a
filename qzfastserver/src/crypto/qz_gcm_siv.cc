// AES-256-GCM-SIV (RFC 8452) on an AES-256-ECB context and our own POLYVAL.
//
// Per message: derive the auth and encryption keys from the nonce (six AES
// blocks under the key-generating key), POLYVAL over the padded AAD, the
// padded plaintext and the bit lengths, tag = AES(enc key, S ^ nonce with
// the top bit cleared), then AES-CTR from the tag with the top bit set and a
// 32-bit little-endian counter in the first four bytes.
#include <openssl/crypto.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QZ_POLYVAL_CLMUL 1
#endif

#include <algorithm>
#include <atomic>
#include <cstring>

#include "qzfastserver/qz_crypto.h"

namespace qz {

namespace {

struct U128 {
  uint64_t lo, hi;  // bytes 0..7 and 8..15, little-endian
};

uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
void put_le64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
U128 load(const uint8_t* p) { return {le64(p), le64(p + 8)}; }
void store(uint8_t* p, U128 v) {
  put_le64(p, v.lo);
  put_le64(p + 8, v.hi);
}

// x^63 + x^62 + x^57: folds x^-64 multiples of the field polynomial
// x^128 + x^127 + x^126 + x^121 + 1.
constexpr uint64_t kFold = 0xc200000000000000ull;

// Constant-time carry-less 64 x 64 multiplication, for CPUs without PCLMULQDQ.
void clmul_soft(uint64_t a, uint64_t b, uint64_t& lo, uint64_t& hi) {
  lo = a & (0 - (b & 1));
  hi = 0;
  for (int i = 1; i < 64; ++i) {
    const uint64_t m = 0 - ((b >> i) & 1);
    lo ^= (a << i) & m;
    hi ^= (a >> (64 - i)) & m;
  }
}

// a * b * x^-128 in POLYVAL's field.
U128 dot_soft(U128 a, U128 b) {
  uint64_t t0, t1, t2, t3, m0, m1, n0, n1, r0, r1;
  clmul_soft(a.lo, b.lo, t0, t1);
  clmul_soft(a.hi, b.hi, t2, t3);
  clmul_soft(a.lo, b.hi, m0, m1);
  clmul_soft(a.hi, b.lo, n0, n1);
  t1 ^= m0 ^ n0;
  t2 ^= m1 ^ n1;
  clmul_soft(t0, kFold, r0, r1);
  const uint64_t w0 = t1 ^ r0, w1 = t2 ^ t0 ^ r1, w2 = t3;
  clmul_soft(w0, kFold, r0, r1);
  return {w1 ^ r0, w2 ^ w0 ^ r1};
}

void polyval_soft(U128& s, U128 h, const uint8_t* p, size_t nblocks) {
  for (size_t i = 0; i < nblocks; ++i, p += 16) {
    const U128 x = load(p);
    s = dot_soft({s.lo ^ x.lo, s.hi ^ x.hi}, h);
  }
}

#ifdef QZ_POLYVAL_CLMUL
__attribute__((target("pclmul,sse2"))) void polyval_hw(U128& s, U128 h, const uint8_t* p, size_t nblocks) {
  const __m128i hv = _mm_set_epi64x(static_cast<long long>(h.hi), static_cast<long long>(h.lo));
  const __m128i fold = _mm_set_epi64x(0, static_cast<long long>(kFold));
  __m128i acc = _mm_set_epi64x(static_cast<long long>(s.hi), static_cast<long long>(s.lo));
  for (size_t i = 0; i < nblocks; ++i, p += 16) {
    acc = _mm_xor_si128(acc, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    __m128i lo = _mm_clmulepi64_si128(acc, hv, 0x00);
    __m128i hi = _mm_clmulepi64_si128(acc, hv, 0x11);
    __m128i mid = _mm_xor_si128(_mm_clmulepi64_si128(acc, hv, 0x01), _mm_clmulepi64_si128(acc, hv, 0x10));
    lo = _mm_xor_si128(lo, _mm_slli_si128(mid, 8));  // [t1:t0]
    hi = _mm_xor_si128(hi, _mm_srli_si128(mid, 8));  // [t3:t2]
    // Two folds of 64 bits each: [t3:t2:t1:t0] * x^-128.
    for (int k = 0; k < 2; ++k) {
      const __m128i r = _mm_clmulepi64_si128(lo, fold, 0x00);  // t0 * fold
      lo = _mm_xor_si128(_mm_shuffle_epi32(lo, 0x4e), r);       // [t0:t1] ^ r
    }
    acc = _mm_xor_si128(lo, hi);
  }
  alignas(16) uint8_t out[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(out), acc);
  s = load(out);
}
#endif

std::atomic<bool> g_force_portable{false};

void polyval(U128& s, U128 h, const uint8_t* p, size_t nblocks) {
#ifdef QZ_POLYVAL_CLMUL
  static const bool hw = __builtin_cpu_supports("pclmul");
  if (hw && !g_force_portable.load(std::memory_order_relaxed)) {
    polyval_hw(s, h, p, nblocks);
    return;
  }
#endif
  polyval_soft(s, h, p, nblocks);
}

// Full blocks of data, then the tail zero-padded.
void polyval_padded(U128& s, U128 h, std::span<const uint8_t> data) {
  const size_t full = data.size() / 16;
  if (full) polyval(s, h, data.data(), full);
  if (data.size() % 16) {
    uint8_t last[16] = {};
    std::memcpy(last, data.data() + full * 16, data.size() % 16);
    polyval(s, h, last, 1);
    OPENSSL_cleanse(last, sizeof last);
  }
}

const EVP_CIPHER* cipher_ecb() {
  static const EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-ECB", nullptr);
  if (!c) crypto_fatal("AES-256-ECB unavailable");
  return c;
}

}  // namespace

void gcm_siv_force_portable_polyval(bool on) { g_force_portable.store(on); }

Aes256GcmSiv::Aes256GcmSiv() : ecb_(EVP_CIPHER_CTX_new()) {
  if (!ecb_) crypto_fatal("cipher context allocation failed");
}

void Aes256GcmSiv::rekey(const uint8_t* key32) {
  // Naming the cipher only the first time keeps re-keying allocation-free.
  if (EVP_EncryptInit_ex2(ecb_.get(), keyed_ ? nullptr : cipher_ecb(), key32, nullptr, nullptr) != 1)
    crypto_fatal("AES-256 key setup failed");
  keyed_ = true;
}

void Aes256GcmSiv::encrypt_blocks(const uint8_t* in, uint8_t* out, size_t nblocks) {
  // Whole blocks only: ECB encryption then returns every block at once.
  int n = 0;
  if (EVP_EncryptUpdate(ecb_.get(), out, &n, in, static_cast<int>(nblocks * 16)) != 1 ||
      static_cast<size_t>(n) != nblocks * 16)
    crypto_fatal("AES-256 block encryption failed");
}

void Aes256GcmSiv::derive(const uint8_t* key32, const uint8_t* nonce12, uint8_t* auth, uint8_t* enc) {
  uint8_t blocks[6 * 16], out[6 * 16];
  for (uint32_t i = 0; i < 6; ++i) {
    uint8_t* b = blocks + 16 * i;
    b[0] = static_cast<uint8_t>(i), b[1] = b[2] = b[3] = 0;
    std::memcpy(b + 4, nonce12, 12);
  }
  rekey(key32);
  encrypt_blocks(blocks, out, 6);
  std::memcpy(auth, out, 8);
  std::memcpy(auth + 8, out + 16, 8);
  for (int i = 0; i < 4; ++i) std::memcpy(enc + 8 * i, out + 16 * (2 + i), 8);
  OPENSSL_cleanse(out, sizeof out);
}

void Aes256GcmSiv::tag(const uint8_t* auth, const uint8_t* nonce12, std::span<const uint8_t> aad,
                       std::span<const uint8_t> pt, uint8_t* tag_out) {
  const U128 h = load(auth);
  U128 s{0, 0};
  polyval_padded(s, h, aad);
  polyval_padded(s, h, pt);
  uint8_t lens[16];
  put_le64(lens, uint64_t{aad.size()} * 8);
  put_le64(lens + 8, uint64_t{pt.size()} * 8);
  polyval(s, h, lens, 1);
  uint8_t sb[16];
  store(sb, s);
  for (int i = 0; i < 12; ++i) sb[i] ^= nonce12[i];
  sb[15] &= 0x7f;
  encrypt_blocks(sb, tag_out, 1);  // under the encryption key, set by the caller
  OPENSSL_cleanse(sb, sizeof sb);
}

void Aes256GcmSiv::ctr(const uint8_t* tag, const uint8_t* in, uint8_t* out, size_t len) {
  constexpr size_t kChunk = 32;  // blocks per AES call
  uint8_t counters[kChunk * 16], stream[kChunk * 16];
  uint32_t c = static_cast<uint32_t>(tag[0]) | static_cast<uint32_t>(tag[1]) << 8 |
               static_cast<uint32_t>(tag[2]) << 16 | static_cast<uint32_t>(tag[3]) << 24;
  for (size_t done = 0; done < len;) {
    const size_t nblocks = std::min(kChunk, (len - done + 15) / 16);
    for (size_t b = 0; b < nblocks; ++b, ++c) {
      uint8_t* blk = counters + 16 * b;
      blk[0] = static_cast<uint8_t>(c), blk[1] = static_cast<uint8_t>(c >> 8);
      blk[2] = static_cast<uint8_t>(c >> 16), blk[3] = static_cast<uint8_t>(c >> 24);
      std::memcpy(blk + 4, tag + 4, 12);
      blk[15] |= 0x80;
    }
    encrypt_blocks(counters, stream, nblocks);
    const size_t n = std::min(nblocks * 16, len - done);
    for (size_t i = 0; i < n; ++i) out[done + i] = in[done + i] ^ stream[i];
    done += n;
  }
  OPENSSL_cleanse(stream, sizeof stream);
}

void Aes256GcmSiv::seal(std::span<const uint8_t> key32, const uint8_t* nonce12, std::span<const uint8_t> aad,
                        std::span<const uint8_t> pt, uint8_t* out) {
  if (key32.size() != 32) crypto_fatal("AES-256-GCM-SIV key length");
  uint8_t auth[16], enc[32], t[16];
  derive(key32.data(), nonce12, auth, enc);
  rekey(enc);
  tag(auth, nonce12, aad, pt, t);  // before out is written: out may be pt
  ctr(t, pt.data(), out, pt.size());
  std::memcpy(out + pt.size(), t, 16);
  OPENSSL_cleanse(auth, sizeof auth);
  OPENSSL_cleanse(enc, sizeof enc);
}

bool Aes256GcmSiv::open(std::span<const uint8_t> key32, const uint8_t* nonce12, std::span<const uint8_t> aad,
                        std::span<const uint8_t> ct_tag, uint8_t* out) {
  if (ct_tag.size() < kAeadTagLen || key32.size() != 32) return false;
  const size_t len = ct_tag.size() - kAeadTagLen;
  uint8_t auth[16], enc[32], expected[16], received[16];
  std::memcpy(received, ct_tag.data() + len, 16);  // out may overlap the input
  derive(key32.data(), nonce12, auth, enc);
  rekey(enc);
  ctr(received, ct_tag.data(), out, len);
  tag(auth, nonce12, aad, {out, len}, expected);
  const bool ok = CRYPTO_memcmp(expected, received, 16) == 0;
  if (!ok && len) OPENSSL_cleanse(out, len);
  OPENSSL_cleanse(auth, sizeof auth);
  OPENSSL_cleanse(enc, sizeof enc);
  return ok;
}

}  // namespace qz
