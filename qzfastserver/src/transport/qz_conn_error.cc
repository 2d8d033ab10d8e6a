// Connection error texts.
#include "qz_conn_error.h"

#include <iterator>

namespace qz {

namespace {

// Digits are written from the back of an 18-byte buffer, which is room for the 16 hex digits of a
// 64-bit value plus "0x". The do-while still writes one digit for 0. Example: 0x12a writes a, 2, 1
// from right to left, then 'x' and '0', giving "0x12a".
std::string hex(uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char buf[18];
  size_t i = sizeof buf;
  do {
    buf[--i] = kDigits[v & 15];
    v >>= 4;
  } while (v != 0);
  buf[--i] = 'x';
  buf[--i] = '0';
  return std::string(buf + i, sizeof buf - i);
}

// Codes 0x100 through 0x1ff are treated as one CRYPTO_ERROR range, and they keep their hex code in
// the text.
bool is_crypto_error(uint64_t code) { return code >= 0x100 && code <= 0x1ff; }

}  // namespace

const char* transport_error_name(uint64_t code) {
  static constexpr const char* kNames[] = {
      "NO_ERROR",           "INTERNAL_ERROR",         "CONNECTION_REFUSED",       "FLOW_CONTROL_ERROR",
      "STREAM_LIMIT_ERROR", "STREAM_STATE_ERROR",     "FINAL_SIZE_ERROR",         "FRAME_ENCODING_ERROR",
      "TRANSPORT_PARAMETER_ERROR", "CONNECTION_ID_LIMIT_ERROR", "PROTOCOL_VIOLATION", "INVALID_TOKEN",
      "APPLICATION_ERROR",  "CRYPTO_BUFFER_EXCEEDED", "KEY_UPDATE_ERROR",         "AEAD_LIMIT_REACHED",
      "NO_VIABLE_PATH"};
  // kNames lists codes 0 through 0x10 in order, so the code itself is the index. 0x11 lies past
  // the table and is named on its own.
  if (code < std::size(kNames)) return kNames[code];
  if (code == 0x11) return "VERSION_NEGOTIATION_ERROR";
  if (is_crypto_error(code)) return "CRYPTO_ERROR";
  return nullptr;
}

std::string describe_error(bool application, uint64_t code, std::string_view reason) {
  std::string s;
  if (application) {
    s.append("application error ").append(std::to_string(code));
  } else {
    const char* name = transport_error_name(code);
    s.append("transport error ");
    if (name == nullptr) {
      // An unnamed code, such as 0x12 or 0x4242, is shown only as hex.
      s.append(hex(code));
    } else {
      s.append(name);
      // The TLS alert inside a CRYPTO_ERROR is worth seeing.
      if (is_crypto_error(code)) s.append(" ").append(hex(code));
    }
  }
  // An empty reason adds nothing, so "application error 0" ends without ": ".
  if (!reason.empty()) s.append(": ").append(reason);
  return s;
}

}  // namespace qz
