// The DNS client: names become socket addresses by one getIp request to a
// DNS node of the network, over the same secure transport as any request.
//
// getIp request: URL "qz://<dns node domain>/getIp?d=<name>", transport
// "qz:quik:real", route "api", method "get", no cookies, version 0, payload
// an STP container (number 0, no compression) holding the name as a
// MessagePack string. A name that would change the URL's meaning (query or
// path separators, "%", whitespace, control bytes) is refused rather than
// sent.
//
// getIp answer: an accepted command (Code 200, Flag true, Text "ok" or
// ending ":ok" or ":200", non-empty Bytes) and an STP or DMP payload whose
// value is a map: "ip" (text of an IPv4 or IPv6 address), "port" (1..65535)
// and "ttl" (seconds, default 60). Keys that are not strings and values of
// other types are ignored; the last usable value of a key wins.
//
// The resolver decides, for one name, whether an answer is already known
// (a socket address literal, the core or custom DNS node, a live cache
// entry) or which DNS node to ask. DnsResolution runs its steps for one
// name against any exchange; DnsLookup puts a RequestExchange under it and
// is stepped like one; resolve_domain waits for it on a node of its own.
// Nothing here reads a clock: time is passed in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "qzfastobjects/frame.h"
#include "qzfastobjects/result.h"
#include "qzfastserver/qz_deploy.h"
#include "qzfastserver/qz_exchange.h"
#include "qzfastserver/qz_node.h"

namespace qz {

inline constexpr size_t kDnsCacheCap = 4096;
inline constexpr uint64_t kMaxDnsTtlSeconds = 3600;
inline constexpr uint64_t kDefaultDnsTtlSeconds = 60;
// A getIp answer is a few dozen bytes; a DNS node that sends more is cut
// off here rather than at the general response cap, so that many lookups
// in flight cannot be made to hold megabytes each.
inline constexpr size_t kMaxGetIpResponseBytes = 64 * 1024;

struct DnsError {
  enum class Kind : uint8_t {
    NoPort,           // "ip literal without port"
    HandshakeFailed,  // "handshake with dns server failed"
    Request,          // "dns request: <SendError>"
    ServerRefused,    // "dns server refused: <command text>"
    BadPayload,       // "bad dns payload: <message>"
  };
  Kind kind = Kind::NoPort;
  SendError send{};           // Request
  std::string text;           // ServerRefused
  const char* message = "";   // BadPayload: a static text

  static DnsError of(Kind k) { return DnsError{k, {}, {}, ""}; }
  static DnsError request(SendError e) { return DnsError{Kind::Request, e, {}, ""}; }
  static DnsError refused(std::string t) { return DnsError{Kind::ServerRefused, {}, std::move(t), ""}; }
  static DnsError bad_payload(const char* m) { return DnsError{Kind::BadPayload, {}, {}, m}; }

  std::string display() const;
  // NoPort, HandshakeFailed, Request(Timeout), ServerRefused("qz:error:404"),
  // BadPayload("missing ip").
  std::string variant_form() const;
  bool operator==(const DnsError& o) const;
};

// An accepted getIp answer.
struct GetIpAnswer {
  SocketAddr addr;
  uint64_t ttl_s = kDefaultDnsTtlSeconds;
};

// The getIp request for name, addressed to the DNS node dns_domain.
// BadPayload "getIp url" when the name holds "&", "#", "?", "/", "%", a
// space or a control byte (below 0x20, or 0x7f), or the URL does not parse.
Result<QzRequest, DnsError> build_getip_request(std::string_view dns_domain, std::string_view name);

// The answer map of a getIp response payload. BadPayload, checked in this
// order: "empty payload" (absent), "payload container" (not a container),
// "unsupported payload container" (neither STP nor DMP), "payload is not a
// map", "missing ip", "invalid ip", "missing port", "port out of range".
// IPv4 text gives an IPv4 address, IPv6 text an IPv6 one (flow 0, scope 0).
Result<GetIpAnswer, DnsError> parse_getip_answer(const std::optional<Bytes>& payload);

// Success when the command accepts a getIp answer; otherwise ServerRefused
// with the command's text form.
Result<void, DnsError> accept_getip_command(const ResponseCommand& c);

// A getIp exchange's outcome as the DNS client sees it: a connect failure is
// HandshakeFailed, a SendError is Request, a response is accepted and
// parsed.
Result<GetIpAnswer, DnsError> getip_outcome(ExchangeResult r);

struct DnsCacheEntry {
  SocketAddr addr;
  Instant expires;
};
using DnsCacheMap = std::unordered_map<std::string, DnsCacheEntry>;

// Stores name -> addr for ttl_s seconds (at most kMaxDnsTtlSeconds); a TTL
// of 0 stores nothing. A new name in a full cache (cap entries) first
// evicts the first entry found that has expired at now, else the first
// entry in the map's order. Returns whether the answer was stored.
bool dns_cache_store(DnsCacheMap& cache, const std::string& name, const SocketAddr& addr, uint64_t ttl_s,
                     Instant now, size_t cap = kDnsCacheCap);

// Which DNS node to send one getIp request to, for which name.
struct DnsAsk {
  std::string node_domain;
  SocketAddr node_addr;
  std::string name;
  bool operator==(const DnsAsk&) const = default;
};

class DnsResolver {
 public:
  // core_dns_domain is also the fallback DNS domain: ordinary names are
  // always asked of the core DNS node.
  DnsResolver(std::string core_dns_domain, SocketAddr core_dns_addr,
              std::optional<std::string> custom_dns_domain = std::nullopt);
  // The deployment's core DNS node.
  static DnsResolver for_deployment(const DepConfig& d, std::optional<std::string> custom_dns_domain);

  using Next = std::variant<SocketAddr, DnsError, DnsAsk>;

  // The resolve steps for name at now: an address known without a request,
  // a failure (NoPort), or the request to make. While the custom DNS node's
  // address is unknown, every other name first asks for it (the Ask names
  // the custom domain); a custom domain that is itself a socket address
  // literal is stored at once.
  Next next(std::string_view name, Instant now);

  // Takes the outcome of ask's exchange: an answer is cached (and, for the
  // custom DNS domain, kept as its address) and its address returned; a
  // failure stores nothing and is returned as is.
  Result<SocketAddr, DnsError> complete(const DnsAsk& ask, const Result<GetIpAnswer, DnsError>& outcome,
                                        Instant now);

  const std::string& core_domain() const { return core_domain_; }
  const SocketAddr& core_addr() const { return core_addr_; }
  const std::string& fallback_domain() const { return fallback_domain_; }
  const std::optional<std::string>& custom_domain() const { return custom_domain_; }
  const std::optional<SocketAddr>& custom_addr() const { return custom_addr_; }
  void set_custom_addr(const SocketAddr& a) { custom_addr_ = a; }
  // Whether the custom DNS domain is set and its address still unknown.
  bool custom_unknown() const { return custom_domain_ && !custom_addr_; }
  const DnsCacheMap& cache() const { return cache_; }

 private:
  std::string core_domain_;
  SocketAddr core_addr_;
  std::string fallback_domain_;
  std::optional<std::string> custom_domain_;
  std::optional<SocketAddr> custom_addr_;
  DnsCacheMap cache_;
};

// The resolve steps for one name against any exchange: next() says what to
// ask (or that the result is there), complete() takes the exchange's
// outcome. At most two asks: the custom DNS domain, then the name.
class DnsResolution {
 public:
  DnsResolution(DnsResolver& resolver, std::string name) : resolver_(&resolver), name_(std::move(name)) {}

  // The request to make now, or null once the result is there.
  const DnsAsk* next(Instant now);
  // The outcome of the exchange for the ask next() returned.
  void complete(const Result<GetIpAnswer, DnsError>& outcome, Instant now);

  bool done() const { return result_.has_value(); }
  // Done only.
  const Result<SocketAddr, DnsError>& result() const { return *result_; }
  // The TTL of the answer that ended it; none when no request was needed.
  std::optional<uint64_t> ttl() const { return ttl_; }
  const std::string& name() const { return name_; }

 private:
  DnsResolver* resolver_;
  std::string name_;
  std::optional<DnsAsk> ask_;
  std::optional<Result<SocketAddr, DnsError>> result_;
  std::optional<uint64_t> ttl_;
};

// One non-blocking lookup through an endpoint: the resolution's asks run
// as getIp exchanges, each with a connect plan for the DNS node (type 2, no
// KDC key) and a deadline of per_exchange after it starts. Stepped like a
// RequestExchange by the endpoint's owner.
class DnsLookup {
 public:
  DnsLookup(DnsResolver& resolver, std::string name, Duration per_exchange);

  // Advances as far as the endpoint allows at now; true once done.
  bool step(Endpoint& ep, uint64_t unix_seconds, Instant now);
  bool done() const { return res_.done(); }
  // The latest instant at which step must run again if nothing arrives.
  Instant wake_at() const;
  // Done only.
  const Result<SocketAddr, DnsError>& result() const { return res_.result(); }
  std::optional<uint64_t> ttl() const { return res_.ttl(); }
  const std::string& name() const { return res_.name(); }

 private:
  DnsResolution res_;
  Duration per_exchange_;
  std::unique_ptr<RequestExchange> ex_;
};

// Resolves name through node, waiting in the kernel between steps; each
// getIp exchange has per_exchange to complete. May fill the cache and learn
// the custom DNS node's address.
Result<SocketAddr, DnsError> resolve_domain(DnsResolver& resolver, Node& node, std::string_view name,
                                            Duration per_exchange);

}  // namespace qz
