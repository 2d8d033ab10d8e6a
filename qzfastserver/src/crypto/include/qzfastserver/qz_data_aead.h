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

  // Writes datagram.size() - 28 payload bytes into out (which must hold them;
  // it must not overlap the datagram). On any error nothing is delivered.
  DgOpenError open(std::span<const uint8_t> datagram, Instant now, std::span<uint8_t> out);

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
    std::optional<Aes256Gcm> aead;
    ReplayWindow window;
  };
  Aes256Gcm recv_aead(uint32_t epoch) const;
  bool take_jump_token(Instant now);

  DgKeyDeriver deriver_;
  Aes256Gcm send_;
  uint32_t send_epoch_ = 0;
  uint64_t send_counter_ = 0;

  RecvKey cur_;
  std::optional<RecvKey> prev_;
  std::optional<Aes256Gcm> next_;  // key of cur_.epoch + 1, cached on first use
  int tokens_ = kJumpTokens;
  std::optional<Instant> tokens_time_;

  static constexpr int kJumpTokens = 32;
  static constexpr uint32_t kMaxJump = 256;
};

}  // namespace qz
