// Chunk reassembly.
#include "qz_chunks.h"

#include "qzfastobjects/coding.h"

namespace qz {

// Looks only at the 8-byte header, so a caller can refuse a chunk before it claims any state. A
// body of exactly 8 bytes would carry an empty piece and counts as TooShort; this keeps every
// stored length above zero. index >= total also rejects total 0.
std::optional<Reassembly::Verdict> Reassembly::refuse(std::span<const uint8_t> body) {
  if (body.size() <= kChunkHeadLen) return Verdict::TooShort;
  const uint16_t total = load_be16(body.data() + 4);
  const uint16_t index = load_be16(body.data() + 6);
  if (total > kMaxChunks || index >= total) return Verdict::OutOfRange;
  return std::nullopt;
}

Reassembly::Verdict Reassembly::add(std::span<const uint8_t> body, std::vector<uint8_t>& out) {
  if (auto v = refuse(body)) return *v;
  const uint32_t id = load_be32(body.data());
  const uint16_t total = load_be16(body.data() + 4);
  const uint16_t index = load_be16(body.data() + 6);
  // A different id or total abandons the old message. The buffer is cleared but keeps its
  // capacity.
  if (id != id_ || total != total_) {
    buf_.clear();
    len_.fill(0);
    filled_ = 0;
    sum_ = 0;
    id_ = id;
    total_ = total;
  }
  // A length of 0 marks an empty slot. That works only because refuse never admits an empty piece.
  if (len_[index] != 0) return Verdict::Incomplete;  // duplicate
  const auto piece = body.subspan(kChunkHeadLen);
  if (sum_ + piece.size() > kMaxReassembled) {
    release();
    return Verdict::OutOfRange;
  }
  // One allocation for the whole message: the buffer never moves or grows.
  if (buf_.capacity() == 0) buf_.reserve(kMaxReassembled);
  // Offsets and lengths fit in 16 bits, because the buffer never holds more than 20,000 bytes.
  off_[index] = static_cast<uint16_t>(buf_.size());
  len_[index] = static_cast<uint16_t>(piece.size());
  buf_.insert(buf_.end(), piece.begin(), piece.end());
  sum_ += piece.size();
  if (++filled_ < total_) return Verdict::Incomplete;
  out.clear();
  // Pieces are joined in index order, not arrival order. For example, pieces that arrive as 2, 0,
  // 1 still give piece 0 || piece 1 || piece 2.
  for (size_t i = 0; i < total_; ++i) out.insert(out.end(), buf_.begin() + off_[i], buf_.begin() + off_[i] + len_[i]);
  release();
  return Verdict::Complete;
}

void Reassembly::release() {
  id_ = 0;
  total_ = 0;
  filled_ = 0;
  sum_ = 0;
  len_.fill(0);
  // Swapping with an empty vector frees the capacity, so bytes_held() drops to 0. The server uses
  // that to tell that a reassembly has ended.
  std::vector<uint8_t>().swap(buf_);
}

}  // namespace qz
