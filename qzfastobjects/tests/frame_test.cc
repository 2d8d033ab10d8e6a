/*
 * Tests request and response framing. serialize_request and deserialize_request must agree on
 * compact head bytes, payload layouts and cookies, and must reject truncated, trailing or
 * malformed input with exact messages. Response frames pack version, command and flags into the
 * first byte, and their tests cover each command form with every cookie and payload shape.
 * command_text and payload_as_object are checked last. base_request gives every request the same
 * seven-byte URL, so expected byte strings end with the length byte 07 followed by those URL
 * bytes.
 */
#include "qzfastobjects/frame.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace qz {
namespace {

using test::bytes_of;
using test::cat;
using test::hex;
using test::to_hex;

WireError inv(const char* m) { return WireError::invalid(m); }

// Only the URL is set; transport, method, route, version and payload keep their defaults, which
// serialize to the single head byte 0x2a.
QzRequest base_request() {
  QzRequest r;
  EXPECT_TRUE(parse_url("qz://a/", r.url).ok());
  return r;
}

Bytes ser(const QzRequest& r) {
  auto b = serialize_request(r);
  EXPECT_TRUE(b.ok()) << (b.ok() ? "" : b.error().display());
  return b.ok() ? *b : Bytes{};
}

TEST(Request, KnownHeads) {
  struct Case {
    const char* transport;
    const char* method;
    const char* route;
    const char* head;  // bytes before the layout byte
  };
  // Known names cost at most a short code byte: the default set is the lone byte 0x2a. An unknown
  // transport or method, such as "custom" or "Allow", is spelled out after a length byte.
  const Case cases[] = {
      {"qz:quik:real", "get", "qz:net", "2a"},
      {"qz:quik:net", "put", "qz:net", "16 33"},
      {"qz:quik:real", "POST", "qz:net", "26 02"},
      {"qz:quik:real", "qz:sys", "api", "25 08 01"},
      {"qz:quik:dev", "get", "qz:net", "1a 10"},
      {"qz:raw:dev", "delete", "qz:net", "16 24"},
      {"qz:quik:real", "Allow", "qz:net", "22 05 616c6c6f77"},
      {"custom", "get", "x", "08 06 01 637573746f6d 78"},
  };
  for (const auto& c : cases) {
    QzRequest r = base_request();
    r.transport = c.transport, r.method = c.method, r.route = c.route;
    const Bytes want = cat(hex(c.head), hex("00 07 717a3a2f2f612f"));
    const Bytes got = ser(r);
    EXPECT_EQ(to_hex(got), to_hex(want)) << c.method;
    auto back = deserialize_request(got);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->transport, c.transport);
    // Methods are read back in lower case, so "POST" returns as "post" and "Allow" as "allow".
    std::string lower = c.method;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(ch));
    EXPECT_EQ(back->method, lower);
    EXPECT_EQ(back->route, c.route);
  }
}

TEST(Request, FullRoundTrip) {
  QzRequest r = base_request();
  // The URL has a prefix, an IPv6 host, a port, a query and a fragment, and all of them must
  // survive the round trip.
  ASSERT_TRUE(parse_url("x~qz://[::1]:443/p?a=1&b='z'#f", r.url).ok());
  r.route = "api";
  r.version = 2;
  // Cookies are an ordered list of pairs and may repeat a key; both entries must come back in
  // order.
  r.cookies = {{MsgValue::str("client"), MsgValue::map({{MsgValue::str("type"), MsgValue::integer(4)}})},
               {MsgValue::str("client"), MsgValue()}};
  r.payload = Stp{MsgValue::str("hello"), 0, {}};
  const Bytes b = ser(r);
  auto back = deserialize_request(b);
  ASSERT_TRUE(back.ok()) << back.error().display();
  EXPECT_EQ(back->url, r.url);
  EXPECT_EQ(back->cookies, r.cookies);
  EXPECT_EQ(back->version, 2);
  // The STP payload comes back as raw bytes. payload_as_object decodes it and replaces the variant
  // in place, as the check two lines below confirms.
  ASSERT_TRUE(std::holds_alternative<Bytes>(back->payload));
  auto obj = payload_as_object(back->payload);
  ASSERT_TRUE(obj.ok());
  EXPECT_EQ(std::get<Stp>(**obj).value, MsgValue::str("hello"));
  EXPECT_TRUE(std::holds_alternative<TempDataObject>(back->payload));

  // The head reader reports where the payload starts and how long it is.
  auto head = deserialize_request_head(b);
  ASSERT_TRUE(head.ok());
  // Mode 2 is the length-prefixed layout, and its payload fills the rest of the frame, so head_len
  // plus payload_len is the whole size.
  EXPECT_EQ(head->payload_mode, 2);
  EXPECT_EQ(head->payload_len, b.size() - head->head_len);
  auto head_only = serialize_request_head(r);
  ASSERT_TRUE(head_only.ok());
  // serialize_request_head writes exactly the head_len bytes that begin the full serialization.
  EXPECT_EQ(*head_only, Bytes(b.begin(), b.begin() + static_cast<ptrdiff_t>(head->head_len)));
  EXPECT_EQ(head->request.cookies, r.cookies);
}

TEST(Request, PayloadModes) {
  QzRequest r = base_request();
  r.payload = bytes_of("abc");
  const Bytes b = ser(r);  // 2a 80 07 url 00 03 abc
  EXPECT_EQ(to_hex(b), "2a8007717a3a2f2f612f0003616263");
  // Dropping the last payload byte leaves the declared length unmet, while one extra byte is left
  // over after it.
  EXPECT_EQ(deserialize_request(Bytes(b.begin(), b.end() - 1)).error(), WireError::truncated());
  EXPECT_EQ(deserialize_request(cat(b, hex("00"))).error(), inv("Trailing bytes"));

  r.payload = Bytes{};  // an empty payload is still a payload
  auto empty = deserialize_request(ser(r));
  ASSERT_TRUE(empty.ok());
  // A present but empty payload stays distinct from no payload.
  EXPECT_EQ(std::get<Bytes>(empty->payload), Bytes{});

  // Layout 0x81: everything after the head, including nothing.
  for (const char* tail : {"", "0102"}) {
    auto got = deserialize_request(cat(hex("2a 81 07 717a3a2f2f612f"), hex(tail)));
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(std::get<Bytes>(got->payload), hex(tail));
  }
  // Layout 0x00 carries no payload, so any byte after the URL is trailing.
  EXPECT_EQ(deserialize_request(hex("2a 00 07 717a3a2f2f612f 00")).error(), inv("Trailing bytes"));
}

TEST(Request, EveryTruncatedHeadFails) {
  QzRequest r = base_request();
  r.transport = "t";
  r.method = "m";
  r.route = "r";
  r.cookies = {{MsgValue::str("k"), MsgValue::integer(1)}};
  r.payload = bytes_of("xyz");
  const Bytes b = ser(r);
  auto head = deserialize_request_head(b);
  ASSERT_TRUE(head.ok());
  // Every prefix shorter than the head, cookies included, must be truncated rather than invalid.
  for (size_t n = 0; n < head->head_len; ++n)
    EXPECT_EQ(deserialize_request(ByteView(b.data(), n)).error(), WireError::truncated()) << n;
}

TEST(Request, Errors) {
  QzRequest r = base_request();
  // A 255-byte field fits its one-byte length and 256 bytes does not; the error names the field.
  r.route = std::string(255, 'r');
  EXPECT_TRUE(serialize_request(r).ok());
  r.route = std::string(256, 'r');
  EXPECT_EQ(serialize_request(r).error(), inv("route"));
  r = base_request();
  r.transport = std::string(256, 't');
  EXPECT_EQ(serialize_request(r).error(), inv("transport"));
  r = base_request();
  r.method = std::string(256, 'm');
  EXPECT_EQ(serialize_request(r).error(), inv("method"));
  r = base_request();
  r.version = 4;
  EXPECT_EQ(serialize_request(r).error(), inv("version must be 0..3"));
  r = base_request();
  // The negative ext type cannot be encoded, so the cookie map fails.
  r.cookies = {{MsgValue::ext(-1, {}), MsgValue()}};
  EXPECT_EQ(serialize_request(r).error(), inv("bad msgpack payload"));

  const char* url = "07 717a3a2f2f612f";
  struct Case {
    Bytes in;
    WireError want;
  };
  const Case cases[] = {
      {hex("1a 40 00 07 717a3a2f2f612f"), inv("transport")},
      {hex("1a 00 00 07 717a3a2f2f612f"), inv("transport")},
      {hex("26 06 00 07 717a3a2f2f612f"), inv("method")},  // code 5 unassigned
      {hex("26 09 00 07 717a3a2f2f612f"), inv("method")},
      {hex("26 00 00 07 717a3a2f2f612f"), inv("method")},
      {hex("29 03 00 07 717a3a2f2f612f"), inv("route")},
      {hex("22 01 ff 00 07 717a3a2f2f612f"), inv("invalid utf-8")},
      {hex("2a 00 02 ff fe"), inv("invalid utf-8 in url")},
      {hex("2a 00 03 717a3a"), inv("invalid url")},
      {cat(hex("2a 40"), cat(hex(url), hex("02 9101"))), inv("cookies must be msgpack map")},
      {cat(hex("2a 40"), cat(hex(url), hex("05 81a16101 c0"))), inv("bad msgpack payload")},
      {cat(hex("2a 40"), cat(hex(url), hex("03 81a161"))), inv("bad msgpack payload")},
      {cat(hex("2a 40"), cat(hex(url), hex("02 81a1"))), inv("bad msgpack payload")},
      {hex("2a 30 ffffffffffffffff 00"), WireError::truncated()},
  };
  // Each input must fail with exactly its message. The last one puts eight 0xff bytes after the
  // head byte and must still be reported as truncated.
  for (const auto& c : cases) {
    auto got = deserialize_request(c.in);
    ASSERT_FALSE(got.ok()) << to_hex(c.in);
    EXPECT_EQ(got.error().display(), c.want.display()) << to_hex(c.in);
  }
  // A mode-3 method still has its code byte, and reads as the default.
  auto m3 = deserialize_request(hex("2e 00 00 07 717a3a2f2f612f"));
  ASSERT_TRUE(m3.ok());
  EXPECT_EQ(m3->method, "get");
}

Bytes ser(const QzResponse& r) {
  auto b = serialize_response(r);
  EXPECT_TRUE(b.ok()) << (b.ok() ? "" : b.error().display());
  return b.ok() ? *b : Bytes{};
}

TEST(Response, KnownFrames) {
  struct Case {
    ResponseCommand cmd;
    uint8_t version;
    const char* hex;
    ResponseCommand back;
  };
  using RC = ResponseCommand;
  // The top two bits of the first byte hold the version: version 1 adds 0x40 (0x13 becomes 0x53)
  // and version 3 adds 0xc0. Codes 0 through 14 sit in the low nibble of 0x10 to 0x1e, while 15
  // and above use 0x1f plus a two-byte value. Text "ok" is written as the true flag and reads back
  // as that flag.
  const Case cases[] = {
      {RC::of_code(200), 0, "1f 00c8", RC::of_code(200)},
      {RC::of_code(3), 0, "13", RC::of_code(3)},
      {RC::of_code(14), 0, "1e", RC::of_code(14)},
      {RC::of_code(15), 0, "1f 000f", RC::of_code(15)},
      {RC::of_text("ok"), 0, "02", RC::of_flag(true)},
      {RC::of_flag(true), 0, "02", RC::of_flag(true)},
      {RC::of_flag(false), 0, "00", RC::of_flag(false)},
      {RC::of_text(""), 0, "20", RC::of_text("")},
      {RC::of_text("hello"), 0, "25 68656c6c6f", RC::of_text("hello")},
      {RC::of_bytes({0xff, 0}), 0, "32 ff00", RC::of_bytes({0xff, 0})},
      {RC::of_code(3), 1, "53", RC::of_code(3)},
      {RC::of_code(4), 1, "5f 0004", RC::of_code(4)},
      {RC::of_text("abcd"), 3, "ef 0004 61626364", RC::of_text("abcd")},
      {RC::of_flag(true), 2, "82", RC::of_flag(true)},
  };
  for (const auto& c : cases) {
    QzResponse r;
    r.command = c.cmd;
    r.version = c.version;
    const Bytes b = ser(r);
    EXPECT_EQ(to_hex(b), to_hex(hex(c.hex)));
    auto back = deserialize_response(b);
    ASSERT_TRUE(back.ok()) << c.hex;
    EXPECT_EQ(back->command, c.back) << c.hex;
    EXPECT_EQ(back->version, c.version);
  }
  // 0x1c reads as code 12, the inline form for any code up to 14.
  auto twelve = deserialize_response(hex("1c"));
  ASSERT_TRUE(twelve.ok());
  EXPECT_EQ(twelve->command, ResponseCommand::of_code(12));
}

TEST(Response, CookiesAndPayload) {
  using RC = ResponseCommand;
  const std::vector<MsgPair> cookies = {{MsgValue::str("a"), MsgValue::integer(0)}};
  // Each version, command form and shape must round trip. Bit 0 of shape adds cookies and bit 1 an
  // empty payload, which must stay distinct from no payload.
  for (uint8_t version : {0, 1, 3}) {
    for (const RC& cmd : {RC::of_flag(false), RC::of_code(500), RC::of_text(""), RC::of_text("qz:app:404"),
                          RC::of_bytes({}), RC::of_bytes({1, 2, 3})}) {
      for (int shape = 0; shape < 4; ++shape) {
        QzResponse r;
        r.command = cmd;
        r.version = version;
        if (shape & 1) r.cookies = cookies;
        if (shape & 2) r.payload = Bytes{};
        const Bytes b = ser(r);
        auto back = deserialize_response(b);
        ASSERT_TRUE(back.ok()) << to_hex(b);
        EXPECT_EQ(back->command, cmd) << to_hex(b);
        EXPECT_EQ(back->cookies, r.cookies) << to_hex(b);
        EXPECT_EQ(std::holds_alternative<Bytes>(back->payload), (shape & 2) != 0) << to_hex(b);
      }
    }
  }
  // An empty text with an empty payload would be five bytes starting 0x24,
  // which a version-0 reader takes for a four-byte text; the writer widens
  // the length so the frame keeps its meaning.
  QzResponse r;
  r.command = RC::of_text("");
  r.payload = Bytes{};
  EXPECT_EQ(to_hex(ser(r)), "244000000000");

  QzResponse p;
  p.command = RC::of_code(200);
  p.payload = bytes_of("xyz");
  // With a length-prefixed payload, one byte short is truncated and one byte extra is trailing.
  const Bytes b = ser(p);
  EXPECT_EQ(to_hex(b), to_hex(hex("14 00c8 0003 78797a")));
  EXPECT_EQ(deserialize_response(Bytes(b.begin(), b.end() - 1)).error(), WireError::truncated());
  EXPECT_EQ(deserialize_response(cat(b, hex("00"))).error(), inv("Trailing bytes"));
  // Bit 0: the payload runs to the end of the frame.
  auto to_end = deserialize_response(hex("05 0102"));
  ASSERT_TRUE(to_end.ok());
  EXPECT_EQ(std::get<Bytes>(to_end->payload), hex("0102"));
}

TEST(Response, Errors) {
  struct Case {
    Bytes in;
    WireError want;
  };
  const Case cases[] = {
      {hex(""), WireError::truncated()},
      {hex("22 ff fe"), inv("invalid utf-8 in command")},
      {hex("2f 0002 ff fe"), inv("invalid utf-8")},
      {hex("1f 00"), WireError::truncated()},
      {hex("2f 0005 6162"), WireError::truncated()},
      {hex("08 0002 9101"), inv("cookies must be msgpack map")},
      {hex("08 0004 810101 01"), inv("bad msgpack payload")},
      {hex("08 0005 8101"), WireError::truncated()},
      {hex("00 00"), inv("Trailing bytes")},
      {hex("5c"), WireError::truncated()},  // version 1: bits 3 and 2 are flags, a varint must follow
  };
  // "00 00" is a complete one-byte frame without a payload, so its second byte is trailing.
  for (const auto& c : cases) {
    auto got = deserialize_response(c.in);
    ASSERT_FALSE(got.ok()) << to_hex(c.in);
    EXPECT_EQ(got.error().display(), c.want.display()) << to_hex(c.in);
  }
  QzResponse big;
  // One past kMaxVarint cannot be written, so serialization reports too_large.
  big.command = ResponseCommand::of_code(kMaxVarint + 1);
  EXPECT_EQ(serialize_response(big).error(), WireError::too_large());
  QzResponse v4;
  v4.version = 4;
  EXPECT_EQ(serialize_response(v4).error(), inv("version must be 0..3"));
}

TEST(CommandText, Forms) {
  using RC = ResponseCommand;
  // Both success forms, the true flag and code 200, read "ok"; the false flag and other codes
  // become qz:error: text.
  EXPECT_EQ(command_text(RC::of_flag(true)), "ok");
  EXPECT_EQ(command_text(RC::of_flag(false)), "qz:error:false");
  EXPECT_EQ(command_text(RC::of_code(200)), "ok");
  EXPECT_EQ(command_text(RC::of_code(404)), "qz:error:404");
  EXPECT_EQ(command_text(RC::of_text("qz:app:500")), "qz:app:500");
  // Bytes that are not valid UTF-8 are shown as U+FFFD, and the cut sequence \xe2\x82 becomes a
  // single replacement.
  EXPECT_EQ(command_text(RC::of_bytes(bytes_of("ab\xff" "c\xe2\x82"))), "ab\xef\xbf\xbd" "c\xef\xbf\xbd");
  // An encoded surrogate is invalid UTF-8 and yields one replacement per byte, three in all.
  EXPECT_EQ(command_text(RC::of_bytes(bytes_of("\xed\xa0\x80"))), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(PayloadAsObject, LeavesBytesOnFailure) {
  Payload p = hex("0006");
  auto r = payload_as_object(p);
  EXPECT_EQ(r.error(), inv("Invalid TempDataObject data"));
  // The failed decode leaves the variant holding the original bytes.
  EXPECT_EQ(std::get<Bytes>(p), hex("0006"));
  Payload none;
  // An empty payload yields a null pointer, not an error.
  EXPECT_EQ(*payload_as_object(none), nullptr);
}

}  // namespace
}  // namespace qz
