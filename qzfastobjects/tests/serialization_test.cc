/*
 * Tests the MessagePack codec behind MsgValue. encode must pick the shortest marker for each value
 * and length, decode must return typed errors without moving the position, and skip must stop
 * exactly where decode does. Both directions enforce nesting limits. MsgValue and MsgBytes must
 * keep their contents through copies, moves and self-assignment. sample() builds one value that
 * touches every marker family, and several tests reuse it for truncation, byte-exact round-trip
 * and skip checks.
 */
#include "qzfastobjects/serialization.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "test_util.h"

namespace qz {
namespace {

using test::hex;
using test::to_hex;

MsgValue I(int64_t v) { return MsgValue::integer(v); }
MsgValue S(std::string s) { return MsgValue::str(std::move(s)); }
MsgValue B(Bytes b) { return MsgValue::bin(std::move(b)); }
MsgValue A(MsgValue::Array a) { return MsgValue::array(std::move(a)); }

// Returns hex of the encoded bytes so a failure prints readable text; a failed encode also fails
// the test.
std::string enc(const MsgValue& v) {
  Bytes out;
  EXPECT_TRUE(encode(v, out).ok());
  return to_hex(out);
}

TEST(Encode, ShortestForms) {
  struct Case {
    MsgValue v;
    std::string hex;
  };
  auto rep = [](const char* h, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += h;
    return s;
  };
  // Integers sit on each side of a format limit: 127 is the last positive fixint so 128 needs
  // 0xcc, 255 and 65535 end uint8 and uint16, and -32 is the last negative fixint so -33 needs
  // 0xd0. Timestamps take 4 bytes for whole seconds that fit 32 unsigned bits, 8 bytes once
  // nanoseconds are set or seconds reach 2^32, and 12 bytes for negative seconds or 2^34 and up.
  const Case cases[] = {
      {MsgValue(), "c0"},
      {MsgValue::boolean(false), "c2"},
      {MsgValue::boolean(true), "c3"},
      {I(0), "00"},
      {I(127), "7f"},
      {I(128), "cc80"},
      {I(255), "ccff"},
      {I(256), "cd0100"},
      {I(65535), "cdffff"},
      {I(65536), "ce00010000"},
      {I(4294967295), "ceffffffff"},
      {I(4294967296), "cf0000000100000000"},
      {I(-1), "ff"},
      {I(-32), "e0"},
      {I(-33), "d0df"},
      {I(-128), "d080"},
      {I(-129), "d1ff7f"},
      {I(-32768), "d18000"},
      {I(-32769), "d2ffff7fff"},
      {I(INT32_MIN), "d280000000"},
      {I(int64_t{INT32_MIN} - 1), "d3ffffffff7fffffff"},
      {MsgValue::unsigned_integer(uint64_t{1} << 63), "cf8000000000000000"},
      {MsgValue::real(1.0), "cb3ff0000000000000"},
      {S(""), "a0"},
      {S("abc"), "a3616263"},
      {S(std::string(31, 'x')), "bf" + rep("78", 31)},
      {B({}), "c400"},
      {B({1, 2}), "c4020102"},
      {A({}), "90"},
      {MsgValue::map({}), "80"},
      {MsgValue::ext(5, {1, 2, 3}), "c7030501 0203"},
      {MsgValue::ext(5, Bytes(16, 0)), "d805" + rep("00", 16)},
      {MsgValue::ext(5, {9}), "d40509"},
      {MsgValue::timestamp({1, 0}), "d6ff00000001"},
      {MsgValue::timestamp({1, 5}), "d7ff0000001400000001"},
      {MsgValue::timestamp({-1, 0}), "c70cff00000000ffffffffffffffff"},
      {MsgValue::timestamp({int64_t{1} << 34, 0}), "c70cff000000000000000400000000"},
      {MsgValue::timestamp({(int64_t{1} << 32), 0}), "d7ff0000000100000000"},
  };
  for (const auto& c : cases) {
    // hex() skips spaces, so expected strings may be grouped for reading.
    EXPECT_EQ(enc(c.v), to_hex(hex(c.hex))) << c.hex;
  }
}

TEST(Encode, LengthBoundaries) {
  struct Case {
    MsgValue v;
    const char* prefix;  // expected header
  };
  // Strings move from fixstr to str8 at 32, then widen at 256 and 65536. Bins have no fix form, so
  // they start at 0xc4. Arrays and maps leave the fix form at 16. An ext of 3 bytes has no fixext
  // size, so it uses ext8.
  const Case cases[] = {
      {S(std::string(32, 'a')), "d920"},
      {S(std::string(255, 'a')), "d9ff"},
      {S(std::string(256, 'a')), "da0100"},
      {S(std::string(65536, 'a')), "db00010000"},
      {B(Bytes(255)), "c4ff"},
      {B(Bytes(256)), "c50100"},
      {B(Bytes(65536)), "c600010000"},
      {A(MsgValue::Array(15)), "9f"},
      {A(MsgValue::Array(16)), "dc0010"},
      {A(MsgValue::Array(65536)), "dd00010000"},
      {MsgValue::map(MsgValue::Map(16)), "de0010"},
      {MsgValue::ext(1, Bytes(3)), "c70301"},
      {MsgValue::ext(1, Bytes(256)), "c8010001"},
      {MsgValue::ext(1, Bytes(65536)), "c90001000001"},
  };
  for (const auto& c : cases) {
    const std::string got = enc(c.v);
    const std::string want = to_hex(hex(c.prefix));
    // Only the header is compared, because the bodies are large.
    EXPECT_EQ(got.substr(0, want.size()), want);
  }
}

TEST(Encode, Failures) {
  Bytes out;
  // Negative ext types are rejected, and so is a timestamp with 10^9 nanoseconds, one past the
  // largest valid value.
  EXPECT_EQ(encode(MsgValue::ext(-3, {1}), out).error(), EncodeError::OutOfRange);
  EXPECT_EQ(encode(MsgValue::timestamp({0, 1000000000}), out).error(), EncodeError::OutOfRange);

  // An array at level 511 encodes, one at level 512 does not.
  auto nest = [](int levels) {
    MsgValue v = A({});
    for (int i = 0; i < levels; ++i) v = A({std::move(v)});
    return v;
  };
  out.clear();
  EXPECT_TRUE(encode(nest(511), out).ok());
  // nest(n) builds n + 1 arrays, so nest(511) gives 512 and nest(512) gives 513.
  EXPECT_EQ(encode(nest(512), out).error(), EncodeError::DepthLimit);
  EXPECT_EQ(encode(I(1), out, 100000).ok(), true);  // scalars are not checked
}

TEST(EncodeMap, KeepsOrderAndDuplicates) {
  const MsgPair pairs[] = {{S("b"), I(1)}, {S("a"), I(2)}, {S("b"), I(3)}};
  Bytes out;
  ASSERT_TRUE(encode_map(pairs, out).ok());
  // 0x83 is a three-pair fixmap; the pairs keep input order and the repeated key "b" is written
  // twice.
  EXPECT_EQ(to_hex(out), "83a16201a16102a16203");
  auto back = decode_exact(out, false);
  ASSERT_TRUE(back.ok());
  // Decoding keeps both duplicate keys as well.
  EXPECT_EQ(back->as_map(), (MsgValue::Map{pairs[0], pairs[1], pairs[2]}));
}

TEST(Decode, Values) {
  struct Case {
    const char* hex;
    MsgValue want;
    DecodeOptions opt;
  };
  const DecodeOptions dflt{};
  const DecodeOptions plain{false, false};
  // With the default options, ext types 20 and 29 decode as bin while 28 stays Ext, and plain
  // keeps 20 as Ext. With both options on, strings decode as bin without a UTF-8 check. A float32
  // widens to a real, and a uint64 stays unsigned only when its top bit is set.
  const Case cases[] = {
      {"ca3f800000", MsgValue::real(1.0), dflt},
      {"cf7fffffffffffffff", I(INT64_MAX), dflt},
      {"cf8000000000000000", MsgValue::unsigned_integer(uint64_t{1} << 63), dflt},
      {"cc05", I(5), dflt},
      {"d0ff", I(-1), dflt},
      {"d3 8000000000000000", I(INT64_MIN), dflt},
      {"d6ff00000001", MsgValue::timestamp({1, 0}), dflt},
      {"d7ff0000001400000001", MsgValue::timestamp({1, 5}), dflt},
      {"c70cff00000007ffffffffffffffff", MsgValue::timestamp({-1, 7}), dflt},
      {"d41401", B({1}), dflt},                   // ext 20 with raw_ext
      {"d41d01", B({1}), dflt},                   // ext 29 with raw_ext
      {"d41c01", MsgValue::ext(28, {1}), dflt},   // 28 stays Ext
      {"d41401", MsgValue::ext(20, {1}), plain},  // without raw_ext
      {"a26869", B({'h', 'i'}), DecodeOptions{true, true}},
      {"a2ff00", B({0xff, 0}), DecodeOptions{true, true}},  // raw strings skip the UTF-8 check
      {"92 01 91 a0", A({I(1), A({S("")})}), dflt},
      {"82 01 02 01 03", MsgValue::map({{I(1), I(2)}, {I(1), I(3)}}), dflt},
      {"81 91 01 c0", MsgValue::map({{A({I(1)}), MsgValue()}}), dflt},
  };
  for (const auto& c : cases) {
    const Bytes in = hex(c.hex);
    size_t pos = 0;
    auto r = decode(in, pos, c.opt);
    ASSERT_TRUE(r.ok()) << c.hex << ": " << to_string(r.error());
    EXPECT_EQ(*r, c.want) << c.hex;
    // The position must land exactly after the value.
    EXPECT_EQ(pos, in.size()) << c.hex;
  }
}

TEST(Decode, Errors) {
  struct Case {
    const char* hex;
    DecodeError want;
  };
  // Huge declared lengths with no body behind them, such as a map32 of about 4 billion pairs, must
  // fail as Truncated.
  const Case cases[] = {
      {"", DecodeError::Truncated},
      {"c1", DecodeError::ReservedMarker},
      {"92 01 c1", DecodeError::ReservedMarker},
      {"a2 c3 28", DecodeError::InvalidUtf8},
      {"a3 ed a0 80", DecodeError::InvalidUtf8},  // surrogate
      {"a2 c0 80", DecodeError::InvalidUtf8},     // overlong
      {"d5ff 0000", DecodeError::BadTimestamp},
      {"d7ff ffffffff00000000", DecodeError::BadTimestamp},  // nanoseconds above 10^9-1
      {"d480 00", DecodeError::NegativeExtType},
      {"dfffffffff", DecodeError::Truncated},  // 4 billion pairs, nothing after
      {"ddffffffff01", DecodeError::Truncated},
      {"dbffffffff61", DecodeError::Truncated},
  };
  for (const auto& c : cases) {
    const Bytes in = hex(c.hex);
    size_t pos = 0;
    auto r = decode(in, pos, {});
    ASSERT_FALSE(r.ok()) << c.hex;
    EXPECT_EQ(r.error(), c.want) << c.hex << ": " << to_string(r.error());
    // A failed decode leaves pos where it started.
    EXPECT_EQ(pos, 0u);
  }
  EXPECT_EQ(decode_exact(hex("c0c0"), false).error(), DecodeError::TrailingBytes);
}

TEST(Decode, NestingBound) {
  // Wraps inner in n one-element array markers (0x91).
  auto nested = [](size_t n, const char* inner) {
    Bytes b(n, 0x91);
    const Bytes tail = hex(inner);
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  // 1024 nested arrays decode, and a 1025th exceeds the limit.
  EXPECT_TRUE(decode_exact(nested(1024, "01"), false).ok());
  EXPECT_EQ(decode_exact(nested(1025, "01"), false).error(), DecodeError::DepthLimit);
  EXPECT_TRUE(decode_exact(nested(1024, "90"), false).ok());  // an empty array never opens
  // Nesting far beyond the bound fails the same way without using stack.
  EXPECT_EQ(decode_exact(nested(1 << 20, "01"), false).error(), DecodeError::DepthLimit);
}

// A value using every marker family; every strict prefix must be Truncated.
Bytes sample() {
  MsgValue::Map m;
  m.push_back({S("client"), MsgValue::map({{S("domain"), S("a~b.example")}, {S("type"), I(4)}})});
  m.push_back({I(-200), A({MsgValue::real(1.5), MsgValue::boolean(true), MsgValue()})});
  m.push_back({B({1, 2, 3}), MsgValue::ext(7, Bytes(20, 9))});
  // All 64 bits set is beyond int64, so this needs the unsigned uint64 marker.
  m.push_back({MsgValue::timestamp({1700000000, 123}), MsgValue::unsigned_integer(~uint64_t{0})});
  // A 300-byte string needs the str16 form.
  m.push_back({S(std::string(300, 'z')), I(1) });
  Bytes out;
  EXPECT_TRUE(encode(MsgValue::map(std::move(m)), out).ok());
  return out;
}

TEST(Decode, EveryTruncationFails) {
  const Bytes full = sample();
  for (size_t n = 0; n < full.size(); ++n) {
    const Bytes part(full.begin(), full.begin() + n);
    size_t pos = 0;
    auto r = decode(part, pos, {});
    ASSERT_FALSE(r.ok()) << n;
    EXPECT_EQ(r.error(), DecodeError::Truncated) << n;
    size_t spos = 0;
    // skip must report the same Truncated error as decode for each prefix.
    EXPECT_EQ(skip(part, spos, 1).error(), DecodeError::Truncated) << n;
  }
}

TEST(Decode, RoundTripIsByteExact) {
  const Bytes full = sample();
  auto v = decode_exact(full, false);
  ASSERT_TRUE(v.ok());
  Bytes again;
  ASSERT_TRUE(encode(*v, again).ok());
  // Decoding and re-encoding sample() must reproduce every byte, so the encoder's shortest forms
  // match what the decoder accepts.
  EXPECT_EQ(again, full);
}

// Strings and bins are copied by fixed-size moves when the input holds
// enough bytes past them, and by length otherwise: every length around the
// inline bounds, with the value last in the input and followed by more.
TEST(Decode, ShortCopyBoundaries) {
  for (size_t n = 0; n <= 40; ++n) {
    std::string text(n, 'a');
    for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + i % 26);
    Bytes raw(text.begin(), text.end());
    for (const MsgValue& v : {S(text), B(raw)}) {
      for (size_t after : {size_t{0}, size_t{1}, size_t{30}}) {
        const MsgValue whole = A({v, A(MsgValue::Array(after, I(7)))});
        Bytes in;
        // When after is 0 the value is encoded alone and ends the input; otherwise it is followed
        // by an array of after sevens.
        ASSERT_TRUE(encode(after ? whole : v, in).ok());
        auto back = decode_exact(in, false);
        ASSERT_TRUE(back.ok()) << n << " " << after;
        EXPECT_EQ(*back, after ? whole : v) << n << " " << after;
      }
    }
  }
}

TEST(Decode, CountsBeyondTheReserveBound) {
  // Containers longer than what is reserved up front grow one element at a
  // time and keep every element.
  for (uint32_t n : {kMaxReserve - 1, kMaxReserve, kMaxReserve + 1, 3 * kMaxReserve + 5}) {
    MsgValue::Array a;
    MsgValue::Map m;
    for (uint32_t i = 0; i < n; ++i) {
      a.push_back(i % 3 ? I(i) : S("s" + std::to_string(i)));
      m.push_back({I(i), B(Bytes(i % 40, 1))});
    }
    for (const MsgValue& v : {A(a), MsgValue::map(m)}) {
      Bytes in;
      ASSERT_TRUE(encode(v, in).ok());
      auto back = decode_exact(in, false);
      ASSERT_TRUE(back.ok()) << n;
      EXPECT_EQ(*back, v) << n;
    }
  }
  // Declared counts far above what the input holds are Truncated, whatever
  // the container kind.
  for (const char* h : {"dc ffff 01 02", "de ffff 01 02 03", "9f 01", "8f 01 02"}) {
    size_t pos = 0;
    EXPECT_EQ(decode(hex(h), pos, {}).error(), DecodeError::Truncated) << h;
  }
}

TEST(Decode, DeepMixedNesting) {
  // Deeper than the decoder's inline frames: maps and arrays alternate, each
  // level with siblings after the nested value.
  MsgValue v = S("core");
  // The 300 levels alternate: an odd i wraps the value in an array with a sibling after it, and an
  // even i wraps it in a map with a second pair.
  for (int i = 0; i < 300; ++i) {
    if (i % 2) v = A({I(i), std::move(v), S("after")});
    else v = MsgValue::map({{S("k"), std::move(v)}, {I(i), B(Bytes(30, 2))}});
  }
  Bytes in;
  ASSERT_TRUE(encode(v, in).ok());
  auto back = decode_exact(in, false);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, v);
}

TEST(MsgValue, CopyMoveAndAssign) {
  const MsgValue tree = MsgValue::map({{S("short"), B(Bytes(3, 1))},
                                       {S(std::string(40, 'x')), B(Bytes(100, 2))},
                                       {A({I(1), MsgValue::real(2.5)}), MsgValue::ext(5, Bytes(9, 3))}});
  MsgValue copy = tree;
  EXPECT_EQ(copy, tree);
  MsgValue moved = std::move(copy);
  EXPECT_EQ(moved, tree);
  const MsgValue& same = moved;
  moved = same;  // self-assignment keeps the value
  EXPECT_EQ(moved, tree);
  MsgValue child = moved;
  // The source is an element of the destination's own map; the test expects child to hold that
  // element afterward.
  child = child.as_map()[1].value;  // a value assigned from inside itself
  EXPECT_EQ(child, B(Bytes(100, 2)));
  // Moves a key out of the map into child.
  child = std::move(moved.as_map()[2].key);
  EXPECT_EQ(child, A({I(1), MsgValue::real(2.5)}));
  child = I(4);
  EXPECT_EQ(child, I(4));
  // Integer 1 and real 1.0 compare unequal, and NaN is unequal to itself, so equality depends on
  // the value's type and on float comparison.
  EXPECT_NE(I(1), MsgValue::real(1.0));
  EXPECT_NE(MsgValue::real(std::nan("")), MsgValue::real(std::nan("")));
}

TEST(MsgBytes, InlineAndHeldForms) {
  // The sizes cover empty, one byte, each side of kInline and a large held buffer.
  for (size_t n : {size_t{0}, size_t{1}, MsgBytes::kInline - 1, MsgBytes::kInline, MsgBytes::kInline + 1, size_t{300}}) {
    Bytes raw(n);
    for (size_t i = 0; i < n; ++i) raw[i] = static_cast<uint8_t>(i * 7 + 1);
    const MsgValue a = B(raw);  // from a Bytes rvalue
    MsgBytes copy(raw.data(), raw.size());
    EXPECT_EQ(a.as_bin(), raw) << n;
    EXPECT_EQ(a.as_bin(), copy) << n;
    EXPECT_EQ(Bytes(a.as_bin()), raw) << n;
    EXPECT_EQ(to_hex(a.as_bin()), to_hex(raw)) << n;
    MsgBytes moved(std::move(copy));
    EXPECT_EQ(moved, raw) << n;
    // The moved-from MsgBytes is left empty.
    EXPECT_TRUE(copy.empty()) << n;
    copy = moved;
    EXPECT_EQ(copy, raw) << n;
    // Assigning over an existing 50-byte value must replace it completely.
    MsgBytes other(Bytes(50, 9));
    other = std::move(moved);
    EXPECT_EQ(other, raw) << n;
    const MsgBytes& same = other;
    other = same;
    EXPECT_EQ(other, raw) << n;
    if (n) {
      EXPECT_FALSE(other == Bytes(n - 1, 0)) << n;
    }
  }
}

TEST(Skip, MatchesDecodePositions) {
  Bytes seq = sample();
  const Bytes tail = hex("c0 93 01 a1 61 c4 00 d6ff00000001 81 01 02");
  seq.insert(seq.end(), tail.begin(), tail.end());
  size_t want = 0;
  // sample() plus the four values in tail make five top-level values; want is the position after
  // decoding them all.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(decode(seq, want, {}).ok());
  size_t pos = 0;
  ASSERT_TRUE(skip(seq, pos, 5).ok());
  EXPECT_EQ(pos, want);
  EXPECT_EQ(pos, seq.size());
  size_t p0 = 0;
  // A count of 0 does not move the position.
  EXPECT_TRUE(skip(seq, p0, 0).ok());
  EXPECT_EQ(p0, 0u);
  // At the end of the input one more value is Truncated.
  EXPECT_EQ(skip(seq, pos, 1).error(), DecodeError::Truncated);
  size_t p1 = 0;
  EXPECT_EQ(skip(hex("92 01 c1"), p1, 1).error(), DecodeError::ReservedMarker);
  size_t p2 = 0;  // skip does not look at UTF-8
  EXPECT_TRUE(skip(hex("a2 ff ff"), p2, 1).ok());
  size_t p3 = 0;
  // Like decode, skip fails a huge map count with no body behind it as Truncated.
  EXPECT_EQ(skip(hex("dfffffffff"), p3, 1).error(), DecodeError::Truncated);
}

TEST(Float, SpecialValuesRoundTrip) {
  for (double d : {0.0, -0.0, std::numeric_limits<double>::infinity(), std::numeric_limits<double>::denorm_min(),
                   std::nan("")}) {
    Bytes out;
    ASSERT_TRUE(encode(MsgValue::real(d), out).ok());
    auto r = decode_exact(out, false);
    ASSERT_TRUE(r.ok());
    const double back = r->as_float();
    // memcmp compares the bits, so -0.0 and the NaN pattern must come back unchanged, which ==
    // could not check.
    EXPECT_EQ(std::memcmp(&back, &d, 8), 0);
  }
}

}  // namespace
}  // namespace qz
