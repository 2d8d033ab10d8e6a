// First-contact demultiplexing: decides whether a datagram from an address
// without a session is a handshake datagram of this protocol, opens it, and
// rejects replays and stale clocks.
//
// Order: length (48), selector lookup, then per candidate: replay set, open,
// plaintext length, clock. Reasons 0 and 1 cost no cryptography; they are
// the only ones that may go to the legacy queue. Nothing on a rejecting path
// allocates in this code.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "qzfastobjects/result.h"
#include "qzfastserver/qz_init_obf.h"

namespace qz {

// Not-ours reasons; the values are the sub-code of HandshakeCode::NotOurs.
enum class DemuxReason : uint8_t {
  TooShort = 0,           // under 48 bytes
  UnknownSelector = 1,    // first 8 bytes are no current selector
  Replay = 2,             // salt already accepted for this domain and epoch
  ReplaySetFull = 3,      // replay set of this domain and epoch at capacity
  NoKeyOpens = 4,         // no candidate key opens it
  PlaintextTooShort = 5,  // under 16 bytes in kid mode, 8 in domain mode
  ClockSkew = 6,          // client time too far from now
};

// Reasons under which the datagram may belong to the legacy protocol.
inline bool demux_may_be_legacy(DemuxReason r) { return r == DemuxReason::TooShort || r == DemuxReason::UnknownSelector; }

struct DemuxConfig {
  bool check_time = true;
  uint64_t max_skew = 1800;  // seconds
};

struct DemuxAccepted {
  ObfMode mode;
  uint8_t key_type;  // kid mode only
  uint64_t key_id;   // kid mode only, below 2^56
  uint32_t domain_index;
  std::string_view domain;  // registry's served-domain string
  uint32_t epoch;
  uint64_t client_time;           // Unix seconds
  std::span<const uint8_t> body;  // from the message type byte on; inside scratch
};

// scratch receives the plaintext and must hold datagram.size() - 48 bytes
// (a 64 KiB buffer per worker fits every UDP datagram). The registry must be
// rebuilt for now beforehand.
Result<DemuxAccepted, DemuxReason> demultiplex(InitObfRegistry& registry, std::span<const uint8_t> datagram,
                                               uint64_t now_unix, const DemuxConfig& config,
                                               std::span<uint8_t> scratch);

}  // namespace qz
