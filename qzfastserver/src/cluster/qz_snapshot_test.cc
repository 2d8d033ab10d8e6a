/*
 * Checks that a SnapshotRef taken by load keeps its snapshot readable after publish replaces the
 * cell's value. It also checks that three reader threads racing one publisher never see a
 * generation go backwards or a snapshot whose fields disagree.
 */
#include "qzfastserver/qz_snapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qz {
namespace {

TEST(SnapshotCell, ReadersKeepTheirSnapshot) {
  SnapshotCell cell;
  SnapshotRef first = cell.load();
  EXPECT_EQ(first->key_generation, 0u);
  OwnerSnapshot next;
  next.key_generation = 5;
  next.enctype_overrides["d"] = 2;
  cell.publish(std::move(next));
  EXPECT_EQ(first->key_generation, 0u);  // still valid after replacement
  EXPECT_EQ(cell.load()->key_generation, 5u);
  EXPECT_EQ(cell.load()->enctype_overrides.at("d"), 2);
}

// Readers and one publisher race; under AddressSanitizer a lost or doubled
// reference shows as use-after-free or a leak.
TEST(SnapshotCell, ConcurrentLoadsAndPublishes) {
  OwnerSnapshot s0;
  s0.enctype_overrides["g"] = 0;
  SnapshotCell cell(std::move(s0));
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      uint64_t last = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        SnapshotRef s = cell.load();
        const uint64_t g = s->key_generation;
        // Each publication sets override "g" to its generation cast to uint8_t, so a mismatch
        // means the reader saw a torn or freed snapshot. A g below last means a later load
        // returned an older publication.
        if (g < last || s->dns_cache.size() != 0 || s->enctype_overrides.at("g") != static_cast<uint8_t>(g))
          bad.fetch_add(1);
        last = g;
      }
    });
  }
  for (uint64_t g = 1; g <= 20000; ++g) {
    OwnerSnapshot s;
    s.key_generation = g;
    s.enctype_overrides["g"] = static_cast<uint8_t>(g);
    cell.publish(std::move(s));
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0u);
  // Once the readers have joined, load returns the final publication, generation 20000.
  EXPECT_EQ(cell.load()->key_generation, 20000u);
}

}  // namespace
}  // namespace qz
