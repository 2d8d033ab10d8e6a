// Primitive wrappers: RFC 8452 and RFC 7748 vectors, ML-KEM-1024 seed
// determinism, ML-DSA-87 signature decoding, HMAC-SHA3 against the
// library's HMAC.
#include "qzfastserver/qz_crypto.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "crypto_test_util.h"

namespace qz {
namespace {

using testing::hex;
using testing::unhex;

class Aes256GcmSivBoth : public ::testing::TestWithParam<bool> {
 protected:
  // GetParam() true forces the portable POLYVAL path. False leaves the default choice, so each
  // test runs once on each path.
  void SetUp() override { gcm_siv_force_portable_polyval(GetParam()); }
  // Sets the switch back to false after every test so the forced path does not leak into other
  // tests.
  void TearDown() override { gcm_siv_force_portable_polyval(false); }
};
// The name generator gives the two instances the suffixes Native and Portable instead of numeric
// indices.
INSTANTIATE_TEST_SUITE_P(Polyval, Aes256GcmSivBoth, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Portable" : "Native"; });

// Each case checks the exact sealed bytes. It then checks that open restores the plaintext and
// that one flipped bit makes open fail.
TEST_P(Aes256GcmSivBoth, Rfc8452Vectors) {
  struct Case {
    // result is the hex of the ciphertext followed by the 16-byte tag, so its length is twice pt's
    // plus 32 hex digits.
    const char *key, *nonce, *aad, *pt, *result;
  };
  const char* k1 = "0100000000000000000000000000000000000000000000000000000000000000";
  const char* n1 = "030000000000000000000000";
  const Case cases[] = {
      {k1, n1, "", "", "07f5f4169bbf55a8400cd47ea6fd400f"},
      {k1, n1, "", "0100000000000000", "c2ef328e5c71c83b843122130f7364b761e0b97427e3df28"},
      {k1, n1, "", "010000000000000000000000", "9aab2aeb3faa0a34aea8e2b18ca50da9ae6559e48fd10f6e5c9ca17e"},
      {k1, n1, "", "01000000000000000000000000000000",
       "85a01b63025ba19b7fd3ddfc033b3e76c9eac6fa700942702e90862383c6c366"},
      {k1, n1, "01", "0200000000000000", "1de22967237a813291213f267e3b452f02d01ae33e4ec854"},
      {"e66021d5eb8e4f4066d4adb9c33560e4f46e44bb3da0015c94f7088736864200", "e0eaf5284d884a0e77d31646", "", "",
       "169fbb2fbf389a995f6390af22228a62"},
      {"bae8e37fc83441b16034566b7a806c46bb91c3c5aedb64a6c590bc84d1a5e269", "e4b47801afc0577e34699b9e", "4fbdc66f14",
       "671fdd", "0eaccb93da9bb81333aee0c785b240d319719d"},
  };
  // One object for every case: a reused context must not carry state over.
  Aes256GcmSiv siv;
  for (const Case& c : cases) {
    auto key = unhex(c.key), nonce = unhex(c.nonce), aad = unhex(c.aad), pt = unhex(c.pt);
    // The ciphertext is as long as the plaintext, plus 16 tag bytes. The 8-byte plaintext case
    // expects 24 bytes, which is 48 hex digits.
    std::vector<uint8_t> out(pt.size() + 16);
    siv.seal(key, nonce.data(), aad, pt, out.data());
    EXPECT_EQ(hex(out), c.result);
    // One spare byte keeps back.data() a valid pointer even when the plaintext is empty.
    std::vector<uint8_t> back(pt.size() + 1);
    ASSERT_TRUE(siv.open(key, nonce.data(), aad, out, back.data()));
    EXPECT_EQ(hex({back.data(), pt.size()}), c.pt);
    // For an empty plaintext this flips a tag bit, otherwise a ciphertext bit. Either must fail
    // authentication.
    out[0] ^= 1;
    EXPECT_FALSE(siv.open(key, nonce.data(), aad, out, back.data()));
  }
}

// Against OpenSSL's own AES-256-GCM-SIV over every length class.
TEST_P(Aes256GcmSivBoth, MatchesOpenSsl) {
  // If the linked OpenSSL lacks this cipher, the ASSERT ends the test here.
  EVP_CIPHER* ref = EVP_CIPHER_fetch(nullptr, "AES-256-GCM-SIV", nullptr);
  ASSERT_NE(ref, nullptr);
  Aes256GcmSiv siv;
  uint64_t x = 12345;
  // A fixed-seed 64-bit linear congruential step keeps the inputs reproducible. The top byte is
  // taken because it is better mixed than the low bits.
  auto next = [&] { return static_cast<uint8_t>((x = x * 6364136223846793005ull + 1442695040888963407ull) >> 56); };
  // Lengths straddle one and two 16-byte blocks, then larger sizes ending on and off a block
  // boundary.
  for (size_t len : {0, 1, 15, 16, 17, 31, 32, 33, 255, 511, 512, 513, 1184, 2000}) {
    // The AAD length len % 23 varies with the plaintext: 255 gives 2, 2000 gives 22.
    std::vector<uint8_t> key(32), nonce(12), aad(len % 23), pt(len);
    for (auto* v : {&key, &nonce, &aad, &pt})
      for (auto& b : *v) b = next();
    std::vector<uint8_t> mine(len + 16), theirs(len + 16);
    siv.seal(key, nonce.data(), aad, pt, mine.data());
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0;
    // Empty inputs are fed through this byte, so OpenSSL always gets a non-null pointer even with
    // length zero.
    uint8_t none = 0;
    ASSERT_EQ(EVP_EncryptInit_ex2(c, ref, key.data(), nonce.data(), nullptr), 1);
    // A null output pointer makes OpenSSL take these bytes as associated data.
    EVP_EncryptUpdate(c, nullptr, &n, aad.empty() ? &none : aad.data(), static_cast<int>(aad.size()));
    EVP_EncryptUpdate(c, theirs.data(), &n, pt.empty() ? &none : pt.data(), static_cast<int>(len));
    EVP_EncryptFinal_ex(c, theirs.data() + len, &n);
    // Writes OpenSSL's tag right after its ciphertext, so theirs has the same layout as mine.
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, theirs.data() + len);
    EVP_CIPHER_CTX_free(c);
    EXPECT_EQ(hex(mine), hex(theirs)) << len;
    // In place both ways.
    std::vector<uint8_t> buf = mine;
    // Opens with the input and output in the same buffer.
    ASSERT_TRUE(siv.open(key, nonce.data(), aad, buf, buf.data())) << len;
    EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + len), pt);
    // Puts the plaintext back at the front and seals it over itself. The result must equal the
    // out-of-place output.
    std::copy(pt.begin(), pt.end(), buf.begin());
    siv.seal(key, nonce.data(), aad, std::span(buf).first(len), buf.data());
    EXPECT_EQ(buf, mine) << len;
  }
  EVP_CIPHER_free(ref);
}

// Deterministic bytes stepping by 7 modulo 256; counting(3, 11) gives 11, 18, 25.
std::vector<uint8_t> counting(size_t n, uint8_t start) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(start + i * 7);
  return b;
}

// Reference HMAC through OpenSSL's EVP_MAC. The 64-byte buffer fits SHA3-512, and it is shrunk to
// the length OpenSSL reports, which is 32 for SHA3-256.
std::vector<uint8_t> library_hmac(const char* digest, std::span<const uint8_t> key, std::span<const uint8_t> msg) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  // Length 0 lets OpenSSL find the end of the digest name at its terminator.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
                         OSSL_PARAM_construct_end()};
  static const uint8_t kNone = 0;
  std::vector<uint8_t> out(64);
  size_t len = 0;
  // kNone gives a non-null key pointer for the empty-key case.
  EXPECT_EQ(EVP_MAC_init(ctx, key.empty() ? &kNone : key.data(), key.size(), params), 1);
  EXPECT_EQ(EVP_MAC_update(ctx, msg.data(), msg.size()), 1);
  EXPECT_EQ(EVP_MAC_final(ctx, out.data(), &len, out.size()), 1);
  EVP_MAC_CTX_free(ctx);
  EVP_MAC_free(mac);
  out.resize(len);
  return out;
}

// Keys shorter than, equal to and longer than each block (longer ones are
// hashed first), messages in two pieces; a second MAC on the same object
// must not see the first one's key, and a clone continues independently.
TEST(HmacSha3, EqualsLibraryForKeysAroundTheBlock) {
  struct Case {
    HmacSha3::Hash hash;
    const char* digest;
  };
  for (const Case& c : {Case{HmacSha3::Hash::Sha3_512, "SHA3-512"}, Case{HmacSha3::Hash::Sha3_256, "SHA3-256"}}) {
    // One object serves every key and message, so each init must fully replace the previous key.
    HmacSha3 h(c.hash);
    // 72 and 136 are the block sizes in bytes of SHA3-512 and SHA3-256. Each hash therefore gets
    // keys one below, at and one above its block, plus 0 and 300.
    for (size_t klen : {0, 1, 32, 71, 72, 73, 135, 136, 137, 300}) {
      const auto key = counting(klen, 11);
      for (size_t mlen : {0, 1, 72, 137, 500}) {
        const auto msg = counting(mlen, 5);
        h.init(key);
        // The first piece is a third of the message; for 137 bytes it is 45 bytes, leaving 92.
        h.update(std::span(msg).first(mlen / 3));
        // The clone taken mid-message must carry the absorbed state, so finishing it separately
        // yields the same MAC.
        HmacSha3 copy = h.clone();
        h.update(std::span(msg).subspan(mlen / 3));
        std::vector<uint8_t> out(h.digest_len()), rest(h.digest_len());
        h.final(out.data());
        const auto want = library_hmac(c.digest, key, msg);
        ASSERT_EQ(out, want) << c.digest << " key " << klen << " message " << mlen;
        copy.update(std::span(msg).subspan(mlen / 3));
        copy.final(rest.data());
        ASSERT_EQ(rest, want) << "clone, " << c.digest << " key " << klen << " message " << mlen;
      }
    }
  }
}

TEST(Aes256Gcm, RoundTripAndTamper) {
  std::vector<uint8_t> key(32, 0x42), nonce(12, 1), pt(1200, 0x5a);
  // Separate Seal and Open contexts are built from the same key.
  Aes256Gcm seal(key, Aes256Gcm::Mode::Seal), open(key, Aes256Gcm::Mode::Open);
  std::vector<uint8_t> ct(pt.size() + 16), back(pt.size());
  seal.seal(nonce.data(), {}, pt, ct.data());
  ASSERT_TRUE(open.open(nonce.data(), {}, ct, back.data()));
  EXPECT_EQ(back, pt);
  // Only the nonce changes; the ciphertext and tag stay as sealed.
  nonce[11] ^= 1;
  EXPECT_FALSE(open.open(nonce.data(), {}, ct, back.data()));
  EXPECT_EQ(back, std::vector<uint8_t>(pt.size(), 0));  // wiped on failure
}

TEST(X25519, Rfc7748Vector) {
  auto a = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  auto b = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  auto apub = x25519_public_key(a);
  auto bpub = x25519_public_key(b);
  ASSERT_TRUE(apub && bpub);
  EXPECT_EQ(hex(*apub), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(*bpub), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  std::array<uint8_t, 32> s1, s2;
  // Each side combines its private key with the other's public key, and both must reach the same
  // secret.
  ASSERT_TRUE(x25519_shared(a, *bpub, s1));
  ASSERT_TRUE(x25519_shared(b, *apub, s2));
  EXPECT_EQ(hex(s1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(s1, s2);
  std::array<uint8_t, 32> zero{};
  EXPECT_FALSE(x25519_shared(a, zero, s1));
  // With the own public key at hand: the same secret, the same refusals.
  std::array<uint8_t, 32> s3;
  // This overload also receives the caller's own public key and must give the same secret as the
  // two-argument form.
  ASSERT_TRUE(x25519_shared(a, *apub, *bpub, s3));
  EXPECT_EQ(s3, s2);
  EXPECT_FALSE(x25519_shared(a, *apub, zero, s3));
  EXPECT_EQ(s3, zero);  // wiped on failure
  // A 31-byte own public key is refused by its length.
  EXPECT_FALSE(x25519_shared(a, std::span(*apub).first(31), *bpub, s3));
}

TEST(MlKem1024, SeedDeterminismAndAgreement) {
  std::vector<uint8_t> seed(64), other(64);
  // Both seeds start as the bytes 0 through 63.
  for (size_t i = 0; i < 64; ++i) seed[i] = static_cast<uint8_t>(i), other[i] = static_cast<uint8_t>(i);
  other[63] ^= 1;  // z only: the encapsulation key depends on d alone
  auto k1 = MlKem1024DecapKey::from_seed(seed), k2 = MlKem1024DecapKey::from_seed(seed);
  auto k3 = MlKem1024DecapKey::from_seed(other);
  ASSERT_TRUE(k1 && k2 && k3);
  EXPECT_EQ(k1->encapsulation_key(), k2->encapsulation_key());
  EXPECT_EQ(k1->encapsulation_key(), k3->encapsulation_key());
  // Flipping a byte in the first half of the seed must change the encapsulation key.
  other[0] ^= 1;
  EXPECT_NE(k1->encapsulation_key(), MlKem1024DecapKey::from_seed(other)->encapsulation_key());
  // A 63-byte seed is refused.
  EXPECT_FALSE(MlKem1024DecapKey::from_seed(std::span(seed).first(63)));

  // A fixed 32-byte message makes encapsulation deterministic, so both calls yield identical
  // ciphertexts.
  std::vector<uint8_t> m(32, 7);
  auto e1 = mlkem1024_encapsulate(k1->encapsulation_key(), m);
  auto e2 = mlkem1024_encapsulate(k1->encapsulation_key(), m);
  ASSERT_TRUE(e1 && e2);
  EXPECT_EQ(e1->ciphertext, e2->ciphertext);
  std::array<uint8_t, 32> ss;
  ASSERT_TRUE(k1->decapsulate(e1->ciphertext, ss));
  EXPECT_TRUE(ct_equal(ss, e1->shared_secret.span()));
  // z differs: same key, but implicit rejection of a tampered ciphertext differs.
  auto tampered = e1->ciphertext;
  tampered[100] ^= 1;
  // A tampered ciphertext is not reported as an error. Decapsulation succeeds but yields a
  // different secret.
  ASSERT_TRUE(k1->decapsulate(tampered, ss));
  EXPECT_FALSE(ct_equal(ss, e1->shared_secret.span()));
  // 1567 bytes is one short of the 1568-byte ML-KEM-1024 ciphertext and is refused by its length.
  EXPECT_FALSE(k1->decapsulate(std::span(tampered).first(1567), ss));
  // A coefficient of 4095 (>= q) makes the encapsulation key invalid.
  auto bad = k1->encapsulation_key();
  // Coefficients are packed as 12 bits each. Coefficient 0 is byte 0 plus the low four bits of
  // byte 1, so these two writes set it to 0xfff.
  bad[0] = 0xff;
  bad[1] |= 0x0f;
  EXPECT_FALSE(mlkem1024_encapsulate(bad, m));
  // One byte short of the 1568-byte encapsulation key.
  EXPECT_FALSE(mlkem1024_encapsulate(std::span(bad).first(1567), m));
}

TEST(MlDsa87, SignVerifyAndSignatureDecoding) {
  auto kp = mldsa87_generate();
  ASSERT_TRUE(kp);
  // The signing key is rebuilt from the expanded secret key of a fresh key pair.
  auto key = MlDsa87SigningKey::from_expanded(kp->secret_key.span());
  ASSERT_TRUE(key);
  const std::vector<uint8_t> msg = testing::bytes("message");
  auto sig = key->sign(msg);
  ASSERT_EQ(sig.size(), kMlDsa87SignatureLen);
  EXPECT_EQ(sig, key->sign(msg));  // deterministic
  EXPECT_TRUE(mldsa87_signature_decodes(sig));
  EXPECT_TRUE(mldsa87_verify(kp->public_key, msg, sig));
  EXPECT_FALSE(mldsa87_verify(kp->public_key, testing::bytes("messagf"), sig));

  // Hint section: 75 index bytes then 8 running counts.
  auto bad = sig;
  // h points at the start of the hint section, which fills the last 83 bytes.
  uint8_t* h = bad.data() + bad.size() - 83;
  h[75] = 76;  // count above omega
  EXPECT_FALSE(mldsa87_signature_decodes(bad));
  bad = sig;
  h = bad.data() + bad.size() - 83;
  // All counts are zero, so every index byte must be zero.
  for (int i = 0; i < 8; ++i) h[75 + i] = 0;
  h[74] = 1;  // unused index byte not zero
  EXPECT_FALSE(mldsa87_signature_decodes(bad));
  bad = sig;
  h = bad.data() + bad.size() - 83;
  // Every count is 2, so only the first row holds hints, at h[0] and h[1], and later rows add
  // none.
  for (int i = 0; i < 8; ++i) h[75 + i] = 2;
  for (int i = 0; i < 75; ++i) h[i] = 0;
  h[0] = 5, h[1] = 5;  // indices not increasing
  EXPECT_FALSE(mldsa87_signature_decodes(bad));
  // Strictly increasing indices 5 and 6 decode.
  h[1] = 6;
  EXPECT_TRUE(mldsa87_signature_decodes(bad));
  // A signature one byte short of the expected length does not decode.
  EXPECT_FALSE(mldsa87_signature_decodes(std::span(sig).first(4626)));
}

}  // namespace
}  // namespace qz
