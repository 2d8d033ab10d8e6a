// SHA3-512 sponge with a plain-bytes state and the parked transcript hash.
#include "qz_parked_transcript.h"

#include <openssl/crypto.h>

#include <bit>
#include <cstring>

#include "qzfastobjects/coding.h"
#include "qzfastserver/qz_keyschedule.h"

namespace qz {

namespace {

// Must equal the key schedule's transcript label: both sides of a handshake
// hash the same transcript, one with each implementation.
constexpr std::string_view kLabelTranscript = "qz:pq:transcript:v1";
constexpr size_t kMaxItem = 65535;

constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ull, 0x0000000000008082ull, 0x800000000000808Aull, 0x8000000080008000ull,
    0x000000000000808Bull, 0x0000000080000001ull, 0x8000000080008081ull, 0x8000000000008009ull,
    0x000000000000008Aull, 0x0000000000000088ull, 0x0000000080008009ull, 0x000000008000000Aull,
    0x000000008000808Bull, 0x800000000000008Bull, 0x8000000000008089ull, 0x8000000000008003ull,
    0x8000000000008002ull, 0x8000000000000080ull, 0x000000000000800Aull, 0x800000008000000Aull,
    0x8000000080008081ull, 0x8000000000008080ull, 0x0000000080000001ull, 0x8000000080008008ull};
uint64_t rotl(uint64_t v, unsigned n) { return (v << n) | (v >> (64 - n)); }

uint64_t load_le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// chi on one row: five lanes of b into a.
void chi(uint64_t* a, const uint64_t* b) {
  a[0] = b[0] ^ (~b[1] & b[2]);
  a[1] = b[1] ^ (~b[2] & b[3]);
  a[2] = b[2] ^ (~b[3] & b[4]);
  a[3] = b[3] ^ (~b[4] & b[0]);
  a[4] = b[4] ^ (~b[0] & b[1]);
}

// Keccak-f[1600], lane (x, y) at index x + 5y; rho and pi are written out
// (lane (x, y) rotated into position (y, 2x + 3y)). Works on a local copy
// the compiler keeps in registers and spills; the callers burn the stack
// once after their last permutation rather than wiping here each time
// (which cost a fifth of the permutation).
__attribute__((noinline)) void keccak_f1600(std::array<uint64_t, 25>& st) {
  uint64_t a[25], b[25];
  std::memcpy(a, st.data(), sizeof a);
  for (uint64_t rc : kRoundConstants) {
    const uint64_t c0 = a[0] ^ a[5] ^ a[10] ^ a[15] ^ a[20];
    const uint64_t c1 = a[1] ^ a[6] ^ a[11] ^ a[16] ^ a[21];
    const uint64_t c2 = a[2] ^ a[7] ^ a[12] ^ a[17] ^ a[22];
    const uint64_t c3 = a[3] ^ a[8] ^ a[13] ^ a[18] ^ a[23];
    const uint64_t c4 = a[4] ^ a[9] ^ a[14] ^ a[19] ^ a[24];
    const uint64_t d0 = c4 ^ rotl(c1, 1), d1 = c0 ^ rotl(c2, 1), d2 = c1 ^ rotl(c3, 1), d3 = c2 ^ rotl(c4, 1),
                   d4 = c3 ^ rotl(c0, 1);
    b[0] = a[0] ^ d0;
    b[1] = rotl(a[6] ^ d1, 44);
    b[2] = rotl(a[12] ^ d2, 43);
    b[3] = rotl(a[18] ^ d3, 21);
    b[4] = rotl(a[24] ^ d4, 14);
    b[5] = rotl(a[3] ^ d3, 28);
    b[6] = rotl(a[9] ^ d4, 20);
    b[7] = rotl(a[10] ^ d0, 3);
    b[8] = rotl(a[16] ^ d1, 45);
    b[9] = rotl(a[22] ^ d2, 61);
    b[10] = rotl(a[1] ^ d1, 1);
    b[11] = rotl(a[7] ^ d2, 6);
    b[12] = rotl(a[13] ^ d3, 25);
    b[13] = rotl(a[19] ^ d4, 8);
    b[14] = rotl(a[20] ^ d0, 18);
    b[15] = rotl(a[4] ^ d4, 27);
    b[16] = rotl(a[5] ^ d0, 36);
    b[17] = rotl(a[11] ^ d1, 10);
    b[18] = rotl(a[17] ^ d2, 15);
    b[19] = rotl(a[23] ^ d3, 56);
    b[20] = rotl(a[2] ^ d2, 62);
    b[21] = rotl(a[8] ^ d3, 55);
    b[22] = rotl(a[14] ^ d4, 39);
    b[23] = rotl(a[15] ^ d0, 41);
    b[24] = rotl(a[21] ^ d1, 2);
    for (int y = 0; y < 25; y += 5) chi(a + y, b + y);
    a[0] ^= rc;
  }
  std::memcpy(st.data(), a, sizeof a);
}

// Overwrites the stack below the caller's frame, where the permutation's
// copies of the state were (its frame is under 400 bytes).
__attribute__((noinline)) void burn_stack() {
  uint8_t area[512];
  OPENSSL_cleanse(area, sizeof area);
}

// HMAC pad block for a key of at most one block (shorter keys are padded
// with zeros).
std::array<uint8_t, Sha3_512Sponge::kRate> pad_block(std::span<const uint8_t> key, uint8_t pad) {
  std::array<uint8_t, Sha3_512Sponge::kRate> b;
  b.fill(pad);
  for (size_t i = 0; i < key.size(); ++i) b[i] ^= key[i];
  return b;
}

}  // namespace

Sha3_512Sponge::~Sha3_512Sponge() { wipe(); }

void Sha3_512Sponge::wipe() {
  OPENSSL_cleanse(lanes_.data(), sizeof lanes_);
  pos_ = 0;
}

void Sha3_512Sponge::absorb(std::span<const uint8_t> data) {
  // Lanes are little-endian. Bytes up to a lane boundary, whole lanes, then
  // the rest.
  size_t i = 0;
  bool permuted = false;
  auto one_byte = [&] {
    lanes_[pos_ / 8] ^= uint64_t{data[i++]} << (8 * (pos_ % 8));
    if (++pos_ == kRate) {
      keccak_f1600(lanes_);
      permuted = true;
      pos_ = 0;
    }
  };
  while (i < data.size() && pos_ % 8 != 0) one_byte();
  for (; data.size() - i >= 8; i += 8) {
    lanes_[pos_ / 8] ^= load_le64(data.data() + i);
    if ((pos_ += 8) == kRate) {
      keccak_f1600(lanes_);
      permuted = true;
      pos_ = 0;
    }
  }
  while (i < data.size()) one_byte();
  if (permuted) burn_stack();
}

void Sha3_512Sponge::finish(std::span<uint8_t, 64> out) {
  lanes_[pos_ / 8] ^= uint64_t{0x06} << (8 * (pos_ % 8));
  lanes_[(kRate - 1) / 8] ^= uint64_t{0x80} << (8 * ((kRate - 1) % 8));
  keccak_f1600(lanes_);
  burn_stack();
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(lanes_[i / 8] >> (8 * (i % 8)));
}

ParkedTranscript::ParkedTranscript(std::string_view domain) {
  inner_.absorb(pad_block({}, 0x36));
  inner_.absorb(domain_binding(domain));
}

bool ParkedTranscript::add(std::span<const uint8_t> item) {
  if (item.size() > kMaxItem) return false;
  uint8_t len[2];
  store_be16(len, static_cast<uint16_t>(item.size()));
  inner_.absorb(len);
  inner_.absorb(item);
  return true;
}

std::optional<SecretBytes> ParkedTranscript::hash_with(std::initializer_list<std::span<const uint8_t>> more) const {
  ParkedTranscript t = *this;
  for (auto item : more)
    if (!t.add(item)) return std::nullopt;
  // HKDF-Extract: HMAC under the empty salt, whose outer pad is fixed.
  uint8_t digest[64], prk[64];
  t.inner_.finish(std::span<uint8_t, 64>(digest));
  Sha3_512Sponge outer;
  outer.absorb(pad_block({}, 0x5c));
  outer.absorb(digest);
  outer.finish(std::span<uint8_t, 64>(prk));
  // HKDF-Expand to one block: HMAC(prk, label || 0x01).
  const uint8_t counter = 1;
  Sha3_512Sponge in2, out2;
  auto ipad = pad_block(prk, 0x36), opad = pad_block(prk, 0x5c);
  in2.absorb(ipad);
  in2.absorb({reinterpret_cast<const uint8_t*>(kLabelTranscript.data()), kLabelTranscript.size()});
  in2.absorb({&counter, 1});
  in2.finish(std::span<uint8_t, 64>(digest));
  out2.absorb(opad);
  out2.absorb(digest);
  SecretBytes th(64);
  out2.finish(std::span<uint8_t, 64>(th.data(), 64));
  OPENSSL_cleanse(digest, sizeof digest);
  OPENSSL_cleanse(prk, sizeof prk);
  OPENSSL_cleanse(ipad.data(), ipad.size());
  OPENSSL_cleanse(opad.data(), opad.size());
  return th;
}

}  // namespace qz
