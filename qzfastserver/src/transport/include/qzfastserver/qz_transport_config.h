// The transport configuration every connection of a node runs with: fixed
// values, except the two receive windows, which an operator may override
// with QZ_RWND_KB and QZ_STREAM_RWND_KB. The environment is read where a
// node is built (from_env) and the result handed down; nothing below reads
// it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "qzfastserver/qz_net.h"

namespace qz {

inline constexpr size_t kMaxQuicPacket = 1200;

struct TransportConfig {
  uint64_t max_streams_bidi = 16384;
  uint64_t max_streams_uni = 16384;
  Duration idle_timeout = std::chrono::milliseconds(30000);
  uint64_t stream_receive_window = 16777216;
  uint64_t receive_window = 67108864;
  uint64_t send_window = 67108864;
  Duration initial_rtt = std::chrono::milliseconds(333);
  size_t max_udp_payload = kMaxQuicPacket;
  uint64_t crypto_buffer = 16384;
  // Acknowledge every packet that asks for one at once instead of every
  // second one or after the delay: for a node that may stop stepping as
  // soon as its answer is in (a client between calls), so the server learns
  // that its answer arrived.
  bool ack_at_once = false;
  // Non-zero: after this long without a packet either way the connection
  // sends a PING, so an idle peer is not lost to the idle timeout (keep it
  // well below idle_timeout). Zero: no keep-alive.
  Duration keep_alive = Duration::zero();

  // The values above with the window overrides applied: rwnd_kb and
  // stream_rwnd_kb are the texts of QZ_RWND_KB and QZ_STREAM_RWND_KB,
  // nullptr when unset. A missing or invalid text (parse_window_kb) leaves
  // its window as it is.
  static TransportConfig with_overrides(const char* rwnd_kb, const char* stream_rwnd_kb);
  // with_overrides of the process environment.
  static TransportConfig from_env();

  bool operator==(const TransportConfig&) const = default;
};

// A window override in KiB: an unsigned 32-bit decimal number, optionally
// after one "+", nothing around it; times 1024, saturating at 2^32 - 1.
// nullopt for a missing or invalid text.
std::optional<uint64_t> parse_window_kb(const char* text);

}  // namespace qz
