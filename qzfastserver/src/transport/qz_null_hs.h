// The null handshake's messages, all that the CRYPTO streams carry under
// the null crypto session:
//   type (1) || payload length (2, big-endian) || payload
// Type 1 carries the sender's transport parameters (RFC 9000 section 18
// encoding), type 2 marks the sender's handshake as done and has an empty
// payload; any other type ends the connection. The client sends 1 at
// Initial and 2 at Handshake; the server answers 1 at Initial and 2 at
// Handshake.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "qz_transport_params.h"

namespace qz {

inline constexpr uint8_t kNullHsParams = 1;
inline constexpr uint8_t kNullHsDone = 2;
inline constexpr size_t kNullHsHeaderLen = 3;

// One message; the payload is at most 65535 bytes.
std::vector<uint8_t> null_hs_message(uint8_t type, std::span<const uint8_t> payload);

// Splits the CRYPTO byte stream of one packet-number space into messages;
// bytes may arrive cut anywhere, including inside the header.
class NullHsReader {
 public:
  struct Message {
    uint8_t type = 0;
    std::vector<uint8_t> payload;
  };
  // Appends bytes and moves every message that is now complete to out.
  void feed(std::span<const uint8_t> bytes, std::vector<Message>& out);
  // Bytes held for a message not yet complete.
  size_t pending() const { return buf_.size(); }

 private:
  std::vector<uint8_t> buf_;
};

// A handshake failure: the transport error code and reason the connection
// closes with.
struct NullHsFailure {
  uint64_t code;
  std::string_view reason;
};

inline constexpr NullHsFailure kUnknownNullHsMessage{NGTCP2_PROTOCOL_VIOLATION, "unknown null-hs message"};
inline constexpr NullHsFailure kNullHsBufferExceeded{NGTCP2_CRYPTO_BUFFER_EXCEEDED, "crypto buffer exceeded"};

// The failure for the peer's parameters as check_transport_params judged
// them; nullopt for Ok.
std::optional<NullHsFailure> params_failure(TpVerdict verdict);

// The failure for an error of ngtcp2's decoding of parameters that passed
// the check (a required parameter missing, one that contradicts the
// packets, a version mismatch); nullopt for an error that is not about the
// parameters, which the caller passes on as it is.
std::optional<NullHsFailure> decode_failure(int ngtcp2_error);

}  // namespace qz
