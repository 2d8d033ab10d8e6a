// Transport parameters: what a connection announces and how it is set up
// (both from its TransportConfig), and the check of what the peer
// announces, in the encoding of RFC 9000 section 18: a sequence of
// id (varint) || length (varint) || value.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <span>

#include "qzfastserver/qz_transport_config.h"

namespace qz {

// Broken structure (a cut varint, a length past the end, a repeated id, a
// value of the wrong size) is Malformed; a well-formed value outside its
// range, or a server-only parameter from a client, is IllegalValue.
// Unknown ids are ignored.
enum class TpVerdict : uint8_t { Ok, Malformed, IllegalValue };

// Classifies the peer's encoded parameters; from_server tells the peer's
// role. ngtcp2's own decoding folds both kinds into one error code, so this
// runs first to tell them apart.
TpVerdict check_transport_params(std::span<const uint8_t> encoded, bool from_server);

// The UDP payload size a connection uses: the configured one within
// [1200, kMaxQuicPacket] (QUIC's floor, and the size of send buffers).
size_t udp_payload_size(const TransportConfig& cfg);

// ngtcp2 settings for a connection created at now; rand_ctx is handed to
// the rand callback.
ngtcp2_settings transport_settings(const TransportConfig& cfg, Instant now, void* rand_ctx);

// The parameters this node announces, for either role.
ngtcp2_transport_params local_transport_params(const TransportConfig& cfg);

}  // namespace qz
