// The sending side of one stream: the bytes the application wrote, kept
// until the peer acknowledges them, and the cursor of what was handed to
// the transport.
//
// Offsets: acked <= sent <= end. Bytes in [acked, end) are held. Those in
// [acked, sent) were handed out as views and the transport may still read
// them (to retransmit), so they never move: bytes live in chunks that are
// never reallocated once a view points into them. A write grows the last
// chunk only while nothing of it was handed out, up to kCoalesceMax; other
// writes start new chunks of at most kChunkMax.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

namespace qz {

class StreamSendBuffer {
 public:
  static constexpr size_t kChunkMax = 256 * 1024;
  static constexpr size_t kCoalesceMax = 64 * 1024;

  // Queues bytes after end.
  void append(std::span<const uint8_t> data);

  // Views of the unsent bytes from sent on: at most out.size() of them and
  // at most budget bytes in all. Returns how many views it wrote; total is
  // their byte count. Nothing is consumed until advance().
  size_t peek(uint64_t budget, std::span<std::span<const uint8_t>> out, uint64_t& total) const;
  // The next n unsent bytes went out (n <= unsent()).
  void advance(uint64_t n);
  // The peer acknowledged [offset, offset + len). The transport reports
  // acknowledgements in offset order, so everything below offset + len
  // (at most up to sent) counts as acknowledged; chunks wholly below it are
  // freed. Returns how many sent bytes became acknowledged.
  uint64_t ack(uint64_t offset, uint64_t len);
  // The transport is done with this side: drops every byte and treats all
  // that was sent as acknowledged. Returns how many sent bytes were still
  // unacknowledged.
  uint64_t release();

  uint64_t acked() const { return acked_; }
  uint64_t sent() const { return sent_; }
  uint64_t end() const { return end_; }
  uint64_t unsent() const { return end_ - sent_; }
  uint64_t unacked() const { return end_ - acked_; }
  size_t chunk_count() const { return chunks_.size(); }

 private:
  std::deque<std::vector<uint8_t>> chunks_;
  uint64_t chunk_base_ = 0;   // stream offset of chunks_.front()[0]
  size_t cursor_ = 0;         // index of the chunk holding offset sent_
  uint64_t cursor_base_ = 0;  // stream offset of chunks_[cursor_]
  uint64_t acked_ = 0;
  uint64_t sent_ = 0;
  uint64_t end_ = 0;
};

}  // namespace qz
