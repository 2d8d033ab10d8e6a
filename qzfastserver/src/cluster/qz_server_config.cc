// Checking start options and building the cluster's configuration.
#include "qzfastserver/qz_server_config.h"

#include <sys/socket.h>

#include <cerrno>

#include "qzfastserver/qz_udp.h"

namespace qz {

namespace {

// Builds the error value that every failing path of this file returns, pairing a code with the
// text shown to the caller.
ConfigError error(ConfigErrc code, std::string text) { return ConfigError{code, std::move(text)}; }

// Binds a UDP socket to addr's IP with port 0 and reads back the port the
// kernel chose; the socket is closed on return.
Result<uint16_t, ConfigError> probe_free_port(const SocketAddr& addr) {
  // The address family follows the address's own version. validate only calls this when the port
  // is 0, so the bind asks the kernel to pick the port.
  UniqueFd probe(::socket(addr.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Both a failed socket() and a failed bind() report ProbeFreePort with the errno text. For
  // example, an address on no local interface gives "Cannot assign requested address (os error
  // 99)".
  if (!probe.valid() || ::bind(probe.get(), addr.sa(), addr.sa_len()) < 0)
    return error(ConfigErrc::ProbeFreePort, "probe free port: " + IoError{errno}.to_string());
  auto local = local_addr(probe.get());
  if (auto* e = std::get_if<IoError>(&local))
    return error(ConfigErrc::ProbeLocalAddr, "probe local_addr: " + e->to_string());
  return std::get<SocketAddr>(local).port();
}

}  // namespace

Result<SocketAddr, ConfigError> parse_socket_addr(std::string_view field, std::string_view text) {
  if (auto a = SocketAddr::parse(text)) return *a;
  return error(ConfigErrc::BadAddress,
               "bad " + std::string(field) + " '" + std::string(text) + "': invalid socket address syntax");
}

// Runs the checks in a fixed order and returns at the first failure: workers, address syntax, port
// probe, chunk size, then routes. On success it returns the bind address with a concrete port.
Result<SocketAddr, ConfigError> validate(const ServerOptions& opts) {
  if (opts.workers == 0) return error(ConfigErrc::NoWorkers, "workers must be >= 1");
  QZ_TRY(bind, parse_socket_addr("bind_addr", opts.bind_addr));
  // Only port 0 opens a probe socket. A concrete port is returned unchanged without any check,
  // even on an address that no interface holds.
  if (bind.port() == 0) {
    QZ_TRY(port, probe_free_port(bind));
    bind.set_port(port);
  }
  if (opts.app.iter_payload_chunk_size == 0) return error(ConfigErrc::ZeroChunkSize, "iter_payload_chunk_size must be > 0");
  if (opts.app.routes.empty()) return error(ConfigErrc::NoRoutes, "at least one route is required");
  return bind;
}

// The identity is decoded before validate runs, so a bad signing key is reported even when other
// options are also wrong.
Result<ServerConfig, ConfigError> build_server_config(ServerOptions opts) {
  auto ident = RealIdentity::from_parts(opts.signing_key_expanded.span(), opts.cert, opts.ca_pub);
  // The wipe comes before the error check, so the raw key is cleared on the failing path as well.
  opts.signing_key_expanded.wipe();  // decoded into the identity; the raw form is not kept
  if (!ident) return error(ConfigErrc::BadIdentity, real_identity_error_text(ident.error()));
  QZ_TRY(bind, validate(opts));

  ServerConfig cfg;
  cfg.identity = std::make_shared<const RealIdentity>(std::move(*ident));
  cfg.served_domain = std::move(opts.served_domain);
  cfg.cookie_secret = std::move(opts.cookie_secret);
  cfg.bind = bind;
  cfg.workers = opts.workers;
  cfg.kdc_inbound_keys = std::move(opts.kdc_inbound_keys);
  cfg.kdc_domain = std::move(opts.kdc_domain);
  cfg.second_kdc_domain = std::move(opts.second_kdc_domain);
  cfg.app = std::make_shared<const AppConfig>(std::move(opts.app));
  cfg.rcms_id = opts.rcms_id;
  // Given entries replace the default policy entirely rather than adding to it. A domain missing
  // from the entries gets no type at all.
  cfg.policy = opts.policy_entries ? EncryptionTypePolicy::from_entries(*opts.policy_entries)
                                   : EncryptionTypePolicy::default_policy();
  cfg.fetch_inbound_keys = opts.fetch_inbound_keys;
  cfg.type2_peer_domains = std::move(opts.type2_peer_domains);
  cfg.custom_dns_domain = std::move(opts.custom_dns_domain);
  cfg.deployment = std::move(opts.deployment);
  // rcms_id is written into both the config and its deployment, so it overrides any rcms_id the
  // deployment carried in.
  cfg.deployment.rcms_id = opts.rcms_id;
  return cfg;
}

}  // namespace qz
