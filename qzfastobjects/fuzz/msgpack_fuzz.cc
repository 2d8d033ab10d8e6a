// MessagePack decoder: whatever decodes re-encodes, decodes again to the
// same bytes, and is skipped over by skip() to the same position.
#include "fuzz_util.h"
#include "qzfastobjects/serialization.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const qz::DecodeOptions opt{(data[0] & 1) != 0, (data[0] & 2) != 0};
  const qz::ByteView in(data + 1, size - 1);
  size_t pos = 0;
  auto v = qz::decode(in, pos, opt);
  if (!v) return 0;
  size_t skipped = 0;
  QZ_FUZZ_CHECK(qz::skip(in, skipped, 1).ok() && skipped == pos);
  qz::Bytes once;
  if (auto s = qz::encode(*v, once); !s) {
    QZ_FUZZ_CHECK(s.error() == qz::EncodeError::DepthLimit);  // decoding allows deeper nesting than encoding
    return 0;
  }
  size_t p2 = 0;
  auto again = qz::decode(once, p2, opt);
  QZ_FUZZ_CHECK(again.ok() && p2 == once.size());
  qz::Bytes twice;
  QZ_FUZZ_CHECK(qz::encode(*again, twice).ok());
  QZ_FUZZ_CHECK(once == twice);
  return 0;
}
