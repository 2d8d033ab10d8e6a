/*
 * Tests URL parsing and rendering, query-value parsing and float rendering through tables of
 * inputs and expected fields. parse_ok is the shared entry that parses and flags a failed parse.
 * Most tests check that parse_url fills a QzUrl, and that render_url turns it back into text,
 * alone or limited to chosen parts.
 */
#include "qzfastobjects/url.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qz {
namespace {

using K = UrlParseError::Kind;

// On failure the returned URL is whatever parse_url left in it, so later checks in the same case
// also fail. The error kind is printed only when there is one.
QzUrl parse_ok(std::string_view text) {
  QzUrl u;
  auto r = parse_url(text, u);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : to_string(r.error().kind));
  return u;
}

TEST(ParseUrl, Fields) {
  struct Case {
    const char* text;
    const char* scheme;
    std::optional<std::string> outer, inner, host;
    bool bracketed;
    std::optional<uint64_t> port;
    const char* path;
    const char* rendered;
  };
  // Shorthand for the optional fields that a case expects to stay empty.
  const auto none = std::nullopt;
  const Case cases[] = {
      {"qz://a/b", "qz", none, none, "a", false, none, "/b", "qz://a/b"},
      {"://a", "qz", none, none, "a", false, none, "/", "qz://a/"},
      {"x~~qz://h/", "qz", "x", none, "h", false, none, "/", "x~~qz://h/"},
      {"y~qz://h/", "qz", none, "y", "h", false, none, "/", "y~qz://h/"},
      {"x~y~qz://h/", "qz", "x", "y", "h", false, none, "/", "x~y~qz://h/"},
      {"~~qz://h/", "qz", "", none, "h", false, none, "/", "qz://h/"},
      {"file:///etc", "file", none, none, none, false, none, "/etc", "file:///etc"},
      {"qz://1.2.3.4:8080/", "qz", none, none, "::ffff:1.2.3.4", false, 8080, "/", "qz://[::ffff:1.2.3.4]:8080/"},
      {"qz://127.0.0.1:80/", "qz", none, none, "::1", false, 80, "/", "qz://[::1]:80/"},
      {"qz://name.example:1/", "qz", none, none, "::ffff:name.example", false, 1, "/", "qz://[::ffff:name.example]:1/"},
      {"qz://[::1]/", "qz", none, none, "::1", true, none, "/", "qz://[::1]/"},
      {"qz://[10.0.0.1]:9/x", "qz", none, none, "::ffff:10.0.0.1", true, 9, "/x", "qz://[::ffff:10.0.0.1]:9/x"},
      {"qz://a~b.c@d_e-f*<g>/%41", "qz", none, none, "a~b.c@d_e-f*<g>", false, none, "/%41", "qz://a~b.c@d_e-f*<g>/%41"},
      {"lib://pkg/mod.py", "lib", none, none, std::string(kLibraryDomain), false, none, "pkg/mod.py",
       "lib://pkg/mod.py"},
      {"qz://h/p#", "qz", none, none, "h", false, none, "/p", "qz://h/p"},
      {"qz://h/p?#frag", "qz", none, none, "h", false, none, "/p", "qz://h/p#frag"},
      {"qz://h?x=1", "qz", none, none, "h", false, none, "/", "qz://h/?x=1"},
  };
  for (const auto& c : cases) {
    const QzUrl u = parse_ok(c.text);
    EXPECT_EQ(u.scheme, c.scheme) << c.text;
    EXPECT_EQ(u.outer_tag, c.outer) << c.text;
    EXPECT_EQ(u.inner_tag, c.inner) << c.text;
    EXPECT_EQ(u.host, c.host) << c.text;
    EXPECT_EQ(u.host_bracketed, c.bracketed) << c.text;
    EXPECT_EQ(u.port, c.port) << c.text;
    EXPECT_EQ(u.path, c.path) << c.text;
    // Rendering is checked against a fixed text, which for normalised hosts differs from the
    // input.
    EXPECT_EQ(render_url(u), c.rendered) << c.text;
  }
}

TEST(ParseUrl, Errors) {
  struct Case {
    const char* text;
    K kind;
  };
  // A bare or half-written separator, three tags, an empty or malformed authority, a bracket left
  // open, an empty or non-digit port, and a percent sign in a host are each refused with their own
  // kind.
  const Case cases[] = {
      {"qz://", K::MissingSeparator},
      {"qz:/a/", K::MissingSeparator},
      {"a~b~c~qz://h/", K::BadTagPrefix},
      {"qz:///etc", K::EmptyAuthority},
      {"qz://?x", K::EmptyAuthority},
      {"qz://[]/", K::BadAuthority},
      {"qz://[[:]/", K::BadAuthority},
      {"qz://[::1]x/", K::BadAuthority},
      {"qz://[::1/", K::BadAuthority},
      {"qz://[::1]:/", K::BadAuthority},
      {"qz://h:/", K::BadAuthority},
      {"qz://h:8a/", K::BadAuthority},
      {"qz://h%20/", K::BadAuthority},
      {"qz://:80/", K::BadAuthority},
      {"qz://h:99999999999999999999/", K::BadAuthority},  // port above 64 bits
  };
  for (const auto& c : cases) {
    QzUrl u;
    auto r = parse_url(c.text, u);
    // ASSERT stops the case here, so error() is never called on a successful result.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
  }
}

TEST(ParseUrl, FragmentAndQuery) {
  // Repeated key "a" keeps its first position with the last value, 2. The empty item between "&&"
  // is skipped, and "b" without "=" gets a none value. The fragment runs from the first "#" and
  // keeps its "?".
  QzUrl u = parse_ok("qz://h/p?a=1&a=2&&b#f?x");
  ASSERT_EQ(u.query.size(), 2u);
  EXPECT_EQ(u.query[0].first, "a");
  EXPECT_EQ(u.query[0].second, QueryValue::of_int(2));
  EXPECT_EQ(u.query[1].first, "b");
  EXPECT_EQ(u.query[1].second, QueryValue::none());
  EXPECT_EQ(u.fragment, "f?x");
  EXPECT_EQ(render_url(u), "qz://h/p?a=2&b#f?x");
  // The flag masks pick which parts render; the authority alone is the bare host without scheme or
  // slashes.
  EXPECT_EQ(render_url(u, kUrlPath | kUrlQuery), "/p?a=2&b");
  EXPECT_EQ(render_url(u, kUrlAuthority), "h");

  // The query list is replaced, not appended to.
  ASSERT_TRUE(parse_url("qz://h/?c", u).ok());
  ASSERT_EQ(u.query.size(), 1u);
  EXPECT_EQ(u.query[0].first, "c");

  // Percent escapes in query keys and values are kept as written, not decoded.
  u = parse_ok("qz://h/?%41=%42");
  EXPECT_EQ(u.query[0].first, "%41");
  EXPECT_EQ(u.query[0].second, QueryValue::of_str("%42"));
}

TEST(ParseUrl, ManyRepeatedKeysKeepFirstOrder) {
  // Two rounds of the same 50 keys give 100 pairs. The second round's values, 100 to 149, replace
  // the first while the order set by round one stays.
  std::string q = "qz://h/?";
  for (int round = 0; round < 2; ++round)
    for (int k = 0; k < 50; ++k) q += "k" + std::to_string(k) + "=" + std::to_string(round * 100 + k) + "&";
  const QzUrl u = parse_ok(q);
  ASSERT_EQ(u.query.size(), 50u);
  for (int k = 0; k < 50; ++k) {
    EXPECT_EQ(u.query[k].first, "k" + std::to_string(k));
    EXPECT_EQ(u.query[k].second, QueryValue::of_int(100 + k));
  }
}

TEST(QueryValue, Parse) {
  struct Case {
    const char* text;
    QueryValue want;
  };
  // Keywords are case-sensitive and, like numbers, are read after trimming whitespace, yet blank
  // or padded words stay strings unchanged. Underscores are allowed only singly between digits. A
  // decimal with a leading zero is a string unless all its digits are zero. Integers past the
  // 64-bit range up to 2^127-1 become raw text, and larger ones become strings. Quotes are
  // stripped only when no inner quote or backslash remains. Bracketed text becomes raw text,
  // trimmed.
  const Case cases[] = {
      {"None", QueryValue::none()},
      {"True", QueryValue::of_bool(true)},
      {" False\t", QueryValue::of_bool(false)},
      {"true", QueryValue::of_str("true")},
      {"12", QueryValue::of_int(12)},
      {"-12", QueryValue::of_int(-12)},
      {"+7", QueryValue::of_int(7)},
      {"0x_ff", QueryValue::of_int(255)},
      {"0XFF", QueryValue::of_int(255)},
      {"0b101", QueryValue::of_int(5)},
      {"0o17", QueryValue::of_int(15)},
      {"1_000", QueryValue::of_int(1000)},
      {"1__0", QueryValue::of_str("1__0")},
      {"_1", QueryValue::of_str("_1")},
      {"1_", QueryValue::of_str("1_")},
      {"0x", QueryValue::of_str("0x")},
      {"0b2", QueryValue::of_str("0b2")},
      {"007", QueryValue::of_str("007")},
      {"000", QueryValue::of_int(0)},
      {"0_0", QueryValue::of_int(0)},
      {"9223372036854775807", QueryValue::of_int(INT64_MAX)},
      {"-9223372036854775808", QueryValue::of_int(INT64_MIN)},
      {"9223372036854775808", QueryValue::of_raw("9223372036854775808")},
      {"170141183460469231731687303715884105727", QueryValue::of_raw("170141183460469231731687303715884105727")},
      {"170141183460469231731687303715884105728", QueryValue::of_str("170141183460469231731687303715884105728")},
      {"1.5", QueryValue::of_float(1.5)},
      {"1.e5", QueryValue::of_float(1e5)},
      {".5", QueryValue::of_float(0.5)},
      {"5.", QueryValue::of_float(5.0)},
      {"-2.5e-3", QueryValue::of_float(-2.5e-3)},
      {"1_0.5", QueryValue::of_float(10.5)},
      {"1e5", QueryValue::of_float(1e5)},
      {"1e", QueryValue::of_str("1e")},
      {"e5", QueryValue::of_str("e5")},
      {"1._5", QueryValue::of_str("1._5")},
      {"1.5.", QueryValue::of_str("1.5.")},
      {"1e400", QueryValue::of_float(std::numeric_limits<double>::infinity())},
      {"'abc'", QueryValue::of_str("abc")},
      {"\"a b\"", QueryValue::of_str("a b")},
      {"'it''s'", QueryValue::of_str("'it''s'")},
      {"'a\\b'", QueryValue::of_str("'a\\b'")},
      {"'", QueryValue::of_str("'")},
      {"(1, 2)", QueryValue::of_raw("(1, 2)")},
      {" [x] ", QueryValue::of_raw("[x]")},
      {"{}", QueryValue::of_raw("{}")},
      {"  ", QueryValue::of_str("  ")},
      {"", QueryValue::of_str("")},
      {" hello ", QueryValue::of_str(" hello ")},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_query_value(c.text), c.want) << "[" << c.text << "]";
}

TEST(RenderFloat, LikePythonRepr) {
  struct Case {
    double d;
    const char* text;
  };
  // Fixed notation holds from 0.0001 up to below 1e16, and exponent notation is used outside that
  // range. Digits are the fewest that read back to the same double, and exponents have at least
  // two digits, so 2.5e-5 renders as "2.5e-05".
  const Case cases[] = {
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {1.5, "1.5"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {1.5e300, "1.5e+300"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {1.0 / 3, "0.3333333333333333"},
      {1234567890123456.7, "1234567890123456.8"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
      {-12.0, "-12.0"},
      {2.5e-5, "2.5e-05"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_float(c.d), c.text);
}

TEST(RenderUrl, QueryValuesAndParts) {
  QzUrl u;
  u.host = "h";
  // The six values cover every QueryValue kind, each rendered in the expected text below.
  u.query = {{"n", QueryValue::none()},       {"b", QueryValue::of_bool(false)}, {"i", QueryValue::of_int(-3)},
             {"f", QueryValue::of_float(1e16)}, {"s", QueryValue::of_str("x y")},  {"r", QueryValue::of_raw("(1)")}};
  u.fragment = "top";
  // A none value renders as a bare key, a bool as False, and strings and raw text appear unquoted,
  // spaces included.
  EXPECT_EQ(render_url(u), "qz://h/?n&b=False&i=-3&f=1e+16&s=x y&r=(1)#top");
  // A host already written with brackets is not bracketed twice.
  QzUrl v;
  v.host = "[::1]";
  v.host_bracketed = true;
  EXPECT_EQ(render_url(v), "qz://[::1]/");
  // Rendering then parsing gives the same URL for parsed URLs.
  EXPECT_EQ(render_url(parse_ok("lib://?")), "lib://?");
  // Each text mixes tags, a bracketed host with a port, typed query values or an empty query or
  // path, so the second parse must rebuild every field the first one set.
  for (const char* t : {"a~b~s://[::1]:5/p/q?x=1.5&y='z'&w=(1)#f", "lib://x/y?k", "file:///", "~~a~b://h/", "lib://?",
                        "lib://#f"}) {
    const QzUrl a = parse_ok(t);
    const QzUrl b = parse_ok(render_url(a));
    EXPECT_EQ(a, b) << t;
  }
}

}  // namespace
}  // namespace qz
