// The first-contact demultiplexer over a registry of one or two served
// domains, with raw datagrams and with plaintexts sealed here under the
// correct keys, so that inputs reach past the outer layer.
//
// Input: flags (1) || now offset (2, BE, signed, x16 s) || form (1) ||
//        [salt (24) when sealed] || [skew (1)] || rest.
//   flags bit 0: two served domains; bit 1: no clock check; bit 2: scratch
//     one byte short of the plaintext.
//   form bits 0-1: 0 the rest is the datagram; 1 sealed in domain mode;
//     2 (or 3) sealed in kid mode. bit 2: served domain 1 (when there are
//     two). bits 3-4: epoch offset 0, -1, +1 or +2 from the registry's
//     build time. bit 5: the plaintext's time field (at its offset) is set
//     to now + skew x16 s; otherwise the plaintext is the rest as it is.
// Checks: a sealed datagram gets the verdict its construction predicts (and
// when accepted, exactly the fields sealed into it); an accepted body lies in
// scratch; once its salt is recorded, the same datagram is a replay.
#include <algorithm>
#include <cstdlib>
#include <string>

#include "fuzz_input.h"
#include "fuzz_util.h"
#include "qzfastobjects/coding.h"
#include "qzfastserver/qz_init_demux.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kBuilt = 1'700'001'000;  // start of an obfuscation epoch
const std::string kDomains[2] = {"server.qz", "node-2.example"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qz::fuzz::Input in({data, size});
  const uint8_t flags = in.u8();
  const int64_t now_offset = static_cast<int16_t>(in.be16()) * int64_t{16};
  const uint8_t form = in.u8();
  const bool two = flags & 1;
  const uint64_t now = kBuilt + now_offset;

  std::vector<std::string> served = {kDomains[0]};
  if (two) served.push_back(kDomains[1]);
  qz::InitObfRegistry registry(served, kBuilt, 4);
  registry.rebuild(now);
  const qz::DemuxConfig config{.check_time = !(flags & 2), .max_skew = 1800};

  const int kind = form & 3;
  Bytes dg;
  Bytes pt;
  uint32_t domain_index = 0;
  qz::ObfMode mode = qz::ObfMode::Domain;
  uint32_t epoch = 0;
  if (kind == 0) {
    auto b = in.rest();
    dg.assign(b.begin(), b.end());
  } else {
    static constexpr int kOffsets[4] = {0, -1, 1, 2};
    domain_index = two && (form & 4) ? 1 : 0;
    mode = kind == 1 ? qz::ObfMode::Domain : qz::ObfMode::Kid;
    epoch = qz::obf_epoch(kBuilt) + kOffsets[form >> 3 & 3];
    std::array<uint8_t, qz::kObfSaltLen> salt{};
    auto s = in.bytes(salt.size());
    std::copy(s.begin(), s.end(), salt.begin());
    const int skew = static_cast<int8_t>(in.u8()) * 16;
    auto b = in.rest();
    pt.assign(b.begin(), b.end());
    const size_t time_at = mode == qz::ObfMode::Kid ? 8 : 0;
    if (form & 0x20 && pt.size() >= time_at + 8) qz::store_be64(pt.data() + time_at, now + skew);
    dg.resize(pt.size() + qz::kObfOverhead);
    qz::obf_seal(qz::derive_obf_keys(kDomains[domain_index], mode, epoch), salt, pt, dg);
  }

  const size_t pt_len = dg.size() >= qz::kObfOverhead ? dg.size() - qz::kObfOverhead : 0;
  const bool short_scratch = flags & 4 && pt_len > 0;
  Bytes scratch(short_scratch ? pt_len - 1 : pt_len);
  auto r = qz::demultiplex(registry, dg, now, config, scratch);

  if (r) {
    const qz::DemuxAccepted& a = *r;
    QZ_FUZZ_CHECK(a.domain_index < registry.domain_count() && a.domain == registry.domain(a.domain_index));
    const size_t head = a.mode == qz::ObfMode::Kid ? 16 : 8;
    QZ_FUZZ_CHECK(pt_len >= head && a.body.size() == pt_len - head);
    QZ_FUZZ_CHECK(a.body.data() == scratch.data() + head);
    QZ_FUZZ_CHECK(std::equal(a.salt.begin(), a.salt.end(), dg.begin() + qz::kObfSelectorLen));
    if (config.check_time) {
      const uint64_t diff = a.client_time > now ? a.client_time - now : now - a.client_time;
      QZ_FUZZ_CHECK(diff <= config.max_skew);
    }
    qz::record_salt(registry, a, (flags & 8) ? qz::SaltKind::Validated : qz::SaltKind::ClientInit, now);
    auto again = qz::demultiplex(registry, dg, now, config, scratch);
    QZ_FUZZ_CHECK(!again && again.error() == qz::DemuxReason::Replay);
  } else if (kind == 0) {
    if (dg.size() < qz::kObfOverhead) QZ_FUZZ_CHECK(r.error() == qz::DemuxReason::TooShort);
  }

  if (kind == 0) return 0;
  // What the sealed datagram must give.
  const uint32_t current = qz::obf_epoch(now);
  const bool in_window = epoch + 1 >= current && epoch <= current + 1;
  const size_t head = mode == qz::ObfMode::Kid ? 16 : 8;
  std::optional<qz::DemuxReason> want;
  uint64_t client_time = 0;
  if (!in_window) {
    want = qz::DemuxReason::UnknownSelector;
  } else if (short_scratch) {
    want = qz::DemuxReason::NoKeyOpens;
  } else if (pt.size() < head) {
    want = qz::DemuxReason::PlaintextTooShort;
  } else {
    client_time = qz::load_be64(pt.data() + head - 8);
    const uint64_t diff = client_time > now ? client_time - now : now - client_time;
    if (config.check_time && diff > config.max_skew) want = qz::DemuxReason::ClockSkew;
  }
  if (want) {
    QZ_FUZZ_CHECK(!r && r.error() == *want);
    return 0;
  }
  QZ_FUZZ_CHECK(r.ok());
  QZ_FUZZ_CHECK(r->mode == mode && r->domain_index == domain_index && r->epoch == epoch &&
                r->client_time == client_time);
  QZ_FUZZ_CHECK(std::equal(r->body.begin(), r->body.end(), pt.begin() + head, pt.end()));
  if (mode == qz::ObfMode::Kid) {
    QZ_FUZZ_CHECK(r->key_type == pt[0]);
    QZ_FUZZ_CHECK(r->key_id == (qz::load_be64(pt.data()) & ((uint64_t{1} << 56) - 1)));
  }
  return 0;
}
