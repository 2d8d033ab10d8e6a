// Error answers of the application layer. Each is an ordinary QzResponse:
// no cookies, a Text command holding the code text ("qz:app:404",
// "qz:cors:701", ...), and a payload that is an STP container (number 0, no
// compression) holding a MessagePack map from strings to strings.
#pragma once

#include <string>
#include <string_view>

#include "qzfastobjects/objects.h"

namespace qz {

// The map {"message": message}.
QzResponse message_response(std::string_view code, std::string message);

// "qz:app:500" with the map {"dev_error": dev_error, "user_error": "Server
// request error <router_name>"}, in that order.
QzResponse internal_error_response(std::string dev_error, std::string_view router_name);

}  // namespace qz
