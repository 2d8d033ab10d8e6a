// Instants and durations in ngtcp2's unit (nanoseconds, unsigned). Times
// before the clock's epoch become 0.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <chrono>

#include "qzfastserver/qz_net.h"

namespace qz {

inline ngtcp2_tstamp to_ts(Instant t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return ns < 0 ? 0 : static_cast<ngtcp2_tstamp>(ns);
}

inline Instant from_ts(ngtcp2_tstamp ts) {
  return Instant(std::chrono::duration_cast<Duration>(std::chrono::nanoseconds(ts)));
}

inline ngtcp2_duration to_dur(Duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns < 0 ? 0 : static_cast<ngtcp2_duration>(ns);
}

}  // namespace qz
