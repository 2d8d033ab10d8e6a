// The planner: its domain and "allow" request (byte-exact payload), answer
// decoding with every refusal, clamping and limit, hostile bytes (every
// truncation and single-byte change), node selection against vectors
// computed apart from this code, and node ids.
#include "qzfastserver/qz_planner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qz {
namespace {

MsgValue str(std::string s) { return MsgValue::str(std::move(s)); }
MsgValue num(int64_t v) { return MsgValue::integer(v); }
// Fills every byte with one value; bin(18) is the id length the valid cases use.
MsgValue bin(size_t n, uint8_t fill = 0xab) { return MsgValue::bin(Bytes(n, fill)); }
MsgValue map(std::vector<MsgPair> pairs) { return MsgValue::map(std::move(pairs)); }
MsgValue arr(std::vector<MsgValue> items) { return MsgValue::array(std::move(items)); }

// A failed encode is recorded as a test failure, but the bytes written so far are still returned
// and the caller goes on.
Bytes encoded(const MsgValue& v) {
  Bytes out;
  EXPECT_TRUE(encode(v, out));
  return out;
}

// A complete valid node: id_fill is every id byte, and kt defaults to 252, one of the two accepted
// key types.
MsgValue node(uint64_t id_fill, int64_t score, int64_t kid = 7, int64_t kt = 252) {
  return map({{str("id"), bin(kNodeIdLen, static_cast<uint8_t>(id_fill))},
              {str("s"), num(score)},
              {str("kid"), num(kid)},
              {str("kt"), num(kt)}});
}

// {"awl_list": {layer: [{slot: node...}, ring, aux]}}
MsgValue answer_with(std::string layer, MsgValue slots, MsgValue ring = num(16), MsgValue aux = num(0)) {
  MsgValue entry = arr({std::move(slots), std::move(ring), std::move(aux)});
  return map({{str("awl_list"), map({{str(std::move(layer)), std::move(entry)}})}});
}

// A valid answer with two layers, lists and an unknown top-level key.
MsgValue full_answer() {
  // Covers the lenient paths at once: an unknown "version" key, a.layer's nodes out of slot order
  // with a fourth element, and b.layer's negative ring size.
  return map({
      {str("version"), num(9)},
      {str("awl_list"),
       map({{str("a.layer"), arr({map({{num(5), node(5, 100, 55, 253)}, {num(2), node(2, 9000)}}), num(8), num(-4),
                                  str("extra elements are ignored")})},
            {str("b.layer"), arr({map({}), num(-3), num(1)})}})},
      {str("denied"), arr({str("x.layer")})},
      {str("warming"), arr({})},
  });
}

TEST(PlannerRequest, DomainIsRegionAndSuffix) {
  DepConfig dep;
  dep.planner_suffix = "region.qz";
  dep.rcms_id = 7;
  EXPECT_EQ(planner_domain(dep), "planner.7~region.qz");
  dep.rcms_id = -12;
  dep.planner_suffix = "dev.qz";
  EXPECT_EQ(planner_domain(dep), "planner.-12~dev.qz");
}

// Checks every request field, then the exact container bytes, then a wire round trip.
TEST(PlannerRequest, CarriesTheAllowModelExactly) {
  auto req = planner_request("planner.7~region.qz", "L.qz", 3);
  ASSERT_TRUE(req);
  EXPECT_EQ(render_url(req->url), "qz://planner.7~region.qz/o");
  EXPECT_EQ(req->transport, "qz:quik:real");
  EXPECT_EQ(req->route, "api");
  EXPECT_EQ(req->method, "allow");
  EXPECT_TRUE(req->cookies.empty());
  EXPECT_EQ(req->version, 0);

  // DMP: type 5, kind 1, name length 22 and name, number 0, descriptor 0,
  // then {"layers": ["L.qz"], "versions": {"L.qz": 3}} in MessagePack.
  const std::string name = "DataModels.ModelAllowO";
  // Header in the order the comment above lists; 0x16 is 22, the name's length.
  Bytes want = {0x00, 0x05, 0x01, 0x16};
  want.insert(want.end(), name.begin(), name.end());
  want.insert(want.end(), {0x00, 0x00});
  // MessagePack codes: 0x82 is a map of two, 0xa6 and 0xa8 are strings of 6 and 8 bytes, 0x91 an
  // array of one, 0x81 a map of one, and 0x03 the version as a positive fixint.
  const uint8_t body[] = {0x82, 0xa6, 'l', 'a', 'y', 'e', 'r', 's', 0x91, 0xa4, 'L', '.', 'q', 'z',
                          0xa8, 'v',  'e', 'r', 's', 'i', 'o', 'n', 's', 0x81, 0xa4, 'L', '.', 'q',
                          'z',  0x03};
  want.insert(want.end(), std::begin(body), std::end(body));
  auto got = encode_object(std::get<TempDataObject>(req->payload));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, want);

  // Through the wire and back: "allow" has no method code and goes inline.
  auto back = deserialize_request(*serialize_request(*req));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->method, "allow");
  EXPECT_EQ(std::get<Bytes>(back->payload), want);
}

TEST(PlannerRequest, RefusesDomainsThatAreNotExactlyAHost) {
  // Each domain is empty, or carries a space, path, query, fragment, port or scheme-like text.
  // parse_url then fails, or host or path no longer match exactly.
  for (const char* d : {"", "a b", "a/b", "a?x=1", "a#f", "a:443", "x~y~z://w"}) {
    SCOPED_TRACE(d);
    auto req = planner_request(d, "L.qz", 1);
    ASSERT_FALSE(req);
    EXPECT_STREQ(to_string(req.error()), "planner /o url");
  }
}

TEST(PlannerAnswer, DecodesEveryField) {
  // The same answer goes once as a value and once as encoded bytes, so both entry points must
  // agree.
  for (const bool as_bytes : {false, true}) {
    SCOPED_TRACE(as_bytes);
    const MsgValue v = full_answer();
    auto a = as_bytes ? decode_planner_answer(encoded(v)) : decode_planner_value(v);
    ASSERT_TRUE(a) << to_string(a.error());
    ASSERT_EQ(a->layers.size(), 2u);
    const LayerAllowance& la = a->layers.at("a.layer");
    EXPECT_EQ(la.ring_size, 8u);
    EXPECT_EQ(la.aux, -4);
    ASSERT_EQ(la.nodes.size(), 2u);
    NodeId id2, id5;
    id2.fill(2);
    id5.fill(5);
    // Ascending slot order whatever the answer's order.
    EXPECT_EQ(la.nodes[0], (LayerNode{2, id2, 9000, 7, 252}));
    EXPECT_EQ(la.nodes[1], (LayerNode{5, id5, 100, 55, 253}));
    const LayerAllowance& lb = a->layers.at("b.layer");
    EXPECT_EQ(lb.ring_size, 0u);  // -3 counts as 0
    EXPECT_EQ(lb.aux, 1);
    EXPECT_TRUE(lb.nodes.empty());
    EXPECT_EQ(a->denied, (MsgValue::Array{str("x.layer")}));
    EXPECT_TRUE(a->warming.empty());
  }
}

TEST(PlannerAnswer, ContainersAndBareMapsDecodeAlike) {
  const MsgValue v = full_answer();
  auto want = decode_planner_value(v);
  ASSERT_TRUE(want);
  // Bare Stp, Dmp with another name and number, and zstd-compressed Stp must all decode to the
  // same allowance as the bare value.
  const TempDataObject objs[] = {Stp{v, 0, Compression{}}, Dmp{1, "DataModels.ModelAllowA", 3, v, Compression{}},
                                 Stp{v, 0, Compression::zstd(1)}};
  for (const auto& obj : objs) {
    auto a = decode_planner_answer(*encode_object(obj));
    ASSERT_TRUE(a) << to_string(a.error());
    EXPECT_EQ(*a, *want);
  }
  // Lists absent: empty.
  auto bare = decode_planner_value(answer_with("l", map({})));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->denied.empty() && bare->warming.empty());
}

TEST(PlannerAnswer, ScoresAreClampedAndMissingScoresAreZero) {
  struct Case {
    std::optional<MsgValue> s;
    uint32_t want;
  } cases[] = {
      {std::nullopt, 0},
      {num(-1), 0},
      {num(INT64_MIN), 0},
      {num(0), 0},
      {num(7500), 7500},
      {num(65535), 65535},
      {num(65536), 65535},
      {num(INT64_MAX), 65535},
      {MsgValue::unsigned_integer(UINT64_MAX), 65535},
  };
  for (const auto& c : cases) {
    // Minimal valid node without a score; s is appended only when the case supplies one.
    MsgValue::Map n = {{str("id"), bin(18)}, {str("kid"), num(0)}, {str("kt"), num(253)}};
    if (c.s) n.emplace_back(str("s"), *c.s);
    auto a = decode_planner_value(answer_with("l", map({{num(0), map(std::move(n))}})));
    ASSERT_TRUE(a) << to_string(a.error());
    EXPECT_EQ(a->layers.at("l").nodes.at(0).score, c.want);
  }
}

TEST(PlannerAnswer, IntegerBoundaries) {
  // Slot UINT64_MAX and ring 2^63 arrive as UInt, aux INT64_MIN as Int. All must survive
  // unchanged.
  const uint64_t two63 = uint64_t{1} << 63;
  // Ring sizes and slots take the whole unsigned range; aux is signed.
  auto a = decode_planner_value(answer_with("l", map({{MsgValue::unsigned_integer(UINT64_MAX), node(1, 0, INT64_MAX)}}),
                                            MsgValue::unsigned_integer(two63), num(INT64_MIN)));
  ASSERT_TRUE(a) << to_string(a.error());
  const LayerAllowance& la = a->layers.at("l");
  EXPECT_EQ(la.ring_size, two63);
  EXPECT_EQ(la.aux, INT64_MIN);
  EXPECT_EQ(la.nodes.at(0).slot, UINT64_MAX);
  EXPECT_EQ(la.nodes.at(0).kid, uint64_t{INT64_MAX});

  // kid accepts a UInt as well, unlike aux.
  auto big_kid =
      map({{str("id"), bin(18)}, {str("kid"), MsgValue::unsigned_integer(UINT64_MAX)}, {str("kt"), num(252)}});
  a = decode_planner_value(answer_with("l", map({{num(0), big_kid}})));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->layers.at("l").nodes.at(0).kid, UINT64_MAX);

  // 2^63 - 1 is the largest aux; 2^63 is refused.
  EXPECT_TRUE(decode_planner_value(answer_with("l", map({}), num(1), num(INT64_MAX))));
  // 2^63 can only be carried as UInt, which aux refuses.
  auto r = decode_planner_value(answer_with("l", map({}), num(1), MsgValue::unsigned_integer(two63)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), AwlError::Aux);
}

// One change to a valid answer per row, and the refusal it must give.
TEST(PlannerAnswer, RefusesEveryOtherShape) {
  using E = AwlError;
  // Places a node built from the given pairs at slot 0 of layer "l", so each case can drop, repeat
  // or replace a single field.
  auto node_with = [](std::vector<MsgPair> pairs) { return answer_with("l", map({{num(0), map(std::move(pairs))}})); };
  auto id = [] { return MsgPair{str("id"), bin(18)}; };
  auto kid = [] { return MsgPair{str("kid"), num(1)}; };
  auto kt = [] { return MsgPair{str("kt"), num(252)}; };
  struct Case {
    const char* name;
    MsgValue v;
    AwlError want;
  } cases[] = {
      {"array answer", arr({}), E::NotMap},
      {"no awl_list", map({{str("denied"), arr({})}}), E::AwlList},
      {"awl_list array", map({{str("awl_list"), arr({})}}), E::AwlList},
      {"awl_list twice", map({{str("awl_list"), map({})}, {str("awl_list"), map({})}}), E::AwlList},
      {"denied map", map({{str("awl_list"), map({})}, {str("denied"), map({})}}), E::List},
      {"warming nil", map({{str("awl_list"), map({})}, {str("warming"), MsgValue()}}), E::List},
      {"denied twice", map({{str("awl_list"), map({})}, {str("denied"), arr({})}, {str("denied"), arr({})}}), E::List},
      {"layer key int", map({{str("awl_list"), map({{num(1), arr({map({}), num(1), num(0)})}})}}), E::LayerName},
      {"layer key bin", map({{str("awl_list"), map({{bin(3), arr({map({}), num(1), num(0)})}})}}), E::LayerName},
      {"layer twice",
       map({{str("awl_list"),
             map({{str("l"), arr({map({}), num(1), num(0)})}, {str("l"), arr({map({}), num(2), num(0)})}})}}),
       E::LayerName},
      {"entry map", map({{str("awl_list"), map({{str("l"), map({})}})}}), E::LayerEntry},
      {"entry of two", map({{str("awl_list"), map({{str("l"), arr({map({}), num(1)})}})}}), E::LayerEntry},
      {"slots array", answer_with("l", arr({})), E::SlotMap},
      {"ring float", answer_with("l", map({}), MsgValue::real(1.0)), E::RingSize},
      {"ring bool", answer_with("l", map({}), MsgValue::boolean(true)), E::RingSize},
      {"ring text", answer_with("l", map({}), str("16")), E::RingSize},
      {"aux nil", answer_with("l", map({}), num(1), MsgValue()), E::Aux},
      {"slot negative", answer_with("l", map({{num(-1), node(1, 0)}})), E::Slot},
      {"slot text", answer_with("l", map({{str("0"), node(1, 0)}})), E::Slot},
      {"slot twice", answer_with("l", map({{num(4), node(1, 0)}, {num(4), node(2, 0)}})), E::Slot},
      {"node array", answer_with("l", map({{num(0), arr({})}})), E::NodeMap},
      {"node id twice", node_with({id(), id(), kid(), kt()}), E::NodeMap},
      {"node kt twice", node_with({id(), kid(), kt(), kt()}), E::NodeMap},
      {"id missing", node_with({kid(), kt()}), E::Id},
      {"id 17 bytes", node_with({{str("id"), bin(17)}, kid(), kt()}), E::Id},
      {"id 19 bytes", node_with({{str("id"), bin(19)}, kid(), kt()}), E::Id},
      {"id as text", node_with({{str("id"), str(std::string(18, 'a'))}, kid(), kt()}), E::Id},
      {"score float", node_with({id(), {str("s"), MsgValue::real(1)}, kid(), kt()}), E::Score},
      {"score nil", node_with({id(), {str("s"), MsgValue()}, kid(), kt()}), E::Score},
      {"kid missing", node_with({id(), kt()}), E::KeyId},
      {"kid negative", node_with({id(), {str("kid"), num(-1)}, kt()}), E::KeyId},
      {"kid text", node_with({id(), {str("kid"), str("1")}, kt()}), E::KeyId},
      {"kt missing", node_with({id(), kid()}), E::KeyType},
      {"kt 254", node_with({id(), kid(), {str("kt"), num(254)}}), E::KeyType},
      {"kt 251", node_with({id(), kid(), {str("kt"), num(251)}}), E::KeyType},
      {"kt -4", node_with({id(), kid(), {str("kt"), num(-4)}}), E::KeyType},
      {"kt text", node_with({id(), kid(), {str("kt"), str("252")}}), E::KeyType},
  };
  // Each case is checked twice: as a value by error name, and through encoded bytes by error
  // value. This shows the byte path adds no other refusal.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = decode_planner_value(c.v);
    ASSERT_FALSE(a);
    EXPECT_STREQ(to_string(a.error()), to_string(c.want));
    // The same through bytes.
    auto b = decode_planner_answer(encoded(c.v));
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error(), c.want);
  }
}

TEST(PlannerAnswer, RefusesBytesThatAreNoAnswer) {
  // A valid map followed by a nil byte: trailing data after one complete value.
  Bytes map_then_byte = encoded(answer_with("l", map({})));
  map_then_byte.push_back(0xc0);
  // An Itp container encodes and decodes, but is neither Stp nor Dmp.
  const Itp itp{2, std::nullopt, 0, Compression{}, Bytes{1, 2}};
  struct Case {
    const char* name;
    Bytes b;
    AwlError want;
  } cases[] = {
      {"empty", {}, AwlError::NotMsgpack},
      {"map then a byte", map_then_byte, AwlError::NotMsgpack},
      {"reserved marker", {0xc1}, AwlError::NotMsgpack},
      {"bad utf-8 key", {0x81, 0xa1, 0xff, 0xc0}, AwlError::NotMsgpack},
      {"type code only", {0x00, 0x05}, AwlError::NotContainer},
      {"type code 6", {0x00, 0x06, 0x00}, AwlError::NotContainer},
      {"itp container", *encode_object(itp), AwlError::NotContainer},
      {"stp holding nil", {0x00, 0x02, 0x00, 0x00, 0xc0}, AwlError::NotMap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = decode_planner_answer(c.b);
    ASSERT_FALSE(a);
    EXPECT_STREQ(to_string(a.error()), to_string(c.want));
  }
}

TEST(PlannerAnswer, LimitsOnLayersAndNodes) {
  auto with_layers = [](size_t n) {
    MsgValue::Map layers;
    // Empty layers with ring 0, so only the layer count is under test.
    for (size_t i = 0; i < n; ++i) layers.emplace_back(str("l" + std::to_string(i)), arr({map({}), num(0), num(0)}));
    return map({{str("awl_list"), map(std::move(layers))}});
  };
  EXPECT_TRUE(decode_planner_value(with_layers(kMaxPlannerLayers)));
  auto over = decode_planner_value(with_layers(kMaxPlannerLayers + 1));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), AwlError::TooLarge);

  // The node cap counts over all layers: two layers split it.
  auto with_nodes = [](size_t total) {
    MsgValue::Map a, b;
    // Alternates nodes between two layers so neither alone reaches the cap; only the shared count
    // does.
    for (size_t i = 0; i < total; ++i) (i % 2 ? a : b).emplace_back(num(static_cast<int64_t>(i)), node(1, 0));
    return map({{str("awl_list"),
                 map({{str("a"), arr({map(std::move(a)), num(0), num(0)})},
                      {str("b"), arr({map(std::move(b)), num(0), num(0)})}})}});
  };
  auto at = decode_planner_answer(encoded(with_nodes(kMaxPlannerNodes)));
  ASSERT_TRUE(at) << to_string(at.error());
  EXPECT_EQ(at->layers.at("a").nodes.size() + at->layers.at("b").nodes.size(), kMaxPlannerNodes);
  over = decode_planner_answer(encoded(with_nodes(kMaxPlannerNodes + 1)));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), AwlError::TooLarge);
}

// Every prefix of a valid answer is refused; every single-byte change
// either decodes or is refused, and a decoded change still holds only
// nodes of the allowed shape.
TEST(PlannerAnswer, HostileBytes) {
  const Bytes good = encoded(full_answer());
  ASSERT_TRUE(decode_planner_answer(good));
  // Every proper prefix, including the empty one, must be refused.
  for (size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(decode_planner_answer(ByteView(good.data(), n)));
  }
  size_t decoded = 0;
  for (size_t i = 0; i < good.size(); ++i) {
    // Flips the low bit, the high bit and all bits of each byte in turn.
    for (const uint8_t x : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xff}}) {
      Bytes b = good;
      b[i] ^= x;
      auto a = decode_planner_answer(b);
      if (!a) continue;
      ++decoded;
      // Whatever decodes must still meet the decoder's rules: score within the cap, kt one of the
      // two types, and slots strictly ascending (so no duplicates).
      for (const auto& [name, la] : a->layers) {
        for (size_t k = 0; k < la.nodes.size(); ++k) {
          EXPECT_LE(la.nodes[k].score, kMaxLoadScore);
          EXPECT_TRUE(la.nodes[k].kt == 252 || la.nodes[k].kt == 253);
          if (k) {
            EXPECT_LT(la.nodes[k - 1].slot, la.nodes[k].slot);
          }
        }
      }
    }
  }
  EXPECT_GT(decoded, 0u);  // changes inside texts and numbers still decode
}

// ---- select_node --------------------------------------------------------
//
// Expected values come from a separate Python model of the selection
// (SplitMix64 finaliser over little-endian, zero-padded 8-byte chunks from
// 0x9e3779b97f4a7c15; probes h % R with h = mix(h + 0x9e3779b97f4a7c15)
// between them; fallback nodes[h % N] in ascending slot order), written
// from the rule, not from this code. For the key "user-42" and R = 16 it
// gives the probe slots 1, 12, 6; with N = 4 the first, second and third
// probe's hash give the indexes 1, 0 and 2, so a fallback that uses the
// wrong hash picks another node.

TEST(SelectNode, HashOfKeyChunks) {
  // Empty key gives the seed unchanged. Three bytes make one padded chunk and eight bytes exactly
  // one. Nine and seventeen bytes add a final chunk holding a single byte.
  struct Case {
    std::string key;
    uint64_t h;
  } cases[] = {
      {"", 0x9e3779b97f4a7c15ull},
      {"abc", 0x20195210c04662c0ull},
      {"abcdefgh", 0x9b7dce2209b1bef9ull},
      {"abcdefghi", 0x68037ef8d8c838d9ull},
      {"0123456789abcdef!", 0x621da4c4306fc67full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(select_hash(ByteView(reinterpret_cast<const uint8_t*>(c.key.data()), c.key.size())), c.h);
  }
}

// Builds an allowance directly, without decoding. Each id is filled with its slot so a test can
// tell which node came back. Nodes are sorted the way decode_layer leaves them.
PlannerAllowance allowance_of(const std::vector<std::pair<uint64_t, uint32_t>>& slot_scores, uint64_t ring) {
  PlannerAllowance a;
  LayerAllowance& la = a.layers["layer"];
  la.ring_size = ring;
  for (auto [slot, score] : slot_scores) {
    LayerNode n;
    n.slot = slot;
    n.score = score;
    n.id.fill(static_cast<uint8_t>(slot));
    la.nodes.push_back(n);
  }
  std::sort(la.nodes.begin(), la.nodes.end(), [](auto& x, auto& y) { return x.slot < y.slot; });
  return a;
}

TEST(SelectNode, HandComputedVectors) {
  const std::string key = "user-42";
  const ByteView k(reinterpret_cast<const uint8_t*>(key.data()), key.size());
  // Against this key's probe slots 1, 12, 6: scores up to 7500 win at once, 7501 to 9499 are kept
  // in probe order, and 9500 up are skipped like empty slots. With nothing usable the index comes
  // from the third probe's hash; with ring 0, from the key hash.
  struct Case {
    const char* name;
    std::vector<std::pair<uint64_t, uint32_t>> nodes;  // slot, score
    uint64_t ring;
    std::optional<uint64_t> want_slot;
  } cases[] = {
      {"7500 at the first probe is taken", {{1, 7500}, {12, 0}, {6, 0}, {3, 0}}, 16, 1},
      {"7501 at the first probe lets the second run", {{1, 7501}, {12, 7500}, {6, 0}}, 16, 12},
      {"7501 is taken after three probes", {{1, 7501}, {6, 9500}, {3, 100}}, 16, 1},
      {"the first of 7501..9499 is kept", {{1, 9499}, {12, 8000}, {6, 9500}}, 16, 1},
      {"9500 and up are skipped: nodes[h3 % 4]", {{1, 9500}, {12, 9500}, {6, 65535}, {9, 0}}, 16, 9},
      {"only empty slots probed: nodes[h3 % 2]", {{3, 0}, {4, 0}}, 16, 3},
      {"ring size 0: nodes[h0 % 4]", {{1, 0}, {6, 0}, {9, 0}, {12, 0}}, 0, 6},
      {"ring size 0 ignores scores", {{1, 65535}, {6, 65535}, {9, 65535}, {12, 65535}}, 0, 6},
      {"no nodes", {}, 16, std::nullopt},
      {"no nodes, ring size 0", {}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PlannerAllowance a = allowance_of(c.nodes, c.ring);
    const LayerNode* n = select_node(a, "layer", k);
    if (!c.want_slot) {
      EXPECT_EQ(n, nullptr);
      continue;
    }
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->slot, *c.want_slot);
    // Since ids carry the slot, this checks the pointer leads to the matching stored node.
    EXPECT_EQ(n->id[0], *c.want_slot);  // the node itself, not a copy of another
  }
  // An unknown layer and an empty allowance both give null.
  EXPECT_EQ(select_node(allowance_of({{1, 0}}, 16), "other", k), nullptr);
  EXPECT_EQ(select_node(PlannerAllowance{}, "layer", k), nullptr);
}

// Workers decode the same answer independently: map order in the answer
// must not change the choice.
TEST(SelectNode, AnswerOrderDoesNotMatter) {
  // Six nodes at slots 0, 3, ... 15 in ring 32, all at 9600, so every probe is skipped. Selection
  // falls to nodes[h % 6], which depends on the sorted order the decoder must produce.
  auto answer = [](bool reversed) {
    MsgValue::Map slots;
    for (int s = 0; s < 6; ++s) slots.emplace_back(num(s * 3), node(s, 9600));
    if (reversed) std::reverse(slots.begin(), slots.end());
    return answer_with("l", map(std::move(slots)), num(32));
  };
  auto a = decode_planner_value(answer(false));
  auto b = decode_planner_value(answer(true));
  ASSERT_TRUE(a && b);
  for (const std::string key : {"k1", "k2", "some longer key text", ""}) {
    const ByteView k(reinterpret_cast<const uint8_t*>(key.data()), key.size());
    const LayerNode* x = select_node(*a, "l", k);
    const LayerNode* y = select_node(*b, "l", k);
    ASSERT_TRUE(x && y);
    EXPECT_EQ(*x, *y);
  }
}

TEST(NodeId, AddressThenBigEndianPort) {
  NodeId v4{};
  // Bytes 10 and 11 set to 0xff, then the four IPv4 bytes, form the ::ffff: mapped address.
  v4[10] = v4[11] = 0xff;
  v4[12] = 192, v4[13] = 0, v4[14] = 2, v4[15] = 7;
  v4[16] = 0x01, v4[17] = 0xbb;  // 443
  auto a = node_addr(v4);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->to_string(), "[::ffff:192.0.2.7]:443");
  // unmapped() yields the plain IPv4 form, equal to parsing the IPv4 string directly.
  EXPECT_EQ(a->unmapped(), *SocketAddr::parse("192.0.2.7:443"));
  // Going the other way, a plain IPv4 address becomes the same mapped id.
  EXPECT_EQ(node_id_of(*SocketAddr::parse("192.0.2.7:443")), v4);

  NodeId v6{};
  v6[0] = 0x20, v6[1] = 0x01, v6[2] = 0x0d, v6[3] = 0xb8, v6[15] = 0x01;
  v6[16] = 0xfd, v6[17] = 0xe8;  // 65000
  a = node_addr(v6);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, *SocketAddr::parse("[2001:db8::1]:65000"));
  EXPECT_EQ(node_id_of(*a), v6);

  // Port 0 is refused even with a valid address.
  v6[16] = v6[17] = 0;
  EXPECT_FALSE(node_addr(v6));
}

}  // namespace
}  // namespace qz
