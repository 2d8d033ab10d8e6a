// Domain patterns: exact names plus globs where "*" matches one or more
// characters other than "." and "~", and "**" matches any run, including an
// empty one. There is no escape character; comparison is case-sensitive.
// A text longer than kMaxPatternText bytes never matches a pattern, which
// bounds the matcher's table for untrusted domains.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qz {

inline constexpr size_t kMaxPatternText = 8192;

class CompiledPattern {
 public:
  enum class Kind : uint8_t { Literal, Star, DoubleStar };
  struct Token {
    Kind kind;
    char32_t ch;  // only for Literal
  };

  static CompiledPattern compile(std::string_view pattern);

  // True when the whole text matches the whole pattern. Cost is bounded by
  // (tokens + 1) x (text characters + 1).
  bool matches(std::string_view text) const;

  const std::vector<Token>& tokens() const { return tokens_; }

 private:
  std::vector<Token> tokens_;
};

bool pattern_matches(std::string_view pattern, std::string_view domain);

// Exact names first, then patterns in insertion order.
class DomainSet {
 public:
  void add_exact(std::string name) { exact_.insert(std::move(name)); }
  void add_pattern(std::string_view pattern) { patterns_.push_back(CompiledPattern::compile(pattern)); }
  // A text with "*" goes to the patterns, anything else to the exact names.
  void add(std::string_view entry);
  bool contains(std::string_view domain) const;
  bool empty() const { return exact_.empty() && patterns_.empty(); }

 private:
  std::unordered_set<std::string> exact_;
  std::vector<CompiledPattern> patterns_;
};

// Decodes one UTF-8 scalar value at text[i]; invalid bytes decode as
// themselves (Latin-1) so that matching never fails on odd input.
char32_t utf8_next(std::string_view text, size_t& i);

}  // namespace qz
