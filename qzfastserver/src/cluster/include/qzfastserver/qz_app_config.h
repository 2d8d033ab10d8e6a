// Route table and CORS policies as given at start, before each worker
// compiles them into its router.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qz {

struct CorsSpec {
  std::optional<std::vector<std::string>> domains;  // None allows every client
  std::optional<std::vector<std::string>> methods;
  std::vector<std::string> client_types;
  std::vector<std::string> object_types;
  std::optional<std::vector<std::string>> transports;
  std::optional<std::vector<std::string>> object_type_bypass_domains;
  std::optional<std::vector<std::string>> client_type_bypass_domains;
};

struct RouteSpec {
  std::string route;
  std::string method;
  std::string path;
  std::optional<CorsSpec> cors;
  bool stream = false;
};

// The handlers behind the routes; the Python layer implements it. Owned by
// the cluster and released only after every worker has ended.
class AppHooks {
 public:
  virtual ~AppHooks() = default;
};

struct AppConfig {
  std::vector<RouteSpec> routes;
  std::optional<CorsSpec> default_cors;
  std::map<std::string, CorsSpec> group_cors;
  uint64_t iter_payload_chunk_size = 0;
};

}  // namespace qz
