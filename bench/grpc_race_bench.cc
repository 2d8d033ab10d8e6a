// Closed-loop request generator of the request-rate race: the same loop
// drives either a Qz node or a gRPC server, so both sides are loaded the
// same way by the same kind of client. bench/bench_grpc_race.py starts the
// server under test on one core and this program on the other.
//
//   --proto=qz    a few client sessions, each on its own loopback source
//                 address (127.0.0.<host+i>), each keeping --inflight
//                 request streams open against the node; a finished
//                 request is replaced at once. All sessions are stepped by
//                 this one thread.
//   --proto=grpc  --sessions channels (each its own HTTP/2 connection),
//                 each keeping --inflight unary calls of --method open,
//                 the request a raw byte buffer (no generated code); one
//                 completion queue polled by this thread.
//
// Counted: calls completed in the measured window, each one's latency from
// its start to its answer, and the process's CPU time over the window (gRPC
// runs threads of its own besides this one). A failed call is counted and
// replaced; a gRPC answer whose size differs from --answer-bytes (when
// given) counts as failed.
//
// Usage: grpc_race_bench --proto=qz --target=ADDR --domain=D --client-domain=D
//          --id-dir=DIR (cert, key, ca.pub) --request=FILE (serialized QzRequest)
//        grpc_race_bench --proto=grpc --target=HOST:PORT --method=/svc/Method
//          --payload-bytes=64 [--answer-bytes=64]
//        common: [--sessions=4] [--inflight=16] [--warmup=1] [--seconds=5]
//          [--host=10] [--timeout=10]
// Prints "measure-start" when the warm-up ends, "measure-end" when the
// measured window ends, then one line of key=value figures.
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <grpcpp/channel.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>

#include "qzfastserver/qz_cert.h"
#include "qzfastserver/qz_exchange.h"
#include "qzfastserver/qz_node.h"
#include "load_util.h"

using namespace std::chrono_literals;
using namespace qz::bench;

namespace {

// What both loops share: the window, the shape of the load and the tallies.
struct Run {
  size_t sessions = 4;
  size_t inflight = 16;
  double warmup_s = 1;
  double measure_s = 5;
  double timeout_s = 10;

  bool measuring = false;
  double cpu0 = 0;
  double cpu = 0;
  size_t done = 0;
  size_t failed = 0;
  std::map<std::string, size_t> failures;
  std::vector<double> latency_us;

  // Called on every turn of a loop; true once the window has ended.
  template <class TimePoint>
  bool tick(TimePoint now, TimePoint measure_at, TimePoint end_at) {
    if (!measuring && now >= measure_at) {
      measuring = true;
      cpu0 = process_cpu();
      std::printf("measure-start\n");
      std::fflush(stdout);
    }
    if (now < end_at) return false;
    cpu = process_cpu() - cpu0;
    std::printf("measure-end\n");
    std::fflush(stdout);
    return true;
  }

  void ok(double us) {
    if (!measuring) return;
    ++done;
    latency_us.push_back(us);
  }

  void fail(const std::string& why) {
    if (!measuring) return;
    ++failed;
    ++failures[why];
  }

  void report(const char* proto) {
    std::printf("proto=%s requests=%zu failed=%zu seconds=%.3f rps=%.0f p50_us=%.1f p99_us=%.1f p999_us=%.1f "
                "gen_cpu=%.3f sessions=%zu inflight=%zu\n",
                proto, done, failed, measure_s, static_cast<double>(done) / measure_s, percentile(latency_us, 0.5),
                percentile(latency_us, 0.99), percentile(latency_us, 0.999), cpu / measure_s, sessions, inflight);
    for (const auto& [what, n] : failures) std::printf("failure %s: %zu\n", what.c_str(), n);
    std::fflush(stdout);
  }
};

// ---- Qz ----------------------------------------------------------------------------------

int run_qz(const Args& args, Run& run) {
  using namespace qz;
  const auto target = SocketAddr::parse(args.get("target"));
  if (!target) {
    std::fprintf(stderr, "grpc_race_bench: bad --target\n");
    return 2;
  }
  const std::string domain = args.get("domain");
  const std::string client_domain = args.get("client-domain");
  const std::string dir = args.get("id-dir");
  const int host = static_cast<int>(args.num("host", 10));
  const auto timeout = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(run.timeout_s));

  auto id = RealIdentity::from_parts(read_file("grpc_race_bench", dir + "/key"), read_file("grpc_race_bench", dir + "/cert"),
                                     read_file("grpc_race_bench", dir + "/ca.pub"));
  if (!id) {
    std::fprintf(stderr, "grpc_race_bench: %s\n", real_identity_error_text(id.error()).c_str());
    return 2;
  }
  auto identity = std::make_shared<const RealIdentity>(std::move(*id));
  auto request = deserialize_request(read_file("grpc_race_bench", args.get("request")));
  if (!request) {
    std::fprintf(stderr, "grpc_race_bench: the request file does not decode\n");
    return 2;
  }

  struct Slot {
    std::unique_ptr<RequestExchange> ex;
    Instant started;
  };
  struct Session {
    std::unique_ptr<Node> node;
    std::vector<Slot> slots;
  };
  std::vector<Session> all(run.sessions);
  for (size_t i = 0; i < run.sessions; ++i) {
    const auto bind = SocketAddr::parse("127.0.0." + std::to_string(host + static_cast<int>(i)) + ":0");
    auto fd = open_socket(*bind, false);
    if (auto* e = std::get_if<IoError>(&fd)) {
      std::fprintf(stderr, "grpc_race_bench: bind: %s\n", e->to_string().c_str());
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
      std::fprintf(stderr, "grpc_race_bench: session %zu: no handshake\n", i);
      return 1;
    }
    all[i].slots.resize(run.inflight);
  }

  const Instant t_start = Clock::now();
  const Instant t_measure = t_start + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(run.warmup_s));
  const Instant t_end = t_measure + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(run.measure_s));
  auto start = [&](Slot& sl, Instant now) {
    sl.ex = std::make_unique<RequestExchange>(*target, *request, now + timeout);
    sl.started = now;
  };
  for (auto& s : all)
    for (auto& sl : s.slots) start(sl, t_start);
  std::vector<pollfd> fds(run.sessions);
  for (size_t i = 0; i < run.sessions; ++i) fds[i] = {all[i].node->io().listen_fd(), POLLIN, 0};

  while (!run.tick(Clock::now(), t_measure, t_end)) {
    bool any = false;
    const uint64_t unix_now = unix_seconds_now().value_or(0);
    for (auto& s : all) {
      any |= s.node->step().activity;
      Endpoint& ep = s.node->endpoint();
      const Instant now = Clock::now();
      for (auto& sl : s.slots) {
        if (sl.ex->step(ep, unix_now, now) != RequestExchange::Phase::Done) continue;
        any = true;
        ExchangeResult r = sl.ex->take_result();
        if (r) {
          run.ok(std::chrono::duration<double, std::micro>(now - sl.started).count());
        } else {
          const ExchangeError& e = r.error();
          run.fail(std::holds_alternative<SendError>(e) ? std::get<SendError>(e).variant_form()
                                                        : std::string("connect"));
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
  run.report("qz");
  return 0;
}

// ---- gRPC --------------------------------------------------------------------------------

int run_grpc(const Args& args, Run& run) {
  // Latencies on the steady clock; gRPC takes its deadlines on the system clock.
  using SteadyClock = std::chrono::steady_clock;
  using SystemClock = std::chrono::system_clock;
  const std::string target = args.get("target");
  const std::string method = args.get("method");
  const std::string payload(static_cast<size_t>(args.num("payload-bytes", 64)), 'x');
  const long answer_bytes = static_cast<long>(args.num("answer-bytes", -1));
  const auto timeout = std::chrono::duration_cast<SystemClock::duration>(std::chrono::duration<double>(run.timeout_s));

  grpc::Slice slice(payload);
  const grpc::ByteBuffer request(&slice, 1);
  grpc::CompletionQueue cq;

  struct Slot {
    grpc::GenericStub* stub = nullptr;
    std::unique_ptr<grpc::ClientContext> ctx;
    std::unique_ptr<grpc::GenericClientAsyncResponseReader> reader;
    grpc::ByteBuffer answer;
    grpc::Status status;
    SteadyClock::time_point started;
  };
  std::vector<std::unique_ptr<grpc::GenericStub>> stubs;
  for (size_t i = 0; i < run.sessions; ++i) {
    // A channel of its own subchannel pool gets a connection of its own.
    grpc::ChannelArguments ch_args;
    ch_args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), ch_args);
    if (!channel->WaitForConnected(SystemClock::now() + 10s)) {
      std::fprintf(stderr, "grpc_race_bench: channel %zu: not connected to %s\n", i, target.c_str());
      return 1;
    }
    stubs.push_back(std::make_unique<grpc::GenericStub>(channel));
  }
  std::vector<Slot> slots(run.sessions * run.inflight);
  auto start = [&](Slot& sl, SteadyClock::time_point now) {
    sl.ctx = std::make_unique<grpc::ClientContext>();
    sl.ctx->set_deadline(SystemClock::now() + timeout);
    sl.answer.Clear();
    sl.started = now;
    sl.reader = sl.stub->PrepareUnaryCall(sl.ctx.get(), method, request, &cq);
    sl.reader->StartCall();
    sl.reader->Finish(&sl.answer, &sl.status, &sl);
  };

  const auto t_start = SteadyClock::now();
  const auto t_measure =
      t_start + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(run.warmup_s));
  const auto t_end =
      t_measure + std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(run.measure_s));
  for (size_t i = 0; i < slots.size(); ++i) {
    slots[i].stub = stubs[i % stubs.size()].get();
    start(slots[i], t_start);
  }

  for (;;) {
    const auto now = SteadyClock::now();
    if (run.tick(now, t_measure, t_end)) break;
    void* tag = nullptr;
    bool ok = false;
    // Wake at least every millisecond to see the window's edges.
    const auto st = cq.AsyncNext(&tag, &ok, SystemClock::now() + 1ms);
    if (st != grpc::CompletionQueue::NextStatus::GOT_EVENT) continue;
    Slot& sl = *static_cast<Slot*>(tag);
    const auto got = SteadyClock::now();
    if (!ok || !sl.status.ok()) {
      run.fail(ok ? "status " + std::to_string(static_cast<int>(sl.status.error_code())) : "completion");
    } else if (answer_bytes >= 0 && static_cast<long>(sl.answer.Length()) != answer_bytes) {
      run.fail("answer of " + std::to_string(sl.answer.Length()) + " bytes");
    } else {
      run.ok(std::chrono::duration<double, std::micro>(got - sl.started).count());
    }
    start(sl, got);
  }
  run.report("grpc");
  // The calls still in flight are abandoned with the process: draining
  // them would only wait on the server.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const Args args = Args::parse("grpc_race_bench", argc, argv);
  Run run;
  run.sessions = static_cast<size_t>(args.num("sessions", 4));
  run.inflight = static_cast<size_t>(args.num("inflight", 16));
  run.warmup_s = args.num("warmup", 1);
  run.measure_s = args.num("seconds", 5);
  run.timeout_s = args.num("timeout", 10);
  run.latency_us.reserve(1 << 20);
  const std::string proto = args.get("proto");
  if (proto == "qz") return run_qz(args, run);
  if (proto == "grpc") return run_grpc(args, run);
  std::fprintf(stderr, "grpc_race_bench: --proto is qz or grpc\n");
  return 2;
}
