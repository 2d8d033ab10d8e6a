// Endpoint datagram entry.
#include "qzfastserver/qz_endpoint.h"

namespace qz {

void Endpoint::handle_datagram(const SocketAddr& src, std::span<const uint8_t> bytes, std::optional<uint64_t>,
                               Instant, bool) {
  // Datagrams are dropped silently when the legacy path is off or the queue already holds
  // kMaxLegacyQueue entries, bounding its memory.
  if (!legacy_enabled_ || legacy_.size() >= kMaxLegacyQueue) return;
  legacy_.push_back({src, std::vector<uint8_t>(bytes.begin(), bytes.end()), 0});
}

}  // namespace qz
