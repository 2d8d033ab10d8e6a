// Null-handshake messages: framing and the failures they end in.
#include "qz_null_hs.h"

#include "qzfastobjects/coding.h"

namespace qz {

namespace {
// Both parameter failures close with TRANSPORT_PARAMETER_ERROR and differ only in their reason
// text.
constexpr NullHsFailure kMalformed{NGTCP2_TRANSPORT_PARAMETER_ERROR, "malformed"};
constexpr NullHsFailure kIllegalValue{NGTCP2_TRANSPORT_PARAMETER_ERROR, "illegal value"};
}  // namespace

// The length is cast to 16 bits, so payloads must stay within 65535 bytes. The message is the
// 3-byte header followed by the payload.
std::vector<uint8_t> null_hs_message(uint8_t type, std::span<const uint8_t> payload) {
  std::vector<uint8_t> m;
  m.reserve(kNullHsHeaderLen + payload.size());
  m.push_back(type);
  append_be16(m, static_cast<uint16_t>(payload.size()));
  m.insert(m.end(), payload.begin(), payload.end());
  return m;
}

// Bytes are appended first, then complete messages are taken from the front. A trailing partial
// message stays buffered for the next feed. Example: a header announcing 256 bytes plus 255
// payload bytes holds 258 bytes, and 258 - 3 < 256 stops the loop with all of them pending.
void NullHsReader::feed(std::span<const uint8_t> bytes, std::vector<Message>& out) {
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  size_t pos = 0;
  // The length can only be read once the whole 3-byte header is present, since the cut may fall
  // inside it.
  while (buf_.size() - pos >= kNullHsHeaderLen) {
    const size_t len = load_be16(&buf_[pos + 1]);
    if (buf_.size() - pos - kNullHsHeaderLen < len) break;
    Message m;
    m.type = buf_[pos];
    m.payload.assign(buf_.begin() + static_cast<ptrdiff_t>(pos + kNullHsHeaderLen),
                     buf_.begin() + static_cast<ptrdiff_t>(pos + kNullHsHeaderLen + len));
    out.push_back(std::move(m));
    pos += kNullHsHeaderLen + len;
  }
  // The consumed prefix is erased once after the loop rather than per message.
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(pos));
}

std::optional<NullHsFailure> params_failure(TpVerdict verdict) {
  switch (verdict) {
    case TpVerdict::Malformed:
      return kMalformed;
    case TpVerdict::IllegalValue:
      return kIllegalValue;
    case TpVerdict::Ok:
      break;
  }
  return std::nullopt;
}

// ngtcp2's missing and malformed parameter errors both count as malformed. A version negotiation
// failure keeps its own transport code.
std::optional<NullHsFailure> decode_failure(int ngtcp2_error) {
  switch (ngtcp2_error) {
    case NGTCP2_ERR_MALFORMED_TRANSPORT_PARAM:
    case NGTCP2_ERR_REQUIRED_TRANSPORT_PARAM:
      return kMalformed;
    case NGTCP2_ERR_TRANSPORT_PARAM:
      return kIllegalValue;
    case NGTCP2_ERR_VERSION_NEGOTIATION_FAILURE:
      return NullHsFailure{NGTCP2_VERSION_NEGOTIATION_ERROR, "illegal value"};
    default:
      // Errors not about the parameters give nullopt, so the caller passes them on unchanged.
      return std::nullopt;
  }
}

}  // namespace qz
