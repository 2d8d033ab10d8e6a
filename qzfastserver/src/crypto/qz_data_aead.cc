// Session datagram protection: seal, open, epochs and replay windows.
#include "qzfastserver/qz_data_aead.h"
#include "qzfastobjects/coding.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <limits>

namespace qz {

namespace {
// Refill interval of the jump-token bucket: one token per full 100 ms.
constexpr auto kTokenPeriod = std::chrono::milliseconds(100);

// Builds a GCM context keyed for one direction and epoch.
Aes256Gcm make_aead(const DgKeyDeriver& d, Direction dir, uint32_t epoch, Aes256Gcm::Mode mode) {
  SecretBytes key = datagram_key(d, dir, epoch);
  return Aes256Gcm(key.span(), mode);  // the key buffer is wiped on return
}
}  // namespace

// Cipher and key are set once here. Later calls change only the nonce, which reuses the key
// schedule. Any setup failure is fatal.
DgOpenKey::DgOpenKey(std::span<const uint8_t> key32) : ctx_(EVP_CIPHER_CTX_new()) {
  if (!ctx_ || key32.size() != 32 ||
      EVP_DecryptInit_ex2(ctx_.get(), EVP_aes_256_gcm(), key32.data(), nullptr, nullptr) != 1)
    crypto_fatal("AES-256-GCM key setup failed");
}

// Plaintext is written to out before the tag is checked, so on failure out holds unverified bytes.
// open and open_in_place clean those up.
bool DgOpenKey::decrypt(const uint8_t* nonce12, std::span<const uint8_t> ct_tag, uint8_t* out) {
  if (ct_tag.size() < kAeadTagLen) return false;
  EVP_CIPHER_CTX* c = ctx_.get();
  const size_t len = ct_tag.size() - kAeadTagLen;
  int n = 0;
  // Null cipher and key keep the ones from the constructor; only the IV is replaced.
  bool ok = EVP_DecryptInit_ex2(c, nullptr, nullptr, nonce12, nullptr) == 1;
  // Skipped for a tag-only datagram, which goes straight to the tag check. No AAD is ever fed.
  if (ok && len) ok = EVP_DecryptUpdate(c, out, &n, ct_tag.data(), static_cast<int>(len)) == 1;
  return ok &&
         EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kAeadTagLen, const_cast<uint8_t*>(ct_tag.data() + len)) == 1 &&
         EVP_DecryptFinal_ex(c, out + len, &n) == 1;
}

bool DgOpenKey::open(const uint8_t* nonce12, std::span<const uint8_t> ct_tag, uint8_t* out) {
  if (decrypt(nonce12, ct_tag, out)) return true;
  // Wipes the unverified plaintext. Input of tag length or less wrote nothing.
  if (ct_tag.size() > kAeadTagLen) OPENSSL_cleanse(out, ct_tag.size() - kAeadTagLen);
  return false;
}

bool DgOpenKey::open_in_place(const uint8_t* nonce12, std::span<uint8_t> ct_tag) {
  if (ct_tag.size() < kAeadTagLen) return false;
  if (decrypt(nonce12, ct_tag, ct_tag.data())) return true;
  // The buffer now holds unverified plaintext; undo turns it back into the caller's original
  // ciphertext.
  undo(nonce12, ct_tag.first(ct_tag.size() - kAeadTagLen));
  return false;
}

void DgOpenKey::undo(const uint8_t* nonce12, std::span<uint8_t> plaintext) {
  // GCM's cipher is a counter-mode XOR: the same key stream again restores
  // the ciphertext. The tag is neither needed nor checked.
  EVP_CIPHER_CTX* c = ctx_.get();
  int n = 0;
  bool ok = EVP_DecryptInit_ex2(c, nullptr, nullptr, nonce12, nullptr) == 1;
  if (ok && !plaintext.empty())
    ok = EVP_DecryptUpdate(c, plaintext.data(), &n, plaintext.data(), static_cast<int>(plaintext.size())) == 1;
  // A failure here would leave plaintext in the caller's buffer, so it is fatal.
  if (!ok) crypto_fatal("AES-256-GCM key stream failed");
}

// Keeps kSize counters as a ring of 64-bit words indexed by counter modulo kSize, with highest_
// the largest accepted counter. It rejects duplicates and anything kSize or more below highest_;
// with the tests' 2048, counter 0 is refused once 2048 is seen.
bool ReplayWindow::check_and_mark(uint64_t k) {
  auto mark = [this](uint64_t c) { bits_[(c % kSize) / 64] |= uint64_t{1} << (c % 64); };
  // The first counter is accepted whatever its value.
  if (empty_) {
    empty_ = false;
    highest_ = k;
    bits_.fill(0);
    mark(k);
    return true;
  }
  if (k > highest_) {
    // After a move of kSize or more, every old bit belongs to counters outside the window.
    if (k - highest_ >= kSize) {
      bits_.fill(0);
    } else {
      // Clears the slots of highest_+1..k, which belonged to counters that just slid out. Whole
      // words are zeroed when c starts a word with 63 or more counters left. For highest_ 10 and k
      // 200, c 11..63 go bit by bit, words start at 64 and 128, then 192..200 go bit by bit.
      for (uint64_t c = highest_ + 1; c <= k;) {
        const uint64_t bit = c % kSize;
        if (bit % 64 == 0 && k - c >= 63) {
          bits_[bit / 64] = 0;
          c += 64;
        } else {
          bits_[bit / 64] &= ~(uint64_t{1} << (bit % 64));
          ++c;
        }
      }
    }
    highest_ = k;
    mark(k);
    return true;
  }
  if (highest_ - k >= kSize) return false;
  const uint64_t bit = k % kSize;
  const uint64_t m = uint64_t{1} << (bit % 64);
  if (bits_[bit / 64] & m) return false;
  bits_[bit / 64] |= m;
  return true;
}

// send_ is built from deriver_, so deriver_ must be initialized first. Sending and receiving both
// start at epoch 0.
DgEncryptor::DgEncryptor(SecretBytes session_root, std::string client_name, std::string server_name, Role role)
    : deriver_{std::move(session_root), std::move(client_name), std::move(server_name), role},
      send_(make_aead(deriver_, deriver_.send_direction(), 0, Aes256Gcm::Mode::Seal)) {
  cur_.aead.emplace(recv_aead(0));
}

DgOpenKey DgEncryptor::recv_aead(uint32_t epoch) const {
  SecretBytes key = datagram_key(deriver_, deriver_.recv_direction(), epoch);
  return DgOpenKey(key.span());  // the key buffer is wiped on return
}

std::optional<size_t> DgEncryptor::seal(std::span<const uint8_t> payload, std::span<uint8_t> out) {
  // The maximum counter value is never sent, so the counter cannot wrap and repeat a nonce within
  // an epoch.
  if (send_counter_ == std::numeric_limits<uint64_t>::max()) return std::nullopt;
  const size_t len = payload.size() + kDgOverhead;
  if (out.size() < len) return std::nullopt;
  uint8_t* p = out.data();
  // These 12 header bytes (epoch, then counter, both big-endian) are used directly as the GCM
  // nonce.
  store_be32(p, send_epoch_);
  store_be64(p + 4, send_counter_);
  ++send_counter_;
  send_.seal(p, {}, payload, p + kDgHeaderLen);
  return len;
}

bool DgEncryptor::seal_in_place(std::span<uint8_t> dg) {
  if (send_counter_ == std::numeric_limits<uint64_t>::max() || dg.size() < kDgOverhead) return false;
  uint8_t* p = dg.data();
  store_be32(p, send_epoch_);
  store_be64(p + 4, send_counter_);
  ++send_counter_;
  // The payload sits after the header; sealing overwrites it with ciphertext and appends the tag.
  send_.seal(p, {}, dg.subspan(kDgHeaderLen, dg.size() - kDgOverhead), p + kDgHeaderLen);
  return true;
}

std::optional<std::vector<uint8_t>> DgEncryptor::seal(std::span<const uint8_t> payload) {
  std::vector<uint8_t> out(payload.size() + kDgOverhead);
  if (!seal(payload, out)) return std::nullopt;
  return out;
}

void DgEncryptor::rotate_send_key() {
  // At the last epoch rotation does nothing and the counter keeps running.
  if (send_epoch_ == std::numeric_limits<uint32_t>::max()) return;
  ++send_epoch_;
  send_ = make_aead(deriver_, deriver_.send_direction(), send_epoch_, Aes256Gcm::Mode::Seal);
  // A new key starts a fresh nonce space, so the counter restarts.
  send_counter_ = 0;
}

// The first call only starts the clock. Later calls credit one token per full period, up to
// kJumpTokens, and advance the clock by the credited periods only. After 250 ms, 2 tokens are
// credited and 50 ms carries over.
bool DgEncryptor::take_jump_token(Instant now) {
  if (!tokens_time_) {
    tokens_time_ = now;
  } else if (now > *tokens_time_) {
    const auto periods = (now - *tokens_time_) / kTokenPeriod;
    // Capping before the cast keeps a long gap from overflowing int.
    const int credit = static_cast<int>(std::min<decltype(periods)>(periods, kJumpTokens));
    tokens_ = std::min(kJumpTokens, tokens_ + credit);
    *tokens_time_ += credit * kTokenPeriod;
  }
  if (tokens_ == 0) return false;
  --tokens_;
  return true;
}

// jumped owns a key derived for a jump, so the returned pointer stays valid until accept.
std::optional<DgEncryptor::Choice> DgEncryptor::choose_key(uint32_t e, Instant now,
                                                          std::optional<DgOpenKey>& jumped) {
  // Widened to 64 bits so cur + 1 and cur + kMaxJump cannot wrap.
  const uint64_t cur = cur_.epoch;
  if (e == cur) return Choice{Slot::Current, &*cur_.aead};
  if (prev_ && e == prev_->epoch) return Choice{Slot::Prev, &*prev_->aead};
  if (e == cur + 1) {  // never true at the last epoch: e is 32-bit
    if (!next_) next_.emplace(recv_aead(e));
    return Choice{Slot::Next, &*next_};
  }
  if (e > cur + 1 && e <= cur + kMaxJump) {
    // The token is spent before authentication, so forged headers can force at most one key
    // derivation per token.
    if (!take_jump_token(now)) return std::nullopt;
    jumped.emplace(recv_aead(e));
    return Choice{Slot::Jump, &*jumped};
  }
  return std::nullopt;
}

// Called only after authentication, so forged datagrams never move the epoch.
bool DgEncryptor::accept(Slot slot, uint32_t e, uint64_t k, std::optional<DgOpenKey>& jumped) {
  switch (slot) {
    case Slot::Current:
      return cur_.window.check_and_mark(k);
    case Slot::Prev:
      return prev_->window.check_and_mark(k);
    case Slot::Next:
      // The current key and its window become the previous ones; the next key becomes current with
      // a fresh window.
      prev_ = std::move(cur_);
      cur_ = RecvKey{e, std::move(next_), ReplayWindow{}};
      next_.reset();
      // A fresh window accepts any first counter, so the result is ignored.
      cur_.window.check_and_mark(k);
      return true;
    case Slot::Jump:
      // prev is derived for e-1 so stragglers of the epoch just before the target still open.
      prev_ = RecvKey{e - 1, recv_aead(e - 1), ReplayWindow{}};
      cur_ = RecvKey{e, std::move(jumped), ReplayWindow{}};
      next_.reset();
      cur_.window.check_and_mark(k);
      return true;
  }
  return false;
}

// Checks run in order: length, key choice, authentication, then replay. A failed tag therefore
// leaves windows and epochs untouched.
DgOpenError DgEncryptor::open(std::span<const uint8_t> dg, Instant now, std::span<uint8_t> out) {
  if (dg.size() < kDgOverhead) return DgOpenError::TooShort;
  const size_t len = dg.size() - kDgOverhead;
  if (out.size() < len) return DgOpenError::Rejected;
  const uint32_t e = load_be32(dg.data());
  const uint64_t k = load_be64(dg.data() + 4);
  std::optional<DgOpenKey> jumped;
  const auto choice = choose_key(e, now, jumped);
  if (!choice) return DgOpenError::Rejected;
  // The 12-byte header is the nonce; the rest is ciphertext and tag.
  if (!choice->aead->open(dg.data(), dg.subspan(kDgHeaderLen), out.data())) return DgOpenError::AuthFailed;
  if (!accept(choice->slot, e, k, jumped)) {
    // A replay's plaintext is wiped before refusal.
    if (len) OPENSSL_cleanse(out.data(), len);
    return DgOpenError::Rejected;
  }
  return DgOpenError::Ok;
}

// Same steps as open but decrypting over the datagram, which is restored on any refusal after
// decryption.
DgOpenError DgEncryptor::open_in_place(std::span<uint8_t> dg, Instant now) {
  if (dg.size() < kDgOverhead) return DgOpenError::TooShort;
  const uint32_t e = load_be32(dg.data());
  const uint64_t k = load_be64(dg.data() + 4);
  std::optional<DgOpenKey> jumped;
  const auto choice = choose_key(e, now, jumped);
  if (!choice) return DgOpenError::Rejected;
  if (!choice->aead->open_in_place(dg.data(), dg.subspan(kDgHeaderLen))) return DgOpenError::AuthFailed;
  if (!accept(choice->slot, e, k, jumped)) {
    // A replay: the ciphertext goes back where it was.
    choice->aead->undo(dg.data(), dg.subspan(kDgHeaderLen, dg.size() - kDgOverhead));
    return DgOpenError::Rejected;
  }
  return DgOpenError::Ok;
}

}  // namespace qz
