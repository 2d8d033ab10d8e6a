// Relaying a request through the network's gateways: the inner request
// travels whole inside an outer one whose "header" cookie holds the inner
// head (serialize_request_head, so it still declares the payload length)
// and whose payload is the inner payload.
//
// Routing gateway (rgate) wrapping: URL "qz://*~<rgate domain>/out/rcms",
// transport "qz:quik:real", route "api", method "post", version 0, cookies
// in this order: "header" (bytes), "ri" (the region value), "h" (the
// routing hash), and "layer_routing_key" (integer, text or bytes) only when
// a key is given.
//
// Origin-shield wrapping: URL "qz://<origin-shield domain>/r", transport
// and version of the inner request, route "api", method "post", cookies:
// the inner request's cookies in their order, then "header".
//
// Routing hash: xxHash64 with seed 0 over the key's bytes (an integer as
// its 8 little-endian bytes, a text as its UTF-8 bytes, bytes as they are);
// without a key over "<host>:<path>" of the target URL.
//
// A gateway domain that does not give exactly the intended URL (it does not
// parse, or it holds "/", "?", "#" or anything else that would move the
// request to another host or path) is refused rather than sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "qzfastobjects/coding.h"
#include "qzfastobjects/frame.h"
#include "qzfastobjects/result.h"

namespace qz {

// The optional layer routing key of an outbound command: an unsigned
// integer, a text or bytes.
using LayerRoutingKey = std::variant<uint64_t, std::string, Bytes>;

uint64_t routing_hash(const LayerRoutingKey& key);
// The key's hash when there is one, else the hash of routing_fallback_text.
uint64_t routing_hash(const std::optional<LayerRoutingKey>& key, const QzUrl& target);
// "<host>:<path>" of the target; an absent host counts as empty.
std::string routing_fallback_text(const QzUrl& target);

struct RelayError {
  enum class Kind : uint8_t {
    RgateUrl,         // "rgate url"
    OriginShieldUrl,  // "origin.shield url"
    SerializeHeader,  // "serialize_header"
  };
  Kind kind = Kind::RgateUrl;
  WireError wire{};  // SerializeHeader: why the inner head did not serialize

  // The texts above.
  std::string display() const;
  // RgateUrl, OriginShieldUrl, SerializeHeader(<WireError variant form>).
  std::string variant_form() const;
  bool operator==(const RelayError&) const = default;
};

// The outer request for the rgate. region is the value of "ri", hash the
// value of "h". Fails with RgateUrl or SerializeHeader.
Result<QzRequest, RelayError> wrap_for_rgate(QzRequest inner, std::string_view rgate_domain, int64_t region,
                                             uint64_t hash, const std::optional<LayerRoutingKey>& key);

// The outer request for the origin-shield layer (its domain as the
// deployment names it, e.g. "*~shield.qz"). Fails with OriginShieldUrl or
// SerializeHeader.
Result<QzRequest, RelayError> wrap_to_qz(QzRequest inner, std::string_view origin_shield_domain);

}  // namespace qz
