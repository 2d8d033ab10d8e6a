// Obfuscation of handshake datagrams and the server's key registry.
//
// Datagram: selector (8) || salt (24, fresh per datagram) || AES-256-GCM-SIV
// ciphertext || tag (16); at least 48 bytes. The per-datagram subkey is
// HKDF(salt, obfuscation key, "qz:init-obf-subkey:v1", 44): 32 key bytes then
// the 12-byte nonce; the selector is the additional data. Key and selector
// come from the served-domain string, the mode and the 30-minute epoch under
// a fixed network-wide salt, so this layer hides patterns and rejects
// unaddressed traffic; it is not secrecy against anyone who knows the domain.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "qzfastserver/qz_crypto.h"

namespace qz {

inline constexpr size_t kObfSelectorLen = 8;
inline constexpr size_t kObfSaltLen = 24;
inline constexpr size_t kObfHeaderLen = kObfSelectorLen + kObfSaltLen;  // 32
inline constexpr size_t kObfOverhead = kObfHeaderLen + kAeadTagLen;     // 48
inline constexpr uint64_t kObfEpochSeconds = 1800;
inline constexpr size_t kDefaultReplayCapacity = 1048576;

enum class ObfMode : uint8_t { Domain, Kid };  // type-2 and type-1 handshakes

// Unix seconds / 1800. An epoch beyond 32 bits aborts (a broken clock).
uint32_t obf_epoch(uint64_t unix_seconds);

// Derived from public data (domain, mode, epoch), hence plain arrays.
struct ObfKeys {
  std::array<uint8_t, 32> key;
  std::array<uint8_t, kObfSelectorLen> selector;
};
ObfKeys derive_obf_keys(std::string_view domain, ObfMode mode, uint32_t epoch);

// Writes pt.size() + 48 bytes to out. The salt must come from OS entropy.
void obf_seal(const ObfKeys& keys, std::span<const uint8_t, kObfSaltLen> salt, std::span<const uint8_t> pt,
              std::span<uint8_t> out);
std::vector<uint8_t> obf_seal(const ObfKeys& keys, std::span<const uint8_t> pt);  // fresh salt
// Writes datagram.size() - 48 bytes to out (zeroed on failure). False when
// the datagram is shorter than 48 bytes, out is too small or the tag fails.
// The selector in the datagram is authenticated, not compared.
bool obf_open(std::span<const uint8_t, 32> key, std::span<const uint8_t> datagram, std::span<uint8_t> out);

// Salts accepted for one (domain, epoch); bounded by its capacity.
class ReplaySet {
 public:
  explicit ReplaySet(size_t capacity, uint64_t seed) : capacity_(capacity), salts_(0, SaltHash{seed}) {}
  bool contains(const uint8_t* salt) const { return salts_.count(load(salt)) != 0; }
  bool full() const { return salts_.size() >= capacity_; }
  void insert(const uint8_t* salt) { salts_.insert(load(salt)); }
  size_t size() const { return salts_.size(); }

 private:
  using Salt = std::array<uint8_t, kObfSaltLen>;
  // Seeded so that peers cannot aim salts at one hash chain.
  struct SaltHash {
    uint64_t seed;
    size_t operator()(const Salt& s) const;
  };
  static Salt load(const uint8_t* p) {
    Salt s;
    std::copy_n(p, kObfSaltLen, s.begin());
    return s;
  }
  size_t capacity_;
  std::unordered_set<Salt, SaltHash> salts_;
};

// Keys, selectors and replay sets of every served domain for the epochs
// around now (c - 1 .. c + 1). One per worker; not thread-safe.
class InitObfRegistry {
 public:
  struct Entry {
    uint32_t domain_index;
    ObfMode mode;
    uint32_t epoch;
    const ObfKeys* keys;
  };

  // Builds for now. Served-domain strings are used exactly as configured.
  InitObfRegistry(std::vector<std::string> served_domains, uint64_t now_unix,
                  size_t replay_capacity = kDefaultReplayCapacity);

  // Derives the new epoch's keys and drops the ones that left the window;
  // nothing happens while the epoch is unchanged.
  void rebuild(uint64_t now_unix);

  // Entries whose selector is the 8 bytes at selector (normally one); empty
  // when unknown. No allocation.
  std::span<const Entry> lookup(const uint8_t* selector) const;
  // The replay set of (domain index, epoch); nullptr outside the window.
  ReplaySet* replay_set(uint32_t domain_index, uint32_t epoch);

  const std::string& domain(uint32_t index) const { return domains_[index]; }
  size_t domain_count() const { return domains_.size(); }
  uint32_t built_epoch() const { return built_epoch_; }
  size_t key_count() const { return keys_.size(); }

 private:
  static uint64_t key_id(uint32_t index, ObfMode mode, uint32_t epoch) {
    return uint64_t{index} << 33 | uint64_t{mode == ObfMode::Kid} << 32 | epoch;
  }
  static uint64_t replay_id(uint32_t index, uint32_t epoch) { return uint64_t{index} << 32 | epoch; }

  std::vector<std::string> domains_;
  size_t replay_capacity_;
  uint64_t seed_;
  uint32_t built_epoch_ = 0;
  bool built_ = false;
  std::unordered_map<uint64_t, ObfKeys> keys_;
  std::unordered_map<uint64_t, std::vector<Entry>> by_selector_;
  std::unordered_map<uint64_t, ReplaySet> replay_;
};

}  // namespace qz
