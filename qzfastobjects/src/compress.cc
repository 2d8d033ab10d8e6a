// zstd compression of container bodies with bounded decompression.
#include "qzfastobjects/compress.h"

#include <zstd.h>

#include <memory>

namespace qz {

// Packs the descriptor as bit 7 compressed, bit 6 dictionary, bits 2-5 algorithm and bits 0-1
// level. Example: compressed with algorithm 0 and level 2 gives 0x82. Any field wider than its
// bits is TooLarge rather than masked.
WireResult<uint8_t> Compression::to_byte() const {
  if (compressed > 1 || dictionary > 1 || algorithm > 15 || level > 3) return WireError::too_large();
  return static_cast<uint8_t>(compressed << 7 | dictionary << 6 | algorithm << 2 | level);
}

// An uncompressed descriptor copies the body unchanged. Only algorithm 0 without a dictionary is
// accepted. Level codes 0-3 select zstd levels 1, 6, 9 and 19. The buffer is sized by
// ZSTD_compressBound so one call always has room, then trimmed to the bytes produced.
WireResult<Bytes> compress(ByteView body, const Compression& c) {
  if (!c.compressed) return Bytes(body.begin(), body.end());
  if (c.dictionary) return WireError::invalid("pretrained map compression not implemented");
  if (c.algorithm != 0) return WireError::invalid("unknown compression algorithm code");
  static constexpr int kLevels[4] = {1, 6, 9, 19};
  if (c.level > 3) return WireError::invalid("unknown compression level code");
  Bytes out(ZSTD_compressBound(body.size()));
  const size_t n = ZSTD_compress(out.data(), out.size(), body.data(), body.size(), kLevels[c.level]);
  if (ZSTD_isError(n)) return WireError::invalid("zstd compression failed");
  out.resize(n);
  return out;
}

namespace {

struct DctxFree {
  void operator()(ZSTD_DCtx* d) const { ZSTD_freeDCtx(d); }
};

// One reusable context per thread, created on first use.
ZSTD_DCtx* thread_dctx() {
  // The thread_local context lets the one-shot path reuse a context without locking; DctxFree
  // releases it at thread exit.
  thread_local std::unique_ptr<ZSTD_DCtx, DctxFree> ctx;
  if (!ctx) ctx.reset(ZSTD_createDCtx());
  return ctx.get();
}

// Returned for every decompression failure below, whatever its cause.
const WireError kFailed = WireError::invalid("zstd decompression failed");

// Handles frames with an unknown content size or one above the one-shot limit. It uses a fresh
// context per call and never keeps more than limit + 1 bytes of output, so overflow is detected
// without unbounded allocation.
WireResult<Bytes> decompress_stream(ByteView stored, uint64_t limit) {
  std::unique_ptr<ZSTD_DCtx, DctxFree> ctx(ZSTD_createDCtx());
  if (!ctx) return WireError::invalid("zstd dctx init");
  Bytes out;
  size_t produced = 0;
  ZSTD_inBuffer in{stored.data(), stored.size(), 0};
  size_t last = 0;
  for (;;) {
    if (produced == out.size()) {
      if (produced > limit) return kFailed;  // a full buffer beyond the limit: more output would follow
      // Grow geometrically, but never allocate far beyond the limit.
      const uint64_t want = std::max<uint64_t>(out.size() * 2, 64 * 1024);
      // Example with limit 100000: the first pass allocates 65536 bytes, the next min(131072,
      // 100001) = 100001. A buffer filled to limit + 1 then fails at the check below.
      out.resize(static_cast<size_t>(std::min<uint64_t>(want, limit + 1)));
    }
    ZSTD_outBuffer o{out.data(), out.size(), produced};
    last = ZSTD_decompressStream(ctx.get(), &o, &in);
    if (ZSTD_isError(last)) return kFailed;
    produced = o.pos;
    if (produced > limit) return kFailed;
    // zstd leaves output pending only when it fills the buffer, so a short buffer after all input
    // is consumed means decoding is finished.
    if (in.pos == in.size && produced < out.size()) break;  // input used up and no output pending
  }
  // ZSTD_decompressStream returns 0 only once a frame is fully decoded and flushed; a nonzero hint
  // means more input was expected.
  if (last != 0) return kFailed;  // the last frame is incomplete
  out.resize(produced);
  return out;
}

}  // namespace

// The frame header's declared size picks the path. A known size within one_shot_limit decodes in
// one call into an exactly sized buffer with the thread's context. Everything else streams under
// stream_limit. Input that is not a zstd frame fails at the header read.
WireResult<Bytes> decompress_bounded(ByteView stored, uint64_t one_shot_limit, uint64_t stream_limit) {
  const unsigned long long size = ZSTD_getFrameContentSize(stored.data(), stored.size());
  if (size == ZSTD_CONTENTSIZE_ERROR) return kFailed;
  if (size != ZSTD_CONTENTSIZE_UNKNOWN && size <= one_shot_limit) {
    ZSTD_DCtx* dctx = thread_dctx();
    if (!dctx) return WireError::invalid("zstd dctx init");
    Bytes out(static_cast<size_t>(size));
    const size_t n = ZSTD_decompressDCtx(dctx, out.data(), out.size(), stored.data(), stored.size());
    // n != size rejects frames whose real output disagrees with the header's declared size.
    if (ZSTD_isError(n) || n != size) return kFailed;
    return out;
  }
  return decompress_stream(stored, stream_limit);
}

WireResult<Bytes> decompress(ByteView stored) { return decompress_bounded(stored, kOneShotLimit, kStreamOutputLimit); }

}  // namespace qz
