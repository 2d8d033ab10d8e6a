// The client node of a host's client object: one UDP socket on "[::]:0",
// one endpoint in client role, and the session to the last server it
// established. Every call runs on the caller's thread and blocks until its
// answer or deadline (qz_exchange.h); errors carry the complete text the
// host shows.
//
// Sessions: a request to the (address, domain) of the last session reuses
// it only while its connection is established and not closing; otherwise
// the record is dropped and a new handshake runs. Before reuse the node
// takes in what has arrived since the last call, so a close the server sent
// in between is seen. The connection at the address must be authenticated
// for exactly the requested domain, whoever established it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "qzfastobjects/frame.h"
#include "qzfastobjects/result.h"
#include "qzfastserver/qz_deploy.h"
#include "qzfastserver/qz_dns.h"
#include "qzfastserver/qz_exchange.h"
#include "qzfastserver/qz_node.h"

namespace qz {

struct ClientError {
  std::string text;  // complete message for the host
};

// The instant timeout_s seconds after now, with timeout_s clamped to
// [0, 1e9]; NaN and negative values give now (an immediate deadline).
Instant deadline_after(double timeout_s, Instant now);

class ClientNode {
 public:
  // Loads the identity (its loader's text on failure) and binds the socket
  // ("bind real client node: <io error>"). The secrets are moved or wiped.
  static Result<std::unique_ptr<ClientNode>, ClientError> open(std::string served_domain,
                                                               SecretBytes signing_key_expanded,
                                                               std::span<const uint8_t> cert,
                                                               std::span<const uint8_t> ca_pub,
                                                               SecretBytes cookie_secret, uint64_t rate_seed,
                                                               std::optional<std::string> custom_dns_domain,
                                                               const DepConfig& deployment = public_deployment());

  // The bound address as the socket reports it, e.g. "[::]:41234".
  const SocketAddr& local_addr() const { return local_; }

  // Sends the serialized QzRequest req_bytes to server_domain at
  // server_addr and returns the response in the writer's canonical form.
  // Errors, in the order they are checked:
  //   "deserialize QzRequest: <WireError variant>",
  //   "bad server_addr '<text>': invalid socket address syntax",
  //   an empty server_addr: server_domain is resolved ("dns resolve ..."
  //   as in resolve),
  //   "handshake to <addr> (<domain>) timed out",
  //   "session at <addr> authenticated for a different domain, not <domain>
  //    — refusing reuse (identity confusion prevented)",
  //   "send_request: <SendError variant>",
  //   "serialize QzResponse: <WireError variant>".
  Result<Bytes, ClientError> request(std::string_view server_addr, const std::string& server_domain,
                                     ByteView req_bytes, double timeout_s);
  // The origin-shield form: req_bytes is the inner request; it is wrapped
  // for the deployment's origin-shield domain and sent to the shield node
  // server_domain at server_addr. Errors, in the order they are checked:
  //   "bad server_addr '<text>': invalid socket address syntax" (no name
  //    resolution: an empty address is refused too),
  //   "deserialize QzRequest: <WireError variant>",
  //   "wrap_to_qz: <RelayError variant>",
  //   then the errors of request's exchange.
  Result<Bytes, ClientError> request_to_qz(std::string_view server_addr, const std::string& server_domain,
                                           ByteView req_bytes, double timeout_s);
  // Resolves domain through the resolver, each DNS exchange getting
  // timeout_s (clamped like a request's); the address as "a.b.c.d:port" or
  // "[v6]:port". Error: "dns resolve '<domain>': <DnsError text>".
  Result<std::string, ClientError> resolve(const std::string& domain, double timeout_s);
  // From now on every name is asked of the DNS node core_dns_domain at
  // dns_addr; the cache starts empty. Error: "bad dns_addr '<text>':
  // invalid socket address syntax".
  Result<void, ClientError> set_dns(const std::string& core_dns_domain, std::string_view dns_addr);
  const DnsResolver& resolver() const { return resolver_; }

  Node& node() { return *node_; }

 private:
  ClientNode(std::unique_ptr<Node> node, SocketAddr local, DnsResolver resolver, std::string origin_shield_domain)
      : node_(std::move(node)),
        local_(local),
        resolver_(std::move(resolver)),
        origin_shield_domain_(std::move(origin_shield_domain)) {}
  Result<SocketAddr, ClientError> resolve_addr(const std::string& domain, double timeout_s);

  Result<QzResponse, ClientError> exchange(const SocketAddr& target, const std::string& domain,
                                           const QzRequest& req, Instant deadline);

  struct LastSession {
    SocketAddr addr;
    std::string domain;
  };

  std::unique_ptr<Node> node_;
  SocketAddr local_;
  DnsResolver resolver_;
  std::string origin_shield_domain_;  // of the deployment given to open()
  std::optional<LastSession> last_;
};

}  // namespace qz
