// The configuration a cluster starts from, and how a host's start options
// become one. The host converts its arguments into ServerOptions; the core
// checks them in a fixed order (the first failure is the answer, so the same
// options always give the same error) and builds the ServerConfig. Errors
// carry the complete text the host shows; nothing here throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qzfastobjects/result.h"
#include "qzfastserver/qz_app_config.h"
#include "qzfastserver/qz_cert.h"
#include "qzfastserver/qz_crypto.h"
#include "qzfastserver/qz_deploy.h"
#include "qzfastserver/qz_enctype.h"
#include "qzfastserver/qz_keys.h"
#include "qzfastserver/qz_net.h"

namespace qz {

inline constexpr uint64_t kSessionCapacityPerWorker = 1'000'000;

struct ServerConfig {
  std::shared_ptr<const RealIdentity> identity;
  std::string served_domain;
  SecretBytes cookie_secret;  // 32 bytes
  SocketAddr bind;            // concrete port
  uint32_t workers = 1;
  std::vector<std::pair<KeyId, Key32>> kdc_inbound_keys;
  std::optional<std::string> kdc_domain;
  std::optional<std::string> second_kdc_domain;
  std::shared_ptr<const AppConfig> app;
  std::shared_ptr<AppHooks> hooks;  // released after every worker has ended
  int32_t rcms_id = 0;
  EncryptionTypePolicy policy = EncryptionTypePolicy::default_policy();
  bool fetch_inbound_keys = false;
  std::optional<std::vector<std::string>> type2_peer_domains;
  std::optional<std::string> custom_dns_domain;
  // DNS nodes, egress rules, planner and rgate (rcms_id above is its region).
  DepConfig deployment = public_deployment();
  uint64_t session_capacity = kSessionCapacityPerWorker;
  Duration drain_grace = std::chrono::seconds(3);
  // The longest an idle worker sleeps: it bounds how late a worker sees a
  // new key snapshot. I/O, timers, handler completions and the stop wake it
  // at once.
  Duration idle_wait = std::chrono::milliseconds(10);
};

// Start options as the host gives them: converted, not yet checked. The
// secrets sit in wiping storage from the moment they are read; cert and
// ca_pub are borrowed and must outlive build_server_config.
struct ServerOptions {
  std::string bind_addr;  // socket address text; port 0 asks for a free port
  std::string served_domain;
  SecretBytes signing_key_expanded;
  std::span<const uint8_t> cert;
  std::span<const uint8_t> ca_pub;
  SecretBytes cookie_secret;
  int32_t rcms_id = 0;
  std::vector<std::pair<KeyId, Key32>> kdc_inbound_keys;
  std::optional<std::string> kdc_domain;
  std::optional<std::string> second_kdc_domain;
  uint32_t workers = 0;
  AppConfig app;  // routes, CORS and iter_payload_chunk_size
  std::optional<std::vector<std::pair<std::string, uint8_t>>> policy_entries;  // none: the default policy
  bool fetch_inbound_keys = false;
  std::optional<std::vector<std::string>> type2_peer_domains;
  std::optional<std::string> custom_dns_domain;
  // The deployment the process runs in; its region id is rcms_id above.
  DepConfig deployment = public_deployment();
};

// Why start options were refused, in the order the checks run.
enum class ConfigErrc : uint8_t {
  BadIdentity,     // "load real signing key (expected 4896B expanded): {cert error kind}"
  NoWorkers,       // "workers must be >= 1"
  BadAddress,      // "bad {field} '{text}': invalid socket address syntax"
  ProbeFreePort,   // "probe free port: {io error}"
  ProbeLocalAddr,  // "probe local_addr: {io error}"
  ZeroChunkSize,   // "iter_payload_chunk_size must be > 0"
  NoRoutes,        // "at least one route is required"
};

struct ConfigError {
  ConfigErrc code;
  std::string text;  // complete message for the host
};

// Parses the socket address text given for field. BadAddress names the
// field and repeats the text.
Result<SocketAddr, ConfigError> parse_socket_addr(std::string_view field, std::string_view text);

// The checks of a start, in this order: workers, bind address, free-port
// probe, chunk size, routes. The probe runs only for port 0: it binds a UDP
// socket to the address to learn a free port and closes it again, so every
// worker can later bind that port. Success: the bind address with a
// concrete port. Opens no socket otherwise and keeps none.
Result<SocketAddr, ConfigError> validate(const ServerOptions& opts);

// Decodes the identity (BadIdentity comes first, before any socket), runs
// validate() and moves everything into a ServerConfig; hooks stay unset.
// The options' secrets are moved or wiped whatever the outcome.
Result<ServerConfig, ConfigError> build_server_config(ServerOptions opts);

}  // namespace qz
