// Reassembly of handshake messages sent as Chunk messages (ServerInit one
// way, ClientFinish the other). Chunk body: message id (4) || total (2, BE)
// || index (2, BE) || piece. At most 18 pieces and 20,000 bytes of pieces
// per message; pieces are never empty.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qz {

inline constexpr size_t kChunkHeadLen = 8;
inline constexpr size_t kMaxChunks = 18;
inline constexpr size_t kMaxReassembled = 20000;

// One message in flight. Holds no memory until its first piece, and none
// again once the message is complete or has failed.
class Reassembly {
 public:
  enum class Verdict : uint8_t { Incomplete, Complete, TooShort, OutOfRange };

  // TooShort (body of 8 bytes or less) and a total or index out of range
  // leave the state as it was. A new message id or total starts over. A
  // duplicate index is ignored (Incomplete). Pieces passing 20,000 bytes
  // release everything (OutOfRange). On Complete the inner message (type
  // byte then body) replaces the contents of `out` and the pieces are
  // released.
  Verdict add(std::span<const uint8_t> body, std::vector<uint8_t>& out);
  // TooShort or OutOfRange when the header alone refuses the chunk.
  static std::optional<Verdict> refuse(std::span<const uint8_t> body);
  void release();
  // Heap bytes held for pieces.
  size_t bytes_held() const { return buf_.capacity(); }

 private:
  uint32_t id_ = 0;
  uint16_t total_ = 0;  // 0: nothing in flight
  uint16_t filled_ = 0;
  size_t sum_ = 0;
  std::array<uint16_t, kMaxChunks> off_{};
  std::array<uint16_t, kMaxChunks> len_{};  // 0: slot empty
  std::vector<uint8_t> buf_;                // pieces in arrival order
};

}  // namespace qz
