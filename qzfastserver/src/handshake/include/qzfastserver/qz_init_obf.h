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
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "qzfastserver/qz_crypto.h"

namespace qz {

inline constexpr size_t kObfSelectorLen = 8;
inline constexpr size_t kObfSaltLen = 24;
inline constexpr size_t kObfHeaderLen = kObfSelectorLen + kObfSaltLen;  // 32
inline constexpr size_t kObfOverhead = kObfHeaderLen + kAeadTagLen;     // 48
inline constexpr uint64_t kObfEpochSeconds = 1800;
// Salts per replay generation; two generations of each kind per domain.
inline constexpr size_t kDefaultReplayCapacity = 131072;
inline constexpr uint64_t kReplayGenerationSeconds = 120;  // a cookie's longest life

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

// Salt fingerprints in a flat open-addressing table (8 bytes a slot, at
// most half full), grown by doubling from a small start up to room for
// `capacity` salts. Fingerprints are a seeded 64-bit mix of the salt:
// honest salts are random, so a false match is a 2^-64 event, and chosen
// salts cannot aim at one probe chain without the seed.
class SaltTable {
 public:
  SaltTable(size_t capacity, uint64_t seed);
  bool contains(const uint8_t* salt) const;
  // Caller keeps size() below capacity(). A present salt is not added twice.
  void insert(const uint8_t* salt);
  // Forgets every salt and shrinks back to the starting size.
  void clear();
  size_t size() const { return count_; }
  size_t capacity() const { return capacity_; }
  size_t bytes() const { return (mask_ + 1) * sizeof(uint64_t); }

 private:
  uint64_t fingerprint(const uint8_t* salt) const;
  void place(uint64_t fp);
  void grow();

  size_t capacity_;
  uint64_t seed_;
  size_t count_ = 0;
  size_t mask_ = 0;
  std::unique_ptr<uint64_t[]> slots_;  // 0: empty
};

// Salts remembered for about a cookie lifetime: a replay that arrives later
// fails the cookie or pending-entry check anyway. Two generations; the
// current one becomes the previous one when it is kReplayGenerationSeconds
// old or holds `capacity` salts, and the old previous one is forgotten. A
// full generation therefore rotates early instead of refusing anything.
class SaltGenerations {
 public:
  SaltGenerations(size_t capacity, uint64_t seed);
  bool contains(const uint8_t* salt) const { return gen_[0].contains(salt) || gen_[1].contains(salt); }
  void insert(const uint8_t* salt, uint64_t now_unix);
  size_t size() const { return gen_[0].size() + gen_[1].size(); }
  size_t bytes() const { return gen_[0].bytes() + gen_[1].bytes(); }

 private:
  void rotate(uint64_t now_unix);

  SaltTable gen_[2];  // current, previous
  uint64_t started_ = 0;
  bool started_set_ = false;
};

// The replay memory of one served domain. ClientInits, which carry no
// cookie yet, are kept apart from the address-validated messages, so a
// flood of cheap ClientInits from forged sources can only rotate its own
// generations and never shortens how long validated salts are remembered.
struct ReplayGuard {
  ReplayGuard(size_t capacity, uint64_t seed) : client_inits(capacity, seed), validated(capacity, seed ^ 1) {}
  bool seen(const uint8_t* salt) const { return client_inits.contains(salt) || validated.contains(salt); }
  size_t bytes() const { return client_inits.bytes() + validated.bytes(); }

  SaltGenerations client_inits;
  SaltGenerations validated;
};

// Keys and selectors of every served domain for the epochs around now
// (c - 1 .. c + 1), and each domain's replay memory. One per worker; not
// thread-safe.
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
  // The replay memory of a domain, shared by its epochs and modes.
  ReplayGuard& replay(uint32_t domain_index) { return replay_[domain_index]; }
  const ReplayGuard& replay(uint32_t domain_index) const { return replay_[domain_index]; }

  const std::string& domain(uint32_t index) const { return domains_[index]; }
  size_t domain_count() const { return domains_.size(); }
  uint32_t built_epoch() const { return built_epoch_; }
  size_t key_count() const { return keys_.size(); }

 private:
  static uint64_t key_id(uint32_t index, ObfMode mode, uint32_t epoch) {
    return uint64_t{index} << 33 | uint64_t{mode == ObfMode::Kid} << 32 | epoch;
  }

  std::vector<std::string> domains_;
  uint32_t built_epoch_ = 0;
  bool built_ = false;
  std::unordered_map<uint64_t, ObfKeys> keys_;
  std::unordered_map<uint64_t, std::vector<Entry>> by_selector_;
  std::vector<ReplayGuard> replay_;  // by domain index
};

}  // namespace qz
