// First-contact demultiplexer.
#include "qzfastserver/qz_init_demux.h"
#include "qzfastobjects/coding.h"

#include <algorithm>

namespace qz {

// Candidates are tried in the registry's order and the first key that authenticates decides the
// result. Nothing is written to the replay memory here, so a caller that accepts must call
// record_salt itself.
Result<DemuxAccepted, DemuxReason> demultiplex(const InitObfRegistry& registry, std::span<const uint8_t> dg,
                                               uint64_t now, const DemuxConfig& config, std::span<uint8_t> scratch) {
  if (dg.size() < kObfOverhead) return DemuxReason::TooShort;
  const auto candidates = registry.lookup(dg.data());
  if (candidates.empty()) return DemuxReason::UnknownSelector;
  const uint8_t* salt = dg.data() + kObfSelectorLen;
  const size_t pt_len = dg.size() - kObfOverhead;
  if (scratch.size() < pt_len) return DemuxReason::NoKeyOpens;  // caller error; never opens
  for (const auto& c : candidates) {
    // The check uses the candidate domain's memory, so a salt recorded for a domain is refused
    // under every epoch and mode of that domain.
    if (registry.replay(c.domain_index).seen(salt)) return DemuxReason::Replay;
    if (!obf_open(c.keys->key, dg, scratch)) continue;

    const uint8_t* p = scratch.data();
    DemuxAccepted a{c.mode, 0, 0, c.domain_index, registry.domain(c.domain_index), c.epoch, 0, {}, {}};
    std::copy_n(salt, kObfSaltLen, a.salt.begin());
    size_t off = 0;
    // Kid plaintext needs 16 bytes (key word, then time) and domain plaintext needs 8 (time only).
    if (c.mode == ObfMode::Kid) {
      if (pt_len < 16) return DemuxReason::PlaintextTooShort;
      a.key_type = p[0];
      // The top byte is the key type and the low 56 bits are the id; e.g. 0x0700000102030405 gives
      // type 7 and id 0x0102030405.
      a.key_id = load_be64(p) & ((uint64_t{1} << 56) - 1);
      off = 8;
    } else if (pt_len < 8) {
      return DemuxReason::PlaintextTooShort;
    }
    a.client_time = load_be64(p + off);
    off += 8;
    if (config.check_time) {
      // Absolute difference, taken so the unsigned subtraction cannot wrap; with max_skew 1800, a
      // client time 1801 s off either way is refused.
      const uint64_t diff = a.client_time > now ? a.client_time - now : now - a.client_time;
      if (diff > config.max_skew) return DemuxReason::ClockSkew;
    }
    // The body points into scratch, so it is only valid until scratch is reused.
    a.body = std::span<const uint8_t>(p + off, pt_len - off);
    return a;
  }
  return DemuxReason::NoKeyOpens;
}

// Client-init and validated salts go to separate generations of the domain's guard, so a flood of
// one kind cannot rotate out the other.
void record_salt(InitObfRegistry& registry, const DemuxAccepted& a, SaltKind kind, uint64_t now_unix) {
  ReplayGuard& g = registry.replay(a.domain_index);
  (kind == SaltKind::ClientInit ? g.client_inits : g.validated).insert(a.salt.data(), now_unix);
}

}  // namespace qz
