// QzUrl parser and renderer, typed query values and Python-style float text.
#include "qzfastobjects/url.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace qz {

// Kinds must match first; floats count as equal when their bits match or when == holds, so a NaN
// equals a copy of itself and 0.0 equals -0.0.
bool QueryValue::operator==(const QueryValue& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::None: return true;
    case Kind::Bool: return boolean == o.boolean;
    case Kind::Int: return integer == o.integer;
    case Kind::Float: return std::memcmp(&real, &o.real, sizeof real) == 0 || real == o.real;
    case Kind::Str:
    case Kind::Raw: return text == o.text;
  }
  return false;
}

// Gives the enumerator's name as fixed text, and "?" for a value outside the four listed kinds.
const char* to_string(UrlParseError::Kind k) {
  switch (k) {
    case UrlParseError::Kind::MissingSeparator: return "MissingSeparator";
    case UrlParseError::Kind::BadTagPrefix: return "BadTagPrefix";
    case UrlParseError::Kind::EmptyAuthority: return "EmptyAuthority";
    case UrlParseError::Kind::BadAuthority: return "BadAuthority";
  }
  return "?";
}

std::string normalise_ip_host(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return std::string(host);
  if (host == "127.0.0.1") return "::1";
  return "::ffff:" + std::string(host);
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One or more ASCII digits up to the end, as an unsigned 64-bit number.
std::optional<uint64_t> parse_port(std::string_view s) {
  // Digits are checked before from_chars, so signs, spaces and empty text fail; from_chars then
  // refuses values above 2^64-1. No smaller port range is applied here.
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (!is_digit(c)) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// ':' is left out of this set, so the scan in parse_authority stops at the port separator.
bool authority_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '@' || c == '*' || c == '-' ||
         c == '.' || c == '<' || c == '>' || c == '_' || c == '~';
}

// Expects a non-empty authority, which parse_url checks first. It writes port, host and
// host_bracketed into out, and any error carries the whole authority text. Example: "[::1]:8080"
// finds close at 4, reads port 8080 and keeps host "::1".
Result<void, UrlParseError> parse_authority(std::string_view a, QzUrl& out) {
  auto bad = [&] { return UrlParseError{UrlParseError::Kind::BadAuthority, std::string(a)}; };
  if (a[0] == '[') {
    const size_t close = a.find(']');
    // A "[" inside the brackets is refused: such a host would render
    // without brackets and could not be read back.
    if (close == std::string_view::npos || close == 1 || a.substr(1, close - 1).find('[') != std::string_view::npos)
      return bad();
    // After ']' only ":" plus digits may follow, so "[::1]x" and "[::1]:" both fail.
    const std::string_view after = a.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return bad();
      auto port = parse_port(after.substr(1));
      if (!port) return bad();
      out.port = *port;
    }
    out.host = normalise_ip_host(a.substr(1, close - 1));
    out.host_bracketed = true;
    return {};
  }
  // Unbracketed form: the allowed run is the host, and the first other character must be ':' at a
  // position above zero, with a port after it. "host.lan:80" gives i = 8 and port 80; ":80" and "a
  // b" fail.
  size_t i = 0;
  while (i < a.size() && authority_char(a[i])) ++i;
  if (i < a.size()) {
    if (i == 0 || a[i] != ':') return bad();
    auto port = parse_port(a.substr(i + 1));
    if (!port) return bad();
    out.port = *port;
  }
  out.host = std::string(a.substr(0, i));
  out.host_bracketed = false;
  // No host accepted here can hold a ':', so every host that comes with a port is normalised, e.g.
  // "host.lan:80" stores "::ffff:host.lan"; render_url brackets it again.
  if (out.port && out.host->find(':') == std::string::npos) out.host = normalise_ip_host(*out.host);
  return {};
}

// Splits the query at "&"; a repeated key replaces its earlier value in
// place. Keys are indexed once the list grows, so a long hostile query
// costs linear time rather than quadratic.
void parse_query(std::string_view q, QzUrl& out) {
  // Clears any earlier query first. A piece without '=' gets a None value, and its key is the text
  // before the first '='. Example: "a=1&b&a=2" gives [("a", 2), ("b", None)], so a key keeps the
  // place where it first appeared.
  out.query.clear();
  // Views into q stay valid while the list's strings move around.
  std::vector<std::string_view> keys;
  std::unordered_map<std::string_view, size_t> index;
  constexpr size_t kScanLimit = 8;
  size_t start = 0;
  // Using <= lets the last piece after the final '&' be read; start then steps to q.size() + 1 and
  // ends the loop. An empty q yields one empty piece, which is skipped.
  while (start <= q.size()) {
    size_t amp = q.find('&', start);
    if (amp == std::string_view::npos) amp = q.size();
    const std::string_view piece = q.substr(start, amp - start);
    start = amp + 1;
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    const std::string_view key = piece.substr(0, eq);
    // The value is parsed before the key lookup, so a repeated key's later value wins.
    QueryValue value = eq == std::string_view::npos ? QueryValue::none() : parse_query_value(piece.substr(eq + 1));
    size_t found = SIZE_MAX;
    // Up to kScanLimit keys a linear scan is used; the map is built from all keys once the list
    // first grows past that, and is kept up to date at the push below.
    if (keys.size() <= kScanLimit) {
      for (size_t k = 0; k < keys.size(); ++k)
        if (keys[k] == key) { found = k; break; }
    } else {
      if (index.empty())
        for (size_t k = 0; k < keys.size(); ++k) index.emplace(keys[k], k);
      if (auto it = index.find(key); it != index.end()) found = it->second;
    }
    if (found != SIZE_MAX) {
      out.query[found].second = std::move(value);
    } else {
      out.query.emplace_back(std::string(key), std::move(value));
      keys.push_back(key);
      if (!index.empty()) index.emplace(key, keys.size() - 1);
    }
  }
}

}  // namespace

Result<void, UrlParseError> parse_url(std::string_view text, QzUrl& out) {
  const size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep + 3 == text.size())
    return UrlParseError{UrlParseError::Kind::MissingSeparator, std::string(text)};
  const std::string_view scheme_part = text.substr(0, sep);
  std::string_view rest = text.substr(sep + 3);

  // "~~" is looked for first, so "o~~a~s" gives outer tag "o" and scheme "a~s"; render_url keeps
  // such a scheme readable.
  if (const size_t dd = scheme_part.find("~~"); dd != std::string_view::npos) {
    out.outer_tag = std::string(scheme_part.substr(0, dd));
    out.inner_tag.reset();
    out.scheme = std::string(scheme_part.substr(dd + 2));
  } else if (scheme_part.find('~') != std::string_view::npos) {
    // Splitting stops once four pieces exist, so a prefix with three or more '~' is refused
    // without splitting the rest. "i~s" gives two pieces and "o~i~s" gives three.
    std::vector<std::string_view> pieces;
    size_t s = 0;
    for (;;) {
      const size_t t = scheme_part.find('~', s);
      pieces.push_back(scheme_part.substr(s, t == std::string_view::npos ? std::string_view::npos : t - s));
      if (t == std::string_view::npos || pieces.size() > 3) break;
      s = t + 1;
    }
    if (pieces.size() == 2) {
      out.outer_tag.reset();
      out.inner_tag = std::string(pieces[0]);
      out.scheme = std::string(pieces[1]);
    } else if (pieces.size() == 3) {
      out.outer_tag = std::string(pieces[0]);
      out.inner_tag = std::string(pieces[1]);
      out.scheme = std::string(pieces[2]);
    } else {
      return UrlParseError{UrlParseError::Kind::BadTagPrefix, std::string(scheme_part)};
    }
  } else {
    out.outer_tag.reset();
    out.inner_tag.reset();
    out.scheme = std::string(scheme_part);
  }
  // An empty scheme, as in "://host" or "o~~://host", becomes "qz", the same default that
  // render_url writes.
  if (out.scheme.empty()) out.scheme = "qz";

  out.fragment.reset();
  // The fragment is cut off before '?' is searched for, so a '?' inside it stays in the fragment;
  // "x#" leaves the fragment unset.
  if (const size_t h = rest.find('#'); h != std::string_view::npos) {
    if (h + 1 < rest.size()) out.fragment = std::string(rest.substr(h + 1));
    rest = rest.substr(0, h);
  }
  std::string_view query;
  if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }

  out.port.reset();
  out.host_bracketed = false;
  if (out.scheme == "lib") {
    out.path = std::string(rest);
    out.host = std::string(kLibraryDomain);
  } else {
    const size_t slash = rest.find('/');
    std::string_view authority;
    if (slash == std::string_view::npos) {
      out.path = "/";
      authority = rest;
    } else {
      out.path = std::string(rest.substr(slash));
      authority = rest.substr(0, slash);
    }
    if (authority.empty()) {
      if (out.scheme != "file") return UrlParseError{UrlParseError::Kind::EmptyAuthority, std::string(text)};
      out.host.reset();
    } else if (auto r = parse_authority(authority, out); !r) {
      return r;
    }
  }
  parse_query(query, out);
  return {};
}

// ---- Query values -------------------------------------------------------
namespace {

// The set of whitespace characters trimmed from both ends of a query value.
bool trim_char(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// 99 is above any base, so a character that is neither a digit nor a letter fails the check d >=
// base.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Python integer literal syntax with an optional sign; computed in 128
// bits. Returns nothing when t is not an integer.
std::optional<QueryValue> parse_int(std::string_view t) {
  // Accepts an optional sign, a 0b/0o/0x prefix, and underscores that sit between digits or right
  // after a prefix. Leading zeros are refused unless the value is zero. Magnitudes beyond int64
  // but within 128 bits come back as Raw text; larger ones return nothing, so the text goes on to
  // the float parser.
  size_t i = 0;
  bool neg = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
  int base = 10;
  bool prefixed = false;
  // A prefix needs a '0' and a letter after it; "0x" with no digits fails just below.
  if (t.size() - i >= 2 && t[i] == '0') {
    const char p = t[i + 1];
    if (p == 'b' || p == 'B') base = 2, prefixed = true;
    else if (p == 'o' || p == 'O') base = 8, prefixed = true;
    else if (p == 'x' || p == 'X') base = 16, prefixed = true;
  }
  if (prefixed) {
    i += 2;
    if (i == t.size()) return std::nullopt;
  }
  const size_t first_digit = i;
  enum { kStart, kDigit, kUnderscore } prev = prefixed ? kDigit : kStart;  // "_" may follow a prefix
  using u128 = unsigned __int128;
  // A negative number may reach a magnitude of 2^127, one more than the positive limit.
  const u128 limit = neg ? (u128{1} << 127) : (u128{1} << 127) - 1;
  u128 v = 0;
  bool nonzero = false;
  bool any = false;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '_') {
      if (prev != kDigit) return std::nullopt;
      prev = kUnderscore;
      continue;
    }
    const int d = digit_value(c);
    if (d >= base) return std::nullopt;
    // v * base + d <= limit exactly when v <= (limit - d) / base, so the next step is tested
    // without overflowing.
    if (v > (limit - static_cast<u128>(d)) / static_cast<u128>(base)) return std::nullopt;  // beyond 128 bits
    v = v * static_cast<u128>(base) + static_cast<u128>(d);
    nonzero |= d != 0;
    any = true;
    prev = kDigit;
  }
  // Refuses text with no digits and text ending in '_', such as "1_".
  if (!any || prev != kDigit) return std::nullopt;
  // "0", "000" and "0_0" pass, since no digit is nonzero.
  if (!prefixed && t[first_digit] == '0' && nonzero) return std::nullopt;  // 007
  const u128 i64_limit = neg ? (u128{1} << 63) : (u128{1} << 63) - 1;
  // Keeps the trimmed text with its sign, e.g. "9223372036854775808" is one past INT64_MAX and
  // becomes Raw, while "-9223372036854775808" stays Int.
  if (v > i64_limit) return QueryValue::of_raw(std::string(t));
  // Negation is done in uint64_t, where it wraps, so a magnitude of 2^63 becomes INT64_MIN without
  // overflowing int64_t.
  const int64_t s = neg ? static_cast<int64_t>(0 - static_cast<uint64_t>(v)) : static_cast<int64_t>(v);
  return QueryValue::of_int(s);
}

// The sign is taken off first and applied at the end, so "-0.0" gives -0.0. Underscores are
// dropped from body, so "1_000.5" parses as "1000.5". Letters other than e/E are refused, so "inf"
// and "nan" fall through to strings.
std::optional<double> parse_float(std::string_view t) {
  size_t i = 0;
  bool neg = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
  const size_t start = i;
  std::string body;
  body.reserve(t.size());
  bool dot = false, exp = false, digit_before_exp = false, any_digit = false;
  char prev = 0;  // 'd' digit, '.', 'e', 's' exponent sign, '_'
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (is_digit(c)) {
      body += c;
      any_digit = true;
      if (!exp) digit_before_exp = true;
      prev = 'd';
    } else if (c == '.') {
      // A dot may stand first or right after a digit: ".5" and "5." pass, while "1_.5" and "1..2"
      // fail.
      if (dot || exp || (i != start && prev != 'd')) return std::nullopt;
      dot = true;
      body += c;
      prev = '.';
    } else if (c == 'e' || c == 'E') {
      // An exponent needs a digit before it, so "e5" and ".e5" fail while "1.e5" passes.
      if (exp || !digit_before_exp) return std::nullopt;
      exp = true;
      body += 'e';
      prev = 'e';
    } else if (c == '+' || c == '-') {
      // A sign may only follow the 'e' directly.
      if (prev != 'e') return std::nullopt;
      body += c;
      prev = 's';
    } else if (c == '_') {
      if (prev != 'd') return std::nullopt;
      prev = '_';
    } else {
      return std::nullopt;
    }
  }
  if (!any_digit || prev == '_') return std::nullopt;
  // With an exponent the text must end in a digit ("1e" and "1e+" fail); without one it needs a
  // dot. Plain integers are left to parse_int.
  if (exp ? prev != 'd' : !dot) return std::nullopt;
  double d = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
  // from_chars leaves d unchanged when the result is out of range, so strtod supplies the value.
  if (ec == std::errc::result_out_of_range) {
    d = std::strtod(body.c_str(), nullptr);  // infinity or zero, as Python's float() gives
  } else if (ec != std::errc() || p != body.data() + body.size()) {
    return std::nullopt;
  }
  return neg ? -d : d;
}

}  // namespace

// The trimmed text is tried in this order: None/True/False, integer, float, quoted string,
// bracketed text, and plain string last. Blank input and unmatched text keep the original
// untrimmed input, so " " stays " ". "'abc'" gives Str "abc", but a quote holding a backslash or
// its own quote character is kept whole.
QueryValue parse_query_value(std::string_view input) {
  size_t b = 0, e = input.size();
  while (b < e && trim_char(input[b])) ++b;
  while (e > b && trim_char(input[e - 1])) --e;
  const std::string_view t = input.substr(b, e - b);
  if (t == "None") return QueryValue::none();
  if (t == "True") return QueryValue::of_bool(true);
  if (t == "False") return QueryValue::of_bool(false);
  if (t.empty()) return QueryValue::of_str(std::string(input));
  if (auto i = parse_int(t)) return std::move(*i);
  if (auto f = parse_float(t)) return QueryValue::of_float(*f);
  if (t.size() > 1 && (t.front() == '"' || t.front() == '\'') && t.back() == t.front()) {
    const std::string_view inner = t.substr(1, t.size() - 2);
    if (inner.find('\\') == std::string_view::npos && inner.find(t.front()) == std::string_view::npos)
      return QueryValue::of_str(std::string(inner));
  }
  // A matching outer bracket pair is kept as Raw text, e.g. "[1, 2]".
  if ((t.front() == '(' && t.back() == ')') || (t.front() == '{' && t.back() == '}') ||
      (t.front() == '[' && t.back() == ']'))
    return QueryValue::of_raw(std::string(t));
  return QueryValue::of_str(std::string(input));
}

// Follows Python's repr() layout: 1e16 gives "1e+16", 1.5e-5 gives "1.5e-05", 123.45 gives
// "123.45", 0.001 gives "0.001", 100.0 gives "100.0" and -0.0 gives "-0.0".
std::string render_float(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // Shortest round-trip digits from the standard library, in the form
  // [-]d[.ddd]e(+|-)xx; then laid out the way Python's repr() does.
  char buf[64];
  // Without a precision, scientific to_chars gives the shortest round-trip digits; a double in
  // this form needs far fewer than 64 characters.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  (void)ec;
  const char* p = buf;
  std::string out;
  if (*p == '-') out += '-', ++p;
  std::string digits;
  for (; p < end && *p != 'e'; ++p)
    if (*p != '.') digits += *p;
  int e = 0;
  // to_chars always writes the exponent sign, so the sign is at p[1] and its digits start at p +
  // 2.
  const bool eneg = p + 1 < end && p[1] == '-';
  for (const char* q = p + 2; q < end; ++q) e = e * 10 + (*q - '0');
  if (eneg) e = -e;
  const int n = static_cast<int>(digits.size());
  // Example: 1e16 has digits "1" and e = 16, so it becomes "1e+16"; a one-digit exponent gets a
  // padding zero.
  if (e < -4 || e > 15) {
    out += digits[0];
    if (n > 1) out += '.', out.append(digits, 1);
    out += 'e';
    out += e < 0 ? '-' : '+';
    const int a = e < 0 ? -e : e;
    if (a < 10) out += '0';
    out += std::to_string(a);
  } else if (e >= 0 && e < n - 1) {
    out.append(digits, 0, e + 1);
    out += '.';
    out.append(digits, e + 1);
  } else if (e < 0) {
    out += "0.";
    out.append(-e - 1, '0');
    out += digits;
  } else {
    out += digits;
    out.append(e - n + 1, '0');
    out += ".0";
  }
  return out;
}

// ---- Rendering ----------------------------------------------------------
std::string render_url(const QzUrl& u, uint8_t mask) {
  // mask picks which parts are written. The tag prefix and the defaults mirror the forms parse_url
  // reads.
  std::string s;
  s.reserve(u.path.size() + (u.host ? u.host->size() : 0) + 32);
  if (mask & kUrlScheme) {
    const bool outer = u.outer_tag && !u.outer_tag->empty();
    const bool inner = u.inner_tag && !u.inner_tag->empty();
    // An empty outer tag is written too when the scheme holds a "~":
    // without its "~~" the text would split into the wrong tags.
    const bool keep_empty_outer = u.outer_tag && u.scheme.find('~') != std::string::npos;
    if (outer && inner) s += *u.outer_tag + "~" + *u.inner_tag + "~";
    else if (outer || keep_empty_outer) s += *u.outer_tag + "~~";
    else if (inner) s += *u.inner_tag + "~";
    // An empty scheme is written as "qz", the same default parse_url applies.
    s += u.scheme.empty() ? std::string("qz") : u.scheme;
    s += "://";
  }
  // A "lib" URL's host is implied by its scheme: writing it would make it
  // part of the path when the text is parsed again.
  if ((mask & kUrlAuthority) && u.host && u.scheme != "lib") {
    // Parsing normalises every host that has a port into an IPv6 form, so the host is always
    // bracketed here, e.g. "[::ffff:host.lan]:80".
    if (u.port) {
      s += '[';
      s += *u.host;
      s += "]:";
      s += std::to_string(*u.port);
    } else if (u.host_bracketed && (u.host->empty() || u.host->front() != '[')) {
      s += '[';
      s += *u.host;
      s += ']';
    } else {
      s += *u.host;
    }
  }
  if (mask & kUrlPath) s += u.path;
  if ((mask & kUrlQuery) && !u.query.empty()) {
    std::string q;
    // A None value writes only its key, and Str and Raw text are written unescaped. Floats go
    // through render_float so they read back as the same float.
    for (const auto& [key, v] : u.query) {
      if (!q.empty()) q += '&';
      q += key;
      switch (v.kind) {
        case QueryValue::Kind::None: break;
        case QueryValue::Kind::Bool: q += v.boolean ? "=True" : "=False"; break;
        case QueryValue::Kind::Int: q += '=' + std::to_string(v.integer); break;
        case QueryValue::Kind::Float: q += '=' + render_float(v.real); break;
        case QueryValue::Kind::Str:
        case QueryValue::Kind::Raw: q += '='; q += v.text; break;
      }
    }
    if (!q.empty()) s += '?' + q;
  }
  if ((mask & kUrlFragment) && u.fragment) {
    s += '#';
    s += *u.fragment;
  }
  // A "lib" URL with an empty path and nothing after it would end at its
  // separator, which no parser takes back; an empty query keeps it readable
  // and parses to the same URL.
  if ((mask & kUrlScheme) && (mask & kUrlQuery) && s.ends_with("://")) s += '?';
  return s;
}

}  // namespace qz
