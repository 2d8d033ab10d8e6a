// Path pattern compiler and matcher.
#include "qzfastserver/qz_path_pattern.h"

#include <cstring>
#include <unordered_map>

namespace qz {

// UnsupportedCustomRegex carries no text. BadPattern shows its text in quotes, so "unclosed '{'"
// displays as BadPattern("unclosed '{'").
std::string PatternError::display() const {
  if (kind == Kind::UnsupportedCustomRegex) return "UnsupportedCustomRegex";
  return std::string("BadPattern(\"") + text + "\")";
}

// Texts are compared only for BadPattern, and by content through strcmp, so two errors built from
// equal literals at different addresses are equal. Any two UnsupportedCustomRegex errors are
// equal.
bool PatternError::operator==(const PatternError& o) const {
  return kind == o.kind && (kind != Kind::BadPattern || std::strcmp(text, o.text) == 0);
}

namespace {

// Every caller here passes a string literal, so the text pointer held by the error outlives it.
PatternError bad_pattern(const char* text) { return {PatternError::Kind::BadPattern, text}; }

// The comparison is exact and case-sensitive against the whole type word, and "decimal" shares
// Float. Anything not listed falls back to Str: an empty type, "INT", "slug", or "time:x" (which
// keeps everything after the first colon).
ParamKind kind_of(std::string_view type) {
  struct Word {
    std::string_view word;
    ParamKind kind;
  };
  static constexpr Word kWords[] = {
      {"path", ParamKind::Path},   {"int", ParamKind::Int},   {"float", ParamKind::Float},
      {"decimal", ParamKind::Float}, {"bool", ParamKind::Bool}, {"uuid", ParamKind::Uuid},
      {"datetime", ParamKind::Datetime}, {"date", ParamKind::Date}, {"time", ParamKind::Time},
  };
  for (const Word& w : kWords)
    if (w.word == type) return w.kind;
  return ParamKind::Str;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Fraction digit runs at least this long are remembered for the rest of the
// attempt: backtracking asks for the same run from every split of the digits
// before it, and rescanning it each time would cost far more than the steps.
constexpr size_t kRememberedRun = 64;

// Lengths to try for one parameter at one position, in order: up to three
// fixed lengths, then every length from hi down to lo.
struct Candidates {
  // Fixed lengths are tried first, in the order add was called. Datetime is the only kind that
  // adds three. The hi..lo range comes after them, longest first.
  size_t fixed[3] = {0, 0, 0};
  uint8_t nfixed = 0;
  size_t hi = 0, lo = 1;  // empty while hi < lo
  void add(size_t n) { fixed[nfixed++] = n; }
};

// A backtracking search that fits the segments to the path left to right, one Matcher per attempt.
// All budget, cost and memo state therefore starts at zero on every PathPattern::match call.
class Matcher {
 public:
  Matcher(const std::vector<Segment>& segments, std::string_view path) : segs_(segments), path_(path) {}

  // On failure params is left exactly as the caller gave it. On success the captures are appended
  // after any entries already there, in segment order; params is never cleared.
  PathMatch run(RouteParams& params) {
    const bool ok = match(0, 0);
    if (!ok) return over_ ? PathMatch::OverBudget : PathMatch::NoMatch;
    for (const Capture& c : caps_) params.emplace_back(segs_[c.seg].text, std::string(path_.substr(c.pos, c.len)));
    return PathMatch::Matched;
  }

  const MatchCost& cost() const { return cost_; }

 private:
  // Captures stay offsets until the whole path matched, so a failing
  // candidate costs no copy of the path.
  struct Capture {
    // seg indexes segs_, whose text is the parameter name used when the capture is emitted.
    size_t seg, pos, len;
  };

  // Every step past kMaxMatchSteps is still counted, so a search that runs out reports steps =
  // kMaxMatchSteps + 1. over_ makes the candidate loops in match stop at once rather than try
  // further lengths.
  bool step() {
    if (++cost_.steps <= kMaxMatchSteps) return true;
    over_ = true;
    return false;
  }

  // Reading past the end gives '\0', which equals no digit, '-', ':', '.', 'T' or 'Z'. Lookahead
  // checks can therefore probe beyond the path without a bounds test.
  char at(size_t i) const { return i < path_.size() ? path_[i] : '\0'; }

  // The +1 charges the byte that ended the run (or the end of the path). An empty run still costs
  // one examined byte.
  size_t digit_run(size_t pos) {
    size_t i = pos;
    while (i < path_.size() && is_digit(path_[i])) ++i;
    cost_.bytes_examined += i - pos + 1;
    return i - pos;
  }

  // Only the first kRememberedRun digits are scanned directly. If the run ends inside that window,
  // or reaches the end of the path, the count is returned as is. Otherwise the full count is
  // cached by start position. Example: 100 digits at pos: 64 are scanned here, digit_run adds 36,
  // and 100 is stored so later calls cost one window scan plus a lookup.
  size_t fraction_run(size_t pos) {
    size_t i = pos;
    const size_t short_end = std::min(path_.size(), pos + kRememberedRun);
    while (i < short_end && is_digit(path_[i])) ++i;
    cost_.bytes_examined += i - pos + 1;
    if (i < short_end || i == path_.size()) return i - pos;
    auto it = long_runs_.find(pos);
    if (it != long_runs_.end()) return it->second;
    const size_t n = (i - pos) + digit_run(i);
    long_runs_.emplace(pos, n);
    return n;
  }

  // bytes_examined is charged n even when the check fails early. The length test comes before any
  // read.
  bool fixed_digits(size_t pos, size_t n) {
    cost_.bytes_examined += n;
    if (path_.size() - pos < n) return false;
    for (size_t i = 0; i < n; ++i)
      if (!is_digit(path_[pos + i])) return false;
    return true;
  }

  // YYYY-MM-DD, no range check.
  bool date_at(size_t pos) {
    // The && chain checks each part only after the one before it passed. Each later fixed_digits
    // therefore starts at most at the end of the path, and its size check never sees pos beyond
    // it.
    return fixed_digits(pos, 4) && at(pos + 4) == '-' && fixed_digits(pos + 5, 2) && at(pos + 7) == '-' &&
           fixed_digits(pos + 8, 2);
  }

  // HH:MM:SS, no range check.
  bool time_at(size_t pos) {
    return fixed_digits(pos, 2) && at(pos + 2) == ':' && fixed_digits(pos + 3, 2) && at(pos + 5) == ':' &&
           fixed_digits(pos + 6, 2);
  }

  // Digits after a "." at pos: their count, or 0 when there is no fraction.
  size_t fraction_after(size_t pos) {
    // A digit must follow the dot, so "1." or "03:04:05." yields no fraction. The dot then stays
    // in the path for a following literal or parameter.
    if (at(pos) != '.' || !is_digit(at(pos + 1))) return 0;
    return fraction_run(pos + 1);
  }

  // Returns the lengths a parameter of this kind may take at pos. Str takes every length up to the
  // next '/', and Path every length up to the end; both have a minimum of 1. Int takes every
  // prefix of the digit run. Float takes its whole number with fraction first, then every
  // sign-plus-digits prefix. Example "12.5": fixed 4, then 2, then 1. So in {a:float}{b:float},
  // a="12.5" leaves nothing, a="12" leaves ".5", and a="1" lets b take "2.5".
  Candidates candidates(ParamKind kind, size_t pos) {
    Candidates c;
    const std::string_view rest = path_.substr(pos);
    switch (kind) {
      case ParamKind::Str: {
        const void* slash = std::memchr(rest.data(), '/', rest.size());
        const size_t k = slash ? static_cast<const char*>(slash) - rest.data() : rest.size();
        cost_.bytes_examined += k + 1;
        c.hi = k;
        break;
      }
      case ParamKind::Path:
        c.hi = rest.size();
        break;
      case ParamKind::Int:
        c.hi = digit_run(pos);
        break;
      case ParamKind::Float: {
        const size_t sign = (at(pos) == '+' || at(pos) == '-') ? 1 : 0;
        const size_t whole = digit_run(pos + sign);
        if (whole == 0) break;
        if (const size_t frac = fraction_after(pos + sign + whole)) c.add(sign + whole + 1 + frac);
        c.hi = sign + whole;
        c.lo = sign + 1;
        break;
      }
      case ParamKind::Bool:
        cost_.bytes_examined += 5;
        // Only one spelling can be offered, so "truex" yields 4 and leaves "x" for what follows,
        // and "10" yields 1 and leaves "0".
        if (rest.starts_with("true")) c.add(4);
        else if (rest.starts_with("false")) c.add(5);
        else if (at(pos) == '0' || at(pos) == '1') c.add(1);
        break;
      case ParamKind::Uuid: {
        cost_.bytes_examined += 36;
        if (rest.size() < 36) break;
        bool ok = true;
        for (size_t i = 0; i < 36 && ok; ++i)
          ok = (i == 8 || i == 13 || i == 18 || i == 23) ? rest[i] == '-' : is_hex(rest[i]);
        if (ok) c.add(36);
        break;
      }
      case ParamKind::Date:
        if (date_at(pos)) c.add(10);
        break;
      case ParamKind::Time:
        if (!time_at(pos)) break;
        // With a fraction the longer length is tried first; the bare 8 is always offered so a
        // following ".{f}" can take the dot.
        if (const size_t frac = fraction_after(pos + 8)) c.add(9 + frac);
        c.add(8);
        break;
      case ParamKind::Datetime: {
        // Example "2024-01-02T03:04:05.5Z": frac is 1, len is 21 and the byte at 21 is 'Z', so the
        // candidates are 22, 21 and 19 in that order. A trailing literal "Z" or ".5Z" can
        // therefore still match.
        if (!date_at(pos) || at(pos + 10) != 'T' || !time_at(pos + 11)) break;
        const size_t frac = fraction_after(pos + 19);
        const size_t len = frac ? 20 + frac : 19;
        if (at(pos + len) == 'Z') c.add(len + 1);
        c.add(len);
        if (frac) c.add(19);
        break;
      }
    }
    return c;
  }

  // The capture is pushed before recursing so deeper captures follow it in segment order. It is
  // popped on failure so caps_ only ever holds the current partial fit.
  bool try_capture(size_t seg, size_t pos, size_t len) {
    caps_.push_back({seg, pos, len});
    if (match(seg + 1, pos + len)) return true;
    caps_.pop_back();
    return false;
  }

  // With no segments left, success needs the path to be used up exactly, so pattern "" matches
  // only "". A literal costs one step on entry and one more when it fits, and its examined bytes
  // are capped at what remains of the path.
  bool match(size_t seg, size_t pos) {
    if (!step()) return false;
    if (seg == segs_.size()) return pos == path_.size();
    const Segment& s = segs_[seg];
    if (s.kind == Segment::Kind::Literal) {
      cost_.bytes_examined += std::min(s.text.size(), path_.size() - pos);
      if (!path_.substr(pos).starts_with(s.text)) return false;
      if (!step()) return false;
      return match(seg + 1, pos + s.text.size());
    }
    const Candidates c = candidates(s.param, pos);
    for (uint8_t i = 0; i < c.nfixed; ++i) {
      if (try_capture(seg, pos, c.fixed[i])) return true;
      if (over_) return false;
    }
    // Longest first makes the search greedy: "/{a}{b}" on "/xyz" gives a="xy", b="z", and
    // "/{a}.{b}" on "/x.y.z" gives a="x.y", b="z".
    for (size_t n = c.hi; n >= c.lo && n > 0; --n) {
      if (try_capture(seg, pos, n)) return true;
      if (over_) return false;
    }
    return false;
  }

  const std::vector<Segment>& segs_;
  const std::string_view path_;
  std::vector<Capture> caps_;
  // Lives for one attempt only, since positions refer to this path_.
  std::unordered_map<size_t, size_t> long_runs_;  // fraction start -> digit count
  MatchCost cost_;
  bool over_ = false;
};

}  // namespace

// "*" alone is the match-anything pattern with no segments. "!" followed by at least one byte is
// refused, while a lone "!" or a "!" later in the text is literal, as is a '}' outside braces.
// Literal bytes gather until a parameter or the end, so neighbouring literal bytes form one
// segment, and "" compiles to no segments.
Result<PathPattern, PatternError> PathPattern::compile(std::string_view text) {
  PathPattern p;
  if (text == "*") {
    p.any_ = true;
    return p;
  }
  if (text.size() >= 2 && text[0] == '!') return PatternError{PatternError::Kind::UnsupportedCustomRegex};
  std::string literal;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '{') {
      literal += text[i++];
      continue;
    }
    // The first '}' after the '{' closes the parameter, so a name or type can never contain '}'.
    const size_t close = text.find('}', i + 1);
    if (close == std::string_view::npos) return bad_pattern("unclosed '{'");
    const std::string_view inner = text.substr(i + 1, close - i - 1);
    const size_t colon = inner.find(':');
    const std::string_view name = inner.substr(0, colon);
    // Without a colon the type is "str". With one, the type is everything after the first colon,
    // so "{b:}" has an empty type and falls back to Str.
    const std::string_view type = colon == std::string_view::npos ? "str" : inner.substr(colon + 1);
    // Errors are checked in this order: unclosed brace, empty name, duplicate name, then '^' type.
    // So "/{:^x}" reports the empty name, and "/{a:^x}/{" reports the regex before the later
    // unclosed brace is reached.
    if (name.empty()) return bad_pattern("empty param name");
    for (const Segment& s : p.segments_)
      if (s.kind == Segment::Kind::Param && s.text == name) return bad_pattern("duplicate param name");
    if (type.starts_with('^')) return PatternError{PatternError::Kind::UnsupportedCustomRegex};
    if (!literal.empty()) p.segments_.push_back({Segment::Kind::Literal, std::move(literal), ParamKind::Str});
    literal.clear();
    p.segments_.push_back({Segment::Kind::Param, std::string(name), kind_of(type)});
    i = close + 1;
  }
  if (!literal.empty()) p.segments_.push_back({Segment::Kind::Literal, std::move(literal), ParamKind::Str});
  return p;
}

// A "*" pattern returns at once, leaving params untouched and not writing *cost. Otherwise the
// cost is reported whether or not the match succeeded.
PathMatch PathPattern::match(std::string_view path, RouteParams& params, MatchCost* cost) const {
  if (any_) return PathMatch::Matched;
  Matcher m(segments_, path);
  const PathMatch r = m.run(params);
  if (cost) *cost = m.cost();
  return r;
}

}  // namespace qz
