// The least an idle thread can cost on this machine: threads that do
// nothing but wait in ppoll on a UDP socket and eventfds, with the same
// longest wait as an idle worker. bench/bench_idle.py runs it beside the
// node and prints the node's idle cost against it.
// Usage: idle_floor [threads=2] [wait-ms=10] [seconds=5]
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> g_stop{false};

double seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

void wait_loop(long wait_ms) {
  const int sock = ::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  const int a = ::eventfd(0, EFD_NONBLOCK), b = ::eventfd(0, EFD_NONBLOCK), c = ::eventfd(0, EFD_NONBLOCK);
  while (!g_stop.load(std::memory_order_relaxed)) {
    pollfd fds[5] = {{sock, POLLIN, 0}, {-1, POLLIN, 0}, {a, POLLIN, 0}, {b, POLLIN, 0}, {c, POLLIN, 0}};
    const timespec ts{wait_ms / 1000, (wait_ms % 1000) * 1'000'000};
    (void)::ppoll(fds, 5, &ts, nullptr);
  }
  ::close(sock);
  ::close(a);
  ::close(b);
  ::close(c);
}

}  // namespace

int main(int argc, char** argv) {
  const int threads = argc > 1 ? std::atoi(argv[1]) : 2;
  const long wait_ms = argc > 2 ? std::atol(argv[2]) : 10;
  const double window = argc > 3 ? std::atof(argv[3]) : 5.0;
  if (threads < 1 || wait_ms < 1 || window <= 0) {
    std::fprintf(stderr, "usage: idle_floor [threads] [wait-ms] [seconds]\n");
    return 2;
  }
  std::vector<std::thread> ts;
  for (int i = 0; i < threads; ++i) ts.emplace_back(wait_loop, wait_ms);
  ::usleep(200'000);
  const double c0 = seconds(CLOCK_PROCESS_CPUTIME_ID), w0 = seconds(CLOCK_MONOTONIC);
  ::usleep(static_cast<useconds_t>(window * 1e6));
  const double cpu = seconds(CLOCK_PROCESS_CPUTIME_ID) - c0, wall = seconds(CLOCK_MONOTONIC) - w0;
  g_stop = true;
  for (auto& t : ts) t.join();
  const double wakes = threads * wall * 1000.0 / static_cast<double>(wait_ms);
  // One line bench_idle.py reads: percent of a core, then microseconds per wake.
  std::printf("%.4f %.2f\n", 100.0 * cpu / wall, cpu / wakes * 1e6);
  return 0;
}
