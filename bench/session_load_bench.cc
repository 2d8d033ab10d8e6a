// Load figures of node-to-node sessions over loopback, each against a
// reference measured in the same run:
//  - handshakes one worker completes per second, and the worker's CPU per
//    handshake against the sum of the server side's primitive costs;
//  - time to establish a session (connect_blocking);
//  - bulk throughput of one session (MB/s, CPU seconds per GB).
// Usage: session_load_bench [seconds-of-handshakes] [bulk-MiB]
#include <dirent.h>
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
#include "qzfastserver/qz_keyschedule.h"
#include "qzfastserver/qz_node.h"
#include "qzfastserver/qz_server.h"

using namespace qz;
using namespace std::chrono_literals;

namespace {

double thread_cpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// CPU seconds of the process's thread with this name (from /proc).
double named_thread_cpu(const std::string& name) {
  double total = 0;
  const long tick = sysconf(_SC_CLK_TCK);
  DIR* dir = opendir("/proc/self/task");
  while (dir) {
    dirent* e = readdir(dir);
    if (!e) break;
    if (e->d_name[0] == '.') continue;
    const std::string base = std::string("/proc/self/task/") + e->d_name;
    std::ifstream comm(base + "/comm");
    std::string c;
    std::getline(comm, c);
    if (c != name) continue;
    std::ifstream st(base + "/stat");
    std::string all((std::istreambuf_iterator<char>(st)), {});
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::vector<std::string> fields;
    for (std::string f; rest >> f;) fields.push_back(f);
    total += (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(tick);
  }
  if (dir) closedir(dir);
  return total;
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

// Server-side primitive floor of one handshake: one ML-DSA-87 signature,
// two verifications, ML-KEM-1024 key pair from seed and decapsulation,
// X25519 key and shared secret, the secret derivations.
double primitive_floor(const RealIdentity& server, const std::vector<uint8_t>& client_pub,
                       const std::vector<uint8_t>& client_sig, const std::vector<uint8_t>& msg, int reps) {
  uint8_t seed[64], x[32], peer[32], out[32], m[32];
  os_random(seed);
  os_random(x);
  os_random(m);
  auto peer_pub = x25519_public_key(x);
  std::copy(peer_pub->begin(), peer_pub->end(), peer);
  auto probe = MlKem1024DecapKey::from_seed(seed);
  auto enc = mlkem1024_encapsulate(probe->encapsulation_key(), m);
  std::vector<uint8_t> c64(64, 1), rnd(32, 2), init(80, 3), ctf(1570, 4), sinit(12000, 5);
  const double t0 = thread_cpu();
  std::vector<uint8_t> fresh = msg;
  for (int i = 0; i < reps; ++i) {
    // Deterministic signing loops a message-dependent number of times: a
    // fixed message would give a lucky or unlucky floor.
    std::memcpy(fresh.data(), &i, sizeof i);
    auto sig = server.signing_key.sign(fresh);
    if (!mldsa87_verify(client_pub, msg, client_sig)) std::abort();
    (void)mldsa87_verify(client_pub, msg, client_sig);
    auto dk = MlKem1024DecapKey::from_seed(seed);
    (void)dk->encapsulation_key();
    dk->decapsulate(enc->ciphertext, out);
    auto pub = x25519_public_key(x);
    (void)x25519_shared(x, peer, out);
    HandshakeInputs in{"srv~bench", c64, sinit, ctf, init, rnd, rnd, std::span<const uint8_t>(out, 32),
                       std::span<const uint8_t>(out, 32), std::nullopt};
    auto hs = derive_handshake_secrets(in);
    (void)sig;
    (void)pub;
    (void)hs;
  }
  return (thread_cpu() - t0) / reps;
}

}  // namespace

int main(int argc, char** argv) {
  const double hs_seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  const size_t bulk_mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 256;

  auto ca_kp = mldsa87_generate();
  auto ca = *MlDsa87SigningKey::from_expanded(ca_kp->secret_key.span());
  auto server_id = make_identity(ca, ca_kp->public_key, "srv~bench");
  auto client_id = make_identity(ca, ca_kp->public_key, "cli~bench");

  // Reference: the primitives alone.
  std::vector<uint8_t> msg(336, 9);
  auto client_key_pub = client_id.id->signing_key.public_key();
  auto client_sig = client_id.id->signing_key.sign(msg);
  const double floor_before = primitive_floor(*server_id.id, client_key_pub, client_sig, msg, 150);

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
  // per source address), so the worker never idles.
  constexpr int kInFlight = 24;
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
  const double worker0 = named_thread_cpu("qz-worker-0");
  const Duration spin0 = srv->idle_spin(0);
  const Duration busy0 = srv->busy(0);
  const double client0 = thread_cpu();
  const Instant start = Clock::now();
  const Instant end = start + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(hs_seconds));
  size_t done = 0, abandoned = 0;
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
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double worker_cpu = named_thread_cpu("qz-worker-0") - worker0;
  const double spin = std::chrono::duration<double>(srv->idle_spin(0) - spin0).count();
  const double busy = std::chrono::duration<double>(srv->busy(0) - busy0).count();
  const double hs_client_cpu = thread_cpu() - client0;
  slots.clear();
  srv->shutdown();
  // The floor is taken before and after the load; the lower one counts.
  const double floor_alone =
      std::min(floor_before, primitive_floor(*server_id.id, client_key_pub, client_sig, msg, 150));
  // During the load the other core runs the clients, and two busy threads
  // slow each other down on this machine; so the floor is also taken with a
  // second thread running the client side's primitives at the same time.
  double floor_s = 0;
  {
    std::atomic<bool> busy_other{true};
    std::thread other([&] {
      while (busy_other) (void)primitive_floor(*client_id.id, client_key_pub, client_sig, msg, 5);
    });
    floor_s = primitive_floor(*server_id.id, client_key_pub, client_sig, msg, 150);
    busy_other = false;
    other.join();
  }
  std::printf("server primitive floor: %.3f ms alone, %.3f ms with the other core busy\n", floor_alone * 1e3,
              floor_s * 1e3);
  const double per_hs = done ? (worker_cpu - spin) / static_cast<double>(done) : 0;
  std::printf("worker CPU %.2f s over the run, of which %.2f s idle spinning (first ms after activity)\n",
              worker_cpu, spin);
  std::printf("worker time in rounds that did something: %.3f ms per handshake (%.1f%% above the floor)\n",
              done ? busy / done * 1e3 : 0.0, done ? (busy / done / floor_s - 1) * 100 : 0.0);
  std::printf("handshakes: %zu in %.2f s (%zu abandoned after 5 s) = %.0f/s; client thread and worker share 2 cores\n",
              done, wall, abandoned, done / wall);
  std::printf("worker CPU per handshake without idle spinning: %.3f ms (client side %.3f ms);  floor with the other core busy: %.3f ms; "
              "overhead %.1f%%; one worker alone: %.0f handshakes per CPU second\n",
              per_hs * 1e3, done ? hs_client_cpu / done * 1e3 : 0.0, floor_s * 1e3, (per_hs / floor_s - 1) * 100,
              per_hs > 0 ? 1 / per_hs : 0.0);
  if (hs_seconds > 0 && !establish_ms.empty())
    std::printf("time to establish (connect_blocking, idle server): median %.2f ms, p90 %.2f ms over %zu\n",
                establish_ms[establish_ms.size() / 2], establish_ms[establish_ms.size() * 9 / 10],
                establish_ms.size());

  // Bulk: one stream from a client node to a server node, each on its own thread.
  auto server_node = make_node("srv~bench", server_id.id);
  auto client_node = make_node("cli~bench", client_id.id);
  const SocketAddr sa = server_node->endpoint().local();
  std::atomic<bool> stop{false};
  std::atomic<size_t> received{0};
  double server_cpu = 0;
  std::thread server_thread([&] {
    const double c0 = thread_cpu();
    while (!stop) {
      IoStep s = server_node->step();
      for (auto& [addr, ids] : server_node->endpoint().take_opened_streams()) {
        (void)ids;
        (void)addr;
      }
      bool any = s.activity;
      // Read every stream of every connection.
      for (int64_t id = 0; id < 64; id += 4) {
        if (auto* c = server_node->endpoint().connection(client_node->endpoint().local())) {
          auto r = c->read(id);
          received += r.data.size();
          any |= !r.data.empty();
        }
      }
      server_node->flush();
      if (!any) server_node->wait(1ms);
    }
    server_cpu = thread_cpu() - c0;
  });
  if (!connect_blocking(*client_node, sa, "srv~bench", std::nullopt, Clock::now() + 10s)) {
    std::printf("bulk: could not connect\n");
    stop = true;
    server_thread.join();
    return 1;
  }
  const size_t total = bulk_mib << 20;
  std::vector<uint8_t> chunk(1 << 20, 0x5A);
  QuicConnection* c = client_node->endpoint().connection(sa);
  auto sid = c->open_bidi();
  const double cc0 = thread_cpu();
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
  const double client_cpu = thread_cpu() - cc0;
  stop = true;
  server_thread.join();
  const double gb = static_cast<double>(received) / 1e9;
  std::printf("bulk: %zu MiB in %.2f s = %.1f MB/s; CPU per GB: sender %.2f s, receiver %.2f s\n",
              static_cast<size_t>(received >> 20), bulk_wall, received / bulk_wall / 1e6, client_cpu / gb,
              server_cpu / gb);
  return 0;
}
