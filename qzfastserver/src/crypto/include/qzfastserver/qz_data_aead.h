// Protection of session datagrams.
//
// Datagram: epoch (4, big-endian) || counter (8, big-endian) || AES-256-GCM
// ciphertext || 16-byte tag. The 12-byte header is the nonce; there is no
// additional data. Keys come from datagram_key per direction and epoch; each
// key's AES context is set up once when the key is installed.
//
// The receiver follows the sender's epochs: the current key, the previous
// epoch's key for stragglers, the next epoch's key (derived on first use) and
// jumps of up to 256 epochs, which draw on a 32-token bucket refilled at one
// token per 100 ms so that forged headers cannot force unbounded derivations.
// Each key has a 2048-counter replay window.
//
// Both ends can also work in place: seal_in_place encrypts a payload that
// already sits 12 bytes into its datagram buffer, open_in_place decrypts a
// received datagram where it lies. The bytes on the wire are the same either
// way.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "qzfastserver/qz_crypto.h"
#include "qzfastserver/qz_keyschedule.h"
#include "qzfastserver/qz_net.h"

namespace qz {

inline constexpr size_t kDgHeaderLen = 12;
inline constexpr size_t kDgOverhead = kDgHeaderLen + kAeadTagLen;  // 28

// Open outcomes; the numeric values are the error codes the endpoint counts.
enum class DgOpenError : uint8_t {
  Ok = 0,
  TooShort = 1,    // below 28 bytes
  AuthFailed = 2,  // tag mismatch; no state changed
  Rejected = 3,    // replay, epoch out of range, or no jump token left
};

// Counters of a key's received datagrams: highest accepted counter plus a
// bitmap of the 2048 counters up to it.
class ReplayWindow {
 public:
  static constexpr uint64_t kSize = 2048;
  // Accepts and marks k, or returns false for a duplicate or a counter more
  // than 2047 below the highest.
  bool check_and_mark(uint64_t k);
  bool empty() const { return empty_; }

 private:
  bool empty_ = true;
  uint64_t highest_ = 0;
  std::array<uint64_t, kSize / 64> bits_{};
};

// One receive key: AES-256-GCM opening, out of place or in place. In place,
// a datagram that does not open is given back as it came (the key stream is
// applied a second time), so that it can still be read as something else.
class DgOpenKey {
 public:
  explicit DgOpenKey(std::span<const uint8_t> key32);
  DgOpenKey(DgOpenKey&&) noexcept = default;
  DgOpenKey& operator=(DgOpenKey&&) noexcept = default;

  // out holds ct_tag.size() - 16 bytes; zeroed when the tag fails.
  bool open(const uint8_t* nonce12, std::span<const uint8_t> ct_tag, uint8_t* out);
  // Plaintext in ct_tag's first size() - 16 bytes, or false with ct_tag
  // unchanged.
  bool open_in_place(const uint8_t* nonce12, std::span<uint8_t> ct_tag);
  // Turns a plaintext that open_in_place produced back into its ciphertext.
  void undo(const uint8_t* nonce12, std::span<uint8_t> plaintext);

 private:
  bool decrypt(const uint8_t* nonce12, std::span<const uint8_t> ct_tag, uint8_t* out);
  EvpCipherCtxPtr ctx_;
};

class DgEncryptor {
 public:
  // Epoch-0 keys for both directions; the client sends "c2s", the server "s2c".
  DgEncryptor(SecretBytes session_root, std::string client_name, std::string server_name, Role role);
  DgEncryptor(const DgEncryptor&) = delete;
  DgEncryptor& operator=(const DgEncryptor&) = delete;
  DgEncryptor(DgEncryptor&&) noexcept = default;
  DgEncryptor& operator=(DgEncryptor&&) noexcept = default;

  // Writes payload.size() + 28 bytes into out (which must hold them) and
  // returns that length; nullopt ("exhausted") once the send counter has
  // reached 2^64 - 1, or when out is too small.
  std::optional<size_t> seal(std::span<const uint8_t> payload, std::span<uint8_t> out);
  std::optional<std::vector<uint8_t>> seal(std::span<const uint8_t> payload);
  // dg is header room (12) || payload || tag room (16): writes the header,
  // encrypts the payload where it lies and appends the tag, giving the same
  // bytes as seal. False ("exhausted") as seal, or when dg is under 28 bytes;
  // dg is then untouched.
  bool seal_in_place(std::span<uint8_t> dg);

  // Writes datagram.size() - 28 payload bytes into out (which must hold them;
  // it must not overlap the datagram). On any error nothing is delivered.
  DgOpenError open(std::span<const uint8_t> datagram, Instant now, std::span<uint8_t> out);
  // The same checks on a datagram opened where it lies: on Ok the payload is
  // dg[12, size - 16); on any error dg holds exactly the bytes it came with.
  DgOpenError open_in_place(std::span<uint8_t> dg, Instant now);

  // Moves sending to the next epoch and restarts its counter; does nothing
  // at the last epoch. The endpoint calls it when the counter reached 2^32
  // or an hour passed since establishment or the last rotation.
  void rotate_send_key();

  uint32_t send_epoch() const { return send_epoch_; }
  uint64_t send_counter() const { return send_counter_; }
  uint32_t recv_epoch() const { return cur_.epoch; }

 private:
  struct RecvKey {
    uint32_t epoch = 0;
    std::optional<DgOpenKey> aead;
    ReplayWindow window;
  };
  DgOpenKey recv_aead(uint32_t epoch) const;
  bool take_jump_token(Instant now);
  // The key of a datagram's epoch and where it sits, or Rejected.
  enum class Slot : uint8_t { Current, Prev, Next, Jump };
  struct Choice {
    Slot slot;
    DgOpenKey* aead;
  };
  std::optional<Choice> choose_key(uint32_t epoch, Instant now, std::optional<DgOpenKey>& jumped);
  // Replay check and key movement after a datagram of epoch e, counter k
  // opened: false for a replay.
  bool accept(Slot slot, uint32_t e, uint64_t k, std::optional<DgOpenKey>& jumped);

  DgKeyDeriver deriver_;
  Aes256Gcm send_;
  uint32_t send_epoch_ = 0;
  uint64_t send_counter_ = 0;

  RecvKey cur_;
  std::optional<RecvKey> prev_;
  std::optional<DgOpenKey> next_;  // key of cur_.epoch + 1, cached on first use
  int tokens_ = kJumpTokens;
  std::optional<Instant> tokens_time_;

  static constexpr int kJumpTokens = 32;
  static constexpr uint32_t kMaxJump = 256;
};

}  // namespace qz
