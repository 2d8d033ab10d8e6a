// A KDC node for tests: a node on loopback, stepped by its own thread, that
// answers getKeys requests by domain and by keyId from a key table or
// misbehaves on purpose, and the builders of getKeys answer payloads.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "node_test_util.h"
#include "service_test_node.h"
#include "qzfastserver/qz_kdc.h"

namespace qz::testing {

inline Bytes key_bytes(uint8_t fill, size_t n = 32) { return Bytes(n, fill); }

// One answer entry [[keyType, id], domain, key].
inline MsgValue key_entry(uint8_t type, uint64_t id, const std::string& domain, Bytes key) {
  return MsgValue::array({MsgValue::array({MsgValue::integer(type), MsgValue::unsigned_integer(id)}),
                          MsgValue::str(domain), MsgValue::bin(std::move(key))});
}

inline Bytes getkeys_stp(MsgValue v) { return *encode_object(TempDataObject{Stp{std::move(v), 0, Compression{}}}); }

// How the test's KDC node answers a request; chosen by the request's first
// item (a domain, or "<keyType>/<id>").
enum class KdcBehaviour {
  Table,         // the table's entries for the items asked
  WrongShape,    // a map instead of an array
  Oversized,     // a payload past the answer cap
  OtherDomains,  // well-formed keys, but for domains and ids nobody asked for
  TooMany,       // 4097 entries, the asked ones among them
  ShortKey,      // the asked entries, one with a 31-byte key
  Refuse,        // a refusing command
  Silent,        // never answers
};

struct KdcTestKey {
  std::string domain;
  KeyId id;
  uint8_t fill;  // the key is 32 bytes of this value
};

class KdcTestNode {
 public:
  KdcTestNode(const std::string& domain, std::vector<KdcTestKey> table,
              std::map<std::string, KdcBehaviour> behaviour = {})
      : table_(std::move(table)), behaviour_(std::move(behaviour)),
        serve_(domain, [this](QuicConnection& c, int64_t id, const Bytes& req) { answer(c, id, req); }) {}
  SocketAddr addr() const { return serve_.addr(); }
  int requests() const { return requests_.load(); }
  // The items of every well-formed request so far, in arrival order.
  std::vector<std::vector<std::string>> asked() const {
    std::lock_guard<std::mutex> g(mu_);
    return asked_;
  }

  static std::string label(KeyId id) { return std::to_string(id.key_type) + "/" + std::to_string(id.id); }

 private:
  // The items of a getKeys request: domains as they are, keyIds as labels.
  static std::optional<std::vector<std::string>> items_of(const Bytes& request, std::vector<KeyId>& ids) {
    auto req = deserialize_request(request);
    if (!req || req->url.path != kGetKeysPath || req->route != "api" || req->method != "get") return std::nullopt;
    auto obj = payload_as_object(req->payload);
    const Stp* stp = obj && *obj ? std::get_if<Stp>(*obj) : nullptr;
    if (!stp || !stp->value.is(MsgValue::Type::Array)) return std::nullopt;
    std::vector<std::string> items;
    for (const MsgValue& v : stp->value.as_array()) {
      if (v.is(MsgValue::Type::Str)) {
        items.push_back(v.as_str());
      } else if (v.is(MsgValue::Type::Array) && v.as_array().size() == 2 &&
                 v.as_array()[0].is(MsgValue::Type::Int) && v.as_array()[1].is(MsgValue::Type::Int)) {
        const KeyId id{static_cast<uint8_t>(v.as_array()[0].as_int()), static_cast<uint64_t>(v.as_array()[1].as_int())};
        ids.push_back(id);
        items.push_back(label(id));
      } else {
        return std::nullopt;
      }
    }
    return items;
  }

  void answer(QuicConnection& c, int64_t id, const Bytes& request) {
    requests_++;
    std::vector<KeyId> ids;
    auto items = items_of(request, ids);
    QzResponse resp;
    if (!items || items->empty()) {
      resp.command = ResponseCommand::of_code(400);
      c.write(id, *serialize_response(resp), true);
      return;
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      asked_.push_back(*items);
    }
    auto asked = [&](const KdcTestKey& k) {
      for (const std::string& it : *items)
        if (it == k.domain && ids.empty()) return true;
      for (const KeyId& i : ids)
        if (i == k.id) return true;
      return false;
    };
    MsgValue::Array out;
    for (const KdcTestKey& k : table_)
      if (asked(k)) out.push_back(key_entry(k.id.key_type, k.id.id, k.domain, key_bytes(k.fill)));

    auto b = behaviour_.find(items->front());
    const KdcBehaviour how = b == behaviour_.end() ? KdcBehaviour::Table : b->second;
    resp.command = ResponseCommand::of_code(200);
    switch (how) {
      case KdcBehaviour::Table: resp.payload = getkeys_stp(MsgValue::array(std::move(out))); break;
      case KdcBehaviour::WrongShape: resp.payload = getkeys_stp(MsgValue::map({})); break;
      case KdcBehaviour::Oversized: resp.payload = Bytes(kMaxGetKeysResponseBytes + 1, 'k'); break;
      case KdcBehaviour::OtherDomains: {
        MsgValue::Array other;
        for (const KdcTestKey& k : table_)
          other.push_back(key_entry(k.id.key_type, k.id.id ^ 0x5a5a, "other~" + k.domain, key_bytes(0xee)));
        resp.payload = getkeys_stp(MsgValue::array(std::move(other)));
        break;
      }
      case KdcBehaviour::TooMany:
        while (out.size() <= kMaxKdcAnswerEntries)
          out.push_back(key_entry(1, out.size() + 1000, "filler~x", key_bytes(1)));
        resp.payload = getkeys_stp(MsgValue::array(std::move(out)));
        break;
      case KdcBehaviour::ShortKey:
        out.push_back(key_entry(1, 77, "short~x", key_bytes(2, 31)));
        resp.payload = getkeys_stp(MsgValue::array(std::move(out)));
        break;
      case KdcBehaviour::Refuse: resp.command = ResponseCommand::of_text("qz:kdc:denied"); break;
      case KdcBehaviour::Silent: return;
    }
    c.write(id, *serialize_response(resp), true);
  }

  const std::vector<KdcTestKey> table_;
  const std::map<std::string, KdcBehaviour> behaviour_;
  std::atomic<int> requests_{0};
  mutable std::mutex mu_;
  std::vector<std::vector<std::string>> asked_;
  ServiceTestNode serve_;  // last: its thread calls answer
};

}  // namespace qz::testing
