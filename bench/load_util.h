// What the load generators share: --key=value arguments, reading the files
// the scripts hand over, CPU clocks, percentiles, and a node run by a child
// process. Errors go to standard error under the program's name and
// end the program.
#pragma once

#include <dirent.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace qz::bench {

inline double cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}
inline double thread_cpu() { return cpu_seconds(CLOCK_THREAD_CPUTIME_ID); }
inline double process_cpu() { return cpu_seconds(CLOCK_PROCESS_CPUTIME_ID); }

inline std::vector<uint8_t> read_file(const char* prog, const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    std::fprintf(stderr, "%s: cannot read %s\n", prog, path.c_str());
    std::exit(2);
  }
  return {std::istreambuf_iterator<char>(f), {}};
}

// The --key=value arguments of the command line.
struct Args {
  const char* prog = "";
  std::map<std::string, std::string> kv;

  // Exits with a message on anything that is not --key=value.
  static Args parse(const char* prog, int argc, char** argv) {
    Args args;
    args.prog = prog;
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      const size_t eq = a.find('=');
      if (a.rfind("--", 0) != 0 || eq == std::string::npos) {
        std::fprintf(stderr, "%s: bad argument %s (want --key=value)\n", prog, a.c_str());
        std::exit(2);
      }
      args.kv[a.substr(2, eq - 2)] = a.substr(eq + 1);
    }
    return args;
  }
  // An empty default makes the argument required.
  std::string get(const std::string& k, const std::string& dflt = "") const {
    auto it = kv.find(k);
    if (it != kv.end()) return it->second;
    if (dflt.empty()) {
      std::fprintf(stderr, "%s: --%s is required\n", prog, k.c_str());
      std::exit(2);
    }
    return dflt;
  }
  double num(const std::string& k, double dflt) const {
    auto it = kv.find(k);
    return it == kv.end() ? dflt : std::atof(it->second.c_str());
  }
};

// The p-quantile of v (reorders v); 0 for an empty v.
inline double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(i), v.end());
  return v[i];
}

// The id of process pid's thread called name, waiting up to 2 s for it to
// appear; 0 when there is none.
inline pid_t find_thread(pid_t pid, const std::string& name) {
  for (int tries = 0; tries < 100; ++tries) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        std::ifstream comm(dir + "/" + e->d_name + "/comm");
        std::string got;
        if (std::getline(comm, got) && got == name) {
          const pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
          closedir(d);
          return tid;
        }
      }
      closedir(d);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

// Binds thread tid (0: the caller) to one CPU; false when the kernel refuses.
inline bool pin(pid_t tid, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(tid, sizeof set, &set) == 0;
}

// One line from fd, without its newline; what came before an end or error.
inline std::string read_line(int fd) {
  std::string s;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') s += c;
  return s;
}

// A node served by a child process: commands go down cmd, answers come up
// reply.
struct ChildNode {
  pid_t pid = -1;
  int cmd = -1, reply = -1;
  pid_t worker_tid = -1;  // its qz-worker-0 thread
};

// Forks a child that runs serve(cmd, reply), which does not return and
// writes the line "R" once the node serves; waits for that line.
template <class Serve>
ChildNode fork_node(const char* prog, Serve&& serve) {
  auto fail = [prog](const char* what) {
    std::fprintf(stderr, "%s: %s\n", prog, what);
    std::exit(2);
  };
  int to_child[2], from_child[2];
  if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) fail("pipe");
  ChildNode n;
  n.pid = ::fork();
  if (n.pid < 0) fail("fork");
  if (n.pid == 0) {
    ::close(to_child[1]);
    ::close(from_child[0]);
    serve(to_child[0], from_child[1]);
  }
  ::close(to_child[0]);
  ::close(from_child[1]);
  n.cmd = to_child[1];
  n.reply = from_child[0];
  if (read_line(n.reply) != "R") fail("the node did not start");
  n.worker_tid = find_thread(n.pid, "qz-worker-0");
  if (n.worker_tid == 0) fail("no qz-worker-0 thread in the node");
  return n;
}

}  // namespace qz::bench
