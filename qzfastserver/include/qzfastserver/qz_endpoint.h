// The endpoint of one node: peer table, sessions and handshakes, and the
// queues the cluster drains (lifecycle events, legacy datagrams). Until the
// secure transport is wired in, no datagram belongs to a peer, so every
// datagram from the network matches no selector and goes to the legacy
// queue when that leg is enabled.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "qzfastserver/qz_udp.h"

namespace qz {

inline constexpr size_t kMaxQueuedEvents = 4096;
inline constexpr size_t kMaxLegacyQueue = 65536;

struct LifecycleEvent {
  enum class Kind : uint8_t { Connect = 0, Disconnect = 1 };
  Kind kind = Kind::Connect;
  std::optional<std::string> domain;  // verified peer domain
  std::optional<std::string> reason;  // disconnect cause
  SocketAddr addr;
  uint32_t worker = 0;
};

struct UnhandledDatagram {
  SocketAddr src;
  std::vector<uint8_t> data;
  uint32_t worker = 0;
};

class Endpoint final : public DatagramEndpoint {
 public:
  explicit Endpoint(SocketAddr local) : local_(local) {}

  void set_legacy_enabled(bool on) { legacy_enabled_ = on; }

  void handle_datagram(const SocketAddr& src, std::span<const uint8_t> bytes, std::optional<uint64_t> unix_seconds,
                       Instant now, bool from_egress) override;
  void poll_transmits(Instant, std::vector<Transmit>&) override {}
  bool uses_egress(const SocketAddr&) const override { return false; }
  std::optional<Instant> next_deadline() const override { return std::nullopt; }

  // Sessions and handshakes in progress.
  size_t peer_count() const { return 0; }
  bool has_connections() const { return false; }
  void close_all(const char* /*reason*/) {}

  std::deque<LifecycleEvent>& events() { return events_; }
  std::deque<UnhandledDatagram>& legacy() { return legacy_; }
  const SocketAddr& local() const { return local_; }

 private:
  SocketAddr local_;
  bool legacy_enabled_ = false;
  std::deque<LifecycleEvent> events_;
  std::deque<UnhandledDatagram> legacy_;
};

}  // namespace qz
