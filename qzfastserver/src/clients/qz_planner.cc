// Planner request, answer decoding, node selection and node ids.
#include "qzfastserver/qz_planner.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace qz {

namespace {

// Seed of select_hash, and the step added before each later mix. The test vectors expect exactly
// this value, so changing it moves every key to other slots.
constexpr uint64_t kGolden = 0x9e3779b97f4a7c15ull;

// Each step (xor with a shift of itself, multiply by an odd constant) is invertible, so distinct
// inputs stay distinct while every input bit spreads over the result. Both the key hash and the
// probe sequence of select_node run through it.
uint64_t mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Only string keys can match a field name. An integer or binary key is never taken for a known
// field and is skipped like an unknown key.
bool is_key(const MsgValue& k, std::string_view name) { return k.is(MsgValue::Type::Str) && k.as_str() == name; }

// An integer of either sign, as the decoder keeps it: Int below 2^63, UInt
// from 2^63 on.
bool is_integer(const MsgValue& v) { return v.is(MsgValue::Type::Int) || v.is(MsgValue::Type::UInt); }

// Keys other than id, s, kid and kt are ignored, but each of the four may appear only once. A
// repeat is refused as NodeMap rather than letting a later copy win.
Result<LayerNode, AwlError> decode_node(uint64_t slot, const MsgValue& v) {
  if (!v.is(MsgValue::Type::Map)) return AwlError::NodeMap;
  const MsgValue *id = nullptr, *s = nullptr, *kid = nullptr, *kt = nullptr;
  for (const MsgPair& p : v.as_map()) {
    // Points field at the pointer for this key, so the one duplicate check below covers all four
    // names.
    const MsgValue** field = is_key(p.key, "id")    ? &id
                             : is_key(p.key, "s")   ? &s
                             : is_key(p.key, "kid") ? &kid
                             : is_key(p.key, "kt")  ? &kt
                                                    : nullptr;
    if (!field) continue;
    if (*field) return AwlError::NodeMap;
    *field = &p.value;
  }
  LayerNode n;
  n.slot = slot;
  // id is required and must be binary of exactly kNodeIdLen bytes. The tests refuse 17 and 19
  // bytes, and 18 characters of text.
  if (!id || !id->is(MsgValue::Type::Bin) || id->as_bin().size() != kNodeIdLen) return AwlError::Id;
  std::memcpy(n.id.data(), id->as_bin().data(), kNodeIdLen);
  // Score is optional and keeps LayerNode's default when absent (the tests expect 0). UInt holds
  // only values from 2^63 up, all above the cap, so it maps straight to kMaxLoadScore. A signed
  // value is clamped, e.g. -1 to 0 and 65536 to 65535.
  if (s) {
    if (!is_integer(*s)) return AwlError::Score;
    if (s->is(MsgValue::Type::UInt)) n.score = kMaxLoadScore;
    else n.score = static_cast<uint32_t>(std::clamp<int64_t>(s->as_int(), 0, kMaxLoadScore));
  }
  // kid is required. The tests show -1 and the text "1" refused and UINT64_MAX accepted.
  auto k = kid ? non_negative_int(*kid) : std::nullopt;
  if (!k) return AwlError::KeyId;
  n.kid = *k;
  // kt must be a signed Int equal to one of the two layer key types; any other number or type is
  // KeyType. The narrowing cast below is reached only for those two values.
  if (!kt || !kt->is(MsgValue::Type::Int) || (kt->as_int() != kLayerKeyTypeA && kt->as_int() != kLayerKeyTypeB))
    return AwlError::KeyType;
  n.kt = static_cast<uint8_t>(kt->as_int());
  return n;
}

// Decodes [slot map, ring size, aux, ...]; elements past the third are ignored. nodes_left is the
// node budget shared by every layer of the answer and is reduced here before any node is decoded.
Result<LayerAllowance, AwlError> decode_layer(const MsgValue& v, size_t& nodes_left) {
  if (!v.is(MsgValue::Type::Array) || v.as_array().size() < 3) return AwlError::LayerEntry;
  const MsgValue::Array& a = v.as_array();
  if (!a[0].is(MsgValue::Type::Map)) return AwlError::SlotMap;
  if (!is_integer(a[1])) return AwlError::RingSize;
  // A UInt aux (2^63 and up) is refused, so aux keeps the range of int64_t.
  if (!a[2].is(MsgValue::Type::Int)) return AwlError::Aux;

  LayerAllowance la;
  // Ring size takes the whole unsigned range; a negative Int becomes 0, e.g. -3 gives 0, which
  // makes select_node skip probing.
  if (a[1].is(MsgValue::Type::UInt)) la.ring_size = a[1].as_uint();
  else la.ring_size = static_cast<uint64_t>(std::max<int64_t>(a[1].as_int(), 0));
  la.aux = a[2].as_int();
  const MsgValue::Map& slots = a[0].as_map();
  // Checked against the map's size before any node is decoded. Because the budget spans layers,
  // two layers of half the cap each pass together.
  if (slots.size() > nodes_left) return AwlError::TooLarge;
  nodes_left -= slots.size();
  la.nodes.reserve(slots.size());
  for (const MsgPair& p : slots) {
    auto slot = non_negative_int(p.key);
    if (!slot) return AwlError::Slot;
    QZ_TRY(node, decode_node(*slot, p.value));
    la.nodes.push_back(node);
  }
  // Sorting makes the result independent of the answer's map order and lets node_at_slot
  // binary-search. It also brings duplicate slots next to each other, so one adjacent_find catches
  // any repeat.
  std::sort(la.nodes.begin(), la.nodes.end(), [](const LayerNode& x, const LayerNode& y) { return x.slot < y.slot; });
  auto same = [](const LayerNode& x, const LayerNode& y) { return x.slot == y.slot; };
  if (std::adjacent_find(la.nodes.begin(), la.nodes.end(), same) != la.nodes.end()) return AwlError::Slot;
  return la;
}

// Binary search over nodes sorted by slot, as decode_layer leaves them; null means nothing sits at
// that slot.
const LayerNode* node_at_slot(const std::vector<LayerNode>& nodes, uint64_t slot) {
  auto it = std::lower_bound(nodes.begin(), nodes.end(), slot,
                             [](const LayerNode& n, uint64_t s) { return n.slot < s; });
  return it != nodes.end() && it->slot == slot ? &*it : nullptr;
}

}  // namespace

const char* to_string(AwlError e) {
  switch (e) {
    case AwlError::NotMsgpack: return "NotMsgpack";
    case AwlError::NotContainer: return "NotContainer";
    case AwlError::NotMap: return "NotMap";
    case AwlError::AwlList: return "AwlList";
    case AwlError::LayerName: return "LayerName";
    case AwlError::LayerEntry: return "LayerEntry";
    case AwlError::SlotMap: return "SlotMap";
    case AwlError::RingSize: return "RingSize";
    case AwlError::Aux: return "Aux";
    case AwlError::Slot: return "Slot";
    case AwlError::NodeMap: return "NodeMap";
    case AwlError::Id: return "Id";
    case AwlError::Score: return "Score";
    case AwlError::KeyId: return "KeyId";
    case AwlError::KeyType: return "KeyType";
    case AwlError::List: return "List";
    case AwlError::TooLarge: return "TooLarge";
  }
  return "Unknown";
}

// rcms_id is written in decimal with its sign: 7 and "region.qz" give "planner.7~region.qz".
std::string planner_domain(const DepConfig& dep) {
  return "planner." + std::to_string(dep.rcms_id) + "~" + dep.planner_suffix;
}

const char* to_string(PlannerRequestError e) {
  switch (e) {
    case PlannerRequestError::PlannerUrl: return "planner /o url";
  }
  return "planner request";
}

Result<QzRequest, PlannerRequestError> planner_request(std::string_view planner_domain, std::string_view layer,
                                                       uint64_t version) {
  QzRequest req;
  std::string text = "qz://";
  text.append(planner_domain).append("/o");
  // A domain with URL syntax in it would address another host or path.
  if (!parse_url(text, req.url) || req.url.host != planner_domain || req.url.path != "/o" || req.url.port ||
      !req.url.query.empty() || req.url.fragment || req.url.outer_tag || req.url.inner_tag)
    return PlannerRequestError::PlannerUrl;
  req.transport = "qz:quik:real";
  req.route = "api";
  req.method = std::string(kPlannerMethod);
  req.version = 0;

  // Body is {"layers": [layer], "versions": {layer: version}} with the version as an unsigned
  // integer. Emplace order fixes key order in the encoding, which the test checks byte by byte.
  MsgValue::Map versions;
  versions.emplace_back(MsgValue::str(std::string(layer)), MsgValue::unsigned_integer(version));
  MsgValue::Map data;
  data.emplace_back(MsgValue::str("layers"), MsgValue::array({MsgValue::str(std::string(layer))}));
  data.emplace_back(MsgValue::str("versions"), MsgValue::map(std::move(versions)));
  req.payload = TempDataObject{
      Dmp{kPlannerModelKind, std::string(kPlannerModelName), 0, MsgValue::map(std::move(data)), Compression{}}};
  return req;
}

Result<PlannerAllowance, AwlError> decode_planner_answer(ByteView payload) {
  if (payload.empty()) return AwlError::NotMsgpack;
  // A leading zero byte selects the container path. Any other first byte is read as one bare
  // MessagePack value.
  if (payload[0] == 0x00) {
    auto obj = decode_object(payload);
    if (!obj) return AwlError::NotContainer;
    if (const Stp* s = std::get_if<Stp>(&*obj)) return decode_planner_value(s->value);
    if (const Dmp* d = std::get_if<Dmp>(&*obj)) return decode_planner_value(d->value);
    return AwlError::NotContainer;
  }
  // The tests show a valid map followed by one more byte refused as NotMsgpack, so the whole
  // payload must be a single value.
  auto v = decode_exact(payload, false);
  if (!v) return AwlError::NotMsgpack;
  return decode_planner_value(*v);
}

// denied and warming are optional arrays copied as they are. Keys other than awl_list, denied and
// warming are ignored.
Result<PlannerAllowance, AwlError> decode_planner_value(const MsgValue& answer) {
  if (!answer.is(MsgValue::Type::Map)) return AwlError::NotMap;
  const MsgValue *awl = nullptr, *denied = nullptr, *warming = nullptr;
  for (const MsgPair& p : answer.as_map()) {
    if (is_key(p.key, "awl_list")) {
      if (awl) return AwlError::AwlList;
      awl = &p.value;
    } else if (is_key(p.key, "denied") || is_key(p.key, "warming")) {
      // Binds list to whichever pointer this key names, so one duplicate-and-type check serves
      // both.
      const MsgValue*& list = p.key.as_str() == "denied" ? denied : warming;
      if (list || !p.value.is(MsgValue::Type::Array)) return AwlError::List;
      list = &p.value;
    }
  }
  if (!awl || !awl->is(MsgValue::Type::Map)) return AwlError::AwlList;
  const MsgValue::Map& layers = awl->as_map();
  // The layer count is capped before any layer is decoded.
  if (layers.size() > kMaxPlannerLayers) return AwlError::TooLarge;

  PlannerAllowance out;
  size_t nodes_left = kMaxPlannerNodes;
  for (const MsgPair& p : layers) {
    if (!p.key.is(MsgValue::Type::Str)) return AwlError::LayerName;
    QZ_TRY(layer, decode_layer(p.value, nodes_left));
    // A repeated layer name is refused rather than keeping either copy.
    if (!out.layers.emplace(p.key.as_str(), std::move(layer)).second) return AwlError::LayerName;
  }
  if (denied) out.denied = denied->as_array();
  if (warming) out.warming = warming->as_array();
  return out;
}

// Reads the key as 8-byte little-endian chunks, the last zero-padded, and mixes each into h. An
// empty key returns kGolden unmixed; "abcdefghi" takes two chunks, the second holding only 'i'.
uint64_t select_hash(ByteView key) {
  uint64_t h = kGolden;
  for (size_t off = 0; off < key.size(); off += 8) {
    uint64_t chunk = 0;
    const size_t n = std::min<size_t>(8, key.size() - off);
    for (size_t i = 0; i < n; ++i) chunk |= uint64_t{key[off + i]} << (8 * i);
    h = mix((h ^ chunk) + kGolden);
  }
  return h;
}

// Null only when the layer is missing or has no nodes. With a ring, up to kSelectProbes slots are
// probed. The first node below kLoadPreferBelow wins; otherwise the first probed node below
// kLoadAvoidFrom wins. When no probe finds one, or the ring size is 0, the node is picked by index
// h mod node count.
const LayerNode* select_node(const PlannerAllowance& allowance, std::string_view layer, ByteView key) {
  auto it = allowance.layers.find(layer);
  if (it == allowance.layers.end() || it->second.nodes.empty()) return nullptr;
  const LayerAllowance& la = it->second;
  uint64_t h = select_hash(key);
  if (la.ring_size > 0) {
    const LayerNode* fallback = nullptr;
    for (int probe = 0; probe < kSelectProbes; ++probe) {
      // Each later probe rehashes the previous h, so the sequence depends only on the key. For
      // "user-42" and ring 16 the tests give slots 1, 12, 6.
      if (probe > 0) h = mix(h + kGolden);
      const LayerNode* n = node_at_slot(la.nodes, h % la.ring_size);
      if (!n || n->score >= kLoadAvoidFrom) continue;
      if (n->score < kLoadPreferBelow) return n;
      // Only the first middle-load node is kept, so in the tests 9499 at the first probe beats
      // 8000 at the second.
      if (!fallback) fallback = n;
    }
    if (fallback) return fallback;
  }
  // h is the hash after the last probe when probing ran, else the key hash. nodes is non-empty
  // here, so the modulo is defined; the index counts in ascending slot order.
  return &la.nodes[h % la.nodes.size()];
}

// A node id is 16 address bytes then a big-endian port. The tests show IPv4 carried in ::ffff:
// mapped form. Port 0 gives no address.
std::optional<SocketAddr> node_addr(const NodeId& id) {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  std::memcpy(&a.sin6_addr, id.data(), 16);
  const uint16_t port = load_be16(id.data() + 16);
  if (port == 0) return std::nullopt;
  a.sin6_port = htons(port);
  return SocketAddr::from_v6(a);
}

NodeId node_id_of(const SocketAddr& addr) {
  const sockaddr_in6 a = addr.to_v6();
  NodeId id{};
  std::memcpy(id.data(), &a.sin6_addr, 16);
  store_be16(id.data() + 16, addr.port());
  return id;
}

}  // namespace qz
