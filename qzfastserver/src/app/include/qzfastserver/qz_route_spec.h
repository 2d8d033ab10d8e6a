// Route table and CORS policies in the plain form Python passes them to the
// server start; the router compiles them (qz_router.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qz {

// One CORS policy. An absent list allows everything of its kind; a present
// but empty one allows nothing.
struct CorsSpec {
  std::optional<std::vector<std::string>> domains;  // absent: every client, even one without a domain
  std::optional<std::vector<std::string>> methods;  // compared exactly, case-sensitive
  std::vector<std::string> client_types;
  std::vector<std::string> object_types;
  std::optional<std::vector<std::string>> transports;
  std::optional<std::vector<std::string>> object_type_bypass_domains;
  std::optional<std::vector<std::string>> client_type_bypass_domains;
};

// One route: route name and method ("*" matches all), path pattern (empty
// is taken as "/"), its own policy, and whether a stream handler serves it.
struct RouteSpec {
  std::string route;
  std::string method;
  std::string path;
  std::optional<CorsSpec> cors;
  bool stream = false;
};

}  // namespace qz
