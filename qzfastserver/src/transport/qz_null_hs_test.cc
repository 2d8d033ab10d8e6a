// The null-handshake message framing: reassembly from any cut, and the
// length field at its limits.
#include "qz_null_hs.h"

#include <gtest/gtest.h>

#include "crypto_test_util.h"

namespace qz {
namespace {

using Bytes = std::vector<uint8_t>;

using qz::testing::pattern;

Bytes msg(uint8_t type, const Bytes& payload) {
  Bytes m(3 + payload.size());
  m[0] = type;
  m[1] = static_cast<uint8_t>(payload.size() >> 8);
  m[2] = static_cast<uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), m.begin() + 3);
  return m;
}

TEST(NullHsReader, ReassemblesAcrossEveryPairOfCuts) {
  Bytes stream = msg(1, pattern(300, 7));
  Bytes done = msg(2, {});
  stream.insert(stream.end(), done.begin(), done.end());
  for (size_t i = 0; i <= stream.size(); ++i) {
    for (size_t j = i; j <= stream.size(); ++j) {
      NullHsReader r;
      std::vector<NullHsReader::Message> got;
      r.feed(std::span(stream).subspan(0, i), got);
      r.feed(std::span(stream).subspan(i, j - i), got);
      r.feed(std::span(stream).subspan(j), got);
      ASSERT_EQ(got.size(), 2u) << i << " " << j;
      EXPECT_EQ(got[0].type, 1);
      EXPECT_EQ(got[0].payload, pattern(300, 7));
      EXPECT_EQ(got[1].type, 2);
      EXPECT_TRUE(got[1].payload.empty());
      EXPECT_EQ(r.pending(), 0u);
    }
  }
}

TEST(NullHsReader, HoldsAnIncompleteMessage) {
  NullHsReader r;
  std::vector<NullHsReader::Message> got;
  r.feed(Bytes{1, 0x01, 0x00}, got);  // announces 256 bytes
  r.feed(Bytes(255, 0), got);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(r.pending(), 258u);
  r.feed(Bytes{0, 3}, got);  // the last byte, then a lone type byte
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload.size(), 256u);
  EXPECT_EQ(r.pending(), 1u);
}

// The written header carries the length big-endian, and the reader takes
// back exactly that payload, up to the largest length the field holds.
TEST(NullHsMessage, LengthFieldAtItsLimits) {
  struct Case {
    size_t len;
    uint8_t hi, lo;
  };
  const Case cases[] = {{0, 0, 0}, {1, 0, 1}, {255, 0, 0xff}, {256, 1, 0}, {65535, 0xff, 0xff}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.len);
    Bytes payload = pattern(c.len, 3);
    Bytes m = null_hs_message(kNullHsParams, payload);
    ASSERT_EQ(m.size(), kNullHsHeaderLen + c.len);
    EXPECT_EQ(m[0], kNullHsParams);
    EXPECT_EQ(m[1], c.hi);
    EXPECT_EQ(m[2], c.lo);
    NullHsReader r;
    std::vector<NullHsReader::Message> got;
    r.feed(std::span(m).first(m.size() - 1), got);
    EXPECT_TRUE(got.empty());
    r.feed(std::span(m).last(1), got);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].payload, payload);
  }
}

}  // namespace
}  // namespace qz
