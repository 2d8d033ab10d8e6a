// Costs of the secure transport's building blocks, each next to a bare
// OpenSSL reference measured in the same run.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <map>
#include <string>
#include <vector>

#include "qzfastserver/qz_addr_validate.h"
#include "qzfastserver/qz_cert.h"
#include "qzfastserver/qz_crypto.h"
#include "qzfastserver/qz_data_aead.h"
#include "qzfastserver/qz_init_demux.h"
#include "qzfastserver/qz_init_obf.h"
#include "qzfastserver/qz_keyschedule.h"

namespace {

using namespace qz;

// Payload size in bytes passed through Arg to every sized benchmark; the bare GCM loops size their
// buffers from it, so one sealed reference datagram is 12 + 1200 + 16 = 1228 bytes.
constexpr size_t kPayload = 1200;

// Each call returns a new 64-byte secret with the same contents, so the sender and receiver built
// from separate calls in BM_DgOpen start from an equal root.
SecretBytes bench_root() { return SecretBytes(std::vector<uint8_t>(64, 0x42)); }

// ---- Session datagrams: DgEncryptor against a bare AES-256-GCM loop ----

void BM_RefGcmSeal(benchmark::State& st) {
  // range(0) is the value given by Arg, which is kPayload for every registration here.
  const size_t n = static_cast<size_t>(st.range(0));
  // out holds a 12-byte nonce, then n bytes of ciphertext, then a 16-byte tag; that is where the
  // extra 28 bytes come from.
  std::vector<uint8_t> key(32, 1), in(n, 2), out(n + 28);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  // The key is set once, and the IV is left null. Each iteration then installs only a nonce, so
  // the AES key schedule stays out of the timed loop.
  EVP_EncryptInit_ex2(c, EVP_aes_256_gcm(), key.data(), nullptr, nullptr);
  uint64_t counter = 0;
  for (auto _ : st) {
    uint8_t* p = out.data();
    // The nonce is 4 zero bytes followed by the counter in big-endian order. It is written into
    // the datagram itself, so the nonce doubles as the wire prefix. For example, counter 1 gives
    // eleven zero bytes and then 01.
    std::memset(p, 0, 4);
    for (int i = 0; i < 8; ++i) p[4 + i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
    ++counter;
    int len = 0;
    EVP_EncryptInit_ex2(c, nullptr, nullptr, p, nullptr);
    EVP_EncryptUpdate(c, p + 12, &len, in.data(), static_cast<int>(n));
    // For GCM, Final emits no bytes, but it must run before the tag can be read.
    EVP_EncryptFinal_ex(c, p + 12 + n, &len);
    // The tag goes straight after the ciphertext, at offset 12 + n.
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, p + 12 + n);
    benchmark::DoNotOptimize(p);
  }
  EVP_CIPHER_CTX_free(c);
  // Only plaintext bytes are counted, the same as in BM_DgSeal, so the two throughput figures
  // compare directly.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}
BENCHMARK(BM_RefGcmSeal)->Arg(kPayload);

void BM_DgSeal(benchmark::State& st) {
  const size_t n = static_cast<size_t>(st.range(0));
  // The encryptor is built once, outside the loop, so only sealing is timed.
  DgEncryptor e(bench_root(), "client.qz", "server.qz", Role::Client);
  // out leaves room for the payload plus kDgOverhead bytes for the seal to write into.
  std::vector<uint8_t> in(n, 2), out(n + kDgOverhead);
  for (auto _ : st) benchmark::DoNotOptimize(e.seal(in, out));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}
BENCHMARK(BM_DgSeal)->Arg(kPayload);

constexpr size_t kOpenBatch = 8192;  // distinct datagrams, as a receiver sees them

// Opens the same batch layout as BM_DgOpen, so both walk equal memory.
void BM_RefGcmOpen(benchmark::State& st) {
  const size_t n = static_cast<size_t>(st.range(0));
  std::vector<uint8_t> key(32, 1), in(n, 2), out(n);
  // The batch is 8192 buffers of 1228 bytes, about 10 MB. The timed loop cycles through all of
  // them instead of reopening one hot buffer.
  std::vector<std::vector<uint8_t>> batch(kOpenBatch, std::vector<uint8_t>(n + 28));
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex2(c, EVP_aes_256_gcm(), key.data(), nullptr, nullptr);
  int len = 0;
  for (size_t i = 0; i < kOpenBatch; ++i) {
    uint8_t* p = batch[i].data();
    // Only the low 16 bits of the index go into nonce bytes 10 and 11; the other bytes stay zero.
    // Since 8192 is below 65536, every nonce is distinct. For example, i = 300 gives p[10] = 1 and
    // p[11] = 44.
    p[10] = static_cast<uint8_t>(i >> 8), p[11] = static_cast<uint8_t>(i);
    EVP_EncryptInit_ex2(c, nullptr, nullptr, p, nullptr);
    EVP_EncryptUpdate(c, p + 12, &len, in.data(), static_cast<int>(n));
    EVP_EncryptFinal_ex(c, p + 12 + n, &len);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, p + 12 + n);
  }
  // The sealing context only builds the batch, so it is freed before timing starts.
  EVP_CIPHER_CTX_free(c);
  EVP_CIPHER_CTX* d = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex2(d, EVP_aes_256_gcm(), key.data(), nullptr, nullptr);
  size_t i = 0;
  for (auto _ : st) {
    const uint8_t* dg = batch[i].data();
    // The index wraps after 8192, so the reference reopens the same datagrams. A bare GCM context
    // keeps no state between opens, so nothing needs resetting.
    i = (i + 1) % kOpenBatch;
    EVP_DecryptInit_ex2(d, nullptr, nullptr, dg, nullptr);
    EVP_DecryptUpdate(d, out.data(), &len, dg + 12, static_cast<int>(n));
    // The expected tag must be installed before Final, because Final is where the check happens.
    EVP_CIPHER_CTX_ctrl(d, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(dg + 12 + n));
    // A failed open marks the benchmark as errored, and RatioReporter then leaves it out of the
    // ratios.
    if (EVP_DecryptFinal_ex(d, out.data() + n, &len) != 1) st.SkipWithError("open failed");
  }
  EVP_CIPHER_CTX_free(d);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}
BENCHMARK(BM_RefGcmOpen)->Arg(kPayload);

// Opens a stream of distinct datagrams in counter order (each opens once);
// a new batch and receiver are prepared outside the timing.
void BM_DgOpen(benchmark::State& st) {
  const size_t n = static_cast<size_t>(st.range(0));
  constexpr size_t kBatch = kOpenBatch;
  std::vector<uint8_t> in(n, 2), out(n);
  std::vector<std::vector<uint8_t>> batch;
  DgEncryptor sender(bench_root(), "client.qz", "server.qz", Role::Client);
  // All 8192 datagrams are sealed before timing, by one sender, in the order it produces them.
  for (size_t i = 0; i < kBatch; ++i) batch.push_back(*sender.seal(in));
  // The receiver takes the Server role, opposite the Client sender, over the same names and root.
  auto receiver = std::make_unique<DgEncryptor>(bench_root(), "client.qz", "server.qz", Role::Server);
  size_t i = 0;
  // One fixed Instant is passed to every open, so no clock read lands inside the timed loop.
  const Instant now{};
  for (auto _ : st) {
    // Once the whole batch has been opened, a fresh receiver starts again from the first datagram.
    // Timing is paused so that its construction is not counted.
    if (i == kBatch) {
      st.PauseTiming();
      receiver = std::make_unique<DgEncryptor>(bench_root(), "client.qz", "server.qz", Role::Server);
      i = 0;
      st.ResumeTiming();
    }
    // Any result other than DgOpenError::Ok aborts the run as an error.
    if (receiver->open(batch[i++], now, out) != DgOpenError::Ok) st.SkipWithError("open failed");
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * n));
}
BENCHMARK(BM_DgOpen)->Arg(kPayload);

// ---- Handshake datagram obfuscation ----

void BM_RefGcmSivFreshCtx(benchmark::State& st) {
  const size_t n = static_cast<size_t>(st.range(0));
  std::vector<uint8_t> key(32, 1), nonce(12, 3), aad(8, 4), in(n, 2), out(n + 16);
  // Allocating the context, fetching the cipher and keying it all happen inside the loop. This
  // reference therefore pays per-message setup, as a new key per datagram would.
  for (auto _ : st) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_CIPHER* siv = EVP_CIPHER_fetch(nullptr, "AES-256-GCM-SIV", nullptr);
    int len = 0;
    EVP_EncryptInit_ex2(c, siv, key.data(), nonce.data(), nullptr);
    // A null output pointer makes this call feed the 8 bytes as associated data only.
    EVP_EncryptUpdate(c, nullptr, &len, aad.data(), 8);
    EVP_EncryptUpdate(c, out.data(), &len, in.data(), static_cast<int>(n));
    EVP_EncryptFinal_ex(c, out.data() + n, &len);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + n);
    EVP_CIPHER_free(siv);
    EVP_CIPHER_CTX_free(c);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_RefGcmSivFreshCtx)->Arg(kPayload);

// The same message under a fresh key each time, as obfuscation uses it.
void BM_GcmSivSeal(benchmark::State& st) {
  const size_t n = static_cast<size_t>(st.range(0));
  std::vector<uint8_t> key(32, 1), nonce(12, 3), aad(8, 4), in(n, 2), out(n + 16);
  Aes256GcmSiv siv;
  for (auto _ : st) {
    // Bumping the first key byte gives each seal a different key; the uint8_t wraps after 256
    // iterations.
    ++key[0];
    siv.seal(key, nonce.data(), aad, in, out.data());
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_GcmSivSeal)->Arg(kPayload);

void BM_ObfSeal(benchmark::State& st) {
  const size_t n = static_cast<size_t>(st.range(0));
  // The keys are derived once, outside the loop, so only sealing is timed.
  const ObfKeys keys = derive_obf_keys("node.example", ObfMode::Domain, 1000);
  std::vector<uint8_t> in(n, 2), out(n + kObfOverhead);
  // Incrementing salt[0] before each seal gives every datagram a salt different from the previous
  // one.
  std::array<uint8_t, kObfSaltLen> salt{};
  for (auto _ : st) {
    ++salt[0];
    obf_seal(keys, salt, in, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ObfSeal)->Arg(kPayload);

void BM_ObfOpen(benchmark::State& st) {
  const size_t n = static_cast<size_t>(st.range(0));
  const ObfKeys keys = derive_obf_keys("node.example", ObfMode::Domain, 1000);
  // One datagram is sealed by the allocating overload, then opened over and over into out.
  const auto dg = obf_seal(keys, std::vector<uint8_t>(n, 2));
  std::vector<uint8_t> out(n);
  for (auto _ : st) benchmark::DoNotOptimize(obf_open(keys.key, dg, out));
}
BENCHMARK(BM_ObfOpen)->Arg(kPayload);

// ---- First-contact paths ----

void BM_DemuxNoSelector(benchmark::State& st) {
  // The datagram is 1200 bytes of 0x5a and was not produced by obf_seal under any registered name.
  // It measures demultiplex on arbitrary input.
  InitObfRegistry reg({"node.example", "api.example", "*~example"}, 1000 * 1800);
  std::vector<uint8_t> dg(kPayload, 0x5a), scratch(65536);
  // A 64 KiB scratch buffer is reused on every call, so no allocation for it is timed.
  for (auto _ : st) benchmark::DoNotOptimize(demultiplex(reg, dg, 1000 * 1800, {}, scratch));
}
BENCHMARK(BM_DemuxNoSelector);

void BM_DemuxBadTag(benchmark::State& st) {
  InitObfRegistry reg({"node.example"}, 1000 * 1800);
  // Sealed with the same name and arguments that BM_ObfSeal uses, over a 1152-byte (kPayload - 48)
  // payload.
  auto dg = obf_seal(derive_obf_keys("node.example", ObfMode::Domain, 1000), std::vector<uint8_t>(kPayload - 48, 1));
  // Flipping the low bit of the last byte means the datagram can no longer authenticate, so every
  // call takes the rejection path after the tag check.
  dg.back() ^= 1;
  std::vector<uint8_t> scratch(65536);
  for (auto _ : st) benchmark::DoNotOptimize(demultiplex(reg, dg, 1000 * 1800, {}, scratch));
}
BENCHMARK(BM_DemuxBadTag);

void BM_RefHmacSha3_256(benchmark::State& st) {
  // The message is 16 + 2 + 8 + 12 = 38 bytes. This is the HMAC-SHA3-256 reference that
  // BM_CookieMake is compared against.
  std::vector<uint8_t> key(32, 1), msg(16 + 2 + 8 + 12, 2);
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* c = EVP_MAC_CTX_new(mac);
  OSSL_PARAM p[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA3-256"), 0),
                    OSSL_PARAM_construct_end()};
  uint8_t out[32];
  size_t len = 0;
  for (auto _ : st) {
    // Re-initializing with the key on every iteration rebuilds the HMAC key state each time, as
    // one cookie computation would.
    EVP_MAC_init(c, key.data(), key.size(), p);
    EVP_MAC_update(c, msg.data(), msg.size());
    EVP_MAC_final(c, out, &len, sizeof out);
    benchmark::DoNotOptimize(out);
  }
  EVP_MAC_CTX_free(c);
  EVP_MAC_free(mac);
}
BENCHMARK(BM_RefHmacSha3_256);

void BM_CookieMake(benchmark::State& st) {
  std::vector<uint8_t> secret(32, 1);
  const SocketAddr src = *SocketAddr::parse("192.0.2.7:4433");
  // now is incremented so each cookie covers a new timestamp.
  uint64_t now = 1700000000;
  for (auto _ : st) benchmark::DoNotOptimize(make_cookie(secret, src, "node.example", now++));
}
BENCHMARK(BM_CookieMake);

// Worst case: a cookie that matches none of the four candidates.
void BM_CookieVerifyReject(benchmark::State& st) {
  std::vector<uint8_t> secret(32, 1), prev(32, 2);
  const SocketAddr src = *SocketAddr::parse("192.0.2.7:4433");
  const Cookie bad{};
  for (auto _ : st) benchmark::DoNotOptimize(verify_cookie(secret, prev, src, "node.example", 1700000000, bad));
}
BENCHMARK(BM_CookieVerifyReject);

void BM_RateLimiterAdmit(benchmark::State& st) {
  FirstContactRateLimiter rl(FirstContactRateLimiter::worker_seed(0));
  const SocketAddr src = *SocketAddr::parse("[2001:db8::1]:4433");
  uint64_t now = 0;
  // Time advances by one for every 512 calls: calls 0–511 see 0, calls 512–1023 see 1. The same
  // source is therefore admitted repeatedly within each tick.
  for (auto _ : st) benchmark::DoNotOptimize(rl.admit(src, now++ / 512));
}
BENCHMARK(BM_RateLimiterAdmit);

// ---- Handshake primitives: the floor of one handshake ----

void BM_MlKem1024KeygenFromSeed(benchmark::State& st) {
  std::vector<uint8_t> seed(64, 7);
  for (auto _ : st) benchmark::DoNotOptimize(MlKem1024DecapKey::from_seed(seed));
}
BENCHMARK(BM_MlKem1024KeygenFromSeed)->Unit(benchmark::kMicrosecond);

void BM_MlKem1024Encapsulate(benchmark::State& st) {
  // The encapsulation key is derived once from a fixed seed; only encapsulation is timed.
  const auto ek = MlKem1024DecapKey::from_seed(std::vector<uint8_t>(64, 7))->encapsulation_key();
  std::vector<uint8_t> m(32, 9);
  for (auto _ : st) benchmark::DoNotOptimize(mlkem1024_encapsulate(ek, m));
}
BENCHMARK(BM_MlKem1024Encapsulate)->Unit(benchmark::kMicrosecond);

void BM_MlKem1024Decapsulate(benchmark::State& st) {
  auto dk = MlKem1024DecapKey::from_seed(std::vector<uint8_t>(64, 7));
  // One ciphertext is made before the loop and decapsulated repeatedly into ss.
  auto enc = mlkem1024_encapsulate(dk->encapsulation_key(), std::vector<uint8_t>(32, 9));
  std::array<uint8_t, 32> ss;
  for (auto _ : st) benchmark::DoNotOptimize(dk->decapsulate(enc->ciphertext, ss));
}
BENCHMARK(BM_MlKem1024Decapsulate)->Unit(benchmark::kMicrosecond);

void BM_MlDsa87SignDeterministic(benchmark::State& st) {
  auto kp = mldsa87_generate(std::vector<uint8_t>(32, 1));
  auto key = MlDsa87SigningKey::from_expanded(kp->secret_key.span());
  // Bumping the first byte means each iteration signs a different message.
  std::array<uint8_t, kServerSignatureMessageLen> msg{};
  for (auto _ : st) {
    ++msg[0];
    benchmark::DoNotOptimize(key->sign(msg));
  }
}
BENCHMARK(BM_MlDsa87SignDeterministic)->Unit(benchmark::kMicrosecond);

void BM_MlDsa87Verify(benchmark::State& st) {
  auto kp = mldsa87_generate(std::vector<uint8_t>(32, 1));
  auto key = MlDsa87SigningKey::from_expanded(kp->secret_key.span());
  std::vector<uint8_t> msg(208, 3);
  // One signature is made before timing; the loop measures only verification of it.
  const auto sig = key->sign(msg);
  for (auto _ : st) benchmark::DoNotOptimize(mldsa87_verify(kp->public_key, msg, sig));
}
BENCHMARK(BM_MlDsa87Verify)->Unit(benchmark::kMicrosecond);

void BM_CertParseVerify(benchmark::State& st) {
  auto ca = mldsa87_generate(std::vector<uint8_t>(32, 1));
  auto node = mldsa87_generate(std::vector<uint8_t>(32, 2));
  auto ca_key = MlDsa87SigningKey::from_expanded(ca->secret_key.span());
  const auto cert = issue_certificate(*ca_key, "node.example", node->public_key, 2000000000);
  for (auto _ : st) {
    // Parsing sits inside the loop, so each iteration pays for parsing as well as verification.
    auto c = QzPqServerCertificate::parse(cert);
    benchmark::DoNotOptimize(c->verify_for_name("node.example", ca->public_key, 1700000000));
  }
}
BENCHMARK(BM_CertParseVerify)->Unit(benchmark::kMicrosecond);

// One side's X25519: public key from a fresh secret, then the shared secret.
void BM_X25519KeyAndDerive(benchmark::State& st) {
  std::vector<uint8_t> a(32, 5), b(32, 6);
  // The peer's public key is computed once; only this side's two operations are timed.
  const auto bpub = *x25519_public_key(b);
  std::array<uint8_t, 32> ss;
  for (auto _ : st) {
    // Changing the first byte makes each iteration a new secret, as a fresh handshake would have.
    ++a[0];
    benchmark::DoNotOptimize(x25519_public_key(a));
    benchmark::DoNotOptimize(x25519_shared(a, bpub, ss));
  }
}
BENCHMARK(BM_X25519KeyAndDerive)->Unit(benchmark::kMicrosecond);

// Every HKDF-based derivation of one handshake on one side: secrets, both
// signature messages, the reply obfuscation keys and the epoch-0 datagram keys.
void BM_HandshakeDerivations(benchmark::State& st) {
  std::vector<uint8_t> c64(64, 1), si(7800, 2), ct(1570, 3), ci(4 + 2 + 12, 4), r(32, 5), k(32, 6), data(2700, 7);
  for (auto _ : st) {
    auto s = derive_handshake_secrets({"node.example", c64, si, ct, ci, r, r, k, k, std::nullopt});
    benchmark::DoNotOptimize(server_signature_message("node.example", c64, std::span(si).first(3100)));
    benchmark::DoNotOptimize(client_signature_message("client.example", c64, si, ct, data));
    benchmark::DoNotOptimize(derive_obf_keys("node.example", ObfMode::Domain, 1000));
    DgEncryptor e(std::move(s->session_root), "client.example", "node.example", Role::Server);
    benchmark::DoNotOptimize(e.send_epoch());
  }
}
BENCHMARK(BM_HandshakeDerivations)->Unit(benchmark::kMicrosecond);

void BM_HkdfSha3_512_64(benchmark::State& st) {
  std::vector<uint8_t> salt(128, 1), ikm(192, 2);
  uint8_t out[64];
  for (auto _ : st) {
    // Derives 64 bytes from a 128-byte salt, 192 bytes of input keying material and a single
    // label.
    hkdf_sha3_512(salt, ikm, {byte_view("qz:pq:session-root:v1")}, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_HkdfSha3_512_64);

}  // namespace

// Prints the usual table, then each block's speed relative to its reference
// of the same run (reference time / block time; above 1 means faster).
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // OO_Tabular prints user counters as table columns.
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    // The base class prints the table first; this override only records times for the ratios.
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      // With repetitions only the median counts; without them every run does.
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      if (r.run_type == Run::RT_Iteration && r.repetitions > 1) continue;
      // Keyed by function name without the argument, so "BM_DgSeal/1200" is stored as "BM_DgSeal".
      // A later run of the same function overwrites the earlier one.
      std::string name = r.run_name.function_name;
      // Both names in every pair below use the default time unit, so dividing the two adjusted CPU
      // times gives a unitless ratio.
      cpu_ns_[name] = r.GetAdjustedCPUTime();
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // One reference can serve several blocks: the GCM-SIV fresh-context loop is the reference for
    // three of them, and BM_ObfOpen is the reference for BM_DemuxNoSelector.
    const std::pair<const char*, const char*> pairs[] = {
        {"BM_DgSeal", "BM_RefGcmSeal"},         {"BM_DgOpen", "BM_RefGcmOpen"},
        {"BM_GcmSivSeal", "BM_RefGcmSivFreshCtx"}, {"BM_ObfSeal", "BM_RefGcmSivFreshCtx"},
        {"BM_ObfOpen", "BM_RefGcmSivFreshCtx"},
        {"BM_CookieMake", "BM_RefHmacSha3_256"}, {"BM_DemuxNoSelector", "BM_ObfOpen"},
    };
    std::printf("\nratio (reference time / time):\n");
    for (auto [mine, ref] : pairs) {
      auto a = cpu_ns_.find(mine), b = cpu_ns_.find(ref);
      // A pair is printed only when both sides were recorded; a filtered-out or errored benchmark
      // silently drops its line.
      if (a != cpu_ns_.end() && b != cpu_ns_.end())
        std::printf("  %-20s vs %-22s %8.3f\n", mine, ref, b->second / a->second);
    }
  }

 private:
  // Adjusted CPU time per iteration for each function name, filled in by ReportRuns and read in
  // Finalize.
  std::map<std::string, double> cpu_ns_;
};

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Unknown flags end the program with status 1 before any benchmark runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  // The custom reporter receives every run, then prints the ratio table from Finalize once all
  // runs are done.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
