// First-contact demultiplexing: decides whether a datagram from an address
// without a session is a handshake datagram of this protocol, opens it, and
// rejects replays and stale clocks.
//
// Order: length (48), selector lookup, then per candidate: replay memory,
// open, plaintext length, clock. Reasons 0 and 1 cost no cryptography; they
// are the only ones that may go to the legacy queue. An accepted salt is not
// recorded here: the caller records it once the message has passed the
// address checks its type allows (record_salt). Nothing here allocates.
#pragma once

#include <array>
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
  Replay = 2,             // salt already recorded for this domain
  // 3 is unused: a full replay generation rotates instead of refusing.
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
  std::array<uint8_t, kObfSaltLen> salt;
};

// scratch receives the plaintext and must hold datagram.size() - 48 bytes
// (a 64 KiB buffer per worker fits every UDP datagram). The registry must be
// rebuilt for now beforehand.
Result<DemuxAccepted, DemuxReason> demultiplex(const InitObfRegistry& registry, std::span<const uint8_t> datagram,
                                               uint64_t now_unix, const DemuxConfig& config,
                                               std::span<uint8_t> scratch);

// Which replay memory an accepted salt goes to: ClientInits carry no cookie
// and are kept apart from messages that passed a cookie or pending check.
enum class SaltKind : uint8_t { ClientInit, Validated };

// Records the accepted datagram's salt; a verbatim copy is refused as a
// replay from then on, for at least one generation unless it fills first.
void record_salt(InitObfRegistry& registry, const DemuxAccepted& accepted, SaltKind kind, uint64_t now_unix);

}  // namespace qz
