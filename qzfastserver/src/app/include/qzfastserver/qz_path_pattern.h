// Path patterns of routes: literal text with typed parameters in braces.
//
// Pattern text:
// - exactly "*" matches every path and captures nothing;
// - "!" followed by anything is a custom regex, which is not supported;
// - "{name}" or "{name:type}" is a parameter; type is one of path, int,
//   float (or decimal), bool, uuid, datetime, date, time, and any other word
//   (str included) means str; a type starting with "^" is a custom regex;
// - every other byte is literal and compared exactly. There is no escape.
//
// Matching is a backtracking search over each parameter's candidate lengths,
// longest first, and must consume the whole path. One attempt may take at
// most kMaxMatchSteps steps (one per entry into the matcher and one per
// matched literal); past that it fails. Candidate scans are charged to the
// candidates they produce, and long fraction digit runs are scanned once per
// attempt, so the work of one attempt stays bounded by the steps and the
// path length whatever the path holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qzfastobjects/result.h"

namespace qz {

enum class ParamKind : uint8_t { Str, Path, Int, Float, Bool, Uuid, Datetime, Date, Time };

struct Segment {
  enum class Kind : uint8_t { Literal, Param };
  Kind kind = Kind::Literal;
  std::string text;                  // the literal, or the parameter name
  ParamKind param = ParamKind::Str;  // Param only
  bool operator==(const Segment&) const = default;
};

// Captured (name, value) pairs in capture order.
using RouteParams = std::vector<std::pair<std::string, std::string>>;

struct PatternError {
  enum class Kind : uint8_t { UnsupportedCustomRegex, BadPattern };
  Kind kind = Kind::BadPattern;
  const char* text = "";  // BadPattern: "unclosed '{'", "empty param name" or "duplicate param name"

  // UnsupportedCustomRegex, or BadPattern("<text>").
  std::string display() const;
  bool operator==(const PatternError& o) const;
};

inline constexpr uint32_t kMaxMatchSteps = 1'000'000;

enum class PathMatch : uint8_t {
  Matched,
  NoMatch,
  OverBudget,  // the step budget ran out first; callers treat it as NoMatch
};

// What one attempt cost, for callers that watch the bound.
struct MatchCost {
  uint32_t steps = 0;
  uint64_t bytes_examined = 0;  // by candidate scans and literal compares
};

class PathPattern {
 public:
  // Any on "*"; otherwise the segments. Fails with the first error met
  // scanning from the left.
  static Result<PathPattern, PatternError> compile(std::string_view text);

  bool is_any() const { return any_; }
  const std::vector<Segment>& segments() const { return segments_; }

  // One attempt with a fresh step counter. On Matched the captures are
  // appended to params; otherwise params is left as it was.
  PathMatch match(std::string_view path, RouteParams& params, MatchCost* cost = nullptr) const;

 private:
  bool any_ = false;
  std::vector<Segment> segments_;
};

}  // namespace qz
