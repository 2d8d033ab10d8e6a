// Bulk transfer through a pair of transport connections in memory (both
// ends' CPU: packet writing and reading, acknowledgements, stream buffers),
// against the datagram protection of the same bytes (seal at the sender,
// open at the receiver) as the reference of the same run.
//
// And the whole datagram path of a session in memory, transport and
// protection together, both ways: packets copied out of the transport and
// sealed into buffers of their own, opened into a scratch buffer (the
// copying path, reference), against packets written into their datagram's
// place, sealed and opened there (in place). Each datagram is copied once
// into a pooled wire buffer, standing for the kernel's copy, on both.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "qzfastserver/qz_data_aead.h"
#include "qzfastserver/qz_session.h"

namespace qz {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

constexpr size_t kTransfer = 16u << 20;

const SocketAddr kClient = *SocketAddr::parse("[2001:db8::1]:40000");
const SocketAddr kServer = *SocketAddr::parse("[2001:db8::2]:443");

// The two ends of one transfer on a simulated clock: the client opens one
// stream with the whole body once connected; the server accepts on the
// first packet that reaches it.
struct Ends {
  std::unique_ptr<QuicConnection> client, server;
  std::optional<int64_t> id;

  explicit Ends(Instant now) : client(QuicConnection::connect(kClient, kServer, {}, now)) {}

  void expire(Instant now) {
    for (QuicConnection* c : {client.get(), server.get()})
      if (c && c->expiry() && *c->expiry() <= now) c->handle_expiry(now);
  }

  void deliver(bool to_server, std::span<const uint8_t> pkt, Instant now) {
    if (!to_server)
      client->recv(pkt, now);
    else if (server)
      server->recv(pkt, now);
    else
      server = QuicConnection::accept(kServer, kClient, pkt, {}, now);
  }

  // Opens the stream once connected; true when the server may read it.
  bool stream(const Bytes& body) {
    if (!id && client->is_connected()) {
      id = client->open_bidi();
      client->write(*id, body, true);
    }
    if (!server) return false;
    server->take_new_peer_streams();
    return id.has_value();
  }

  // The next instant anything happens (the wire's first arrival given), or
  // none when the transfer is stuck.
  std::optional<Instant> next(std::optional<Instant> wire) const {
    std::optional<Instant> t = wire;
    for (QuicConnection* c : {client.get(), server.get()}) {
      const std::optional<Instant> e = c ? c->expiry() : std::nullopt;
      if (e && (!t || *e < *t)) t = e;
    }
    return t;
  }
};

// One transfer of kTransfer bytes client -> server on a lossless link with
// 1 ms one-way delay and a simulated clock. Returns packets carried.
size_t transfer(const Bytes& body) {
  Instant now = Instant{} + 1000h;
  Ends e(now);
  std::multimap<Instant, std::pair<bool, Bytes>> wire;
  size_t got = 0, packets = 0;
  bool fin = false;
  std::vector<Bytes> out;
  while (!fin) {
    e.expire(now);
    while (!wire.empty() && wire.begin()->first <= now) {
      auto [to_server, pkt] = std::move(wire.begin()->second);
      wire.erase(wire.begin());
      e.deliver(to_server, pkt, now);
    }
    if (e.stream(body)) {
      auto r = e.server->read(*e.id);
      got += r.data.size();
      fin = r.fin;
    }
    for (auto [c, to_server] : {std::pair{e.client.get(), true}, std::pair{e.server.get(), false}}) {
      if (!c) continue;
      for (;;) {
        out.clear();
        c->send(now, out, 64);
        if (out.empty()) break;
        packets += out.size();
        for (auto& p : out) wire.emplace(now + 1ms, std::make_pair(to_server, std::move(p)));
      }
    }
    const auto next = e.next(wire.empty() ? std::nullopt : std::optional(wire.begin()->first));
    if (!next) break;
    now = std::max(now, *next);
  }
  if (got != body.size()) std::abort();
  return packets;
}

void BM_QuicTransfer(benchmark::State& st) {
  Bytes body(kTransfer, 0x5a);
  size_t packets = 0;
  for (auto _ : st) packets = transfer(body);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kTransfer));
  st.counters["packets"] = static_cast<double>(packets);
}
BENCHMARK(BM_QuicTransfer)->Unit(benchmark::kMillisecond);

// The same bytes in 1200-byte payloads through DgEncryptor seal and open.
void BM_RefDgSealOpen(benchmark::State& st) {
  std::vector<uint8_t> root(64, 0x11);
  DgEncryptor tx(SecretBytes(root), "c.qz", "s.qz", Role::Client);
  DgEncryptor rx(SecretBytes(root), "c.qz", "s.qz", Role::Server);
  Bytes payload(kMaxQuicPacket, 0x5a), sealed(kMaxQuicPacket + kDgOverhead), opened(sealed.size());
  Instant now = Instant{} + 1000h;
  for (auto _ : st) {
    for (size_t done = 0; done < kTransfer; done += payload.size()) {
      auto n = tx.seal(payload, sealed);
      if (!n || rx.open(std::span(sealed.data(), *n), now, opened) != DgOpenError::Ok) std::abort();
    }
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kTransfer));
}
BENCHMARK(BM_RefDgSealOpen)->Unit(benchmark::kMillisecond);

// One transfer of kTransfer bytes client -> server, each packet sealed and
// opened, on a lossless link with 1 ms one-way delay and a simulated clock.
void session_transfer(const Bytes& body, bool in_place) {
  Instant now = Instant{} + 1000h;
  const std::vector<uint8_t> root(64, 0x11);
  DgEncryptor enc[2] = {DgEncryptor(SecretBytes(root), "c.qz", "s.qz", Role::Client),
                        DgEncryptor(SecretBytes(root), "c.qz", "s.qz", Role::Server)};
  Ends e(now);
  struct InFlight {
    Instant at;
    bool to_server;
    Bytes* dg;
  };
  std::deque<InFlight> wire;  // in order: every datagram has the same delay
  std::deque<Bytes> pool_store;
  std::vector<Bytes*> pool;
  auto take = [&](std::span<const uint8_t> d) {
    if (pool.empty()) pool.push_back(&pool_store.emplace_back());
    Bytes* b = pool.back();
    pool.pop_back();
    b->assign(d.begin(), d.end());
    return b;
  };
  size_t got = 0;
  bool fin = false;
  std::vector<Bytes> out;
  Bytes area(64 * (kMaxQuicPacket + kDgOverhead)), scratch(kMaxQuicPacket);
  std::array<size_t, 64> lens;
  QuicConnection::ReadResult r;
  while (!fin) {
    e.expire(now);
    while (!wire.empty() && wire.front().at <= now) {
      InFlight f = wire.front();
      wire.pop_front();
      DgEncryptor& rx = enc[f.to_server ? 1 : 0];
      std::span<const uint8_t> pkt;
      if (in_place) {
        if (rx.open_in_place(*f.dg, now) != DgOpenError::Ok) std::abort();
        pkt = std::span<const uint8_t>(*f.dg).subspan(kDgHeaderLen, f.dg->size() - kDgOverhead);
      } else {
        if (rx.open(*f.dg, now, scratch) != DgOpenError::Ok) std::abort();
        pkt = std::span<const uint8_t>(scratch).first(f.dg->size() - kDgOverhead);
      }
      e.deliver(f.to_server, pkt, now);
      pool.push_back(f.dg);
    }
    if (e.stream(body)) {
      if (in_place) {
        e.server->read(*e.id, r);
      } else {
        r = e.server->read(*e.id);
      }
      got += r.data.size();
      fin = r.fin;
    }
    for (auto [c, to_server] : {std::pair{e.client.get(), true}, std::pair{e.server.get(), false}}) {
      if (!c) continue;
      DgEncryptor& tx = enc[to_server ? 0 : 1];
      for (;;) {
        size_t n = 0;
        if (in_place) {
          n = c->send(now, area, kDgHeaderLen, kAeadTagLen, lens);
          for (size_t i = 0, off = 0; i < n; ++i) {
            const auto dg = std::span<uint8_t>(area).subspan(off, lens[i] + kDgOverhead);
            if (!tx.seal_in_place(dg)) std::abort();
            wire.push_back({now + 1ms, to_server, take(dg)});
            off += dg.size();
          }
        } else {
          out.clear();
          c->send(now, out, 64);
          n = out.size();
          for (auto& p : out) {
            auto sealed = tx.seal(p);
            if (!sealed) std::abort();
            wire.push_back({now + 1ms, to_server, take(*sealed)});
          }
        }
        if (n < 64) break;
      }
    }
    const auto next = e.next(wire.empty() ? std::nullopt : std::optional(wire.front().at));
    if (!next) break;
    now = std::max(now, *next);
  }
  if (got != body.size()) std::abort();
}

void BM_SessionCopying(benchmark::State& st) {
  Bytes body(kTransfer, 0x5a);
  for (auto _ : st) session_transfer(body, false);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kTransfer));
}
BENCHMARK(BM_SessionCopying)->Unit(benchmark::kMillisecond);

void BM_SessionInPlace(benchmark::State& st) {
  Bytes body(kTransfer, 0x5a);
  for (auto _ : st) session_transfer(body, true);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * kTransfer));
}
BENCHMARK(BM_SessionInPlace)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qz

// The usual table, then the transport's cost relative to the datagram
// protection of the same bytes (reference time / time; below 1 means the
// transport costs more CPU than the AEAD).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      if (r.run_type == Run::RT_Iteration && r.repetitions > 1) continue;
      cpu_ns_[r.run_name.function_name] = r.GetAdjustedCPUTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nratio (reference time / time):\n");
    const std::pair<const char*, const char*> pairs[] = {{"BM_QuicTransfer", "BM_RefDgSealOpen"},
                                                         {"BM_SessionInPlace", "BM_SessionCopying"}};
    for (const auto& [name, ref] : pairs) {
      auto a = cpu_ns_.find(name), b = cpu_ns_.find(ref);
      if (a != cpu_ns_.end() && b != cpu_ns_.end())
        std::printf("  %-20s vs %-22s %8.3f\n", name, ref, b->second / a->second);
    }
  }

 private:
  std::map<std::string, double> cpu_ns_;
};

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
