// The server's pending handshakes of one worker: one entry per client
// socket address, from the ServerInit until the session is established.
// Everything in it can be caused by peers that have only shown they receive
// at their address, so it is bounded on every axis they control:
//   - at most max_entries entries, none older than 119 s: expire() removes
//     them oldest first, O(1) amortised, whether or not the table is full;
//   - at most per_prefix entries per source prefix (IPv4 /32, IPv6 /64),
//     so a few hosts cannot hold the table;
//   - at most server_inits_per_window ServerInits (a signature and a key
//     generation each) per prefix per 10-second window, so one cookie
//     replayed with fresh salts cannot burn a core;
//   - at most max_reassemblies ClientFinish reassemblies in flight (20 KB
//     each); a new one ends the one fed least recently, which an honest
//     client, sending its whole flight at once, never is for long.
// An entry holds its secrets inline (wiped on release) and its ML-KEM key as
// the 64-byte seed, re-expanded when the ClientFinish checks out.
#pragma once

#include <openssl/crypto.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "qz_chunks.h"
#include "qz_parked_transcript.h"
#include "qzfastserver/qz_init_obf.h"
#include "qzfastserver/qz_keys.h"
#include "qzfastserver/qz_keyschedule.h"
#include "qzfastserver/qz_net.h"

namespace qz {

inline constexpr auto kPendingMaxAge = std::chrono::seconds(119);

// Fixed-size secret bytes stored inline; wiped when released. Not copyable.
template <size_t N>
class InlineSecret {
 public:
  InlineSecret() { bytes_.fill(0); }
  InlineSecret(const InlineSecret&) = delete;
  InlineSecret& operator=(const InlineSecret&) = delete;
  ~InlineSecret() { wipe(); }
  void wipe() { OPENSSL_cleanse(bytes_.data(), N); }
  std::span<uint8_t, N> span() { return bytes_; }
  std::span<const uint8_t, N> span() const { return bytes_; }

 private:
  std::array<uint8_t, N> bytes_;
};

// What an entry keeps once the ClientFinish verified.
struct PendingKeysReady {
  HandshakeSecrets secrets;
  std::string client_domain;  // verified certificate domain
};

struct PendingHandshake {
  // Kept by the table.
  Instant created{};
  const SocketAddr* addr = nullptr;  // the table's key
  PendingHandshake* older = nullptr;
  PendingHandshake* newer = nullptr;
  struct InFlight;
  std::unique_ptr<InFlight> finish_chunks;  // only while a ClientFinish is in flight

  // Kept by the handshake.
  uint32_t domain_index = 0;
  uint8_t type = 2;
  uint8_t finish_checks = 0;  // ClientFinish verifications spent
  ObfKeys keys;               // replies
  std::array<uint8_t, kC64Len> c64{};
  std::array<uint8_t, 32> server_random{};
  InlineSecret<32> dh;
  InlineSecret<64> kem_seed;
  std::optional<Key32> kdc_key;
  std::optional<ParkedTranscript> transcript;  // binding, C64, ServerInit
  // The ServerInit itself is not kept: the transcript has absorbed it and
  // the client's signature message needs only its hash.
  std::array<uint8_t, 64> server_init_hash{};
  std::optional<std::array<uint8_t, 32>> early_cfin;
  std::unique_ptr<PendingKeysReady> ready;  // KeysReady

  // What KeysReady no longer needs.
  void drop_key_agreement() {
    dh.wipe();
    kem_seed.wipe();
    kdc_key.reset();
    transcript.reset();
  }
};

struct PendingHandshake::InFlight {
  Reassembly chunks;
  std::list<PendingHandshake*>::iterator lru;
};

class PendingTable {
 public:
  struct Limits {
    size_t max_entries = 65536;
    uint16_t per_prefix = 16;
    uint16_t server_inits_per_window = 8;
    size_t max_reassemblies = 256;
  };
  static constexpr uint64_t kWindowSeconds = 10;

  explicit PendingTable(Limits limits);
  ~PendingTable();
  PendingTable(const PendingTable&) = delete;
  PendingTable& operator=(const PendingTable&) = delete;

  PendingHandshake* find(const SocketAddr& src);

  // Removes every entry older than 119 s; returns how many.
  size_t expire(Instant now);

  enum class Room : uint8_t { Ok, TableFull, PrefixFull, NoBudget };
  // Whether a ServerInit for src may be built now: a replacement needs no
  // room, but every ServerInit needs its prefix's budget. Changes nothing.
  Room room_for(const SocketAddr& src, uint64_t unix_now) const;
  // Stores e under src, replacing src's entry, and charges the ServerInit
  // to src's prefix. The caller has had Room::Ok from room_for.
  void store(const SocketAddr& src, std::unique_ptr<PendingHandshake> e, uint64_t unix_now, Instant now);
  // Removes e and hands it over.
  std::unique_ptr<PendingHandshake> take(PendingHandshake& e);

  // e's ClientFinish reassembly, started when absent (ending the least
  // recently fed other one when max_reassemblies are in flight) and marked
  // as fed now.
  Reassembly& reassembly(PendingHandshake& e);
  void end_reassembly(PendingHandshake& e);

  size_t size() const { return map_.size(); }
  size_t prefix_count() const { return prefixes_.size(); }
  size_t reassemblies_in_flight() const { return lru_.size(); }

 private:
  using PrefixKey = std::array<uint8_t, 16>;
  struct PrefixHash {
    uint64_t seed;
    size_t operator()(const PrefixKey& k) const;
  };
  // Exists while its prefix has entries. A ServerInit always leaves an
  // entry, which lives past the 10-second window unless it completes a
  // handshake, so the budget cannot be shed by letting the record go.
  struct PrefixUse {
    uint16_t entries = 0;
    uint16_t server_inits = 0;  // in `window`
    uint32_t window = 0;
  };

  void unlink(PendingHandshake& e);

  Limits limits_;
  std::unordered_map<SocketAddr, std::unique_ptr<PendingHandshake>, SocketAddrHash> map_;
  std::unordered_map<PrefixKey, PrefixUse, PrefixHash> prefixes_;
  PendingHandshake* oldest_ = nullptr;
  PendingHandshake* newest_ = nullptr;
  std::list<PendingHandshake*> lru_;  // in-flight reassemblies, least recently fed first
};

}  // namespace qz
