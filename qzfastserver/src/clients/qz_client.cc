// The client node: identity, socket, session reuse and the request calls.
#include "qzfastserver/qz_client.h"

#include <algorithm>

#include "qzfastserver/qz_cert.h"
#include "qzfastserver/qz_relay.h"

namespace qz {

namespace {

// Caps the timeout before it is turned into a Duration, so a huge or infinite timeout_s cannot
// overflow the conversion; an infinite timeout becomes 1e9 seconds.
constexpr double kMaxTimeoutSeconds = 1e9;

// Builds the error text for an address string that SocketAddr::parse refused: field "server_addr"
// with text "1.2.3" gives "bad server_addr '1.2.3': invalid socket address syntax".
ClientError bad_addr(std::string_view field, std::string_view text) {
  return ClientError{"bad " + std::string(field) + " '" + std::string(text) + "': invalid socket address syntax"};
}

// A connection that a request may reuse without a handshake.
bool established(Endpoint& ep, const SocketAddr& addr) {
  // Reusable only when the connection exists, is not closing and the endpoint reports it
  // connected; a closing connection would fail the send that follows.
  QuicConnection* c = ep.connection(addr);
  return c && !c->is_closing() && ep.is_connected(addr);
}

}  // namespace

Instant deadline_after(double timeout_s, Instant now) {
  // Zero, negative and NaN timeouts all give now itself, a deadline that has already come; 2.5
  // gives now plus 2.5 seconds.
  if (!(timeout_s > 0)) return now;  // NaN too
  const double s = std::min(timeout_s, kMaxTimeoutSeconds);
  return now + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s));
}

Result<std::unique_ptr<ClientNode>, ClientError> ClientNode::open(std::string served_domain,
                                                                  SecretBytes signing_key_expanded,
                                                                  std::span<const uint8_t> cert,
                                                                  std::span<const uint8_t> ca_pub,
                                                                  SecretBytes cookie_secret, uint64_t rate_seed,
                                                                  std::optional<std::string> custom_dns_domain,
                                                                  const DepConfig& deployment) {
  // The expanded key is wiped right after decoding, on success and on failure alike, before any
  // error is returned.
  auto ident = RealIdentity::from_parts(signing_key_expanded.span(), cert, ca_pub);
  signing_key_expanded.wipe();  // decoded into the identity
  if (!ident) return ClientError{real_identity_error_text(ident.error())};

  // Binds to any IPv6 address with port 0; local_addr then reads the bound address, and that
  // address becomes the node's own.
  const SocketAddr any = *SocketAddr::parse("[::]:0");
  auto sock = open_socket(any, false);
  if (auto* e = std::get_if<IoError>(&sock)) return ClientError{"bind real client node: " + e->to_string()};
  UniqueFd fd = std::move(std::get<UniqueFd>(sock));
  auto local = qz::local_addr(fd.get());
  if (auto* e = std::get_if<IoError>(&local)) return ClientError{"bind real client node: " + e->to_string()};

  EndpointConfig cfg;
  cfg.served_domains = {std::move(served_domain)};
  cfg.identity = std::make_shared<const RealIdentity>(std::move(*ident));
  cfg.cookie_secret = std::move(cookie_secret);
  cfg.rate_seed = rate_seed;
  cfg.unix_now = unix_seconds_now().value_or(0);
  cfg.transport = TransportConfig::from_env();
  // Between calls nobody steps this node: what it owes the server (the
  // acknowledgement of an answer) goes out while it still steps.
  cfg.transport.ack_at_once = true;
  const SocketAddr at = std::get<SocketAddr>(local);
  auto node = std::make_unique<Node>(std::move(fd), UniqueFd(), at, std::move(cfg));
  return std::unique_ptr<ClientNode>(
      new ClientNode(std::move(node), at, DnsResolver::for_deployment(deployment, std::move(custom_dns_domain)),
                     deployment.origin_shield_domain));
}

Result<QzResponse, ClientError> ClientNode::exchange(const SocketAddr& target, const std::string& domain,
                                                     const QzRequest& req, Instant deadline) {
  Endpoint& ep = node_->endpoint();
  // Steps the node first so that a close, reset or idle timeout that has already arrived is seen
  // by the reuse check below.
  node_->step();
  // A session is reused only for the same address and the same domain as the previous call. Any
  // other target always gets a new handshake bounded by the caller's deadline, and last_ then
  // records it.
  const bool same = last_ && last_->addr == target && last_->domain == domain;
  if (!same || !established(ep, target)) {
    if (same) last_.reset();  // idle timeout, close or reset: handshake again
    if (!connect_blocking(*node_, target, domain, std::nullopt, deadline))
      return ClientError{"handshake to " + target.to_string() + " (" + domain + ") timed out"};
    last_ = LastSession{target, domain};
  }
  // Runs after a fresh handshake too: the connection at target must be authenticated for exactly
  // this domain, or nothing is sent.
  if (!ep.connection(target) || ep.peer_domain(target) != domain) {
    return ClientError{"session at " + target.to_string() + " authenticated for a different domain, not " + domain +
                       " \u2014 refusing reuse (identity confusion prevented)"};
  }
  auto resp = send_request(*node_, target, req, deadline);
  if (!resp) return ClientError{"send_request: " + resp.error().variant_form()};
  return std::move(*resp);
}

Result<Bytes, ClientError> ClientNode::request(std::string_view server_addr, const std::string& server_domain,
                                               ByteView req_bytes, double timeout_s) {
  auto req = deserialize_request(req_bytes);
  if (!req) return ClientError{"deserialize QzRequest: " + req.error().variant_form()};
  std::optional<SocketAddr> target;
  // An empty server_addr means the domain is resolved through DNS under timeout_s. The exchange
  // deadline is computed only after that, so one call can take up to about twice timeout_s.
  if (server_addr.empty()) {
    auto found = resolve_addr(server_domain, timeout_s);
    if (!found) return found.error();
    target = *found;
  } else {
    target = SocketAddr::parse(server_addr);
    if (!target) return bad_addr("server_addr", server_addr);
  }
  auto resp = exchange(*target, server_domain, *req, deadline_after(timeout_s, Clock::now()));
  if (!resp) return resp.error();
  auto bytes = serialize_response(*resp);
  if (!bytes) return ClientError{"serialize QzResponse: " + bytes.error().variant_form()};
  return std::move(*bytes);
}

Result<Bytes, ClientError> ClientNode::request_to_qz(std::string_view server_addr, const std::string& server_domain,
                                                     ByteView req_bytes, double timeout_s) {
  // An explicit address is required here. The wrapped request is sent to server_addr under
  // server_domain, so the session's peer is checked against server_domain and not against the
  // inner request's host.
  const std::optional<SocketAddr> target = SocketAddr::parse(server_addr);
  if (!target) return bad_addr("server_addr", server_addr);
  auto req = deserialize_request(req_bytes);
  if (!req) return ClientError{"deserialize QzRequest: " + req.error().variant_form()};
  auto outer = wrap_to_qz(std::move(*req), origin_shield_domain_);
  if (!outer) return ClientError{"wrap_to_qz: " + outer.error().variant_form()};
  auto resp = exchange(*target, server_domain, *outer, deadline_after(timeout_s, Clock::now()));
  if (!resp) return resp.error();
  auto bytes = serialize_response(*resp);
  if (!bytes) return ClientError{"serialize QzResponse: " + bytes.error().variant_form()};
  return std::move(*bytes);
}

Result<SocketAddr, ClientError> ClientNode::resolve_addr(const std::string& domain, double timeout_s) {
  const Instant now = Clock::now();
  // The resolver gets a relative budget, the deadline minus now: zero for a non-positive or NaN
  // timeout.
  auto r = resolve_domain(resolver_, *node_, domain, deadline_after(timeout_s, now) - now);
  if (!r) return ClientError{"dns resolve '" + domain + "': " + r.error().display()};
  return *r;
}

Result<std::string, ClientError> ClientNode::resolve(const std::string& domain, double timeout_s) {
  auto r = resolve_addr(domain, timeout_s);
  if (!r) return r.error();
  // The resolved address goes through unmapped() before it is turned into text.
  return r->unmapped().to_string();
}

Result<void, ClientError> ClientNode::set_dns(const std::string& core_dns_domain, std::string_view dns_addr) {
  // The address is parsed before the resolver is replaced, so a bad dns_addr leaves the current
  // resolver in use.
  auto addr = SocketAddr::parse(dns_addr);
  if (!addr) return bad_addr("dns_addr", dns_addr);
  resolver_ = DnsResolver(core_dns_domain, *addr);
  return {};
}

}  // namespace qz
