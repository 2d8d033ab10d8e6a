/*
 * Checks compress() and decompress() around zstd. A four-field Compression value chooses the mode:
 * a first field of 0 returns the input as is, and codes 0 to 3 in the last field pick levels, code
 * 3 matching zstd level 19. Bad codes give named errors, and the fields pack into one byte:
 * zstd(2) gives 0x82, and 0xff unpacks to {1, 1, 15, 3}, so a 2 in the first field or a 16 in the
 * third does not fit. Frames without a recorded size must still decompress, under a caller's
 * output limit, and damaged input must fail with one error.
 */
#include "qzfastobjects/compress.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include "test_util.h"

namespace qz {
namespace {

// The bytes repeat with a period of 13, so every level must shrink them.
Bytes sample_body(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 7) % 13);
  return b;
}

// Other fields are ignored when the first is 0, even codes that would otherwise fail.
TEST(Compress, FlagClearReturnsInputWhateverTheRest) {
  const Bytes body = sample_body(100);
  auto r = compress(body, Compression{0, 1, 9, 3});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, body);
}

// Each level code must round-trip and shrink the body; level code 3 must give the very same bytes
// as a direct ZSTD_compress call at level 19.
TEST(Compress, LevelsRoundTripAndLevelThreeIsNineteen) {
  const Bytes body = sample_body(5000);
  for (uint8_t level = 0; level < 4; ++level) {
    auto packed = compress(body, Compression::zstd(level));
    ASSERT_TRUE(packed.ok());
    EXPECT_LT(packed->size(), body.size());
    auto back = decompress(*packed);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, body);
  }
  Bytes direct(ZSTD_compressBound(body.size()));
  direct.resize(ZSTD_compress(direct.data(), direct.size(), body.data(), body.size(), 19));
  EXPECT_EQ(*compress(body, Compression::zstd(3)), direct);
}

TEST(Compress, Errors) {
  const Bytes body = sample_body(10);
  struct Case {
    Compression c;
    const char* msg;
  };
  const Case cases[] = {
      {{1, 1, 0, 0}, "pretrained map compression not implemented"},
      {{1, 0, 1, 0}, "unknown compression algorithm code"},
      {{1, 0, 0, 4}, "unknown compression level code"},
  };
  for (const auto& c : cases) EXPECT_EQ(compress(body, c.c).error(), WireError::invalid(c.msg)) << c.msg;
  EXPECT_EQ(Compression({2, 0, 0, 0}).to_byte().error(), WireError::too_large());
  EXPECT_EQ(Compression({1, 0, 16, 0}).to_byte().error(), WireError::too_large());
  EXPECT_EQ(*Compression::zstd(2).to_byte(), 0x82);
  EXPECT_EQ(Compression::from_byte(0xff), (Compression{1, 1, 15, 3}));
}

// A frame without a recorded content size, as a streaming writer makes it.
Bytes stream_frame(const Bytes& body) {
  ZSTD_CCtx* c = ZSTD_createCCtx();
  Bytes out(ZSTD_compressBound(body.size()) + 64);
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  ZSTD_inBuffer i{body.data(), body.size(), 0};
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  while (ZSTD_compressStream2(c, &o, &i, ZSTD_e_end) != 0) {
  }
  ZSTD_freeCCtx(c);
  out.resize(o.pos);
  return out;
}

// A frame of 300000 bytes without a recorded size must decompress through the streamed path, and
// the output cap must be exact. A frame whose recorded size is above the one-shot limit of 1000
// must obey the same cap.
TEST(Decompress, StreamedFramesAreBounded) {
  const Bytes body(300000, 'x');
  const Bytes frame = stream_frame(body);
  ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  auto whole = decompress(frame);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(*whole, body);
  // Exactly the limit passes, one byte more fails.
  EXPECT_TRUE(decompress_bounded(frame, kOneShotLimit, body.size()).ok());
  EXPECT_EQ(decompress_bounded(frame, kOneShotLimit, body.size() - 1).error(),
            WireError::invalid("zstd decompression failed"));
  // A recorded size above the one-shot limit takes the streamed path too.
  auto sized = compress(body, Compression::zstd(0));
  EXPECT_EQ(decompress_bounded(*sized, 1000, body.size() - 1).error(), WireError::invalid("zstd decompression failed"));
  EXPECT_TRUE(decompress_bounded(*sized, 1000, body.size()).ok());
}

// A non-frame text, empty input, frames cut to several lengths and a streamed frame missing its
// last byte must all give the same error.
TEST(Decompress, Garbage) {
  const WireError failed = WireError::invalid("zstd decompression failed");
  EXPECT_EQ(decompress(test::bytes_of("not a zstd frame")).error(), failed);
  EXPECT_EQ(decompress({}).error(), failed);
  auto packed = compress(sample_body(2000), Compression::zstd(1));
  for (size_t n : {packed->size() - 1, packed->size() / 2, size_t{6}}) {
    EXPECT_EQ(decompress(ByteView(packed->data(), n)).error(), failed) << n;
  }
  const Bytes streamed = stream_frame(sample_body(2000));
  EXPECT_EQ(decompress(ByteView(streamed.data(), streamed.size() - 1)).error(), failed);
}

}  // namespace
}  // namespace qz
