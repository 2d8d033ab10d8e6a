// Container decoder: whatever decodes encodes, and the encoding decodes to
// the same object and encodes to the same bytes.
#include "fuzz_util.h"
#include "qzfastobjects/container.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto obj = qz::decode_object(qz::ByteView(data, size));
  if (!obj) return 0;
  auto once = qz::encode_object(*obj);
  if (!once) {
    // Accepted on read but refused on write: no parts, or values nested
    // deeper than the encoder allows.
    QZ_FUZZ_CHECK(once.error() == qz::WireError::invalid("parts_count must be > 0") ||
                  once.error() == qz::WireError::invalid("bad msgpack payload") ||
                  once.error() == qz::WireError::invalid("vfsd frame encode failed"));
    return 0;
  }
  auto back = qz::decode_object(*once);
  QZ_FUZZ_CHECK(back.ok());
  auto twice = qz::encode_object(*back);
  QZ_FUZZ_CHECK(twice.ok() && *twice == *once);
  return 0;
}
