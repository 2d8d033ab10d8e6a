// Sessions at scale: what a one-worker node keeps per established, quiet
// session, and what keeping them costs its worker.
//
// The node runs in a child process (one worker, pinned to --server-cpu);
// this process opens --sessions sessions to it, each from its own socket on
// its own loopback /32 (127.10.0.1 onwards: the node keeps one peer entry
// per client address and port, and limits ServerInits per /32). Client
// threads run the handshakes in parallel, --in-flight at a time each. Every
// established session then stays quiet except for one keep-alive every
// --ping-seconds (20 s; the node's idle timeout is 30 s), at a random phase
// so they arrive evenly. The keep-alive is
//   stream     a new bidirectional stream, at once reset and refused
//              (RESET_STREAM + STOP_SENDING: the smallest ack-eliciting
//              packet the connection API can send); the node resets its
//              side back and both forget the stream;
//   transport  the transport's own PING (TransportConfig::keep_alive), when
//              the transport has one.
// After every session is up it watches --keep-seconds (>= 60) and prints
// the node's RSS and heap growth per session, the worker's CPU while
// keeping them (against the same worker idle with no sessions, measured
// first) and the keep-alive datagrams per second it received.
//
// --count-allocs=1 also records every heap block the node allocates after
// it started (C++ new through mimalloc, malloc from ngtcp2, OpenSSL and the
// rest through glibc, as in the extension module) and prints the blocks
// still live per session, by origin and size.
//
// Usage: session_scale_bench [--sessions=10000] [--keep-seconds=60]
//          [--ping-seconds=20] [--ping=stream|transport] [--client-threads=2]
//          [--in-flight=32] [--server-cpu=0] [--count-allocs=0]
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/udp.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <queue>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/crypto.h>

#include "load_util.h"
#include "qzfastserver/qz_cert.h"
#include "qzfastserver/qz_handshake.h"
#include "qzfastserver/qz_node.h"
#include "qzfastserver/qz_server.h"

// ---- the allocators of the extension module, with an optional census ----
//
// The extension sends C++ new/delete to mimalloc and leaves malloc to
// glibc; so does this program. With the census on, every block allocated is
// entered in a table (pointer, size, origin) and removed when freed; the
// table lives outside the heap (mmap) so it does not count itself.

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
void* __libc_memalign(size_t, size_t);
}

namespace census {

// Origin labels who asked for a block. kOrigins is also the length of kOriginName and of the
// per-origin sums in print_census, so a new origin goes before it and needs a name there.
enum Origin : uint8_t { kNew = 0, kNgtcp2 = 1, kCrypto = 2, kOtherMalloc = 3, kOrigins = 4 };
constexpr const char* kOriginName[kOrigins] = {"C++ new (mimalloc)", "ngtcp2 malloc", "OpenSSL malloc",
                                               "other malloc"};

// Half-open address range [lo, hi). A default Range is empty, so has() is false for every address
// when find_text found no such library.
struct Range {
  uintptr_t lo = 0, hi = 0;
  bool has(uintptr_t a) const { return a >= lo && a < hi; }
};

// One slot of the open-addressed table. ptr 0 marks a free slot, so the zero-filled mapping from
// start() is already an empty table with no initialisation.
struct Entry {
  uintptr_t ptr;  // 0 = empty
  // The requested size, clamped to UINT32_MAX in add so that a huge request still gets an entry.
  uint32_t size;
  uint8_t origin;
};

// 2^24 slots. On a 64-bit target an Entry pads to 16 bytes, so the table reserves 256 MiB of
// address space; only the pages it touches become resident.
constexpr size_t kSlots = size_t{1} << 24;  // 16M blocks live at most
// start() sets this last, after the table is mapped; add relies on that order because it does not
// test table itself.
std::atomic<bool> on{false};
Entry* table = nullptr;
// Spin lock shared by add, remove and tally. It is not recursive, so any allocation made while
// holding it must be kept out of the census by inside.
std::atomic_flag lock = ATOMIC_FLAG_INIT;
Range ngtcp2_text, crypto_text;
// Set while tally or resident_bytes run. Their own vector allocations reach add and remove through
// operator new, and inside makes those calls return at once instead of spinning on a lock this
// thread already holds.
thread_local bool inside = false;  // the census itself never recurses

// Drops the low four bits, which are zero for 16-byte aligned blocks, multiplies by an odd
// constant and keeps the top 24 bits of the product as the slot. The final mask only restates the
// range the shift leaves.
size_t slot_of(uintptr_t p) { return (p >> 4) * 0x9E3779B97F4A7C15ull >> 40 & (kSlots - 1); }

// RAII hold of the spin lock: it is acquired on construction and released on destruction, so every
// return path in add and remove unlocks.
struct Guard {
  Guard() {
    while (lock.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~Guard() { lock.clear(std::memory_order_release); }
};

// Probes from the home slot to the first empty slot or to this pointer's own entry. A pointer seen
// again overwrites its entry rather than being counted twice. Null results, a disabled census and
// calls made from inside the census are ignored.
void add(void* p, size_t n, Origin o) {
  if (!p || !on.load(std::memory_order_relaxed) || inside) return;
  Guard g;
  // Indices wrap through the mask, so a probe run that reaches the last slot continues at slot 0.
  for (size_t i = slot_of(reinterpret_cast<uintptr_t>(p));; i = (i + 1) & (kSlots - 1)) {
    Entry& e = table[i];
    if (e.ptr == 0 || e.ptr == reinterpret_cast<uintptr_t>(p)) {
      e = {reinterpret_cast<uintptr_t>(p), static_cast<uint32_t>(std::min<size_t>(n, UINT32_MAX)),
           static_cast<uint8_t>(o)};
      return;
    }
  }
}

// Linear probing with backward-shift deletion: no tombstones pile up.
void remove(void* p) {
  // A pointer that was never entered, because it was allocated before start() or while inside was
  // set, meets an empty slot; the call then returns with nothing changed.
  if (!p || table == nullptr || !on.load(std::memory_order_relaxed) || inside) return;
  const uintptr_t key = reinterpret_cast<uintptr_t>(p);
  Guard g;
  size_t i = slot_of(key);
  // Walks the probe run until it finds the entry or an empty slot. The run always ends at an empty
  // slot because deletion never leaves gaps inside it.
  while (table[i].ptr != key) {
    if (table[i].ptr == 0) return;
    i = (i + 1) & (kSlots - 1);
  }
  // Backward shift: a later entry whose home is not in (hole, j] would be unreachable past an
  // empty hole, so it moves down and the hole moves to j. Example: with hole 5, an entry at 6
  // whose home is 6 stays; an entry at 7 whose home is 5 moves to 5 and the hole becomes 7. The
  // scan stops at the first empty slot, and the last hole is then cleared.
  size_t hole = i;
  for (size_t j = (hole + 1) & (kSlots - 1); table[j].ptr != 0; j = (j + 1) & (kSlots - 1)) {
    const size_t home = slot_of(table[j].ptr);
    // Move j into the hole when its home is not in (hole, j].
    const bool between = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (!between) {
      table[hole] = table[j];
      hole = j;
    }
  }
  table[hole] = {0, 0, 0};
}

// Classifies a block by the caller's return address: a call from inside libngtcp2's or libcrypto's
// executable segment gets that origin, and anything else counts as other malloc.
Origin origin_of(void* ret) {
  const auto a = reinterpret_cast<uintptr_t>(ret);
  if (ngtcp2_text.has(a)) return kNgtcp2;
  if (crypto_text.has(a)) return kCrypto;
  return kOtherMalloc;
}

// OpenSSL is linked in statically: its blocks are told apart by its own
// allocation hooks, which must be set before its first allocation.
void* crypto_malloc(size_t n, const char*, int) {
  // Calls __libc_malloc directly, not the malloc defined below, so the block is entered once as
  // kCrypto and not a second time as other malloc.
  void* p = __libc_malloc(n);
  add(p, n, kCrypto);
  return p;
}
// The old entry is dropped first, and the result is entered at its new address with the new size.
void* crypto_realloc(void* old, size_t n, const char*, int) {
  remove(old);
  void* p = __libc_realloc(old, n);
  add(p, n, kCrypto);
  return p;
}
void crypto_free(void* p, const char*, int) {
  remove(p);
  __libc_free(p);
}

// dl_iterate_phdr callback. For each loaded object whose path contains libngtcp2 or libcrypto, it
// records the extent of its executable PT_LOAD segment at the load address; if there are several
// such segments, the last one seen wins. Returning 0 keeps the iteration going.
int find_text(dl_phdr_info* info, size_t, void*) {
  const std::string name = info->dlpi_name ? info->dlpi_name : "";
  Range* r = name.find("libngtcp2") != std::string::npos   ? &ngtcp2_text
             : name.find("libcrypto") != std::string::npos ? &crypto_text
                                                           : nullptr;
  if (!r) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X)) {
      r->lo = info->dlpi_addr + ph.p_vaddr;
      r->hi = r->lo + ph.p_memsz;
    }
  }
  return 0;
}

// Maps the table anonymously without reserving swap; the kernel zero-fills it, which is the empty
// table. If mmap fails, the census stays off and table stays null, so add, remove, tally and
// resident_bytes do nothing.
void start() {
  void* m = mmap(nullptr, kSlots * sizeof(Entry), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                 -1, 0);
  if (m == MAP_FAILED) return;
  table = static_cast<Entry*>(m);
  // Library text ranges are read once, here, so only objects already loaded at this point can be
  // told apart.
  dl_iterate_phdr(find_text, nullptr);
  on = true;
}

// Bytes of the table itself in memory: the node's RSS less this is what
// the node would hold without the census.
size_t resident_bytes() {
  if (!table) return 0;
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Counts whole pages of the table. mincore gives one byte per page with the low bit set when
  // that page is resident; pages times page size is what sample() subtracts from RSS and Pss.
  const size_t pages = kSlots * sizeof(Entry) / page;
  std::vector<unsigned char> v(pages);
  inside = true;
  if (mincore(table, kSlots * sizeof(Entry), v.data()) != 0) {
    inside = false;
    return 0;
  }
  inside = false;
  size_t n = 0;
  for (unsigned char c : v) n += c & 1;
  return n * page;
}

// Live blocks by (origin, size): count.
using Tally = std::map<std::pair<int, uint32_t>, uint64_t>;
// Takes a snapshot of live entries, counted by (origin, size). Entries are copied under the lock
// so the hold stays short, and the map is built after the lock is released. inside stays set
// throughout, so the copy's and the map's own allocations neither enter the table nor deadlock on
// the lock.
Tally tally() {
  Tally t;
  if (!table) return t;
  std::vector<Entry> copy;
  {
    inside = true;
    // Reserved ahead to cut down reallocations during the scan; growing past this is still allowed
    // because inside is set.
    copy.reserve(1 << 16);
    Guard g;
    for (size_t i = 0; i < kSlots; ++i)
      if (table[i].ptr) copy.push_back(table[i]);
  }
  for (const Entry& e : copy) t[{e.origin, e.size}]++;
  inside = false;
  return t;
}

}  // namespace census

extern "C" {
// Replaces the C allocation entry points for the whole process. Each one forwards to the glibc
// internals and, only while the census is on, records the block with the origin of its immediate
// caller.
void* malloc(size_t n) {
  void* p = __libc_malloc(n);
  if (census::on.load(std::memory_order_relaxed)) census::add(p, n, census::origin_of(__builtin_return_address(0)));
  return p;
}
void* calloc(size_t k, size_t n) {
  void* p = __libc_calloc(k, n);
  if (census::on.load(std::memory_order_relaxed))
    census::add(p, k * n, census::origin_of(__builtin_return_address(0)));
  return p;
}
void* realloc(void* old, size_t n) {
  // The old entry is removed before the call, so a block that realloc moves or keeps in place is
  // entered once, under its resulting address.
  census::remove(old);
  void* p = __libc_realloc(old, n);
  if (census::on.load(std::memory_order_relaxed)) census::add(p, n, census::origin_of(__builtin_return_address(0)));
  return p;
}
// remove returns at once for null, so free(nullptr) goes to glibc unrecorded.
void free(void* p) {
  census::remove(p);
  __libc_free(p);
}
void* memalign(size_t a, size_t n) {
  void* p = __libc_memalign(a, n);
  if (census::on.load(std::memory_order_relaxed)) census::add(p, n, census::origin_of(__builtin_return_address(0)));
  return p;
}
void* aligned_alloc(size_t a, size_t n) { return memalign(a, n); }
int posix_memalign(void** out, size_t a, size_t n) {
  void* p = __libc_memalign(a, n);
  // On failure *out is left untouched and ENOMEM is returned, as POSIX specifies, with no census
  // entry.
  if (!p) return ENOMEM;
  if (census::on.load(std::memory_order_relaxed)) census::add(p, n, census::origin_of(__builtin_return_address(0)));
  *out = p;
  return 0;
}
}

namespace {
// mimalloc, loaded locally: its own malloc (it exports one) must not
// replace glibc's for the C libraries, as in the extension module.
struct Mimalloc {
  // Function pointers fetched from the mimalloc library by dlsym. process_info matches
  // mi_process_info's eight out-parameters: times, RSS, commit and faults.
  void* (*malloc)(size_t) = nullptr;
  void* (*malloc_aligned)(size_t, size_t) = nullptr;
  void (*free)(void*) = nullptr;
  void (*process_info)(size_t*, size_t*, size_t*, size_t*, size_t*, size_t*, size_t*, size_t*) = nullptr;
};
const Mimalloc& mi() {
  // Loaded once on first use, under the thread-safe initialisation of a function-local static.
  // RTLD_LOCAL keeps mimalloc's exported malloc and free from interposing on the ones above. A
  // missing library or symbol aborts, since every operator new depends on it.
  static const Mimalloc m = [] {
    Mimalloc r;
    void* h = dlopen("libmimalloc.so.2", RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      std::fprintf(stderr, "session_scale_bench: cannot load libmimalloc.so.2\n");
      std::abort();
    }
    r.malloc = reinterpret_cast<decltype(r.malloc)>(dlsym(h, "mi_malloc"));
    r.malloc_aligned = reinterpret_cast<decltype(r.malloc_aligned)>(dlsym(h, "mi_malloc_aligned"));
    r.free = reinterpret_cast<decltype(r.free)>(dlsym(h, "mi_free"));
    r.process_info = reinterpret_cast<decltype(r.process_info)>(dlsym(h, "mi_process_info"));
    if (!r.malloc || !r.malloc_aligned || !r.free || !r.process_info) std::abort();
    return r;
  }();
  return m;
}
void* mi_malloc(size_t n) { return mi().malloc(n); }
void* mi_malloc_aligned(size_t n, size_t a) { return mi().malloc_aligned(n, a); }
void mi_free(void* p) { mi().free(p); }

// Throwing new: allocates from mimalloc, throws std::bad_alloc on null as the standard requires,
// then makes a kNew census entry.
void* new_block(size_t n) {
  void* p = mi_malloc(n);
  if (!p) throw std::bad_alloc();
  census::add(p, n, census::kNew);
  return p;
}
// Aligned form; the alignment is the std::align_val_t the compiler passes for over-aligned types.
void* new_aligned(size_t n, std::align_val_t a) {
  void* p = mi_malloc_aligned(n, static_cast<size_t>(a));
  if (!p) throw std::bad_alloc();
  census::add(p, n, census::kNew);
  return p;
}
// Every delete form below ends here whatever size or alignment it is given, since mi_free needs
// neither.
void delete_block(void* p) noexcept {
  census::remove(p);
  mi_free(p);
}
}  // namespace

// These global replacements send all C++ allocation to mimalloc and the census, while malloc and
// free stay with glibc. Memory from new must therefore never be released with free, nor malloc'd
// memory with delete.
void* operator new(size_t n) { return new_block(n); }
void* operator new[](size_t n) { return new_block(n); }
// Nothrow forms return null on failure instead of throwing; add ignores a null result.
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  void* p = mi_malloc(n);
  census::add(p, n, census::kNew);
  return p;
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  void* p = mi_malloc(n);
  census::add(p, n, census::kNew);
  return p;
}
void* operator new(size_t n, std::align_val_t a) { return new_aligned(n, a); }
void* operator new[](size_t n, std::align_val_t a) { return new_aligned(n, a); }
void operator delete(void* p) noexcept { delete_block(p); }
void operator delete[](void* p) noexcept { delete_block(p); }
void operator delete(void* p, size_t) noexcept { delete_block(p); }
void operator delete[](void* p, size_t) noexcept { delete_block(p); }
void operator delete(void* p, std::align_val_t) noexcept { delete_block(p); }
void operator delete[](void* p, std::align_val_t) noexcept { delete_block(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { delete_block(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { delete_block(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { delete_block(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { delete_block(p); }

using namespace qz;
using namespace std::chrono_literals;

namespace {

constexpr const char* kProg = "session_scale_bench";
constexpr const char* kDomain = "scale~bench";
constexpr const char* kClientDomain = "scale-client~bench";
// Base delay before a handshake is resent; fire doubles it for each unanswered attempt.
constexpr auto kRetransmit = 1s;

// Exit status 2 marks a setup or option error. std::exit flushes stdio, unlike the _exit the child
// processes use.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", kProg, what.c_str());
  std::exit(2);
}

// The transport's own keep-alive, where this build's TransportConfig has one.
template <typename T>
concept HasKeepAlive = requires(T t) { t.keep_alive = Duration{}; };
template <typename T>
void set_keep_alive(T& cfg, Duration every) {
  // This is compiled only when TransportConfig has a keep_alive member; otherwise the call does
  // nothing, and parse refuses --ping=transport.
  if constexpr (HasKeepAlive<T>) cfg.keep_alive = every;
}

struct Options {
  size_t sessions = 10000;
  double keep_s = 60, ping_s = 20;
  bool transport_ping = false;
  int client_threads = 2;
  size_t in_flight = 32;
  int server_cpu = 0;
  bool count_allocs = false;
};

// Parses --key=value options through bench::Args. Any key outside the eight listed ends the run,
// and the numeric values are range-checked together at the end. Example: --sessions=0 or
// --in-flight=0 ends with "option out of range".
Options parse(int argc, char** argv) {
  const bench::Args a = bench::Args::parse(kProg, argc, argv);
  for (const auto& [k, v] : a.kv)
    if (k != "sessions" && k != "keep-seconds" && k != "ping-seconds" && k != "ping" && k != "client-threads" &&
        k != "in-flight" && k != "server-cpu" && k != "count-allocs")
      die("unknown option --" + k);
  Options o;
  o.sessions = static_cast<size_t>(a.num("sessions", 10000));
  o.keep_s = a.num("keep-seconds", 60);
  o.ping_s = a.num("ping-seconds", 20);
  const std::string ping = a.get("ping", "stream");
  if (ping != "stream" && ping != "transport") die("--ping is stream or transport");
  o.transport_ping = ping == "transport";
  // A compile-time branch: only in a build without keep_alive does this check exist, and it
  // rejects transport pings before any session starts.
  if constexpr (!HasKeepAlive<TransportConfig>)
    if (o.transport_ping) die("--ping=transport: this build's transport has no keep-alive");
  o.client_threads = static_cast<int>(a.num("client-threads", 2));
  o.in_flight = static_cast<size_t>(a.num("in-flight", 32));
  o.server_cpu = static_cast<int>(a.num("server-cpu", 0));
  // Any non-zero number turns the census on.
  o.count_allocs = a.num("count-allocs", 0) != 0;
  if (o.sessions < 1 || o.sessions > 1'000'000 || o.keep_s <= 0 || o.ping_s <= 0 || o.client_threads < 1 ||
      o.in_flight < 1)
    die("option out of range");
  return o;
}

// Pins to one CPU; a failure is reported but is not fatal.
void pin(int cpu) {
  if (!bench::pin(0, cpu)) std::perror("session_scale_bench: sched_setaffinity");
}

SocketAddr addr(const std::string& text) {
  auto a = SocketAddr::parse(text);
  if (!a) die("bad address " + text);
  return *a;
}

// Session i's own /32: 127.10.0.1, 127.10.0.2, ... (250 hosts per /24).
SocketAddr client_addr(size_t i) {
  return addr("127." + std::to_string(10 + i / 62500) + "." + std::to_string(i / 250 % 250) + "." +
              std::to_string(i % 250 + 1) + ":0");
}

// Generates a fresh ML-DSA-87 key pair for the domain and has the CA issue it a certificate valid
// for 86400 s from now. The pieces are wrapped as a shared immutable identity, and a failed
// assembly ends the run.
std::shared_ptr<const RealIdentity> identity(const MlDsa87SigningKey& ca, const std::vector<uint8_t>& ca_pub,
                                             const std::string& domain) {
  auto kp = mldsa87_generate();
  auto cert = issue_certificate(ca, domain, kp->public_key, static_cast<int64_t>(*unix_seconds_now()) + 86400);
  auto id = RealIdentity::from_parts(kp->secret_key.span(), cert, ca_pub);
  if (!id) die("identity for " + domain);
  return std::make_shared<const RealIdentity>(std::move(*id));
}

using qz::bench::read_line;

// ---- the node, in a child process ----

struct ServerProc : qz::bench::ChildNode {
  // The address the node listens on, known to the parent before the fork.
  SocketAddr addr;
};

// Writes until the whole string is out. On an error or a zero-length write it gives up silently,
// leaving the reader with a short reply.
void write_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    const ssize_t n = write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// The child: starts the node and answers commands, one byte each:
//   S  connects, disconnects, worker spin and busy ns, glibc heap in use,
//      mimalloc commit, census table bytes in memory, disconnect reasons
//   T  the census (origin size count per line, then ".")
// It takes the node's lifecycle events as they come (counting them) and
// stops when the command pipe closes.
[[noreturn]] void serve(ServerConfig cfg, int cmd, int reply, int cpu, bool count) {
  // Runs in the forked child and is pinned before the node starts.
  pin(cpu);
  // start returns either the server or an error. The parent waits for one line: E on failure, or R
  // once the node runs and the census, if asked for, is on.
  auto started = QzRawServer::start(std::move(cfg));
  if (!std::holds_alternative<std::unique_ptr<QzRawServer>>(started)) {
    write_all(reply, "E\n");
    _exit(1);
  }
  auto srv = std::move(std::get<std::unique_ptr<QzRawServer>>(started));
  // The census starts only after the node is up, so allocations made while starting appear in no
  // tally; every comparison is against this state.
  if (count) census::start();
  write_all(reply, "R\n");
  uint64_t connects = 0, disconnects = 0;
  std::map<std::string, uint64_t> reasons;
  for (;;) {
    // Lifecycle events are drained on every pass, even when no command arrives, so the connect and
    // disconnect counts stay current to within about the 50 ms poll timeout.
    while (auto ev = srv->poll_event()) {
      if (ev->kind == LifecycleEvent::Kind::Connect) {
        connects++;
      } else {
        disconnects++;
        reasons[ev->reason.value_or("?")]++;
      }
    }
    pollfd p{cmd, POLLIN, 0};
    // A timeout or an error just loops back to draining events.
    if (poll(&p, 1, 50) <= 0) continue;
    char c;
    // A failed read means the parent closed its end of the command pipe; the node then shuts down
    // and the child exits.
    if (read(cmd, &c, 1) != 1) break;
    if (c == 'S') {
      // The S reply is, in this order: connects, disconnects, worker 0 idle spin and busy time in
      // ns, glibc bytes in use (mallinfo2 uordblks), mimalloc's current commit and the census
      // table's resident bytes. The disconnect reasons follow as " countx[reason]" items; sample()
      // reads the fields in the same order.
      size_t commit = 0, rss = 0, peak = 0, peak_commit = 0, faults = 0, el = 0, us = 0, sy = 0;
      mi().process_info(&el, &us, &sy, &rss, &peak, &commit, &peak_commit, &faults);
      // From here the name mi means this struct, shadowing the mi() loader, which is why
      // process_info is called above.
      const struct mallinfo2 mi = mallinfo2();
      std::string why;
      for (const auto& [r, n] : reasons) why += " " + std::to_string(n) + "x[" + r + "]";
      char line[256];
      std::snprintf(line, sizeof line, "%" PRIu64 " %" PRIu64 " %lld %lld %zu %zu %zu", connects, disconnects,
                    static_cast<long long>(std::chrono::nanoseconds(srv->idle_spin(0)).count()),
                    static_cast<long long>(std::chrono::nanoseconds(srv->busy(0)).count()), mi.uordblks, commit,
                    census::resident_bytes());
      write_all(reply, std::string(line) + why + "\n");
    } else if (c == 'T') {
      std::string out;
      // The T reply has one line per (origin, size) with its live block count, ended by a lone dot
      // that node_census waits for.
      for (const auto& [k, n] : census::tally())
        out += std::to_string(k.first) + " " + std::to_string(k.second) + " " + std::to_string(n) + "\n";
      write_all(reply, out + ".\n");
    }
  }
  srv->shutdown();
  _exit(0);
}

// Builds the node's configuration (a fresh random cookie secret, one worker, a free loopback port)
// and forks the node with it. It returns the address plus the pipes, pid and worker thread id that
// fork_node fills in.
ServerProc start_server(std::shared_ptr<const RealIdentity> id, const Options& o) {
  ServerConfig cfg;
  cfg.identity = std::move(id);
  cfg.served_domain = kDomain;
  cfg.cookie_secret = SecretBytes(32);
  os_random(cfg.cookie_secret.span());
  {
    // The probe socket only discovers a free UDP port on 127.0.0.1. It closes at the end of this
    // block so that the node can bind the same address.
    auto probe = open_socket(addr("127.0.0.1:0"), false);
    if (!std::holds_alternative<UniqueFd>(probe)) die("probe socket");
    cfg.bind = std::get<SocketAddr>(local_addr(std::get<UniqueFd>(probe).get()));
  }
  cfg.workers = 1;
  cfg.app = std::make_shared<AppConfig>();
  ServerProc p;
  p.addr = cfg.bind;
  // Assigning through the base reference fills the ChildNode part and keeps addr. The lambda runs
  // in the child, which never returns from serve.
  static_cast<qz::bench::ChildNode&>(p) = qz::bench::fork_node(kProg, [&](int cmd, int reply) {
    serve(std::move(cfg), cmd, reply, o.server_cpu, o.count_allocs);
  });
  return p;
}

struct NodeSample {
  double t = 0;  // seconds since the bench started
  // worker_ns is the worker thread's CPU time from schedstat; process_ticks is user plus system
  // clock ticks of the whole node process.
  uint64_t worker_ns = 0, process_ticks = 0;
  double rss_kb = 0, pss_kb = 0;
  // These are the counters from the node's S reply.
  uint64_t connects = 0, disconnects = 0, spin_ns = 0, busy_ns = 0;
  size_t glibc_heap = 0, mi_commit = 0;
  std::string reasons;
};

// Returns the number after the first line that starts with key (for example "VmRSS:", in kB), or 0
// if the file or the key is missing.
double kb_field(const std::string& path, const std::string& key) {
  std::ifstream f(path);
  for (std::string line; std::getline(f, line);)
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + key.size());
  return 0;
}

// The reference instant for every NodeSample::t and for the client phases.
const Instant kStart = Clock::now();
double since_start() { return std::chrono::duration<double>(Clock::now() - kStart).count(); }

// Gathers one sample: worker CPU and process ticks from /proc, RSS and Pss in kB, then the node's
// own S reply. The census table's resident pages are subtracted from both memory figures.
NodeSample sample(const ServerProc& p) {
  NodeSample s;
  s.t = since_start();
  const std::string base = "/proc/" + std::to_string(p.pid);
  {
    std::ifstream f(base + "/task/" + std::to_string(p.worker_tid) + "/schedstat");
    // The first schedstat field is the thread's time on the CPU, in nanoseconds.
    f >> s.worker_ns;
  }
  {
    std::ifstream f(base + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), {});
    // Fields are split after the last ')', so a command name containing spaces or parentheses
    // cannot shift them. v[0] is the state, so v[11] and v[12] are utime and stime.
    std::istringstream rest(all.substr(all.rfind(')') + 2));
    std::vector<std::string> v;
    for (std::string x; rest >> x;) v.push_back(x);
    if (v.size() > 12) s.process_ticks = std::stoull(v[11]) + std::stoull(v[12]);
  }
  s.rss_kb = kb_field(base + "/status", "VmRSS:");
  s.pss_kb = kb_field(base + "/smaps_rollup", "Pss:");
  write_all(p.cmd, "S");
  std::istringstream line(read_line(p.reply));
  size_t census_bytes = 0;
  line >> s.connects >> s.disconnects >> s.spin_ns >> s.busy_ns >> s.glibc_heap >> s.mi_commit >> census_bytes;
  // The census table is not the node's.
  s.rss_kb -= static_cast<double>(census_bytes) / 1024;
  s.pss_kb -= static_cast<double>(census_bytes) / 1024;
  // What remains of the line is the reasons list, with its leading space.
  std::getline(line, s.reasons);
  return s;
}

// Asks the node for its census and parses it back into a Tally. An empty line ends the loop as
// well as the dot.
census::Tally node_census(const ServerProc& p) {
  census::Tally t;
  write_all(p.cmd, "T");
  for (std::string line; (line = read_line(p.reply)) != ".";) {
    if (line.empty()) break;
    int o = 0;
    uint32_t size = 0;
    uint64_t n = 0;
    std::istringstream(line) >> o >> size >> n;
    t[{o, size}] = n;
  }
  return t;
}

// ---- the client side: one socket and one session per /32 ----

struct Client {
  // Waiting until begin opens the socket; Handshaking while the node's handshake runs; Connecting
  // once datagram keys exist and the QUIC connection opens; Up after it reports Connected; Lost
  // after a loss or when it finishes.
  enum class State : uint8_t { Waiting, Handshaking, Connecting, Up, Lost };
  UniqueFd fd;
  SocketAddr local;
  State state = State::Waiting;
  // hs exists only during Handshaking; enc and conn take over when the handshake completes.
  std::optional<ClientHandshake> hs;
  std::optional<DgEncryptor> enc;
  std::unique_ptr<QuicConnection> conn;
  // timer is the instant of the latest scheduled timer, the only one fire acts on. next_ping is
  // when the next stream keep-alive is due.
  Instant hs_sent{}, timer{}, next_ping{};
  uint8_t attempts = 0;  // handshakes restarted for want of an answer
};

// Counters of every client process, in memory they share with the parent.
struct Counters {
  // Client threads in every client process increment these and the parent reads them. up is a
  // gauge: it falls when an Up session is lost.
  std::atomic<size_t> up{0}, lost{0}, failed{0}, retransmits{0};
  std::atomic<uint64_t> pings{0}, dgrams_out{0}, dgrams_in{0};
  std::atomic<bool> stop{false};
  // keep_out and keep_in count only while keeping is set, which gives the keep-phase datagram
  // figures.
  std::atomic<bool> keeping{false};  // count datagrams from here on
  std::atomic<uint64_t> keep_out{0}, keep_in{0};
};
// The counters sit in a MAP_SHARED mapping used by several processes, which only works for atomics
// that need no lock.
static_assert(std::atomic<size_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

// Per-process state shared by that process's client threads: the options, the node's address, the
// client identity and the transport settings every connection uses. lost_reasons is guarded by
// lost_mu because several threads add to it.
struct Shared {
  explicit Shared(Counters& c) : n(c) {}
  Counters& n;
  const Options* o = nullptr;
  SocketAddr server;
  std::shared_ptr<const RealIdentity> id;
  TransportConfig tcfg;
  std::mutex lost_mu;
  std::map<std::string, size_t> lost_reasons;
};

// Drives a contiguous block of clients, first to first + count - 1, on one thread. It uses one
// epoll set over their sockets, one timer heap for handshake resends, connection expiries and
// keep-alives, and at most in_flight handshakes open at once.
class ClientThread {
 public:
  ClientThread(Shared& sh, size_t first, size_t count, uint64_t seed)
      : sh_(sh), first_(first), clients_(count), rng_(seed) {}

  void run() {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) die("epoll_create1");
    // 64 KiB receive and plaintext buffers, enough for any UDP payload.
    std::vector<uint8_t> buf(65536), plain(65536);
    std::vector<epoll_event> evs(256);
    while (!sh_.n.stop.load(std::memory_order_relaxed)) {
      const Instant now = Clock::now();
      while (next_ < clients_.size() && in_flight_ < sh_.o->in_flight) begin(next_++, now);
      fire(now);
      // The wait ends at the next timer, bounded to 0..50 ms, so the stop flag and new starts are
      // seen at least that often.
      int timeout_ms = 50;
      if (!timers_.empty())
        timeout_ms = static_cast<int>(std::clamp<int64_t>(
            std::chrono::ceil<std::chrono::milliseconds>(timers_.top().first - Clock::now()).count(), 0, 50));
      const int n = epoll_wait(ep_, evs.data(), static_cast<int>(evs.size()), timeout_ms);
      // Each socket's epoll data holds its client index.
      for (int k = 0; k < n; ++k) readable(evs[static_cast<size_t>(k)].data.u32, buf, plain);
    }
    close(ep_);
  }

 private:
  using Timer = std::pair<Instant, uint32_t>;
  // Orders the heap by the earliest instant, so top() is the next timer due.
  struct Later {
    bool operator()(const Timer& a, const Timer& b) const { return a.first > b.first; }
  };

  // Timers are never removed from the heap. A newer one just overwrites c.timer, and fire drops
  // any popped entry whose instant differs from it.
  void schedule(uint32_t i, Instant at) {
    clients_[i].timer = at;
    timers_.push({at, i});
  }

  void send(Client& c, std::span<const uint8_t> bytes) {
    (void)send_raw(c.fd.get(), sh_.server, bytes);
    sh_.n.dgrams_out.fetch_add(1, std::memory_order_relaxed);
    if (sh_.n.keeping.load(std::memory_order_relaxed)) sh_.n.keep_out.fetch_add(1, std::memory_order_relaxed);
  }

  // Each attempt starts a new ClientHandshake and sends its ClientInit. The previous attempt's
  // state is replaced, so only answers to the latest attempt can complete it.
  void start_handshake(Client& c, Instant now) {
    auto st = ClientHandshake::start(kDomain, sh_.id->ca_pub, sh_.id->cert, sh_.id, std::nullopt,
                                     unix_seconds_now().value_or(0));
    auto* ok = std::get_if<ClientHandshake::Started>(&st);
    if (!ok) die("client handshake start");
    c.hs.emplace(std::move(ok->hs));
    c.hs_sent = now;
    send(c, ok->client_init);
  }

  // Opens client k's own socket on its loopback address, registers it with epoll, and sends the
  // first handshake with a 1 s resend timer.
  void begin(size_t k, Instant now) {
    Client& c = clients_[k];
    auto fd = open_socket(client_addr(first_ + k), false);
    if (auto* e = std::get_if<IoError>(&fd)) die("socket for " + client_addr(first_ + k).to_string() + ": " + e->to_string());
    c.fd = std::move(std::get<UniqueFd>(fd));
    // One datagram per recv: without receive offload the node's runs of
    // equal datagrams do not arrive glued together.
    const int off = 0;
    (void)setsockopt(c.fd.get(), SOL_UDP, UDP_GRO, &off, sizeof off);
    // The local address is needed later as the connection's local endpoint.
    c.local = std::get<SocketAddr>(local_addr(c.fd.get()));
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = static_cast<uint32_t>(k);
    if (epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd.get(), &ev) != 0) die("epoll_ctl");
    c.state = Client::State::Handshaking;
    ++in_flight_;
    start_handshake(c, now);
    schedule(static_cast<uint32_t>(k), now + kRetransmit);
  }

  // Leaving Handshaking or Connecting frees an in-flight slot exactly once; going from Up to Lost
  // does not change the count.
  void end_attempt(Client& c, Client::State s) {
    if (c.state == Client::State::Handshaking || c.state == Client::State::Connecting) --in_flight_;
    c.state = s;
  }

  // Sends what the connection has, takes its events and sets its timer.
  void pump(uint32_t i, Instant now) {
    Client& c = clients_[i];
    pkts_.clear();
    c.conn->send(now, pkts_);
    // Each packet is sealed with the session's datagram keys before it is sent; a packet that
    // fails to seal is dropped.
    for (auto& p : pkts_)
      if (auto sealed = c.enc->seal(p)) send(c, *sealed);
    for (ConnEvent& ev : c.conn->take_events()) {
      if (ev.kind == ConnEventKind::Connected && c.state == Client::State::Connecting) {
        end_attempt(c, Client::State::Up);
        sh_.n.up.fetch_add(1, std::memory_order_relaxed);
        // The first keep-alive falls at a uniformly random point within one ping interval, so
        // sessions that came up together ping at spread-out times.
        std::uniform_real_distribution<double> phase(0, sh_.o->ping_s);
        c.next_ping = now + std::chrono::duration_cast<Duration>(std::chrono::duration<double>(phase(rng_)));
      } else if (ev.kind == ConnEventKind::Lost) {
        if (c.state == Client::State::Up) sh_.n.up.fetch_sub(1, std::memory_order_relaxed);
        end_attempt(c, Client::State::Lost);
        sh_.n.lost.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard<std::mutex> g(sh_.lost_mu);
        sh_.lost_reasons[ev.reason]++;
      }
    }
    // A finished connection drops its keys and connection; any later datagrams for this client are
    // ignored.
    if (c.conn->is_finished()) {
      c.conn.reset();
      c.enc.reset();
      if (c.state != Client::State::Lost) end_attempt(c, Client::State::Lost);
      return;
    }
    std::optional<Instant> at = c.conn->expiry();
    // With stream pings, the timer is the earlier of the connection's expiry and the next ping.
    // Example: an expiry 30 s away and a ping 7 s away give a timer in 7 s.
    if (c.state == Client::State::Up && !sh_.o->transport_ping && (!at || c.next_ping < *at)) at = c.next_ping;
    // Rescheduling only when the instant changes keeps pump from pushing a duplicate heap entry on
    // every call.
    if (at && *at != c.timer) schedule(i, *at);
  }

  void fire(Instant now) {
    while (!timers_.empty() && timers_.top().first <= now) {
      const auto [at, i] = timers_.top();
      timers_.pop();
      Client& c = clients_[i];
      if (at != c.timer) continue;  // replaced by a later one
      if (c.state == Client::State::Handshaking) {
        // No answer in time: a new attempt after 1 s, then 2, 4 ... 64 s
        // (as the endpoint's client handshakes do).
        sh_.n.retransmits.fetch_add(1, std::memory_order_relaxed);
        start_handshake(c, now);
        // attempts runs 1 to 6, so after the first resend at 1 s the next ones follow after 2, 4,
        // 8, 16 and 32 s, then every 64 s.
        c.attempts = static_cast<uint8_t>(std::min(c.attempts + 1, 6));
        schedule(i, now + kRetransmit * (1 << c.attempts));
        continue;
      }
      // Lost clients have no connection, and their leftover timers are ignored.
      if (!c.conn) continue;
      if (c.state == Client::State::Up && !sh_.o->transport_ping && now >= c.next_ping) {
        // If no stream opens, no ping is sent this time, but next_ping still advances.
        if (auto id = c.conn->open_bidi()) {
          c.conn->stop_sending(*id, 0);
          c.conn->reset_stream(*id, 0);
          sh_.n.pings.fetch_add(1, std::memory_order_relaxed);
        }
        // Adding the interval to the old time instead of to now keeps each session's random phase,
        // so timers that fire late do not drift.
        c.next_ping += std::chrono::duration_cast<Duration>(std::chrono::duration<double>(sh_.o->ping_s));
      }
      if (auto exp = c.conn->expiry(); exp && *exp <= now) c.conn->handle_expiry(now);
      pump(i, now);
    }
  }

  // Drains the socket with non-blocking recv until it would block. While Handshaking each datagram
  // goes to the handshake; otherwise it is opened with the session keys and fed to the connection.
  void readable(uint32_t i, std::vector<uint8_t>& buf, std::vector<uint8_t>& plain) {
    Client& c = clients_[i];
    for (;;) {
      const ssize_t n = recv(c.fd.get(), buf.data(), buf.size(), MSG_DONTWAIT);
      if (n < 0) break;
      sh_.n.dgrams_in.fetch_add(1, std::memory_order_relaxed);
      if (sh_.n.keeping.load(std::memory_order_relaxed)) sh_.n.keep_in.fetch_add(1, std::memory_order_relaxed);
      const std::span<const uint8_t> dg(buf.data(), static_cast<size_t>(n));
      const Instant now = Clock::now();
      if (c.state == Client::State::Handshaking) {
        ClientStep step = c.hs->on_datagram(dg, unix_seconds_now().value_or(0), now);
        if (auto* s = std::get_if<ClientSend>(&step)) {
          for (auto& d : s->datagrams) send(c, d);
          // A reply from the handshake pushes the resend timer back to 1 s from now.
          if (!s->datagrams.empty()) schedule(i, now + kRetransmit);
        } else if (auto* est = std::get_if<ClientEstablished>(&step)) {
          c.enc.emplace(std::move(est->enc));
          c.hs.reset();
          // The QUIC connection starts only once the datagram keys exist; pump then sends its
          // first packets and sets its timer.
          c.conn = QuicConnection::connect(c.local, sh_.server, sh_.tcfg, now);
          if (!c.conn) die("QuicConnection::connect");
          c.state = Client::State::Connecting;
          pump(i, now);
        }
        continue;
      }
      // A datagram shorter than the datagram overhead cannot hold a sealed packet; the plaintext
      // length is the datagram size less that overhead.
      if (!c.conn || dg.size() < kDgOverhead) continue;
      const size_t len = dg.size() - kDgOverhead;
      // Datagrams that fail to open are dropped without touching the connection.
      if (c.enc->open(dg, now, std::span<uint8_t>(plain.data(), len)) != DgOpenError::Ok) continue;
      c.conn->recv(std::span<const uint8_t>(plain.data(), len), now);
      pump(i, now);
    }
  }

  Shared& sh_;
  size_t first_;
  std::vector<Client> clients_;
  std::mt19937_64 rng_;
  int ep_ = -1;
  // next_ is the next client to begin; in_flight_ counts those handshaking or connecting.
  size_t next_ = 0, in_flight_ = 0;
  std::priority_queue<Timer, std::vector<Timer>, Later> timers_;
  // pump reuses this for each connection's outgoing packets instead of making a new vector per
  // call.
  std::vector<std::vector<uint8_t>> pkts_;
};

// One socket per session: the soft descriptor limit goes up to the hard
// one (or to need, where the process may raise that); more sessions than a
// process may hold are spread over several client processes.
void raise_fd_limit(size_t need) {
  // First tries setting both soft and hard limits to max(hard, need), which needs privilege when
  // need exceeds the hard limit. Failing that it settles for soft equal to hard, and ends the run
  // only if even that fails. main sizes the client processes by the resulting soft limit.
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  rlimit want = r;
  want.rlim_cur = want.rlim_max = std::max<rlim_t>(r.rlim_max, need);
  if (setrlimit(RLIMIT_NOFILE, &want) == 0) return;
  r.rlim_cur = r.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &r) != 0) die(std::string("setrlimit(RLIMIT_NOFILE): ") + std::strerror(errno));
}

// Prints the node's heap change between two tallies, per session: bytes and blocks per origin,
// then up to 40 (origin, size) rows ordered by absolute bytes. Bytes are requested size times
// block count, so a size whose count fell subtracts.
void print_census(const census::Tally& before, const census::Tally& after, size_t sessions) {
  struct Row {
    int origin;
    uint32_t size;
    int64_t blocks;
  };
  std::vector<Row> rows;
  int64_t by_origin[census::kOrigins] = {}, blocks_by_origin[census::kOrigins] = {};
  for (const auto& [k, n] : after) {
    auto b = before.find(k);
    // Example: 30,000 blocks of 96 B before and 50,000 after gives +20,000 blocks and 1,920,000
    // bytes; over 10,000 sessions this prints 2.00 blocks and 192.0 bytes.
    const int64_t d = static_cast<int64_t>(n) - static_cast<int64_t>(b == before.end() ? 0 : b->second);
    if (d == 0) continue;
    rows.push_back({k.first, k.second, d});
    by_origin[k.first] += d * static_cast<int64_t>(k.second);
    blocks_by_origin[k.first] += d;
  }
  // Keys present before but missing after count as all of their blocks freed.
  for (const auto& [k, n] : before)
    if (!after.count(k)) {
      rows.push_back({k.first, k.second, -static_cast<int64_t>(n)});
      by_origin[k.first] -= static_cast<int64_t>(n) * k.second;
      blocks_by_origin[k.first] -= static_cast<int64_t>(n);
    }
  const double n = static_cast<double>(sessions);
  int64_t total = 0;
  std::printf("census: heap blocks the node holds per session (requested bytes, allocator overhead not included)\n");
  for (int o = 0; o < census::kOrigins; ++o) {
    total += by_origin[o];
    std::printf("  %-20s %9.1f bytes in %6.2f blocks\n", census::kOriginName[o], static_cast<double>(by_origin[o]) / n,
                static_cast<double>(blocks_by_origin[o]) / n);
  }
  std::printf("  %-20s %9.1f bytes\n", "total", static_cast<double>(total) / n);
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return std::llabs(a.blocks * a.size) > std::llabs(b.blocks * b.size);
  });
  std::printf("  largest (origin, block size: blocks per session, bytes per session):\n");
  // Rows under 0.01 blocks per session are skipped but still take one of the 40 places.
  for (size_t k = 0; k < rows.size() && k < 40; ++k) {
    const Row& r = rows[k];
    const double per = static_cast<double>(r.blocks) / n;
    if (std::fabs(per) < 0.01) continue;
    std::printf("    %-20s %7u B: %6.2f blocks, %9.1f bytes\n", census::kOriginName[r.origin], r.size, per,
                per * r.size);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before any OpenSSL allocation, hence first in main. The hooks are set even without
  // --count-allocs, because add does nothing while the census is off.
  if (CRYPTO_set_mem_functions(census::crypto_malloc, census::crypto_realloc, census::crypto_free) != 1)
    die("OpenSSL allocated before main: its blocks would count as other malloc");
  const Options o = parse(argc, argv);
  // A write to a dead child's pipe then fails with an error instead of killing the bench.
  signal(SIGPIPE, SIG_IGN);
  // One socket per session plus headroom for everything else.
  raise_fd_limit(o.sessions + 4096);

  // A fresh CA signs both identities; the client gets its own certificate under a different
  // domain.
  auto ca_kp = mldsa87_generate();
  auto ca = *MlDsa87SigningKey::from_expanded(ca_kp->secret_key.span());
  auto server_id = identity(ca, ca_kp->public_key, kDomain);
  auto client_id = identity(ca, ca_kp->public_key, kClientDomain);

  ServerProc srv = start_server(server_id, o);
  std::printf("%s: node %s (pid %d), worker tid %d on cpu %d; %zu sessions from %d client threads, %zu handshakes "
              "in flight each; keep-alive %s every %.0f s\n",
              kProg, srv.addr.to_string().c_str(), srv.pid, srv.worker_tid, o.server_cpu, o.sessions,
              o.client_threads, o.in_flight,
              o.transport_ping ? "transport PING" : "stream (open, RESET_STREAM + STOP_SENDING)", o.ping_s);
  std::printf("  sizes: Endpoint::Session %zu B, Endpoint::PeerEntry %zu B, DgEncryptor %zu B, SocketAddr %zu B, "
              "TransportConfig %zu B\n",
              sizeof(Endpoint::Session), sizeof(Endpoint::PeerEntry), sizeof(DgEncryptor), sizeof(SocketAddr),
              sizeof(TransportConfig));
  std::fflush(stdout);

  // Reference: the same worker with no sessions at all.
  std::this_thread::sleep_for(1s);
  // Reference window: 1 s to settle, then 10 s of the worker with no sessions.
  const NodeSample idle0 = sample(srv);
  std::this_thread::sleep_for(10s);
  const NodeSample idle1 = sample(srv);
  // Worker CPU seconds per wall-clock second, a fraction of one core that is printed as a percent.
  const double idle_cpu = static_cast<double>(idle1.worker_ns - idle0.worker_ns) / 1e9 / (idle1.t - idle0.t);
  const census::Tally census0 = o.count_allocs ? node_census(srv) : census::Tally{};
  std::printf("reference, no sessions: RSS %.1f MB, worker CPU %.3f%% of a core over %.0f s\n", idle1.rss_kb / 1024,
              idle_cpu * 100, idle1.t - idle0.t);

  // Client processes, each within the descriptor limit (one socket per
  // session), with their threads; the counters live in shared memory.
  void* mem = mmap(nullptr, sizeof(Counters), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) die("mmap");
  // Constructed in place in memory shared with the forked client processes, so their updates are
  // visible to the parent.
  Counters& ctr = *new (mem) Counters();
  rlimit lim{};
  getrlimit(RLIMIT_NOFILE, &lim);
  // Each client process gets up to its soft limit less 512 spare descriptors. Example: 10,000
  // sessions at a 4096 limit gives 3584 per process and 3 processes of 3584, 3584 and 2832
  // sessions.
  const size_t per_proc = std::min<size_t>(o.sessions, static_cast<size_t>(lim.rlim_cur) - 512);
  const size_t procs = (o.sessions + per_proc - 1) / per_proc;
  // With more than one process, each process runs a single thread.
  const int threads_each = procs > 1 ? 1 : o.client_threads;
  std::vector<pid_t> clients;
  std::fflush(stdout);  // or the children print it again
  const double t_setup = since_start();
  for (size_t p = 0; p < procs; ++p) {
    const size_t first = p * per_proc, count = std::min(per_proc, o.sessions - first);
    const pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
      // Closing the node pipes in each client leaves only the parent's ends open, so the node sees
      // the pipe close when the parent closes srv.cmd at the end.
      close(srv.cmd);
      close(srv.reply);
      Shared sh(ctr);
      sh.o = &o;
      sh.server = srv.addr;
      sh.id = client_id;
      if (o.transport_ping)
        set_keep_alive(sh.tcfg, std::chrono::duration_cast<Duration>(std::chrono::duration<double>(o.ping_s)));
      std::vector<std::unique_ptr<ClientThread>> workers;
      std::vector<std::thread> threads;
      // Threads split the block evenly, rounded up; a thread whose start lies past the end is not
      // created.
      const size_t per = (count + static_cast<size_t>(threads_each) - 1) / static_cast<size_t>(threads_each);
      for (int t = 0; t < threads_each; ++t) {
        const size_t f = static_cast<size_t>(t) * per;
        if (f >= count) break;
        // Seeds differ per process and per thread, so keep-alive phases differ between threads.
        workers.push_back(
            std::make_unique<ClientThread>(sh, first + f, std::min(per, count - f), 1000 + p * 64 + static_cast<size_t>(t)));
      }
      for (auto& w : workers) threads.emplace_back([&w] { w->run(); });
      for (auto& t : threads) t.join();
      for (const auto& [r, c] : sh.lost_reasons) std::printf("  client lost %zu: %s\n", c, r.c_str());
      std::fflush(stdout);
      // _exit skips the atexit handlers and the stdio buffers copied from the parent at fork.
      _exit(0);
    }
    clients.push_back(pid);
  }
  std::printf("  %zu client process(es) of up to %zu sessions, %d thread(s) each\n", procs, per_proc, threads_each);
  auto client_rss_mb = [&] {
    double kb = 0;
    for (pid_t c : clients) kb += kb_field("/proc/" + std::to_string(c) + "/status", "VmRSS:");
    return kb / 1024;
  };
  // Summed user plus system CPU of all client processes, in seconds.
  auto client_cpu = [&] {
    double ticks = 0;
    for (pid_t c : clients) {
      std::ifstream f("/proc/" + std::to_string(c) + "/stat");
      std::string all((std::istreambuf_iterator<char>(f)), {});
      if (all.empty()) continue;
      std::istringstream rest(all.substr(all.rfind(')') + 2));
      std::vector<std::string> v;
      for (std::string x; rest >> x;) v.push_back(x);
      if (v.size() > 12) ticks += std::stod(v[11]) + std::stod(v[12]);
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  };
  const double client_rss0 = 0;

  // Establishing, with progress.
  size_t last_up = 0;
  double last_t = t_setup, stalled_since = t_setup;
  // Reports progress every 5 s. The loop ends when every session is up or lost, or when the up
  // count has not grown for 60 s.
  for (;;) {
    std::this_thread::sleep_for(5s);
    const size_t up = ctr.up.load(), lost = ctr.lost.load();
    const double t = since_start();
    // The rate is clamped at zero when up has fallen since the last report.
    std::printf("  [%6.1f s] %zu of %zu up (%.0f/s), %zu lost, %zu handshakes resent; client RSS %.0f MB\n",
                t - t_setup, up, o.sessions, static_cast<double>(up - std::min(up, last_up)) / (t - last_t), lost,
                ctr.retransmits.load(), client_rss_mb());
    std::fflush(stdout);
    if (up + lost >= o.sessions) break;
    if (up > last_up) stalled_since = t;
    if (t - stalled_since > 60) {
      std::printf("  no progress for 60 s: going on with %zu sessions\n", up);
      break;
    }
    last_up = up;
    last_t = t;
  }
  const double setup_s = since_start() - t_setup;
  const double client_setup_cpu = client_cpu();
  const size_t established = ctr.up.load();
  std::printf("established %zu sessions in %.1f s (%.0f/s); client side CPU %.1f s (%.2f ms per session), client "
              "RSS %.0f MB (%.1f KB per session)\n",
              established, setup_s, static_cast<double>(established) / setup_s, client_setup_cpu,
              established ? client_setup_cpu * 1e3 / static_cast<double>(established) : 0.0, client_rss_mb() - client_rss0,
              established ? (client_rss_mb() - client_rss0) * 1024 / static_cast<double>(established) : 0.0);

  // Settle (the last handshakes' leftovers age out), then keep.
  std::this_thread::sleep_for(2s);
  // The keep phase starts at this sample; its census and ping count are the baselines for the keep
  // figures.
  const NodeSample k0 = sample(srv);
  const census::Tally census1 = o.count_allocs ? node_census(srv) : census::Tally{};
  const uint64_t pings0 = ctr.pings.load();
  ctr.keep_out = 0;
  ctr.keep_in = 0;
  // From here on, each client thread also counts its datagrams in keep_out and keep_in.
  ctr.keeping = true;
  const double client_keep_cpu0 = client_cpu();
  std::vector<NodeSample> windows{k0};
  const double keep_end = k0.t + o.keep_s;
  while (since_start() < keep_end) {
    // Windows last at most 10 s, and the last one is shortened to end at keep_end.
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(10.0, keep_end - since_start())));
    const NodeSample s = sample(srv);
    const NodeSample& prev = windows.back();
    // Dividing ns by 1e7 gives percent of a core: 2e8 ns over 10 s prints 2.00%.
    std::printf("  [keep %5.1f s] worker CPU %.2f%% of a core, node RSS %.1f MB, %zu up, %zu lost\n", s.t - k0.t,
                static_cast<double>(s.worker_ns - prev.worker_ns) / 1e7 / (s.t - prev.t), s.rss_kb / 1024,
                ctr.up.load(), ctr.lost.load());
    std::fflush(stdout);
    windows.push_back(s);
  }
  ctr.keeping = false;
  const NodeSample k1 = windows.back();
  const double keep_s = k1.t - k0.t;
  const double client_keep_cpu = client_cpu() - client_keep_cpu0;
  const uint64_t pings = ctr.pings.load() - pings0;

  // Figures.
  const double n = static_cast<double>(std::max<size_t>(1, established));
  const double rss_growth = (k0.rss_kb - idle1.rss_kb) * 1024;
  const double rss_growth_end = (k1.rss_kb - idle1.rss_kb) * 1024;
  // Adds glibc's change in bytes in use to mimalloc's change in commit, from the idle reference to
  // the start of keeping.
  const double heap_growth = static_cast<double>(k0.glibc_heap - idle1.glibc_heap) +
                             static_cast<double>(k0.mi_commit) - static_cast<double>(idle1.mi_commit);
  const double worker_cpu = static_cast<double>(k1.worker_ns - k0.worker_ns) / 1e9 / keep_s;
  const double spin = static_cast<double>(k1.spin_ns - k0.spin_ns) / 1e9 / keep_s;
  const double process_cpu =
      static_cast<double>(k1.process_ticks - k0.process_ticks) / static_cast<double>(sysconf(_SC_CLK_TCK)) / keep_s;
  // Named from the node's side: what the clients sent is what the node received, and the reverse.
  const double dg_in = static_cast<double>(ctr.keep_out.load()) / keep_s;
  const double dg_out = static_cast<double>(ctr.keep_in.load()) / keep_s;
  std::printf("\nsessions: %zu established of %zu, %zu up at the end, %zu lost (node saw %" PRIu64
              " connects, %" PRIu64 " disconnects%s)\n",
              established, o.sessions, ctr.up.load(), ctr.lost.load(), k1.connects, k1.disconnects, k1.reasons.c_str());
  std::printf("node RSS: %.1f MB with no sessions, %.1f MB with them (Pss %.1f MB), %.1f MB after keeping %.0f s\n",
              idle1.rss_kb / 1024, k0.rss_kb / 1024, k0.pss_kb / 1024, k1.rss_kb / 1024, keep_s);
  std::printf("RSS growth: %.1f MB = %.0f bytes per session (%.0f after keeping); heap growth (glibc in use + "
              "mimalloc commit) %.0f bytes per session\n",
              rss_growth / 1048576, rss_growth / n, rss_growth_end / n, heap_growth / n);
  // The larger per-session RSS growth times 100,000, plus the idle RSS. Example: 8,000 bytes per
  // session and 20 MB idle give about 0.77 GiB, so the 2 GiB target prints met.
  const double proj = std::max(rss_growth, rss_growth_end) / n * 100000 + idle1.rss_kb * 1024;
  std::printf("projected for 100,000 sessions: %.2f GiB (target 2 GiB: %s)\n", proj / 1073741824.0,
              proj <= 2.0 * 1073741824.0 ? "met" : "MISSED");
  std::printf("worker CPU while keeping them: %.2f%% of a core (%.2f%% of it idle spinning after activity), against "
              "%.3f%% idle with no sessions; whole node process %.2f%% (target 10%%: %s)\n",
              worker_cpu * 100, spin * 100, idle_cpu * 100, process_cpu * 100,
              worker_cpu <= 0.10 ? "met" : "MISSED");
  if (o.transport_ping)
    std::printf("keep-alive: the transport's PINGs");
  else
    std::printf("keep-alive: %" PRIu64 " streams opened and reset", pings);
  // The last figure is worker CPU above the idle reference, divided by datagrams received per
  // second, expressed in microseconds per datagram.
  std::printf(" in %.0f s; node received %.0f datagrams/s and sent %.0f/s (%.1f and %.1f per session per ping "
              "interval); %.1f us of worker CPU per datagram received\n",
              keep_s, dg_in, dg_out, dg_in * o.ping_s / n, dg_out * o.ping_s / n,
              dg_in > 0 ? (worker_cpu - idle_cpu) * 1e6 / dg_in : 0.0);
  std::printf("client side while keeping: %.2f%% of a core\n", client_keep_cpu / keep_s * 100);
  if (o.count_allocs) {
    print_census(census0, census1, established);
    std::printf("census while keeping (blocks the node gained per session from the end of set-up to the end):\n");
    print_census(census1, node_census(srv), established);
  }
  std::fflush(stdout);

  // Stops the client threads and reaps their processes, then closes the command pipe so that serve
  // sees it close, shuts the node down and exits.
  ctr.stop = true;
  for (pid_t c : clients) waitpid(c, nullptr, 0);
  close(srv.cmd);
  int status = 0;
  waitpid(srv.pid, &status, 0);
  // Returns 0 once the run completes; missed targets only show in the output.
  return 0;
}
