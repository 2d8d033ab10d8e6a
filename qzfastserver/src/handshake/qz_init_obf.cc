// Handshake datagram obfuscation, the epoch-windowed key registry and the
// replay memory.
#include "qzfastserver/qz_init_obf.h"
#include "qzfastobjects/coding.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "qzfastserver/qz_keyschedule.h"

namespace qz {

namespace {

// Network-wide constant: every node must use these 20 bytes.
constexpr std::string_view kObfSalt = "qz-init-obf-salt-v01";
static_assert(kObfSalt.size() == 20);

constexpr std::string_view kLabelObf = "qz:init-obf:v1";
// Each mode has its own key label and selector label, so the two modes get unrelated keys and
// selectors for the same domain and epoch.
constexpr std::string_view kLabelObfKid = "qz:init-obf:kid:v1";
constexpr std::string_view kLabelSel = "qz:init-sel:v1";
constexpr std::string_view kLabelSelKid = "qz:init-sel:kid:v1";
constexpr std::string_view kLabelSubkey = "qz:init-obf-subkey:v1";

// Eight bytes in host order, for hashing: not a wire field.
uint64_t load_host64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// One cipher context per thread, reused by every seal and open on that thread.
Aes256GcmSiv& thread_siv() {
  thread_local Aes256GcmSiv siv;
  return siv;
}

}  // namespace

// Integer division into epochs; e.g. with the 1800-second epochs the tests use, 1000*1800+5 is
// epoch 1000. A result past 32 bits is fatal rather than truncated.
uint32_t obf_epoch(uint64_t unix_seconds) {
  const uint64_t e = unix_seconds / kObfEpochSeconds;
  if (e > std::numeric_limits<uint32_t>::max()) crypto_fatal("epoch beyond 32 bits");
  return static_cast<uint32_t>(e);
}

// Two HKDF calls over the same salt and domain differ only in the label; the epoch is appended as
// four big-endian bytes, so each epoch gets its own key and selector.
ObfKeys derive_obf_keys(std::string_view domain, ObfMode mode, uint32_t epoch) {
  uint8_t e[4];
  store_be32(e, epoch);
  const bool kid = mode == ObfMode::Kid;
  ObfKeys k;
  hkdf_sha3_512(byte_view(kObfSalt), byte_view(domain), {byte_view(kid ? kLabelObfKid : kLabelObf), ByteSpan(e, 4)},
                k.key);
  hkdf_sha3_512(byte_view(kObfSalt), byte_view(domain), {byte_view(kid ? kLabelSelKid : kLabelSel), ByteSpan(e, 4)},
                k.selector);
  return k;
}

// Layout: selector, salt, then the AES-GCM-SIV output. HKDF over the salt and long-term key yields
// 44 bytes: the first 32 are the per-datagram key and the last 12 the nonce. The selector is the
// associated data, so any change to the header makes opening fail.
void obf_seal(const ObfKeys& keys, std::span<const uint8_t, kObfSaltLen> salt, std::span<const uint8_t> pt,
              std::span<uint8_t> out) {
  if (out.size() < pt.size() + kObfOverhead) crypto_fatal("obfuscation output too small");
  uint8_t sub[44];
  hkdf_sha3_512(salt, keys.key, {byte_view(kLabelSubkey)}, sub);
  std::memcpy(out.data(), keys.selector.data(), kObfSelectorLen);
  std::memcpy(out.data() + kObfSelectorLen, salt.data(), kObfSaltLen);
  thread_siv().seal(std::span(sub, 32), sub + 32, keys.selector, pt, out.data() + kObfHeaderLen);
  OPENSSL_cleanse(sub, sizeof sub);
}

std::vector<uint8_t> obf_seal(const ObfKeys& keys, std::span<const uint8_t> pt) {
  std::array<uint8_t, kObfSaltLen> salt;
  // A fresh salt per datagram gives each datagram its own subkey and nonce, so two seals of the
  // same plaintext differ.
  os_random(salt);
  std::vector<uint8_t> out(pt.size() + kObfOverhead);
  obf_seal(keys, salt, pt, out);
  return out;
}

bool obf_open(std::span<const uint8_t, 32> key, std::span<const uint8_t> dg, std::span<uint8_t> out) {
  // Input shorter than header plus tag, or an output buffer too small for the plaintext, is
  // refused before any key work.
  if (dg.size() < kObfOverhead || out.size() < dg.size() - kObfOverhead) return false;
  uint8_t sub[44];
  // Re-derives the subkey from the salt carried in the datagram, mirroring obf_seal.
  hkdf_sha3_512(dg.subspan(kObfSelectorLen, kObfSaltLen), key, {byte_view(kLabelSubkey)}, sub);
  const bool ok =
      thread_siv().open(std::span(sub, 32), sub + 32, dg.first(kObfSelectorLen), dg.subspan(kObfHeaderLen), out.data());
  OPENSSL_cleanse(sub, sizeof sub);
  return ok;
}

namespace {
// Tables start with at most this many slots and double toward their final size only as they fill.
constexpr size_t kSaltTableStartSlots = 256;

// Smallest power of two that is at least twice the capacity, with a minimum of 2; e.g. capacity 4
// gives 8 and capacity 100000 gives 262144.
size_t slots_for(size_t capacity) {
  size_t n = 2;
  while (n / 2 < capacity) n *= 2;  // at most half full
  return n;
}
}  // namespace

SaltTable::SaltTable(size_t capacity, uint64_t seed)
    : capacity_(std::max<size_t>(capacity, 1)), seed_(seed) {
  mask_ = std::min(kSaltTableStartSlots, slots_for(capacity_)) - 1;
  slots_ = std::make_unique<uint64_t[]>(mask_ + 1);
}

// Only 64-bit seeded fingerprints are stored, not whole salts. Zero marks an empty slot, so a zero
// hash is mapped to 1.
uint64_t SaltTable::fingerprint(const uint8_t* salt) const {
  uint64_t h = seed_;
  for (size_t i = 0; i < kObfSaltLen; i += 8) {
    h ^= load_host64(salt + i);
    h *= 0x9e3779b97f4a7c15ull;
    h ^= h >> 32;
  }
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h ? h : 1;
}

bool SaltTable::contains(const uint8_t* salt) const {
  const uint64_t fp = fingerprint(salt);
  // Linear probing from the fingerprint's home slot. An empty slot ends the search, so the loop
  // relies on the table never being completely full.
  for (size_t i = fp & mask_;; i = (i + 1) & mask_) {
    if (slots_[i] == fp) return true;
    if (slots_[i] == 0) return false;
  }
}

// An equal fingerprint already present is neither stored again nor counted.
void SaltTable::place(uint64_t fp) {
  size_t i = fp & mask_;
  while (slots_[i] != 0) {
    if (slots_[i] == fp) return;
    i = (i + 1) & mask_;
  }
  slots_[i] = fp;
  ++count_;
}

// Slot positions depend on the mask, so every fingerprint is placed again into the doubled array.
void SaltTable::grow() {
  auto old = std::move(slots_);
  const size_t old_slots = mask_ + 1;
  mask_ = old_slots * 2 - 1;
  slots_ = std::make_unique<uint64_t[]>(mask_ + 1);
  count_ = 0;
  for (size_t i = 0; i < old_slots; ++i)
    if (old[i] != 0) place(old[i]);
}

void SaltTable::insert(const uint8_t* salt) {
  // Grows while the next entry would pass half full and the table is below its final size; e.g. at
  // 256 slots, an insert with 128 stored doubles the array to 512.
  if ((count_ + 1) * 2 > mask_ + 1 && mask_ + 1 < slots_for(capacity_)) grow();
  place(fingerprint(salt));
}

// Returns to the starting size, freeing a grown array. Otherwise the slots are zeroed only if any
// are in use.
void SaltTable::clear() {
  const size_t start = std::min(kSaltTableStartSlots, slots_for(capacity_));
  if (mask_ + 1 != start) {
    mask_ = start - 1;
    slots_ = std::make_unique<uint64_t[]>(start);
  } else if (count_ != 0) {
    std::fill_n(slots_.get(), start, 0);
  }
  count_ = 0;
}

SaltGenerations::SaltGenerations(size_t capacity, uint64_t seed)
    : gen_{SaltTable(capacity, seed), SaltTable(capacity, seed)} {}

// The older generation is recycled as the new current one; the former current becomes the previous
// one and stays remembered until the next rotation.
void SaltGenerations::rotate(uint64_t now_unix) {
  std::swap(gen_[0], gen_[1]);
  gen_[0].clear();
  started_ = now_unix;
}

// Rotation happens only on insert. A salt therefore lasts at least one generation and leaves after
// two rotations; after a long quiet spell, older salts survive until further inserts rotate them
// out.
void SaltGenerations::insert(const uint8_t* salt, uint64_t now_unix) {
  if (!started_set_) {
    started_ = now_unix;
    started_set_ = true;
  }
  // A clock that went back also starts a generation: remembering longer is
  // harmless, the limit is the size.
  if (now_unix < started_ || now_unix - started_ >= kReplayGenerationSeconds ||
      gen_[0].size() >= gen_[0].capacity())
    rotate(now_unix);
  gen_[0].insert(salt);
}

// Each served domain gets its own replay guard with a random fingerprint seed, indexed like
// domains_.
InitObfRegistry::InitObfRegistry(std::vector<std::string> served_domains, uint64_t now_unix, size_t replay_capacity)
    : domains_(std::move(served_domains)) {
  replay_.reserve(domains_.size());
  for (size_t i = 0; i < domains_.size(); ++i) replay_.emplace_back(replay_capacity, os_random_u64());
  rebuild(now_unix);
}

// Keeps the current epoch plus one on each side, clipped at 0 and at the 32-bit maximum. A call
// within the built epoch returns at once, and keys still inside the window are kept rather than
// derived again.
void InitObfRegistry::rebuild(uint64_t now_unix) {
  const uint32_t c = obf_epoch(now_unix);
  if (built_ && c == built_epoch_) return;
  const uint32_t lo = c == 0 ? 0 : c - 1;
  const uint32_t hi = c == std::numeric_limits<uint32_t>::max() ? c : c + 1;
  auto outside = [&](uint32_t e) { return e < lo || e > hi; };
  std::erase_if(keys_, [&](const auto& kv) { return outside(static_cast<uint32_t>(kv.first)); });
  for (uint32_t i = 0; i < domains_.size(); ++i) {
    for (uint64_t e = lo; e <= hi; ++e) {
      for (ObfMode m : {ObfMode::Domain, ObfMode::Kid}) {
        const uint64_t id = key_id(i, m, static_cast<uint32_t>(e));
        if (!keys_.count(id)) keys_.emplace(id, derive_obf_keys(domains_[i], m, static_cast<uint32_t>(e)));
      }
    }
  }
  // The selector index is rebuilt whole, because its entries point into keys_.
  by_selector_.clear();
  for (const auto& [id, k] : keys_) {
    // Unpacks the key id: domain index above bit 32, mode in bit 32, epoch in the low 32 bits.
    Entry en{static_cast<uint32_t>(id >> 33), (id >> 32 & 1) ? ObfMode::Kid : ObfMode::Domain,
             static_cast<uint32_t>(id), &k};
    // Keyed by the selector's first 8 bytes in host order; keys that share a selector land in one
    // candidate list.
    by_selector_[load_host64(k.selector.data())].push_back(en);
  }
  // Candidates are tried in (domain index, mode, epoch) order.
  for (auto& [sel, v] : by_selector_)
    std::sort(v.begin(), v.end(), [](const Entry& a, const Entry& b) {
      return key_id(a.domain_index, a.mode, a.epoch) < key_id(b.domain_index, b.mode, b.epoch);
    });
  built_epoch_ = c;
  built_ = true;
}

// An unknown selector gives an empty span. The span points into the index, so a rebuild that
// changes the epoch invalidates it.
std::span<const InitObfRegistry::Entry> InitObfRegistry::lookup(const uint8_t* selector) const {
  auto it = by_selector_.find(load_host64(selector));
  if (it == by_selector_.end()) return {};
  return it->second;
}

}  // namespace qz
