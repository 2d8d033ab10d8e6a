// The parked transcript against the library: the sponge equals SHA3-512 at
// every length around the block boundaries, and the transcript equals the
// key schedule's whatever the item sizes and however the items are split
// between parking and finishing.
#include "qz_parked_transcript.h"

#include <gtest/gtest.h>

#include "crypto_test_util.h"
#include "qzfastserver/qz_keyschedule.h"

namespace qz {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes counting(size_t n, uint8_t start) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i * 7);
  return b;
}

TEST(Sha3_512Sponge, EqualsLibraryAtEveryLengthAroundBlocks) {
  for (size_t n = 0; n <= 3 * Sha3_512Sponge::kRate + 1; ++n) {
    const Bytes msg = counting(n, 3);
    // Whole, and in two pieces split at every third byte.
    for (size_t cut = 0; cut <= n; cut += (n == 0 ? 1 : 3)) {
      Sha3_512Sponge s;
      s.absorb(std::span(msg).first(cut));
      s.absorb(std::span(msg).subspan(cut));
      std::array<uint8_t, 64> out;
      s.finish(out);
      ASSERT_EQ(out, sha3_512(msg)) << "length " << n << " cut " << cut;
    }
  }
  const Bytes big = counting(20000, 9);
  Sha3_512Sponge s;
  s.absorb(big);
  std::array<uint8_t, 64> out;
  s.finish(out);
  EXPECT_EQ(out, sha3_512(big));
}

TEST(ParkedTranscript, EqualsKeySchedule) {
  const Bytes c64 = counting(64, 1), one = {1};
  struct Case {
    const char* name;
    std::string domain;
    size_t server_init, ciphertext_field, client_init;
  };
  const Case cases[] = {
      {"typical sizes", "server.qz", 13500, 1570, 15},
      {"empty items", "", 0, 0, 0},
      {"items ending on a block", "x", 72 - 2, 144 - 2, 7},
      {"largest item", std::string(300, 'd'), 65535, 1, 65535},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes si = counting(c.server_init, 5), ct = counting(c.ciphertext_field, 6), ci = counting(c.client_init, 8);
    auto want = transcript_hash(c.domain, {c64, si, ct, ci, one, one});
    ASSERT_TRUE(want);
    ParkedTranscript parked(c.domain);
    ASSERT_TRUE(parked.add(c64));
    ASSERT_TRUE(parked.add(si));
    auto got = parked.hash_with({ct, ci, one, one});
    ASSERT_TRUE(got);
    EXPECT_EQ(testing::hex(got->span()), testing::hex(want->span()));
    // Finishing leaves the parked state as it was.
    auto again = parked.hash_with({ct, ci, one, one});
    EXPECT_EQ(testing::hex(again->span()), testing::hex(want->span()));
  }
}

TEST(ParkedTranscript, RefusesItemsOverTheLengthField) {
  ParkedTranscript t("d");
  const Bytes too_long(65536, 0);
  EXPECT_FALSE(t.add(too_long));
  EXPECT_FALSE(t.hash_with({too_long}));
  // The refused item left no trace.
  EXPECT_EQ(testing::hex(t.hash_with({})->span()), testing::hex(transcript_hash("d", {})->span()));
}

}  // namespace
}  // namespace qz
