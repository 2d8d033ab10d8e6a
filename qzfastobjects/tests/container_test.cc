/*
 * Checks the TempDataObject container codec end to end. encode_object and decode_object must
 * round-trip each sample kind byte for byte, match hand-written byte strings, and reject malformed
 * or truncated input with specific WireError messages. samples() builds one object per kind:
 * custom and standard ITP, STP, VFSD and FAT with and without compression, and DMP. Later tests
 * pick samples by index, so reordering that list changes which object each header-length case
 * measures. Errors are compared through display() so that a mismatch prints the readable message.
 */
#include "qzfastobjects/container.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace qz {
namespace {

using test::hex;
using test::to_hex;

WireError inv(const char* m) { return WireError::invalid(m); }

// An encode error fails the calling test but still returns empty bytes, so the caller keeps
// running and reports its own mismatch as well.
Bytes enc(const TempDataObject& o) {
  auto r = encode_object(o);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().display());
  return r.ok() ? *r : Bytes{};
}

// Every frame gets a 32-byte abs_id, the length the decoder demands (a 31-byte one is rejected
// below), and a fixed nanosecond stamp small enough for a QUIC varint.
VfsdFrame frame(uint16_t type, std::string name, std::optional<Bytes> payload) {
  return VfsdFrame{type, std::move(name), Bytes(32, 0xab), 1700000000000000000ull, std::move(payload)};
}

Vfsd sample_vfsd(Compression c = {}) {
  Vfsd v;
  v.name = "disk";
  v.number = 7;
  // The second frame uses the largest 16-bit type, 65535, and has no payload, so the None form of
  // the payload is exercised too.
  v.frames = {frame(1, "a", test::bytes_of("hello")), frame(65535, "b", std::nullopt)};
  v.frame_count = 2;
  // The aux values cover three QUIC varint widths: 1 fits in one byte, 70000 is above 16383 so it
  // takes four, and kMaxVarint takes eight and is the largest value the encoder accepts
  // (kMaxVarint + 1 is rejected below).
  v.aux1 = 1, v.aux2 = 70000, v.aux3 = kMaxVarint;
  v.descriptor = c;
  return v;
}

FatManifest sample_fat(Compression c = {}) {
  FatManifest f;
  f.number = 3;
  f.aux1 = 4;
  // 1 << 20 is above the 1024-byte minimum part size and below 2^30, so it is written as a
  // four-byte varint.
  f.part_size = 1 << 20;
  f.part_count = 2;
  f.checksum = Bytes(16, 0x11);
  f.aux2 = 5;
  // 64 table bytes hold two 32-byte entries, matching part_count 2; the decoder rejects tables
  // whose length is not a multiple of 32.
  f.parts = Bytes(64, 0x22);
  f.descriptor = c;
  return f;
}

std::vector<TempDataObject> samples() {
  Itp custom;
  custom.custom_name = "my-format";
  custom.number = 99;
  custom.body = test::bytes_of("raw body");
  Itp standard;
  standard.standard_code = 2;
  standard.body = Bytes(500, 'q');
  // The 22-byte DMP name is counted in the header-length case further down.
  Dmp dmp{1, "DataModels.ModelAllowO", 0, MsgValue::map({{MsgValue::str("k"), MsgValue::integer(1)}}), {}};
  return {
      custom,
      standard,
      Stp{MsgValue::array({MsgValue::str("x"), MsgValue::real(2.5)}), 16384, Compression::zstd(3)},
      sample_vfsd(),
      sample_vfsd(Compression::zstd(0)),
      sample_fat(),
      sample_fat(Compression::zstd(1)),
      dmp,
  };
}

TEST(Container, RoundTrips) {
  for (const auto& obj : samples()) {
    const Bytes b = enc(obj);
    auto back = decode_object(b);
    ASSERT_TRUE(back.ok()) << back.error().display();
    TempDataObject want = obj;
    // A decoded ITP always carries a descriptor, so a sample written without one is compared
    // against the value itp_default_compression picks for it.
    if (auto* itp = std::get_if<Itp>(&want); itp && !itp->descriptor) itp->descriptor = itp_default_compression(*itp);
    EXPECT_TRUE(*back == want) << to_hex(b);
    // Re-encoding the decoded object must reproduce the input bytes, so nothing the encoder writes
    // is lost on decode.
    EXPECT_EQ(enc(*back), b);
  }
}

TEST(Container, KnownBytes) {
  // Type 2 (STP) with number 0, descriptor 0 and a msgpack nil decodes to an all-default Stp.
  auto stp = decode_object(hex("0002 00 00 c0"));
  ASSERT_TRUE(stp.ok());
  const auto& s = std::get<Stp>(*stp);
  EXPECT_EQ(s.number, 0u);
  EXPECT_EQ(s.descriptor, Compression{});
  EXPECT_EQ(s.value, MsgValue());

  Itp plain;
  plain.standard_code = 12;
  plain.body = {1, 2, 3};
  // Standard code 12 with no descriptor gets no compression, so the three body bytes follow the
  // header unchanged.
  EXPECT_EQ(to_hex(enc(plain)), "0001000c0000010203");

  Itp zstd;
  zstd.standard_code = 2;
  zstd.body = {1, 2, 3};
  // For code 2 the default descriptor byte is 0x82, which has the top bit set; the DecodeErrors
  // cases show that bit is the compressed flag. The body after the six header bytes must therefore
  // decompress back to {1, 2, 3}.
  const Bytes z = enc(zstd);
  EXPECT_EQ(to_hex(Bytes(z.begin(), z.begin() + 6)), "000100020082");
  EXPECT_EQ(*decompress(ByteView(z).subspan(6)), zstd.body);

  // 64 is one above the one-byte varint limit of 63, so it is written as the two-byte varint
  // 0x4040.
  Dmp d{1, "N", 64, MsgValue(), {}};
  EXPECT_EQ(to_hex(enc(d)), to_hex(hex("0005 01 01 4e 4040 00 c0")));
}

TEST(Container, DecodeErrors) {
  // Builds a VFSD header with number 0, descriptor 0, an empty name, the given frame count and
  // three zero aux bytes. The count is pushed as one raw byte, so it is a valid one-byte varint
  // only up to 63.
  auto vfsd_with_body = [](const Bytes& body, uint64_t count) {
    Bytes b = hex("0003 00 00 00");  // number 0, descriptor 0, empty name
    b.push_back(static_cast<uint8_t>(count));
    b.insert(b.end(), {0, 0, 0});
    return test::cat(b, body);
  };
  Bytes two_frames;
  {
    Vfsd v = sample_vfsd();
    // Of the 23 header bytes, the 4 name bytes hold "disk" and the aux values 1, 70000 and
    // kMaxVarint take 1, 4 and 8 bytes. What follows is exactly the two msgpack frames.
    Bytes full = enc(v);
    // Header: 2 type + 1 number + 1 desc + 1 + 4 name + 1 count + 1 + 4 + 8 aux.
    two_frames.assign(full.begin() + 23, full.end());
  }
  // Builds a FAT manifest from three zero bytes, then part_size, part count and checksum length as
  // QUIC varints, that many checksum bytes, one zero byte and a part table of the given length.
  auto fat = [](uint64_t part_size, uint64_t count, size_t checksum, size_t table) {
    Bytes b = hex("0004 00 00 00");
    EXPECT_TRUE(quic_varint_encode(part_size, b).ok());
    EXPECT_TRUE(quic_varint_encode(count, b).ok());
    EXPECT_TRUE(quic_varint_encode(checksum, b).ok());
    b.insert(b.end(), checksum, 0x5a);
    b.push_back(0);
    b.insert(b.end(), table, 0x33);
    return b;
  };
  // A five-element msgpack frame whose third element is a 31-byte bin, one short of the required
  // 32.
  const Bytes abs31 = test::cat(hex("95 01 a1 6e c4 1f"), test::cat(Bytes(31, 1), hex("00 c0")));
  // The type 70000 is carried as a msgpack uint32, which is past 65535, the largest 16-bit frame
  // type.
  const Bytes type70000 = test::cat(hex("95 ce 00011170 a1 6e c4 20"), test::cat(Bytes(32, 1), hex("00 c0")));
  struct Case {
    Bytes in;
    WireError want;
  };
  // "0002 00 00" shows that once the header is complete, a missing msgpack value is reported as a
  // payload error and not as truncation. "0002 40" stops a two-byte varint after its first byte,
  // so it is truncated.
  const Case cases[] = {
      {hex("00"), WireError::truncated()},
      {hex(""), WireError::truncated()},
      {hex("0006 00"), inv("Invalid TempDataObject data")},
      {hex("0000"), inv("Invalid TempDataObject data")},
      {hex("0002 00 00 c0 c0"), inv("bad msgpack payload")},
      {hex("0002 00 00"), inv("bad msgpack payload")},
      {hex("0002 00 c0 c0"), inv("pretrained map decompression not implemented")},
      {hex("0002 00 84 c0"), inv("unknown compression algorithm code")},
      {hex("0002 00 80 c0"), inv("zstd decompression failed")},
      {hex("0002 40"), WireError::truncated()},
      {hex("0001 0000 00 00"), inv("ITP interpretator type 0 is invalid")},
      {hex("0001 0048 00 00"), inv("Unknown standard interpretator code")},
      {hex("0001 0001 02 ff fe 00 00"), inv("invalid utf-8")},
      {hex("0001 0001 05 61"), WireError::truncated()},
      {vfsd_with_body(two_frames, 3), inv("VFSD payload frame count mismatch")},
      {vfsd_with_body(Bytes(two_frames.begin(), two_frames.end() - 1), 2),
       inv("VFSD payload has trailing incomplete msgpack frame")},
      {vfsd_with_body(hex("c1"), 1), inv("bad msgpack payload")},
      {vfsd_with_body(hex("94 01 02 03 04"), 1), inv("VFSD frame must be a tuple/list of 5 items")},
      {vfsd_with_body(hex("c0"), 1), inv("VFSD frame must be a tuple/list of 5 items")},
      {vfsd_with_body(hex("95 a1 61 02 03 04 05"), 1), inv("frame type must be int")},
      {vfsd_with_body(type70000, 1), inv("frame type range")},
      {vfsd_with_body(hex("95 01 02 03 04 05"), 1), inv("frame name must be str")},
      {vfsd_with_body(abs31, 1), inv("frame abs_id must be bytes(32)")},
      {vfsd_with_body(test::cat(hex("95 01 a1 6e c4 20"), test::cat(Bytes(32, 1), hex("ff c0"))), 1),
       inv("value must be >= 0")},
      {vfsd_with_body(test::cat(hex("95 01 a1 6e c4 20"), test::cat(Bytes(32, 1), hex("cf 4000000000000000 c0"))), 1),
       inv("value exceeds 2^62-1")},
      {vfsd_with_body(test::cat(hex("95 01 a1 6e c4 20"), test::cat(Bytes(32, 1), hex("a1 61 c0"))), 1),
       inv("frame updated_ns must be int")},
      {vfsd_with_body(test::cat(hex("95 01 a1 6e c4 20"), test::cat(Bytes(32, 1), hex("00 01"))), 1),
       inv("frame payload must be bytes or None")},
      {vfsd_with_body(test::cat(hex("95 01 a2 ff ff"), Bytes{}), 1), inv("bad msgpack payload")},  // name not UTF-8
      {fat(1023, 1, 0, 32), inv("FAT part_size must be >= 1024 bytes")},
      {fat(1024, 3, 0, 64), inv("FAT manifest part count mismatch")},
      {fat(1024, 2, 0, 63), inv("FAT manifest payload length must be divisible by 32")},
      {fat(1024, 1, 15, 32), inv("checksum must be bytes(16)")},
      {fat(1024, (uint64_t{1} << 59) + 1, 0, 32), inv("FAT manifest part count mismatch")},  // count * 32 wraps
      {hex("0005"), WireError::truncated()},
      {hex("0005 01 02 c3 28 00 00 c0"), inv("invalid utf-8")},
  };
  // Each input must fail with exactly the listed message. In the wrapping FAT case, (2^59 + 1) *
  // 32 is 2^64 + 32, which wraps to 32 and equals the 32-byte table. The expected count mismatch
  // shows the check does not trust that wrapped product.
  for (const auto& c : cases) {
    auto r = decode_object(c.in);
    ASSERT_FALSE(r.ok()) << to_hex(c.in);
    EXPECT_EQ(r.error().display(), c.want.display()) << to_hex(c.in);
  }
  // Without the compressed flag the other descriptor bits do not matter.
  EXPECT_TRUE(decode_object(hex("0002 00 7f c0")).ok());
  // Each typed decoder checks the type field first and names the kind it expected.
  EXPECT_EQ(decode_stp(hex("0003 00 00")).error(), inv("not an STP container"));
  EXPECT_EQ(decode_itp(hex("0002 00 00")).error(), inv("not an ITP container"));
  EXPECT_EQ(decode_vfsd(hex("0002 00 00")).error(), inv("not a VFSD container"));
  EXPECT_EQ(decode_fat(hex("0002 00 00")).error(), inv("not a FAT manifest container"));
  EXPECT_EQ(decode_dmp(hex("0002 00 00")).error(), inv("not a DMP container"));
}

// The header sums trace each sample. For the custom ITP, 9 is the length of "my-format" and 2 is
// the varint for number 99, which exceeds 63. For FAT, 4 is part_size 1 << 20 and 16 is the
// checksum. For DMP, 22 is the name length.
TEST(Container, HeaderTruncationsAreTruncated) {
  // Every cut inside a header fails as truncated, whatever the kind.
  const std::pair<TempDataObject, size_t> cases[] = {
      {samples()[0], 2 + 2 + 1 + 9 + 2 + 1},
      {samples()[2], 2 + 2 + 1},
      {samples()[3], 23},
      {samples()[5], 2 + 1 + 1 + 1 + 4 + 1 + 1 + 16 + 1},
      {samples()[7], 2 + 1 + 1 + 22 + 1 + 1},
  };
  // Every prefix shorter than the header, including the empty one, must report truncation rather
  // than invalid data.
  for (const auto& [obj, header] : cases) {
    const Bytes b = enc(obj);
    for (size_t n = 0; n < header; ++n)
      EXPECT_EQ(decode_object(ByteView(b.data(), n)).error(), WireError::truncated()) << to_hex(b) << " at " << n;
  }
}

TEST(Container, EncodeErrors) {
  struct Case {
    TempDataObject obj;
    WireError want;
  };
  // On the decode side, interpreter code 1 is followed by a length-prefixed custom name, so a
  // standard ITP must use code 2 or higher. 72 is outside the known standard codes.
  Itp low;
  low.standard_code = 1;
  Itp high;
  high.standard_code = 72;
  Vfsd count = sample_vfsd();
  count.frame_count = 3;
  Vfsd abs = sample_vfsd();
  // Leaves abs_id at 31 bytes.
  abs.frames[0].abs_id.pop_back();
  Vfsd ns = sample_vfsd();
  // One past the largest varint, so encoding the frame fails.
  ns.frames[0].updated_ns = kMaxVarint + 1;
  FatManifest zero = sample_fat();
  zero.part_count = 0;
  zero.parts.clear();
  FatManifest mismatch = sample_fat();
  mismatch.part_count = 3;
  FatManifest sum = sample_fat();
  sum.checksum.pop_back();
  // Both descriptors set the top field: the first reaches the pretrained-map path, and the second,
  // with the last field at 4, must be reported as too_large.
  Stp dict{MsgValue(), 0, Compression{1, 1, 0, 0}};
  Stp badlevel{MsgValue(), 0, Compression{1, 0, 0, 4}};
  // A number above kMaxVarint cannot be written as a varint.
  Stp big{MsgValue(), kMaxVarint + 1, {}};
  // The msgpack encoder rejects a negative ext type, and the container reports that as a bad
  // payload.
  Dmp ext{1, "n", 0, MsgValue::ext(-5, {}), {}};
  const Case cases[] = {
      {low, inv("ITP standard code must be >= 2")},
      {high, inv("Unknown standard interpretator code")},
      {count, inv("VFSD frame count mismatch")},
      {abs, inv("vfsd frame abs_id")},
      {ns, inv("vfsd frame encode failed")},
      {zero, inv("parts_count must be > 0")},
      {mismatch, inv("FAT manifest part count mismatch")},
      {sum, inv("checksum must be bytes(16)")},
      {dict, inv("pretrained map compression not implemented")},
      {badlevel, WireError::too_large()},
      {big, WireError::too_large()},
      {ext, inv("bad msgpack payload")},
  };
  for (const auto& c : cases) {
    auto r = encode_object(c.obj);
    ASSERT_FALSE(r.ok()) << c.want.display();
    EXPECT_EQ(r.error().display(), c.want.display());
  }
}

}  // namespace
}  // namespace qz
