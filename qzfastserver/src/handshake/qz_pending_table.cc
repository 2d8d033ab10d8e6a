// The pending-handshake table and its limits.
#include "qz_pending_table.h"

#include <cstring>

#include "qzfastserver/qz_addr_validate.h"

namespace qz {

// Folds both 8-byte halves of the prefix key, the first mixed with the per-table seed, so the
// bucket chosen depends on the seed.
size_t PendingTable::PrefixHash::operator()(const PrefixKey& k) const {
  // Seeded: sources choose their /64s, and must not aim them at one chain.
  uint64_t a, b;
  std::memcpy(&a, k.data(), 8);
  std::memcpy(&b, k.data() + 8, 8);
  uint64_t h = (a ^ seed) * 0x9e3779b97f4a7c15ull;
  h = (h ^ (h >> 32) ^ b) * 0xff51afd7ed558ccdull;
  return static_cast<size_t>(h ^ (h >> 29));
}

// Each table draws its own seed once, at construction.
PendingTable::PendingTable(Limits limits) : limits_(limits), prefixes_(0, PrefixHash{os_random_u64()}) {}

PendingTable::~PendingTable() = default;

PendingHandshake* PendingTable::find(const SocketAddr& src) {
  auto it = map_.find(src);
  return it == map_.end() ? nullptr : it->second.get();
}

size_t PendingTable::expire(Instant now) {
  size_t n = 0;
  // store always appends at newest_, so entries run in creation order and the loop stops at the
  // first one young enough.
  while (oldest_ && now - oldest_->created > kPendingMaxAge) {
    (void)take(*oldest_);
    ++n;
  }
  return n;
}

PendingTable::Room PendingTable::room_for(const SocketAddr& src, uint64_t unix_now) const {
  // A replacement keeps the entry count, so only a new address meets the table and prefix limits;
  // the window budget applies to both.
  const bool replaces = map_.count(src) != 0;
  auto p = prefixes_.find(prefix_key(src));
  if (!replaces) {
    if (map_.size() >= limits_.max_entries) return Room::TableFull;
    if (p != prefixes_.end() && p->second.entries >= limits_.per_prefix) return Room::PrefixFull;
  }
  // Windows are whole 10-second periods, e.g. unix_now 1234 gives window 123; a record from
  // another window has nothing charged in this one.
  const auto window = static_cast<uint32_t>(unix_now / kWindowSeconds);
  if (p != prefixes_.end() && p->second.window == window &&
      p->second.server_inits >= limits_.server_inits_per_window)
    return Room::NoBudget;
  return Room::Ok;
}

void PendingTable::store(const SocketAddr& src, std::unique_ptr<PendingHandshake> e, uint64_t unix_now,
                         Instant now) {
  // The prefix keeps its use while the entry is replaced.
  PrefixUse& use = prefixes_[prefix_key(src)];
  if (auto old = map_.find(src); old != map_.end()) {
    unlink(*old->second);
    map_.erase(old);
  } else {
    ++use.entries;
  }
  const auto window = static_cast<uint32_t>(unix_now / kWindowSeconds);
  // A new window restarts the ServerInit count but keeps the entry count.
  if (use.window != window) use = {use.entries, 0, window};
  ++use.server_inits;

  e->created = now;
  e->older = newest_;
  e->newer = nullptr;
  (newest_ ? newest_->newer : oldest_) = e.get();
  newest_ = e.get();
  auto [it, inserted] = map_.emplace(src, std::move(e));
  // addr points at the map's own key, which stays put across rehashing, so take can find the slot
  // from the entry alone.
  it->second->addr = &it->first;
}

void PendingTable::unlink(PendingHandshake& e) {
  (e.older ? e.older->newer : oldest_) = e.newer;
  (e.newer ? e.newer->older : newest_) = e.older;
  e.older = e.newer = nullptr;
  end_reassembly(e);
}

std::unique_ptr<PendingHandshake> PendingTable::take(PendingHandshake& e) {
  auto it = map_.find(*e.addr);
  auto p = prefixes_.find(prefix_key(it->first));
  // The prefix record goes with its last entry.
  if (--p->second.entries == 0) prefixes_.erase(p);
  unlink(e);
  std::unique_ptr<PendingHandshake> out = std::move(it->second);
  map_.erase(it);
  out->addr = nullptr;
  return out;
}

Reassembly& PendingTable::reassembly(PendingHandshake& e) {
  if (!e.finish_chunks) {
    // At the limit, the least recently fed reassembly, at the front of lru_, is ended to make room
    // for e's.
    if (lru_.size() >= limits_.max_reassemblies && !lru_.empty()) end_reassembly(*lru_.front());
    e.finish_chunks = std::make_unique<PendingHandshake::InFlight>();
    e.finish_chunks->lru = lru_.insert(lru_.end(), &e);
  } else {
    lru_.splice(lru_.end(), lru_, e.finish_chunks->lru);
  }
  return e.finish_chunks->chunks;
}

void PendingTable::end_reassembly(PendingHandshake& e) {
  // Nothing to end when none is in flight, so unlink may call this for any entry.
  if (!e.finish_chunks) return;
  lru_.erase(e.finish_chunks->lru);
  e.finish_chunks.reset();
}

}  // namespace qz
