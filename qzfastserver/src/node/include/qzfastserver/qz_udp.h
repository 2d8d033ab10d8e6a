// Datagram I/O of one node (a worker or the owner): IPv6 dual-stack UDP
// sockets, batched receive into one preallocated arena with receive-offload
// splitting, batched and segmentation-offloaded sends with a bounded queue
// of datagrams the kernel could not take, and the idle wait. Everything is
// non-blocking and belongs to the node's thread.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "qzfastserver/qz_net.h"

namespace qz {

inline constexpr size_t kBatch = 64;
inline constexpr size_t kSlotSize = 65535;
inline constexpr size_t kMaxPendingTransmits = 1024;
// Receive batches per socket in one step: a flood cannot keep a node from
// its timers, its transmits and its owner; the rest waits in the kernel
// for the next step.
inline constexpr size_t kRecvBatchesPerStep = 16;
inline constexpr int kSocketBufferBytes = 16 * 1024 * 1024;

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~UniqueFd() { reset(); }
  void reset();
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// One outgoing datagram; segment_size > 0 marks bytes that are already a
// run of equal segments for the kernel to split.
struct Transmit {
  SocketAddr dst;
  uint8_t ecn = 0;
  size_t segment_size = 0;
  std::vector<uint8_t> bytes;
};

// Datagrams written in place for one transmit step: back to back in one
// arena that keeps its room from step to step, grouped as they are appended
// into runs of equal-sized datagrams to one destination (a shorter one ends
// its run as the last), each of at most min(kBatch, 65535 / size)
// datagrams: one segmentation-offload send per run.
class SendBatch {
 public:
  struct Run {
    SocketAddr dst;
    size_t offset = 0;   // of its first datagram in the arena
    size_t count = 0;
    size_t segment = 0;  // size of each datagram but the last
    size_t bytes = 0;    // of all of them
    bool closed = false; // a shorter datagram ended it
  };
  // n writable bytes at the arena's end; valid until the next reserve.
  std::span<uint8_t> reserve(size_t n);
  // The len bytes written at the arena's end (within the last reserve) are
  // a datagram to dst.
  void commit(const SocketAddr& dst, size_t len);
  std::span<const uint8_t> bytes(const Run& r) const { return {arena_.data() + r.offset, r.bytes}; }
  std::span<const uint8_t> datagram(const Run& r, size_t i) const {
    const size_t off = i * r.segment;
    return {arena_.data() + r.offset + off, std::min(r.segment, r.bytes - off)};
  }
  const std::vector<Run>& runs() const { return runs_; }
  bool empty() const { return runs_.empty(); }
  size_t datagrams() const { return datagrams_; }
  void clear() {
    runs_.clear();
    used_ = 0;
    datagrams_ = 0;
  }

 private:
  std::vector<uint8_t> arena_;  // its size is its room; used_ bytes hold datagrams
  size_t used_ = 0;
  std::vector<Run> runs_;
  size_t datagrams_ = 0;
};

// What the I/O layer drives: the endpoint of the node.
class DatagramEndpoint {
 public:
  virtual ~DatagramEndpoint() = default;
  // bytes are valid only during the call.
  virtual void handle_datagram(const SocketAddr& src, std::span<const uint8_t> bytes,
                               std::optional<uint64_t> unix_seconds, Instant now, bool from_egress) = 0;
  // The form the I/O layer calls, on bytes in its receive arena that the
  // endpoint may change during the call (to open them where they lie).
  virtual void handle_datagram_in_place(const SocketAddr& src, std::span<uint8_t> bytes,
                                        std::optional<uint64_t> unix_seconds, Instant now, bool from_egress) {
    handle_datagram(src, bytes, unix_seconds, now, from_egress);
  }
  // A message the kernel's receive offload made of segments of stride bytes
  // (the last may be shorter), each a datagram from src, in the receive
  // arena as above. By default each goes to handle_datagram_in_place.
  virtual void handle_segments_in_place(const SocketAddr& src, std::span<uint8_t> bytes, size_t stride,
                                        std::optional<uint64_t> unix_seconds, Instant now, bool from_egress) {
    for (size_t off = 0; off < bytes.size(); off += stride)
      handle_datagram_in_place(src, bytes.subspan(off, std::min(stride, bytes.size() - off)), unix_seconds, now,
                               from_egress);
  }
  // Appends everything the endpoint wants to send now.
  virtual void poll_transmits(Instant now, std::vector<Transmit>& out) = 0;
  // The form the I/O layer calls: datagrams written in place go to batch,
  // the others to out (sent first). By default all go to out.
  virtual void poll_batch(Instant now, SendBatch& batch, std::vector<Transmit>& out) {
    (void)batch;
    poll_transmits(now, out);
  }
  virtual bool uses_egress(const SocketAddr& dst) const = 0;
  virtual std::optional<Instant> next_deadline() const = 0;
  // False when the endpoint can take no more work this step: the I/O layer
  // reads no further batch and leaves the rest in the kernel.
  virtual bool takes_more() const { return true; }
};

// Opens an IPv6 dual-stack UDP socket bound to addr (IPv4 as mapped),
// non-blocking, with 16 MiB buffers and receive offload where offered.
std::variant<UniqueFd, IoError> open_socket(const SocketAddr& addr, bool reuse);
std::variant<SocketAddr, IoError> local_addr(int fd);

// One datagram with MSG_NOSIGNAL to dst (IPv4 as mapped).
std::optional<IoError> send_raw(int fd, const SocketAddr& dst, std::span<const uint8_t> bytes);

// One sendmsg of bytes to dst that the kernel splits into segments of
// `segment` bytes: 0, or the errno.
int send_segmented(int fd, const SocketAddr& dst, std::span<const uint8_t> bytes, size_t segment);

// The kernel's receive-offload segment size s splits a message of len bytes
// into segments of min(s, len) (a length of 0 counts as 1); 0 = no offload.
size_t gro_stride(size_t len, int segment_size);

// A group of consecutive transmits sent by one system call: either a
// segmentation-offload run (first, count, segment) or single datagrams.
struct SendRun {
  size_t first;
  size_t count;
  size_t segment;  // 0 for a batch of single datagrams
};
// Splits a list into runs: equal-sized datagrams to one destination (the
// last may be shorter) form one run of at most min(64, 65535 / size).
std::vector<SendRun> plan_runs(const std::vector<Transmit>& list, bool offload);

struct IoStats {
  uint64_t recv_calls[2] = {0, 0};  // per socket: listening, egress
  // Steps that left a socket unread because its batches were spent or the
  // endpoint took no more.
  uint64_t recv_budget_spent = 0;
  uint64_t datagrams_in = 0;
  uint64_t sendmmsg_calls = 0;
  uint64_t segment_sends = 0;  // sendmsg with UDP_SEGMENT
  uint64_t datagrams_out = 0;
  uint64_t dropped_pending = 0;
  // Datagrams the kernel refused for their destination (a firewall rule, no
  // route, a broadcast address) or lost with a failing socket; the rest of
  // the step is sent all the same.
  uint64_t send_failures = 0;
  int last_send_error = 0;  // errno of the latest of them
};

struct IoStep {
  bool activity = false;
  // A socket still held datagrams when the receive budget was spent: the
  // caller should step again without waiting.
  bool more = false;
  std::optional<IoError> error;
};

class NodeIo {
 public:
  NodeIo(UniqueFd listen, UniqueFd egress);
  ~NodeIo();
  NodeIo(const NodeIo&) = delete;
  NodeIo& operator=(const NodeIo&) = delete;

  // Reads the waiting datagrams of both sockets into the endpoint, at most
  // kRecvBatchesPerStep batches from each and none once the endpoint takes
  // no more (`more` when either cut it short).
  IoStep receive_all(DatagramEndpoint& ep, Instant now, std::optional<uint64_t> unix_seconds);
  // Sends the pending queue, then what the endpoint has now (its batch
  // straight from the batch's arena, each run in one segmentation-offload
  // send where offered). A datagram the
  // kernel refuses for its destination is dropped and counted
  // (send_failures); the others are sent. What the kernel cannot take now
  // waits in the pending queue. An error is reported only when a socket
  // itself fails; the other socket still sends.
  IoStep transmit(DatagramEndpoint& ep, Instant now);
  // Sleeps until readable, the endpoint's next deadline or the timeout.
  std::optional<IoError> wait_readable(const DatagramEndpoint& ep, Duration timeout, Instant now);

  int listen_fd() const { return listen_.get(); }
  int egress_fd() const { return egress_.get(); }
  size_t pending() const { return pending_.size(); }
  const IoStats& stats() const { return stats_; }

 private:
  IoStep receive_socket(DatagramEndpoint& ep, int which, Instant now, std::optional<uint64_t> unix_seconds);
  // done: index of the first transmit not handed to the kernel (all
  // before it were sent or dropped for their destination).
  struct SendResult {
    size_t done;
    std::optional<IoError> error;  // the socket failed
  };
  // Sends list in order, stopping when the kernel is full or the socket fails.
  SendResult send_list(int fd, const std::vector<Transmit>& list);
  template <class Get>
  SendResult send_each(int fd, size_t first, size_t end, Get get);
  SendResult send_singles(int fd, const std::vector<Transmit>& list, size_t first, size_t count);
  SendResult send_segments(int fd, const std::vector<Transmit>& list, const SendRun& run);
  SendResult send_split(int fd, const std::vector<Transmit>& list, size_t index, uint64_t before);
  void note_failed(int err, size_t datagrams);

  // One datagram of the batch, or of a run sent one by one.
  struct View {
    const SocketAddr* dst;
    std::span<const uint8_t> bytes;
  };
  // Sends the batch's runs on_socket[r] == which, in order. Whatever the
  // kernel could not take (from the first datagram it refused for being
  // full) is copied to unsent; a failing socket loses the rest.
  std::optional<IoError> send_batch(int fd, int which, std::vector<Transmit>& unsent);
  SendResult send_views(int fd, size_t first);
  // Copies runs [from_run, end) of socket which to unsent, starting at
  // datagram from_dg of the first.
  void keep_batch(int which, size_t from_run, size_t from_dg, std::vector<Transmit>& unsent);
  size_t batch_datagrams(int which, size_t from_run) const;

  // The receive headers point into the arena once and for all; after a
  // batch only the fields the kernel wrote are reset.
  struct RecvHeaders;
  void reset_headers(size_t used);

  UniqueFd listen_, egress_;
  std::unique_ptr<uint8_t[]> arena_;
  std::unique_ptr<RecvHeaders> hdrs_;
  std::deque<Transmit> pending_;
  std::vector<uint8_t> gso_buf_;  // one segmentation run, copied together
  SendBatch batch_;
  std::vector<uint8_t> run_socket_;  // per batch run: 0 listening, 1 egress
  std::vector<View> views_;          // singles of the batch being sent
  bool offload_ = true;
  IoStats stats_;
};

}  // namespace qz
