// Domain pattern compiler, matcher and domain set.
#include "qzfastobjects/tools.h"

namespace qz {

char32_t utf8_next(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) -> int {
    if (i + k >= s.size()) return -1;
    const auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) { i += 1; return b0; }
  if ((b0 & 0xE0) == 0xC0) {
    int c1 = cont(1);
    if (c1 >= 0) { i += 2; return (char32_t(b0 & 0x1F) << 6) | char32_t(c1); }
  } else if ((b0 & 0xF0) == 0xE0) {
    int c1 = cont(1), c2 = c1 >= 0 ? cont(2) : -1;
    if (c2 >= 0) { i += 3; return (char32_t(b0 & 0x0F) << 12) | (char32_t(c1) << 6) | char32_t(c2); }
  } else if ((b0 & 0xF8) == 0xF0) {
    int c1 = cont(1), c2 = c1 >= 0 ? cont(2) : -1, c3 = c2 >= 0 ? cont(3) : -1;
    if (c3 >= 0) {
      i += 4;
      return (char32_t(b0 & 0x07) << 18) | (char32_t(c1) << 12) | (char32_t(c2) << 6) | char32_t(c3);
    }
  }
  i += 1;
  return b0;
}

CompiledPattern CompiledPattern::compile(std::string_view p) {
  CompiledPattern out;
  size_t i = 0;
  while (i < p.size()) {
    if (p[i] == '*') {
      if (i + 1 < p.size() && p[i + 1] == '*') {
        out.tokens_.push_back({Kind::DoubleStar, 0});
        i += 2;
      } else {
        out.tokens_.push_back({Kind::Star, 0});
        i += 1;
      }
      continue;
    }
    out.tokens_.push_back({Kind::Literal, utf8_next(p, i)});
  }
  return out;
}

bool CompiledPattern::matches(std::string_view text) const {
  if (text.size() > kMaxPatternText) return false;
  std::vector<char32_t> t;
  t.reserve(text.size());
  for (size_t i = 0; i < text.size();) t.push_back(utf8_next(text, i));

  const size_t n = tokens_.size(), m = t.size();
  // sep_free[j]: characters t[j..k) contain no separator is answered by
  // next_sep[j], the index of the first separator at or after j.
  std::vector<size_t> next_sep(m + 1, m);
  for (size_t j = m; j-- > 0;) next_sep[j] = (t[j] == '.' || t[j] == '~') ? j : next_sep[j + 1];

  // dp[j] for the current token row i: pattern tokens i.. match text j..
  std::vector<uint8_t> next(m + 1, 0), cur(m + 1, 0);
  next[m] = 1;  // empty pattern matches empty text
  for (size_t i = n; i-- > 0;) {
    const Token& tok = tokens_[i];
    switch (tok.kind) {
      case Kind::Literal:
        for (size_t j = 0; j <= m; ++j) cur[j] = j < m && t[j] == tok.ch && next[j + 1];
        break;
      case Kind::DoubleStar: {
        // Zero or more of anything: true if any suffix position k >= j works.
        uint8_t any = 0;
        for (size_t j = m + 1; j-- > 0;) {
          any |= next[j];
          cur[j] = any;
        }
        break;
      }
      case Kind::Star: {
        // One or more non-separator characters: k in (j, next_sep[j]].
        // Keep a suffix count of next[] to answer each j in O(1).
        std::vector<uint32_t> suffix(m + 2, 0);
        for (size_t k = m + 1; k-- > 0;) suffix[k] = suffix[k + 1] + next[k];
        for (size_t j = 0; j <= m; ++j) {
          const size_t hi = (j < m) ? next_sep[j] : j;  // last k allowed
          cur[j] = (j < m && hi > j) ? (suffix[j + 1] - suffix[hi + 1]) > 0 : 0;
        }
        break;
      }
    }
    std::swap(cur, next);
  }
  return next[0] != 0;
}

bool pattern_matches(std::string_view pattern, std::string_view domain) {
  return CompiledPattern::compile(pattern).matches(domain);
}

void DomainSet::add(std::string_view entry) {
  if (entry.find('*') != std::string_view::npos)
    add_pattern(entry);
  else
    add_exact(std::string(entry));
}

bool DomainSet::contains(std::string_view domain) const {
  if (exact_.count(std::string(domain))) return true;
  for (const auto& p : patterns_)
    if (p.matches(domain)) return true;
  return false;
}

}  // namespace qz
