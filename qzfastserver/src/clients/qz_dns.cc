// getIp request and answer, the resolver's steps, the lookup over an
// endpoint and its blocking form.
#include "qzfastserver/qz_dns.h"

#include <arpa/inet.h>

namespace qz {

namespace {

// Bare names used by variant_form for kinds that carry no detail. A value outside the enum gives
// "Unknown".
const char* kind_name(DnsError::Kind k) {
  switch (k) {
    case DnsError::Kind::NoPort: return "NoPort";
    case DnsError::Kind::HandshakeFailed: return "HandshakeFailed";
    case DnsError::Kind::Request: return "Request";
    case DnsError::Kind::ServerRefused: return "ServerRefused";
    case DnsError::Kind::BadPayload: return "BadPayload";
  }
  return "Unknown";
}

// Bytes that would end the query value or change the URL's path, query or
// fragment, or that no name holds.
bool unsafe_in_url(unsigned char c) {
  // Checked byte by byte, so bytes at or above 0x80 pass.
  return c < 0x20 || c == 0x7f || c == ' ' || c == '&' || c == '#' || c == '?' || c == '/' || c == '%';
}

// The whole text as an IPv4 or IPv6 address (no brackets, no scope).
std::optional<SocketAddr> parse_bare_ip(const std::string& text) {
  // inet_pton must consume the whole string, so a trailing space, a port, brackets or a %scope
  // suffix all fail. IPv4 is tried first. The sockaddr is zeroed, so port, flow info and scope
  // start at 0.
  sockaddr_in v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    return SocketAddr::from_v4(v4);
  }
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    return SocketAddr::from_v6(v6);
  }
  return std::nullopt;
}

}  // namespace

std::string DnsError::display() const {
  switch (kind) {
    case Kind::NoPort: return "ip literal without port";
    case Kind::HandshakeFailed: return "handshake with dns server failed";
    case Kind::Request: return "dns request: " + send.display();
    case Kind::ServerRefused: return "dns server refused: " + text;
    case Kind::BadPayload: return std::string("bad dns payload: ") + message;
  }
  return "unknown dns error";
}

std::string DnsError::variant_form() const {
  switch (kind) {
    case Kind::Request: return "Request(" + send.variant_form() + ")";
    case Kind::ServerRefused: return "ServerRefused(\"" + text + "\")";
    case Kind::BadPayload: return std::string("BadPayload(\"") + message + "\")";
    default: return kind_name(kind);
  }
}

// Only the detail belonging to the kind is compared. BadPayload texts are compared by content
// through string_view, not by where they are stored.
bool DnsError::operator==(const DnsError& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::Request: return send == o.send;
    case Kind::ServerRefused: return text == o.text;
    case Kind::BadPayload: return std::string_view(message) == o.message;
    default: return true;
  }
}

// The URL is built by plain concatenation with no escaping, so the byte check is what keeps the
// name inside the d= value. Without it, "a&d=evil.example" would add a second query pair. Any
// refused byte, or a domain that parse_url rejects, gives BadPayload("getIp url").
Result<QzRequest, DnsError> build_getip_request(std::string_view dns_domain, std::string_view name) {
  for (unsigned char c : name)
    if (unsafe_in_url(c)) return DnsError::bad_payload("getIp url");
  QzRequest req;
  std::string text = "qz://";
  text.append(dns_domain).append("/getIp?d=").append(name);
  if (!parse_url(text, req.url)) return DnsError::bad_payload("getIp url");
  req.transport = "qz:quik:real";
  req.route = "api";
  req.method = "get";
  req.version = 0;
  // The name also travels as the payload, a string value in an Stp container.
  req.payload = TempDataObject{Stp{MsgValue::str(std::string(name)), 0, Compression{}}};
  return req;
}

// Decodes the container, accepts Stp or Dmp, and requires a map value. Checks then run in a fixed
// order: missing ip, invalid ip, missing port, port range. So a map holding only port 0 reports
// "missing ip".
Result<GetIpAnswer, DnsError> parse_getip_answer(const std::optional<Bytes>& payload) {
  if (!payload) return DnsError::bad_payload("empty payload");
  auto obj = decode_object(*payload);
  if (!obj) return DnsError::bad_payload("payload container");
  const MsgValue* value = nullptr;
  if (const Stp* s = std::get_if<Stp>(&*obj)) value = &s->value;
  else if (const Dmp* d = std::get_if<Dmp>(&*obj)) value = &d->value;
  else return DnsError::bad_payload("unsupported payload container");
  if (!value->is(MsgValue::Type::Map)) return DnsError::bad_payload("payload is not a map");

  // ip points into the decoded object, which lives until return. A later usable value overwrites
  // an earlier one. A value of the wrong type, or a negative integer, is skipped and leaves the
  // earlier value in place. Non-string keys are ignored.
  const std::string* ip = nullptr;
  std::optional<uint64_t> port;
  // The ttl is returned unclamped; limits apply only when it is cached.
  uint64_t ttl = kDefaultDnsTtlSeconds;
  for (const MsgPair& p : value->as_map()) {
    if (!p.key.is(MsgValue::Type::Str)) continue;
    const std::string& k = p.key.as_str();
    if (k == "ip") {
      if (p.value.is(MsgValue::Type::Str)) ip = &p.value.as_str();
    } else if (k == "port") {
      if (auto v = non_negative_int(p.value)) port = v;
    } else if (k == "ttl") {
      if (auto v = non_negative_int(p.value)) ttl = *v;
    }
  }
  if (!ip) return DnsError::bad_payload("missing ip");
  std::optional<SocketAddr> addr = parse_bare_ip(*ip);
  // inet_pton stops at a NUL; the text must be the address and nothing else.
  if (!addr || ip->find('\0') != std::string::npos) return DnsError::bad_payload("invalid ip");
  if (!port) return DnsError::bad_payload("missing port");
  // port is 64-bit, so a huge unsigned value is range-checked rather than truncated. 0 and 65536
  // are refused; 1 to 65535 pass.
  if (*port < 1 || *port > 65535) return DnsError::bad_payload("port out of range");
  addr->set_port(static_cast<uint16_t>(*port));
  return GetIpAnswer{*addr, ttl};
}

// A Code must be exactly 200 and a Flag true. Text must be "ok" or end in ":ok" or ":200", matched
// case-sensitively, so "OK" and "x:2000" fail. Bytes pass when non-empty. A refusal carries
// command_text of the command, such as "qz:error:404" for code 404.
Result<void, DnsError> accept_getip_command(const ResponseCommand& c) {
  using K = ResponseCommand::Kind;
  bool ok = false;
  switch (c.kind) {
    case K::Code: ok = c.code == 200; break;
    case K::Flag: ok = c.flag; break;
    case K::Text: ok = c.text == "ok" || c.text.ends_with(":ok") || c.text.ends_with(":200"); break;
    case K::Bytes: ok = !c.bytes.empty(); break;
  }
  if (ok) return {};
  return DnsError::refused(command_text(c));
}

// Any ConnectError, whatever its kind, becomes HandshakeFailed; other failures keep their
// SendError inside Request. The command is judged before the payload, so a 404 carrying a valid
// answer is still refused.
Result<GetIpAnswer, DnsError> getip_outcome(ExchangeResult r) {
  if (!r) {
    if (std::holds_alternative<ConnectError>(r.error())) return DnsError::of(DnsError::Kind::HandshakeFailed);
    return DnsError::request(std::get<SendError>(r.error()));
  }
  const QzResponse& resp = *r;
  if (auto accepted = accept_getip_command(resp.command); !accepted) return accepted.error();
  // A response with neither bytes nor an object leaves payload empty, which reads as "empty
  // payload".
  std::optional<Bytes> payload;
  if (const Bytes* b = std::get_if<Bytes>(&resp.payload)) {
    payload = *b;
  } else if (const TempDataObject* o = std::get_if<TempDataObject>(&resp.payload)) {
    // Decoded responses carry raw bytes; an object is judged by its bytes.
    auto bytes = encode_object(*o);
    if (!bytes) return DnsError::bad_payload("payload container");
    payload = std::move(*bytes);
  }
  return parse_getip_answer(payload);
}

// Returns whether the name is now cached. A ttl of 0 stores nothing. Longer ttls are capped at
// kMaxDnsTtlSeconds: with a cap of 3600, a ttl of 86400 expires at now + 3600s.
bool dns_cache_store(DnsCacheMap& cache, const std::string& name, const SocketAddr& addr, uint64_t ttl_s,
                     Instant now, size_t cap) {
  if (ttl_s == 0) return false;
  const Instant expires = now + std::chrono::seconds(std::min(ttl_s, kMaxDnsTtlSeconds));
  // A known name is replaced in place even when the map is full, since no entry is added.
  if (auto it = cache.find(name); it != cache.end()) {
    it->second = DnsCacheEntry{addr, expires};
    return true;
  }
  // With cap 0, only names already present can be refreshed.
  if (cap == 0) return false;
  // When full, the first entry in the map's iteration order with expires <= now is evicted, else
  // the one at begin(). So the size never passes cap, and an entry expiring exactly now counts as
  // stale, as in next.
  if (cache.size() >= cap) {
    auto victim = cache.begin();
    for (auto it = cache.begin(); it != cache.end(); ++it)
      if (it->second.expires <= now) {
        victim = it;
        break;
      }
    cache.erase(victim);
  }
  cache.emplace(name, DnsCacheEntry{addr, expires});
  return true;
}

// core_domain_ and fallback_domain_ both start as the core DNS domain. custom_addr_ starts empty
// and is learnt later or set through set_custom_addr.
DnsResolver::DnsResolver(std::string core_dns_domain, SocketAddr core_dns_addr,
                         std::optional<std::string> custom_dns_domain)
    : core_domain_(core_dns_domain),
      core_addr_(core_dns_addr),
      fallback_domain_(std::move(core_dns_domain)),
      custom_domain_(std::move(custom_dns_domain)) {}

DnsResolver DnsResolver::for_deployment(const DepConfig& d, std::optional<std::string> custom_dns_domain) {
  return DnsResolver(d.core_dns_domain, d.core_dns_addr, std::move(custom_dns_domain));
}

// Plans one step for name: an address, an error, or a DnsAsk to send. Literal socket addresses and
// the core domain need no request. A bare IP is refused with NoPort because it carries no port.
DnsResolver::Next DnsResolver::next(std::string_view name, Instant now) {
  if (auto a = SocketAddr::parse(name)) return *a;
  const std::string text(name);
  if (parse_bare_ip(text)) return DnsError::of(DnsError::Kind::NoPort);
  if (text == core_domain_) return core_addr_;
  if (custom_domain_ && custom_addr_ && text == *custom_domain_) return *custom_addr_;
  // A cache entry answers only while now is strictly before its expiry.
  if (auto it = cache_.find(text); it != cache_.end() && now < it->second.expires) return it->second.addr;
  // While the custom domain's address is unknown, that domain is resolved first by recursing on
  // it; the text check stops the recursion on itself. An address from a literal or the cache is
  // kept at once. Otherwise the ask for the custom domain, sent to the fallback node, or its error
  // is returned in place of the caller's name.
  if (custom_unknown() && text != *custom_domain_) {
    Next custom = next(*custom_domain_, now);
    if (!std::holds_alternative<SocketAddr>(custom)) return custom;
    custom_addr_ = std::get<SocketAddr>(custom);
  }
  // System names go to the custom node only once its address is known. Without a custom domain
  // they fall through to the core.
  if (is_system_domain(text) && custom_domain_ && custom_addr_) return DnsAsk{*custom_domain_, *custom_addr_, text};
  // Ordinary names go to the fallback DNS domain, which is the core node.
  return DnsAsk{fallback_domain_, core_addr_, text};
}

// A failed outcome is passed back without touching the cache or custom_addr_. On success the
// answer is cached under the asked name. If it answered the custom domain while that address was
// unknown, it also becomes custom_addr_.
Result<SocketAddr, DnsError> DnsResolver::complete(const DnsAsk& ask, const Result<GetIpAnswer, DnsError>& outcome,
                                                   Instant now) {
  if (!outcome) return outcome.error();
  dns_cache_store(cache_, ask.name, outcome->addr, outcome->ttl_s, now);
  if (custom_unknown() && ask.name == *custom_domain_) custom_addr_ = outcome->addr;
  return outcome->addr;
}

// Returns null once a result exists. While an ask is pending it returns that same ask, so a caller
// may poll. The pointer is into ask_ and stays valid until complete clears it.
const DnsAsk* DnsResolution::next(Instant now) {
  if (result_) return nullptr;
  if (ask_) return &*ask_;
  DnsResolver::Next n = resolver_->next(name_, now);
  if (auto* a = std::get_if<SocketAddr>(&n)) {
    result_.emplace(*a);
    return nullptr;
  }
  if (auto* e = std::get_if<DnsError>(&n)) {
    result_.emplace(std::move(*e));
    return nullptr;
  }
  ask_ = std::move(std::get<DnsAsk>(n));
  return &*ask_;
}

// Ignored without a pending ask or after a result. An answer for the original name ends the
// resolution with its address and ttl. An answer for the custom-domain step only clears the ask,
// so the next call to next plans the original name again with the learnt address. Any error ends
// the resolution with that error.
void DnsResolution::complete(const Result<GetIpAnswer, DnsError>& outcome, Instant now) {
  if (!ask_ || result_) return;
  Result<SocketAddr, DnsError> r = resolver_->complete(*ask_, outcome, now);
  const bool last = ask_->name == name_;
  ask_.reset();
  if (!r) {
    result_.emplace(r.error());
  } else if (last) {
    ttl_ = outcome->ttl_s;
    result_.emplace(*r);
  } else if (!resolver_->custom_addr()) {
    // The custom node's answer was not kept: asking again would loop.
    result_.emplace(DnsError::bad_payload("custom dns address"));
  }
}

DnsLookup::DnsLookup(DnsResolver& resolver, std::string name, Duration per_exchange)
    : res_(resolver, std::move(name)), per_exchange_(per_exchange) {}

// Drives the resolution as far as one call allows. After each finished exchange the next ask
// starts at once, so a two-step lookup can end in a single call. Returns false while an exchange
// is still waiting.
bool DnsLookup::step(Endpoint& ep, uint64_t unix_seconds, Instant now) {
  while (!res_.done()) {
    if (!ex_) {
      const DnsAsk* ask = res_.next(now);
      if (!ask) break;
      auto req = build_getip_request(ask->node_domain, ask->name);
      // A name that cannot form a request ends the resolution with BadPayload, and nothing is
      // sent.
      if (!req) {
        res_.complete(req.error(), now);
        continue;
      }
      // Each exchange gets its own deadline, used for both connect and exchange. So a lookup with
      // a custom-domain step can take up to twice per_exchange.
      const Instant deadline = now + per_exchange_;
      ExchangeOptions opts;
      opts.connect = ConnectPlan{ask->node_domain, std::nullopt, deadline};
      opts.response_cap = kMaxGetIpResponseBytes;
      ex_ = std::make_unique<RequestExchange>(ask->node_addr, *req, deadline, std::move(opts));
    }
    if (ex_->step(ep, unix_seconds, now) != RequestExchange::Phase::Done) break;
    ExchangeResult r = ex_->take_result();
    // The exchange is dropped before complete, so the loop can build a new one for the next ask.
    ex_.reset();
    res_.complete(getip_outcome(std::move(r)), now);
  }
  return res_.done();
}

Instant DnsLookup::wake_at() const {
  if (ex_) return ex_->wake_at();
  // Not started yet (or done): step at once.
  return Instant::min();
}

// The lookup lives in this frame and both lambdas capture it by reference. Its result is read
// after run_blocking returns.
Result<SocketAddr, DnsError> resolve_domain(DnsResolver& resolver, Node& node, std::string_view name,
                                            Duration per_exchange) {
  DnsLookup lookup(resolver, std::string(name), per_exchange);
  run_blocking(
      node, [&](Endpoint& ep, uint64_t unix_seconds, Instant now) { return lookup.step(ep, unix_seconds, now); },
      [&] { return lookup.wake_at(); });
  return lookup.result();
}

}  // namespace qz
