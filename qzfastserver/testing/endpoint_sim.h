// Endpoints without sockets: joined by a SimLink and stepped on a virtual
// clock in the order a node steps its endpoint (receive, timers, handshake
// retransmissions, transmit). Addresses that belong to no endpoint may send
// raw datagrams (inject) and collect what reaches them (take_received).
//
// Unix time starts at the beginning of the current 10-second window of the
// first-contact limiter and moves with the virtual clock, so a test sees
// whole windows no matter when it runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "node_test_util.h"
#include "qzfastserver/qz_endpoint.h"
#include "sim_link.h"

namespace qz::testing {

class SimNet {
 public:
  explicit SimNet(LinkOpts opts = {})
      : link(opts), unix_start_(*unix_seconds_now() / 10 * 10) {}

  // An endpoint at the next free address, set up like make_node's.
  Endpoint& add(const std::string& domain, std::shared_ptr<const RealIdentity> id, bool legacy = false) {
    const SocketAddr addr = *SocketAddr::parse("[2001:db8::" + std::to_string(eps_.size() + 1) + "]:4433");
    EndpointConfig cfg;
    cfg.served_domains = {domain};
    cfg.identity = std::move(id);
    cfg.cookie_secret = SecretBytes(32);
    os_random(cfg.cookie_secret.span());
    cfg.rate_seed = 7;
    cfg.unix_now = unix_now();
    eps_.push_back(std::make_unique<Endpoint>(addr, std::move(cfg)));
    eps_.back()->set_legacy_enabled(legacy);
    return *eps_.back();
  }

  // Replaces old by a fresh endpoint on the same address: a peer restarted
  // on the same port. old is destroyed; datagrams on the way reach the new one.
  Endpoint& restart(const Endpoint& old, const std::string& domain, std::shared_ptr<const RealIdentity> id) {
    for (auto& ep : eps_) {
      if (ep.get() != &old) continue;
      EndpointConfig cfg;
      cfg.served_domains = {domain};
      cfg.identity = std::move(id);
      cfg.cookie_secret = SecretBytes(32);
      os_random(cfg.cookie_secret.span());
      cfg.rate_seed = 7;
      cfg.unix_now = unix_now();
      ep = std::make_unique<Endpoint>(old.local(), std::move(cfg));
      return *ep;
    }
    ADD_FAILURE() << "restart: not an endpoint of this network";
    return *eps_.front();
  }

  // Work that runs in every step after the endpoints' I/O, as a node runs
  // its application layer; what it queued is transmitted in the same step.
  // next, when given, names the next instant it wants to run at.
  void on_step(std::function<void(Instant)> run, std::function<std::optional<Instant>()> next = {}) {
    hooks_.push_back({std::move(run), std::move(next)});
  }

  // A datagram from an address that is no endpoint, sent now.
  void inject(const SocketAddr& from, const SocketAddr& to, std::vector<uint8_t> bytes) {
    link.send(from, to, std::move(bytes), now_);
  }

  // Datagrams that reached an address that is no endpoint, in arrival order.
  std::vector<std::vector<uint8_t>> take_received(const SocketAddr& at) {
    auto it = mailbox_.find(at);
    if (it == mailbox_.end()) return {};
    return std::exchange(it->second, {});
  }

  // Steps every endpoint until pred holds, `limit` of virtual time has
  // passed, or nothing is left to happen (see run_virtual).
  template <class Pred>
  bool run_until(Pred&& pred, Duration limit = 10s) {
    auto next_event = [&] {
      std::optional<Instant> t = link.next_arrival();
      for (const auto& ep : eps_) t = earliest(t, ep->next_timer());
      for (const auto& h : hooks_)
        if (h.next) t = earliest(t, h.next());
      return t;
    };
    return run_virtual(now_, [&] { step(); }, next_event, pred, limit);
  }

  // A driver for exchange_with and read_stream.
  auto driver() {
    return [this](auto&& pred, Duration limit) { return run_until(pred, limit); };
  }

  Instant now() const { return now_; }
  uint64_t unix_now() const {
    return unix_start_ + static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now_ - kStart).count());
  }

  SimLink link;

 private:
  static constexpr Instant kStart = Instant{} + std::chrono::hours(1000);

  Endpoint* at(const SocketAddr& addr) {
    for (const auto& ep : eps_)
      if (ep->local() == addr) return ep.get();
    return nullptr;
  }

  void step() {
    const uint64_t unix = unix_now();
    for (SimDatagram& d : link.take_arrived(now_)) {
      if (Endpoint* ep = at(d.to)) {
        ep->handle_datagram(d.from, d.bytes, unix, now_, false);
      } else {
        mailbox_[d.to].push_back(std::move(d.bytes));
      }
    }
    for (const auto& ep : eps_) {
      ep->fire_timers(now_);
      ep->retransmit_client_handshakes(unix, now_);
      transmit(*ep);
    }
    if (hooks_.empty()) return;
    for (const auto& h : hooks_) h.run(now_);
    for (const auto& ep : eps_) transmit(*ep);
  }

  void transmit(Endpoint& ep) {
    std::vector<Transmit> out;
    ep.poll_transmits(now_, out);
    for (Transmit& t : out) {
      if (t.segment_size == 0) {
        link.send(ep.local(), t.dst, std::move(t.bytes), now_);
        continue;
      }
      // A segmentation run leaves as the kernel would send it: one
      // datagram per segment.
      for (size_t off = 0; off < t.bytes.size(); off += t.segment_size) {
        const auto first = t.bytes.begin() + static_cast<ptrdiff_t>(off);
        const size_t n = std::min(t.segment_size, t.bytes.size() - off);
        link.send(ep.local(), t.dst, std::vector<uint8_t>(first, first + static_cast<ptrdiff_t>(n)), now_);
      }
    }
  }

  struct Hook {
    std::function<void(Instant)> run;
    std::function<std::optional<Instant>()> next;
  };

  uint64_t unix_start_;
  std::vector<Hook> hooks_;
  Instant now_ = kStart;
  std::vector<std::unique_ptr<Endpoint>> eps_;
  std::unordered_map<SocketAddr, std::vector<std::vector<uint8_t>>, SocketAddrHash> mailbox_;
};

}  // namespace qz::testing
