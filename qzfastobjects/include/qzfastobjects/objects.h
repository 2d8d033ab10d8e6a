// QzRequest and QzResponse: the application messages, their payloads and
// the text form of a response command. Byte formats are in frame.h.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "qzfastobjects/container.h"
#include "qzfastobjects/serialization.h"
#include "qzfastobjects/url.h"

namespace qz {

// Absent, raw bytes, or a container. Received payloads are raw bytes until
// payload_as_object() interprets them.
using Payload = std::variant<std::monostate, Bytes, TempDataObject>;

inline constexpr std::string_view kDefaultTransport = "qz:quik:real";
inline constexpr std::string_view kDefaultMethod = "get";
inline constexpr std::string_view kDefaultRoute = "qz:net";

struct QzRequest {
  QzUrl url;
  std::string transport{kDefaultTransport};
  std::string method{kDefaultMethod};  // written in ASCII lower case
  std::string route{kDefaultRoute};
  std::vector<MsgPair> cookies;  // empty: no cookies
  Payload payload;
  uint8_t version = 0;  // 0..3
};

// Outcome of a request: Flag, Code (up to 2^62-1), Text or Bytes.
struct ResponseCommand {
  enum class Kind : uint8_t { Flag = 0, Code = 1, Text = 2, Bytes = 3 };
  Kind kind = Kind::Flag;
  bool flag = true;
  uint64_t code = 0;
  std::string text;
  Bytes bytes;

  static ResponseCommand of_flag(bool f) { ResponseCommand c; c.flag = f; return c; }
  static ResponseCommand of_code(uint64_t v) { ResponseCommand c; c.kind = Kind::Code; c.code = v; return c; }
  static ResponseCommand of_text(std::string t) { ResponseCommand c; c.kind = Kind::Text; c.text = std::move(t); return c; }
  static ResponseCommand of_bytes(qz::Bytes b) { ResponseCommand c; c.kind = Kind::Bytes; c.bytes = std::move(b); return c; }
  bool operator==(const ResponseCommand& o) const;
};

struct QzResponse {
  ResponseCommand command;
  std::vector<MsgPair> cookies;
  Payload payload;
  uint8_t version = 0;
};

// "ok" for Flag true and Code 200; "qz:error:false"; "qz:error:<n>"; the
// text; or the bytes as UTF-8 with invalid sequences replaced by U+FFFD.
std::string command_text(const ResponseCommand& c);

// Absent: nullptr. Raw bytes are decoded and, on success only, replaced in
// place by the object; an object is returned as it is.
WireResult<const TempDataObject*> payload_as_object(Payload& p);

// Replaces invalid UTF-8 sequences by U+FFFD, one per maximal bad subpart.
std::string utf8_lossy(ByteView b);

}  // namespace qz
