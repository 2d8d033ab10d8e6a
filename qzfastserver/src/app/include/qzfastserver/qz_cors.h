// CORS policies: which clients a route accepts, judged from the request's
// cookies (the server's "client" stamp and the "qz" -> "tavr" object type),
// its method and its transport.
//
// Client type codes in cookie "client" -> "client-type": 0 skips the client
// and object type checks; 1 "net", 2 "server", 3 "unknown", 4 "client",
// 5 "local", 6 and above or negative "unknown". No usable stamp (missing,
// not a non-empty map, not an integer, 2^63 or more) reads as 1, "net".
// Object types, read only for "net" clients from "qz" -> "tavr" ->
// "object_type" (an integer in 0..2^32-1, each step a non-empty map):
// 0 "vel", 2 "user", 3 "company", 4 "project", 5 "product", 6 "service",
// 7 "doo", 8 "federation", 9 "region", 255 "freenet"; anything else "vel".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "qzfastobjects/objects.h"
#include "qzfastobjects/tools.h"
#include "qzfastserver/qz_route_spec.h"

namespace qz {

// Client domains of a policy: exact names (case-sensitive), then the globs
// in the order given.
using DomainMatcher = DomainSet;

struct CorsPolicy {
  std::vector<std::string> client_types;
  std::vector<std::string> object_types;
  std::optional<DomainMatcher> domains;
  std::optional<std::vector<std::string>> methods;
  std::optional<std::vector<std::string>> transports;
  std::optional<std::vector<std::string>> object_type_bypass_domains;
  std::optional<std::vector<std::string>> client_type_bypass_domains;

  // Never fails: every domain entry is either a name or a glob.
  static CorsPolicy compile(const CorsSpec& spec);
};

// Runs the checks in this order, the first failure answering:
//   client type   "qz:cors:703" "Client type <name> not allowed for CORS. Allowed <list>"
//   object type   "qz:cors:708" "Object type <name> not allowed for CORS. Allowed <list>"
//   domain        "qz:cors:701" "Domain not allowed for CORS"
//   method        "qz:cors:702" "Method <method> not allowed for CORS. Allowed <list>"
//   transport     "qz:cors:704" "Transport protocol not allowed for CORS"
// Lists print as ["a", "b"]. nullopt when the request passes.
std::optional<QzResponse> cors_check(const CorsPolicy& policy, const QzRequest& request);

}  // namespace qz
