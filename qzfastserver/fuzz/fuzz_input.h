// Helpers shared by the server's fuzz targets: a reader that turns the
// fuzzer's bytes into choices (an exhausted input reads as zeros, so every
// prefix of an input is itself a meaningful input) and an entropy source
// whose bytes are fixed, so that one input always takes the same path.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "qzfastserver/qz_crypto.h"

namespace qz::fuzz {

class Input {
 public:
  explicit Input(std::span<const uint8_t> in) : in_(in) {}

  uint8_t u8() { return pos_ < in_.size() ? in_[pos_++] : 0; }
  uint16_t be16() {
    const uint16_t hi = u8();
    return static_cast<uint16_t>(hi << 8 | u8());
  }
  uint64_t be64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | u8();
    return v;
  }
  // Up to n bytes: fewer when the input ends first.
  std::span<const uint8_t> bytes(size_t n) {
    n = std::min(n, remaining());
    auto v = in_.subspan(pos_, n);
    pos_ += n;
    return v;
  }
  std::span<const uint8_t> rest() { return bytes(remaining()); }
  size_t remaining() const { return in_.size() - pos_; }
  bool at_end() const { return pos_ == in_.size(); }

 private:
  std::span<const uint8_t> in_;
  size_t pos_ = 0;
};

// splitmix64 from a fixed start: a deterministic EntropySource. Each call
// of source() starts a fresh sequence.
inline EntropySource pinned_entropy(uint64_t seed) {
  return [state = seed](std::span<uint8_t> out) mutable {
    for (uint8_t& b : out) {
      state += 0x9e3779b97f4a7c15ull;
      uint64_t z = state;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
      b = static_cast<uint8_t>(z ^ (z >> 31));
    }
  };
}

inline std::vector<uint8_t> filled(size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }

}  // namespace qz::fuzz
