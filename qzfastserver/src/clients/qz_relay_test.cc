// Routing hash against xxHash64 values computed apart from this code, and
// both wrappers byte-exact against outer requests built by hand, with the
// refusals of gateway domains and inner heads that do not serialize.
#include "qzfastserver/qz_relay.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace qz {
namespace {

MsgValue str(std::string s) { return MsgValue::str(std::move(s)); }

// A failed parse is recorded as a test failure, but the default QzUrl is still returned so the
// test can go on.
QzUrl url(const std::string& text) {
  QzUrl u;
  EXPECT_TRUE(parse_url(text, u)) << text;
  return u;
}

Bytes head_of(const QzRequest& r) {
  auto h = serialize_request_head(r);
  EXPECT_TRUE(h);
  return *h;
}

Bytes wire(const QzRequest& r) {
  auto b = serialize_request(r);
  EXPECT_TRUE(b);
  return *b;
}

// An inner request with cookies, a custom method and a payload.
QzRequest inner_request() {
  // Every field differs from its default, so a wrapper that drops or misplaces any one of them
  // changes the wire bytes.
  QzRequest r;
  r.url = url("qz://layer.qz/api/items?n=3");
  r.transport = "qz:quik:dev";
  r.method = "put";
  r.route = "api";
  r.cookies = {{str("session"), str("s-1")}, {MsgValue::integer(7), MsgValue::bin(Bytes{1, 2, 3})}};
  r.payload = Bytes{'b', 'o', 'd', 'y'};
  r.version = 2;
  return r;
}

// Expected xxHash64 (seed 0) values come from a pure-Python implementation
// of the published algorithm, checked against its published values for "",
// "a" and "abc".
TEST(RoutingHash, KeysAndFallback) {
  // The 40-byte text is longer than xxHash64's 32-byte stripe, which covers the long-input path of
  // the algorithm. The UTF-8 text checks that bytes are hashed as they are, not as characters.
  struct Case {
    const char* name;
    LayerRoutingKey key;
    uint64_t want;
  } cases[] = {
      {"empty text", std::string(), 0xef46db3751d8e999ull},
      {"text a", std::string("a"), 0xd24ec4f1a98c6e5bull},
      {"text abc", std::string("abc"), 0x44bc2cf5ad770999ull},
      {"utf-8 text", std::string("k\xc3\xa9y"), 0x85e1c2dfffa1c6f3ull},
      {"40-byte text", std::string(40, 'x'), 0x926f564e1b3e18d5ull},
      {"integer 42 as 8 LE bytes", uint64_t{42}, 0xb556806fb6d14353ull},
      {"integer 2^64-1", UINT64_MAX, 0x85d136adb773c6c9ull},
      {"bytes", Bytes{0x00, 0xff, 0x10}, 0x8a6d7c9f3f39af04ull},
      {"bytes equal to a text", Bytes{'a', 'b', 'c'}, 0x44bc2cf5ad770999ull},
  };
  const QzUrl target = url("qz://layer.qz/api/x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(routing_hash(c.key), c.want);
    // The target must not matter once a key is given.
    EXPECT_EQ(routing_hash(std::optional<LayerRoutingKey>(c.key), target), c.want);
  }
  EXPECT_EQ(routing_fallback_text(target), "layer.qz:/api/x");
  // This value is the hash of the fallback text checked on the line above.
  EXPECT_EQ(routing_hash(std::nullopt, target), 0x0bd13427ad1d7ee9ull);
  // The query and fragment do not take part.
  EXPECT_EQ(routing_hash(std::nullopt, url("qz://layer.qz/api/x?a=1#f")), 0x0bd13427ad1d7ee9ull);
}

// The wrapper does not recompute "h" from the key; it carries whatever hash it is given. That is
// why arbitrary values such as 0, 1 and UINT64_MAX are used.
TEST(RgateWrap, ByteExactForEveryKeyKind) {
  struct Case {
    const char* name;
    std::optional<LayerRoutingKey> key;
    std::optional<MsgValue> key_value;  // as the cookie carries it
    int64_t region;
    uint64_t hash;
  } cases[] = {
      {"no key", std::nullopt, std::nullopt, 7, 0x0bd13427ad1d7ee9ull},
      {"integer key", uint64_t{42}, MsgValue::integer(42), -3, 0xb556806fb6d14353ull},
      {"largest integer key", UINT64_MAX, MsgValue::unsigned_integer(UINT64_MAX), 0, 1},
      {"text key", std::string("user-1"), str("user-1"), 2147483647, 0},
      {"bytes key", Bytes{0, 1, 2}, MsgValue::bin(Bytes{0, 1, 2}), 1, UINT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QzRequest inner = inner_request();

    QzRequest want;
    want.url = url("qz://*~rgate.qz/out/rcms");
    want.transport = "qz:quik:real";
    want.route = "api";
    want.method = "post";
    // The expected cookie order is header, ri, h, then the optional key.
    want.cookies = {{str("header"), MsgValue::bin(head_of(inner))},
                    {str("ri"), MsgValue::integer(c.region)},
                    {str("h"), MsgValue::unsigned_integer(c.hash)}};
    // The integer-key case expects MsgValue::integer(42) while the wrapper emits an unsigned
    // integer. The byte comparison therefore requires both to encode the same way.
    if (c.key_value) want.cookies.emplace_back(str("layer_routing_key"), *c.key_value);
    want.payload = Bytes{'b', 'o', 'd', 'y'};

    auto got = wrap_for_rgate(inner, "rgate.qz", c.region, c.hash, c.key);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->cookies.size(), c.key ? 4u : 3u);
    // Comparing serialized bytes rather than fields also checks cookie order and value encodings.
    EXPECT_EQ(wire(*got), wire(want));
  }
}

TEST(OriginShieldWrap, ByteExact) {
  QzRequest inner = inner_request();
  // A container payload travels as the same bytes.
  inner.payload = TempDataObject{Stp{str("v"), 0, Compression{}}};

  QzRequest want;
  want.url = url("qz://*~shield.qz/r");
  want.transport = "qz:quik:dev";
  want.version = 2;
  want.route = "api";
  want.method = "post";
  want.cookies = {{str("session"), str("s-1")},
                  {MsgValue::integer(7), MsgValue::bin(Bytes{1, 2, 3})},
                  {str("header"), MsgValue::bin(head_of(inner))}};
  want.payload = Bytes{0x00, 0x02, 0x00, 0x00, 0xa1, 'v'};

  auto got = wrap_to_qz(inner, "*~shield.qz");
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(wire(*got), wire(want));

  // Without cookies or payload: just "header", and no payload.
  QzRequest bare;
  // With an empty transport, no version and no cookies, the outer request carries only the header
  // cookie.
  bare.url = url("qz://a/");
  QzRequest want_bare;
  want_bare.url = url("qz://*~shield.qz/r");
  want_bare.route = "api";
  want_bare.method = "post";
  want_bare.cookies = {{str("header"), MsgValue::bin(head_of(bare))}};
  got = wrap_to_qz(bare, "*~shield.qz");
  ASSERT_TRUE(got);
  EXPECT_EQ(wire(*got), wire(want_bare));
}

// What a gateway unwraps: the header cookie is the inner head, which
// declares exactly the outer payload's length.
TEST(OriginShieldWrap, TheGatewayRecoversTheInnerRequest) {
  // For this to hold, serialize_request must be the serialized head followed directly by the
  // payload bytes.
  const QzRequest inner = inner_request();
  auto outer = wrap_to_qz(inner, "*~shield.qz");
  ASSERT_TRUE(outer);
  auto received = deserialize_request(wire(*outer));
  ASSERT_TRUE(received);
  // The last cookie is the head because wrap_to_qz appends it after the inner cookies.
  const MsgValue& header = received->cookies.back().value;
  ASSERT_TRUE(header.is(MsgValue::Type::Bin));
  Bytes rebuilt(header.as_bin().begin(), header.as_bin().end());
  const Bytes& payload = std::get<Bytes>(received->payload);
  rebuilt.insert(rebuilt.end(), payload.begin(), payload.end());
  EXPECT_EQ(rebuilt, wire(inner));
}

TEST(RelayWrap, RefusesGatewayDomainsThatAreNotExactlyAHost) {
  // Each domain adds a space, path, query, fragment or port; "rgate.qz/out" would move the path to
  // "/out/out/rcms".
  for (const char* d : {"a b", "x/y", "x?y=1", "x#f", "x:99", "rgate.qz/out"}) {
    SCOPED_TRACE(d);
    auto r = wrap_for_rgate(inner_request(), d, 0, 0, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "rgate url");
    EXPECT_EQ(r.error().variant_form(), "RgateUrl");
  }
  // Unlike the rgate list, the empty domain is refused here, because wrap_to_qz adds no "*~"
  // prefix that would leave a non-empty host.
  for (const char* d : {"", "a b", "x/y", "*~shield.qz/r?x=1", "x#f", "host:99"}) {
    SCOPED_TRACE(d);
    auto r = wrap_to_qz(inner_request(), d);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "origin.shield url");
    EXPECT_EQ(r.error().variant_form(), "OriginShieldUrl");
  }
}

TEST(RelayWrap, InnerHeadsThatDoNotSerialize) {
  struct Case {
    const char* name;
    std::function<void(QzRequest&)> spoil;
    const char* variant;
  } cases[] = {
      {"route of 256 bytes", [](QzRequest& r) { r.route = std::string(256, 'r'); },
       "SerializeHeader(Invalid(\"route\"))"},
      {"version 4", [](QzRequest& r) { r.version = 4; }, "SerializeHeader(Invalid(\"version must be 0..3\"))"},
      {"transport of 256 bytes", [](QzRequest& r) { r.transport = std::string(256, 't'); },
       "SerializeHeader(Invalid(\"transport\"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QzRequest inner = inner_request();
    c.spoil(inner);
    // The serializer's own error is the reference that both wrappers must carry unchanged.
    auto want = serialize_request_head(inner);
    ASSERT_FALSE(want);
    // Both gateway domains are valid, so only the spoiled head can cause the refusal.
    for (const auto& r : {wrap_for_rgate(inner, "rgate.qz", 0, 0, std::nullopt), wrap_to_qz(inner, "*~shield.qz")}) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), "serialize_header");
      EXPECT_EQ(r.error().variant_form(), "SerializeHeader(" + want.error().variant_form() + ")");
      // This additionally pins the exact error text for each spoiled field.
      if (c.variant) {
        EXPECT_EQ(r.error().variant_form(), c.variant);
      }
    }
  }
}

}  // namespace
}  // namespace qz
