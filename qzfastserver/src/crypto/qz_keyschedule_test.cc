// Key schedule against values computed independently with Python's
// hashlib/hmac (HMAC over SHA3-512, RFC 5869 HKDF written out by hand).
#include "qzfastserver/qz_keyschedule.h"

#include <gtest/gtest.h>

#include "crypto_test_util.h"

namespace qz {
namespace {

using testing::bytes;
using testing::filled;
using testing::hex;

// The cases cover a three-block expand (150 = 64 + 64 + 22), a salt longer than the HMAC block,
// empty salt with no info, and a one-byte output.
TEST(Hkdf, KnownAnswers) {
  struct Case {
    std::vector<uint8_t> salt, ikm;
    std::vector<std::vector<uint8_t>> info;
    size_t len;
    const char* expect;
  };
  // The long salt holds bytes 0..99.
  std::vector<uint8_t> long_salt(100);
  for (size_t i = 0; i < long_salt.size(); ++i) long_salt[i] = static_cast<uint8_t>(i);
  const Case cases[] = {
      // Three expand blocks; the info parts concatenate without separators.
      {bytes("salt"), bytes("input key"), {bytes("ab"), bytes("cd")}, 150,
       "1ca11953020ce91d9203e6263178f562972aee25d9cfdf23f7e71951dfa7f7f95f3c18844f68d66f4aa341c8b678580a5a300b50ff654d4f"
       "399b0859b365dd6a3dcbbc8780174f923e166d0ebb1665a228690478181ddfdc43319ff2c6c78df322d34482c5b92d32e5535d394b37cf2e"
       "917086e694572577ea8169b3ff64a13db3582d902c21d61a0c7883a02a2c26db06b4020c86d4"},
      // A salt longer than the 72-byte block is hashed first.
      {long_salt, bytes("k"), {bytes("x")}, 32, "581d0aceac670ca74f646af8467146e1848ff0b75304902f759e69e13a313956"},
      {{}, bytes("k"), {}, 64,
       "41f02ecd6f88591630b270c1a07e45a70f1bd6ea68ee2d082072951f968e302c8ca287b6b63faccb26d4884323c7f775d2812aefe3524819"
       "f859bc0f96f44c46"},
      {bytes("s"), bytes("k"), {bytes("i")}, 1, "30"},
  };
  // An initializer_list's length is fixed where it is written, so each info count gets its own
  // call; only counts 0 to 2 are handled.
  for (const Case& c : cases) {
    SecretBytes out;
    if (c.info.size() == 2)
      out = hkdf_sha3_512(c.salt, c.ikm, {c.info[0], c.info[1]}, c.len);
    else if (c.info.size() == 1)
      out = hkdf_sha3_512(c.salt, c.ikm, {c.info[0]}, c.len);
    else
      out = hkdf_sha3_512(c.salt, c.ikm, {}, c.len);
    // Streaming the length names the failing case.
    EXPECT_EQ(hex(out.span()), c.expect) << c.len;
  }
}

// The short key is bytes 0..31 of the long one; two updates check that input is split-independent,
// and calling init again on the same object checks that it resets the state.
TEST(HmacSha3, Sha3_256KnownAnswers) {
  std::vector<uint8_t> key(32), long_key(200);
  for (size_t i = 0; i < long_key.size(); ++i) long_key[i] = static_cast<uint8_t>(i);
  std::copy_n(long_key.begin(), 32, key.begin());
  HmacSha3 h(HmacSha3::Hash::Sha3_256);
  uint8_t out[32];
  h.init(key);
  h.update(bytes("cookie "));
  h.update(bytes("message"));
  h.final(out);
  EXPECT_EQ(hex(out), "672d33b2fe1d0f916c071349f5415da45e422c9fdf30f17a9cef46fece3b6efc");
  h.init(long_key);  // longer than the 136-byte block
  h.update(bytes("m"));
  h.final(out);
  EXPECT_EQ(hex(out), "715b29c000ef1d133ab2c7779a8f43b5f13009b4e021ccad259c5bc13a259f15");
}

// Pins the binding every other derivation starts from.
TEST(KeySchedule, DomainBinding) {
  EXPECT_EQ(hex(domain_binding("example.qz")),
            "6d56d8576aa87f9889d90d5162eb130d9a1d7d5c646ccb005bec1ca0f986eb4a038a36ea29cbb561a3fceb9dc47a0f132f15ffc7"
            "2e322bb6be9d0df96996bedb");
}

// c64 is the 32-byte client random followed by 32 bytes of 3 (64 bytes), si counts 0..255 three
// times (768 bytes), and ct is two header bytes plus a 1568-byte body (1570 bytes).
struct HandshakeFixture : ::testing::Test {
  std::string dom = "node.example";
  std::vector<uint8_t> cr = filled(32, 1), sr = filled(32, 2), c64, si, ct, ci2, ci1;
  std::vector<uint8_t> kem = filled(32, 6), dh = filled(32, 7), kdc = filled(32, 9);
  void SetUp() override {
    c64 = cr;
    auto pub = filled(32, 3);
    c64.insert(c64.end(), pub.begin(), pub.end());
    for (int r = 0; r < 3; ++r)
      for (int i = 0; i < 256; ++i) si.push_back(static_cast<uint8_t>(i));
    ct = {0x06, 0x20};
    auto body = filled(1568, 5);
    ct.insert(ct.end(), body.begin(), body.end());
    // Each client init is the type byte twice, 1, 1, 0, the domain length (12) and the domain
    // itself: 18 bytes.
    auto client_init = [&](uint8_t t) {
      std::vector<uint8_t> v = {t, t, 1, 1, 0, static_cast<uint8_t>(dom.size())};
      v.insert(v.end(), dom.begin(), dom.end());
      return v;
    };
    ci2 = client_init(2);
    ci1 = client_init(1);
  }
  // With no KDC key, the derivation takes the path without a KDC mix.
  HandshakeInputs inputs(const std::vector<uint8_t>& ci) const {
    return {dom, c64, si, ct, ci, cr, sr, kem, dh, std::nullopt};
  }
};

TEST_F(HandshakeFixture, Type2Secrets) {
  auto s = derive_handshake_secrets(inputs(ci2));
  ASSERT_TRUE(s);
  EXPECT_EQ(hex(s->transcript_hash.span()),
            "66e11f57c8c6fcb9168ef892a40097c09b2b01e65092bbebced08187c186d061266d1a29db665eeb557af352cfb345640ef61269"
            "428ac96a2dbfdef64064ef9f");
  EXPECT_EQ(hex(s->session_root.span()),
            "eab2d993f458d4930edbe0100279032b1560cf065d2e47b23a0250173e70a9047712ec9e78caab37f8734fc064d23318142fe5aa"
            "5f831135c273887194be4a67");
  EXPECT_EQ(hex(s->sfin.span()), "dac66ebd03b59253ff51e9fdc48b282853e440ddf932520c524aecf7dd166143");
  EXPECT_EQ(hex(s->cfin.span()), "ee5b2f2fd4d20b5f4ab8c62f68cd72abb253246d735afa691e2521f906b540bb");
}

// ci1 differs from ci2 in its first two bytes, so the transcript changes as well as the mix.
TEST_F(HandshakeFixture, Type1MixesKdcKey) {
  HandshakeInputs in = inputs(ci1);
  in.kdc_key = ByteSpan(kdc);
  auto s = derive_handshake_secrets(in);
  ASSERT_TRUE(s);
  EXPECT_EQ(hex(s->session_root.span()),
            "7862a637ad3db7d38e13fcf16b11dd5f2c8cb81da7a975b65406cc74db94741ec600d073d84285a7c3c679eb2c3661a3d8e0346e"
            "e36867464a0f078d015fde73");
}

// The server absorbs C64 and its ServerInit early and keeps only the
// hasher: the result must equal the one-shot derivation, also when the
// hasher is copied and continued twice.
TEST_F(HandshakeFixture, StreamedTranscriptMatches) {
  // server_init is cleared so the prefix hasher is the only source of ServerInit.
  auto whole = derive_handshake_secrets(inputs(ci2));
  TranscriptHasher prefix(dom);
  ASSERT_TRUE(prefix.add(c64));
  ASSERT_TRUE(prefix.add(si));
  HandshakeInputs in = inputs(ci2);
  in.server_init = {};
  // Two clones of one prefix must each give the one-shot result, so continuing a clone must not
  // disturb the prefix.
  auto first = derive_handshake_secrets(prefix.clone(), in);
  auto second = derive_handshake_secrets(prefix.clone(), in);
  ASSERT_TRUE(whole && first && second);
  EXPECT_EQ(hex(first->transcript_hash.span()), hex(whole->transcript_hash.span()));
  EXPECT_EQ(hex(second->session_root.span()), hex(whole->session_root.span()));
  EXPECT_EQ(hex(first->cfin.span()), hex(whole->cfin.span()));
  TranscriptHasher over(dom);
  // One byte over the 16-bit length limit is rejected.
  EXPECT_FALSE(over.add(std::vector<uint8_t>(65536, 1)));
  const auto h = sha3_512(si);
  // Both client_signature_message overloads must build identical messages.
  EXPECT_EQ(client_signature_message("c", c64, h, ct, si), client_signature_message("c", c64, si, ct, si));
}

// 65535 bytes is the largest item accepted; a later oversized item still fails the whole hash.
TEST(KeySchedule, TranscriptItemLimit) {
  std::vector<uint8_t> max_item(65535, 0xab), over(65536, 0xab);
  EXPECT_TRUE(transcript_hash("d", {max_item}));
  EXPECT_FALSE(transcript_hash("d", {bytes("x"), over}));
}

TEST_F(HandshakeFixture, SignatureMessages) {
  std::vector<uint8_t> tbs(si.begin(), si.begin() + 500);
  auto sm = server_signature_message(dom, c64, tbs);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(sm.data()), 16), "qz:pq:s1-sign:v2");
  // Compared through a SHA3-256 digest to keep the expected values short.
  uint8_t d[32];
  unsigned int n = 0;
  EVP_Digest(sm.data(), sm.size(), d, &n, EVP_sha3_256(), nullptr);
  EXPECT_EQ(hex(d), "37c42f78a9dcf48e6b8c98da5c5d25ff0f1b3388cd87b1a8f0aac0110e8a2155");
  // The string literal is split so the hex escape does not also swallow the c of certdata.
  auto cm = client_signature_message("client.example", c64, si, ct, bytes("\x85" "certdata"));
  EVP_Digest(cm.data(), cm.size(), d, &n, EVP_sha3_256(), nullptr);
  EXPECT_EQ(hex(d), "4338a6611a6cd7f4e4ee27420876a9d0a988061b03624f908c756b084c2dccd8");
}

TEST_F(HandshakeFixture, DatagramKeys) {
  auto s = derive_handshake_secrets(inputs(ci2));
  ASSERT_TRUE(s);
  DgKeyDeriver client{s->session_root.clone(), "client.example", "node.example", Role::Client};
  DgKeyDeriver server{s->session_root.clone(), "client.example", "node.example", Role::Server};
  EXPECT_EQ(hex(datagram_key(client, Direction::C2S, 0).span()),
            "161021c6e8b9b7f2df9d3aaa54c32505514be4ae419d81bc9363240f512ea8c0");
  EXPECT_EQ(hex(datagram_key(server, Direction::S2C, 1).span()),
            "a0bf051a8a8f3b6847824a36bb7a774720f67f5fb96ea0be1ed240527671cc8e");
  // Each side's send key is the other's receive key, and the directions differ.
  for (uint32_t e : {0u, 1u, 0xffffffffu}) {
    auto c_send = datagram_key(client, client.send_direction(), e);
    auto s_recv = datagram_key(server, server.recv_direction(), e);
    auto s_send = datagram_key(server, server.send_direction(), e);
    EXPECT_TRUE(ct_equal(c_send.span(), s_recv.span())) << e;
    EXPECT_FALSE(ct_equal(c_send.span(), s_send.span())) << e;
  }
  // Swapping the names changes the keys.
  DgKeyDeriver swapped{s->session_root.clone(), "node.example", "client.example", Role::Client};
  EXPECT_FALSE(ct_equal(datagram_key(swapped, Direction::C2S, 0).span(),
                        datagram_key(client, Direction::C2S, 0).span()));
}

}  // namespace
}  // namespace qz
