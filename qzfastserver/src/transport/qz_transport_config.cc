// Transport configuration: the window overrides.
#include "qzfastserver/qz_transport_config.h"

#include <cstdlib>

namespace qz {

// Parses a decimal KiB count into bytes: one optional '+', then only digits, at least one of them;
// anything else, including null, is nullopt.
std::optional<uint64_t> parse_window_kb(const char* text) {
  if (text == nullptr) return std::nullopt;
  const char* p = text;
  if (*p == '+') ++p;
  if (*p == '\0') return std::nullopt;
  uint64_t v = 0;
  for (; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    // Checked after every digit, so a long run of digits is rejected before v can overflow.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  // 4194304 KiB is exactly 2^32 bytes, so counts from there up saturate at 0xFFFFFFFF; 4194303
  // gives 4294966272.
  if (v >= 4194304) return 0xFFFFFFFFull;
  return v * 1024;
}

TransportConfig TransportConfig::with_overrides(const char* rwnd_kb, const char* stream_rwnd_kb) {
  TransportConfig c;
  if (auto v = parse_window_kb(rwnd_kb)) c.receive_window = *v;
  if (auto v = parse_window_kb(stream_rwnd_kb)) c.stream_receive_window = *v;
  return c;
}

TransportConfig TransportConfig::from_env() {
  return with_overrides(std::getenv("QZ_RWND_KB"), std::getenv("QZ_STREAM_RWND_KB"));
}

}  // namespace qz
