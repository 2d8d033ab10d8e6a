// Builders of the application layer's error answers.
#include "qzfastserver/qz_app_response.h"

namespace qz {
namespace {

// Builds an answer whose command text is code and whose payload is the given entries as a single
// map value, kept in the order given.
QzResponse map_response(std::string_view code, MsgValue::Map entries) {
  QzResponse r;
  r.command = ResponseCommand::of_text(std::string(code));
  r.payload = TempDataObject{Stp{MsgValue::map(std::move(entries)), 0, {}}};
  return r;
}

}  // namespace

QzResponse message_response(std::string_view code, std::string message) {
  MsgValue::Map m;
  m.emplace_back(MsgValue::str("message"), MsgValue::str(std::move(message)));
  return map_response(code, std::move(m));
}

// The code is always qz:app:500. dev_error comes first, followed by user_error naming the router.
QzResponse internal_error_response(std::string dev_error, std::string_view router_name) {
  MsgValue::Map m;
  m.emplace_back(MsgValue::str("dev_error"), MsgValue::str(std::move(dev_error)));
  m.emplace_back(MsgValue::str("user_error"), MsgValue::str("Server request error " + std::string(router_name)));
  return map_response("qz:app:500", std::move(m));
}

}  // namespace qz
