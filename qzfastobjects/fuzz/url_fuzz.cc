// URL parser: whatever parses renders to text that parses again, and from
// then on rendering is stable outside the query (whose untyped strings may
// be read back typed) and the query keep the same keys.
#include <string>

#include "fuzz_util.h"
#include "qzfastobjects/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  qz::QzUrl u;
  if (!qz::parse_url(text, u)) return 0;
  const std::string r1 = qz::render_url(u);
  qz::QzUrl u2;
  QZ_FUZZ_CHECK(qz::parse_url(r1, u2).ok());
  const std::string r2 = qz::render_url(u2);
  qz::QzUrl u3;
  QZ_FUZZ_CHECK(qz::parse_url(r2, u3).ok());
  constexpr uint8_t kNoQuery = qz::kUrlAll & ~qz::kUrlQuery;
  QZ_FUZZ_CHECK(qz::render_url(u2, kNoQuery) == qz::render_url(u3, kNoQuery));
  QZ_FUZZ_CHECK(u2.query.size() == u3.query.size());
  for (size_t i = 0; i < u2.query.size(); ++i) QZ_FUZZ_CHECK(u2.query[i].first == u3.query[i].first);
  (void)qz::parse_query_value(text);
  return 0;
}
