// Handshake datagram obfuscation and the epoch-windowed key registry.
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

Aes256GcmSiv& thread_siv() {
  thread_local Aes256GcmSiv siv;
  return siv;
}

}  // namespace

uint32_t obf_epoch(uint64_t unix_seconds) {
  const uint64_t e = unix_seconds / kObfEpochSeconds;
  if (e > std::numeric_limits<uint32_t>::max()) crypto_fatal("epoch beyond 32 bits");
  return static_cast<uint32_t>(e);
}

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
  os_random(salt);
  std::vector<uint8_t> out(pt.size() + kObfOverhead);
  obf_seal(keys, salt, pt, out);
  return out;
}

bool obf_open(std::span<const uint8_t, 32> key, std::span<const uint8_t> dg, std::span<uint8_t> out) {
  if (dg.size() < kObfOverhead || out.size() < dg.size() - kObfOverhead) return false;
  uint8_t sub[44];
  hkdf_sha3_512(dg.subspan(kObfSelectorLen, kObfSaltLen), key, {byte_view(kLabelSubkey)}, sub);
  const bool ok =
      thread_siv().open(std::span(sub, 32), sub + 32, dg.first(kObfSelectorLen), dg.subspan(kObfHeaderLen), out.data());
  OPENSSL_cleanse(sub, sizeof sub);
  return ok;
}

size_t ReplaySet::SaltHash::operator()(const Salt& s) const {
  // Salts are uniformly random for honest peers; the seed keeps chosen ones
  // from piling up in one bucket.
  uint64_t h = seed;
  for (size_t i = 0; i < kObfSaltLen; i += 8) {
    h ^= load_host64(s.data() + i);
    h *= 0x9e3779b97f4a7c15ull;
    h ^= h >> 29;
  }
  return static_cast<size_t>(h);
}

InitObfRegistry::InitObfRegistry(std::vector<std::string> served_domains, uint64_t now_unix, size_t replay_capacity)
    : domains_(std::move(served_domains)), replay_capacity_(replay_capacity), seed_(os_random_u64()) {
  rebuild(now_unix);
}

void InitObfRegistry::rebuild(uint64_t now_unix) {
  const uint32_t c = obf_epoch(now_unix);
  if (built_ && c == built_epoch_) return;
  const uint32_t lo = c == 0 ? 0 : c - 1;
  const uint32_t hi = c == std::numeric_limits<uint32_t>::max() ? c : c + 1;
  auto outside = [&](uint32_t e) { return e < lo || e > hi; };
  std::erase_if(keys_, [&](const auto& kv) { return outside(static_cast<uint32_t>(kv.first)); });
  std::erase_if(replay_, [&](const auto& kv) { return outside(static_cast<uint32_t>(kv.first)); });
  for (uint32_t i = 0; i < domains_.size(); ++i) {
    for (uint64_t e = lo; e <= hi; ++e) {
      for (ObfMode m : {ObfMode::Domain, ObfMode::Kid}) {
        const uint64_t id = key_id(i, m, static_cast<uint32_t>(e));
        if (!keys_.count(id)) keys_.emplace(id, derive_obf_keys(domains_[i], m, static_cast<uint32_t>(e)));
      }
      replay_.try_emplace(replay_id(i, static_cast<uint32_t>(e)), replay_capacity_, seed_);
    }
  }
  by_selector_.clear();
  for (const auto& [id, k] : keys_) {
    Entry en{static_cast<uint32_t>(id >> 33), (id >> 32 & 1) ? ObfMode::Kid : ObfMode::Domain,
             static_cast<uint32_t>(id), &k};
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

std::span<const InitObfRegistry::Entry> InitObfRegistry::lookup(const uint8_t* selector) const {
  auto it = by_selector_.find(load_host64(selector));
  if (it == by_selector_.end()) return {};
  return it->second;
}

ReplaySet* InitObfRegistry::replay_set(uint32_t domain_index, uint32_t epoch) {
  auto it = replay_.find(replay_id(domain_index, epoch));
  return it == replay_.end() ? nullptr : &it->second;
}

}  // namespace qz
