// Request load generator: a few client sessions, each on its own loopback
// source address (127.0.0.<host+i>), each keeping a fixed number of request
// streams in flight against one server (closed loop: a finished request is
// replaced at once). All sessions are stepped by this one thread.
//
// It measures only the client's view: requests completed per second, the
// latency of each request from its start to its decoded answer, and, when
// the answer's command text is "t:<ns>" (CLOCK_MONOTONIC nanoseconds at
// which the handler completed), the time from that completion to the answer
// reaching this thread. bench/bench_request_load.py starts the server under
// test and runs this program against it.
//
// Usage: request_load_bench --target=ADDR --domain=D --client-domain=D
//          --id-dir=DIR (cert, key, ca.pub) --request=FILE (serialized QzRequest)
//          [--sessions=4] [--inflight=32] [--warmup=1] [--seconds=5] [--host=10]
//          [--timeout=10]
// Prints "measure-start" when the warm-up ends, "measure-end" when the
// measured window ends, then one line of key=value figures.
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "qzfastserver/qz_cert.h"
#include "qzfastserver/qz_exchange.h"
#include "qzfastserver/qz_node.h"
#include "load_util.h"

using namespace qz;
using namespace std::chrono_literals;
using namespace qz::bench;

namespace {

int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

struct Session {
  std::unique_ptr<Node> node;
  struct Slot {
    std::unique_ptr<RequestExchange> ex;
    Instant started;
  };
  std::vector<Slot> slots;
};

}  // namespace

int main(int argc, char** argv) {
  const Args args = Args::parse("request_load_bench", argc, argv);
  const auto target = SocketAddr::parse(args.get("target"));
  if (!target) {
    std::fprintf(stderr, "request_load_bench: bad --target\n");
    return 2;
  }
  const std::string domain = args.get("domain");
  const std::string client_domain = args.get("client-domain");
  const std::string dir = args.get("id-dir");
  const size_t sessions = static_cast<size_t>(args.num("sessions", 4));
  const size_t inflight = static_cast<size_t>(args.num("inflight", 32));
  const double warmup_s = args.num("warmup", 1);
  const double measure_s = args.num("seconds", 5);
  const int host = static_cast<int>(args.num("host", 10));
  const auto timeout = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(args.num("timeout", 10)));

  const auto key = read_file("request_load_bench", dir + "/key");
  const auto cert = read_file("request_load_bench", dir + "/cert");
  const auto ca_pub = read_file("request_load_bench", dir + "/ca.pub");
  auto id = RealIdentity::from_parts(key, cert, ca_pub);
  if (!id) {
    std::fprintf(stderr, "request_load_bench: %s\n", real_identity_error_text(id.error()).c_str());
    return 2;
  }
  auto identity = std::make_shared<const RealIdentity>(std::move(*id));
  auto request = deserialize_request(read_file("request_load_bench", args.get("request")));
  if (!request) {
    std::fprintf(stderr, "request_load_bench: the request file does not decode\n");
    return 2;
  }

  std::vector<Session> all(sessions);
  for (size_t i = 0; i < sessions; ++i) {
    const auto bind = SocketAddr::parse("127.0.0." + std::to_string(host + static_cast<int>(i)) + ":0");
    auto fd = open_socket(*bind, false);
    if (auto* e = std::get_if<IoError>(&fd)) {
      std::fprintf(stderr, "request_load_bench: bind: %s\n", e->to_string().c_str());
      return 1;
    }
    UniqueFd sock = std::move(std::get<UniqueFd>(fd));
    const SocketAddr local = std::get<SocketAddr>(local_addr(sock.get()));
    EndpointConfig cfg;
    cfg.served_domains = {client_domain};
    cfg.identity = identity;
    cfg.cookie_secret = SecretBytes(32);
    cfg.rate_seed = i + 1;
    cfg.transport = TransportConfig::from_env();
    cfg.unix_now = unix_seconds_now().value_or(0);
    all[i].node = std::make_unique<Node>(std::move(sock), UniqueFd(), local, std::move(cfg));
    if (!connect_blocking(*all[i].node, *target, domain, std::nullopt, Clock::now() + 10s)) {
      std::fprintf(stderr, "request_load_bench: session %zu: no handshake\n", i);
      return 1;
    }
    all[i].slots.resize(inflight);
  }

  const Instant t_start = Clock::now();
  const Instant t_measure = t_start + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(warmup_s));
  const Instant t_end = t_measure + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(measure_s));
  bool measuring = false;
  double cpu0 = 0;
  size_t done = 0, failed = 0, restarts = 0;
  std::map<std::string, size_t> failures;
  std::vector<double> latency_us, answer_us;  // start -> answer; handler completion -> answer
  latency_us.reserve(1 << 20);

  auto start = [&](Session::Slot& sl, Instant now) {
    sl.ex = std::make_unique<RequestExchange>(*target, *request, now + timeout);
    sl.started = now;
    ++restarts;
  };
  {
    const Instant now = Clock::now();
    for (auto& s : all)
      for (auto& sl : s.slots) start(sl, now);
  }
  std::vector<pollfd> fds(sessions);
  for (size_t i = 0; i < sessions; ++i) fds[i] = {all[i].node->io().listen_fd(), POLLIN, 0};

  // Exchanges are stepped when their session had I/O, and all of them at
  // least this often for their deadlines, so that thousands of requests
  // waiting on the server cost this thread little.
  constexpr Duration kSweep = 100ms;
  Instant last_sweep = Clock::now() - kSweep;
  for (;;) {
    Instant now = Clock::now();
    const bool sweep = now - last_sweep >= kSweep;
    if (sweep) last_sweep = now;
    if (!measuring && now >= t_measure) {
      measuring = true;
      cpu0 = thread_cpu();
      std::printf("measure-start\n");
      std::fflush(stdout);
    }
    if (now >= t_end) break;
    bool any = false;
    const uint64_t unix_now = unix_seconds_now().value_or(0);
    for (auto& s : all) {
      IoStep st = s.node->step();
      any |= st.activity;
      if (!st.activity && !sweep) continue;
      Endpoint& ep = s.node->endpoint();
      now = Clock::now();
      for (auto& sl : s.slots) {
        if (sl.ex->step(ep, unix_now, now) != RequestExchange::Phase::Done) continue;
        any = true;
        ExchangeResult r = sl.ex->take_result();
        if (measuring) {
          if (r) {
            ++done;
            const int64_t got = monotonic_ns();
            latency_us.push_back(std::chrono::duration<double, std::micro>(now - sl.started).count());
            const std::string& text = r->command.text;
            int64_t completed = 0;
            if (r->command.kind == ResponseCommand::Kind::Text && text.size() > 2 && text[0] == 't' &&
                text[1] == ':' &&
                std::from_chars(text.data() + 2, text.data() + text.size(), completed).ec == std::errc() &&
                completed > 0)
              answer_us.push_back(static_cast<double>(got - completed) / 1e3);
          } else {
            ++failed;
            const ExchangeError& e = r.error();
            ++failures[std::holds_alternative<SendError>(e) ? std::get<SendError>(e).variant_form()
                                                            : std::string("connect")];
          }
        }
        start(sl, now);
        (void)sl.ex->step(ep, unix_now, now);
      }
      s.node->flush();
    }
    if (!any) {
      // Nothing moved: sleep in the kernel until a datagram arrives, at most
      // a millisecond (the endpoints' timers are far coarser than that).
      const timespec ts{0, 1'000'000};
      (void)::ppoll(fds.data(), fds.size(), &ts, nullptr);
    }
  }
  const double cpu = thread_cpu() - cpu0;
  std::printf("measure-end\n");
  const size_t with_completion = answer_us.size();
  std::printf("requests=%zu failed=%zu seconds=%.3f rps=%.0f p50_us=%.1f p99_us=%.1f p999_us=%.1f "
              "answer_n=%zu answer_p50_us=%.1f answer_p99_us=%.1f client_cpu=%.3f sessions=%zu inflight=%zu\n",
              done, failed, measure_s, static_cast<double>(done) / measure_s, percentile(latency_us, 0.5),
              percentile(latency_us, 0.99), percentile(latency_us, 0.999), with_completion,
              percentile(answer_us, 0.5), percentile(answer_us, 0.99), cpu / measure_s, sessions, inflight);
  for (const auto& [what, n] : failures) std::printf("failure %s: %zu\n", what.c_str(), n);
  std::fflush(stdout);
  return 0;
}
