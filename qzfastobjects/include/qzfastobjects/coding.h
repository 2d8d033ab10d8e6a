// Integer coding shared by every binary format of the library: big-endian
// fixed-width fields, the two variable-length integers, the WireError that
// their readers return, and ByteReader, the bounded cursor parsers walk
// fields with.
//
// Format rules enforced here:
// - every multi-byte integer is big-endian, including the bytes that follow
//   a varint's first byte;
// - the wire varint is 2, 3, 5 or 8 bytes, chosen by the top two bits of the
//   first byte (00, 01, 10, 11); the remaining 14, 22, 38 or 62 bits hold
//   the value, so it reaches 2^62-1. There is no one-byte form;
// - the QUIC variable-length integer is 1, 2, 4 or 8 bytes by the same two
//   bits (6, 14, 30 or 62 value bits), also up to 2^62-1;
// - the two encodings share the prefix bits but not the lengths, so each
//   field is read with the one its format names and never with the other:
//   0x40 0x05 is a whole QUIC integer (5) but a cut wire varint;
// - encoders write the shortest form and refuse values above 2^62-1
//   (TooLarge); decoders also take wider forms ("40 00 05" reads as 5);
// - readers look only at the bytes of the span they are given: a field that
//   runs past its end is Truncated and nothing beyond it is read.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qzfastobjects/result.h"

namespace qz {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView as_view(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
inline std::string_view as_text(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Error of every binary format. Invalid carries a static message.
struct WireError {
  enum class Kind : uint8_t { Truncated, TooLarge, Invalid };
  Kind kind = Kind::Invalid;
  const char* message = "";

  static WireError truncated() { return {Kind::Truncated, ""}; }
  static WireError too_large() { return {Kind::TooLarge, ""}; }
  static WireError invalid(const char* msg) { return {Kind::Invalid, msg}; }

  // "truncated wire buffer", "value too large for wire encoding" or
  // "invalid wire data: <message>".
  std::string display() const;
  // Truncated, TooLarge or Invalid("<message>").
  std::string variant_form() const;
  bool operator==(const WireError& o) const {
    return kind == o.kind && (kind != Kind::Invalid || std::strcmp(message, o.message) == 0);
  }
};

template <class T>
using WireResult = Result<T, WireError>;
using WireStatus = Result<void, WireError>;

// ---- Big-endian fields ----------------------------------------------------
// Through memcpy, so any alignment is fine and the compiler emits one load
// or store plus a byte swap. The caller guarantees the bytes exist.
inline uint16_t load_be16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap16(v);
  return v;
}
inline uint32_t load_be32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  return v;
}
inline uint64_t load_be64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

inline void store_be16(uint8_t* p, uint16_t v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap16(v);
  std::memcpy(p, &v, 2);
}
inline void store_be32(uint8_t* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}
inline void store_be64(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

inline void append_be16(Bytes& out, uint16_t v) {
  uint8_t b[2];
  store_be16(b, v);
  out.insert(out.end(), b, b + 2);
}
inline void append_be32(Bytes& out, uint32_t v) {
  uint8_t b[4];
  store_be32(b, v);
  out.insert(out.end(), b, b + 4);
}
inline void append_be64(Bytes& out, uint64_t v) {
  uint8_t b[8];
  store_be64(b, v);
  out.insert(out.end(), b, b + 8);
}

// ---- Variable-length integers ---------------------------------------------
inline constexpr uint64_t kMaxVarint = (uint64_t{1} << 62) - 1;

struct VarintRead {
  uint64_t value;
  size_t used;  // bytes the encoding took
};

// Bytes of the shortest wire varint for v (2, 3, 5 or 8); 0 above kMaxVarint.
constexpr size_t wire_varint_length(uint64_t v) {
  if (v <= 0x3fff) return 2;
  if (v <= 0x3fffff) return 3;
  if (v <= 0x3fffffffffull) return 5;
  if (v <= kMaxVarint) return 8;
  return 0;
}

// Appends v in its shortest form. TooLarge above kMaxVarint, out unchanged.
WireStatus wire_varint_encode(uint64_t v, Bytes& out);
// Appends v in the form of exactly len bytes (2, 3, 5 or 8), for a format
// that needs a wider form than the shortest. TooLarge when v does not fit
// that form; Invalid for any other len. out is unchanged on failure.
WireStatus wire_varint_encode_as(uint64_t v, size_t len, Bytes& out);

// Reads one wire varint at the start of in; Truncated when in is shorter
// than the form its first byte announces.
inline WireResult<VarintRead> wire_varint_decode(ByteView in) {
  if (in.empty()) return WireError::truncated();
  const uint8_t* p = in.data();
  const uint64_t top = p[0] & 0x3f;
  switch (p[0] >> 6) {
    case 0:
      if (in.size() < 2) return WireError::truncated();
      return VarintRead{load_be16(p) & 0x3fffu, 2};
    case 1:
      if (in.size() < 3) return WireError::truncated();
      return VarintRead{top << 16 | load_be16(p + 1), 3};
    case 2:
      if (in.size() < 5) return WireError::truncated();
      return VarintRead{top << 32 | load_be32(p + 1), 5};
    default:
      if (in.size() < 8) return WireError::truncated();
      return VarintRead{load_be64(p) & kMaxVarint, 8};
  }
}

// Bytes of the QUIC integer for v (1, 2, 4 or 8); 0 above kMaxVarint.
constexpr size_t quic_varint_length(uint64_t v) {
  if (v <= 0x3f) return 1;
  if (v <= 0x3fff) return 2;
  if (v <= 0x3fffffff) return 4;
  if (v <= kMaxVarint) return 8;
  return 0;
}

// Appends v in its shortest form. TooLarge above kMaxVarint, out unchanged.
WireStatus quic_varint_encode(uint64_t v, Bytes& out);

// Reads one QUIC integer at the start of in; Truncated when in is shorter
// than the form its first byte announces.
inline WireResult<VarintRead> quic_varint_decode(ByteView in) {
  if (in.empty()) return WireError::truncated();
  const uint8_t* p = in.data();
  switch (p[0] >> 6) {
    case 0:
      return VarintRead{p[0], 1};
    case 1:
      if (in.size() < 2) return WireError::truncated();
      return VarintRead{load_be16(p) & 0x3fffu, 2};
    case 2:
      if (in.size() < 4) return WireError::truncated();
      return VarintRead{load_be32(p) & 0x3fffffffu, 4};
    default:
      if (in.size() < 8) return WireError::truncated();
      return VarintRead{load_be64(p) & kMaxVarint, 8};
  }
}

// ---- ByteReader -----------------------------------------------------------
// A cursor over one span. Each read returns the field and moves past it, or
// returns Truncated when fewer bytes remain than the field needs and leaves
// the cursor where it was. The span must outlive the reader and the views
// it hands out.
class ByteReader {
 public:
  explicit ByteReader(ByteView in) : in_(in) {}

  size_t position() const { return pos_; }  // bytes read so far
  size_t remaining() const { return in_.size() - pos_; }
  bool at_end() const { return pos_ == in_.size(); }
  ByteView rest() const { return in_.subspan(pos_); }  // the unread bytes, not consumed

  WireResult<uint8_t> u8() {
    if (at_end()) return WireError::truncated();
    return in_[pos_++];
  }
  WireResult<uint16_t> be16() {
    if (remaining() < 2) return WireError::truncated();
    const uint16_t v = load_be16(in_.data() + pos_);
    pos_ += 2;
    return v;
  }
  WireResult<uint32_t> be32() {
    if (remaining() < 4) return WireError::truncated();
    const uint32_t v = load_be32(in_.data() + pos_);
    pos_ += 4;
    return v;
  }
  WireResult<uint64_t> be64() {
    if (remaining() < 8) return WireError::truncated();
    const uint64_t v = load_be64(in_.data() + pos_);
    pos_ += 8;
    return v;
  }
  // The next n bytes as a view into the span. n is 64-bit so that a length
  // read from the wire is checked before any narrowing.
  WireResult<ByteView> bytes(uint64_t n) {
    if (remaining() < n) return WireError::truncated();
    const ByteView v = in_.subspan(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return v;
  }
  WireResult<uint64_t> wire_varint() { return varint(wire_varint_decode(rest())); }
  WireResult<uint64_t> quic_varint() { return varint(quic_varint_decode(rest())); }

 private:
  WireResult<uint64_t> varint(const WireResult<VarintRead>& r) {
    if (!r) return r.error();
    pos_ += r->used;
    return r->value;
  }

  ByteView in_;
  size_t pos_ = 0;  // <= in_.size()
};

}  // namespace qz
