// QzUrl: the request URL, its parser and its renderer.
//
// Text form: [outer~inner~ | outer~~ | inner~]scheme://authority/path?query#fragment
// - an empty scheme reads as "qz"; the scheme "lib" takes the whole rest as
//   its path and the library service's domain as its host; only "file" may
//   have an empty authority;
// - a bracketed host or a host with a port is normalised to IPv6 text
//   (127.0.0.1 -> ::1, other text without ":" gets "::ffff:" in front);
// - nothing is percent-decoded or case-folded;
// - query values are typed like Python literals (None, True, 12, 1.5,
//   'text'); keys are unique, a repeated key replaces the earlier value in
//   place;
// - a "lib" URL renders without its host, which its scheme implies, so that
//   its text parses back to the same path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qzfastobjects/result.h"

namespace qz {

// Host that the scheme "lib" addresses.
inline constexpr std::string_view kLibraryDomain = "lib.qz";

struct QueryValue {
  enum class Kind : uint8_t { None, Bool, Int, Float, Str, Raw };
  Kind kind = Kind::None;
  bool boolean = false;
  int64_t integer = 0;
  double real = 0;
  std::string text;  // Str and Raw

  static QueryValue none() { return {}; }
  static QueryValue of_bool(bool b) { QueryValue q; q.kind = Kind::Bool; q.boolean = b; return q; }
  static QueryValue of_int(int64_t i) { QueryValue q; q.kind = Kind::Int; q.integer = i; return q; }
  static QueryValue of_float(double d) { QueryValue q; q.kind = Kind::Float; q.real = d; return q; }
  static QueryValue of_str(std::string s) { QueryValue q; q.kind = Kind::Str; q.text = std::move(s); return q; }
  static QueryValue of_raw(std::string s) { QueryValue q; q.kind = Kind::Raw; q.text = std::move(s); return q; }
  bool operator==(const QueryValue& o) const;
};

struct QzUrl {
  std::string scheme;  // empty renders as "qz"
  std::optional<std::string> outer_tag;
  std::optional<std::string> inner_tag;
  std::optional<std::string> host;
  bool host_bracketed = false;
  std::optional<uint64_t> port;
  std::string path = "/";
  std::vector<std::pair<std::string, QueryValue>> query;
  std::optional<std::string> fragment;  // never empty when present
  bool operator==(const QzUrl&) const = default;
};

struct UrlParseError {
  enum class Kind : uint8_t { MissingSeparator, BadTagPrefix, EmptyAuthority, BadAuthority };
  Kind kind;
  std::string text;  // the offending part of the input
};
const char* to_string(UrlParseError::Kind k);

// Fills out from text (callers pass a fresh QzUrl). On failure out is left
// partly filled and is to be discarded.
Result<void, UrlParseError> parse_url(std::string_view text, QzUrl& out);

// Part mask of render_url.
inline constexpr uint8_t kUrlScheme = 0x07, kUrlAuthority = 0x08, kUrlPath = 0x10, kUrlQuery = 0x20,
                         kUrlFragment = 0x40, kUrlAll = 0x7f;
std::string render_url(const QzUrl& url, uint8_t mask = kUrlAll);

QueryValue parse_query_value(std::string_view text);
// Exactly Python's repr() of a float.
std::string render_float(double d);
std::string normalise_ip_host(std::string_view host);

}  // namespace qz
