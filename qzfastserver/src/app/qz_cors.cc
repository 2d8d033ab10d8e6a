// CORS policy compilation and the check.
#include "qzfastserver/qz_cors.h"

#include <algorithm>

#include "qzfastserver/qz_app_response.h"

namespace qz {
namespace {

// True when s equals one of the entries exactly; std::find compares case-sensitively, so "GET"
// does not match "get".
bool listed(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// False when either the pointer or the list is absent, so a policy without a bypass list, or a
// request without a domain, never bypasses a check.
bool listed(const std::optional<std::vector<std::string>>& list, const std::string* s) {
  return s && list && listed(*list, *s);
}

// ["a", "b"]
std::string format_list(const std::vector<std::string>& list) {
  // Items are put between quotes as they stand; for example {"get", "post"} becomes ["get",
  // "post"].
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    out += list[i];
    out += '"';
  }
  out += ']';
  return out;
}

// "<what><name> not allowed for CORS. Allowed <list>"
QzResponse not_allowed(std::string_view code, std::string_view what, std::string_view name,
                       const std::vector<std::string>& allowed) {
  // For example code "qz:cors:702", what "Method ", name "put" and allowed {"get"} give the text
  // Method put not allowed for CORS. Allowed ["get"].
  std::string text(what);
  text.append(name).append(" not allowed for CORS. Allowed ").append(format_list(allowed));
  return message_response(code, std::move(text));
}

// The value under a string key of a map's pairs; the first one wins.
const MsgValue* find_key(const std::vector<MsgPair>& pairs, std::string_view key) {
  // Keys that are not strings are skipped rather than compared.
  for (const MsgPair& p : pairs)
    if (p.key.is(MsgValue::Type::Str) && p.key.as_str() == key) return &p.value;
  return nullptr;
}

// The entries of v when it is a non-empty map.
const MsgValue::Map* non_empty_map(const MsgValue* v) {
  // An empty map counts as absent, so callers take one null check for missing, mistyped and empty
  // cookies alike.
  if (!v || !v->is(MsgValue::Type::Map) || v->as_map().empty()) return nullptr;
  return &v->as_map();
}

// What the "client" cookie says about the caller; the defaults stand for a request without that
// cookie.
struct Client {
  const std::string* domain = nullptr;  // absent when unknown
  const char* type = "net";             // nullptr: code 0, type checks skipped
};

// Each step that finds nothing usable keeps the defaults already in c, so a request without a
// usable stamp is checked as type "net" with no domain.
Client read_client(const QzRequest& req) {
  Client c;
  const MsgValue::Map* stamp = non_empty_map(find_key(req.cookies, "client"));
  if (!stamp) return c;
  // A non-string domain is ignored, and the type is still read.
  if (const MsgValue* d = find_key(*stamp, "domain"); d && d->is(MsgValue::Type::Str)) c.domain = &d->as_str();
  const MsgValue* t = find_key(*stamp, "client-type");
  if (!t || !t->is(MsgValue::Type::Int)) return c;  // UInt is 2^63 or more
  static constexpr const char* kNames[] = {nullptr, "net", "server", "unknown", "client", "local"};
  const int64_t code = t->as_int();
  // Codes index the table directly: 2 gives "server" and 0 gives nullptr; anything negative or
  // above 5, for example 9, gives "unknown".
  c.type = (code >= 0 && code < 6) ? kNames[code] : "unknown";
  return c;
}

// The object type sits three levels down, in cookie qz, then map tavr, then key object_type; a
// miss at any level yields "vel".
const char* read_object_type(const QzRequest& req) {
  const MsgValue::Map* qz = non_empty_map(find_key(req.cookies, "qz"));
  const MsgValue::Map* tavr = qz ? non_empty_map(find_key(*qz, "tavr")) : nullptr;
  const MsgValue* ot = tavr ? find_key(*tavr, "object_type") : nullptr;
  if (!ot || !ot->is(MsgValue::Type::Int)) return "vel";
  switch (ot->as_int()) {
    case 2: return "user";
    case 3: return "company";
    case 4: return "project";
    case 5: return "product";
    case 6: return "service";
    case 7: return "doo";
    case 8: return "federation";
    case 9: return "region";
    case 255: return "freenet";
    default: return "vel";
  }
}

}  // namespace

// Lists are copied as given. Domains, when the spec has any, are loaded into a structure that does
// its own matching; when the spec has none, the domain check is skipped.
CorsPolicy CorsPolicy::compile(const CorsSpec& spec) {
  CorsPolicy p;
  p.client_types = spec.client_types;
  p.object_types = spec.object_types;
  if (spec.domains) {
    p.domains.emplace();
    for (const std::string& d : *spec.domains) p.domains->add(d);
  }
  p.methods = spec.methods;
  p.transports = spec.transports;
  p.object_type_bypass_domains = spec.object_type_bypass_domains;
  p.client_type_bypass_domains = spec.client_type_bypass_domains;
  return p;
}

// Checks run in a fixed order and the first failure is returned: client type, object type (only
// for "net" clients), domain, method, transport. A nullopt result lets the request through.
std::optional<QzResponse> cors_check(const CorsPolicy& policy, const QzRequest& req) {
  const Client client = read_client(req);
  if (client.type) {
    // A client type missing from the list still passes when the client's domain is on the bypass
    // list.
    if (!listed(policy.client_types, client.type) && !listed(policy.client_type_bypass_domains, client.domain))
      return not_allowed("qz:cors:703", "Client type ", client.type, policy.client_types);
    if (std::string_view(client.type) == "net") {
      const char* object_type = read_object_type(req);
      if (!listed(policy.object_types, object_type) && !listed(policy.object_type_bypass_domains, client.domain))
        return not_allowed("qz:cors:708", "Object type ", object_type, policy.object_types);
    }
  }
  // Once a domain list exists, a request with no domain in its stamp is refused.
  if (policy.domains && !(client.domain && policy.domains->contains(*client.domain)))
    return message_response("qz:cors:701", "Domain not allowed for CORS");
  if (policy.methods && !listed(*policy.methods, req.method))
    return not_allowed("qz:cors:702", "Method ", req.method, *policy.methods);
  // Only the two listed transports are subject to the transport list; any other transport passes
  // whatever the list holds.
  if (policy.transports && (req.transport == "qz:quik:dev" || req.transport == "qz:quik:real") &&
      !listed(*policy.transports, req.transport))
    return message_response("qz:cors:704", "Transport protocol not allowed for CORS");
  return std::nullopt;
}

}  // namespace qz
