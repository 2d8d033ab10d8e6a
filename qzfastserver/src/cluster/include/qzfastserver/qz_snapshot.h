// The owner's published view of the node-wide tables, and the cell through
// which workers and Python read it without locks.
//
// SnapshotCell uses split reference counting: the cell word packs the
// snapshot pointer (low 48 bits) with a count of loads in progress (high 16
// bits). A reader bumps that count, takes a real reference on the snapshot,
// then gives the count back; a publisher that swaps the pointer moves the
// count into the old snapshot's reference count. Readers never wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qzfastserver/qz_dns.h"
#include "qzfastserver/qz_keys.h"
#include "qzfastserver/qz_net.h"
#include "qzfastserver/qz_planner.h"

namespace qz {

// Why a name did not resolve, kept while the owner waits before asking
// again, so that requests waiting for it fail at once.
struct DnsFailureEntry {
  std::string text;
  Instant until;
};

// The planner's last word on one layer: its decoded answer, fresh until
// fresh_until and still usable (while a newer one is asked for) until
// usable_until; or, without an answer, why there is none until
// usable_until.
struct PlannerCacheEntry {
  std::shared_ptr<const PlannerAllowance> allowance;
  std::string failure;
  Instant fresh_until;
  Instant usable_until;
};

struct OwnerSnapshot {
  std::unordered_map<std::string, DnsCacheEntry> dns_cache;
  std::unordered_map<std::string, DnsFailureEntry> dns_failures;
  std::unordered_map<std::string, std::pair<Key32, KeyId>> by_domain;
  std::unordered_map<KeyId, Key32, KeyIdHash> by_keyid;
  std::unordered_map<std::string, PlannerCacheEntry> planner_cache;
  std::unordered_map<std::string, uint8_t> enctype_overrides;
  uint64_t key_generation = 0;
};

class SnapshotCell;

// A reader's reference to one snapshot; the snapshot stays alive while held.
class SnapshotRef {
 public:
  SnapshotRef() = default;
  SnapshotRef(const SnapshotRef&) = delete;
  SnapshotRef& operator=(const SnapshotRef&) = delete;
  SnapshotRef(SnapshotRef&& o) noexcept : node_(std::exchange(o.node_, nullptr)) {}
  SnapshotRef& operator=(SnapshotRef&& o) noexcept {
    std::swap(node_, o.node_);
    return *this;
  }
  ~SnapshotRef();
  const OwnerSnapshot* operator->() const;
  const OwnerSnapshot& operator*() const;
  explicit operator bool() const { return node_ != nullptr; }

  struct Node;  // defined in qz_snapshot.cc

 private:
  friend class SnapshotCell;
  explicit SnapshotRef(Node* n) : node_(n) {}
  Node* node_ = nullptr;
};

class SnapshotCell {
 public:
  explicit SnapshotCell(OwnerSnapshot first = {});
  ~SnapshotCell();
  SnapshotCell(const SnapshotCell&) = delete;
  SnapshotCell& operator=(const SnapshotCell&) = delete;

  SnapshotRef load() const;
  // Replaces the snapshot; the old one is freed when its last reader lets go.
  void publish(OwnerSnapshot next);

 private:
  mutable std::atomic<uint64_t> state_;
};

}  // namespace qz
