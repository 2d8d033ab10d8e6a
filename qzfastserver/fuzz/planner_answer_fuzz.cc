// Planner answers as a hostile planner may send them: decoding, then node
// selection and node addresses over whatever decoded.
//
// Input: the answer payload (bare MessagePack, or an STP/DMP container).
// Checks on a decoded answer: the limits hold, every node has a clamped
// score, a key type of 252/253 and a slot above its predecessor's; the
// answer written back as a bare map decodes to the same allowance;
// select_node returns a node of the layer (none only for a layer without
// nodes) and gives the same node for the same key; a node id with a port
// maps to an address whose id is the same bytes.
#include <cstring>
#include <string>

#include "fuzz_util.h"
#include "qzfastobjects/serialization.h"
#include "qzfastserver/qz_planner.h"

namespace {

qz::MsgValue str(std::string s) { return qz::MsgValue::str(std::move(s)); }

qz::Bytes encoded(const qz::MsgValue::Array& list) {
  qz::Bytes out;
  QZ_FUZZ_CHECK(qz::encode(qz::MsgValue::array(list), out).ok());
  return out;
}

qz::MsgValue to_answer(const qz::PlannerAllowance& a) {
  using qz::MsgValue;
  MsgValue::Map layers;
  for (const auto& [name, la] : a.layers) {
    MsgValue::Map slots;
    for (const qz::LayerNode& n : la.nodes) {
      slots.emplace_back(MsgValue::unsigned_integer(n.slot),
                         MsgValue::map({{str("id"), MsgValue::bin(qz::Bytes(n.id.begin(), n.id.end()))},
                                        {str("s"), MsgValue::integer(n.score)},
                                        {str("kid"), MsgValue::unsigned_integer(n.kid)},
                                        {str("kt"), MsgValue::integer(n.kt)}}));
    }
    layers.emplace_back(str(name), MsgValue::array({MsgValue::map(std::move(slots)),
                                                    MsgValue::unsigned_integer(la.ring_size),
                                                    MsgValue::integer(la.aux)}));
  }
  return MsgValue::map({{str("awl_list"), MsgValue::map(std::move(layers))},
                        {str("denied"), MsgValue::array(a.denied)},
                        {str("warming"), MsgValue::array(a.warming)}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto a = qz::decode_planner_answer(qz::ByteView(data, size));
  if (!a) return 0;
  QZ_FUZZ_CHECK(a->layers.size() <= qz::kMaxPlannerLayers);
  size_t total = 0;
  for (const auto& [name, la] : a->layers) {
    total += la.nodes.size();
    for (size_t i = 0; i < la.nodes.size(); ++i) {
      const qz::LayerNode& n = la.nodes[i];
      QZ_FUZZ_CHECK(n.score <= qz::kMaxLoadScore);
      QZ_FUZZ_CHECK(n.kt == qz::kLayerKeyTypeA || n.kt == qz::kLayerKeyTypeB);
      if (i) QZ_FUZZ_CHECK(la.nodes[i - 1].slot < n.slot);
      if (auto addr = qz::node_addr(n.id)) {
        QZ_FUZZ_CHECK(qz::node_id_of(*addr) == n.id);
      } else {
        QZ_FUZZ_CHECK(n.id[16] == 0 && n.id[17] == 0);
      }
    }
    // Keys: empty, the layer name, and the input itself.
    const qz::ByteView keys[] = {{}, {reinterpret_cast<const uint8_t*>(name.data()), name.size()}, {data, size}};
    for (const qz::ByteView& k : keys) {
      const qz::LayerNode* n = qz::select_node(*a, name, k);
      QZ_FUZZ_CHECK((n == nullptr) == la.nodes.empty());
      if (n) QZ_FUZZ_CHECK(n >= la.nodes.data() && n < la.nodes.data() + la.nodes.size());
      QZ_FUZZ_CHECK(qz::select_node(*a, name, k) == n);
    }
  }
  QZ_FUZZ_CHECK(total <= qz::kMaxPlannerNodes);

  auto again = qz::decode_planner_value(to_answer(*a));
  QZ_FUZZ_CHECK(again.ok());
  QZ_FUZZ_CHECK(again->layers == a->layers);
  // The lists by their bytes: a NaN inside equals itself only there.
  QZ_FUZZ_CHECK(encoded(again->denied) == encoded(a->denied) && encoded(again->warming) == encoded(a->warming));
  return 0;
}
