// Display texts of connection errors, as Lost events and the endpoint's
// Disconnect reasons carry them:
//   "application error 7: bye"
//   "transport error PROTOCOL_VIOLATION: unknown null-hs message"
//   "transport error CRYPTO_ERROR 0x12a"
//   "transport error 0x4242"
// Transport codes are named as RFC 9000 section 20.1 names them; codes
// without a name are shown in lower-case hex. ": <reason>" follows only a
// non-empty reason.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qz {

// The name of a transport error code, or nullptr when it has none.
const char* transport_error_name(uint64_t code);

std::string describe_error(bool application, uint64_t code, std::string_view reason);

}  // namespace qz
