// StreamSendBuffer on its own: how writes fall into chunks, what peek hands
// out under a budget and a view limit, acknowledgement accounting against a
// flat model, and that handed-out bytes never move.
#include "qz_send_buffer.h"

#include <gtest/gtest.h>

#include <array>
#include <random>

namespace qz {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kChunk = StreamSendBuffer::kChunkMax;
constexpr size_t kCoalesce = StreamSendBuffer::kCoalesceMax;

Bytes pattern(size_t n, uint64_t from) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((from + i) * 131 >> 3);
  return b;
}

// Everything unsent, gathered through peek in views of at most 16.
Bytes unsent_bytes(const StreamSendBuffer& buf) {
  std::array<std::span<const uint8_t>, 16> views;
  uint64_t total = 0;
  size_t n = buf.peek(UINT64_MAX, views, total);
  Bytes out;
  for (size_t i = 0; i < n; ++i) out.insert(out.end(), views[i].begin(), views[i].end());
  EXPECT_EQ(out.size(), total);
  return out;
}

TEST(StreamSendBuffer, WritesFallIntoChunks) {
  // A positive op writes that many bytes; a negative one hands out (sends)
  // that many.
  struct Case {
    const char* name;
    std::vector<int64_t> ops;
    size_t chunks;
  };
  const int64_t kC = static_cast<int64_t>(kChunk), kS = static_cast<int64_t>(kCoalesce);
  const Case cases[] = {
      {"small writes share a chunk", {10, 20, 30}, 1},
      {"a chunk grows to the coalescing limit", {kS - 1, 1}, 1},
      {"past the coalescing limit starts anew", {kS, 1}, 2},
      {"a large write is cut at the chunk size", {kC + 1}, 2},
      {"exactly the chunk size", {kC, kC}, 2},
      {"a small write fills up first, the rest is cut", {1, kC + kS}, 3},
      {"nothing sent yet: the last chunk may grow", {10, 0, 10}, 1},
      {"part of the last chunk sent: no growing", {10, -5, 10}, 2},
      {"all of the last chunk sent: no growing", {10, -10, 10}, 2},
      {"an earlier chunk sent, the last not", {kS, -kS, 10, 10}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamSendBuffer buf;
    Bytes stream;
    uint64_t sent = 0;
    for (int64_t op : c.ops) {
      if (op >= 0) {
        Bytes b = pattern(static_cast<size_t>(op), stream.size());
        buf.append(b);
        stream.insert(stream.end(), b.begin(), b.end());
      } else {
        buf.advance(static_cast<uint64_t>(-op));
        sent += static_cast<uint64_t>(-op);
      }
    }
    EXPECT_EQ(buf.chunk_count(), c.chunks);
    EXPECT_EQ(buf.end(), stream.size());
    EXPECT_EQ(buf.sent(), sent);
    EXPECT_EQ(unsent_bytes(buf), Bytes(stream.begin() + static_cast<ptrdiff_t>(sent), stream.end()));
  }
}

TEST(StreamSendBuffer, PeekStopsAtTheBudgetAndTheViewLimit) {
  // Three chunks of kChunk bytes each; sending starts at `from`.
  struct Case {
    const char* name;
    uint64_t from, budget;
    size_t max_views;
    std::vector<size_t> view_sizes;
  };
  const Case cases[] = {
      {"budget inside the first chunk", 0, 100, 16, {100}},
      {"budget to the chunk's end exactly", 0, kChunk, 16, {kChunk}},
      {"budget one byte into the next", 0, kChunk + 1, 16, {kChunk, 1}},
      {"from the middle across a boundary", 100, kChunk, 16, {kChunk - 100, 100}},
      {"from a chunk boundary", kChunk, 10, 16, {10}},
      {"unlimited budget", 7, UINT64_MAX, 16, {kChunk - 7, kChunk, kChunk}},
      {"one view only", 7, UINT64_MAX, 1, {kChunk - 7}},
      {"two views only", 0, UINT64_MAX, 2, {kChunk, kChunk}},
      {"zero budget", 0, 0, 16, {}},
      {"nothing left", 3 * kChunk, UINT64_MAX, 16, {}},
  };
  const Bytes stream = pattern(3 * kChunk, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StreamSendBuffer buf;
    for (size_t i = 0; i < 3; ++i) buf.append(std::span(stream).subspan(i * kChunk, kChunk));
    ASSERT_EQ(buf.chunk_count(), 3u);
    buf.advance(c.from);
    std::array<std::span<const uint8_t>, 16> views;
    uint64_t total = 99;
    size_t n = buf.peek(c.budget, std::span(views).first(c.max_views), total);
    ASSERT_EQ(n, c.view_sizes.size());
    uint64_t off = c.from, sum = 0;
    for (size_t i = 0; i < n; ++i) {
      ASSERT_EQ(views[i].size(), c.view_sizes[i]) << i;
      EXPECT_TRUE(std::equal(views[i].begin(), views[i].end(), stream.begin() + static_cast<ptrdiff_t>(off))) << i;
      off += views[i].size();
      sum += views[i].size();
    }
    EXPECT_EQ(total, sum);
    EXPECT_EQ(buf.sent(), c.from);  // peek consumes nothing
  }
}

// Random writes, sends and in-order acknowledgements against a flat copy of
// the stream: every view shows the model's bytes and the counters agree.
TEST(StreamSendBuffer, MatchesAFlatModel) {
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    StreamSendBuffer buf;
    Bytes stream;
    uint64_t sent = 0, acked = 0;
    for (int step = 0; step < 400; ++step) {
      switch (rng() % 3) {
        case 0: {
          // Mostly small writes, now and then one past a chunk.
          size_t n = rng() % 8 == 0 ? rng() % (kChunk + kCoalesce) : rng() % 3000;
          Bytes b = pattern(n, stream.size());
          buf.append(b);
          stream.insert(stream.end(), b.begin(), b.end());
          break;
        }
        case 1: {
          std::array<std::span<const uint8_t>, 16> views;
          uint64_t total = 0;
          size_t n = buf.peek(rng() % 200000, views, total);
          uint64_t off = sent;
          for (size_t i = 0; i < n; ++i) {
            ASSERT_TRUE(std::equal(views[i].begin(), views[i].end(), stream.begin() + static_cast<ptrdiff_t>(off)));
            off += views[i].size();
          }
          ASSERT_EQ(off - sent, total);
          buf.advance(total);
          sent += total;
          break;
        }
        default: {
          // An acknowledgement from below acked (a repeat) up to past sent.
          uint64_t from = acked > 0 ? rng() % acked : 0;
          uint64_t to = from + rng() % (sent - from + 2000);
          uint64_t want = std::min(std::max(to, acked), sent) - acked;
          ASSERT_EQ(buf.ack(from, to - from), want);
          acked += want;
          break;
        }
      }
      ASSERT_EQ(buf.end(), stream.size());
      ASSERT_EQ(buf.sent(), sent);
      ASSERT_EQ(buf.acked(), acked);
      ASSERT_EQ(buf.unacked(), stream.size() - acked);
      ASSERT_EQ(buf.unsent(), stream.size() - sent);
    }
    ASSERT_EQ(unsent_bytes(buf), Bytes(stream.begin() + static_cast<ptrdiff_t>(sent), stream.end()));
    // Releasing gives back what was out and unacknowledged, and holds nothing.
    EXPECT_EQ(buf.release(), sent - acked);
    EXPECT_EQ(buf.unacked(), 0u);
    EXPECT_EQ(buf.unsent(), 0u);
    EXPECT_EQ(buf.chunk_count(), 0u);
    EXPECT_TRUE(unsent_bytes(buf).empty());
  }
}

// Bytes handed out stay where they were while later writes arrive and
// earlier chunks are freed (under ASan a moved chunk is a use after free).
TEST(StreamSendBuffer, HandedOutBytesNeverMove) {
  StreamSendBuffer buf;
  const Bytes first = pattern(1000, 0);
  buf.append(first);
  std::array<std::span<const uint8_t>, 16> views;
  uint64_t total = 0;
  ASSERT_EQ(buf.peek(600, views, total), 1u);
  const std::span<const uint8_t> out = views[0];
  buf.advance(total);
  for (int i = 0; i < 200; ++i) buf.append(pattern(1000, 1000 + 1000u * i));
  EXPECT_TRUE(std::equal(out.begin(), out.end(), first.begin()));
  // Acknowledging all but the last byte handed out frees nothing it needs.
  ASSERT_GE(buf.peek(UINT64_MAX, views, total), 2u);
  const std::span<const uint8_t> later = views[1];
  const uint64_t later_off = 600 + views[0].size();
  buf.advance(total);
  EXPECT_EQ(buf.ack(0, later_off + later.size() - 1), later_off + later.size() - 1);
  EXPECT_TRUE(std::equal(later.begin(), later.end(), pattern(later.size(), later_off).begin()));
  EXPECT_EQ(buf.unacked(), buf.end() - (later_off + later.size() - 1));
}

}  // namespace
}  // namespace qz
