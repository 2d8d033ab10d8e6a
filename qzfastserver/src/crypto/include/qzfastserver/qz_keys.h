// Key identifiers and 32-byte KDC/session keys. Keys wipe themselves and
// are never formatted for output.
#pragma once

#include <openssl/crypto.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>

namespace qz {

struct KeyId {
  uint8_t key_type = 0;
  uint64_t id = 0;  // at most 7 bytes on the wire
  bool operator==(const KeyId&) const = default;
};

struct KeyIdHash {
  size_t operator()(const KeyId& k) const {
    return std::hash<uint64_t>()(k.id * 0x9E3779B97F4A7C15ull ^ k.key_type);
  }
};

inline constexpr size_t kKeyLen = 32;

// Move-only so that every copy of a key is a visible clone(); a moved-from
// key is zero.
class Key32 {
 public:
  Key32() { bytes_.fill(0); }
  explicit Key32(std::span<const uint8_t, kKeyLen> src) { std::memcpy(bytes_.data(), src.data(), kKeyLen); }
  Key32(Key32&& o) noexcept : bytes_(o.bytes_) { o.wipe(); }
  Key32& operator=(Key32&& o) noexcept {
    if (this != &o) {
      bytes_ = o.bytes_;
      o.wipe();
    }
    return *this;
  }
  Key32(const Key32&) = delete;
  Key32& operator=(const Key32&) = delete;
  ~Key32() { wipe(); }

  Key32 clone() const { return Key32(span()); }
  std::span<const uint8_t, kKeyLen> span() const { return bytes_; }
  const uint8_t* data() const { return bytes_.data(); }
  bool operator==(const Key32& o) const { return CRYPTO_memcmp(bytes_.data(), o.bytes_.data(), kKeyLen) == 0; }

 private:
  void wipe() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

  std::array<uint8_t, kKeyLen> bytes_;
};

}  // namespace qz
