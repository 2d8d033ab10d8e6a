// Server first contact: datagrams from addresses without a session, at a
// fixed time and with pinned entropy, into a server context that serves two
// domains, holds one type-1 key and signs with an identity made once from
// fixed seeds. A fresh context per input keeps every input reproducible:
// one kept across inputs would carry its replay memory, pending entries and
// rate-limit counts (which never reset at a fixed time) from input to input.
//
// Input: two source addresses, then up to 12 datagram records.
//   address (7 bytes) x 2: kind (1) || host (4) || port (2, BE); kind & 3:
//     0 IPv4, 1 IPv4-mapped IPv6, 2 IPv6 in one shared /64, 3 IPv6 with
//     the host bytes in the /64 prefix.
//   record: ctl (1) || length (2, BE) || payload (length, cut at the end).
//     ctl bit 0: source B instead of A.
//     bits 1-2: 0 the payload is the datagram; 1 sealed in domain mode;
//       2 sealed in kid mode, the payload carries the 8-byte prefix;
//       3 sealed in kid mode under the installed key's prefix.
//     bit 3: served domain 1 instead of 0.
//     bits 4-5: epoch offset 0, -1, +1 or +2 (outside the window).
//     bit 6: completes the message: a ClientInitWithCookie gets the valid
//       cookie of its source, a ClientFinish becomes ciphertext (1568) ||
//       the client's CA-issued certificate || signature (4627), both from
//       the rest of the payload, zero-padded.
//     bit 7: reuse the previous datagram's salt (a replay).
//   sealed payload: skew (1, signed, x16 s from now) || [prefix (8)] || body,
//     sealed as prefix || time (8) || body with the correct keys.
// Checks: no session is ever established (nothing here holds the client's
// signing key), replies fit one handshake datagram and open under the keys
// that the request came with, a reply larger than its request comes only
// with a pending entry, the tables stay within their bounds, and a fresh,
// well-timed datagram sealed for a current epoch is never called not ours.
#include <netinet/in.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <memory>
#include <string>

#include "fuzz_input.h"
#include "fuzz_util.h"
#include "qzfastobjects/coding.h"
#include "qzfastserver/qz_addr_validate.h"
#include "qzfastserver/qz_cert.h"
#include "qzfastserver/qz_handshake.h"
#include "qzfastserver/qz_init_obf.h"

namespace {

using Bytes = std::vector<uint8_t>;
using qz::fuzz::filled;

constexpr uint64_t kUnix = 1'700'001'000;  // start of an obfuscation epoch
constexpr int64_t kExp = 1'800'000'000;
constexpr size_t kMaxDatagrams = 12;
constexpr uint8_t kCookieSecretByte = 0x5c;
const std::string kDomains[2] = {"server.qz", "node-2.example"};
const qz::KeyId kKdcId{1, 0x0000a1b2c3d4e5f6};
const qz::Instant kT0 = qz::Instant{} + std::chrono::hours(1);

struct World {
  qz::MlDsa87KeyPair ca = *qz::mldsa87_generate(filled(32, 0x51));
  qz::MlDsa87KeyPair server = *qz::mldsa87_generate(filled(32, 0x53));
  qz::MlDsa87KeyPair client = *qz::mldsa87_generate(filled(32, 0x54));
  std::optional<qz::MlDsa87SigningKey> ca_key = qz::MlDsa87SigningKey::from_expanded(ca.secret_key.span());
  Bytes server_cert = qz::issue_certificate(*ca_key, kDomains[0], server.public_key, kExp);
  Bytes client_cert = qz::issue_certificate(*ca_key, "client.qz", client.public_key, kExp);
  std::shared_ptr<const qz::RealIdentity> server_id = std::make_shared<const qz::RealIdentity>(
      std::move(*qz::RealIdentity::from_parts(server.secret_key.span(), server_cert, ca.public_key)));
};

const World& world() {
  static const World* w = new World;  // made once: ML-DSA key generation and signing are slow
  return *w;
}

qz::SocketAddr read_addr(qz::fuzz::Input& in) {
  const uint8_t kind = in.u8() & 3;
  uint8_t host[4];
  for (uint8_t& b : host) b = in.u8();
  const uint16_t port = in.be16();
  if (kind == 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    std::memcpy(&a.sin_addr, host, 4);
    return qz::SocketAddr::from_v4(a);
  }
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(port);
  uint8_t* ip = a.sin6_addr.s6_addr;
  if (kind == 1) {
    ip[10] = ip[11] = 0xff;
    std::memcpy(ip + 12, host, 4);
  } else {
    ip[0] = 0x20, ip[1] = 0x01, ip[2] = 0x0d, ip[3] = 0xb8;
    std::memcpy(ip + (kind == 2 ? 12 : 4), host, 4);
    if (kind == 3) ip[15] = 1;
  }
  return qz::SocketAddr::from_v6(a);
}

void put_field(Bytes& out, std::span<const uint8_t> b) {
  qz::append_be16(out, static_cast<uint16_t>(b.size()));
  out.insert(out.end(), b.begin(), b.end());
}

// n bytes: the next ones of the input, then zeros.
Bytes padded(qz::fuzz::Input& in, size_t n) {
  auto b = in.bytes(n);
  Bytes out(b.begin(), b.end());
  out.resize(n, 0);
  return out;
}

bool sub_in_range(const qz::HandshakeError& e) {
  using C = qz::HandshakeCode;
  if (static_cast<size_t>(e.code) >= qz::kHandshakeCodeCount) return false;
  if (!e.sub) return true;
  switch (e.code) {
    case C::NotOurs: return *e.sub <= static_cast<uint8_t>(qz::DemuxReason::ClockSkew) && *e.sub != 3;
    case C::Malformed:
    case C::Rejected: return *e.sub <= static_cast<uint8_t>(qz::HandshakeSubCode::TranscriptItemTooLong);
    case C::Cert: return *e.sub <= static_cast<uint8_t>(qz::CertError::AlgorithmMissing);
    default: return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  (void)world();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const World& w = world();
  qz::fuzz::Input in({data, size});
  const qz::SocketAddr addrs[2] = {read_addr(in), read_addr(in)};

  qz::ServerHandshakeConfig cfg;
  cfg.served_domains = {kDomains[0], kDomains[1]};
  cfg.identity = w.server_id;
  cfg.cookie_secret = qz::SecretBytes(filled(32, kCookieSecretByte));
  cfg.rate_seed = 1;
  cfg.unix_now = kUnix;
  cfg.replay_capacity = 8;  // small, so generations rotate within one input
  cfg.entropy = qz::fuzz::pinned_entropy(7);
  qz::ServerHandshakeContext ctx(std::move(cfg));
  const auto kdc_bytes = filled(32, 0x4b);
  ctx.install_kdc_key(kKdcId, qz::Key32(std::span<const uint8_t, 32>(kdc_bytes.data(), 32)));

  const auto salt_source = qz::fuzz::pinned_entropy(11);
  std::array<uint8_t, qz::kObfSaltLen> salt{};
  bool have_salt = false;
  const uint32_t epoch_now = qz::obf_epoch(kUnix);
  const auto cookie_secret = filled(32, kCookieSecretByte);

  for (size_t n = 0; n < kMaxDatagrams && !in.at_end(); ++n) {
    const uint8_t ctl = in.u8();
    const uint16_t len = in.be16();
    qz::fuzz::Input p(in.bytes(len));
    const qz::SocketAddr& src = addrs[ctl & 1];
    const int form = ctl >> 1 & 3;

    Bytes dg;
    std::optional<qz::ObfKeys> keys;
    bool expect_ours = false;  // fresh, well-timed and for a current epoch
    if (form == 0) {
      auto b = p.rest();
      dg.assign(b.begin(), b.end());
    } else {
      const std::string& domain = kDomains[ctl >> 3 & 1];
      static constexpr int kOffsets[4] = {0, -1, 1, 2};
      const int offset = kOffsets[ctl >> 4 & 3];
      const auto mode = form == 1 ? qz::ObfMode::Domain : qz::ObfMode::Kid;
      const int skew = static_cast<int8_t>(p.u8()) * 16;
      Bytes pt;
      if (form == 2) {
        auto b = p.bytes(8);
        pt.assign(b.begin(), b.end());
      } else if (form == 3) {
        qz::append_be64(pt, kKdcId.id);
        pt[0] = kKdcId.key_type;
      }
      const size_t prefix_len = pt.size();
      qz::append_be64(pt, kUnix + skew);
      auto b = p.rest();
      Bytes body(b.begin(), b.end());
      if (ctl & 0x40 && body.size() >= 1 + qz::kCookieLen && body[0] == 3) {
        const auto cookie = qz::make_cookie(cookie_secret, src, domain, kUnix);
        std::copy(cookie.begin(), cookie.end(), body.begin() + 1);
      } else if (ctl & 0x40 && !body.empty() && body[0] == 5) {
        qz::fuzz::Input rest(std::span(body).subspan(1));
        Bytes finish = {5};
        put_field(finish, padded(rest, qz::kMlKem1024CiphertextLen));
        put_field(finish, w.client_cert);
        put_field(finish, padded(rest, qz::kMlDsa87SignatureLen));
        body = std::move(finish);
      }
      pt.insert(pt.end(), body.begin(), body.end());

      const bool fresh = !(ctl & 0x80 && have_salt);
      if (fresh) {
        salt_source(salt);
        have_salt = true;
      }
      keys = qz::derive_obf_keys(domain, mode, epoch_now + offset);
      dg.resize(pt.size() + qz::kObfOverhead);
      qz::obf_seal(*keys, salt, pt, dg);
      expect_ours = fresh && offset != 2 && std::abs(skew) <= 1800 && (form != 2 || prefix_len == 8);
    }

    const auto result = ctx.first_contact(src, dg, kUnix, kT0);

    QZ_FUZZ_CHECK(!std::holds_alternative<qz::ServerEstablished>(result));
    if (auto* drop = std::get_if<qz::ServerDrop>(&result)) {
      QZ_FUZZ_CHECK(sub_in_range(*drop));
      QZ_FUZZ_CHECK(!drop->missing_key || drop->code == qz::HandshakeCode::NoKdcKey);
      if (expect_ours) QZ_FUZZ_CHECK(drop->code != qz::HandshakeCode::NotOurs);
    } else if (auto* reply = std::get_if<qz::ServerReply>(&result)) {
      size_t total = 0;
      for (const Bytes& d : reply->datagrams) {
        QZ_FUZZ_CHECK(d.size() <= qz::kHandshakeDatagramMax && d.size() > qz::kObfOverhead);
        total += d.size();
        if (!keys) continue;
        Bytes plain(d.size() - qz::kObfOverhead);
        QZ_FUZZ_CHECK(std::equal(keys->selector.begin(), keys->selector.end(), d.begin()));
        QZ_FUZZ_CHECK(qz::obf_open(keys->key, d, plain));
        QZ_FUZZ_CHECK(plain.size() > 8 && qz::load_be64(plain.data()) == kUnix);
      }
      if (total > dg.size()) QZ_FUZZ_CHECK(ctx.pending_count() > 0);
    }
    QZ_FUZZ_CHECK(ctx.pending_count() <= 2);
    QZ_FUZZ_CHECK(ctx.finish_reassemblies_in_flight() <= ctx.pending_count());
  }
  return 0;
}
