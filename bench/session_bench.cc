// Bulk transfer through a pair of transport connections in memory (both
// ends' CPU: packet writing and reading, acknowledgements, stream buffers),
// against the datagram protection of the same bytes (seal at the sender,
// open at the receiver) as the reference of the same run.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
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

// One transfer of kTransfer bytes client -> server on a lossless link with
// 1 ms one-way delay and a simulated clock. Returns packets carried.
size_t transfer(const Bytes& body) {
  Instant now = Instant{} + 1000h;
  auto client = QuicConnection::connect(kClient, kServer, {}, now);
  std::unique_ptr<QuicConnection> server;
  std::multimap<Instant, std::pair<bool, Bytes>> wire;
  std::optional<int64_t> id;
  size_t got = 0, packets = 0;
  bool fin = false;
  std::vector<Bytes> out;
  while (!fin) {
    for (QuicConnection* c : {client.get(), server.get()})
      if (c && c->expiry() && *c->expiry() <= now) c->handle_expiry(now);
    while (!wire.empty() && wire.begin()->first <= now) {
      auto [to_server, pkt] = std::move(wire.begin()->second);
      wire.erase(wire.begin());
      if (!to_server)
        client->recv(pkt, now);
      else if (server)
        server->recv(pkt, now);
      else
        server = QuicConnection::accept(kServer, kClient, pkt, {}, now);
    }
    if (!id && client->is_connected()) {
      id = client->open_bidi();
      client->write(*id, body, true);
    }
    if (server) {
      server->take_new_peer_streams();
      if (id) {
        auto r = server->read(*id);
        got += r.data.size();
        fin = r.fin;
      }
    }
    for (auto [c, to_server] : {std::pair{client.get(), true}, std::pair{server.get(), false}}) {
      if (!c) continue;
      for (;;) {
        out.clear();
        c->send(now, out, 64);
        if (out.empty()) break;
        packets += out.size();
        for (auto& p : out) wire.emplace(now + 1ms, std::make_pair(to_server, std::move(p)));
      }
    }
    std::optional<Instant> next;
    auto consider = [&](std::optional<Instant> t) {
      if (t && (!next || *t < *next)) next = t;
    };
    if (!wire.empty()) consider(wire.begin()->first);
    consider(client->expiry());
    if (server) consider(server->expiry());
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
    auto a = cpu_ns_.find("BM_QuicTransfer"), b = cpu_ns_.find("BM_RefDgSealOpen");
    if (a != cpu_ns_.end() && b != cpu_ns_.end())
      std::printf("\nratio (reference time / time):\n  %-20s vs %-22s %8.3f\n", "BM_QuicTransfer",
                  "BM_RefDgSealOpen", b->second / a->second);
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
