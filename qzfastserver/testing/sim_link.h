// An in-memory datagram network on a virtual clock, for the tests of the
// transport and of the endpoint. Datagrams between socket addresses cross a
// link of fixed delay and bandwidth that loses, duplicates and reorders them
// from a seed; time moves only when the test moves it (run_virtual jumps
// from one event to the next), so nothing sleeps and a run repeats.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qzfastserver/qz_net.h"

namespace qz::testing {

using namespace std::chrono_literals;

// A link of 100 Mbit/s from each sender. Reordering stays within what real
// paths do: with null packet protection a packet delayed past half the
// packet-number window would be misnumbered instead of failing to decrypt.
struct LinkOpts {
  double loss = 0;
  double dup = 0;
  Duration delay = 10ms;
  Duration jitter = 0ms;  // reordering: each datagram gets [0, jitter) extra
  uint64_t seed = 1;
  Duration per_byte = 80ns;
};

struct SimDatagram {
  SocketAddr from, to;
  std::vector<uint8_t> bytes;
};

class SimLink {
 public:
  explicit SimLink(LinkOpts opts = {}) : opts_(opts), rng_(opts.seed) {}

  // Puts a datagram on the wire at now, behind what its sender already has
  // on the wire; it may be lost or arrive twice.
  void send(const SocketAddr& from, const SocketAddr& to, std::vector<uint8_t> bytes, Instant now) {
    ++sent;
    max_size = std::max(max_size, bytes.size());
    if (tap) tap(from, to, bytes);
    Instant& busy = busy_[from];
    busy = std::max(busy, now) + opts_.per_byte * bytes.size();
    if (blackhole || uni_(rng_) < opts_.loss) return;
    const int copies = uni_(rng_) < opts_.dup ? 2 : 1;
    for (int i = 0; i < copies; ++i) {
      const Duration extra = std::chrono::duration_cast<Duration>(opts_.jitter * uni_(rng_));
      wire_.emplace(busy + opts_.delay + extra, SimDatagram{from, to, bytes});
    }
  }

  // Removes the datagrams that have arrived by now, in order of arrival.
  std::vector<SimDatagram> take_arrived(Instant now) {
    std::vector<SimDatagram> out;
    while (!wire_.empty() && wire_.begin()->first <= now) {
      out.push_back(std::move(wire_.begin()->second));
      wire_.erase(wire_.begin());
    }
    return out;
  }

  std::optional<Instant> next_arrival() const {
    if (wire_.empty()) return std::nullopt;
    return wire_.begin()->first;
  }

  bool blackhole = false;  // everything sent from now on is lost
  size_t sent = 0;         // datagrams handed to send, lost ones included
  size_t max_size = 0;     // the largest of them
  std::function<void(const SocketAddr& from, const SocketAddr& to, const std::vector<uint8_t>&)> tap;

 private:
  LinkOpts opts_;
  std::mt19937_64 rng_;
  std::uniform_real_distribution<double> uni_{0.0, 1.0};
  std::multimap<Instant, SimDatagram> wire_;
  std::unordered_map<SocketAddr, Instant, SocketAddrHash> busy_;
};

// Runs a simulation on virtual time: step(), then pred(); then now jumps to
// the next event (next_event(): the earliest arrival or timer, nullopt for
// none) and again. Stops with true once pred holds, with pred() once the next
// event lies more than limit after the start or nothing is left to happen;
// now stays at the last event.
template <class Step, class NextEvent, class Pred>
bool run_virtual(Instant& now, Step&& step, NextEvent&& next_event, Pred&& pred, Duration limit) {
  const Instant end = now + limit;
  for (;;) {
    step();
    if (pred()) return true;
    const std::optional<Instant> next = next_event();
    if (!next || *next > end) return pred();
    if (*next > now) now = *next;
  }
}

// The earlier of two optional instants.
inline std::optional<Instant> earliest(std::optional<Instant> a, std::optional<Instant> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace qz::testing
