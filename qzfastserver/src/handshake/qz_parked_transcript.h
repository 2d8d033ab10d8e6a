// The server's transcript hash kept between ServerInit and ClientFinish in
// 208 bytes: the raw SHA3-512 sponge of the transcript's HKDF-Extract
// (HMAC-SHA3-512 under the empty salt), instead of two library digest
// contexts (about 1.7 KB) or the 13 KB ServerInit. Gives bit for bit the
// transcript hash of the key schedule (transcript_hash): binding(domain),
// then each item behind a 2-byte big-endian length, expanded under the
// transcript label to 64 bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

#include "qzfastserver/qz_crypto.h"

namespace qz {

// SHA3-512 (FIPS 202) whose whole state is 25 lanes and a position, so it
// can be stored and copied as plain bytes. Wiped when released.
class Sha3_512Sponge {
 public:
  static constexpr size_t kRate = 72;

  Sha3_512Sponge() = default;
  Sha3_512Sponge(const Sha3_512Sponge&) = default;
  Sha3_512Sponge& operator=(const Sha3_512Sponge&) = default;
  ~Sha3_512Sponge();

  void absorb(std::span<const uint8_t> data);
  // Pads and squeezes 64 bytes; the sponge is spent (wipe or discard it).
  void finish(std::span<uint8_t, 64> out);
  void wipe();

 private:
  std::array<uint64_t, 25> lanes_{};
  size_t pos_ = 0;  // bytes absorbed into the current block
};

class ParkedTranscript {
 public:
  explicit ParkedTranscript(std::string_view domain);

  // False for an item over 65535 bytes; nothing is absorbed then.
  bool add(std::span<const uint8_t> item);

  // The 64-byte transcript hash of the items so far followed by `more`;
  // this state is left as it was. nullopt when an item of `more` is over
  // 65535 bytes.
  std::optional<SecretBytes> hash_with(std::initializer_list<std::span<const uint8_t>> more) const;

 private:
  Sha3_512Sponge inner_;  // HMAC inner hash under the empty key
};

}  // namespace qz
