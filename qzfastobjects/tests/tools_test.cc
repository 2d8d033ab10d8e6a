/*
 * Tests pattern_matches and DomainSet against tables of pattern, text and expected result, and
 * print each failing pair. From the cases, a single star needs at least one character and does not
 * cross a dot or tilde, while a double star matches anything, including the empty text.
 */
#include "qzfastobjects/tools.h"

#include <gtest/gtest.h>

namespace qz {
namespace {

struct Case {
  const char* pattern;
  std::string text;
  bool expected;
};

// Brackets and colons in "[::1]**" are literal. The non-ASCII cases expect a single star to match
// a character of more than one byte.
TEST(PatternMatches, Table) {
  const Case cases[] = {
      {"*~example", "a~example", true},
      {"*~example", "abc~example", true},
      {"*~example", "~example", false},
      {"*~example", "a.b~example", false},
      {"**~example", "~example", true},
      {"**~example", "a~example", true},
      {"**~example", "a.b~example", true},
      {"**", "", true},
      {"**", "any.thing~at all", true},
      {"[::1]**", "[::1]", true},
      {"[::1]**", "[::1]:443", true},
      {"[::1]**", "[::2]:443", false},
      {"*", "", false},
      {"*.*", "a.b", true},
      {"*.*", "a.b.c", false},
      {"a*b", "ab", false},
      {"a*b", "axyb", true},
      {"Exact", "exact", false},
      {"*~*.shield", "x~y.shield", true},
      {"*~*.shield", "x~y.z.shield", false},
      {"ä*", "äö", true},
      {"*", "ö", true},
      // Texts longer than kMaxPatternText never match, even "**".
      {"**", std::string(kMaxPatternText, 'a'), true},
      {"**", std::string(kMaxPatternText + 1, 'a'), false},
      {"**", std::string(9000, 'a'), false},
  };
  // Long texts are cut to 40 characters in the failure message, so the 9000-character case stays
  // readable.
  for (const auto& c : cases)
    EXPECT_EQ(pattern_matches(c.pattern, c.text), c.expected) << c.pattern << " vs " << c.text.substr(0, 40);
}

// One exact name and one pattern live in the same set. "a.b~layer" fails because the pattern's
// star does not span the dot, and "other" matches neither entry.
TEST(DomainSet, ExactThenPatterns) {
  DomainSet s;
  s.add("node.example");
  s.add("*~layer");
  const struct {
    const char* name;
    bool expected;
  } cases[] = {
      {"node.example", true},
      {"a~layer", true},
      {"a.b~layer", false},
      {"other", false},
  };
  for (const auto& c : cases) EXPECT_EQ(s.contains(c.name), c.expected) << c.name;
}

}  // namespace
}  // namespace qz
