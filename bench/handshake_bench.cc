// CPU cost of one complete type-2 handshake (both sides, in memory) and of
// the server's share of it, each against the sum of its primitive costs
// measured in the same run: per side one ML-DSA-87 sign and two verifies,
// X25519 and the HKDF derivations, plus the ML-KEM-1024 key pair from seed
// (twice: at ServerInit, and again at ClientFinish since only the seed is
// kept in between) and decapsulation on the server, encapsulation on the
// client. Apart, the obfuscation of the handshake's datagrams (each side
// opens what the other seals), as a second reference.
//
// Reference: a TLS 1.3 handshake of the same OpenSSL in memory (two SSL
// objects over a BIO pair), both peers authenticated with ML-DSA-87 X.509
// certificates from a CA made at start and verified, key exchange
// X25519MLKEM768 only. No session cache, no tickets (the server sends none)
// and no resumption: every handshake is a full one, checked after each run.
// It is built when libssl is found beside the project's libcrypto
// (scripts/setup-bench.sh builds it); without it the reference is skipped.
//
// Each iteration runs one handshake of ours, one set of primitives and one
// TLS handshake, so load on the shared machine falls on all three alike.
// Prints the ratios after the table (medians with --benchmark_repetitions).
#include <arpa/inet.h>
#include <time.h>
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "qzfastserver/qz_cert.h"
#include "qzfastserver/qz_crypto.h"
#include "qzfastserver/qz_data_aead.h"
#include "qzfastserver/qz_handshake.h"
#include "qzfastserver/qz_init_obf.h"
#include "qzfastserver/qz_keyschedule.h"

#ifdef QZ_TLS_REFERENCE
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#endif

namespace {

using namespace qz;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kUnix = 1'700'001'000;
const std::string kServer = "server.qz";

struct World {
  MlDsa87KeyPair ca = *mldsa87_generate(Bytes(32, 1));
  MlDsa87KeyPair server = *mldsa87_generate(Bytes(32, 3));
  MlDsa87KeyPair client = *mldsa87_generate(Bytes(32, 4));
  MlDsa87SigningKey ca_key = *MlDsa87SigningKey::from_expanded(ca.secret_key.span());
  Bytes server_cert = issue_certificate(ca_key, kServer, server.public_key, 1'800'000'000);
  Bytes client_cert = issue_certificate(ca_key, "client.qz", client.public_key, 1'800'000'000);
  std::shared_ptr<const RealIdentity> server_id = identity(server, server_cert);
  std::shared_ptr<const RealIdentity> client_id = identity(client, client_cert);

  std::shared_ptr<const RealIdentity> identity(const MlDsa87KeyPair& kp, const Bytes& cert) const {
    auto id = RealIdentity::from_parts(kp.secret_key.span(), cert, ca.public_key);
    return std::make_shared<const RealIdentity>(std::move(*id));
  }
};
const World& world() {
  static const World* w = new World;
  return *w;
}

ServerHandshakeConfig config() {
  ServerHandshakeConfig c;
  c.served_domains = {kServer};
  c.identity = world().server_id;
  c.cookie_secret = SecretBytes(Bytes(32, 7));
  c.rate_seed = 1;
  c.unix_now = kUnix;
  return c;
}

// A new source address per handshake keeps the rate limiter out of the way.
SocketAddr source(uint32_t i) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(4433);
  a.sin_addr.s_addr = htonl(0x0a000000u + i);
  return SocketAddr::from_v4(a);
}

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "handshake_bench: %s\n", what);
  std::abort();
}

// Sizes of the datagrams the server opened and sealed in the first
// handshake, for the obfuscation reference.
std::vector<size_t> g_opened, g_sealed;
bool g_recording = true;

Datagrams server_step(ServerHandshakeContext& s, const SocketAddr& from, const Datagrams& in, Instant now,
                      bool* established) {
  Datagrams out;
  for (const auto& dg : in) {
    if (g_recording) g_opened.push_back(dg.size());
    auto r = s.first_contact(from, dg, kUnix, now);
    if (auto* reply = std::get_if<ServerReply>(&r)) {
      for (auto& d : reply->datagrams) out.push_back(std::move(d));
    } else if (auto* est = std::get_if<ServerEstablished>(&r)) {
      benchmark::DoNotOptimize(est->enc.send_epoch());
      out = std::move(est->datagrams);
      *established = true;
    } else {
      fail("server dropped a datagram");
    }
  }
  if (g_recording)
    for (const auto& d : out) g_sealed.push_back(d.size());
  return out;
}

Datagrams client_step(ClientHandshake& c, const Datagrams& in, Instant now, bool* established) {
  Datagrams out;
  for (const auto& dg : in) {
    auto r = c.on_datagram(dg, kUnix, now);
    if (auto* send = std::get_if<ClientSend>(&r)) {
      for (auto& d : send->datagrams) out.push_back(std::move(d));
    } else if (auto* est = std::get_if<ClientEstablished>(&r)) {
      benchmark::DoNotOptimize(est->enc.send_epoch());
      *established = true;
    } else {
      fail("client error");
    }
  }
  return out;
}

uint64_t thread_ns() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}
// Runs f and adds its thread CPU time to acc.
template <class F>
auto timed(uint64_t& acc, F f) {
  const uint64_t t = thread_ns();
  auto r = f();
  acc += thread_ns() - t;
  return r;
}

// One type-2 handshake; adds each side's CPU time.
void handshake(ServerHandshakeContext& s, uint32_t i, uint64_t& client_ns, uint64_t& server_ns) {
  const World& w = world();
  const Instant now{};
  const SocketAddr from = source(i);
  bool server_done = false, client_done = false;
  auto started = timed(client_ns, [&] {
    auto r = ClientHandshake::start(kServer, w.ca.public_key, w.client_cert, w.client_id, std::nullopt, kUnix);
    return std::move(std::get<ClientHandshake::Started>(r));
  });
  Datagrams flight{std::move(started.client_init)};
  while (!client_done) {
    flight = timed(server_ns, [&] { return server_step(s, from, flight, now, &server_done); });
    flight = timed(client_ns, [&] { return client_step(started.hs, flight, now, &client_done); });
    if (flight.empty() && !client_done) fail("handshake stalled");
  }
  if (!server_done) fail("server did not establish");
  g_recording = false;
}

// Primitive costs of one iteration, in the order of Floor's fields.
struct Floor {
  uint64_t sign_server = 0, sign_client = 0, verify = 0, kem_keygen = 0, encaps = 0, decaps = 0, x25519 = 0,
           hkdf = 0, obf = 0;
};

// Each primitive once on fresh inputs, as one handshake uses it. Signing
// repeats a rejection loop a message-dependent number of times, so each
// iteration signs new messages, like the handshake does.
void floor_once(uint32_t i, Floor& f) {
  const World& w = world();
  Bytes msg(kServerSignatureMessageLen, 5);
  std::memcpy(msg.data(), &i, sizeof i);
  const Bytes sig = timed(f.sign_server, [&] { return w.server_id->signing_key.sign(msg); });
  msg[kServerSignatureMessageLen - 1] ^= 1;
  benchmark::DoNotOptimize(timed(f.sign_client, [&] { return w.client_id->signing_key.sign(msg); }));
  msg[kServerSignatureMessageLen - 1] ^= 1;
  if (!timed(f.verify, [&] { return mldsa87_verify(w.server.public_key, msg, sig); })) fail("verify");

  Bytes seed(kMlKem1024SeedLen, 6), m(32, 8);
  std::memcpy(seed.data(), &i, sizeof i);
  std::memcpy(m.data(), &i, sizeof i);
  auto dk = timed(f.kem_keygen, [&] {
    auto k = MlKem1024DecapKey::from_seed(seed);
    benchmark::DoNotOptimize(k->encapsulation_key());
    return k;
  });
  const Bytes ek = dk->encapsulation_key();
  auto enc = timed(f.encaps, [&] { return mlkem1024_encapsulate(ek, m); });
  uint8_t out[kSharedSecretLen];
  benchmark::DoNotOptimize(timed(f.decaps, [&] { return dk->decapsulate(enc->ciphertext, out); }));

  const auto peer = *x25519_public_key(Bytes(32, 9));
  benchmark::DoNotOptimize(timed(f.x25519, [&] {
    Bytes secret(32, 10);
    std::memcpy(secret.data(), &i, sizeof i);
    const auto pub = x25519_public_key(secret);
    return x25519_shared(secret, *pub, peer, out);
  }));

  // One side's key schedule with messages of real size: the handshake
  // secrets, both signature messages and the epoch-0 datagram keys.
  const size_t server_init_len = 2 * 32 + 2 + 1568 + 2 + 9 + 2 + w.server_cert.size() + 2 + kMlDsa87SignatureLen;
  const Bytes c64(64, 1), si(server_init_len, 2), ct(1570, 3), ci(6 + kServer.size(), 4), r(32, 5), k(32, 6);
  const Bytes data(w.client_cert.size() - kMlDsa87SignatureLen, 7);
  benchmark::DoNotOptimize(timed(f.hkdf, [&] {
    auto s = derive_handshake_secrets({kServer, c64, si, ct, ci, r, r, k, k, std::nullopt});
    benchmark::DoNotOptimize(server_signature_message(kServer, c64, std::span(si).first(si.size() - 4629)));
    benchmark::DoNotOptimize(client_signature_message("client.qz", c64, si, ct, data));
    DgEncryptor e(std::move(s->session_root), "client.qz", kServer, Role::Server);
    return e.send_epoch();
  }));

  // One side's datagram obfuscation: open what the server opened, seal
  // what it sealed, at the same sizes.
  static const ObfKeys keys = derive_obf_keys(kServer, ObfMode::Domain, 1);
  static const std::vector<Bytes> to_open = [] {
    std::vector<Bytes> v;
    for (size_t n : g_opened) v.push_back(obf_seal(keys, Bytes(n - kObfOverhead, 7)));
    return v;
  }();
  Bytes plain(65536), sealed(65536 + kObfOverhead), pt(65536, 8);
  std::array<uint8_t, kObfSaltLen> salt;
  timed(f.obf, [&] {
    for (const auto& dg : to_open)
      if (!obf_open(keys.key, dg, plain)) fail("obf_open");
    for (size_t n : g_sealed) {
      os_random(salt);
      obf_seal(keys, salt, std::span(pt).first(n - kObfOverhead), std::span(sealed).first(n));
    }
    return 0;
  });
}

#ifdef QZ_TLS_REFERENCE
// ===================================================================
// The TLS 1.3 reference
// ===================================================================

[[noreturn]] void tls_fail(const char* what) {
  std::fprintf(stderr, "handshake_bench: TLS reference: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

void add_ext(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (!e || X509_add_ext(x, e, -1) != 1) tls_fail("certificate extension");
  X509_EXTENSION_free(e);
}

// An ML-DSA-87 certificate for key, signed by issuer_key (itself when
// issuer is null).
X509* make_cert(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  static long serial = 1;
  X509* x = X509_new();
  if (!x || X509_set_version(x, X509_VERSION_3) != 1 || ASN1_INTEGER_set(X509_get_serialNumber(x), serial++) != 1 ||
      !X509_gmtime_adj(X509_getm_notBefore(x), -3600) || !X509_gmtime_adj(X509_getm_notAfter(x), 86400) ||
      X509_set_pubkey(x, key) != 1)
    tls_fail("certificate fields");
  X509_NAME* name = X509_get_subject_name(x);
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0) != 1 ||
      X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name) != 1)
    tls_fail("certificate names");
  add_ext(x, issuer ? issuer : x, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  add_ext(x, issuer ? issuer : x, NID_key_usage, ca ? "critical,keyCertSign" : "critical,digitalSignature");
  if (!ca) add_ext(x, issuer, NID_ext_key_usage, "serverAuth,clientAuth");
  if (X509_sign(x, issuer_key, nullptr) <= 0) tls_fail("certificate signature");  // ML-DSA takes no digest
  return x;
}

// Two contexts that agree on TLS 1.3, X25519MLKEM768 and ML-DSA-87 only,
// each holding its own certificate and key and trusting the CA; the server
// asks for and requires the client's certificate.
struct TlsWorld {
  SSL_CTX* server = nullptr;
  SSL_CTX* client = nullptr;

  TlsWorld() {
    EVP_PKEY* ca_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ML-DSA-87");
    EVP_PKEY* server_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ML-DSA-87");
    EVP_PKEY* client_key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ML-DSA-87");
    if (!ca_key || !server_key || !client_key) tls_fail("ML-DSA-87 key generation");
    X509* ca = make_cert("bench CA", ca_key, nullptr, ca_key, true);
    X509* server_cert = make_cert("server.tls", server_key, ca, ca_key, false);
    X509* client_cert = make_cert("client.tls", client_key, ca, ca_key, false);
    server = context(true, server_cert, server_key, ca);
    client = context(false, client_cert, client_key, ca);
    X509_free(ca);
    X509_free(server_cert);
    X509_free(client_cert);
    EVP_PKEY_free(ca_key);
    EVP_PKEY_free(server_key);
    EVP_PKEY_free(client_key);
  }

  static SSL_CTX* context(bool is_server, X509* cert, EVP_PKEY* key, X509* ca) {
    SSL_CTX* c = SSL_CTX_new(is_server ? TLS_server_method() : TLS_client_method());
    if (!c || SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(c, TLS1_3_VERSION) != 1 || SSL_CTX_set1_groups_list(c, "X25519MLKEM768") != 1 ||
        SSL_CTX_set1_sigalgs_list(c, "mldsa87") != 1 || SSL_CTX_use_certificate(c, cert) != 1 ||
        SSL_CTX_use_PrivateKey(c, key) != 1 || SSL_CTX_check_private_key(c) != 1 ||
        X509_STORE_add_cert(SSL_CTX_get_cert_store(c), ca) != 1)
      tls_fail("context");
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER | (is_server ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0), nullptr);
    // Every handshake full: no session cache, no tickets, nothing to resume.
    SSL_CTX_set_session_cache_mode(c, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(c, SSL_OP_NO_TICKET);
    if (is_server && SSL_CTX_set_num_tickets(c, 0) != 1) tls_fail("tickets");
    // No dummy ChangeCipherSpec records: nothing on our side does that either.
    SSL_CTX_clear_options(c, SSL_OP_ENABLE_MIDDLEBOX_COMPAT);
    return c;
  }
};
const TlsWorld& tls_world() {
  static const TlsWorld* w = new TlsWorld;
  return *w;
}

// Aborts unless this side ran a full TLS 1.3 handshake with X25519MLKEM768,
// its peer signed with ML-DSA-87 and presented an ML-DSA-87 certificate
// that verified.
void check_tls(SSL* ssl, const char* side) {
  auto bad = [&](const char* what) {
    std::fprintf(stderr, "handshake_bench: TLS %s: %s\n", side, what);
    std::abort();
  };
  if (SSL_version(ssl) != TLS1_3_VERSION) bad("not TLS 1.3");
  const char* group = SSL_group_to_name(ssl, SSL_get_negotiated_group(ssl));
  if (!group || std::strcmp(group, "X25519MLKEM768") != 0) bad("key exchange group is not X25519MLKEM768");
  const char* sig = nullptr;
  if (SSL_get0_peer_signature_name(ssl, &sig) != 1 || !sig || std::strcmp(sig, "mldsa87") != 0)
    bad("peer did not sign with ML-DSA-87");
  X509* peer = SSL_get0_peer_certificate(ssl);
  if (!peer || !EVP_PKEY_is_a(X509_get0_pubkey(peer), "ML-DSA-87")) bad("no ML-DSA-87 peer certificate");
  if (SSL_get_verify_result(ssl) != X509_V_OK) bad("peer certificate not verified");
  if (SSL_session_reused(ssl)) bad("session resumed");
}

// One full TLS 1.3 handshake; adds each side's CPU time: creating its SSL
// object, its handshake calls, and freeing it.
void tls_handshake(uint64_t& client_ns, uint64_t& server_ns) {
  const TlsWorld& w = tls_world();
  BIO* client_bio = nullptr;
  BIO* server_bio = nullptr;
  // Buffers that hold a whole flight (the certificate and signature make
  // about 13 KB), so each call runs until it needs the peer.
  SSL* c = timed(client_ns, [&] {
    SSL* ssl = SSL_new(w.client);
    if (!ssl || BIO_new_bio_pair(&client_bio, 65536, &server_bio, 65536) != 1) tls_fail("SSL_new");
    SSL_set_bio(ssl, client_bio, client_bio);
    SSL_set_connect_state(ssl);
    return ssl;
  });
  SSL* s = timed(server_ns, [&] {
    SSL* ssl = SSL_new(w.server);
    if (!ssl) tls_fail("SSL_new");
    SSL_set_bio(ssl, server_bio, server_bio);
    SSL_set_accept_state(ssl);
    return ssl;
  });
  bool client_done = false, server_done = false;
  for (int round = 0; round < 8 && !(client_done && server_done); ++round) {
    if (!client_done) {
      const int r = timed(client_ns, [&] { return SSL_do_handshake(c); });
      if (r == 1) client_done = true;
      else if (SSL_get_error(c, r) != SSL_ERROR_WANT_READ) tls_fail("client handshake");
    }
    if (!server_done) {
      const int r = timed(server_ns, [&] { return SSL_do_handshake(s); });
      if (r == 1) server_done = true;
      else if (SSL_get_error(s, r) != SSL_ERROR_WANT_READ) tls_fail("server handshake");
    }
  }
  if (!client_done || !server_done) tls_fail("handshake stalled");
  check_tls(c, "client");
  check_tls(s, "server");
  // Nothing after the server's last flight: no NewSessionTicket was written.
  if (BIO_ctrl_pending(client_bio) != 0) tls_fail("server wrote after the handshake (a ticket?)");
  timed(client_ns, [&] {
    SSL_free(c);
    return 0;
  });
  timed(server_ns, [&] {
    SSL_free(s);
    return 0;
  });
}
#endif

// Handshakes and primitive sets alternate, so load on the shared machine
// falls on both alike. Counters are microseconds of thread CPU per
// handshake.
void BM_Handshake(benchmark::State& st) {
  ServerHandshakeContext s(config());
  uint32_t i = 0;
  uint64_t client_ns = 0, server_ns = 0, tls_client_ns = 0, tls_server_ns = 0;
  Floor f;
  for (auto _ : st) {
    handshake(s, ++i, client_ns, server_ns);
    floor_once(i, f);
#ifdef QZ_TLS_REFERENCE
    tls_handshake(tls_client_ns, tls_server_ns);
#endif
  }
  const double n = double(i) * 1000.0;
  auto c = [&](double ns) { return benchmark::Counter(ns / n); };
  const double side = 2.0 * f.verify + f.x25519 + f.hkdf;
  const double floor_server = side + f.sign_server + 2.0 * f.kem_keygen + f.decaps;
  const double floor_client = side + f.sign_client + f.encaps;
  st.counters["full_us"] = c(client_ns + server_ns);
  st.counters["server_us"] = c(server_ns);
  st.counters["floor_full_us"] = c(floor_server + floor_client);
  st.counters["floor_server_us"] = c(floor_server);
  st.counters["sign_us"] = c((f.sign_server + f.sign_client) / 2.0);
  st.counters["verify_us"] = c(f.verify);
  st.counters["kem_keygen_us"] = c(f.kem_keygen);
  st.counters["encaps_us"] = c(f.encaps);
  st.counters["decaps_us"] = c(f.decaps);
  st.counters["x25519_us"] = c(f.x25519);
  st.counters["hkdf_us"] = c(f.hkdf);
  st.counters["obf_us"] = c(f.obf);
  if (tls_server_ns) {
    st.counters["tls_full_us"] = c(tls_client_ns + tls_server_ns);
    st.counters["tls_server_us"] = c(tls_server_ns);
  }
}
BENCHMARK(BM_Handshake)->Unit(benchmark::kMillisecond)->MinTime(10);

// Median counters when repetitions are asked for, else the one run.
class Collect : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> counters;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      const bool median = r.run_type == Run::RT_Aggregate && r.aggregate_name == "median";
      if (r.run_type == Run::RT_Iteration || median)
        for (const auto& [name, v] : r.counters) counters[name] = v.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Collect rep;
  benchmark::RunSpecifiedBenchmarks(&rep);
  benchmark::Shutdown();
  auto& t = rep.counters;
  if (!t.count("full_us")) return 0;
  std::printf("\nThread CPU per type-2 handshake against the sum of its primitives (same run):\n");
  std::printf("  server share  %8.1f us, floor %8.1f us, ratio %.3f\n", t["server_us"], t["floor_server_us"],
              t["server_us"] / t["floor_server_us"]);
  std::printf("  full (both)   %8.1f us, floor %8.1f us, ratio %.3f\n", t["full_us"], t["floor_full_us"],
              t["full_us"] / t["floor_full_us"]);
  std::printf("With the obfuscation of the handshake datagrams in the floor (%.1f us a side):\n", t["obf_us"]);
  std::printf("  server share  ratio %.3f;  full (both) ratio %.3f\n",
              t["server_us"] / (t["floor_server_us"] + t["obf_us"]),
              t["full_us"] / (t["floor_full_us"] + 2 * t["obf_us"]));
  if (!t.count("tls_server_us")) {
#ifdef QZ_TLS_REFERENCE
    std::printf("\nTLS 1.3 reference: no figures\n");
#else
    std::printf("\nTLS 1.3 reference not built: libssl of the project's OpenSSL is missing "
                "(scripts/setup-bench.sh builds it)\n");
#endif
    return 0;
  }
  std::printf("\nOurs vs TLS 1.3 with post-quantum algorithms (X25519MLKEM768, ML-DSA-87 certificates both ways,\n"
              "same OpenSSL, in memory, full handshakes), thread CPU per handshake (same run):\n");
  std::printf("  full handshake  ours %8.1f us, TLS %8.1f us, ratio %.3f\n", t["full_us"], t["tls_full_us"],
              t["full_us"] / t["tls_full_us"]);
  std::printf("  server share    ours %8.1f us, TLS %8.1f us, ratio %.3f\n", t["server_us"], t["tls_server_us"],
              t["server_us"] / t["tls_server_us"]);
  return 0;
}
