// Bounded multi-producer channel between the cluster's threads. A full
// channel either refuses (try_send: workers drop what they could not send,
// and the channel counts it) or makes the sender wait for room (send:
// Python's key-management calls). Once closed, every send fails at once and
// waiting senders are released.
//
// A consumer that blocks in the kernel arms the channel's doorbell (an
// eventfd) before its final emptiness check; the next send then rings it
// once. Senders only ring a consumer that armed it, so a busy channel
// costs no system call.
//
// Channels are bounded in count; a channel of items that carry payloads
// (ChannelBytes specialised for the item) is bounded in payload bytes as
// well, and its byte count goes down as items are taken.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "qzfastserver/qz_endpoint.h"

namespace qz {

inline constexpr size_t kChannelCapacity = 65536;

// The payload bytes an item holds, and the most a channel of such items
// holds at once. Counted by number alone unless specialised.
template <class T>
struct ChannelBytes {
  static constexpr size_t kBudget = SIZE_MAX;
  static size_t of(const T&) { return 0; }
};

// Datagrams of other protocols, on their way to Python: the node's foreign
// budget, so that oversized datagrams nobody polls stay bounded.
template <>
struct ChannelBytes<UnhandledDatagram> {
  static constexpr size_t kBudget = kForeignBytesBudget;
  static size_t of(const UnhandledDatagram& d) { return d.data.size(); }
};

template <class T>
class BoundedChannel {
 public:
  explicit BoundedChannel(size_t capacity = kChannelCapacity, size_t byte_budget = ChannelBytes<T>::kBudget)
      : capacity_(capacity), byte_budget_(byte_budget) {}
  ~BoundedChannel() {
    if (bell_ >= 0) ::close(bell_);
  }
  BoundedChannel(const BoundedChannel&) = delete;
  BoundedChannel& operator=(const BoundedChannel&) = delete;

  // The consumer is about to block. Returns the descriptor to wait on, or
  // -1 when items already wait, the channel is closed, or no eventfd could
  // be made: the consumer then must not rely on a ring. Every send after
  // an arm that returned a descriptor rings it once, as does close().
  int arm_doorbell() {
    std::lock_guard lk(mu_);
    if (!q_.empty() || closed_) return -1;
    if (bell_ < 0) bell_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    armed_ = bell_ >= 0;
    return bell_;
  }
  // The consumer woke up: senders stop ringing and a pending ring is
  // consumed.
  void disarm_doorbell() {
    std::lock_guard lk(mu_);
    armed_ = false;
    if (bell_ >= 0) {
      uint64_t n;
      (void)!::read(bell_, &n, sizeof n);
    }
  }

  // False when full or closed; the item is then left unchanged in `v`. A
  // refusal for lack of room is counted (refused()).
  bool try_send(T& v) {
    const size_t w = ChannelBytes<T>::of(v);
    std::lock_guard lk(mu_);
    if (closed_) return false;
    if (!fits(w)) {
      refused_++;
      return false;
    }
    push(std::move(v), w);
    ring();
    return true;
  }
  bool try_send(T&& v) { return try_send(v); }

  // Waits for room. False only when the channel is (or becomes) closed. An
  // item larger than the byte budget waits for an empty channel.
  bool send(T v) {
    const size_t w = ChannelBytes<T>::of(v);
    std::unique_lock lk(mu_);
    not_full_.wait(lk, [&] { return closed_ || fits(w) || (q_.empty() && capacity_ > 0); });
    if (closed_) return false;
    push(std::move(v), w);
    ring();
    return true;
  }

  std::optional<T> try_recv() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    bytes_ -= ChannelBytes<T>::of(v);
    not_full_.notify_one();
    return v;
  }

  // Moves everything waiting into out; returns how many.
  size_t drain(std::vector<T>& out) {
    std::lock_guard lk(mu_);
    size_t n = q_.size();
    for (auto& v : q_) out.push_back(std::move(v));
    q_.clear();
    bytes_ = 0;
    if (n) not_full_.notify_all();
    return n;
  }

  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    not_full_.notify_all();
    ring();
  }

  size_t size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  // Payload bytes of the items waiting.
  size_t bytes() const {
    std::lock_guard lk(mu_);
    return bytes_;
  }
  // try_sends refused for lack of room (count or bytes), and items a
  // sender dropped itself because room() said they would not fit.
  uint64_t refused() const {
    std::lock_guard lk(mu_);
    return refused_;
  }
  void count_refused(uint64_t n) {
    if (n == 0) return;
    std::lock_guard lk(mu_);
    refused_ += n;
  }

  // What a try_send could add now: items and payload bytes.
  struct Room {
    size_t count, bytes;
  };
  Room room() const {
    std::lock_guard lk(mu_);
    return {capacity_ - std::min(capacity_, q_.size()), byte_budget_ - std::min(byte_budget_, bytes_)};
  }

 private:
  // bytes_ passes the budget only by one oversized item sent alone.
  bool fits(size_t w) const {
    return q_.size() < capacity_ && bytes_ <= byte_budget_ && w <= byte_budget_ - bytes_;
  }
  // Under mu_: one ring per arm, so a burst of sends costs one write.
  void ring() {
    if (!armed_) return;
    armed_ = false;
    const uint64_t one = 1;
    (void)!::write(bell_, &one, sizeof one);
  }
  void push(T&& v, size_t w) {
    q_.push_back(std::move(v));
    bytes_ += w;
  }

  const size_t capacity_;
  const size_t byte_budget_;
  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::deque<T> q_;
  size_t bytes_ = 0;
  uint64_t refused_ = 0;
  bool closed_ = false;
  int bell_ = -1;       // made by the first arm
  bool armed_ = false;  // the consumer waits on bell_
};

}  // namespace qz
