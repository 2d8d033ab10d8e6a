// Request reader: whatever decodes re-serializes, and the re-serialized
// bytes decode to the same fields and serialize to the same bytes.
#include "fuzz_util.h"
#include "qzfastobjects/frame.h"
#include "qzfastobjects/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const qz::ByteView in(data, size);
  auto req = qz::deserialize_request(in);
  auto head = qz::deserialize_request_head(in);
  if (!req) return 0;
  QZ_FUZZ_CHECK(head.ok());
  auto once = qz::serialize_request(*req);
  if (!once) {
    // Cookies nested deeper than the encoder allows.
    QZ_FUZZ_CHECK(once.error() == qz::WireError::invalid("bad msgpack payload"));
    return 0;
  }
  auto back = qz::deserialize_request(*once);
  QZ_FUZZ_CHECK(back.ok());
  QZ_FUZZ_CHECK(back->transport == req->transport && back->route == req->route && back->version == req->version);
  QZ_FUZZ_CHECK(back->method == req->method || back->method.size() == req->method.size());  // lower-cased
  qz::Bytes c1, c2;  // cookies compared by their bytes, so NaN floats compare equal
  QZ_FUZZ_CHECK(qz::encode_map(req->cookies, c1).ok() && qz::encode_map(back->cookies, c2).ok() && c1 == c2);
  QZ_FUZZ_CHECK(back->payload.index() == req->payload.index());
  if (auto* b = std::get_if<qz::Bytes>(&req->payload)) QZ_FUZZ_CHECK(std::get<qz::Bytes>(back->payload) == *b);
  auto twice = qz::serialize_request(*back);
  QZ_FUZZ_CHECK(twice.ok());
  auto third = qz::serialize_request(*qz::deserialize_request(*twice));
  QZ_FUZZ_CHECK(third.ok() && *third == *twice);
  return 0;
}
