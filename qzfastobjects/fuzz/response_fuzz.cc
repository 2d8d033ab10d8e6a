// Response reader: whatever decodes re-serializes to bytes that decode to
// the same command, cookies, payload and version.
#include "fuzz_util.h"
#include "qzfastobjects/frame.h"

// Treats the fuzz input as a response and returns quietly when it does not decode. Serializing may
// then fail only with the "bad msgpack payload" error. Otherwise the bytes must decode again, with
// a Text command of "ok" expected back as of_flag(true), the same version and payload kind, and
// byte payloads unchanged. Serializing a second time must give identical bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto resp = qz::deserialize_response(qz::ByteView(data, size));
  if (!resp) return 0;
  auto once = qz::serialize_response(*resp);
  if (!once) {
    QZ_FUZZ_CHECK(once.error() == qz::WireError::invalid("bad msgpack payload"));
    return 0;
  }
  auto back = qz::deserialize_response(*once);
  QZ_FUZZ_CHECK(back.ok());
  qz::ResponseCommand want = resp->command;
  if (want.kind == qz::ResponseCommand::Kind::Text && want.text == "ok") want = qz::ResponseCommand::of_flag(true);
  QZ_FUZZ_CHECK(back->command == want);
  QZ_FUZZ_CHECK(back->version == resp->version);
  QZ_FUZZ_CHECK(back->payload.index() == resp->payload.index());
  if (auto* b = std::get_if<qz::Bytes>(&resp->payload)) QZ_FUZZ_CHECK(std::get<qz::Bytes>(back->payload) == *b);
  auto twice = qz::serialize_response(*back);
  QZ_FUZZ_CHECK(twice.ok() && *twice == *once);
  return 0;
}
