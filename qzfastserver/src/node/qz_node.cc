// Node stepping.
#include "qzfastserver/qz_node.h"

#include <time.h>

namespace qz {

// Gives wall-clock seconds since the epoch, or nullopt when clock_gettime fails or reports a time
// before the epoch.
std::optional<uint64_t> unix_seconds_now() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return std::nullopt;
  return static_cast<uint64_t>(ts.tv_sec);
}

// Receives first, so timers and handshake retransmits see the new datagrams; a receive error
// returns before any timer or send. Retransmits get 0 when the wall clock is unavailable, and
// activity is true if either receiving or sending did something.
IoStep Node::step() {
  const Instant now = Clock::now();
  const auto unix_now = unix_seconds_now();
  IoStep r = io_.receive_all(ep_, now, unix_now);
  if (r.error) return r;
  ep_.fire_timers(now);
  ep_.retransmit_client_handshakes(unix_now.value_or(0), now);
  IoStep t = io_.transmit(ep_, now);
  t.activity |= r.activity;
  return t;
}

IoStep Node::flush() { return io_.transmit(ep_, Clock::now()); }

void Node::wait(Duration timeout) { (void)io_.wait_readable(ep_, timeout, Clock::now()); }

}  // namespace qz
