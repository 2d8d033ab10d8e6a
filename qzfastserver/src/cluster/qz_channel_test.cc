// The channels' bounds: count for every channel, payload bytes as well for
// the datagrams of other protocols, in the endpoint's queue and in the
// channel to Python alike; and the doorbell that wakes a blocked consumer.
#include "qzfastserver/qz_channel.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <thread>

namespace qz {
namespace {

const SocketAddr kFrom = *SocketAddr::parse("[2001:db8::7]:9");

// The two holders of foreign datagrams behind one interface.
struct EndpointQueue {
  ForeignQueue q;
  bool put(size_t n) { return q.push(kFrom, std::vector<uint8_t>(n, 0xAB)); }
  bool take() { return q.pop().has_value(); }
  size_t bytes() const { return q.bytes(); }
  size_t size() const { return q.size(); }
  uint64_t dropped() const { return q.dropped(); }
};
struct PythonChannel {
  BoundedChannel<UnhandledDatagram> q;
  bool put(size_t n) { return q.try_send(UnhandledDatagram{kFrom, std::vector<uint8_t>(n, 0xAB), 0}); }
  bool take() { return q.try_recv().has_value(); }
  size_t bytes() const { return q.bytes(); }
  size_t size() const { return q.size(); }
  uint64_t dropped() const { return q.refused(); }
};

struct Wave {
  size_t size, count;  // datagrams of `size` bytes, `count` of them
  size_t held;         // how many of them are kept
};
struct Case {
  const char* name;
  std::vector<Wave> waves;
};

const Case kCases[] = {
    {"a full queue of 1,500-byte datagrams is held whole", {{1500, kMaxLegacyQueue, kMaxLegacyQueue}, {1, 1, 0}}},
    {"small datagrams stop at the count", {{47, kMaxLegacyQueue + 5, kMaxLegacyQueue}}},
    // 98,304,000 / 60,000: 1,638 fit, 24,000 bytes are left for 16 more of
    // 1,500 bytes.
    {"60 KB datagrams stop at the bytes", {{60000, 2000, 1638}, {1500, 20, 16}}},
    {"one datagram over the whole budget", {{kForeignBytesBudget + 1, 1, 0}, {1500, 1, 1}}},
};

template <class Holder>
void run_cases() {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Holder h;
    size_t held = 0, sent = 0, bytes = 0;
    for (const Wave& w : c.waves) {
      size_t kept = 0;
      for (size_t i = 0; i < w.count; ++i) kept += h.put(w.size);
      EXPECT_EQ(kept, w.held) << w.size;
      held += kept;
      sent += w.count;
      bytes += kept * w.size;
    }
    EXPECT_EQ(h.size(), held);
    EXPECT_EQ(h.bytes(), bytes);
    EXPECT_LE(h.bytes(), kForeignBytesBudget);
    EXPECT_EQ(h.dropped(), sent - held);
    // Taking gives the room back: bytes go down and a datagram fits again.
    if (held == 0) continue;
    ASSERT_TRUE(h.take());
    EXPECT_LT(h.bytes(), bytes);
    EXPECT_TRUE(h.put(1));
    EXPECT_EQ(h.dropped(), sent - held);
    while (h.take()) {
    }
    EXPECT_EQ(h.bytes(), 0u);
  }
}

TEST(ForeignBudget, EndpointQueue) { run_cases<EndpointQueue>(); }
TEST(ForeignBudget, ChannelToPython) { run_cases<PythonChannel>(); }

// A worker's queue narrowed to the channel's room drops what the channel
// would refuse before copying it, and those drops count as the channel's.
TEST(ForeignBudget, EndpointQueueKeepsToTheChannelsRoom) {
  BoundedChannel<UnhandledDatagram> ch;
  for (int i = 0; i < 1600; ++i) ASSERT_TRUE(ch.try_send(UnhandledDatagram{kFrom, std::vector<uint8_t>(60000), 0}));
  const auto room = ch.room();
  EXPECT_EQ(room.count, kChannelCapacity - 1600);
  EXPECT_EQ(room.bytes, kForeignBytesBudget - 1600 * 60000);  // 2,304,000
  ForeignQueue q;
  q.limit_to(room.count, room.bytes);
  size_t kept = 0;
  for (int i = 0; i < 50; ++i) kept += q.push(kFrom, std::vector<uint8_t>(60000));
  EXPECT_EQ(kept, 38u);
  EXPECT_EQ(q.take_new_drops(), 12u);
  EXPECT_EQ(q.take_new_drops(), 0u);
  ch.count_refused(12);
  while (auto d = q.pop()) EXPECT_TRUE(ch.try_send(*d));
  EXPECT_EQ(ch.refused(), 12u);
  EXPECT_EQ(ch.room().bytes, 24000u);
  // More room later (Python polled) never lifts the queue past its own cap.
  q.limit_to(SIZE_MAX, SIZE_MAX);
  EXPECT_FALSE(q.push(kFrom, std::vector<uint8_t>(kForeignBytesBudget + 1)));
}

TEST(ForeignBudget, DrainEmptiesTheBytes) {
  BoundedChannel<UnhandledDatagram> ch;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ch.try_send(UnhandledDatagram{kFrom, std::vector<uint8_t>(1000), 0}));
  std::vector<UnhandledDatagram> out;
  EXPECT_EQ(ch.drain(out), 3u);
  EXPECT_EQ(ch.bytes(), 0u);
}

// Other channels are bounded by count alone; a waiting sender gets in once
// an item is taken, and a refused try_send is counted.
TEST(BoundedChannel, CountBoundAndWaitingSender) {
  BoundedChannel<int> ch(2);
  EXPECT_TRUE(ch.try_send(1));
  EXPECT_TRUE(ch.try_send(2));
  EXPECT_FALSE(ch.try_send(3));
  EXPECT_EQ(ch.refused(), 1u);
  EXPECT_EQ(ch.bytes(), 0u);
  std::thread sender([&] { EXPECT_TRUE(ch.send(4)); });
  EXPECT_EQ(ch.try_recv(), 1);
  sender.join();
  EXPECT_EQ(ch.try_recv(), 2);
  EXPECT_EQ(ch.try_recv(), 4);
  ch.close();
  EXPECT_FALSE(ch.try_send(5));
  EXPECT_EQ(ch.refused(), 1u);  // closed is not full
  EXPECT_FALSE(ch.send(6));
}

// Whether fd is readable now, without waiting.
bool rung(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// The doorbell rings once per arm, for whichever send comes first (try_send,
// send, close); an unarmed channel never rings, and a channel with items
// waiting refuses to arm.
TEST(BoundedChannel, DoorbellRingsOnlyAnArmedConsumer) {
  enum class Then { TrySend, Send, Close };
  for (Then then : {Then::TrySend, Then::Send, Then::Close}) {
    SCOPED_TRACE(static_cast<int>(then));
    BoundedChannel<int> ch(8);
    const int bell = ch.arm_doorbell();
    ASSERT_GE(bell, 0);
    EXPECT_FALSE(rung(bell));
    switch (then) {
      case Then::TrySend: EXPECT_TRUE(ch.try_send(1)); break;
      case Then::Send: EXPECT_TRUE(ch.send(1)); break;
      case Then::Close: ch.close(); break;
    }
    EXPECT_TRUE(rung(bell));
    ch.disarm_doorbell();
    EXPECT_FALSE(rung(bell));  // the ring was consumed
    if (then == Then::Close) {
      EXPECT_EQ(ch.arm_doorbell(), -1);  // closed: never block on it
      continue;
    }
    // Items wait: arming refuses, so the consumer drains first.
    EXPECT_EQ(ch.arm_doorbell(), -1);
    std::vector<int> out;
    ch.drain(out);
    // Not armed: sends do not ring.
    EXPECT_TRUE(ch.try_send(2));
    EXPECT_FALSE(rung(bell));
    ch.drain(out);
    // Armed again: a burst rings once, and disarming leaves nothing behind.
    ASSERT_EQ(ch.arm_doorbell(), bell);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(ch.try_send(i));
    EXPECT_TRUE(rung(bell));
    uint64_t n = 0;
    ASSERT_EQ(::read(bell, &n, sizeof n), static_cast<ssize_t>(sizeof n));
    EXPECT_EQ(n, 1u);
    ch.disarm_doorbell();
  }
}

// A consumer blocked on the doorbell wakes for a send from another thread.
TEST(BoundedChannel, DoorbellWakesABlockedConsumer) {
  BoundedChannel<int> ch(8);
  const int bell = ch.arm_doorbell();
  ASSERT_GE(bell, 0);
  std::thread sender([&] { ch.send(7); });
  pollfd p{bell, POLLIN, 0};
  // Far beyond any scheduling delay; the ring ends the wait long before.
  EXPECT_EQ(::poll(&p, 1, 20000), 1);
  ch.disarm_doorbell();
  sender.join();
  EXPECT_EQ(ch.try_recv(), 7);
}

}  // namespace
}  // namespace qz
