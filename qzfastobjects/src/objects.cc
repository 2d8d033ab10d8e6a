// Response command text and lazy payload interpretation.
#include "qzfastobjects/objects.h"

namespace qz {

// Only the field that belongs to the kind is compared; other fields are ignored.
bool ResponseCommand::operator==(const ResponseCommand& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::Flag: return flag == o.flag;
    case Kind::Code: return code == o.code;
    case Kind::Text: return text == o.text;
    case Kind::Bytes: return bytes == o.bytes;
  }
  return false;
}

// Copies well-formed UTF-8 and replaces each invalid or truncated sequence with U+FFFD. For
// example, E2 82 41 gives U+FFFD for E2 82, then "A".
std::string utf8_lossy(ByteView b) {
  std::string out;
  out.reserve(b.size());
  size_t i = 0;
  const size_t n = b.size();
  while (i < n) {
    const uint8_t c = b[i];
    if (c < 0x80) { out += static_cast<char>(c); ++i; continue; }
    // Length and the allowed range of the second byte for this lead.
    size_t len = 0;
    // The second-byte ranges exclude overlong forms, surrogates and values above U+10FFFF.
    uint8_t lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) len = 2;
    else if (c == 0xe0) len = 3, lo = 0xa0;
    else if (c >= 0xe1 && c <= 0xec) len = 3;
    else if (c == 0xed) len = 3, hi = 0x9f;
    else if (c >= 0xee && c <= 0xef) len = 3;
    else if (c == 0xf0) len = 4, lo = 0x90;
    else if (c >= 0xf1 && c <= 0xf3) len = 4;
    else if (c == 0xf4) len = 4, hi = 0x8f;
    size_t k = 1;
    if (len) {
      for (; k < len && i + k < n; ++k) {
        const uint8_t x = b[i + k];
        if (k == 1 ? (x < lo || x > hi) : (x & 0xc0) != 0x80) break;
      }
    }
    // A sequence cut off by the end of the input leaves k below len and is replaced.
    if (len && k == len) {
      out.append(reinterpret_cast<const char*>(&b[i]), len);
      i += len;
    } else {
      out += "\xef\xbf\xbd";
      i += len ? k : 1;  // the maximal valid prefix is replaced as one
    }
  }
  return out;
}

// A true flag and code 200 both read as "ok"; bytes are converted with lossy UTF-8.
std::string command_text(const ResponseCommand& c) {
  switch (c.kind) {
    case ResponseCommand::Kind::Flag: return c.flag ? "ok" : "qz:error:false";
    case ResponseCommand::Kind::Code: return c.code == 200 ? "ok" : "qz:error:" + std::to_string(c.code);
    case ResponseCommand::Kind::Text: return c.text;
    case ResponseCommand::Kind::Bytes: return utf8_lossy(c.bytes);
  }
  return {};
}

// The first call decodes Bytes and replaces the variant with the object, so later calls return it
// without decoding again. On failure the bytes stay. The pointer becomes invalid once p is
// reassigned, and a monostate payload gives null.
WireResult<const TempDataObject*> payload_as_object(Payload& p) {
  if (std::holds_alternative<std::monostate>(p)) return static_cast<const TempDataObject*>(nullptr);
  if (auto* obj = std::get_if<TempDataObject>(&p)) return static_cast<const TempDataObject*>(obj);
  auto r = decode_object(std::get<Bytes>(p));
  if (!r) return r.error();
  p = std::move(*r);
  return static_cast<const TempDataObject*>(&std::get<TempDataObject>(p));
}

}  // namespace qz
