// Flood bench: a one-worker node in a child process, flooded from this
// process at a fixed rate from many loopback sources while honest clients
// keep handshaking with it. Server and generator are pinned to different
// cores. For each kind of flood it prints the worker's memory growth, the
// worker's CPU per flooding datagram and the honest handshakes that still
// complete, against the same clients without a flood.
//
// Kinds (every flooding datagram is a real one of its kind, fresh salt and
// all, so the node cannot tell it from a client's):
//   init     ClientInits
//   cookie   one ClientInitWithCookie per source, replayed under fresh salts
//   chunk    ClientFinish chunks to pending handshakes that never finish
//   foreign  60,000-byte datagrams of another protocol, which nobody polls
//
// Usage: flood_bench [--kinds=init,cookie,chunk,foreign] [--rate=20000]
//          [--seconds=8] [--prefixes=64] [--ports=4] [--server-cpu=0]
//          [--client-cpu=1] [--ipv6=1]
// Sources are 127.0.0.10 onwards (one /32 per prefix, `ports` sockets
// each); honest clients come from 127.1.x.y, a new /32 for every handshake.
// With --ipv6=1 (root) everything runs in a network namespace of its own
// whose loopback carries one 2001:db8:0:<n>::/64 per prefix: the floods
// come from those /64s to [::1], the honest clients stay on IPv4.
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qzfastobjects/coding.h"
#include "qzfastserver/qz_cert.h"
#include "qzfastserver/qz_handshake.h"
#include "qzfastserver/qz_node.h"
#include "qzfastserver/qz_server.h"

#include "load_util.h"

using namespace qz;
using namespace std::chrono_literals;

namespace {

constexpr const char* kDomain = "flood~bench";
constexpr const char* kClientDomain = "honest~bench";
constexpr size_t kForeignSize = 60000;
constexpr auto kHonestDeadline = 5s;
constexpr double kSliceSeconds = 0.5;

struct Options {
  std::vector<std::string> kinds{"init", "cookie", "chunk", "foreign"};
  double rate = 20000;
  double seconds = 8;
  int prefixes = 64;
  int ports = 4;
  int server_cpu = 0;
  int client_cpu = 1;
  bool ipv6 = false;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "flood_bench: %s\n", what.c_str());
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto eq = a.find('=');
    if (a.rfind("--", 0) != 0 || eq == std::string::npos) die("bad argument " + a);
    const std::string k = a.substr(2, eq - 2), v = a.substr(eq + 1);
    if (k == "kinds") {
      o.kinds.clear();
      std::stringstream ss(v);
      for (std::string s; std::getline(ss, s, ',');) o.kinds.push_back(s);
    } else if (k == "rate") {
      o.rate = std::stod(v);
    } else if (k == "seconds") {
      o.seconds = std::stod(v);
    } else if (k == "prefixes") {
      o.prefixes = std::stoi(v);
    } else if (k == "ports") {
      o.ports = std::stoi(v);
    } else if (k == "server-cpu") {
      o.server_cpu = std::stoi(v);
    } else if (k == "client-cpu") {
      o.client_cpu = std::stoi(v);
    } else if (k == "ipv6") {
      o.ipv6 = v == "1";
    } else {
      die("unknown option --" + k);
    }
  }
  if (o.prefixes < 1 || o.prefixes > 200 || o.ports < 1 || o.rate <= 0 || o.seconds <= 0) die("option out of range");
  return o;
}

void pin(int cpu) {
  if (!bench::pin(0, cpu)) std::perror("flood_bench: sched_setaffinity");
}

// A network namespace of this process (and the node it forks) with one
// IPv6 /64 per flooding prefix on its loopback.
void enter_private_net(int prefixes) {
  if (unshare(CLONE_NEWNET) != 0) die(std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno));
  if (std::system("ip link set lo up") != 0) die("ip link set lo up");
  for (int p = 0; p < prefixes; ++p) {
    const std::string cmd = "ip -6 addr add 2001:db8:0:" + std::to_string(p + 1) + "::1/64 dev lo nodad";
    if (std::system(cmd.c_str()) != 0) die(cmd);
  }
}

// ---- identities ----

struct World {
  std::vector<uint8_t> ca_pub;
  std::optional<MlDsa87SigningKey> ca;
  std::shared_ptr<const RealIdentity> identity(const std::string& domain) const {
    auto kp = mldsa87_generate();
    const int64_t exp = static_cast<int64_t>(*unix_seconds_now()) + 86400;
    auto cert = issue_certificate(*ca, domain, kp->public_key, exp);
    auto id = RealIdentity::from_parts(kp->secret_key.span(), cert, ca_pub);
    if (!id) die("identity for " + domain);
    return std::make_shared<const RealIdentity>(std::move(*id));
  }
};

World make_world() {
  auto kp = mldsa87_generate();
  World w;
  w.ca_pub = kp->public_key;
  w.ca = MlDsa87SigningKey::from_expanded(kp->secret_key.span());
  return w;
}

SocketAddr addr(const std::string& text) {
  auto a = SocketAddr::parse(text);
  if (!a) die("bad address " + text);
  return *a;
}

UniqueFd bound(const SocketAddr& a) {
  auto r = open_socket(a, false);
  if (auto* e = std::get_if<IoError>(&r)) die("bind " + a.to_string() + ": " + e->to_string());
  return std::move(std::get<UniqueFd>(r));
}

// ---- the node under test, in a child process ----

struct ServerProc : qz::bench::ChildNode {
  SocketAddr addr;    // where honest clients connect
  SocketAddr target;  // where floods go
};

// The child: starts the node, answers each command byte with the
// unhandled channel's figures and the worker's idle-spin time, stops when
// the command pipe closes.
[[noreturn]] void serve(ServerConfig cfg, int cmd, int reply, int cpu) {
  pin(cpu);
  auto started = QzRawServer::start(std::move(cfg));
  if (!std::holds_alternative<std::unique_ptr<QzRawServer>>(started)) {
    (void)!write(reply, "E\n", 2);
    _exit(1);
  }
  auto srv = std::move(std::get<std::unique_ptr<QzRawServer>>(started));
  (void)!write(reply, "R\n", 2);
  char c;
  while (read(cmd, &c, 1) == 1) {
    const ForeignStats s = srv->unhandled_stats();
    const auto spin = std::chrono::duration_cast<std::chrono::nanoseconds>(srv->idle_spin(0)).count();
    char line[128];
    const int n = std::snprintf(line, sizeof line, "%zu %zu %" PRIu64 " %lld\n", s.queued, s.bytes, s.dropped,
                                static_cast<long long>(spin));
    (void)!write(reply, line, static_cast<size_t>(n));
  }
  srv->shutdown();
  _exit(0);
}

using qz::bench::read_line;

ServerProc start_server(const World& w, int cpu, bool ipv6) {
  ServerConfig cfg;
  cfg.identity = w.identity(kDomain);
  cfg.served_domain = kDomain;
  cfg.cookie_secret = SecretBytes(32);
  os_random(cfg.cookie_secret.span());
  {
    UniqueFd probe = bound(addr(ipv6 ? "[::]:0" : "127.0.0.1:0"));
    cfg.bind = std::get<SocketAddr>(local_addr(probe.get()));
  }
  cfg.workers = 1;
  cfg.app = std::make_shared<AppConfig>();
  ServerProc p;
  p.addr = ipv6 ? addr("127.0.0.1:" + std::to_string(cfg.bind.port())) : cfg.bind;
  p.target = ipv6 ? addr("[::1]:" + std::to_string(cfg.bind.port())) : cfg.bind;
  static_cast<qz::bench::ChildNode&>(p) =
      qz::bench::fork_node("flood_bench", [&](int cmd, int reply) { serve(std::move(cfg), cmd, reply, cpu); });
  return p;
}

struct NodeFigures {
  size_t queued = 0, bytes = 0;
  uint64_t dropped = 0, spin_ns = 0;
};

NodeFigures node_figures(const ServerProc& p) {
  NodeFigures f;
  if (write(p.cmd, "S", 1) != 1) return f;
  std::istringstream(read_line(p.reply)) >> f.queued >> f.bytes >> f.dropped >> f.spin_ns;
  return f;
}

// ---- what /proc says about the node ----

uint64_t worker_cpu_ns(const ServerProc& p) {
  std::ifstream f("/proc/" + std::to_string(p.pid) + "/task/" + std::to_string(p.worker_tid) + "/schedstat");
  uint64_t ns = 0;
  f >> ns;
  return ns;
}

double rss_mb(const ServerProc& p) {
  std::ifstream f("/proc/" + std::to_string(p.pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

// Datagrams the kernel dropped at the node's listening socket (its
// receive buffer was full).
uint64_t socket_drops(const ServerProc& p) {
  std::ifstream f("/proc/" + std::to_string(p.pid) + "/net/udp6");
  char port[8];
  std::snprintf(port, sizeof port, ":%04X", p.addr.port());
  uint64_t drops = 0;
  std::string line;
  std::getline(f, line);
  while (std::getline(f, line)) {
    std::istringstream ss(line);
    std::string sl, local, last, tok;
    ss >> sl >> local;
    if (local.size() < 5 || local.compare(local.size() - 5, 5, port) != 0) continue;
    while (ss >> tok) last = tok;
    drops += std::strtoull(last.c_str(), nullptr, 10);
  }
  return drops;
}

// ---- honest clients ----

struct Honest {
  std::atomic<bool> stop{false};
  struct Attempt {
    Instant start, end;
    bool ok;
  };
  std::vector<Attempt> attempts;  // client thread only until joined
};

// Handshakes that ended in the slices of one kind (flood on or off), and
// their times.
struct HonestFigures {
  size_t completed = 0, failed = 0;
  std::vector<double> ms;

  std::string text() {
    char b[160];
    if (ms.empty()) return std::to_string(completed) + " completed, " + std::to_string(failed) + " failed";
    std::sort(ms.begin(), ms.end());
    std::snprintf(b, sizeof b, "%zu completed, %zu failed; handshake p50 %.1f ms, p99 %.1f ms, max %.1f ms", completed,
                  failed, ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back());
    return b;
  }
};

// Handshakes one after another, each from a new /32, until stopped.
void honest_loop(std::shared_ptr<const RealIdentity> id, const SocketAddr& server, Honest& h, uint32_t& next_host) {
  while (!h.stop.load()) {
    const uint32_t n = next_host++;
    const SocketAddr local = addr("127.1." + std::to_string((n / 250) % 250) + "." + std::to_string(n % 250 + 1) + ":0");
    UniqueFd fd = bound(local);
    const SocketAddr actual = std::get<SocketAddr>(local_addr(fd.get()));
    EndpointConfig cfg;
    cfg.served_domains = {kClientDomain};
    cfg.identity = id;
    cfg.cookie_secret = SecretBytes(32);
    os_random(cfg.cookie_secret.span());
    cfg.rate_seed = 7;
    cfg.unix_now = *unix_seconds_now();
    Node node(std::move(fd), UniqueFd(), actual, std::move(cfg));
    const Instant t0 = Clock::now();
    const bool ok = connect_blocking(node, server, kDomain, std::nullopt, t0 + kHonestDeadline);
    h.attempts.push_back({t0, Clock::now(), ok});
    if (ok) {
      node.endpoint().close_all(0, "done", Clock::now());
      node.flush();
    }
  }
}

// ---- flooders ----

struct Source {
  UniqueFd fd;
  SocketAddr addr;
};

std::vector<Source> open_sources(const Options& o) {
  std::vector<Source> out;
  for (int p = 0; p < o.prefixes; ++p)
    for (int k = 0; k < o.ports; ++k) {
      UniqueFd fd = bound(addr(o.ipv6 ? "[2001:db8:0:" + std::to_string(p + 1) + "::1]:0"
                                      : "127.0.0." + std::to_string(10 + p) + ":0"));
      const SocketAddr a = std::get<SocketAddr>(local_addr(fd.get()));
      out.push_back({std::move(fd), a});
    }
  return out;
}

// The datagram with index i (to send from sources[*src]) into out.
using Generator = std::function<void(uint64_t i, Bytes& out, size_t& src)>;

ObfKeys client_keys() { return derive_obf_keys(kDomain, ObfMode::Domain, obf_epoch(*unix_seconds_now())); }

Bytes open_plain(const ObfKeys& keys, const Bytes& dg) {
  Bytes pt(dg.size() - kObfOverhead);
  if (!obf_open(keys.key, dg, pt)) die("a datagram of ours does not open");
  return pt;
}

ClientHandshake::Started client_start(const World& w, const std::shared_ptr<const RealIdentity>& id) {
  auto st = ClientHandshake::start(kDomain, w.ca_pub, id->cert, id, std::nullopt, *unix_seconds_now());
  if (!std::holds_alternative<ClientHandshake::Started>(st)) die("client start");
  return std::move(std::get<ClientHandshake::Started>(st));
}

std::optional<Bytes> receive(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, timeout_ms) <= 0) return std::nullopt;
  Bytes b(65535);
  const ssize_t n = recv(fd, b.data(), b.size(), 0);
  if (n < 0) return std::nullopt;
  b.resize(static_cast<size_t>(n));
  return b;
}

void drain(int fd) {
  uint8_t buf[2048];
  while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) {
  }
}

// Each source's own ClientInitWithCookie (plaintext), from a real exchange:
// ClientInit out, CookieChallenge back.
std::vector<Bytes> cookie_messages(const World& w, const std::shared_ptr<const RealIdentity>& id,
                                   std::vector<Source>& sources, const SocketAddr& server, const ObfKeys& keys) {
  std::vector<Bytes> out;
  for (Source& s : sources) {
    drain(s.fd.get());
    auto st = client_start(w, id);
    if (send_raw(s.fd.get(), server, st.client_init)) die("send ClientInit");
    auto challenge = receive(s.fd.get(), 2000);
    if (!challenge) die("no CookieChallenge for " + s.addr.to_string());
    ClientStep step = st.hs.on_datagram(*challenge, *unix_seconds_now(), Clock::now());
    auto* send = std::get_if<ClientSend>(&step);
    if (!send || send->datagrams.size() != 1) die("CookieChallenge not taken");
    out.push_back(open_plain(keys, send->datagrams.front()));
  }
  return out;
}

struct Prepared {
  Generator gen;
  std::string note;
};

Prepared prepare(const std::string& kind, const World& w, const std::shared_ptr<const RealIdentity>& id,
                 std::vector<Source>& sources, const ServerProc& srv) {
  const ObfKeys keys = client_keys();
  const size_t n = sources.size();
  if (kind == "init") {
    const Bytes pt = open_plain(keys, client_start(w, id).client_init);
    return {[keys, pt, n](uint64_t i, Bytes& out, size_t& src) {
              out = obf_seal(keys, pt);
              src = i % n;
            },
            "ClientInit " + std::to_string(pt.size() + kObfOverhead) + " B"};
  }
  if (kind == "cookie") {
    auto msgs = std::make_shared<std::vector<Bytes>>(cookie_messages(w, id, sources, srv.target, keys));
    return {[keys, msgs, n](uint64_t i, Bytes& out, size_t& src) {
              src = i % n;
              out = obf_seal(keys, (*msgs)[src]);
            },
            "ClientInitWithCookie " + std::to_string((*msgs)[0].size() + kObfOverhead) + " B"};
  }
  if (kind == "chunk") {
    // Every source gets a pending entry (its ServerInit), then pieces of
    // ClientFinishes that never complete: 17 of 18 pieces per message id.
    auto msgs = cookie_messages(w, id, sources, srv.target, keys);
    for (size_t s = 0; s < n; ++s) {
      if (send_raw(sources[s].fd.get(), srv.target, obf_seal(keys, msgs[s]))) die("send ClientInitWithCookie");
      if (!receive(sources[s].fd.get(), 2000)) die("no ServerInit for " + sources[s].addr.to_string());
    }
    const uint64_t unix_now = *unix_seconds_now();
    return {[keys, n, unix_now](uint64_t i, Bytes& out, size_t& src) {
              src = i % n;
              const uint64_t k = i / n;
              const uint32_t id = static_cast<uint32_t>(k / 17);
              const uint16_t index = static_cast<uint16_t>(k % 17);
              // time || Chunk: type 8, message id, total 18, index, piece
              Bytes pt;
              append_be64(pt, unix_now);
              pt.push_back(8);
              append_be32(pt, id);
              append_be16(pt, 18);
              append_be16(pt, index);
              pt.resize(pt.size() + 1111, 0x42);
              out = obf_seal(keys, pt);
            },
            "chunk 1,176 B, " + std::to_string(n) + " pending entries"};
  }
  if (kind == "foreign") {
    auto pool = std::make_shared<std::vector<Bytes>>();
    for (int k = 0; k < 64; ++k) {
      Bytes b(kForeignSize);
      os_random(b);
      pool->push_back(std::move(b));
    }
    return {[pool, n](uint64_t i, Bytes& out, size_t& src) {
              src = i % n;
              out = (*pool)[i % pool->size()];
            },
            "60,000 B of another protocol"};
  }
  die("unknown kind " + kind);
}

struct FloodResult {
  uint64_t sent = 0;
  double cpu_s = 0;  // the generator thread's own CPU, kernel sends included
};

double thread_cpu_s() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Sends at `rate` per second until stop, in 1 ms ticks. With a slice
// length the flood runs in the even slices from t0 and pauses in the odd
// ones.
void flood_loop(const Generator& gen, std::vector<Source>& sources, const SocketAddr& server, double rate,
                std::atomic<bool>& stop, FloodResult& r, Instant t0, double slice_s) {
  Bytes dg;
  size_t src = 0;
  const double cpu0 = thread_cpu_s();
  while (!stop.load(std::memory_order_relaxed)) {
    double on = std::chrono::duration<double>(Clock::now() - t0).count();
    if (slice_s > 0) {
      const auto k = static_cast<uint64_t>(on / slice_s);
      if (k % 2 == 1) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      on = static_cast<double>(k / 2) * slice_s + (on - static_cast<double>(k) * slice_s);
    }
    const double due = on * rate;
    while (static_cast<double>(r.sent) < due) {
      gen(r.sent, dg, src);
      (void)send_raw(sources[src].fd.get(), server, dg);
      r.sent++;
    }
    std::this_thread::sleep_for(1ms);
  }
  r.cpu_s = thread_cpu_s() - cpu0;
}

struct Sample {
  uint64_t cpu_ns, drops;
  double rss;
  NodeFigures node;
};

Sample sample(const ServerProc& p) { return {worker_cpu_ns(p), socket_drops(p), rss_mb(p), node_figures(p)}; }

// Runs for `seconds`, sampling the node's RSS; returns the peak.
double watch(const ServerProc& p, double seconds) {
  double peak = rss_mb(p);
  const Instant end = Clock::now() + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    std::this_thread::sleep_for(100ms);
    peak = std::max(peak, rss_mb(p));
  }
  return peak;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  if (o.ipv6) enter_private_net(o.prefixes);
  const World world = make_world();
  const auto client_id = world.identity(kClientDomain);
  ServerProc srv = start_server(world, o.server_cpu, o.ipv6);
  pin(o.client_cpu);
  std::vector<Source> sources = open_sources(o);
  uint32_t next_host = 0;
  std::printf("flood_bench: node %s, worker tid %d on cpu %d; generator and honest clients on cpu %d\n",
              srv.addr.to_string().c_str(), srv.worker_tid, o.server_cpu, o.client_cpu);
  std::printf("flood_bench: %zu sources (%d %s x %d ports) to %s, %.0f datagrams/s, %.1f s per phase\n",
              sources.size(), o.prefixes, o.ipv6 ? "/64s" : "/32s", o.ports, srv.target.to_string().c_str(), o.rate,
              o.seconds);

  // Honest clients while the flood runs in alternate slices: the
  // machine's other load falls on both kinds of slice alike.
  auto honest_phase = [&](const Generator& gen, double* peak) {
    Honest h;
    std::atomic<bool> stop{false};
    FloodResult fr;
    const Instant t0 = Clock::now();
    std::thread flooder(flood_loop, std::cref(gen), std::ref(sources), srv.target, o.rate, std::ref(stop), std::ref(fr),
                        t0, kSliceSeconds);
    std::thread client(honest_loop, client_id, srv.addr, std::ref(h), std::ref(next_host));
    *peak = std::max(*peak, watch(srv, 2 * o.seconds));
    h.stop = true;
    client.join();
    stop = true;
    flooder.join();
    HonestFigures by[2];  // flood off, on
    const auto slices = static_cast<uint64_t>(2 * o.seconds / kSliceSeconds);
    for (const Honest::Attempt& a : h.attempts) {
      const auto k = static_cast<uint64_t>(std::chrono::duration<double>(a.end - t0).count() / kSliceSeconds);
      if (k >= slices) continue;
      HonestFigures& f = by[k % 2 == 0];
      if (!a.ok) {
        f.failed++;
        continue;
      }
      f.completed++;
      f.ms.push_back(std::chrono::duration<double, std::milli>(a.end - a.start).count());
    }
    return std::pair<HonestFigures, HonestFigures>(std::move(by[0]), std::move(by[1]));
  };

  for (const std::string& kind : o.kinds) {
    // The sources' first-contact and ServerInit budgets start afresh with
    // the node's next 10-second window.
    const uint64_t unix_now = *unix_seconds_now();
    std::this_thread::sleep_until(std::chrono::system_clock::time_point(std::chrono::seconds(unix_now / 10 * 10 + 10)) +
                                  200ms);
    Prepared prep = prepare(kind, world, client_id, sources, srv);
    // Flood alone: CPU and memory.
    const Sample before = sample(srv);
    FloodResult alone;
    std::atomic<bool> stop{false};
    std::thread flooder(flood_loop, std::cref(prep.gen), std::ref(sources), srv.target, o.rate, std::ref(stop),
                        std::ref(alone), Clock::now(), 0.0);
    double peak = watch(srv, o.seconds);
    stop = true;
    flooder.join();
    const Sample after = sample(srv);
    // Flood with honest clients: what still completes.
    auto [off, on] = honest_phase(prep.gen, &peak);
    const Sample end = sample(srv);

    const double cpu_s = static_cast<double>(after.cpu_ns - before.cpu_ns) / 1e9;
    // The worker spins for a millisecond after activity before it sleeps;
    // that time is waiting, not work.
    const double spin_s = static_cast<double>(after.node.spin_ns - before.node.spin_ns) / 1e9;
    const double work_s = std::max(0.0, cpu_s - spin_s);
    const uint64_t dropped = after.drops - before.drops;
    const uint64_t delivered = alone.sent - std::min(alone.sent, dropped);
    std::printf("flood %s (%s): sent %" PRIu64 " in %.1f s (%.0f/s), kernel dropped %" PRIu64 "\n", kind.c_str(),
                prep.note.c_str(), alone.sent, o.seconds, static_cast<double>(alone.sent) / o.seconds, dropped);
    std::printf("  worker CPU %.2f s of %.1f s, %.2f s of it idle spinning: %.2f us of work per datagram sent, "
                "%.2f us per datagram received\n",
                cpu_s, o.seconds, spin_s, work_s * 1e6 / std::max<double>(1, static_cast<double>(alone.sent)),
                work_s * 1e6 / std::max<double>(1, static_cast<double>(delivered)));
    std::printf("  generator CPU %.2f s (%.2f us per datagram, on the honest clients' core)\n", alone.cpu_s,
                alone.cpu_s * 1e6 / std::max<double>(1, static_cast<double>(alone.sent)));
    std::printf("  node RSS %.1f MB before, peak %.1f MB, %.1f MB after: growth %.1f MB\n", before.rss, peak,
                end.rss, peak - before.rss);
    const double on_rate = static_cast<double>(on.completed) / o.seconds;
    const double off_rate = static_cast<double>(off.completed) / o.seconds;
    std::printf("  honest handshakes, %.1f s with the flood and %.1f s without in alternate %.1f s slices:\n",
                o.seconds, o.seconds, kSliceSeconds);
    std::printf("    without: %.1f/s (%s)\n", off_rate, off.text().c_str());
    std::printf("    with:    %.1f/s (%s) = %.0f%% of the rate without\n", on_rate, on.text().c_str(),
                off_rate > 0 ? 100.0 * on_rate / off_rate : 0.0);
    if (kind == "foreign")
      std::printf("  unhandled channel: %zu datagrams, %.1f MB queued; %" PRIu64 " dropped\n", end.node.queued,
                  static_cast<double>(end.node.bytes) / 1e6, end.node.dropped);
    std::fflush(stdout);
  }

  close(srv.cmd);
  int status = 0;
  waitpid(srv.pid, &status, 0);
  return 0;
}
