// Routing hash and the rgate and origin-shield wrappers.
#include "qzfastserver/qz_relay.h"

#include <xxhash.h>

#include <utility>

namespace qz {

namespace {

// Every routing hash goes through here, so the values are plain xxHash64 with seed 0 over exactly
// the bytes given.
uint64_t xxh64(const void* p, size_t n) { return XXH64(p, n, 0); }

// Parses text into out and checks that it names exactly host and path:
// a domain with URL syntax in it must not reach another node or path.
bool exact_url(const std::string& text, std::string_view host, std::string_view path, QzUrl& out) {
  // The parsed URL must match both the expected host and path, with no port, query, fragment or
  // tags. Any extra URL syntax inside the domain therefore shows up as a mismatch or an extra
  // part, and the URL is refused.
  if (!parse_url(text, out)) return false;
  return out.host && *out.host == host && out.path == path && !out.port && out.query.empty() && !out.fragment &&
         !out.outer_tag && !out.inner_tag;
}

// Each key alternative maps to its own cookie value kind: an integer becomes an unsigned integer,
// text becomes str, and bytes become bin.
MsgValue key_value(const LayerRoutingKey& key) {
  struct {
    MsgValue operator()(uint64_t v) const { return MsgValue::unsigned_integer(v); }
    MsgValue operator()(const std::string& s) const { return MsgValue::str(s); }
    MsgValue operator()(const Bytes& b) const { return MsgValue::bin(b); }
  } to_value;
  return std::visit(to_value, key);
}

}  // namespace

// Text and Bytes hash over their raw bytes, so Bytes{'a','b','c'} and the text "abc" give the same
// hash.
uint64_t routing_hash(const LayerRoutingKey& key) {
  if (const uint64_t* v = std::get_if<uint64_t>(&key)) {
    uint8_t le[8];
    // The integer is written out least significant byte first, so the hash does not depend on host
    // byte order. For example, 42 becomes {42,0,0,0,0,0,0,0}.
    for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(*v >> (8 * i));
    return xxh64(le, sizeof le);
  }
  if (const std::string* s = std::get_if<std::string>(&key)) return xxh64(s->data(), s->size());
  // This is the remaining alternative once uint64_t and std::string have been ruled out.
  const Bytes& b = std::get<Bytes>(key);
  return xxh64(b.data(), b.size());
}

std::string routing_fallback_text(const QzUrl& target) {
  std::string text = target.host.value_or("");
  text.push_back(':');
  text.append(target.path);
  return text;
}

// When a key is present, the target is ignored and the result equals the single-argument overload.
uint64_t routing_hash(const std::optional<LayerRoutingKey>& key, const QzUrl& target) {
  if (key) return routing_hash(*key);
  const std::string text = routing_fallback_text(target);
  return xxh64(text.data(), text.size());
}

// The final return is reached only for a kind outside the three listed cases.
std::string RelayError::display() const {
  switch (kind) {
    case Kind::RgateUrl: return "rgate url";
    case Kind::OriginShieldUrl: return "origin.shield url";
    case Kind::SerializeHeader: return "serialize_header";
  }
  return "relay error";
}

std::string RelayError::variant_form() const {
  switch (kind) {
    case Kind::RgateUrl: return "RgateUrl";
    case Kind::OriginShieldUrl: return "OriginShieldUrl";
    // The serializer's own error form is nested, so callers can tell which head field failed.
    case Kind::SerializeHeader: return "SerializeHeader(" + wire.variant_form() + ")";
  }
  return "Unknown";
}

// The inner request is taken by value so its payload can be moved into the outer one. Its head
// travels serialized in the "header" cookie.
Result<QzRequest, RelayError> wrap_for_rgate(QzRequest inner, std::string_view rgate_domain, int64_t region,
                                             uint64_t hash, const std::optional<LayerRoutingKey>& key) {
  QzRequest outer;
  std::string host = "*~";
  host.append(rgate_domain);
  // The URL is checked before the head is serialized, so a bad domain reports RgateUrl even when
  // the head would also fail.
  if (!exact_url("qz://" + host + "/out/rcms", host, "/out/rcms", outer.url))
    return RelayError{RelayError::Kind::RgateUrl, {}};
  auto head = serialize_request_head(inner);
  if (!head) return RelayError{RelayError::Kind::SerializeHeader, head.error()};

  // The inner transport, version and cookies reach the gateway only inside the serialized head;
  // the outer request leaves version at its default.
  outer.transport = "qz:quik:real";
  outer.route = "api";
  outer.method = "post";
  outer.cookies.reserve(key ? 4 : 3);
  outer.cookies.emplace_back(MsgValue::str("header"), MsgValue::bin(std::move(*head)));
  outer.cookies.emplace_back(MsgValue::str("ri"), MsgValue::integer(region));
  outer.cookies.emplace_back(MsgValue::str("h"), MsgValue::unsigned_integer(hash));
  if (key) outer.cookies.emplace_back(MsgValue::str("layer_routing_key"), key_value(*key));
  outer.payload = std::move(inner.payload);
  return outer;
}

// Unlike wrap_for_rgate, no "*~" prefix is added here; the domain is used as given.
Result<QzRequest, RelayError> wrap_to_qz(QzRequest inner, std::string_view origin_shield_domain) {
  QzRequest outer;
  const std::string host(origin_shield_domain);
  if (!exact_url("qz://" + host + "/r", host, "/r", outer.url))
    return RelayError{RelayError::Kind::OriginShieldUrl, {}};
  auto head = serialize_request_head(inner);
  if (!head) return RelayError{RelayError::Kind::SerializeHeader, head.error()};

  // These moves come after serialize_request_head, so the head is built from the inner fields
  // while they are still intact.
  outer.transport = std::move(inner.transport);
  outer.version = inner.version;
  outer.route = "api";
  outer.method = "post";
  outer.cookies = std::move(inner.cookies);
  // The header cookie is appended after the inner cookies, so a receiver finds it as the last one.
  outer.cookies.emplace_back(MsgValue::str("header"), MsgValue::bin(std::move(*head)));
  outer.payload = std::move(inner.payload);
  return outer;
}

}  // namespace qz
