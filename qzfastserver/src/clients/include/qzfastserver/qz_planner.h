// The planner: which nodes may currently serve a layer domain, and how
// loaded each is. A node asks its region's planner with one "allow"
// request, decodes the answer into a PlannerAllowance and picks a node for
// a key with a load-aware consistent hash that every worker computes alike.
//
// Planner domain: "planner." + region id (decimal) + "~" + regional suffix.
//
// "allow" request: URL "qz://<planner domain>/o", transport "qz:quik:real",
// route "api", method "allow", no cookies, version 0, payload a DMP (kind 1,
// name "DataModels.ModelAllowO", number 0, no compression) holding
// {"layers": [layer], "versions": {layer: version}}.
//
// Answer: a MessagePack map, either bare or as the value of an STP or DMP
// container (told apart by the first byte: a container starts with 0x00, a
// map never does):
//   "awl_list"  map: layer name (text) -> [slot map, ring size, aux, ...]
//               slot map: slot (integer >= 0) -> node map
//               ring size: integer, negative counts as 0
//               aux: integer below 2^63, carried unchanged
//   node map    "id" bin(18), "kid" integer >= 0, "kt" 252 or 253,
//               "s" integer (missing 0, negative 0, above 65535 65535);
//               other keys are ignored
//   "denied", "warming"  optional arrays, carried as decoded
// Other top-level keys are ignored. A repeated layer, slot or node key is
// refused: a hostile planner must not leave the choice to decoding order.
// Sizes are capped (kMaxPlannerLayers, kMaxPlannerNodes).
//
// Node id: the node's IPv6 address (IPv4 in mapped form), 16 bytes, then
// its UDP port, 2 bytes big-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qzfastobjects/coding.h"
#include "qzfastobjects/frame.h"
#include "qzfastobjects/result.h"
#include "qzfastserver/qz_deploy.h"
#include "qzfastserver/qz_net.h"

namespace qz {

inline constexpr std::string_view kPlannerMethod = "allow";
inline constexpr std::string_view kPlannerModelName = "DataModels.ModelAllowO";
inline constexpr uint8_t kPlannerModelKind = 1;

// Key types a layer node's key may have.
inline constexpr uint8_t kLayerKeyTypeA = 252;
inline constexpr uint8_t kLayerKeyTypeB = 253;

inline constexpr size_t kNodeIdLen = 18;
inline constexpr uint32_t kMaxLoadScore = 65535;
// Below this load score a probed node is taken at once.
inline constexpr uint32_t kLoadPreferBelow = 7501;
// From this load score on a probed node is never taken by a probe.
inline constexpr uint32_t kLoadAvoidFrom = 9500;
inline constexpr int kSelectProbes = 3;

// Limits of one decoded answer; an answer beyond them is refused.
inline constexpr size_t kMaxPlannerLayers = 1024;
inline constexpr size_t kMaxPlannerNodes = 65536;  // over all layers

using NodeId = std::array<uint8_t, kNodeIdLen>;

struct LayerNode {
  uint64_t slot = 0;
  NodeId id{};
  uint32_t score = 0;  // 0..kMaxLoadScore
  uint64_t kid = 0;
  uint8_t kt = kLayerKeyTypeA;
  bool operator==(const LayerNode&) const = default;
};

struct LayerAllowance {
  std::vector<LayerNode> nodes;  // ascending slot, each slot once
  uint64_t ring_size = 0;
  int64_t aux = 0;  // the answer's second integer, unchanged
  bool operator==(const LayerAllowance&) const = default;
};

struct PlannerAllowance {
  std::map<std::string, LayerAllowance, std::less<>> layers;
  MsgValue::Array denied;
  MsgValue::Array warming;
  bool operator==(const PlannerAllowance&) const = default;
};

// Why an answer did not decode. The owner reports every one as
// "awl decode"; the reason is for tests and diagnostics.
enum class AwlError : uint8_t {
  NotMsgpack,      // neither a container nor one whole MessagePack value
  NotContainer,    // a container that does not decode, or not STP/DMP
  NotMap,          // the answer is not a map
  AwlList,         // "awl_list" missing or not a map
  LayerName,       // a layer key that is not text, or repeated
  LayerEntry,      // not an array of at least three elements
  SlotMap,         // element 0 not a map
  RingSize,        // element 1 not an integer
  Aux,             // element 2 not an integer below 2^63
  Slot,            // a slot key that is not an integer >= 0, or repeated
  NodeMap,         // a node that is not a map, or repeats a known key
  Id,              // "id" missing or not 18 bytes
  Score,           // "s" not an integer
  KeyId,           // "kid" missing or not an integer >= 0
  KeyType,         // "kt" missing or not 252/253
  List,            // "denied" or "warming" not an array
  TooLarge,        // beyond kMaxPlannerLayers or kMaxPlannerNodes
};
// "NotMsgpack", "NotContainer", ...
const char* to_string(AwlError e);
// The text the owner shows for any AwlError.
inline constexpr std::string_view kAwlDecodeText = "awl decode";

// "planner." + rcms_id + "~" + planner_suffix.
std::string planner_domain(const DepConfig& dep);

enum class PlannerRequestError : uint8_t { PlannerUrl };
// "planner /o url".
const char* to_string(PlannerRequestError e);

// The "allow" request to the planner at planner_domain for one layer at
// version. PlannerUrl when "qz://<planner domain>/o" does not parse to
// exactly that host and path.
Result<QzRequest, PlannerRequestError> planner_request(std::string_view planner_domain, std::string_view layer,
                                                       uint64_t version);

// Decodes a planner answer payload (bytes as received) or its value.
Result<PlannerAllowance, AwlError> decode_planner_answer(ByteView payload);
Result<PlannerAllowance, AwlError> decode_planner_value(const MsgValue& answer);

// SplitMix64 over the key's 8-byte little-endian chunks (the last one
// zero-padded), from the golden-ratio constant.
uint64_t select_hash(ByteView key);

// The node of layer for key, or null when the layer is unknown or has no
// node. Probes h mod ring size up to three times (h re-mixed between
// probes): a score below 7501 is taken at once, the first of 7501..9499 is
// remembered, 9500 and up and empty slots are skipped. Then the remembered
// node, else nodes[h mod N] with the last probe's h. With ring size 0:
// nodes[h mod N]. The pointer is into allowance.
const LayerNode* select_node(const PlannerAllowance& allowance, std::string_view layer, ByteView key);

// The node's address (IPv6 form; an IPv4 node as its mapped address), or
// none when the port is 0.
std::optional<SocketAddr> node_addr(const NodeId& id);
// The node id of addr; an IPv4 address is put in mapped form.
NodeId node_id_of(const SocketAddr& addr);

}  // namespace qz
