// CPU cost of one complete type-2 handshake (both sides, in memory) and of
// the server's share of it, each against the sum of its primitive costs
// measured in the same run: per side one ML-DSA-87 sign and two verifies,
// X25519 and the HKDF derivations, plus the ML-KEM-1024 key pair from seed
// and decapsulation on the server, encapsulation on the client. Prints the
// ratios after the table (medians with --benchmark_repetitions).
#include <arpa/inet.h>
#include <time.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "qzfastserver/qz_cert.h"
#include "qzfastserver/qz_crypto.h"
#include "qzfastserver/qz_data_aead.h"
#include "qzfastserver/qz_handshake.h"
#include "qzfastserver/qz_keyschedule.h"

namespace {

using namespace qz;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kUnix = 1'700'001'000;
const std::string kServer = "server.qz";

struct World {
  MlDsa87KeyPair ca = *mldsa87_generate(Bytes(32, 1));
  MlDsa87KeyPair server = *mldsa87_generate(Bytes(32, 3));
  MlDsa87KeyPair client = *mldsa87_generate(Bytes(32, 4));
  MlDsa87SigningKey ca_key = *MlDsa87SigningKey::from_expanded(ca.secret_key.span());
  Bytes server_cert = issue_certificate(ca_key, kServer, server.public_key, 1'800'000'000);
  Bytes client_cert = issue_certificate(ca_key, "client.qz", client.public_key, 1'800'000'000);
  std::shared_ptr<const RealIdentity> server_id = identity(server, server_cert);
  std::shared_ptr<const RealIdentity> client_id = identity(client, client_cert);

  std::shared_ptr<const RealIdentity> identity(const MlDsa87KeyPair& kp, const Bytes& cert) const {
    auto id = RealIdentity::from_parts(kp.secret_key.span(), cert, ca.public_key);
    return std::make_shared<const RealIdentity>(std::move(*id));
  }
};
const World& world() {
  static const World* w = new World;
  return *w;
}

ServerHandshakeConfig config() {
  ServerHandshakeConfig c;
  c.served_domains = {kServer};
  c.identity = world().server_id;
  c.cookie_secret = SecretBytes(Bytes(32, 7));
  c.rate_seed = 1;
  c.unix_now = kUnix;
  return c;
}

// A new source address per handshake keeps the rate limiter out of the way.
SocketAddr source(uint32_t i) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(4433);
  a.sin_addr.s_addr = htonl(0x0a000000u + i);
  return SocketAddr::from_v4(a);
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "handshake_bench: %s\n", what);
  std::abort();
}

Datagrams server_step(ServerHandshakeContext& s, const SocketAddr& from, const Datagrams& in, Instant now,
                      bool* established) {
  Datagrams out;
  for (const auto& dg : in) {
    auto r = s.first_contact(from, dg, kUnix, now);
    if (auto* reply = std::get_if<ServerReply>(&r)) {
      for (auto& d : reply->datagrams) out.push_back(std::move(d));
    } else if (auto* est = std::get_if<ServerEstablished>(&r)) {
      benchmark::DoNotOptimize(est->enc.send_epoch());
      out = std::move(est->datagrams);
      *established = true;
    } else {
      fail("server dropped a datagram");
    }
  }
  return out;
}

Datagrams client_step(ClientHandshake& c, const Datagrams& in, Instant now, bool* established) {
  Datagrams out;
  for (const auto& dg : in) {
    auto r = c.on_datagram(dg, kUnix, now);
    if (auto* send = std::get_if<ClientSend>(&r)) {
      for (auto& d : send->datagrams) out.push_back(std::move(d));
    } else if (auto* est = std::get_if<ClientEstablished>(&r)) {
      benchmark::DoNotOptimize(est->enc.send_epoch());
      *established = true;
    } else {
      fail("client error");
    }
  }
  return out;
}

uint64_t thread_ns() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}
// Runs f and adds its thread CPU time to acc.
template <class F>
auto timed(uint64_t& acc, F f) {
  const uint64_t t = thread_ns();
  auto r = f();
  acc += thread_ns() - t;
  return r;
}

// One type-2 handshake; adds each side's CPU time.
void handshake(ServerHandshakeContext& s, uint32_t i, uint64_t& client_ns, uint64_t& server_ns) {
  const World& w = world();
  const Instant now{};
  const SocketAddr from = source(i);
  bool server_done = false, client_done = false;
  auto started = timed(client_ns, [&] {
    auto r = ClientHandshake::start(kServer, w.ca.public_key, w.client_cert, w.client_id, std::nullopt, kUnix);
    return std::move(std::get<ClientHandshake::Started>(r));
  });
  Datagrams flight{std::move(started.client_init)};
  while (!client_done) {
    flight = timed(server_ns, [&] { return server_step(s, from, flight, now, &server_done); });
    flight = timed(client_ns, [&] { return client_step(started.hs, flight, now, &client_done); });
    if (flight.empty() && !client_done) fail("handshake stalled");
  }
  if (!server_done) fail("server did not establish");
}

// Primitive costs of one iteration, in the order of Floor's fields.
struct Floor {
  uint64_t sign_server = 0, sign_client = 0, verify = 0, kem_keygen = 0, encaps = 0, decaps = 0, x25519 = 0,
           hkdf = 0;
};

// Each primitive once on fresh inputs, as one handshake uses it. Signing
// repeats a rejection loop a message-dependent number of times, so each
// iteration signs new messages, like the handshake does.
void floor_once(uint32_t i, Floor& f) {
  const World& w = world();
  Bytes msg(kServerSignatureMessageLen, 5);
  std::memcpy(msg.data(), &i, sizeof i);
  const Bytes sig = timed(f.sign_server, [&] { return w.server_id->signing_key.sign(msg); });
  msg[kServerSignatureMessageLen - 1] ^= 1;
  benchmark::DoNotOptimize(timed(f.sign_client, [&] { return w.client_id->signing_key.sign(msg); }));
  msg[kServerSignatureMessageLen - 1] ^= 1;
  if (!timed(f.verify, [&] { return mldsa87_verify(w.server.public_key, msg, sig); })) fail("verify");

  Bytes seed(kMlKem1024SeedLen, 6), m(32, 8);
  std::memcpy(seed.data(), &i, sizeof i);
  std::memcpy(m.data(), &i, sizeof i);
  auto dk = timed(f.kem_keygen, [&] {
    auto k = MlKem1024DecapKey::from_seed(seed);
    benchmark::DoNotOptimize(k->encapsulation_key());
    return k;
  });
  const Bytes ek = dk->encapsulation_key();
  auto enc = timed(f.encaps, [&] { return mlkem1024_encapsulate(ek, m); });
  uint8_t out[kSharedSecretLen];
  benchmark::DoNotOptimize(timed(f.decaps, [&] { return dk->decapsulate(enc->ciphertext, out); }));

  const auto peer = *x25519_public_key(Bytes(32, 9));
  benchmark::DoNotOptimize(timed(f.x25519, [&] {
    Bytes secret(32, 10);
    std::memcpy(secret.data(), &i, sizeof i);
    benchmark::DoNotOptimize(x25519_public_key(secret));
    return x25519_shared(secret, peer, out);
  }));

  // One side's key schedule with messages of real size: the handshake
  // secrets, both signature messages and the epoch-0 datagram keys.
  const size_t server_init_len = 2 * 32 + 2 + 1568 + 2 + 9 + 2 + w.server_cert.size() + 2 + kMlDsa87SignatureLen;
  const Bytes c64(64, 1), si(server_init_len, 2), ct(1570, 3), ci(6 + kServer.size(), 4), r(32, 5), k(32, 6);
  const Bytes data(w.client_cert.size() - kMlDsa87SignatureLen, 7);
  benchmark::DoNotOptimize(timed(f.hkdf, [&] {
    auto s = derive_handshake_secrets({kServer, c64, si, ct, ci, r, r, k, k, std::nullopt});
    benchmark::DoNotOptimize(server_signature_message(kServer, c64, std::span(si).first(si.size() - 4629)));
    benchmark::DoNotOptimize(client_signature_message("client.qz", c64, si, ct, data));
    DgEncryptor e(std::move(s->session_root), "client.qz", kServer, Role::Server);
    return e.send_epoch();
  }));
}

// Handshakes and primitive sets alternate, so load on the shared machine
// falls on both alike. Counters are microseconds of thread CPU per
// handshake.
void BM_Handshake(benchmark::State& st) {
  ServerHandshakeContext s(config());
  uint32_t i = 0;
  uint64_t client_ns = 0, server_ns = 0;
  Floor f;
  for (auto _ : st) {
    handshake(s, ++i, client_ns, server_ns);
    floor_once(i, f);
  }
  const double n = double(i) * 1000.0;
  auto c = [&](double ns) { return benchmark::Counter(ns / n); };
  const double side = 2.0 * f.verify + f.x25519 + f.hkdf;
  const double floor_server = side + f.sign_server + f.kem_keygen + f.decaps;
  const double floor_client = side + f.sign_client + f.encaps;
  st.counters["full_us"] = c(client_ns + server_ns);
  st.counters["server_us"] = c(server_ns);
  st.counters["floor_full_us"] = c(floor_server + floor_client);
  st.counters["floor_server_us"] = c(floor_server);
  st.counters["sign_us"] = c((f.sign_server + f.sign_client) / 2.0);
  st.counters["verify_us"] = c(f.verify);
  st.counters["kem_keygen_us"] = c(f.kem_keygen);
  st.counters["encaps_us"] = c(f.encaps);
  st.counters["decaps_us"] = c(f.decaps);
  st.counters["x25519_us"] = c(f.x25519);
  st.counters["hkdf_us"] = c(f.hkdf);
}
BENCHMARK(BM_Handshake)->Unit(benchmark::kMillisecond)->MinTime(10);

// Median counters when repetitions are asked for, else the one run.
class Collect : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> counters;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Iteration || median)
        for (const auto& [name, v] : r.counters) counters[name] = v.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collect rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  auto& t = rep.counters;
  if (!t.count("full_us")) return 0;
  std::printf("\nThread CPU per type-2 handshake against the sum of its primitives (same run):\n");
  std::printf("  server share  %8.1f us, floor %8.1f us, ratio %.3f\n", t["server_us"], t["floor_server_us"],
              t["server_us"] / t["floor_server_us"]);
  std::printf("  full (both)   %8.1f us, floor %8.1f us, ratio %.3f\n", t["full_us"], t["floor_full_us"],
              t["full_us"] / t["floor_full_us"]);
  return 0;
}
