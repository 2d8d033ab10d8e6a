// Load figures of node-to-node sessions over loopback, each against a
// reference measured in the same run:
//  - handshakes one worker completes per second, and the worker's CPU per
//    handshake against the sum of the server side's primitive costs, taken
//    on the worker's core between rounds of load (the worker and the load's
//    clients are pinned to different cores);
//  - time to establish a session (connect_blocking);
//  - bulk throughput of one session (MB/s, CPU seconds per GB).
// Usage: session_load_bench [seconds-of-handshakes] [bulk-MiB]
#include <sched.h>
#include <pthread.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "qzfastserver/qz_cert.h"
#include "qzfastserver/qz_crypto.h"
#include "qzfastserver/qz_data_aead.h"
#include "qzfastserver/qz_init_obf.h"
#include "qzfastserver/qz_keyschedule.h"
#include "qzfastserver/qz_node.h"
#include "qzfastserver/qz_server.h"

#include "load_util.h"

using namespace qz;
using namespace std::chrono_literals;

namespace {

// CPU seconds of another thread of this process, from the same scheduler
// clock CLOCK_THREAD_CPUTIME_ID reads (Linux encodes a thread's CPU clock
// as ~tid << 3 | CPUCLOCK_PERTHREAD | CPUCLOCK_SCHED), so the worker and the
// floor are measured alike and to the nanosecond.
double thread_cpu_of(pid_t tid) {
  const clockid_t clock = static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6u);
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return 0;
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Times a thread of this process gave up its CPU to wait (each is a sleep
// and a wake-up), from /proc.
uint64_t voluntary_switches(pid_t tid) {
  std::ifstream st("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(st, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::strtoull(line.c_str() + 24, nullptr, 10);
  return 0;
}

struct Identity {
  std::shared_ptr<const RealIdentity> id;
};

Identity make_identity(const MlDsa87SigningKey& ca, const std::vector<uint8_t>& ca_pub, const std::string& domain) {
  auto kp = mldsa87_generate();
  auto cert = issue_certificate(ca, domain, kp->public_key, static_cast<int64_t>(*unix_seconds_now()) + 3600);
  return {std::make_shared<const RealIdentity>(
      *RealIdentity::from_parts(kp->secret_key.span(), cert, ca_pub))};
}

SocketAddr loopback(int host = 1) { return *SocketAddr::parse("127.0.0." + std::to_string(host) + ":0"); }

std::unique_ptr<Node> make_node(const std::string& domain, std::shared_ptr<const RealIdentity> id, int host = 1) {
  UniqueFd fd = std::move(std::get<UniqueFd>(open_socket(loopback(host), false)));
  SocketAddr local = std::get<SocketAddr>(local_addr(fd.get()));
  EndpointConfig cfg;
  cfg.served_domains = {domain};
  cfg.identity = std::move(id);
  cfg.cookie_secret = SecretBytes(32);
  cfg.rate_seed = 1;
  cfg.transport = TransportConfig::from_env();  // QZ_RWND_KB / QZ_STREAM_RWND_KB reach the bench nodes
  cfg.unix_now = *unix_seconds_now();
  return std::make_unique<Node>(std::move(fd), UniqueFd(), local, std::move(cfg));
}

// What the primitive floor works on: the server's identity and, for its
// two verifications, a client's public key and signature.
struct FloorInputs {
  const RealIdentity* server;
  std::vector<uint8_t> client_pub, client_sig, client_msg;
  size_t server_cert_len, client_cert_len;
};

// Plaintext sizes of the handshake datagrams the server opens and seals in
// one type-2 handshake with a cookie round: it opens ClientInit,
// ClientInitWithCookie, each ClientFinish chunk and ClientFinished, and
// seals CookieChallenge, each ServerInit chunk and ServerFinished. Each
// plaintext is time (8) || type (1) || body; a message over one 1,232-byte
// datagram goes in chunks of at most 1,167 bytes of type || body behind an
// 8-byte chunk header.
struct HandshakeDatagrams {
  std::vector<size_t> opened, sealed;
};
HandshakeDatagrams handshake_datagrams(const FloorInputs& in, size_t domain_len) {
  constexpr size_t kFrame = 9, kCookie = 16, kC64 = 64, kPiece = 1167, kChunkHead = 8;
  auto add_message = [&](std::vector<size_t>& v, size_t body) {
    if (kFrame + body + kObfOverhead <= 1232) {
      v.push_back(kFrame + body);
      return;
    }
    for (size_t left = 1 + body; left > 0; left -= std::min(left, kPiece))
      v.push_back(kFrame + kChunkHead + std::min(left, kPiece));
  };
  const size_t client_init = 4 + 2 + domain_len + kC64;
  const size_t server_init = 2 * 32 + 2 + kMlKem1024EncapKeyLen + 2 + 9 + 2 + in.server_cert_len + 2 +
                             kMlDsa87SignatureLen;
  const size_t client_finish = 2 + kMlKem1024CiphertextLen + 2 + in.client_cert_len + 2 + kMlDsa87SignatureLen;
  HandshakeDatagrams d;
  add_message(d.opened, client_init);
  add_message(d.opened, kCookie + client_init);
  add_message(d.opened, client_finish);
  add_message(d.opened, 32);
  add_message(d.sealed, kCookie);
  add_message(d.sealed, server_init);
  add_message(d.sealed, 32);
  return d;
}

// CPU seconds per set of the floor's two parts.
struct FloorCost {
  double primitives = 0, obfuscation = 0;
};

// The primitives the server runs for one handshake, `reps` times on fresh
// inputs, in CPU seconds per set: one ML-DSA-87 signature, two
// verifications (the client's certificate and its signature), the ML-KEM-1024
// key pair from its seed twice (at ServerInit, and again at ClientFinish:
// only the seed is kept in between) and one decapsulation, an X25519 key and
// shared secret, and the key schedule over messages of real size. Signing
// loops a message-dependent number of times, so every set signs a new
// random message, as every handshake does. Apart, the obfuscation of the
// handshake's datagrams (a key derivation and an AES-256-GCM-SIV operation
// each). After each set the thread sleeps idle_per_busy times the set's CPU
// time (0: sets back to back).
FloorCost primitive_floor(const FloorInputs& in, int reps, double idle_per_busy = 0) {
  uint8_t seed[64], x[32], peer[32], out[32], m[32];
  os_random(x);
  os_random(m);
  auto peer_pub = x25519_public_key(x);
  std::copy(peer_pub->begin(), peer_pub->end(), peer);
  os_random(seed);
  auto probe = MlKem1024DecapKey::from_seed(seed);
  auto enc = mlkem1024_encapsulate(probe->encapsulation_key(), m);
  const std::string domain = "srv~bench";
  const size_t server_init_len = 2 * 32 + 2 + kMlKem1024EncapKeyLen + 2 + 9 + 2 + in.server_cert_len + 2 +
                                 kMlDsa87SignatureLen;
  const std::vector<uint8_t> c64(64, 1), rnd(32, 2), init(6 + domain.size(), 3), ctf(2 + kMlKem1024CiphertextLen, 4),
      sinit(server_init_len, 5), data(in.server_cert_len - kMlDsa87SignatureLen, 6);
  std::vector<uint8_t> fresh(kServerSignatureMessageLen);
  const HandshakeDatagrams dgs = handshake_datagrams(in, domain.size());
  const ObfKeys keys = derive_obf_keys(domain, ObfMode::Domain, 1);
  std::vector<std::vector<uint8_t>> to_open;
  for (size_t n : dgs.opened) to_open.push_back(obf_seal(keys, std::vector<uint8_t>(n, 7)));
  std::vector<uint8_t> plain(1232), sealed(1232), pt(1232, 8);
  std::array<uint8_t, kObfSaltLen> salt;
  FloorCost cost;
  for (int i = 0; i < reps; ++i) {
    os_random(fresh);
    os_random(seed);
    os_random(x);
    const double t0 = bench::thread_cpu();
    auto sig = in.server->signing_key.sign(fresh);
    if (sig.empty() || !mldsa87_verify(in.client_pub, in.client_msg, in.client_sig) ||
        !mldsa87_verify(in.client_pub, in.client_msg, in.client_sig))
      std::abort();
    for (int k = 0; k < 2; ++k) {
      auto dk = MlKem1024DecapKey::from_seed(seed);
      if (k == 0) (void)dk->encapsulation_key();
      if (k == 1 && !dk->decapsulate(enc->ciphertext, out)) std::abort();
    }
    auto pub = x25519_public_key(x);
    if (!pub || !x25519_shared(x, *pub, peer, out)) std::abort();
    auto hs = derive_handshake_secrets({domain, c64, sinit, ctf, init, rnd, rnd, std::span<const uint8_t>(out, 32),
                                        std::span<const uint8_t>(out, 32), std::nullopt});
    (void)server_signature_message(domain, c64, std::span(sinit).first(sinit.size() - 2 - kMlDsa87SignatureLen));
    (void)client_signature_message("cli~bench", c64, sinit, ctf, data);
    DgEncryptor e(std::move(hs->session_root), "cli~bench", domain, Role::Server);
    (void)e.send_epoch();
    const double t1 = bench::thread_cpu();
    for (const auto& dg : to_open)
      if (!obf_open(keys.key, dg, plain)) std::abort();
    for (size_t n : dgs.sealed) {
      os_random(salt);
      obf_seal(keys, salt, std::span(pt).first(n), std::span(sealed).first(n + kObfOverhead));
    }
    const double t2 = bench::thread_cpu();
    cost.primitives += t1 - t0;
    cost.obfuscation += t2 - t1;
    const double set_cpu = t2 - t0;
    if (idle_per_busy > 0)
      std::this_thread::sleep_for(std::chrono::duration<double>(std::min(0.02, set_cpu * idle_per_busy)));
  }
  cost.primitives /= reps;
  cost.obfuscation /= reps;
  return cost;
}

// The client side's primitives, to keep the client's core as busy during
// the floor as during the load.
void client_primitives(const FloorInputs& in, const MlDsa87SigningKey& client_key) {
  uint8_t seed[64], m[32];
  os_random(seed);
  os_random(m);
  std::vector<uint8_t> msg = in.client_msg;
  os_random(std::span(msg).first(16));
  (void)client_key.sign(msg);
  (void)mldsa87_verify(in.client_pub, in.client_msg, in.client_sig);
  (void)mldsa87_verify(in.client_pub, in.client_msg, in.client_sig);
  auto dk = MlKem1024DecapKey::from_seed(seed);
  (void)mlkem1024_encapsulate(dk->encapsulation_key(), m);
}

}  // namespace

int main(int argc, char** argv) {
  const double hs_seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  const size_t bulk_mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 256;

  auto ca_kp = mldsa87_generate();
  auto ca = *MlDsa87SigningKey::from_expanded(ca_kp->secret_key.span());
  auto server_id = make_identity(ca, ca_kp->public_key, "srv~bench");
  auto client_id = make_identity(ca, ca_kp->public_key, "cli~bench");

  // Reference inputs: a client's key and signature for the server's verifications.
  FloorInputs floor_in{server_id.id.get(), client_id.id->signing_key.public_key(), {}, std::vector<uint8_t>(336, 9),
                       server_id.id->cert.size(), client_id.id->cert.size()};
  floor_in.client_sig = client_id.id->signing_key.sign(floor_in.client_msg);

  // Handshakes against a one-worker cluster; clients on this thread.
  ServerConfig cfg;
  cfg.identity = server_id.id;
  cfg.served_domain = "srv~bench";
  cfg.cookie_secret = SecretBytes(32);
  {
    UniqueFd probe = std::move(std::get<UniqueFd>(open_socket(loopback(), false)));
    cfg.bind = std::get<SocketAddr>(local_addr(probe.get()));
  }
  cfg.workers = 1;
  cfg.app = std::make_shared<AppConfig>();
  auto srv = std::move(std::get<std::unique_ptr<QzRawServer>>(QzRawServer::start(std::move(cfg))));
  const SocketAddr target = srv->local_addr();

  // The worker gets a core of its own and the clients the other one, so the
  // clients' work never lands on the worker's core; the floor runs on the
  // worker's core too, with the client's core kept busy as during the load.
  // (Other processes of the machine may still share both cores.)
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  sched_getaffinity(0, sizeof allowed, &allowed);
  int worker_core = -1, client_core = -1;
  for (int c = 0; c < CPU_SETSIZE && client_core < 0; ++c)
    if (CPU_ISSET(c, &allowed)) (worker_core < 0 ? worker_core : client_core) = c;
  const pid_t worker_tid = bench::find_thread(getpid(), "qz-worker-0");
  if (!worker_tid) {
    std::printf("handshakes: worker thread not found\n");
    return 1;
  }
  const bool pinned = client_core >= 0 && bench::pin(worker_tid, worker_core) && bench::pin(0, client_core);
  if (pinned)
    std::printf("worker pinned to CPU %d, load clients to CPU %d; the floor runs on CPU %d while CPU %d runs the "
                "client's primitives\n",
                worker_core, client_core, worker_core, client_core);
  else
    std::printf("one CPU (or pinning refused): worker, clients and floor share it\n");

  // Time to establish, one client at a time on an idle server.
  std::vector<double> establish_ms;
  for (int i = 0; i < 30; ++i) {
    auto client = make_node("cli~bench", client_id.id, 2);
    const Instant t0 = Clock::now();
    if (connect_blocking(*client, target, "srv~bench", std::nullopt, t0 + 10s))
      establish_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(establish_ms.begin(), establish_ms.end());

  // Handshake rate: many attempts in flight from one client thread, each
  // client on its own loopback address (the first-contact limiter counts
  // per source address). A client handshake costs more than the server's,
  // so one client core keeps the worker only partly busy. The load runs in
  // rounds of about a second; after each, once the worker is idle, a batch
  // of primitive sets measures the floor, so load on the shared machine
  // falls on both alike.
  constexpr int kInFlight = 24;
  constexpr int kFloorSetsPerRound = 40;
  struct Slot {
    std::unique_ptr<Node> node;
    Instant started;
  };
  std::vector<Slot> slots(kInFlight);
  int next_host = 10;
  auto restart = [&](Slot& sl) {
    sl.node = make_node("cli~bench", client_id.id, next_host);
    next_host = next_host >= 250 ? 10 : next_host + 1;
    sl.started = Clock::now();
    sl.node->endpoint().start_connect(target, "srv~bench", std::nullopt, *unix_seconds_now(), sl.started);
  };
  for (auto& sl : slots) restart(sl);
  const int rounds = std::max(1, static_cast<int>(hs_seconds + 0.5));
  const auto round_len = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(hs_seconds / rounds));
  size_t done = 0, abandoned = 0;
  double wall = 0, hs_client_cpu = 0;
  FloorCost floor_sum, paced_sum;
  int floor_sets = 0;
  const double worker0 = thread_cpu_of(worker_tid);
  const uint64_t sleeps0 = voluntary_switches(worker_tid);
  uint64_t sleeps_in_floor = 0;  // the worker's waits while the floor ran
  const Duration spin0 = srv->idle_spin(0);
  const Duration busy0 = srv->busy(0);
  for (int round = 0; round < rounds && hs_seconds > 0; ++round) {
    const double client0 = bench::thread_cpu();
    const double round_worker0 = thread_cpu_of(worker_tid);
    const Instant start = Clock::now();
    const Instant end = start + round_len;
    while (Clock::now() < end) {
      bool any = false;
      for (auto& sl : slots) {
        any |= sl.node->step().activity;
        if (sl.node->endpoint().is_connected(target)) {
          ++done;
          // Leave politely, as a real client would: the server then forgets
          // the connection instead of probing a vanished peer until idle.
          sl.node->endpoint().close_all(0, "done", Clock::now());
          sl.node->flush();
          restart(sl);
        } else if (Clock::now() - sl.started > 5s) {
          ++abandoned;
          restart(sl);
        }
      }
      if (!any) sched_yield();
    }
    wall += std::chrono::duration<double>(Clock::now() - start).count();
    hs_client_cpu += bench::thread_cpu() - client0;
    const double round_wall = std::chrono::duration<double>(Clock::now() - start).count();
    // The worker waits for the clients part of the time (they are the
    // slower side) and other processes may use its core meanwhile, so it
    // often starts work on cold caches; the paced floor works and sleeps
    // in the same proportion.
    const double duty = std::clamp((thread_cpu_of(worker_tid) - round_worker0) / round_wall, 0.05, 1.0);
    // The worker finishes what reached it and goes idle (its CPU clock stops).
    for (int i = 0; i < 200; ++i) {
      const double before = thread_cpu_of(worker_tid);
      std::this_thread::sleep_for(5ms);
      if (thread_cpu_of(worker_tid) - before < 50e-6) break;
    }
    const uint64_t floor_sleeps0 = voluntary_switches(worker_tid);
    std::atomic<bool> floor_running{true};
    std::thread floor_thread([&] {
      pthread_setname_np(pthread_self(), "qz-floor");  // for perf record
      if (pinned) bench::pin(0, worker_core);
      const FloorCost hot = primitive_floor(floor_in, kFloorSetsPerRound);
      const FloorCost paced = primitive_floor(floor_in, kFloorSetsPerRound, 1 / duty - 1);
      floor_sum.primitives += hot.primitives * kFloorSetsPerRound;
      floor_sum.obfuscation += hot.obfuscation * kFloorSetsPerRound;
      paced_sum.primitives += paced.primitives * kFloorSetsPerRound;
      paced_sum.obfuscation += paced.obfuscation * kFloorSetsPerRound;
      floor_sets += kFloorSetsPerRound;
      floor_running = false;
    });
    while (floor_running) client_primitives(floor_in, client_id.id->signing_key);
    floor_thread.join();
    sleeps_in_floor += voluntary_switches(worker_tid) - floor_sleeps0;
  }
  const double worker_cpu = thread_cpu_of(worker_tid) - worker0;
  const uint64_t sleeps = voluntary_switches(worker_tid) - sleeps0 - sleeps_in_floor;
  const double spin = std::chrono::duration<double>(srv->idle_spin(0) - spin0).count();
  const double busy = std::chrono::duration<double>(srv->busy(0) - busy0).count();
  slots.clear();
  srv->shutdown();
  if (pinned) sched_setaffinity(0, sizeof allowed, &allowed);  // the bulk part runs unpinned
  const double sets = std::max(1, floor_sets);
  const double floor_hot = floor_sum.primitives / sets;
  const double floor_s = paced_sum.primitives / sets;
  const double obf_s = paced_sum.obfuscation / sets;
  const HandshakeDatagrams dgs = handshake_datagrams(floor_in, 9);
  std::printf("server primitive floor on the worker's core between the load rounds, %d sets each: %.3f ms back to "
              "back, %.3f ms paced like the worker (working and sleeping in its proportion); obfuscation of the %zu "
              "handshake datagrams opened and %zu sealed: %.3f ms more (paced)\n",
              floor_sets, floor_hot * 1e3, floor_s * 1e3, dgs.opened.size(), dgs.sealed.size(), obf_s * 1e3);
  const double per_hs = done ? (worker_cpu - spin) / static_cast<double>(done) : 0;
  std::printf("worker CPU %.2f s over the run, of which %.2f s idle spinning (first ms after activity); it slept and "
              "woke %.2f times per handshake during the load\n",
              worker_cpu, spin, done ? static_cast<double>(sleeps) / done : 0.0);
  std::printf("worker time in rounds that did something: %.3f ms per handshake (%.1f%% above the floor)\n",
              done ? busy / done * 1e3 : 0.0, done ? (busy / done / floor_s - 1) * 100 : 0.0);
  std::printf("handshakes: %zu in %.2f s of load in %d rounds (%zu abandoned after 5 s) = %.0f/s\n", done, wall,
              rounds, abandoned, wall > 0 ? done / wall : 0.0);
  std::printf("worker CPU per handshake without idle spinning: %.3f ms (client side %.3f ms); one worker alone: %.0f "
              "handshakes per CPU second\n",
              per_hs * 1e3, done ? hs_client_cpu / done * 1e3 : 0.0, per_hs > 0 ? 1 / per_hs : 0.0);
  std::printf("  against the paced primitive floor %.3f ms: ratio %.3f (back-to-back floor: %.3f)\n", floor_s * 1e3,
              floor_s > 0 ? per_hs / floor_s : 0.0, floor_hot > 0 ? per_hs / floor_hot : 0.0);
  std::printf("  against the paced floor with the datagram obfuscation %.3f ms: ratio %.3f\n", (floor_s + obf_s) * 1e3,
              floor_s + obf_s > 0 ? per_hs / (floor_s + obf_s) : 0.0);
  if (hs_seconds > 0 && !establish_ms.empty())
    std::printf("time to establish (connect_blocking, idle server): median %.2f ms, p90 %.2f ms over %zu\n",
                establish_ms[establish_ms.size() / 2], establish_ms[establish_ms.size() * 9 / 10],
                establish_ms.size());

  // Bulk: one stream from a client node to a server node, each on its own
  // thread, on the in-place datagram path and on the copying path it
  // replaced (the reference), in alternating rounds on fresh nodes. A third
  // argument sets the rounds of each (default 5); QZ_BULK_PATH=copy or
  // inplace runs only that one.
  const int bulk_rounds = bulk_mib == 0 ? 0 : argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;
  const char* only = std::getenv("QZ_BULK_PATH");
  struct Bulk {
    double mbps, sender_cpu_gb, receiver_cpu_gb;
    double datagrams_per_send;  // the sender's datagrams per system call
    double datagrams_per_recv;  // the receiver's datagrams per receive call
  };
  auto run_bulk = [&](bool copy) -> std::optional<Bulk> {
    auto server_node = make_node("srv~bench", server_id.id);
    auto client_node = make_node("cli~bench", client_id.id);
    server_node->endpoint().set_copy_datagrams(copy);
    client_node->endpoint().set_copy_datagrams(copy);
    const SocketAddr sa = server_node->endpoint().local();
    std::atomic<bool> stop{false};
    std::atomic<size_t> received{0};
    double server_cpu = 0;
    std::thread server_thread([&] {
      const double c0 = bench::thread_cpu();
      QuicConnection::ReadResult r;
      while (!stop) {
        IoStep s = server_node->step();
        (void)server_node->endpoint().take_opened_streams();
        bool any = s.activity;
        // Read every stream of every connection; the copying path reads as
        // it always did, into a new vector each time.
        for (int64_t id = 0; id < 64; id += 4) {
          if (auto* c = server_node->endpoint().connection(client_node->endpoint().local())) {
            if (copy)
              r = c->read(id);
            else
              c->read(id, r);
            received += r.data.size();
            any |= !r.data.empty();
          }
        }
        server_node->flush();
        if (!any) server_node->wait(1ms);
      }
      server_cpu = bench::thread_cpu() - c0;
    });
    if (!connect_blocking(*client_node, sa, "srv~bench", std::nullopt, Clock::now() + 10s)) {
      stop = true;
      server_thread.join();
      return std::nullopt;
    }
    const size_t total = bulk_mib << 20;
    std::vector<uint8_t> chunk(1 << 20, 0x5A);
    QuicConnection* c = client_node->endpoint().connection(sa);
    auto sid = c->open_bidi();
    const double cc0 = bench::thread_cpu();
    const Instant b0 = Clock::now();
    size_t queued = 0;
    while (received < total && Clock::now() - b0 < 120s) {
      c = client_node->endpoint().connection(sa);
      if (!c) break;
      // Keep about 8 MiB in flight.
      while (queued < total && c->unacked(*sid) < (8u << 20)) {
        c->write(*sid, chunk, queued + chunk.size() >= total);
        queued += chunk.size();
      }
      IoStep s = client_node->step();
      if (!s.activity) client_node->wait(1ms);
    }
    const double bulk_wall = std::chrono::duration<double>(Clock::now() - b0).count();
    const double client_cpu = bench::thread_cpu() - cc0;
    stop = true;
    server_thread.join();
    if (received < total) return std::nullopt;
    const double gb = static_cast<double>(received) / 1e9;
    const IoStats& io = client_node->io().stats();
    const double calls = static_cast<double>(io.sendmmsg_calls + io.segment_sends);
    const IoStats& rio = server_node->io().stats();
    const double recvs = static_cast<double>(rio.recv_calls[0]);
    return Bulk{received / bulk_wall / 1e6, client_cpu / gb, server_cpu / gb,
                calls > 0 ? static_cast<double>(io.datagrams_out) / calls : 0.0,
                recvs > 0 ? static_cast<double>(rio.datagrams_in) / recvs : 0.0};
  };

  std::vector<Bulk> results[2];  // [0] in place, [1] copying reference
  for (int round = 0; round < bulk_rounds; ++round) {
    for (int copy = 1; copy >= 0; --copy) {
      if (only && std::strcmp(only, copy ? "copy" : "inplace") != 0) continue;
      auto b = run_bulk(copy != 0);
      if (!b) {
        std::printf("bulk: %s path: could not connect or did not finish\n", copy ? "copying" : "in-place");
        return 1;
      }
      std::printf("bulk %-8s round %d: %zu MiB = %.1f MB/s; CPU per GB: sender %.2f s, receiver %.2f s; "
                  "%.1f datagrams per send call, %.1f per receive call\n",
                  copy ? "copying" : "in-place", round + 1, bulk_mib, b->mbps, b->sender_cpu_gb,
                  b->receiver_cpu_gb, b->datagrams_per_send, b->datagrams_per_recv);
      results[copy].push_back(*b);
    }
  }
  // Best and median of each figure, taken one by one.
  struct Summary {
    double best, median;
  };
  auto summary = [](const std::vector<Bulk>& v, double Bulk::*field, bool higher_is_better) {
    std::vector<double> x;
    for (const auto& b : v) x.push_back(b.*field);
    std::sort(x.begin(), x.end());
    const double median = x.size() % 2 ? x[x.size() / 2] : (x[x.size() / 2 - 1] + x[x.size() / 2]) / 2;
    return Summary{higher_is_better ? x.back() : x.front(), median};
  };
  const struct {
    const char* name;
    double Bulk::*field;
    bool higher;
  } figures[] = {{"MB/s", &Bulk::mbps, true},
                 {"sender CPU s/GB", &Bulk::sender_cpu_gb, false},
                 {"receiver CPU s/GB", &Bulk::receiver_cpu_gb, false}};
  for (const auto& f : figures) {
    if (results[0].empty() && results[1].empty()) break;  // no bulk asked for
    std::printf("bulk %-18s", f.name);
    for (int copy = 0; copy < 2; ++copy) {
      if (results[copy].empty()) continue;
      const Summary m = summary(results[copy], f.field, f.higher);
      std::printf("  %s best %8.2f median %8.2f", copy ? "copying" : "in-place", m.best, m.median);
    }
    if (!results[0].empty() && !results[1].empty()) {
      const Summary a = summary(results[0], f.field, f.higher), b = summary(results[1], f.field, f.higher);
      // Above 1 means the in-place path is better.
      const double best = f.higher ? a.best / b.best : b.best / a.best;
      const double median = f.higher ? a.median / b.median : b.median / a.median;
      std::printf("  ratio in-place/copying: best %.2fx, median %.2fx", best, median);
    }
    std::printf("\n");
  }
  return 0;
}
