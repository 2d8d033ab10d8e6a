// Byte formats of QzRequest and QzResponse.
//
// Request head: flags (version in bits 7-6, then 2-bit modes of transport,
// method and route: 2 default, 1 coded, 0 inline), an optional code byte
// (transport code + 1 in the high nibble, method code + 1 in the low one),
// an optional route code byte, inline lengths and texts, a layout byte
// (payload mode in bits 7 and 0, URL length width in bits 5-4, cookies flag
// in bit 6, cookies length width in bits 3-2), the URL text, the cookies as
// a MessagePack map, and in payload mode 2 the payload length as a wire
// varint. The payload follows the head.
//
// Response frame: first byte version (7-6), command kind (5-4: Flag, Code,
// Text, Bytes), cookies (3), payload (2), flag value (1, kind Flag only),
// payload-to-end (0). For kinds Code/Text/Bytes with neither cookies nor
// payload the low nibble holds a small value or length directly, or 0xF
// followed by a wire varint. Version-0 one-value frames are read by their
// total length; writers of versions 1..3 use the direct form only for
// values 0..3, whose nibble cannot be mistaken for the cookies and payload
// bits. A version-0 frame whose total length would make it look like such
// a one-value frame is written with a wider length varint instead.
//
// Every length is checked against the input before it is used; a message
// is either read whole or refused with a WireError.
#pragma once

#include <cstdint>

#include "qzfastobjects/objects.h"

namespace qz {

WireResult<Bytes> serialize_request(const QzRequest& req);
// The head alone; it still declares the payload length.
WireResult<Bytes> serialize_request_head(const QzRequest& req);
WireResult<QzRequest> deserialize_request(ByteView data);

// Result of reading only a request head: the request without payload, the
// payload mode (0 none, 1 rest of the input, 2 declared length), the
// declared length (mode 2) and the head's length in bytes.
struct RequestHead {
  QzRequest request;
  uint8_t payload_mode = 0;
  uint64_t payload_len = 0;
  size_t head_len = 0;
};
WireResult<RequestHead> deserialize_request_head(ByteView data);

WireResult<Bytes> serialize_response(const QzResponse& resp);
WireResult<QzResponse> deserialize_response(ByteView data);

}  // namespace qz
