// Split-reference-counted snapshot cell.
#include "qzfastserver/qz_snapshot.h"

#include <cstdlib>

namespace qz {

namespace {
// The cell's own reference is a large bias rather than 1: a reader that
// sees the pointer move may give back its load count before the publisher
// has folded the counts in, and the bias keeps that transient from reaching
// zero.
constexpr int64_t kCellBias = int64_t{1} << 40;
}  // namespace

struct SnapshotRef::Node {
  explicit Node(OwnerSnapshot v) : value(std::move(v)) {}
  std::atomic<int64_t> refs{kCellBias};
  OwnerSnapshot value;
};

namespace {
constexpr uint64_t kPtrMask = (uint64_t{1} << 48) - 1;
constexpr uint64_t kOneLoad = uint64_t{1} << 48;
using SnapNode = SnapshotRef::Node;

SnapNode* node_of(uint64_t s) { return reinterpret_cast<SnapNode*>(s & kPtrMask); }

uint64_t word_of(SnapNode* n) {
  auto w = reinterpret_cast<uint64_t>(n);
  if (w & ~kPtrMask) std::abort();  // user-space pointers fit in 48 bits on x86-64
  return w;
}

void add_refs(SnapNode* n, int64_t delta) {
  if (n->refs.fetch_add(delta, std::memory_order_acq_rel) + delta == 0) delete n;
}
}  // namespace

SnapshotRef::~SnapshotRef() {
  if (node_) add_refs(node_, -1);
}
const OwnerSnapshot* SnapshotRef::operator->() const { return &node_->value; }
const OwnerSnapshot& SnapshotRef::operator*() const { return node_->value; }

SnapshotCell::SnapshotCell(OwnerSnapshot first) : state_(word_of(new SnapNode(std::move(first)))) {}

SnapshotCell::~SnapshotCell() {
  uint64_t s = state_.load(std::memory_order_acquire);
  add_refs(node_of(s), static_cast<int64_t>(s >> 48) - kCellBias);
}

SnapshotRef SnapshotCell::load() const {
  uint64_t cur = state_.fetch_add(kOneLoad, std::memory_order_acquire) + kOneLoad;
  SnapNode* n = node_of(cur);
  n->refs.fetch_add(1, std::memory_order_relaxed);
  // Give the load count back. If the pointer moved meanwhile, the publisher
  // already folded our count into n->refs: undo it there instead. The node
  // cannot be reused while we hold our reference, so no ABA.
  for (;;) {
    if (node_of(cur) != n) {
      n->refs.fetch_sub(1, std::memory_order_acq_rel);
      break;
    }
    if (state_.compare_exchange_weak(cur, cur - kOneLoad, std::memory_order_release, std::memory_order_relaxed))
      break;
  }
  return SnapshotRef(n);
}

void SnapshotCell::publish(OwnerSnapshot next) {
  uint64_t fresh = word_of(new SnapNode(std::move(next)));
  uint64_t old = state_.exchange(fresh, std::memory_order_acq_rel);
  add_refs(node_of(old), static_cast<int64_t>(old >> 48) - kCellBias);
}

}  // namespace qz
