// Batched UDP I/O with receive and segmentation offload.
#include "qzfastserver/qz_udp.h"

#include <fcntl.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#ifndef UDP_SEGMENT
// Fallback values used only when the system headers do not define these constants.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif
#ifndef SOL_UDP
#define SOL_UDP 17
#endif

namespace qz {

// Closes a held descriptor and marks the wrapper empty, so a second reset closes nothing.
void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Opens a non-blocking dual-stack UDP socket bound to addr; any failure up to FIONBIO returns the
// errno, and the UniqueFd closes the half-made socket as it goes out of scope.
std::variant<UniqueFd, IoError> open_socket(const SocketAddr& addr, bool reuse) {
  UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return IoError{errno};
  int zero = 0, one = 1;
  // With V6ONLY off, IPv4 peers are reached as mapped IPv6 addresses through this one socket.
  if (::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) < 0) return IoError{errno};
  if (reuse) {
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) < 0) return IoError{errno};
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) < 0) return IoError{errno};
  }
  // Flow info is cleared before binding, and for an IPv4 address the scope id is zeroed as it has
  // no meaning there.
  sockaddr_in6 a = addr.to_v6();
  a.sin6_flowinfo = 0;
  if (addr.is_v4()) a.sin6_scope_id = 0;
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&a), sizeof a) < 0) return IoError{errno};
  // Non-blocking, so a full send buffer returns EAGAIN instead of stalling the step. If the GRO
  // option below fails, received buffers carry no segment size and each is handled as one
  // datagram.
  if (::ioctl(fd.get(), FIONBIO, &one) < 0) return IoError{errno};
  // Best effort: the kernel caps these at its own limits.
  int buf = kSocketBufferBytes;
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  (void)::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  (void)::setsockopt(fd.get(), SOL_UDP, UDP_GRO, &one, sizeof one);
  return fd;
}

// Reads back the address the socket is bound to; a family SocketAddr cannot represent gives
// EAFNOSUPPORT.
std::variant<SocketAddr, IoError> local_addr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) < 0) return IoError{errno};
  auto a = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  if (!a) return IoError{EAFNOSUPPORT};
  return *a;
}

// Sends one datagram; MSG_NOSIGNAL keeps a send failure from raising SIGPIPE, and the errno comes
// back as the error.
std::optional<IoError> send_raw(int fd, const SocketAddr& dst, std::span<const uint8_t> bytes) {
  sockaddr_in6 a = dst.to_v6();
  ssize_t r = ::sendto(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  if (r < 0) return IoError{errno};
  return std::nullopt;
}

// Hands the kernel one buffer with a UDP_SEGMENT control message, so it goes out as datagrams of
// segment bytes with the last possibly shorter; returns 0 or the errno.
int send_segmented(int fd, const SocketAddr& dst, std::span<const uint8_t> bytes, size_t segment) {
  sockaddr_in6 a = dst.to_v6();
  iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  // Room for exactly one control message carrying a 16-bit value, aligned as cmsghdr needs and
  // zeroed so padding is clean.
  alignas(cmsghdr) uint8_t cbuf[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr h{};
  h.msg_name = &a;
  h.msg_namelen = sizeof a;
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  h.msg_control = cbuf;
  h.msg_controllen = sizeof cbuf;
  cmsghdr* c = CMSG_FIRSTHDR(&h);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  // The segment size is carried as 16 bits, so callers keep it at or below 65535.
  const auto seg = static_cast<uint16_t>(segment);
  std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
  return ::sendmsg(fd, &h, MSG_NOSIGNAL) >= 0 ? 0 : errno;
}

// Size of each datagram inside a received buffer: without a GRO size the whole buffer is one
// datagram, otherwise the segment size capped at len and at least 1 so the caller's division never
// divides by zero. Example: len 3000, gro 1200 gives 1200, read as 1200, 1200 and 600; len 0 gives
// 1.
size_t gro_stride(size_t len, int segment_size) {
  if (segment_size < 1) return len;
  return std::min(static_cast<size_t>(segment_size), std::max<size_t>(len, 1));
}

// Splits the list, in order and without gaps, into runs of {first, count, segment}: a
// pre-segmented transmit alone, consecutive plain transmits of one length to one destination
// (optionally ending in one shorter) as a segment run, and everything else as batches of singles.
std::vector<SendRun> plan_runs(const std::vector<Transmit>& list, bool offload) {
  std::vector<SendRun> runs;
  size_t i = 0;
  const size_t n = list.size();
  while (i < n) {
    const Transmit& t = list[i];
    const size_t len = t.bytes.size();
    // With offload off, no transmit is split or joined into a segment run here; it falls through
    // as a single.
    if (t.segment_size > 0 && len > t.segment_size && offload) {  // already a segment run
      runs.push_back({i, 1, t.segment_size});
      ++i;
      continue;
    }
    size_t count = 1;
    if (offload && t.segment_size == 0 && len > 0 && len < 65536) {
      // A run stays within 65535 bytes and kBatch datagrams: 1200-byte datagrams allow at most 54
      // segments.
      const size_t max = std::min<size_t>(kBatch, 65535 / len);
      while (i + count < n && count < max) {
        const Transmit& u = list[i + count];
        // A pre-segmented, longer or empty transmit, or one to another destination, ends the run
        // and starts the next.
        if (u.segment_size != 0 || !(u.dst == t.dst) || u.bytes.size() > len || u.bytes.empty()) break;
        ++count;
        if (u.bytes.size() < len) break;  // a shorter datagram ends the run as its last segment
      }
    }
    // A lone datagram joins the previous run when that is a batch of singles below kBatch, so
    // three lone datagrams to different peers become one run {i, 3, 0}.
    if (count > 1) {
      runs.push_back({i, count, len});
    } else if (!runs.empty() && runs.back().segment == 0 && runs.back().count < kBatch) {
      runs.back().count++;  // join the batch of singles before it
    } else {
      runs.push_back({i, 1, 0});
    }
    i += count;
  }
  return runs;
}

// Returns n writable bytes past the used part, growing the arena to max(used + n, twice its size):
// at size 1500 with 1500 used, reserving 1500 grows it to 3000.
std::span<uint8_t> SendBatch::reserve(size_t n) {
  if (arena_.size() - used_ < n) arena_.resize(std::max(used_ + n, 2 * arena_.size()));
  return {arena_.data() + used_, n};
}

// Records the last reserved len bytes as one datagram to dst. It extends the last run if that is
// open, has the same dst, and len fits its segment size with room left under min(kBatch, 65535 /
// segment); a shorter datagram closes that run. Otherwise it opens a run sized by len, closed at
// once if len is 0 or above 65535. Example: 1200, 1200, 800, 1200 to one peer give a closed run of
// three (3200 bytes), then a new run.
void SendBatch::commit(const SocketAddr& dst, size_t len) {
  const size_t off = used_;
  used_ += len;
  ++datagrams_;
  if (!runs_.empty()) {
    Run& r = runs_.back();
    if (!r.closed && len > 0 && len <= r.segment && r.count < std::min(kBatch, 65535 / r.segment) && r.dst == dst) {
      r.count++;
      r.bytes += len;
      r.closed = len < r.segment;
      return;
    }
  }
  runs_.push_back({dst, off, 1, len, len, len == 0 || len > 65535});
}

// Receive headers for recvmmsg: message i fills arena slot i, with room for the source address and
// control data, where the GRO segment size arrives.
struct NodeIo::RecvHeaders {
  mmsghdr msgs[kBatch];
  iovec iovs[kBatch];
  alignas(8) uint8_t names[kBatch][128];
  alignas(8) uint8_t control[kBatch][64];
};

// Each header is tied to its slot once; only the lengths and flags that recvmmsg overwrites are
// restored between calls.
NodeIo::NodeIo(UniqueFd listen, UniqueFd egress)
    : listen_(std::move(listen)),
      egress_(std::move(egress)),
      arena_(new uint8_t[kBatch * kSlotSize]),
      hdrs_(new RecvHeaders()) {
  for (size_t i = 0; i < kBatch; ++i) {
    hdrs_->iovs[i] = {arena_.get() + i * kSlotSize, kSlotSize};
    msghdr& h = hdrs_->msgs[i].msg_hdr;
    h.msg_name = hdrs_->names[i];
    h.msg_iov = &hdrs_->iovs[i];
    h.msg_iovlen = 1;
    h.msg_control = hdrs_->control[i];
  }
  reset_headers(kBatch);
}

NodeIo::~NodeIo() = default;

// Restores the full name and control buffer sizes and clears flags and lengths for the first used
// messages, those recvmmsg filled, so the next call offers whole buffers.
void NodeIo::reset_headers(size_t used) {
  for (size_t i = 0; i < used; ++i) {
    msghdr& h = hdrs_->msgs[i].msg_hdr;
    h.msg_namelen = sizeof hdrs_->names[i];
    h.msg_controllen = sizeof hdrs_->control[i];
    h.msg_flags = 0;
    hdrs_->msgs[i].msg_len = 0;
  }
}

// Drains the listening socket, then the egress socket if there is one; an error on the first stops
// before the second.
IoStep NodeIo::receive_all(DatagramEndpoint& ep, Instant now, std::optional<uint64_t> unix_seconds) {
  IoStep out;
  for (int which = 0; which < 2; ++which) {
    if (which == 1 && !egress_.valid()) break;
    IoStep s = receive_socket(ep, which, now, unix_seconds);
    out.activity |= s.activity;
    out.more |= s.more;
    if (s.error) {
      out.error = s.error;
      return out;
    }
  }
  return out;
}

// Reads batches of up to kBatch until the socket is empty, the endpoint takes no more, or
// kRecvBatchesPerStep batches are spent; the last two set more so the caller steps again soon. An
// EINTR retry also counts against the budget.
IoStep NodeIo::receive_socket(DatagramEndpoint& ep, int which, Instant now, std::optional<uint64_t> unix_seconds) {
  const int fd = which == 0 ? listen_.get() : egress_.get();
  mmsghdr* msgs = hdrs_->msgs;
  IoStep out;
  for (size_t batch = 0;; ++batch) {
    // Checked before each call, so after exactly the budget of full batches more is set even if
    // the socket was then empty.
    if (batch == kRecvBatchesPerStep || !ep.takes_more()) {
      stats_.recv_budget_spent++;
      out.more = true;
      return out;
    }
    stats_.recv_calls[which]++;
    int n = ::recvmmsg(fd, msgs, kBatch, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return out;
      if (errno == EINTR) continue;
      out.error = IoError{errno};
      return out;
    }
    for (int i = 0; i < n; ++i) {
      const msghdr& h = msgs[i].msg_hdr;
      auto src = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(hdrs_->names[i]), h.msg_namelen);
      // A datagram whose source address cannot be parsed is skipped.
      if (!src) continue;
      int gro = 0;
      // Without a UDP_GRO control message gro stays 0 and the buffer is one datagram.
      for (cmsghdr* c = CMSG_FIRSTHDR(const_cast<msghdr*>(&h)); c; c = CMSG_NXTHDR(const_cast<msghdr*>(&h), c)) {
        if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) std::memcpy(&gro, CMSG_DATA(c), sizeof gro);
      }
      const size_t len = msgs[i].msg_len;
      uint8_t* base = arena_.get() + static_cast<size_t>(i) * kSlotSize;
      const size_t stride = gro_stride(len, gro);
      out.activity = true;
      // An empty datagram is still delivered and counted as one, since splitting zero bytes would
      // yield none.
      if (len == 0) {
        stats_.datagrams_in++;
        ep.handle_datagram_in_place(*src, {base, 0}, unix_seconds, now, which == 1);
        continue;
      }
      // Counts datagrams rounding up: 3000 bytes at stride 1200 count as three.
      stats_.datagrams_in += (len + stride - 1) / stride;
      // The span points into slot i, which the next recvmmsg overwrites.
      ep.handle_segments_in_place(*src, {base, len}, stride, unix_seconds, now, which == 1);
    }
    reset_headers(static_cast<size_t>(n));
    // A short batch means the socket is drained for now.
    if (static_cast<size_t>(n) < kBatch) return out;
  }
}

namespace {

// How a send errno is handled; Offload only arises for segmented sends.
enum class SendFault : uint8_t {
  Retry,        // interrupted: call again
  WouldBlock,   // the kernel is full for now: keep the rest for the next step
  Socket,       // the socket itself is unusable: the step fails
  Offload,      // segmentation offload refused (or the datagram it made)
  Destination,  // this destination only (a firewall rule, no route, a
                // broadcast address): the datagram is dropped, others go on
};

// For a segmented send these errnos may mean the kernel refused the offload; for a plain send
// they, like any unlisted errno, drop only that datagram.
SendFault classify_send_error(int err, bool segmented) {
  switch (err) {
    case EINTR:
      return SendFault::Retry;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ENOBUFS:
    case ENOMEM:
      return SendFault::WouldBlock;
    case EBADF:
    case ENOTSOCK:
    case EFAULT:
    case EPIPE:  // shut down for writing
      return SendFault::Socket;
    case EIO:
    case EINVAL:
    case ENOPROTOOPT:
    case EOPNOTSUPP:
    case EMSGSIZE:
      return segmented ? SendFault::Offload : SendFault::Destination;
    default:
      return SendFault::Destination;
  }
}

}  // namespace

// Adds the lost datagrams to the failure count and keeps the errno last seen.
void NodeIo::note_failed(int err, size_t datagrams) {
  stats_.send_failures += datagrams;
  stats_.last_send_error = err;
}

// Datagrams first..end, each with its own destination, in sendmmsg batches;
// get(i) gives datagram i's destination and bytes.
template <class Get>
NodeIo::SendResult NodeIo::send_each(int fd, size_t first, size_t end, Get get) {
  // Headers for one chunk of up to kBatch datagrams, refilled for each chunk.
  mmsghdr msgs[kBatch];
  iovec iovs[kBatch];
  sockaddr_in6 dsts[kBatch];
  size_t at = first;
  while (at < end) {
    const size_t n = std::min(kBatch, end - at);
    for (size_t k = 0; k < n; ++k) {
      const auto [dst, bytes] = get(at + k);
      dsts[k] = dst.to_v6();
      iovs[k] = {const_cast<uint8_t*>(bytes.data()), bytes.size()};
      msgs[k].msg_hdr = {};
      msgs[k].msg_hdr.msg_name = &dsts[k];
      msgs[k].msg_hdr.msg_namelen = sizeof dsts[k];
      msgs[k].msg_hdr.msg_iov = &iovs[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
      msgs[k].msg_len = 0;
    }
    // sendmmsg may take only a prefix; sending resumes at the first message not taken.
    size_t sent = 0;
    while (sent < n) {
      stats_.sendmmsg_calls++;
      const int r = ::sendmmsg(fd, msgs + sent, static_cast<unsigned>(n - sent), MSG_NOSIGNAL);
      if (r >= 0) {
        sent += static_cast<size_t>(r);
        stats_.datagrams_out += static_cast<size_t>(r);
        continue;
      }
      // The error belongs to the first datagram not sent.
      const int err = errno;
      switch (classify_send_error(err, false)) {
        case SendFault::Retry:
          continue;
        case SendFault::WouldBlock:
          // at + sent is the first datagram not sent; the caller keeps it and those after it.
          return {at + sent, std::nullopt};
        case SendFault::Socket:
          return {at + sent, IoError{err}};
        case SendFault::Offload:
        case SendFault::Destination:
          // The failing datagram is dropped and counted, and sending goes on after it.
          note_failed(err, 1);
          ++sent;
          continue;
      }
    }
    at += n;
  }
  // Every datagram was sent or dropped.
  return {end, std::nullopt};
}

NodeIo::SendResult NodeIo::send_singles(int fd, const std::vector<Transmit>& list, size_t first, size_t count) {
  return send_each(fd, first, first + count, [&list](size_t i) {
    return std::pair<const SocketAddr&, std::span<const uint8_t>>(list[i].dst, list[i].bytes);
  });
}

// Sends one segment run from a single buffer: several transmits are concatenated into gso_buf_, a
// lone pre-segmented transmit is sent from its own bytes. Returns the index of the first transmit
// not handled, and the run is sent whole or not at all.
NodeIo::SendResult NodeIo::send_segments(int fd, const std::vector<Transmit>& list, const SendRun& run) {
  // One buffer, split by the kernel into segments of run.segment bytes.
  const std::vector<uint8_t>* payload = &list[run.first].bytes;
  if (run.count > 1) {
    gso_buf_.clear();  // keeps its capacity from run to run
    for (size_t k = 0; k < run.count; ++k) {
      const auto& b = list[run.first + k].bytes;
      gso_buf_.insert(gso_buf_.end(), b.begin(), b.end());
    }
    payload = &gso_buf_;
  }
  for (;;) {
    stats_.segment_sends++;
    const int err = send_segmented(fd, list[run.first].dst, *payload, run.segment);
    if (err == 0) {
      stats_.datagrams_out += run.count;
      return {run.first + run.count, std::nullopt};
    }
    switch (classify_send_error(err, true)) {
      case SendFault::Retry:
        continue;
      case SendFault::WouldBlock:
        // Nothing of the run left; the caller keeps it from run.first.
        return {run.first, std::nullopt};
      case SendFault::Socket:
        return {run.first, IoError{err}};
      case SendFault::Destination:
        note_failed(err, run.count);
        return {run.first + run.count, std::nullopt};
      case SendFault::Offload: {
        // Offload or this destination: the same datagrams one by one tell
        // which. Offload stays off once a single one is taken.
        const uint64_t before = stats_.datagrams_out;
        // A lone pre-segmented transmit first has to be cut into datagrams.
        if (run.count == 1) return send_split(fd, list, run.first, before);
        SendResult r = send_singles(fd, list, run.first, run.count);
        // If any datagram went out alone the refusal was the offload's, so offload stays off for
        // later sends; if none did, the destination was at fault and offload stays on.
        if (stats_.datagrams_out > before) offload_ = false;
        return r;
      }
    }
  }
}

// One transmit that already holds a run of segments, sent segment by
// segment.
NodeIo::SendResult NodeIo::send_split(int fd, const std::vector<Transmit>& list, size_t index, uint64_t before) {
  // Cuts the transmit at its segment size: 3000 bytes at 1200 give parts of 1200, 1200 and 600,
  // each plain with the transmit's ecn.
  const Transmit& t = list[index];
  std::vector<Transmit> parts;
  for (size_t off = 0; off < t.bytes.size(); off += t.segment_size) {
    const auto from = t.bytes.begin() + static_cast<std::ptrdiff_t>(off);
    const size_t n = std::min(t.segment_size, t.bytes.size() - off);
    parts.push_back({t.dst, t.ecn, 0, std::vector<uint8_t>(from, from + static_cast<std::ptrdiff_t>(n))});
  }
  SendResult r = send_singles(fd, parts, 0, parts.size());
  if (stats_.datagrams_out > before) offload_ = false;
  // A part left for later would resend the earlier parts: drop the rest.
  if (!r.error && r.done < parts.size()) note_failed(EAGAIN, parts.size() - r.done);
  // The transmit counts as handled unless the socket failed.
  return {r.error ? index : index + 1, r.error};
}

// Sends the planned runs in order and stops at the first one not fully handled, returning where
// the caller's leftovers start.
NodeIo::SendResult NodeIo::send_list(int fd, const std::vector<Transmit>& list) {
  for (const SendRun& run : plan_runs(list, offload_)) {
    SendResult r = run.segment > 0 ? send_segments(fd, list, run) : send_singles(fd, list, run.first, run.count);
    if (r.error || r.done < run.first + run.count) return r;
  }
  return {list.size(), std::nullopt};
}

NodeIo::SendResult NodeIo::send_views(int fd, size_t first) {
  return send_each(fd, first, views_.size(), [this](size_t i) {
    return std::pair<const SocketAddr&, std::span<const uint8_t>>(*views_[i].dst, views_[i].bytes);
  });
}

// Counts the batch datagrams from run from_run on that go through socket which, to account what a
// failure loses.
size_t NodeIo::batch_datagrams(int which, size_t from_run) const {
  size_t n = 0;
  const auto& runs = batch_.runs();
  for (size_t j = from_run; j < runs.size(); ++j)
    if (run_socket_[j] == which) n += runs[j].count;
  return n;
}

// Copies this socket's batch datagrams, from datagram from_dg of run from_run onward, into unsent
// as plain transmits, since the batch arena is cleared at the next transmit.
void NodeIo::keep_batch(int which, size_t from_run, size_t from_dg, std::vector<Transmit>& unsent) {
  // One transmit per datagram: the pending queue regroups them when it sends.
  const auto& runs = batch_.runs();
  for (size_t j = from_run; j < runs.size(); ++j) {
    if (run_socket_[j] != which) continue;
    for (size_t k = j == from_run ? from_dg : 0; k < runs[j].count; ++k) {
      const auto d = batch_.datagram(runs[j], k);
      unsent.push_back({runs[j].dst, 0, 0, std::vector<uint8_t>(d.begin(), d.end())});
    }
  }
}

// Sends this socket's batch runs in order: singles, and every run when offload is off, gather as
// views sent in sendmmsg groups; a multi-datagram run goes as one segmented send once the gathered
// singles are flushed. When the kernel is full the rest is copied into unsent; on a socket error
// the rest is counted lost and the error returned.
std::optional<IoError> NodeIo::send_batch(int fd, int which, std::vector<Transmit>& unsent) {
  const auto& runs = batch_.runs();
  views_.clear();
  // Sends the singles gathered so far; false when the step must stop here
  // (the kernel is full, or the socket failed: then error is set).
  std::optional<IoError> error;
  auto flush = [&](size_t next_run) {
    if (views_.empty()) return true;
    const SendResult r = send_views(fd, 0);
    if (r.error) {
      error = r.error;
      // Lost: the views not sent plus every later batch datagram on this socket.
      note_failed(r.error->code, views_.size() - r.done + batch_datagrams(which, next_run));
      return false;
    }
    if (r.done < views_.size()) {
      for (size_t k = r.done; k < views_.size(); ++k)
        unsent.push_back({*views_[k].dst, 0, 0, std::vector<uint8_t>(views_[k].bytes.begin(), views_[k].bytes.end())});
      keep_batch(which, next_run, 0, unsent);
      return false;
    }
    views_.clear();
    return true;
  };
  for (size_t i = 0; i < runs.size(); ++i) {
    if (run_socket_[i] != which) continue;
    const SendBatch::Run& run = runs[i];
    if (!offload_ || run.count == 1) {
      for (size_t k = 0; k < run.count; ++k) views_.push_back({&run.dst, batch_.datagram(run, k)});
      // Views are flushed once kBatch accumulate; leftovers then continue from the next run.
      if (views_.size() >= kBatch && !flush(i + 1)) return error;
      continue;
    }
    // Singles gathered before this run go first so the datagrams keep their order.
    if (!flush(i)) return error;
    for (;;) {
      stats_.segment_sends++;
      const int err = send_segmented(fd, run.dst, batch_.bytes(run), run.segment);
      if (err == 0) {
        stats_.datagrams_out += run.count;
        break;
      }
      bool next = true;
      switch (classify_send_error(err, true)) {
        case SendFault::Retry:
          next = false;
          break;
        case SendFault::WouldBlock:
          // Nothing of run i went out; it and all later runs wait, and the full kernel is not an
          // error.
          keep_batch(which, i, 0, unsent);
          return std::nullopt;
        case SendFault::Socket:
          note_failed(err, batch_datagrams(which, i));
          return IoError{err};
        case SendFault::Destination:
          note_failed(err, run.count);
          break;
        case SendFault::Offload: {
          // Offload or this destination: the same datagrams one by one tell
          // which. Offload stays off once a single one is taken.
          const uint64_t before = stats_.datagrams_out;
          // Falls back to singles through the views, continuing after this run if all goes out.
          for (size_t k = 0; k < run.count; ++k) views_.push_back({&run.dst, batch_.datagram(run, k)});
          const bool go_on = flush(i + 1);
          if (stats_.datagrams_out > before) offload_ = false;
          if (!go_on) return error;
          break;
        }
      }
      if (next) break;
    }
  }
  // Sends the singles left at the end; a failure there surfaces only through error.
  flush(runs.size());
  return error;
}

// One send pass: the transmits left from the last step and the endpoint's new transmits and batch
// are split by socket, each socket sending its transmit list before its batch. What the kernel
// could not take is kept in pending_ up to kMaxPendingTransmits, and activity is set when any
// datagram went out.
IoStep NodeIo::transmit(DatagramEndpoint& ep, Instant now) {
  IoStep out;
  // Leftovers from the last step are moved out of pending_ and passed along with the list to
  // poll_batch.
  std::vector<Transmit> all(std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
  pending_.clear();
  batch_.clear();
  ep.poll_batch(now, batch_, all);
  if (all.empty() && batch_.empty()) return out;

  std::vector<Transmit> via_listen, via_egress;
  if (egress_.valid()) {
    for (auto& t : all) (ep.uses_egress(t.dst) ? via_egress : via_listen).push_back(std::move(t));
  } else {
    via_listen = std::move(all);
  }
  run_socket_.clear();
  // run_socket_[j] says which socket sends batch run j: 1 for egress, 0 for listen.
  for (const auto& r : batch_.runs()) run_socket_.push_back(egress_.valid() && ep.uses_egress(r.dst) ? 1 : 0);
  std::vector<Transmit> unsent;
  for (int which = 0; which < 2; ++which) {
    auto& list = which == 0 ? via_listen : via_egress;
    const int fd = which == 0 ? listen_.get() : egress_.get();
    const uint64_t before = stats_.datagrams_out;
    std::optional<IoError> error;
    bool full = false;
    if (!list.empty()) {
      const SendResult r = send_list(fd, list);
      if (r.error) {
        error = r.error;
        note_failed(r.error->code, list.size() - r.done);
      } else if (r.done < list.size()) {
        // The kernel is full: the rest of the list and then all of this socket's batch wait, in
        // order.
        full = true;
        for (size_t k = r.done; k < list.size(); ++k) unsent.push_back(std::move(list[k]));
      }
    }
    // The batch goes after them, and waits behind them when the kernel is full.
    if (error)
      note_failed(error->code, batch_datagrams(which, 0));
    else if (full)
      keep_batch(which, 0, 0, unsent);
    else
      error = send_batch(fd, which, unsent);
    if (stats_.datagrams_out > before) out.activity = true;
    // The other socket still sends; what this one could not take is lost.
    if (error && !out.error) out.error = error;
  }
  // The kernel was full: keep the oldest unsent, in order, for the next step.
  for (auto& t : unsent) {
    // Past the cap the later leftovers are dropped and counted, so the oldest are kept.
    if (pending_.size() >= kMaxPendingTransmits) {
      stats_.dropped_pending++;
      continue;
    }
    pending_.push_back(std::move(t));
  }
  return out;
}

// Waits until a socket is readable, the timeout ends, or the endpoint's next deadline comes,
// whichever is first; a deadline already due returns at once, and EINTR counts as a normal wake.
std::optional<IoError> NodeIo::wait_readable(const DatagramEndpoint& ep, Duration timeout, Instant now) {
  if (auto d = ep.next_deadline()) {
    if (*d <= now) return std::nullopt;
    timeout = std::min(timeout, *d - now);
  }
  // ppoll keeps the timer's precision: poll's whole milliseconds, rounded
  // down, would wake just before the timer and spin through the rest.
  const auto ns = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count());
  // Example: 1.5 ms becomes {0 s, 1500000 ns}; a negative timeout becomes zero.
  const timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  pollfd fds[2] = {{listen_.get(), POLLIN, 0}, {egress_.get(), POLLIN, 0}};
  // Without an egress socket only the first entry is polled.
  const int r = ::ppoll(fds, egress_.valid() ? 2 : 1, &ts, nullptr);
  if (r < 0 && errno != EINTR) return IoError{errno};
  return std::nullopt;
}

}  // namespace qz
