// Bounded multi-producer channel between the cluster's threads. A full
// channel either refuses (try_send: workers drop what they could not send)
// or makes the sender wait for room (send: Python's key-management calls).
// Once closed, every send fails at once and waiting senders are released.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

namespace qz {

inline constexpr size_t kChannelCapacity = 65536;

template <class T>
class BoundedChannel {
 public:
  explicit BoundedChannel(size_t capacity = kChannelCapacity) : capacity_(capacity) {}

  // False when full or closed; the item is then left unchanged in `v`.
  bool try_send(T& v) {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= capacity_) return false;
    q_.push_back(std::move(v));
    return true;
  }
  bool try_send(T&& v) { return try_send(v); }

  // Waits for room. False only when the channel is (or becomes) closed.
  bool send(T v) {
    std::unique_lock lk(mu_);
    not_full_.wait(lk, [&] { return closed_ || q_.size() < capacity_; });
    if (closed_) return false;
    q_.push_back(std::move(v));
    return true;
  }

  std::optional<T> try_recv() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    not_full_.notify_one();
    return v;
  }

  // Moves everything waiting into out; returns how many.
  size_t drain(std::vector<T>& out) {
    std::lock_guard lk(mu_);
    size_t n = q_.size();
    for (auto& v : q_) out.push_back(std::move(v));
    q_.clear();
    if (n) not_full_.notify_all();
    return n;
  }

  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    not_full_.notify_all();
  }

  size_t size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace qz
