// The one MessagePack reader, driven by a sink so that the same marker table
// builds MsgValue trees (serialization.cc) and other object models (the
// Python face) without a second decoder.
//
// The reader never recurses: it keeps one counter per open container on a
// fixed array of kMaxOpenContainers entries, and it checks every length
// against the bytes that remain before handing a view to the sink.
//
// Sink interface (each call returns false to stop the read):
//   nil() boolean(b) int64(i) uint64(u)  [u >= 2^63 only]  float64(d)
//   str(const char*, n) bin(const uint8_t*, n) timestamp(s, ns)
//   ext(int8_t type, const uint8_t*, n)
//   begin_array(n, reserve) begin_map(n, reserve)  [n > 0; reserve is n
//   bounded by kMaxReserve and by what the remaining input can hold (one
//   byte per element, two per pair), so a sink may allocate it as is]
//   empty_array() empty_map() end_container()
// A sink that defines `static constexpr bool kChecksUtf8 = true` receives
// strings unchecked and reports a bad one by returning false from str()
// with utf8_failed() true.
#pragma once

#include <cstdint>
#include <cstring>

#include "qzfastobjects/coding.h"

namespace qz::detail {

// ASCII check without a call or a byte loop for the short strings that
// dominate keys and text values; the full check runs only on a high bit.
inline bool is_ascii(const uint8_t* p, size_t n) {
  if (n >= 8) {
    uint64_t acc = 0, w;
    for (size_t i = 0; i + 8 <= n; i += 8) std::memcpy(&w, p + i, 8), acc |= w;
    std::memcpy(&w, p + n - 8, 8);
    return ((acc | w) & 0x8080808080808080ull) == 0;
  }
  if (n >= 4) {
    uint32_t a, b;
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + n - 4, 4);
    return ((a | b) & 0x80808080u) == 0;
  }
  uint32_t acc = 0;
  for (size_t i = 0; i < n; ++i) acc |= p[i];
  return acc < 0x80;
}
inline bool utf8_ok(const uint8_t* p, size_t n) { return is_ascii(p, n) || is_valid_utf8(p, n); }

struct ReadOutcome {
  enum class Stop : uint8_t { Ok, Error, Sink };
  Stop stop;
  DecodeError error;
};

template <class Sink>
constexpr bool sink_checks_utf8() {
  if constexpr (requires { Sink::kChecksUtf8; }) return Sink::kChecksUtf8;
  else return false;
}

template <class Sink>
ReadOutcome read_one(ByteView in, size_t& pos, DecodeOptions opt, Sink& sink) {
  using Stop = ReadOutcome::Stop;
  const uint8_t* p = in.data() + pos;
  const uint8_t* const end = in.data() + in.size();
  // Elements still due in the innermost open container stay in `left`; the
  // counts of the containers around it wait in `outer`.
  uint64_t outer[kMaxOpenContainers];
  uint64_t left = 0;
  uint32_t depth = 0;
  auto fail = [](DecodeError e) { return ReadOutcome{Stop::Error, e}; };
  constexpr ReadOutcome kSinkStop{Stop::Sink, DecodeError::Truncated};
  // Container reservations: the declared count, capped, and never more
  // elements than the remaining bytes could encode.
  auto reserve_for = [&](uint64_t n, size_t min_size) {
    const uint64_t fit = static_cast<uint64_t>(end - p) / min_size;
    uint64_t r = n < fit ? n : fit;
    return static_cast<uint32_t>(r < kMaxReserve ? r : kMaxReserve);
  };

  for (;;) {
    if (p == end) return fail(DecodeError::Truncated);
    const uint8_t m = *p++;
    const size_t avail = static_cast<size_t>(end - p);
    uint64_t len = 0;
    uint8_t ext_type = 0;

    // Fix forms first: they are most values in practice.
    if (m <= 0x7f) {
      if (!sink.int64(m)) return kSinkStop;
      goto complete;
    }
    if (m >= 0xa0 && m <= 0xbf) {
      len = m & 0x1f;
      goto str;
    }
    if (m >= 0xe0) {
      if (!sink.int64(static_cast<int8_t>(m))) return kSinkStop;
      goto complete;
    }
    if (m <= 0x8f) {
      len = m & 0x0f;
      goto map;
    }
    if (m <= 0x9f) {
      len = m & 0x0f;
      goto arr;
    }
    {
      bool sunk;
      switch (m) {
        case 0xc0: sunk = sink.nil(); break;
        case 0xc1: return fail(DecodeError::ReservedMarker);
        case 0xc2: sunk = sink.boolean(false); break;
        case 0xc3: sunk = sink.boolean(true); break;
        case 0xc4: if (avail < 1) return fail(DecodeError::Truncated); len = p[0], p += 1; goto bin;
        case 0xc5: if (avail < 2) return fail(DecodeError::Truncated); len = load_be16(p), p += 2; goto bin;
        case 0xc6: if (avail < 4) return fail(DecodeError::Truncated); len = load_be32(p), p += 4; goto bin;
        case 0xc7: if (avail < 2) return fail(DecodeError::Truncated); len = p[0], ext_type = p[1], p += 2; goto ext;
        case 0xc8: if (avail < 3) return fail(DecodeError::Truncated); len = load_be16(p), ext_type = p[2], p += 3; goto ext;
        case 0xc9: if (avail < 5) return fail(DecodeError::Truncated); len = load_be32(p), ext_type = p[4], p += 5; goto ext;
        case 0xca: {
          if (avail < 4) return fail(DecodeError::Truncated);
          const uint32_t bits = load_be32(p);
          float f;
          std::memcpy(&f, &bits, 4);
          p += 4;
          sunk = sink.float64(static_cast<double>(f));
          break;
        }
        case 0xcb: {
          if (avail < 8) return fail(DecodeError::Truncated);
          const uint64_t bits = load_be64(p);
          double d;
          std::memcpy(&d, &bits, 8);
          p += 8;
          sunk = sink.float64(d);
          break;
        }
        case 0xcc: if (avail < 1) return fail(DecodeError::Truncated); sunk = sink.int64(p[0]); p += 1; break;
        case 0xcd: if (avail < 2) return fail(DecodeError::Truncated); sunk = sink.int64(load_be16(p)); p += 2; break;
        case 0xce: if (avail < 4) return fail(DecodeError::Truncated); sunk = sink.int64(load_be32(p)); p += 4; break;
        case 0xcf: {
          if (avail < 8) return fail(DecodeError::Truncated);
          const uint64_t u = load_be64(p);
          p += 8;
          sunk = u < (uint64_t{1} << 63) ? sink.int64(static_cast<int64_t>(u)) : sink.uint64(u);
          break;
        }
        case 0xd0: if (avail < 1) return fail(DecodeError::Truncated); sunk = sink.int64(static_cast<int8_t>(p[0])); p += 1; break;
        case 0xd1: if (avail < 2) return fail(DecodeError::Truncated); sunk = sink.int64(static_cast<int16_t>(load_be16(p))); p += 2; break;
        case 0xd2: if (avail < 4) return fail(DecodeError::Truncated); sunk = sink.int64(static_cast<int32_t>(load_be32(p))); p += 4; break;
        case 0xd3: if (avail < 8) return fail(DecodeError::Truncated); sunk = sink.int64(static_cast<int64_t>(load_be64(p))); p += 8; break;
        case 0xd4: case 0xd5: case 0xd6: case 0xd7: case 0xd8:
          if (avail < 1) return fail(DecodeError::Truncated);
          len = uint64_t{1} << (m - 0xd4), ext_type = p[0], p += 1;
          goto ext;
        case 0xd9: if (avail < 1) return fail(DecodeError::Truncated); len = p[0], p += 1; goto str;
        case 0xda: if (avail < 2) return fail(DecodeError::Truncated); len = load_be16(p), p += 2; goto str;
        case 0xdb: if (avail < 4) return fail(DecodeError::Truncated); len = load_be32(p), p += 4; goto str;
        case 0xdc: if (avail < 2) return fail(DecodeError::Truncated); len = load_be16(p), p += 2; goto arr;
        case 0xdd: if (avail < 4) return fail(DecodeError::Truncated); len = load_be32(p), p += 4; goto arr;
        case 0xde: if (avail < 2) return fail(DecodeError::Truncated); len = load_be16(p), p += 2; goto map;
        case 0xdf: if (avail < 4) return fail(DecodeError::Truncated); len = load_be32(p), p += 4; goto map;
        default: return fail(DecodeError::ReservedMarker);  // unreachable: every marker is covered
      }
      if (!sunk) return kSinkStop;
      goto complete;
    }

  str:
    if (static_cast<uint64_t>(end - p) < len) return fail(DecodeError::Truncated);
    if (opt.raw_strings) {
      if (!sink.bin(p, static_cast<size_t>(len))) return kSinkStop;
    } else if constexpr (sink_checks_utf8<Sink>()) {
      if (!sink.str(reinterpret_cast<const char*>(p), static_cast<size_t>(len)))
        return sink.utf8_failed() ? fail(DecodeError::InvalidUtf8) : kSinkStop;
    } else {
      if (!utf8_ok(p, static_cast<size_t>(len))) return fail(DecodeError::InvalidUtf8);
      if (!sink.str(reinterpret_cast<const char*>(p), static_cast<size_t>(len))) return kSinkStop;
    }
    p += len;
    goto complete;

  bin:
    if (static_cast<uint64_t>(end - p) < len) return fail(DecodeError::Truncated);
    if (!sink.bin(p, static_cast<size_t>(len))) return kSinkStop;
    p += len;
    goto complete;

  ext: {
    if (static_cast<uint64_t>(end - p) < len) return fail(DecodeError::Truncated);
    bool sunk;
    if (ext_type == 0xff) {
      // Nanoseconds of 10^9 or more are not a time; refusing them here
      // keeps every decoded value encodable.
      int64_t s;
      uint32_t ns;
      if (len == 4) {
        s = load_be32(p), ns = 0;
      } else if (len == 8) {
        const uint64_t w = load_be64(p);
        ns = static_cast<uint32_t>(w >> 34), s = static_cast<int64_t>(w & ((uint64_t{1} << 34) - 1));
      } else if (len == 12) {
        ns = load_be32(p), s = static_cast<int64_t>(load_be64(p + 4));
      } else {
        return fail(DecodeError::BadTimestamp);
      }
      if (ns >= 1000000000u) return fail(DecodeError::BadTimestamp);
      sunk = sink.timestamp(s, ns);
    } else if (ext_type >= 0x80) {
      return fail(DecodeError::NegativeExtType);
    } else if (opt.raw_ext && ((ext_type >= 17 && ext_type <= 27) || ext_type == 29)) {
      sunk = sink.bin(p, static_cast<size_t>(len));
    } else {
      sunk = sink.ext(static_cast<int8_t>(ext_type), p, static_cast<size_t>(len));
    }
    if (!sunk) return kSinkStop;
    p += len;
    goto complete;
  }

  arr:
    if (len == 0) {
      if (!sink.empty_array()) return kSinkStop;
      goto complete;
    }
    if (depth == kMaxOpenContainers) return fail(DecodeError::DepthLimit);
    if (!sink.begin_array(static_cast<uint32_t>(len), reserve_for(len, 1))) return kSinkStop;
    outer[depth++] = left;
    left = len;
    continue;

  map:
    if (len == 0) {
      if (!sink.empty_map()) return kSinkStop;
      goto complete;
    }
    if (depth == kMaxOpenContainers) return fail(DecodeError::DepthLimit);
    if (!sink.begin_map(static_cast<uint32_t>(len), reserve_for(len, 2))) return kSinkStop;
    outer[depth++] = left;
    left = 2 * len;
    continue;

  complete:
    // A value is complete: it may complete its container, and so on up.
    for (;;) {
      if (depth == 0) {
        pos = static_cast<size_t>(p - in.data());
        return {Stop::Ok, DecodeError::Truncated};
      }
      if (--left != 0) break;
      left = outer[--depth];
      if (!sink.end_container()) return kSinkStop;
    }
  }
}

}  // namespace qz::detail
