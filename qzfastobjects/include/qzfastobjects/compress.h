// Compression of container bodies with zstd.
//
// Descriptor byte: bit 7 compressed, bit 6 pretrained dictionary, bits 5-2
// algorithm (0 = zstd, the only one implemented), bits 1-0 level code
// (0..3 -> zstd levels 1, 6, 9, 19). Decompression output is bounded:
// frames that record a content size of at most 8 MiB are decompressed in
// one call into an exactly sized buffer with a per-thread context; all
// others are streamed and stop above 1 GiB.
#pragma once

#include <cstdint>

#include "qzfastobjects/serialization.h"

namespace qz {

struct Compression {
  uint8_t compressed = 0;  // 0 or 1
  uint8_t dictionary = 0;  // 0 or 1
  uint8_t algorithm = 0;   // 0..15
  uint8_t level = 0;       // 0..3

  static Compression zstd(uint8_t level) { return {1, 0, 0, level}; }
  static Compression from_byte(uint8_t b) {
    return {static_cast<uint8_t>(b >> 7), static_cast<uint8_t>((b >> 6) & 1), static_cast<uint8_t>((b >> 2) & 0x0f),
            static_cast<uint8_t>(b & 3)};
  }
  // TooLarge when a field does not fit its bits.
  WireResult<uint8_t> to_byte() const;
  bool operator==(const Compression&) const = default;
};

inline constexpr uint64_t kOneShotLimit = 8ull << 20;     // 8 MiB
inline constexpr uint64_t kStreamOutputLimit = 1ull << 30;  // 1 GiB

// The body to store: a copy of body when the compressed flag is clear.
// Invalid "pretrained map compression not implemented", "unknown
// compression algorithm code", "unknown compression level code" or "zstd
// compression failed".
WireResult<Bytes> compress(ByteView body, const Compression& c);

// Decompresses a stored zstd body. Invalid "zstd decompression failed" for
// any failure (including output above the limit), or "zstd dctx init".
WireResult<Bytes> decompress(ByteView stored);
// The same with another limit on streamed output (for tests).
WireResult<Bytes> decompress_bounded(ByteView stored, uint64_t one_shot_limit, uint64_t stream_limit);

}  // namespace qz
