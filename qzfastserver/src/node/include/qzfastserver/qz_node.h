// A node: one endpoint with its sockets, stepped by the thread that owns it
// (a worker, the owner, or a client caller), and the blocking connect of
// callers that drive their own node.
#pragma once

#include <optional>
#include <string>

#include "qzfastserver/qz_endpoint.h"
#include "qzfastserver/qz_udp.h"

namespace qz {

// Wall-clock seconds since the Unix epoch, or nullopt before it.
std::optional<uint64_t> unix_seconds_now();

class Node {
 public:
  Node(UniqueFd listen, UniqueFd egress, SocketAddr local, EndpointConfig cfg)
      : io_(std::move(listen), std::move(egress)), ep_(local, std::move(cfg)) {}

  // Receive, timers, handshake retransmissions, transmit.
  IoStep step();
  // Transmit only (after the application queued work).
  IoStep flush();
  // Sleeps until readable, the next timer or the timeout.
  void wait(Duration timeout);

  Endpoint& endpoint() { return ep_; }
  NodeIo& io() { return io_; }

 private:
  NodeIo io_;
  Endpoint ep_;
};

// Steps the node until addr has an established connection (advance_connect
// in qz_exchange.h: a handshake for domain starts when nothing is under way)
// or the deadline passes. Between steps it waits in the kernel on the node's
// socket, bounded by the next timer and the deadline.
bool connect_blocking(Node& node, const SocketAddr& addr, const std::string& domain,
                      std::optional<KdcKeyChoice> kdc, Instant deadline);

}  // namespace qz
