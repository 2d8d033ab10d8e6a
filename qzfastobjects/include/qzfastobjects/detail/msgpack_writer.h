// The one MessagePack byte table for writing: the shortest header of each
// kind, written into raw memory so that a packer with its own buffer (the
// Python face) and msgpack_write (std::vector) emit the same bytes without
// a call per value.
//
// Each put_* writes at p, which must have room for kMaxPut bytes, and
// returns the end of what it wrote, or null (nothing meaningful written)
// when the value has no MessagePack form: a length above 2^32-1, a negative
// ext type, nanoseconds of 10^9 or more. Floats are always float64.
#pragma once

#include <cstdint>
#include <cstring>

#include "qzfastobjects/coding.h"

namespace qz::detail {

inline constexpr size_t kMaxPut = 15;  // the longest: timestamp 96

inline uint8_t* put_nil(uint8_t* p) { *p = 0xc0; return p + 1; }
inline uint8_t* put_bool(uint8_t* p, bool b) { *p = b ? 0xc3 : 0xc2; return p + 1; }

inline uint8_t* put_uint(uint8_t* p, uint64_t v) {
  if (v <= 0x7f) {
    *p = static_cast<uint8_t>(v);
    return p + 1;
  }
  if (v <= 0xff) {
    p[0] = 0xcc, p[1] = static_cast<uint8_t>(v);
    return p + 2;
  }
  if (v <= 0xffff) {
    p[0] = 0xcd;
    store_be16(p + 1, static_cast<uint16_t>(v));
    return p + 3;
  }
  if (v <= 0xffffffffull) {
    p[0] = 0xce;
    store_be32(p + 1, static_cast<uint32_t>(v));
    return p + 5;
  }
  p[0] = 0xcf;
  store_be64(p + 1, v);
  return p + 9;
}

inline uint8_t* put_int(uint8_t* p, int64_t v) {
  if (v >= 0) return put_uint(p, static_cast<uint64_t>(v));
  if (v >= -32) {
    *p = static_cast<uint8_t>(v);
    return p + 1;
  }
  if (v >= -128) {
    p[0] = 0xd0, p[1] = static_cast<uint8_t>(v);
    return p + 2;
  }
  if (v >= -32768) {
    p[0] = 0xd1;
    store_be16(p + 1, static_cast<uint16_t>(v));
    return p + 3;
  }
  if (v >= INT32_MIN) {
    p[0] = 0xd2;
    store_be32(p + 1, static_cast<uint32_t>(v));
    return p + 5;
  }
  p[0] = 0xd3;
  store_be64(p + 1, static_cast<uint64_t>(v));
  return p + 9;
}

inline uint8_t* put_float64(uint8_t* p, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  p[0] = 0xcb;
  store_be64(p + 1, bits);
  return p + 9;
}

// A length header: fix (when fix_max > 0 and n <= fix_max), then 8/16/32-bit
// markers (m8 == 0 means no 8-bit form).
inline uint8_t* put_length(uint8_t* p, size_t n, uint8_t fix_base, size_t fix_max, uint8_t m8, uint8_t m16,
                           uint8_t m32) {
  if (fix_max && n <= fix_max) {
    *p = static_cast<uint8_t>(fix_base | n);
    return p + 1;
  }
  if (m8 && n <= 0xff) {
    p[0] = m8, p[1] = static_cast<uint8_t>(n);
    return p + 2;
  }
  if (n <= 0xffff) {
    p[0] = m16;
    store_be16(p + 1, static_cast<uint16_t>(n));
    return p + 3;
  }
  if (n <= 0xffffffffull) {
    p[0] = m32;
    store_be32(p + 1, static_cast<uint32_t>(n));
    return p + 5;
  }
  return nullptr;
}

inline uint8_t* put_str_header(uint8_t* p, size_t n) { return put_length(p, n, 0xa0, 31, 0xd9, 0xda, 0xdb); }
inline uint8_t* put_bin_header(uint8_t* p, size_t n) { return put_length(p, n, 0, 0, 0xc4, 0xc5, 0xc6); }
inline uint8_t* put_array_header(uint8_t* p, size_t n) { return put_length(p, n, 0x90, 15, 0, 0xdc, 0xdd); }
inline uint8_t* put_map_header(uint8_t* p, size_t n) { return put_length(p, n, 0x80, 15, 0, 0xde, 0xdf); }

// The header of an ext value of n data bytes (the fixext forms for 1, 2, 4,
// 8 and 16), type byte included.
inline uint8_t* put_ext_header(uint8_t* p, int8_t type, size_t n) {
  if (type < 0) return nullptr;
  switch (n) {
    case 1: *p++ = 0xd4; break;
    case 2: *p++ = 0xd5; break;
    case 4: *p++ = 0xd6; break;
    case 8: *p++ = 0xd7; break;
    case 16: *p++ = 0xd8; break;
    default:
      if (n <= 0xff) {
        p[0] = 0xc7, p[1] = static_cast<uint8_t>(n), p += 2;
      } else if (n <= 0xffff) {
        p[0] = 0xc8;
        store_be16(p + 1, static_cast<uint16_t>(n));
        p += 3;
      } else if (n <= 0xffffffffull) {
        p[0] = 0xc9;
        store_be32(p + 1, static_cast<uint32_t>(n));
        p += 5;
      } else {
        return nullptr;
      }
  }
  *p = static_cast<uint8_t>(type);
  return p + 1;
}

// Ext type -1 in its shortest form: 32-bit seconds when they fit and there
// are no nanoseconds, 34-bit seconds with 30-bit nanoseconds, else 96 bits.
inline uint8_t* put_timestamp(uint8_t* p, int64_t s, uint32_t ns) {
  if (ns >= 1000000000u) return nullptr;
  const uint64_t us = static_cast<uint64_t>(s);
  if (us >= (uint64_t{1} << 34)) {
    p[0] = 0xc7, p[1] = 0x0c, p[2] = 0xff;
    store_be32(p + 3, ns);
    store_be64(p + 7, us);
    return p + 15;
  }
  if (ns == 0 && us <= 0xffffffffull) {
    p[0] = 0xd6, p[1] = 0xff;
    store_be32(p + 2, static_cast<uint32_t>(us));
    return p + 6;
  }
  p[0] = 0xd7, p[1] = 0xff;
  store_be64(p + 2, (uint64_t{ns} << 34) | us);
  return p + 10;
}

}  // namespace qz::detail
