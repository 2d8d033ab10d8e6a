// StreamSendBuffer: chunked storage that keeps handed-out bytes in place.
#include "qz_send_buffer.h"

#include <algorithm>

namespace qz {

// Each pass either grows the last chunk up to kCoalesceMax or starts a new chunk of up to
// kChunkMax. Growing is allowed only while the last chunk starts at or after sent_. Example:
// kChunkMax + 1 bytes into an empty buffer give a full chunk, then a 1-byte chunk, because a full
// chunk cannot grow.
void StreamSendBuffer::append(std::span<const uint8_t> data) {
  while (!data.empty()) {
    // Growing the last chunk may reallocate it: only while sent lies at or
    // before its start, so no view points into it.
    const bool can_grow =
        !chunks_.empty() && sent_ <= end_ - chunks_.back().size() && chunks_.back().size() < kCoalesceMax;
    const size_t n = std::min(data.size(), can_grow ? kCoalesceMax - chunks_.back().size() : kChunkMax);
    if (can_grow) {
      chunks_.back().insert(chunks_.back().end(), data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
    } else {
      chunks_.emplace_back(data.begin(), data.begin() + static_cast<ptrdiff_t>(n));
    }
    end_ += n;
    data = data.subspan(n);
  }
}

size_t StreamSendBuffer::peek(uint64_t budget, std::span<std::span<const uint8_t>> out, uint64_t& total) const {
  total = 0;
  size_t n = 0;
  uint64_t off = sent_;
  uint64_t base = cursor_base_;
  for (size_t i = cursor_; i < chunks_.size() && n < out.size() && total < budget; ++i) {
    const auto& c = chunks_[i];
    // skip is how many bytes of this chunk lie before the send offset. A chunk wholly before it
    // yields no view.
    const uint64_t skip = off > base ? off - base : 0;
    base += c.size();
    if (skip >= c.size()) continue;
    // Each view is cut at the remaining budget, so the sum of views never exceeds budget. Example:
    // sent 100, budget kChunkMax gives views of kChunkMax - 100 and 100 bytes.
    const uint64_t len = std::min<uint64_t>(c.size() - skip, budget - total);
    out[n++] = std::span<const uint8_t>(c.data() + skip, static_cast<size_t>(len));
    total += len;
    off += len;
  }
  return n;
}

void StreamSendBuffer::advance(uint64_t n) {
  sent_ += n;
  // The cursor moves past every chunk ending at or before sent_, so peek starts at the chunk that
  // holds sent_.
  while (cursor_ < chunks_.size() && cursor_base_ + chunks_[cursor_].size() <= sent_) {
    cursor_base_ += chunks_[cursor_].size();
    ++cursor_;
  }
}

uint64_t StreamSendBuffer::ack(uint64_t offset, uint64_t len) {
  const uint64_t to = offset + len;
  // A range wholly at or below acked_ is a repeat and counts nothing.
  if (to <= acked_) return 0;
  // Only bytes up to sent_ count. Example: acked 100, sent 500, ack(50, 1000) gives min(1050, 500)
  // - 100 = 400.
  const uint64_t newly = std::min(to, sent_) - acked_;
  acked_ = std::min(to, sent_);
  // Front chunks are freed only while cursor_ > 0, so the chunk holding sent_ is never freed. Each
  // pop decrements cursor_ so it still indexes the same chunk.
  while (!chunks_.empty() && chunk_base_ + chunks_.front().size() <= acked_ && cursor_ > 0) {
    chunk_base_ += chunks_.front().size();
    chunks_.pop_front();
    --cursor_;
  }
  return newly;
}

uint64_t StreamSendBuffer::release() {
  const uint64_t outstanding = sent_ - acked_;
  acked_ = sent_;
  // end_ drops to sent_, so unsent bytes are discarded too, and every offset restarts at sent_.
  end_ = sent_;
  chunks_.clear();
  chunk_base_ = sent_;
  cursor_ = 0;
  cursor_base_ = sent_;
  return outstanding;
}

}  // namespace qz
