// A cluster configuration for tests: domain served on a free loopback port
// with the test identity, no routes, the public deployment.
#pragma once

#include <memory>
#include <string>

#include "node_test_util.h"
#include "qzfastserver/qz_server_config.h"

namespace qz::testing {

inline ServerConfig cluster_config(const std::string& domain, uint32_t workers) {
  ServerConfig cfg;
  cfg.identity = identity_for(domain);
  cfg.served_domain = domain;
  cfg.cookie_secret = SecretBytes(32);
  auto probe = open_socket(loopback(), false);
  cfg.bind = std::get<SocketAddr>(local_addr(std::get<UniqueFd>(probe).get()));
  cfg.workers = workers;
  cfg.app = std::make_shared<AppConfig>();
  return cfg;
}

}  // namespace qz::testing
