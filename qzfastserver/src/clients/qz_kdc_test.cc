// The KDC client: both getKeys requests byte for byte, answer parsing with
// every failure text and its boundaries, hostile bytes, the acceptance rule,
// which entries a query keeps, the table caps (a rotated key replaces the
// old one in a full table), and fetches over loopback against a KDC node
// that answers from a table and one that misbehaves.
#include "qzfastserver/qz_kdc.h"

#include <gtest/gtest.h>

#include <set>

#include "kdc_test_node.h"
#include "node_test_util.h"

namespace qz {
namespace {

using namespace std::chrono_literals;
using namespace qz::testing;

// Builds the Key32 that key_entry(…, key_bytes(fill)) encodes, so parsed keys can be compared by
// fill value.
Key32 key(uint8_t fill) {
  const Bytes b = key_bytes(fill);
  return Key32(std::span<const uint8_t, 32>(b.data(), 32));
}

// Concatenates the parts in order into one buffer.
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The string's characters as bytes, with no terminator.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Each kind's display text and variant form, including the nested send error inside Request.
TEST(KdcError, DisplayAndVariantForms) {
  using K = KdcError::Kind;
  struct Case {
    KdcError e;
    const char* display;
    const char* variant;
  } cases[] = {
      {KdcError::of(K::HandshakeFailed), "handshake with kdc server failed", "HandshakeFailed"},
      {KdcError::request(SendError::of(SendError::Kind::ResponseTooLarge)), "kdc request: response exceeded size cap",
       "Request(ResponseTooLarge)"},
      {KdcError::refused("qz:error:404"), "kdc server refused: qz:error:404", "ServerRefused(\"qz:error:404\")"},
      {KdcError::bad_payload("key not 32 bytes"), "bad kdc payload: key not 32 bytes",
       "BadPayload(\"key not 32 bytes\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.display(), c.display);
    EXPECT_EQ(c.e.variant_form(), c.variant);
  }
}

// The request head written out by hand: flags 0x29 (version 0, default
// transport and method, route by code), route code 1 ("api"), layout 0x80
// (payload with a length, 1-byte URL length), the URL, the payload length
// as a 2-byte wire varint, then the STP container (type 2, number 0, no
// compression) and its MessagePack array.
TEST(GetKeysRequest, BothBuildersByteExact) {
  // The URL length must fit the single length byte written in the head.
  const Bytes url = text("qz://kdc~test/api/sys/server/keys");
  ASSERT_EQ(url.size(), 0x21u);
  const Bytes head = cat({{0x29, 0x01, 0x80, 0x21}, url});
  const Bytes stp = {0x00, 0x02, 0x00, 0x00};

  // Length field counts the four STP header bytes plus the fifteen body bytes: 4 + 15 = 19.
  const std::vector<std::string> domains = {"a~x", "b.example"};
  const Bytes by_domain_body = cat({{0x92, 0xa3}, text("a~x"), {0xa9}, text("b.example")});
  auto d = build_getkeys_by_domains(domains, "kdc~test");
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_EQ(*d, cat({head, {0x00, 0x13}, stp, by_domain_body}));

  const std::vector<KeyId> ids = {{1, 7}, {252, kMaxKeyIdValue}};
  const Bytes by_id_body = {0x92, 0x92, 0x01, 0x07, 0x92, 0xcc, 0xfc, 0xcf, 0x00, 0xff,
                            0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  auto k = build_getkeys_by_keyids(ids, "kdc~test");
  ASSERT_TRUE(k) << k.error().display();
  EXPECT_EQ(*k, cat({head, {0x00, 0x14}, stp, by_id_body}));

  // An empty keyId query still builds a request: four STP bytes plus one body byte, length 5.
  auto none = build_getkeys_by_keyids({}, "kdc~test");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, cat({head, {0x00, 0x05}, stp, {0x90}}));
}

// A KDC domain that makes no URL, or one that would send the request to
// another path, is refused rather than sent.
TEST(GetKeysRequest, RefusesDomainsThatChangeTheUrl) {
  const std::vector<std::string> one = {"a~x"};
  // The empty domain gives no host; the others either fail to parse or parse to another path,
  // query or fragment, each giving "kdc url" from both builders.
  for (const char* bad : {"", "kdc/evil", "kdc?x=1", "kdc#frag", " kdc", "kdc:port"}) {
    SCOPED_TRACE(bad);
    auto d = build_getkeys_by_domains(one, bad);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), KdcError::bad_payload("kdc url"));
    auto k = build_getkeys_by_keyids(std::vector<KeyId>{{1, 1}}, bad);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error(), KdcError::bad_payload("kdc url"));
  }
  // A dotted domain with a port is accepted.
  EXPECT_TRUE(build_getkeys_by_domains(one, "kdc~test.qz:4433"));
}

// n well-formed entries with distinct domains and ids, used to probe the entry cap at 4096 and
// 4097.
MsgValue entries(size_t n) {
  MsgValue::Array a;
  for (size_t i = 0; i < n; ++i) a.push_back(key_entry(1, i, "d" + std::to_string(i), key_bytes(7)));
  return MsgValue::array(std::move(a));
}

// A valid entry first, so each bad second entry shows that checks go on past a good entry.
MsgValue with_entry(MsgValue e) {
  return MsgValue::array({key_entry(1, 1, "good~x", key_bytes(1)), std::move(e)});
}

// Three-element entry with arbitrary parts, for testing each field's type check.
MsgValue raw_entry(MsgValue kid, MsgValue domain, MsgValue k) {
  return MsgValue::array({std::move(kid), std::move(domain), std::move(k)});
}

MsgValue kid(MsgValue type, MsgValue id) { return MsgValue::array({std::move(type), std::move(id)}); }

TEST(GetKeysAnswer, ParsesAndRefusesWithEveryText) {
  using V = MsgValue;
  // 2^63 is above both the u8 type range and the 7-byte id range, so it exercises the range checks
  // on large unsigned values.
  const uint64_t big = uint64_t{1} << 63;
  auto stp = [](MsgValue v) { return getkeys_stp(std::move(v)); };
  struct Case {
    const char* name;
    std::optional<Bytes> payload;
    const char* error;   // nullptr: success
    size_t want = 0;     // entries on success
  };
  const std::vector<Case> cases = {
      {"absent", std::nullopt, "empty payload"},
      {"no bytes", Bytes{}, "payload container"},
      {"unknown type code", Bytes{0x00, 0x09, 0x00}, "payload container"},
      {"itp", *encode_object(TempDataObject{Itp{2, std::nullopt, 0, Compression{}, Bytes{1, 2}}}),
       "unsupported payload container"},
      {"map", stp(V::map({})), "payload is not an array"},
      {"string", stp(V::str("keys")), "payload is not an array"},
      {"empty array", stp(V::array({})), nullptr, 0},
      {"4096 entries", stp(entries(4096)), nullptr, 4096},
      {"4097 entries", stp(entries(4097)), "too many key entries"},
      {"dmp", *encode_object(TempDataObject{Dmp{1, "M", 0, entries(2), Compression{}}}), nullptr, 2},
      {"entry not array", stp(with_entry(V::str("x"))), "entry is not an array"},
      {"entry of 2", stp(with_entry(V::array({kid(V::integer(1), V::integer(1)), V::str("d")}))),
       "entry must be [keyId, domain, key]"},
      {"entry of 4", stp(with_entry(V::array({kid(V::integer(1), V::integer(1)), V::str("d"),
                                                   V::bin(key_bytes(1)), V::integer(0)}))),
       "entry must be [keyId, domain, key]"},
      {"keyId map", stp(with_entry(raw_entry(V::map({}), V::str("d"), V::bin(key_bytes(1))))), "keyId not an array"},
      {"keyId of 3", stp(with_entry(raw_entry(V::array({V::integer(1), V::integer(1), V::integer(1)}), V::str("d"),
                                               V::bin(key_bytes(1))))),
       "keyId must be [keyType, id]"},
      {"keyType negative", stp(with_entry(raw_entry(kid(V::integer(-1), V::integer(1)), V::str("d"),
                                                     V::bin(key_bytes(1))))),
       "keyType not uint"},
      {"keyType text", stp(with_entry(raw_entry(kid(V::str("1"), V::integer(1)), V::str("d"), V::bin(key_bytes(1))))),
       "keyType not uint"},
      {"id negative", stp(with_entry(raw_entry(kid(V::integer(1), V::integer(-1)), V::str("d"),
                                                V::bin(key_bytes(1))))),
       "keyId.id not uint"},
      {"type checked before id range", stp(with_entry(raw_entry(kid(V::integer(1), V::real(1.0)), V::str("d"),
                                                                 V::bin(key_bytes(1))))),
       "keyId.id not uint"},
      {"keyType 255", stp(V::array({key_entry(255, 1, "d", key_bytes(1))})), nullptr, 1},
      {"keyType 256", stp(with_entry(raw_entry(kid(V::integer(256), V::integer(1)), V::str("d"),
                                                V::bin(key_bytes(1))))),
       "keyType out of u8 range"},
      {"keyType as uint", stp(with_entry(raw_entry(kid(V::unsigned_integer(big), V::integer(1)), V::str("d"),
                                                    V::bin(key_bytes(1))))),
       "keyType out of u8 range"},
      {"id 2^56-1", stp(V::array({key_entry(1, kMaxKeyIdValue, "d", key_bytes(1))})), nullptr, 1},
      {"id 2^56", stp(with_entry(key_entry(1, kMaxKeyIdValue + 1, "d", key_bytes(1)))),
       "keyId.id exceeds 7-byte wire field"},
      {"id as uint", stp(with_entry(key_entry(1, big, "d", key_bytes(1)))), "keyId.id exceeds 7-byte wire field"},
      {"domain bytes", stp(with_entry(raw_entry(kid(V::integer(1), V::integer(1)), V::bin(text("d")),
                                                 V::bin(key_bytes(1))))),
       "domain not a string"},
      {"key text", stp(with_entry(raw_entry(kid(V::integer(1), V::integer(1)), V::str("d"),
                                             V::str(std::string(32, 'k'))))),
       "key not bytes"},
      {"key 31 bytes", stp(with_entry(key_entry(1, 1, "d", key_bytes(1, 31)))), "key not 32 bytes"},
      {"key 33 bytes", stp(with_entry(key_entry(1, 1, "d", key_bytes(1, 33)))), "key not 32 bytes"},
      {"key empty", stp(with_entry(key_entry(1, 1, "d", Bytes{}))), "key not 32 bytes"},
      // The first failure in entry order decides, even past a good entry.
      {"first bad entry decides", stp(V::array({key_entry(1, 1, "d", key_bytes(1, 31)), V::str("x")})),
       "key not 32 bytes"},
  };
  // Each case expects either the exact failure text or the given entry count.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ByteView> view;
    if (c.payload) view = ByteView(*c.payload);
    auto r = parse_getkeys_answer(view);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), KdcError::bad_payload(c.error)) << r.error().display();
    } else {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->size(), c.want);
    }
  }
}

// Parsing keeps answer order and keeps duplicates: the same keyId and domain appears twice, with
// different keys.
TEST(GetKeysAnswer, EntriesInAnswerOrder) {
  const Bytes p = getkeys_stp(MsgValue::array({key_entry(252, kMaxKeyIdValue, "z~node", key_bytes(0xa1)),
                                               key_entry(0, 0, "a~node", key_bytes(0xb2)),
                                               key_entry(252, kMaxKeyIdValue, "z~node", key_bytes(0xc3))}));
  auto r = parse_getkeys_answer(ByteView(p));
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].domain, "z~node");
  EXPECT_EQ((*r)[0].key_id, (KeyId{252, kMaxKeyIdValue}));
  EXPECT_EQ((*r)[0].key, key(0xa1));
  EXPECT_EQ((*r)[1].domain, "a~node");
  EXPECT_EQ((*r)[1].key_id, (KeyId{0, 0}));
  EXPECT_EQ((*r)[1].key, key(0xb2));
  EXPECT_EQ((*r)[2].key, key(0xc3));
}

// Hostile bytes: every truncation of a valid answer is refused, and every
// single-byte change either still parses or is refused with a known text.
TEST(GetKeysAnswer, TruncationsAndMutations) {
  const Bytes good = getkeys_stp(MsgValue::array({key_entry(252, 0x0102030405, "peer~a", key_bytes(0x11)),
                                                  key_entry(1, kMaxKeyIdValue, "peer~b", key_bytes(0x22))}));
  const std::set<std::string> texts = {
      "payload container", "unsupported payload container", "payload is not an array", "too many key entries",
      "entry is not an array", "entry must be [keyId, domain, key]", "keyId not an array",
      "keyId must be [keyType, id]", "keyType not uint", "keyId.id not uint", "keyType out of u8 range",
      "keyId.id exceeds 7-byte wire field", "domain not a string", "key not bytes", "key not 32 bytes"};
  // Every strict prefix is refused, from the empty buffer up to one byte short, and always with
  // one of the known texts.
  for (size_t n = 0; n < good.size(); ++n) {
    auto r = parse_getkeys_answer(ByteView(good.data(), n));
    ASSERT_FALSE(r) << n;
    EXPECT_TRUE(texts.count(r.error().message)) << n << ": " << r.error().display();
  }
  // Replaces each byte with each of a fixed set of values; whatever still parses must keep every
  // id within the wire range.
  for (size_t i = 0; i < good.size(); ++i) {
    for (uint8_t v : {0x00, 0x01, 0x1f, 0x7f, 0x80, 0x93, 0xc1, 0xc4, 0xcf, 0xd9, 0xdf, 0xff}) {
      Bytes b = good;
      b[i] = v;
      auto r = parse_getkeys_answer(ByteView(b));
      if (!r) {
        EXPECT_TRUE(texts.count(r.error().message)) << i << ": " << r.error().display();
        continue;
      }
      for (const KdcKeyEntry& e : *r) EXPECT_LE(e.key_id.id, kMaxKeyIdValue);
    }
  }
}

// Maps exchange results to outcomes: connect errors give HandshakeFailed, send errors are wrapped,
// a refusing command wins over a valid payload, and raw bytes and decoded objects give the same
// entry.
TEST(GetKeysAnswer, ExchangeOutcomes) {
  // Wraps a response with the given command and payload as a successful exchange.
  auto ok = [](ResponseCommand cmd, Payload p) {
    QzResponse r;
    r.command = std::move(cmd);
    r.payload = std::move(p);
    return ExchangeResult(std::move(r));
  };
  const Bytes one = getkeys_stp(MsgValue::array({key_entry(1, 5, "peer~a", key_bytes(9))}));
  struct Case {
    const char* name;
    ExchangeResult outcome;
    std::optional<KdcError> want;  // none: one entry
  };
  std::vector<Case> cases;
  cases.push_back({"handshake timeout", ExchangeError{ConnectError::HandshakeTimeout},
                   KdcError::of(KdcError::Kind::HandshakeFailed)});
  cases.push_back({"occupied", ExchangeError{ConnectError::Occupied}, KdcError::of(KdcError::Kind::HandshakeFailed)});
  cases.push_back({"reset", ExchangeError{SendError::of(SendError::Kind::Reset)},
                   KdcError::request(SendError::of(SendError::Kind::Reset))});
  // The payload holds a valid key, yet the refusing command decides: the text names the code.
  cases.push_back({"code 404", ok(ResponseCommand::of_code(404), one), KdcError::refused("qz:error:404")});
  cases.push_back({"flag false", ok(ResponseCommand::of_flag(false), one), KdcError::refused("qz:error:false")});
  cases.push_back({"text", ok(ResponseCommand::of_text("qz:kdc:denied"), one), KdcError::refused("qz:kdc:denied")});
  cases.push_back({"no payload", ok(ResponseCommand::of_code(200), std::monostate{}),
                   KdcError::bad_payload("empty payload")});
  cases.push_back({"raw bytes", ok(ResponseCommand::of_code(200), one), std::nullopt});
  cases.push_back({"text ok", ok(ResponseCommand::of_text("qz:kdc:ok"), one), std::nullopt});
  // The payload is given as a decoded object, so getkeys_outcome must re-encode it before parsing.
  cases.push_back({"object", ok(ResponseCommand::of_bytes(text("k")), *decode_object(one)), std::nullopt});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = getkeys_outcome(std::move(c.outcome));
    if (c.want) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.want) << r.error().variant_form();
    } else {
      ASSERT_TRUE(r) << r.error().variant_form();
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ(r->front().key, key(9));
    }
  }
}

// Builds parsed entries from rows of domain, keyId and key fill.
std::vector<KdcKeyEntry> answer_of(std::initializer_list<std::tuple<const char*, KeyId, uint8_t>> rows) {
  std::vector<KdcKeyEntry> out;
  for (const auto& [d, id, fill] : rows) out.push_back(KdcKeyEntry{d, id, key(fill)});
  return out;
}

// A query keeps, per item asked, the first entry naming it; entries for
// anything else are dropped.
TEST(KdcQuery, KeepsTheFirstEntryOfEachItemAsked) {
  struct Row {
    std::string domain;
    KeyId id;
    uint8_t fill;
  };
  struct Case {
    const char* name;
    KdcQuery q;
    std::vector<Row> want;
  };
  // The fixed answer holds c~x twice with ids 3 and 4; "first of two" expects id 3. Results follow
  // the query's order, not the answer's.
  const std::vector<Case> cases = {
      {"by domain", std::vector<std::string>{"b~x", "a~x"}, {{"b~x", {1, 2}, 2}, {"a~x", {1, 1}, 1}}},
      {"first of two", std::vector<std::string>{"c~x"}, {{"c~x", {1, 3}, 3}}},
      {"not in answer", std::vector<std::string>{"nobody~x"}, {}},
      {"asked twice", std::vector<std::string>{"a~x", "a~x"}, {{"a~x", {1, 1}, 1}}},
      {"by keyId", std::vector<KeyId>{{252, 9}, {1, 2}}, {{"z~x", {252, 9}, 9}, {"b~x", {1, 2}, 2}}},
      {"keyId of another type", std::vector<KeyId>{{2, 1}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same answer is rebuilt for every case, since select_asked moves entries out.
    auto got = select_asked(c.q, answer_of({{"a~x", {1, 1}, 1},
                                            {"b~x", {1, 2}, 2},
                                            {"c~x", {1, 3}, 3},
                                            {"c~x", {1, 4}, 4},
                                            {"z~x", {252, 9}, 9}}));
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].domain, c.want[i].domain);
      EXPECT_EQ(got[i].key_id, c.want[i].id);
      EXPECT_EQ(got[i].key, key(c.want[i].fill));
    }
  }
}

// Each table has its own process key; the whole keyId takes part.
TEST(KdcClient, TablesHashUnderTheirOwnProcessKeys) {
  // Two instances of the same hash share one process key, while the two hash types use different
  // keys.
  EXPECT_EQ(KdcKeyIdHash().key, KdcKeyIdHash().key);
  EXPECT_EQ(KdcDomainHash().key, KdcDomainHash().key);
  EXPECT_NE(KdcKeyIdHash().key, KdcDomainHash().key);
  // A hash built with a given key, to check that the type, the high id bytes and the key itself
  // each change the result.
  const KdcKeyIdHash h({1, 2});
  EXPECT_NE(h({1, 5}), h({2, 5}));
  EXPECT_NE(h({1, 0}), h({1, uint64_t{1} << 55}));
  EXPECT_NE(KdcKeyIdHash({1, 2})({1, 5}), KdcKeyIdHash({1, 3})({1, 5}));
}

TEST(KdcClient, InsertFillsBothTablesAndDeletesByDomain) {
  // A fresh client has nothing cached.
  KdcClient c("kdc~test");
  EXPECT_EQ(c.cached("peer~a"), nullptr);
  c.insert("peer~a", {1, 7}, key(1));
  ASSERT_NE(c.cached("peer~a"), nullptr);
  EXPECT_EQ(c.cached("peer~a")->key_id, (KeyId{1, 7}));
  EXPECT_EQ(c.cached("peer~a")->key, key(1));
  EXPECT_EQ(c.by_keyid().at(KeyId{1, 7}), key(1));

  // Same domain, rotated key under a new keyId: both tables follow.
  c.insert("peer~a", {1, 8}, key(2));
  EXPECT_EQ(c.cached("peer~a")->key_id, (KeyId{1, 8}));
  EXPECT_EQ(c.by_keyid().at(KeyId{1, 8}), key(2));

  // Erasing removes only the keyId the domain currently names; {1, 7} stays, as the next lines
  // check.
  EXPECT_TRUE(c.erase_domain("peer~a"));
  EXPECT_EQ(c.cached("peer~a"), nullptr);
  EXPECT_FALSE(c.by_keyid().count(KeyId{1, 8}));
  EXPECT_TRUE(c.by_keyid().count(KeyId{1, 7}));  // no longer named by the domain
  EXPECT_FALSE(c.erase_domain("peer~a"));
}

// Full tables: a keyId or domain already held is replaced (so a rotated key
// takes effect), a new one is skipped; each table is judged on its own.
TEST(KdcClient, FullTablesStillReplace) {
  // Fills by_keyid to the cap and by_domain to one short, so the two tables' caps can be told
  // apart.
  KdcClient c("kdc~test");
  for (uint64_t i = 0; i < kKdcTableCap; ++i) ASSERT_TRUE(c.insert_keyid({1, i}, key(1)));
  for (uint64_t i = 0; i < kKdcTableCap - 1; ++i) ASSERT_TRUE(c.insert_domain("d" + std::to_string(i), {1, i}, key(1)));
  ASSERT_EQ(c.by_keyid().size(), kKdcTableCap);

  // by_domain has one place left, by_keyid none.
  c.insert("last~x", {9, 9}, key(3));
  EXPECT_FALSE(c.by_keyid().count(KeyId{9, 9}));
  ASSERT_NE(c.cached("last~x"), nullptr);
  EXPECT_EQ(c.cached("last~x")->key, key(3));
  ASSERT_EQ(c.by_domain().size(), kKdcTableCap);

  struct Case {
    const char* name;
    std::optional<std::string> domain;
    KeyId id;
    uint8_t fill;
    bool keyid_stored;
    bool domain_stored;
  } cases[] = {
      {"rotated keyId", std::nullopt, {1, 4242}, 5, true, false},
      {"new keyId", std::nullopt, {2, 1}, 5, false, false},
      {"known domain, known keyId", "d17", {1, 17}, 6, true, true},
      {"new domain, known keyId", "new~x", {1, 18}, 7, true, false},
      {"known domain, new keyId", "d19", {3, 19}, 8, false, true},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    if (cs.domain) c.insert(*cs.domain, cs.id, key(cs.fill));
    else EXPECT_EQ(c.insert_keyid(cs.id, key(cs.fill)), cs.keyid_stored);
    auto k = c.by_keyid().find(cs.id);
    EXPECT_EQ(k != c.by_keyid().end() && k->second == key(cs.fill), cs.keyid_stored);
    if (cs.domain) {
      const KdcDomainKey* d = c.cached(*cs.domain);
      EXPECT_EQ(d && d->key == key(cs.fill) && d->key_id == cs.id, cs.domain_stored);
    }
    // Replacements never grow either table past the cap.
    EXPECT_EQ(c.by_keyid().size(), kKdcTableCap);
    EXPECT_EQ(c.by_domain().size(), kKdcTableCap);
  }
}

// ---- Over loopback -----------------------------------------------------

const std::vector<KdcTestKey> kTable = {
    {"peer~a", {1, 100}, 0xa1},
    {"peer~b", {1, 101}, 0xb1},
    {"layer~n1", {252, 5}, 0x52},
    {"layer~n1", {253, 5}, 0x53},
};

// Without set_kdc_addr the fetch returns nothing, opens no session and sends no request.
TEST(KdcOverLoopback, UnknownAddressMeansNoTraffic) {
  KdcTestNode kdc("kdc~loop.test", kTable);
  auto node = make_node("cli~kdc.test", identity_for("cli~kdc.test"));
  KdcClient c("kdc~loop.test");
  auto r = c.fetch_by_domain("peer~a", *node, 2s);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(node->endpoint().peer_count(), 0u);
  EXPECT_EQ(kdc.requests(), 0);
}

// fetch_by_domain stores in by_domain only; by_keyid stays empty.
TEST(KdcOverLoopback, FetchByDomainStoresInByDomainOnly) {
  KdcTestNode kdc("kdc~loop.test", kTable);
  auto node = make_node("cli~kdc.test", identity_for("cli~kdc.test"));
  KdcClient c("kdc~loop.test");
  c.set_kdc_addr(kdc.addr());

  auto r = c.fetch_by_domain("peer~b", *node, 10s);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->key_id, (KeyId{1, 101}));
  EXPECT_EQ((*r)->key, key(0xb1));
  ASSERT_NE(c.cached("peer~b"), nullptr);
  EXPECT_EQ(c.cached("peer~b")->key, key(0xb1));
  EXPECT_TRUE(c.by_keyid().empty());
  EXPECT_EQ(kdc.asked(), (std::vector<std::vector<std::string>>{{"peer~b"}}));

  // Cached: no second request.
  auto again = c.fetch_by_domain("peer~b", *node, 10s);
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ((*again)->key, key(0xb1));
  EXPECT_EQ(kdc.requests(), 1);

  // A domain the KDC does not know: nothing, nothing stored.
  auto none = c.fetch_by_domain("nobody~x", *node, 10s);
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(c.cached("nobody~x"), nullptr);
  EXPECT_EQ(c.by_domain().size(), 1u);
}

// A full domain table still returns the fetched key; it is just not stored.
TEST(KdcOverLoopback, FullByDomainReturnsWithoutStoring) {
  KdcTestNode kdc("kdc~loop.test", kTable);
  auto node = make_node("cli~kdc.test", identity_for("cli~kdc.test"));
  KdcClient c("kdc~loop.test");
  c.set_kdc_addr(kdc.addr());
  for (uint64_t i = 0; i < kKdcTableCap; ++i) ASSERT_TRUE(c.insert_domain("d" + std::to_string(i), {1, i}, key(1)));
  auto r = c.fetch_by_domain("peer~a", *node, 10s);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->key, key(0xa1));
  EXPECT_EQ(c.cached("peer~a"), nullptr);
  EXPECT_EQ(c.by_domain().size(), kKdcTableCap);
}

// Runs a KdcFetch by itself, the same blocking loop fetch_by_domain uses but with no tables.
Result<std::vector<KdcKeyEntry>, KdcError> fetch(Node& node, const std::string& kdc_domain, const SocketAddr& addr,
                                                 KdcQuery q, Duration limit) {
  KdcFetch f(kdc_domain, addr, std::move(q), limit);
  run_blocking(
      node, [&](Endpoint& ep, uint64_t unix_seconds, Instant now) { return f.step(ep, unix_seconds, now); },
      [&] { return f.wake_at(); });
  return f.take_result();
}

// {7, 7} is unknown to the KDC and dropped; results follow the query's order, and the KDC records
// the request's ids in the order sent.
TEST(KdcOverLoopback, FetchByKeyIdsKeepsOnlyWhatWasAsked) {
  KdcTestNode kdc("kdc~loop.test", kTable);
  auto node = make_node("cli~kdc.test", identity_for("cli~kdc.test"));
  auto r = fetch(*node, "kdc~loop.test", kdc.addr(), std::vector<KeyId>{{253, 5}, {1, 100}, {7, 7}}, 10s);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].key_id, (KeyId{253, 5}));
  EXPECT_EQ((*r)[0].key, key(0x53));
  EXPECT_EQ((*r)[1].key_id, (KeyId{1, 100}));
  EXPECT_EQ(kdc.asked(), (std::vector<std::vector<std::string>>{{"253/5", "1/100", "7/7"}}));
}

// Each misbehaviour ends its fetch with its error (or with nothing) by the
// deadline, stores nothing, and the KDC node keeps answering afterwards.
TEST(KdcOverLoopback, HostileKdcEndsEachFetch) {
  KdcTestNode kdc("kdc~hostile.test", kTable,
                  {{"shape~x", KdcBehaviour::WrongShape},
                   {"huge~x", KdcBehaviour::Oversized},
                   {"other~x", KdcBehaviour::OtherDomains},
                   {"many~x", KdcBehaviour::TooMany},
                   {"short~x", KdcBehaviour::ShortKey},
                   {"refuse~x", KdcBehaviour::Refuse},
                   {"silent~x", KdcBehaviour::Silent}});
  auto node = make_node("cli~hostile.test", identity_for("cli~hostile.test"));
  KdcClient c("kdc~hostile.test");
  c.set_kdc_addr(kdc.addr());
  // One deadline for connecting and exchanging in every case.
  const Duration limit = 2s;
  struct Case {
    const char* domain;
    std::optional<KdcError> want;  // none: nothing found
  } cases[] = {
      {"shape~x", KdcError::bad_payload("payload is not an array")},
      {"huge~x", KdcError::request(SendError::of(SendError::Kind::ResponseTooLarge))},
      {"other~x", std::nullopt},
      {"many~x", KdcError::bad_payload("too many key entries")},
      {"short~x", KdcError::bad_payload("key not 32 bytes")},
      {"refuse~x", KdcError::refused("qz:kdc:denied")},
      {"silent~x", KdcError::request(SendError::of(SendError::Kind::Timeout))},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.domain);
    auto r = c.fetch_by_domain(cs.domain, *node, limit);
    if (cs.want) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *cs.want) << r.error().variant_form();
    } else {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_FALSE(r->has_value());
    }
    // Nothing is stored after any misbehaviour, success with nothing included.
    EXPECT_TRUE(c.by_domain().empty());
    EXPECT_TRUE(c.by_keyid().empty());
  }
  // The same KDC node still serves a good request after all the failures.
  auto good = c.fetch_by_domain("peer~a", *node, limit);
  ASSERT_TRUE(good) << good.error().display();
  ASSERT_TRUE(good->has_value());
  EXPECT_EQ((*good)->key, key(0xa1));
}

// Nobody at the KDC's address, or somebody else: HandshakeFailed, and a
// session with another domain at that address is never asked.
TEST(KdcOverLoopback, NoKdcOrSomebodyElse) {
  // Takes a loopback address and then closes its node, so nothing answers there; the fetch gives
  // up with HandshakeFailed at its 1s deadline.
  auto gone = make_node("gone~kdc.test", identity_for("gone~kdc.test"));
  const SocketAddr nowhere = gone->endpoint().local();
  gone.reset();
  auto node = make_node("cli~gone.test", identity_for("cli~gone.test"));
  auto r = fetch(*node, "gone~kdc.test", nowhere, std::vector<std::string>{"peer~a"}, 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), KdcError::of(KdcError::Kind::HandshakeFailed));

  KdcTestNode other("notkdc~loop.test", kTable);
  // An existing session to that address with another domain: the fetch rejects it on the peer
  // check, and that node never sees a request.
  ASSERT_TRUE(connect_blocking(*node, other.addr(), "notkdc~loop.test", std::nullopt, Clock::now() + 10s));
  auto wrong = fetch(*node, "kdc~loop.test", other.addr(), std::vector<std::string>{"peer~a"}, 2s);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), KdcError::of(KdcError::Kind::HandshakeFailed));
  EXPECT_EQ(other.requests(), 0);
}

}  // namespace
}  // namespace qz
