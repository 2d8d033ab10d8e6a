// A planner node for tests: a node on loopback, stepped by its own thread,
// that answers every "allow" request with one static answer payload (or a
// refusing command, or nothing), and records the layers asked for; and the
// builder of answer payloads.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qzfastobjects/container.h"
#include "qzfastserver/qz_planner.h"
#include "service_test_node.h"

namespace qz::testing {

struct PlannerTestSlot {
  uint64_t slot;
  SocketAddr addr;  // becomes the node id
  uint32_t score;
  uint64_t kid;
  uint8_t kt;
};

// The bare answer map {"awl_list": {layer: [{slot: node}, ring, 0]}}.
inline Bytes planner_answer(const std::string& layer, const std::vector<PlannerTestSlot>& slots,
                            uint64_t ring_size) {
  MsgValue::Map nodes;
  for (const PlannerTestSlot& s : slots) {
    const NodeId id = node_id_of(s.addr);
    nodes.emplace_back(MsgValue::unsigned_integer(s.slot),
                       MsgValue::map({{MsgValue::str("id"), MsgValue::bin(Bytes(id.begin(), id.end()))},
                                      {MsgValue::str("s"), MsgValue::unsigned_integer(s.score)},
                                      {MsgValue::str("kid"), MsgValue::unsigned_integer(s.kid)},
                                      {MsgValue::str("kt"), MsgValue::unsigned_integer(s.kt)}}));
  }
  MsgValue entry = MsgValue::array(
      {MsgValue::map(std::move(nodes)), MsgValue::unsigned_integer(ring_size), MsgValue::integer(0)});
  MsgValue answer =
      MsgValue::map({{MsgValue::str("awl_list"), MsgValue::map({{MsgValue::str(layer), std::move(entry)}})}});
  Bytes out;
  (void)encode(answer, out);
  return out;
}

class PlannerTestNode {
 public:
  // answer: the payload of every answer; refuse: answer with this command
  // text instead; silent: never answer.
  struct Behaviour {
    Bytes answer;
    std::optional<std::string> refuse;
    bool silent = false;
  };

  PlannerTestNode(const std::string& domain, Behaviour how)
      : how_(std::move(how)),
        serve_(domain, [this](QuicConnection& c, int64_t id, const Bytes& req) { answer(c, id, req); }) {}
  SocketAddr addr() const { return serve_.addr(); }
  int requests() const { return requests_.load(); }
  // The layer of every well-formed "allow" request so far, in arrival order.
  std::vector<std::string> asked() const {
    std::lock_guard<std::mutex> g(mu_);
    return asked_;
  }

 private:
  // The one layer of an "allow" request, or none when the request is not one.
  static std::optional<std::string> layer_of(const Bytes& request) {
    auto req = deserialize_request(request);
    if (!req || req->url.path != "/o" || req->route != "api" || req->method != kPlannerMethod) return std::nullopt;
    auto obj = payload_as_object(req->payload);
    const Dmp* dmp = obj && *obj ? std::get_if<Dmp>(*obj) : nullptr;
    if (!dmp || !dmp->value.is(MsgValue::Type::Map)) return std::nullopt;
    for (const auto& [k, v] : dmp->value.as_map())
      if (k.is(MsgValue::Type::Str) && k.as_str() == "layers" && v.is(MsgValue::Type::Array) &&
          v.as_array().size() == 1 && v.as_array()[0].is(MsgValue::Type::Str))
        return v.as_array()[0].as_str();
    return std::nullopt;
  }

  void answer(QuicConnection& c, int64_t id, const Bytes& request) {
    requests_++;
    QzResponse resp;
    if (auto layer = layer_of(request)) {
      std::lock_guard<std::mutex> g(mu_);
      asked_.push_back(*layer);
    } else {
      resp.command = ResponseCommand::of_code(400);
      c.write(id, *serialize_response(resp), true);
      return;
    }
    if (how_.silent) return;
    if (how_.refuse) resp.command = ResponseCommand::of_text(*how_.refuse);
    else resp.payload = how_.answer;
    c.write(id, *serialize_response(resp), true);
  }

  const Behaviour how_;
  std::atomic<int> requests_{0};
  mutable std::mutex mu_;
  std::vector<std::string> asked_;
  ServiceTestNode serve_;  // last: its thread calls answer
};

}  // namespace qz::testing
