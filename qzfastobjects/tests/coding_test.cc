/*
 * Checks the byte coding layer: fixed u8 and big-endian 16/32/64-bit fields, two variable-length
 * integer formats ("wire" and "quic"), and ByteReader. One table of values and their exact hex
 * drives the write, read and cut tests. Every case wraps its field in guard bytes, so each test
 * proves that writers append to what is there, that readers stop after their field, and that a
 * failed read leaves the position unchanged. Further tests cover values above kMaxVarint,
 * non-minimal forms, encoding in a chosen length, byte views and error texts.
 */
#include "qzfastobjects/coding.h"

#include <gtest/gtest.h>

#include <limits>

#include "test_util.h"

namespace qz {
namespace {

using test::hex;
using test::to_hex;

// Picks which ByteReader method read() calls for a table entry.
enum class Field { U8, Be16, Be32, Be64, Wire, Quic };

const char* name(Field f) {
  switch (f) {
    case Field::U8: return "u8";
    case Field::Be16: return "be16";
    case Field::Be32: return "be32";
    case Field::Be64: return "be64";
    case Field::Wire: return "wire varint";
    case Field::Quic: return "quic varint";
  }
  return "?";
}

// Turns a narrower reader result into uint64_t and passes any error on, so one table can hold
// every width.
template <class T>
WireResult<uint64_t> widen(const WireResult<T>& r) {
  if (!r) return r.error();
  return uint64_t{*r};
}

// Maps a Field to its reader call; the fallback after the switch returns an invalid error.
WireResult<uint64_t> read(ByteReader& r, Field f) {
  switch (f) {
    case Field::U8: return widen(r.u8());
    case Field::Be16: return widen(r.be16());
    case Field::Be32: return widen(r.be32());
    case Field::Be64: return widen(r.be64());
    case Field::Wire: return r.wire_varint();
    case Field::Quic: return r.quic_varint();
  }
  return WireError::invalid("unknown field");
}

struct Encoding {
  Field field;
  uint64_t value;
  const char* hex;
};

// Every form of both varints at its limits and at the first value that
// needs the next form, and fixed fields whose bytes all differ.
constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
// Wire forms here take 2, 3, 5 or 8 bytes and quic forms 1, 2, 4 or 8. Each pair of neighbouring
// rows is the largest value of a form and the first value that needs the next one, e.g. wire
// 0x3fff fits two bytes while 0x4000 takes three.
const Encoding kEncodings[] = {
    {Field::U8, 0x00, "00"},
    {Field::U8, 0xff, "ff"},
    {Field::Be16, 0x0102, "0102"},
    {Field::Be16, 0xfffe, "fffe"},
    {Field::Be32, 0x01020304, "01020304"},
    {Field::Be32, 0x80000001, "80000001"},
    {Field::Be64, 0x0102030405060708, "0102030405060708"},
    {Field::Be64, 0xfedcba9876543210, "fedcba9876543210"},
    {Field::Be64, kMaxU64, "ffffffffffffffff"},
    {Field::Wire, 0, "0000"},
    {Field::Wire, 0x3fff, "3fff"},
    {Field::Wire, 0x4000, "404000"},
    {Field::Wire, 0x3fffff, "7fffff"},
    {Field::Wire, 0x400000, "8000400000"},
    {Field::Wire, (uint64_t{1} << 38) - 1, "bfffffffff"},
    {Field::Wire, uint64_t{1} << 38, "c000004000000000"},
    {Field::Wire, kMaxVarint, "ffffffffffffffff"},
    {Field::Quic, 0, "00"},
    {Field::Quic, 63, "3f"},
    {Field::Quic, 64, "4040"},
    {Field::Quic, 0x3fff, "7fff"},
    {Field::Quic, 0x4000, "80004000"},
    {Field::Quic, (uint64_t{1} << 30) - 1, "bfffffff"},
    {Field::Quic, uint64_t{1} << 30, "c000000040000000"},
    {Field::Quic, kMaxVarint, "ffffffffffffffff"},
};

// The trace label is the field name plus its expected hex, e.g. "be16 0102".
std::string label(const Encoding& e) { return std::string(name(e.field)) + " " + e.hex; }

// out starts with 0xaa, so the expected text is "aa" plus the field. U8 rows are skipped here. The
// varint length functions must agree with the number of bytes written.
TEST(Coding, WritesEachFormByteExact) {
  for (const auto& e : kEncodings) {
    SCOPED_TRACE(label(e));
    const Bytes want = hex(e.hex);
    Bytes out{0xaa};  // appends after what is there
    uint8_t buf[9] = {};
    switch (e.field) {
      case Field::U8: continue;
      case Field::Be16:
        append_be16(out, static_cast<uint16_t>(e.value));
        store_be16(buf + 1, static_cast<uint16_t>(e.value));  // unaligned on purpose
        break;
      case Field::Be32:
        append_be32(out, static_cast<uint32_t>(e.value));
        store_be32(buf + 1, static_cast<uint32_t>(e.value));
        break;
      case Field::Be64:
        append_be64(out, e.value);
        store_be64(buf + 1, e.value);
        break;
      case Field::Wire:
        ASSERT_TRUE(wire_varint_encode(e.value, out).ok());
        EXPECT_EQ(wire_varint_length(e.value), want.size());
        break;
      case Field::Quic:
        ASSERT_TRUE(quic_varint_encode(e.value, out).ok());
        EXPECT_EQ(quic_varint_length(e.value), want.size());
        break;
    }
    // Passes only if the 0xaa byte was kept and the field follows it.
    EXPECT_EQ(to_hex(out), "aa" + std::string(e.hex));
    if (e.field == Field::Be16 || e.field == Field::Be32 || e.field == Field::Be64) {
      EXPECT_EQ(to_hex(ByteView(buf + 1, want.size())), e.hex);
    }
  }
}

// Each read must return the table value, end exactly after the field, leave the 0xee byte unread,
// and agree with the load_* or decode functions, which report the bytes used.
TEST(Coding, ReadsEachFormAndStopsAfterIt) {
  for (const auto& e : kEncodings) {
    SCOPED_TRACE(label(e));
    const Bytes field = hex(e.hex);
    // One byte before the field so that reads start unaligned and
    // positions are not trivially zero; one byte after that must stay unread.
    Bytes in = test::cat(test::cat(Bytes{0x5a}, field), Bytes{0xee});
    ByteReader r(in);
    ASSERT_EQ(*r.u8(), 0x5a);
    auto v = read(r, e.field);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(*v, e.value);
    EXPECT_EQ(r.position(), 1 + field.size());
    EXPECT_EQ(r.remaining(), 1u);
    EXPECT_FALSE(r.at_end());

    switch (e.field) {
      case Field::Be16: EXPECT_EQ(load_be16(in.data() + 1), e.value); break;
      case Field::Be32: EXPECT_EQ(load_be32(in.data() + 1), e.value); break;
      case Field::Be64: EXPECT_EQ(load_be64(in.data() + 1), e.value); break;
      case Field::Wire:
      case Field::Quic: {
        const ByteView rest = ByteView(in).subspan(1);
        auto d = e.field == Field::Wire ? wire_varint_decode(rest) : quic_varint_decode(rest);
        ASSERT_TRUE(d.ok());
        EXPECT_EQ(d->value, e.value);
        EXPECT_EQ(d->used, field.size());
        break;
      }
      case Field::U8: break;
    }
  }
}

// Each shorter prefix of each encoding, the empty one included, must fail as truncated, and the
// reader's position and rest() must still point at the byte after the 0x5a guard.
TEST(Coding, EveryCutIsTruncatedAndLeavesTheReaderInPlace) {
  for (const auto& e : kEncodings) {
    const Bytes field = hex(e.hex);
    for (size_t n = 0; n < field.size(); ++n) {
      SCOPED_TRACE(label(e) + " cut to " + std::to_string(n));
      Bytes in{0x5a};
      in.insert(in.end(), field.begin(), field.begin() + static_cast<ptrdiff_t>(n));
      ByteReader r(in);
      ASSERT_TRUE(r.u8().ok());
      auto v = read(r, e.field);
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error(), WireError::truncated());
      EXPECT_EQ(r.position(), 1u);
      EXPECT_EQ(r.remaining(), n);
      EXPECT_EQ(r.rest().data(), in.data() + 1);

      const ByteView cut(field.data(), n);
      if (e.field == Field::Wire) {
        EXPECT_EQ(wire_varint_decode(cut).error(), WireError::truncated());
      } else if (e.field == Field::Quic) {
        EXPECT_EQ(quic_varint_decode(cut).error(), WireError::truncated());
      }
    }
  }
}

// Values above kMaxVarint are refused by both encoders and by the chosen-length encoder with
// too_large, nothing is appended, and the length functions return 0.
TEST(Coding, ValuesAboveTheLimitDoNotEncode) {
  for (uint64_t v : {kMaxVarint + 1, uint64_t{1} << 63, kMaxU64}) {
    SCOPED_TRACE(v);
    Bytes out{0xaa};
    EXPECT_EQ(wire_varint_encode(v, out).error(), WireError::too_large());
    EXPECT_EQ(quic_varint_encode(v, out).error(), WireError::too_large());
    EXPECT_EQ(wire_varint_encode_as(v, 8, out).error(), WireError::too_large());
    EXPECT_EQ(to_hex(out), "aa");
    EXPECT_EQ(wire_varint_length(v), 0u);
    EXPECT_EQ(quic_varint_length(v), 0u);
  }
}

// Non-minimal encodings are accepted: 5 in every wider form decodes to 5 and uses the whole input.
TEST(Coding, WiderFormsDecodeToTheSameValue) {
  const struct {
    Field field;
    const char* hex;
  } cases[] = {
      {Field::Wire, "400005"},
      {Field::Wire, "8000000005"},
      {Field::Wire, "c000000000000005"},
      {Field::Quic, "4005"},
      {Field::Quic, "80000005"},
      {Field::Quic, "c000000000000005"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    const Bytes in = hex(c.hex);
    auto d = c.field == Field::Wire ? wire_varint_decode(in) : quic_varint_decode(in);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(d->value, 5u);
    EXPECT_EQ(d->used, in.size());
  }
}

// A length must be 2, 3, 5 or 8 and the value must fit that form: 0x3fff fits two bytes but 0x4000
// does not. A refused value leaves out as "aa".
TEST(Coding, WireVarintInAChosenForm) {
  const struct {
    uint64_t value;
    size_t len;
    const char* hex;  // nullptr: refused with `error`
    WireError error;
  } cases[] = {
      {5, 2, "0005", {}},
      {5, 3, "400005", {}},
      {5, 5, "8000000005", {}},
      {5, 8, "c000000000000005", {}},
      {0x3fff, 2, "3fff", {}},
      {0x4000, 2, nullptr, WireError::too_large()},
      {0x3fffff, 3, "7fffff", {}},
      {0x400000, 3, nullptr, WireError::too_large()},
      {0x3fffffffff, 5, "bfffffffff", {}},
      {0x4000000000, 5, nullptr, WireError::too_large()},
      {5, 0, nullptr, WireError::invalid("wire varint length must be 2, 3, 5 or 8")},
      {5, 1, nullptr, WireError::invalid("wire varint length must be 2, 3, 5 or 8")},
      {5, 4, nullptr, WireError::invalid("wire varint length must be 2, 3, 5 or 8")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " in " + std::to_string(c.len));
    Bytes out{0xaa};
    auto s = wire_varint_encode_as(c.value, c.len, out);
    if (c.hex) {
      ASSERT_TRUE(s.ok());
      EXPECT_EQ(to_hex(out), "aa" + std::string(c.hex));
    } else {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error(), c.error);
      EXPECT_EQ(to_hex(out), "aa");
    }
  }
}

// bytes() returns a view whose data pointer lies inside the input rather than a copy. A length
// beyond what is left, even 2^64-1, fails without moving the reader, and bytes(0) at the end
// succeeds with an empty view.
TEST(ByteReader, BytesAreViewsIntoTheSpan) {
  const Bytes in = hex("0102030405");
  ByteReader r(in);
  ASSERT_TRUE(r.u8().ok());
  auto b = r.bytes(3);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->data(), in.data() + 1);
  EXPECT_EQ(to_hex(*b), "020304");

  // Lengths beyond what remains, including ones a size_t cast would wrap.
  for (uint64_t n : {uint64_t{2}, uint64_t{1} << 32, uint64_t{1} << 63, kMaxU64}) {
    EXPECT_EQ(r.bytes(n).error(), WireError::truncated()) << n;
    EXPECT_EQ(r.position(), 4u);
  }
  ASSERT_TRUE(r.bytes(1).ok());
  EXPECT_TRUE(r.at_end());
  auto empty = r.bytes(0);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(r.u8().error(), WireError::truncated());
}

// display() gives readable text, while variant_form() gives the enum-style name, with a quoted
// message for Invalid.
TEST(WireError, Texts) {
  EXPECT_EQ(WireError::truncated().display(), "truncated wire buffer");
  EXPECT_EQ(WireError::too_large().display(), "value too large for wire encoding");
  EXPECT_EQ(WireError::invalid("invalid url").display(), "invalid wire data: invalid url");
  EXPECT_EQ(WireError::invalid("invalid url").variant_form(), "Invalid(\"invalid url\")");
  EXPECT_EQ(WireError::truncated().variant_form(), "Truncated");
  EXPECT_EQ(WireError::too_large().variant_form(), "TooLarge");
}

}  // namespace
}  // namespace qz
