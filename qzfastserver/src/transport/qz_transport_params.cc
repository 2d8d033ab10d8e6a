// Transport parameters: local ones from the configuration, and the check
// of the peer's.
#include "qz_transport_params.h"

#include <algorithm>
#include <vector>

#include "qz_ngtcp2_time.h"
#include "qzfastobjects/coding.h"

namespace qz {

// Reads id, length and value in order and returns at the first failure, so when several parameters
// are bad, the earliest one decides the verdict.
TpVerdict check_transport_params(std::span<const uint8_t> in, bool from_server) {
  // Ids already read, searched linearly; a repeat is Malformed before its value is looked at.
  std::vector<uint64_t> seen;
  ByteReader r(in);
  while (!r.at_end()) {
    auto id_r = r.quic_varint();
    if (!id_r) return TpVerdict::Malformed;
    auto len = r.quic_varint();
    if (!len) return TpVerdict::Malformed;
    // Fails when the stated length runs past the end of the input.
    auto value = r.bytes(*len);
    if (!value) return TpVerdict::Malformed;
    const uint64_t id = *id_r;
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) return TpVerdict::Malformed;
    seen.push_back(id);
    const std::span<const uint8_t> v = *value;
    switch (id) {
      // Integer parameters: the value must be exactly one varint, with no byte after it.
      case 0x01: case 0x03: case 0x04: case 0x05: case 0x06: case 0x07: case 0x08:
      case 0x09: case 0x0a: case 0x0b: case 0x0e: case 0x20: {
        ByteReader vr(v);
        auto xr = vr.quic_varint();
        if (!xr || !vr.at_end()) return TpVerdict::Malformed;
        const uint64_t x = *xr;
        // Ranges: 0x03 takes 1200 to 65527; 0x08 and 0x09 take at most 2^60; 0x0a takes at most
        // 20; 0x0b must be below 2^14, so 16383 passes and 16384 fails; 0x0e takes at least 2.
        if (id == 0x03 && (x < 1200 || x > 65527)) return TpVerdict::IllegalValue;
        if ((id == 0x08 || id == 0x09) && x > (uint64_t{1} << 60)) return TpVerdict::IllegalValue;
        if (id == 0x0a && x > 20) return TpVerdict::IllegalValue;
        if (id == 0x0b && x >= (uint64_t{1} << 14)) return TpVerdict::IllegalValue;
        if (id == 0x0e && x < 2) return TpVerdict::IllegalValue;
        break;
      }
      // Size is checked before role, so an oversized ID is Malformed even from a client.
      case 0x00: case 0x10:
        if (v.size() > NGTCP2_MAX_CIDLEN) return TpVerdict::Malformed;
        if (!from_server) return TpVerdict::IllegalValue;
        break;
      case 0x02:
        if (v.size() != NGTCP2_STATELESS_RESET_TOKENLEN) return TpVerdict::Malformed;
        if (!from_server) return TpVerdict::IllegalValue;
        break;
      case 0x0c: case 0x2ab2:
        if (!v.empty()) return TpVerdict::Malformed;
        break;
      case 0x0d: {
        // IPv4 (4+2), IPv6 (16+2), CID length, CID, reset token.
        if (v.size() < 4 + 2 + 16 + 2 + 1) return TpVerdict::Malformed;
        // Byte 24 follows the 24 address and port bytes; the total must then be 25 plus the ID
        // plus a 16-byte token, so an 8-byte ID needs exactly 49 bytes.
        size_t cidlen = v[24];
        if (cidlen > NGTCP2_MAX_CIDLEN || v.size() != 25 + cidlen + 16) return TpVerdict::Malformed;
        // An empty ID is IllegalValue even from a server.
        if (!from_server || cidlen == 0) return TpVerdict::IllegalValue;
        break;
      }
      case 0x0f:
        if (v.size() > NGTCP2_MAX_CIDLEN) return TpVerdict::Malformed;
        break;
      case 0x11:
        // A non-empty multiple of four bytes: 8 passes, while 3 and 6 are Malformed.
        if (v.size() < 4 || v.size() % 4 != 0) return TpVerdict::Malformed;
        break;
      default:
        break;  // unknown parameters are ignored
    }
  }
  return TpVerdict::Ok;
}

size_t udp_payload_size(const TransportConfig& cfg) {
  // A configured 1000 becomes 1200; anything above kMaxQuicPacket becomes kMaxQuicPacket.
  return std::clamp<size_t>(cfg.max_udp_payload, 1200, kMaxQuicPacket);
}

ngtcp2_settings transport_settings(const TransportConfig& cfg, Instant now, void* rand_ctx) {
  ngtcp2_settings s;
  ngtcp2_settings_default(&s);
  s.initial_ts = to_ts(now);
  s.initial_rtt = to_dur(cfg.initial_rtt);
  s.max_tx_udp_payload_size = udp_payload_size(cfg);
  // Path MTU discovery stays off, so packets keep the clamped size set above.
  s.no_pmtud = 1;
  s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  // The windows stay at their configured size: no auto-tuning beyond.
  s.max_window = cfg.receive_window;
  s.max_stream_window = cfg.stream_receive_window;
  s.rand_ctx.native_handle = rand_ctx;
  // ngtcp2's ACK threshold drops to one packet; otherwise its default stays.
  if (cfg.ack_at_once) s.ack_thresh = 1;
  return s;
}

ngtcp2_transport_params local_transport_params(const TransportConfig& cfg) {
  ngtcp2_transport_params p;
  ngtcp2_transport_params_default(&p);
  // The connection's credit and each stream direction's credit use the same two windows that
  // transport_settings sets as the maxima.
  p.initial_max_data = cfg.receive_window;
  p.initial_max_stream_data_bidi_local = cfg.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = cfg.stream_receive_window;
  p.initial_max_stream_data_uni = cfg.stream_receive_window;
  p.initial_max_streams_bidi = cfg.max_streams_bidi;
  p.initial_max_streams_uni = cfg.max_streams_uni;
  p.max_idle_timeout = to_dur(cfg.idle_timeout);
  // The same clamp as max_tx_udp_payload_size in transport_settings.
  p.max_udp_payload_size = udp_payload_size(cfg);
  // Peers are keyed by address: a peer that moves is a new peer.
  p.disable_active_migration = 1;
  return p;
}

}  // namespace qz
