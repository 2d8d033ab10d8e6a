// Varint writers and WireError texts.
#include "qzfastobjects/coding.h"

namespace qz {

// Truncated and TooLarge have fixed texts; Invalid leaves the switch and appends the stored
// message, so an empty message yields just the prefix.
std::string WireError::display() const {
  switch (kind) {
    case Kind::Truncated: return "truncated wire buffer";
    case Kind::TooLarge: return "value too large for wire encoding";
    case Kind::Invalid: break;
  }
  return std::string("invalid wire data: ") + message;
}

// Renders the kind in enum-variant style; only Invalid carries a payload, quoted inside
// parentheses, e.g. Invalid("bad utf-8").
std::string WireError::variant_form() const {
  switch (kind) {
    case Kind::Truncated: return "Truncated";
    case Kind::TooLarge: return "TooLarge";
    case Kind::Invalid: break;
  }
  return std::string("Invalid(\"") + message + "\")";
}

// wire_varint_length returns 0 when v fits none of the forms. Otherwise its length goes to
// wire_varint_encode_as, which checks the range again.
WireStatus wire_varint_encode(uint64_t v, Bytes& out) {
  const size_t len = wire_varint_length(v);
  if (len == 0) return WireError::too_large();
  return wire_varint_encode_as(v, len, out);
}

// The top two bits of the first byte give the length (00 for 2 bytes, 01 for 3, 10 for 5, 11 for
// 8), leaving 14, 22, 38 or 62 value bits. Example: v = 0x12345 with len 3 gives 0x41 0x23 0x45. A
// value too wide for the requested length is TooLarge, not truncated.
WireStatus wire_varint_encode_as(uint64_t v, size_t len, Bytes& out) {
  switch (len) {
    case 2:
      if (v > 0x3fff) return WireError::too_large();
      append_be16(out, static_cast<uint16_t>(v));
      return {};
    case 3:
      if (v > 0x3fffff) return WireError::too_large();
      out.push_back(static_cast<uint8_t>(0x40 | v >> 16));
      append_be16(out, static_cast<uint16_t>(v));
      return {};
    case 5:
      if (v > 0x3fffffffffull) return WireError::too_large();
      out.push_back(static_cast<uint8_t>(0x80 | v >> 32));
      append_be32(out, static_cast<uint32_t>(v));
      return {};
    case 8:
      if (v > kMaxVarint) return WireError::too_large();
      append_be64(out, v | uint64_t{0xc0} << 56);
      return {};
    default:
      return WireError::invalid("wire varint length must be 2, 3, 5 or 8");
  }
}

// QUIC-style varint: prefix 00/01/10/11 selects 1/2/4/8 bytes with 6/14/30/62 value bits. Example:
// 300 needs 2 bytes and is written as 0x41 0x2c. Any other length from quic_varint_length is
// reported as TooLarge.
WireStatus quic_varint_encode(uint64_t v, Bytes& out) {
  switch (quic_varint_length(v)) {
    case 1: out.push_back(static_cast<uint8_t>(v)); return {};
    case 2: append_be16(out, static_cast<uint16_t>(0x4000 | v)); return {};
    case 4: append_be32(out, static_cast<uint32_t>(0x80000000u | v)); return {};
    case 8: append_be64(out, v | uint64_t{0xc0} << 56); return {};
    default: return WireError::too_large();
  }
}

}  // namespace qz
