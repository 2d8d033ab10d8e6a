// A DNS node for tests: a node on loopback, stepped by its own thread,
// that answers getIp requests from a zone table or misbehaves on purpose,
// and the builders of getIp answer payloads.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "node_test_util.h"
#include "service_test_node.h"
#include "qzfastserver/qz_dns.h"

namespace qz::testing {

inline MsgValue str(const std::string& s) { return MsgValue::str(s); }

inline MsgValue answer_map(std::vector<std::pair<MsgValue, MsgValue>> entries) {
  MsgValue::Map m;
  for (auto& [k, v] : entries) m.emplace_back(std::move(k), std::move(v));
  return MsgValue::map(std::move(m));
}

inline Bytes stp_bytes(MsgValue v) { return *encode_object(TempDataObject{Stp{std::move(v), 0, Compression{}}}); }

// The answer map {"ip": ip, "port": port[, "ttl": ttl]} in an STP container.
inline Bytes ip_port(const std::string& ip, int64_t port, std::optional<int64_t> ttl = std::nullopt) {
  std::vector<std::pair<MsgValue, MsgValue>> e = {{str("ip"), str(ip)}, {str("port"), MsgValue::integer(port)}};
  if (ttl) e.emplace_back(str("ttl"), MsgValue::integer(*ttl));
  return stp_bytes(answer_map(std::move(e)));
}

// How the test's DNS node answers a name.
enum class DnsBehaviour { Table, WrongShape, Refuse, Huge, Silent, Reset };

// A DNS node on loopback, stepped by its own thread: reads each request to
// its FIN, checks it is a getIp request and answers by name.
class DnsTestNode {
 public:
  using Zone = std::map<std::string, std::pair<std::string, int64_t>>;  // name -> (ip, port), TTL 30

  DnsTestNode(const std::string& domain, Zone zone, std::map<std::string, DnsBehaviour> behaviour = {})
      : zone_(std::move(zone)), behaviour_(std::move(behaviour)),
        serve_(domain, [this](QuicConnection& c, int64_t id, const Bytes& req) { answer(c, id, req); }) {}
  SocketAddr addr() const { return serve_.addr(); }
  int requests() const { return requests_.load(); }

 private:
  void answer(QuicConnection& c, int64_t id, const Bytes& request) {
    requests_++;
    QzResponse resp;
    auto req = deserialize_request(request);
    std::string name;
    if (req && req->url.path == "/getIp" && req->route == "api" && req->url.query.size() == 1 &&
        req->url.query[0].first == "d") {
      // The payload names the domain.
      auto obj = payload_as_object(req->payload);
      const Stp* stp = obj && *obj ? std::get_if<Stp>(*obj) : nullptr;
      if (stp && stp->value.is(MsgValue::Type::Str)) name = stp->value.as_str();
    }
    auto b = behaviour_.find(name);
    const DnsBehaviour how = b == behaviour_.end() ? DnsBehaviour::Table : b->second;
    switch (how) {
      case DnsBehaviour::Table:
        if (auto z = zone_.find(name); z != zone_.end()) {
          resp.command = ResponseCommand::of_code(200);
          resp.payload = ip_port(z->second.first, z->second.second, 30);
        } else {
          resp.command = ResponseCommand::of_code(404);
        }
        break;
      case DnsBehaviour::WrongShape:
        resp.payload = stp_bytes(MsgValue::array({str("1.2.3.4"), MsgValue::integer(80)}));
        break;
      case DnsBehaviour::Refuse: resp.command = ResponseCommand::of_text("qz:dns:denied"); break;
      case DnsBehaviour::Huge: resp.payload = Bytes(kMaxGetIpResponseBytes + 1, 'x'); break;
      case DnsBehaviour::Silent: return;
      case DnsBehaviour::Reset: c.reset_stream(id, 3); return;
    }
    c.write(id, *serialize_response(resp), true);
  }

  const Zone zone_;
  const std::map<std::string, DnsBehaviour> behaviour_;
  std::atomic<int> requests_{0};
  ServiceTestNode serve_;  // last: its thread calls answer
};

}  // namespace qz::testing
