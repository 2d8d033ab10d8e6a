// Session datagram protection: seal, open, epochs and replay windows.
#include "qzfastserver/qz_data_aead.h"
#include "qzfastobjects/coding.h"

#include <openssl/crypto.h>

#include <cstring>
#include <limits>

namespace qz {

namespace {
constexpr auto kTokenPeriod = std::chrono::milliseconds(100);

Aes256Gcm make_aead(const DgKeyDeriver& d, Direction dir, uint32_t epoch, Aes256Gcm::Mode mode) {
  SecretBytes key = datagram_key(d, dir, epoch);
  return Aes256Gcm(key.span(), mode);  // the key buffer is wiped on return
}
}  // namespace

bool ReplayWindow::check_and_mark(uint64_t k) {
  auto mark = [this](uint64_t c) { bits_[(c % kSize) / 64] |= uint64_t{1} << (c % 64); };
  if (empty_) {
    empty_ = false;
    highest_ = k;
    bits_.fill(0);
    mark(k);
    return true;
  }
  if (k > highest_) {
    if (k - highest_ >= kSize) {
      bits_.fill(0);
    } else {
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

DgEncryptor::DgEncryptor(SecretBytes session_root, std::string client_name, std::string server_name, Role role)
    : deriver_{std::move(session_root), std::move(client_name), std::move(server_name), role},
      send_(make_aead(deriver_, deriver_.send_direction(), 0, Aes256Gcm::Mode::Seal)) {
  cur_.aead.emplace(recv_aead(0));
}

Aes256Gcm DgEncryptor::recv_aead(uint32_t epoch) const {
  return make_aead(deriver_, deriver_.recv_direction(), epoch, Aes256Gcm::Mode::Open);
}

std::optional<size_t> DgEncryptor::seal(std::span<const uint8_t> payload, std::span<uint8_t> out) {
  if (send_counter_ == std::numeric_limits<uint64_t>::max()) return std::nullopt;
  const size_t len = payload.size() + kDgOverhead;
  if (out.size() < len) return std::nullopt;
  uint8_t* p = out.data();
  store_be32(p, send_epoch_);
  store_be64(p + 4, send_counter_);
  ++send_counter_;
  send_.seal(p, {}, payload, p + kDgHeaderLen);
  return len;
}

std::optional<std::vector<uint8_t>> DgEncryptor::seal(std::span<const uint8_t> payload) {
  std::vector<uint8_t> out(payload.size() + kDgOverhead);
  if (!seal(payload, out)) return std::nullopt;
  return out;
}

void DgEncryptor::rotate_send_key() {
  if (send_epoch_ == std::numeric_limits<uint32_t>::max()) return;
  ++send_epoch_;
  send_ = make_aead(deriver_, deriver_.send_direction(), send_epoch_, Aes256Gcm::Mode::Seal);
  send_counter_ = 0;
}

bool DgEncryptor::take_jump_token(Instant now) {
  if (!tokens_time_) {
    tokens_time_ = now;
  } else if (now > *tokens_time_) {
    const auto periods = (now - *tokens_time_) / kTokenPeriod;
    const int credit = static_cast<int>(std::min<decltype(periods)>(periods, kJumpTokens));
    tokens_ = std::min(kJumpTokens, tokens_ + credit);
    *tokens_time_ += credit * kTokenPeriod;
  }
  if (tokens_ == 0) return false;
  --tokens_;
  return true;
}

DgOpenError DgEncryptor::open(std::span<const uint8_t> dg, Instant now, std::span<uint8_t> out) {
  if (dg.size() < kDgOverhead) return DgOpenError::TooShort;
  const size_t len = dg.size() - kDgOverhead;
  if (out.size() < len) return DgOpenError::Rejected;
  const uint32_t e = load_be32(dg.data());
  const uint64_t k = load_be64(dg.data() + 4);
  const uint64_t cur = cur_.epoch;
  const auto ct = dg.subspan(kDgHeaderLen);

  enum class Slot { Current, Prev, Next, Jump } slot;
  std::optional<Aes256Gcm> jumped;
  Aes256Gcm* aead;
  if (e == cur) {
    slot = Slot::Current;
    aead = &*cur_.aead;
  } else if (prev_ && e == prev_->epoch) {
    slot = Slot::Prev;
    aead = &*prev_->aead;
  } else if (e == cur + 1) {  // never true at the last epoch: e is 32-bit
    slot = Slot::Next;
    if (!next_) next_.emplace(recv_aead(e));
    aead = &*next_;
  } else if (e > cur + 1 && e <= cur + kMaxJump) {
    if (!take_jump_token(now)) return DgOpenError::Rejected;
    slot = Slot::Jump;
    jumped.emplace(recv_aead(e));
    aead = &*jumped;
  } else {
    return DgOpenError::Rejected;
  }

  if (!aead->open(dg.data(), {}, ct, out.data())) return DgOpenError::AuthFailed;

  auto reject = [&] {
    if (len) OPENSSL_cleanse(out.data(), len);
    return DgOpenError::Rejected;
  };
  switch (slot) {
    case Slot::Current:
      if (!cur_.window.check_and_mark(k)) return reject();
      break;
    case Slot::Prev:
      if (!prev_->window.check_and_mark(k)) return reject();
      break;
    case Slot::Next: {
      prev_ = std::move(cur_);
      cur_ = RecvKey{e, std::move(next_), ReplayWindow{}};
      next_.reset();
      cur_.window.check_and_mark(k);
      break;
    }
    case Slot::Jump: {
      prev_ = RecvKey{e - 1, recv_aead(e - 1), ReplayWindow{}};
      cur_ = RecvKey{e, std::move(jumped), ReplayWindow{}};
      next_.reset();
      cur_.window.check_and_mark(k);
      break;
    }
  }
  return DgOpenError::Ok;
}

}  // namespace qz
