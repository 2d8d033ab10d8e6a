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

// Starts a handshake to addr for domain unless a connection exists, then
// steps the node until the connection is established or the deadline
// passes. Never blocks in the kernel: yields when a step did nothing.
bool connect_blocking(Node& node, const SocketAddr& addr, const std::string& domain,
                      std::optional<KdcKeyChoice> kdc, Instant deadline);

}  // namespace qz
