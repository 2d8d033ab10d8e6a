#include "qzfastobjects/tools.h"

#include <gtest/gtest.h>

namespace qz {
namespace {

struct Case {
  const char* pattern;
  std::string text;
  bool expected;
};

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
  };
  for (const auto& c : cases)
    EXPECT_EQ(pattern_matches(c.pattern, c.text), c.expected) << c.pattern << " vs " << c.text;
}

TEST(PatternMatches, LongTextNeverMatches) {
  std::string t(9000, 'a');
  EXPECT_FALSE(pattern_matches("**", t));
  EXPECT_TRUE(pattern_matches("**", std::string(8192, 'a')));
}

TEST(DomainSet, ExactThenPatterns) {
  DomainSet s;
  s.add("node.example");
  s.add("*~layer");
  EXPECT_TRUE(s.contains("node.example"));
  EXPECT_TRUE(s.contains("a~layer"));
  EXPECT_FALSE(s.contains("a.b~layer"));
  EXPECT_FALSE(s.contains("other"));
}

}  // namespace
}  // namespace qz
