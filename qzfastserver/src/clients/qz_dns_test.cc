// The DNS client: request building (and the names it refuses), answer
// parsing with every failure text, the acceptance rule, the cache rules,
// the resolve steps against a fake exchange, and lookups over loopback
// against a DNS node that answers from a table and one that misbehaves.
#include "qzfastserver/qz_dns.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "dns_test_node.h"
#include "node_test_util.h"

namespace qz {
namespace {

using namespace std::chrono_literals;
using namespace qz::testing;

// A fixed instant well past the clock's zero. Cache expiries computed from it are exact, and
// values like kNow + ttl - 1ns need no real clock.
constexpr Instant kNow = Instant{} + std::chrono::hours(1000);

// Dereferences the parse, so use it only for texts that are socket addresses.
SocketAddr addr(const char* text) { return *SocketAddr::parse(text); }

// Kinds with no detail print just their name in variant form. Request nests the SendError's own
// display and variant forms.
TEST(DnsError, DisplayAndVariantForms) {
  using K = DnsError::Kind;
  struct Case {
    DnsError e;
    const char* display;
    const char* variant;
  } cases[] = {
      {DnsError::of(K::NoPort), "ip literal without port", "NoPort"},
      {DnsError::of(K::HandshakeFailed), "handshake with dns server failed", "HandshakeFailed"},
      {DnsError::request(SendError::of(SendError::Kind::Timeout)), "dns request: request deadline exceeded",
       "Request(Timeout)"},
      {DnsError::request(SendError::of_wire(WireError::truncated())), "dns request: wire: truncated wire buffer",
       "Request(Wire(Truncated))"},
      {DnsError::refused("qz:error:404"), "dns server refused: qz:error:404", "ServerRefused(\"qz:error:404\")"},
      {DnsError::bad_payload("missing ip"), "bad dns payload: missing ip", "BadPayload(\"missing ip\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.display(), c.display);
    EXPECT_EQ(c.e.variant_form(), c.variant);
  }
}

// Names free of the refused bytes, including '=', ':', '~' and digits only, must go out verbatim.
// The URL text equals the concatenation, and it parses back to host core~dns.qz, path /getIp and a
// single d query pair.
TEST(GetIpRequest, OrdinaryNamesTravelUnchanged) {
  for (const std::string name : {"b.example", "node~example", "a.b~c.qz", "x-y_z~1", "name=with:colon", "12"}) {
    SCOPED_TRACE(name);
    auto req = build_getip_request("core~dns.qz", name);
    ASSERT_TRUE(req) << req.error().display();
    EXPECT_EQ(req->transport, "qz:quik:real");
    EXPECT_EQ(req->route, "api");
    EXPECT_EQ(req->method, "get");
    EXPECT_TRUE(req->cookies.empty());
    EXPECT_EQ(req->version, 0);
    const TempDataObject& obj = std::get<TempDataObject>(req->payload);
    EXPECT_EQ(std::get<Stp>(obj), (Stp{str(name), 0, Compression{}}));

    // The URL text on the wire is exactly the concatenation.
    const std::string url = "qz://core~dns.qz/getIp?d=" + name;
    EXPECT_EQ(render_url(req->url), url);
    Bytes wire = *serialize_request(*req);
    // Finding the URL in the raw serialized bytes shows nothing was escaped on the way out.
    EXPECT_NE(std::string(wire.begin(), wire.end()).find(url), std::string::npos);
    auto back = deserialize_request(wire);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->url.host, "core~dns.qz");
    EXPECT_EQ(back->url.path, "/getIp");
    ASSERT_EQ(back->url.query.size(), 1u);
    EXPECT_EQ(back->url.query[0].first, "d");
  }
}

// A name that would rewrite the query or path is refused, not sent.
TEST(GetIpRequest, RefusesNamesThatWouldChangeTheUrl) {
  // Each name holds at least one byte that unsafe_in_url refuses. The NUL case is built with an
  // explicit length, since a plain literal would end at the NUL.
  const std::string names[] = {
      "a&d=evil.example", "a#frag", "a?x=1", "a/../admin", "a%26b", "a b", "a\tb", "a\nb", "a\rb",
      std::string("a\0b", 3), "a\x1f", "a\x7f", "&",
  };
  for (const std::string& n : names) {
    auto req = build_getip_request("core~dns.qz", n);
    ASSERT_FALSE(req) << n;
    EXPECT_EQ(req.error(), DnsError::bad_payload("getIp url")) << n;
  }
  // A DNS node domain that makes no URL.
  auto bad = build_getip_request("", "b.example");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), DnsError::bad_payload("getIp url"));
}

// Each failure text is reached by its own case, in the order parse_getip_answer checks: container,
// type, map, ip presence, ip form, port presence, port range.
TEST(GetIpAnswer, ParsesAndRefusesWithEveryText) {
  // 2^63 does not fit a signed 64-bit integer, so these cases need an unsigned value. As a port it
  // is read and refused by range; as a ttl it comes back unchanged.
  const uint64_t big = uint64_t{1} << 63;
  // Defaults describe a success. want_ttl 60 is what an answer without a ttl key yields, as the
  // dmp case shows.
  struct Case {
    const char* name;
    std::optional<Bytes> payload;
    const char* error;  // nullptr: success
    const char* want_addr = "";
    uint64_t want_ttl = 60;
  } cases[] = {
      {"absent", std::nullopt, "empty payload"},
      {"no bytes", Bytes{}, "payload container"},
      {"one byte", Bytes{0x00}, "payload container"},
      {"unknown type code", Bytes{0x00, 0x09, 0x00}, "payload container"},
      {"truncated stp", [] { Bytes b = ip_port("::1", 443); b.resize(b.size() - 1); return b; }(),
       "payload container"},
      {"itp", *encode_object(TempDataObject{Itp{2, std::nullopt, 0, Compression{}, Bytes{1, 2}}}),
       "unsupported payload container"},
      {"array", stp_bytes(MsgValue::array({str("ip"), str("::1")})), "payload is not a map"},
      {"string", stp_bytes(str("1.2.3.4")), "payload is not a map"},
      {"v6 with port", ip_port("::1", 443), nullptr, "[::1]:443", 60},
      {"v4 with port and ttl", ip_port("1.2.3.4", 65535, 5), nullptr, "1.2.3.4:65535", 5},
      {"dmp", *encode_object(TempDataObject{Dmp{1, "M", 0, answer_map({{str("ip"), str("1.2.3.4")},
                                                                         {str("port"), MsgValue::integer(1)}}),
                                                Compression{}}}),
       nullptr, "1.2.3.4:1", 60},
      {"uint port is read", stp_bytes(answer_map({{str("ip"), str("1.2.3.4")},
                                                  {str("port"), MsgValue::unsigned_integer(big)}})),
       "port out of range"},
      {"port 0", ip_port("1.2.3.4", 0), "port out of range"},
      {"port 65536", ip_port("1.2.3.4", 65536), "port out of range"},
      {"negative port ignored", ip_port("1.2.3.4", -1), "missing port"},
      {"no port", stp_bytes(answer_map({{str("ip"), str("1.2.3.4")}})), "missing port"},
      {"port as text", stp_bytes(answer_map({{str("ip"), str("1.2.3.4")}, {str("port"), str("80")}})),
       "missing port"},
      {"ip as bytes", stp_bytes(answer_map({{str("ip"), MsgValue::bin(Bytes{1, 2, 3, 4})},
                                            {str("port"), MsgValue::integer(80)}})),
       "missing ip"},
      {"empty map", stp_bytes(answer_map({})), "missing ip"},
      {"missing ip checked before port", stp_bytes(answer_map({{str("port"), MsgValue::integer(0)}})),
       "missing ip"},
      {"invalid ip checked before port", stp_bytes(answer_map({{str("ip"), str("1.2.3")}})), "invalid ip"},
      {"ip with port", ip_port("1.2.3.4:80", 80), "invalid ip"},
      {"bracketed v6", ip_port("[::1]", 80), "invalid ip"},
      {"trailing space", ip_port("1.2.3.4 ", 80), "invalid ip"},
      {"scoped v6", ip_port("fe80::1%lo", 80), "invalid ip"},
      {"name", ip_port("b.example", 80), "invalid ip"},
      {"embedded nul", ip_port(std::string("1.2.3.4\0x", 9), 80), "invalid ip"},
      {"last usable value wins",
       stp_bytes(answer_map({{str("ip"), str("9.9.9.9")},
                             {str("ip"), MsgValue::integer(5)},
                             {str("port"), MsgValue::integer(1)},
                             {str("port"), MsgValue::integer(2)},
                             {MsgValue::integer(1), str("ignored")},
                             {str("ttl"), MsgValue::integer(7)},
                             {str("ttl"), MsgValue::integer(-3)}})),
       nullptr, "9.9.9.9:2", 7},
      {"ttl 0", ip_port("1.2.3.4", 80, 0), nullptr, "1.2.3.4:80", 0},
      {"ttl as uint", stp_bytes(answer_map({{str("ip"), str("1.2.3.4")},
                                            {str("port"), MsgValue::integer(80)},
                                            {str("ttl"), MsgValue::unsigned_integer(big)}})),
       nullptr, "1.2.3.4:80", big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse_getip_answer(c.payload);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), DnsError::bad_payload(c.error)) << r.error().display();
    } else {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->addr, addr(c.want_addr)) << r->addr.to_string();
      EXPECT_EQ(r->ttl_s, c.want_ttl);
    }
  }
  // IPv6 answers carry no flow label or scope.
  auto v6 = parse_getip_answer(ip_port("2001:db8::7", 9));
  ASSERT_TRUE(v6);
  // A v6 text stays IPv6 rather than being narrowed.
  EXPECT_FALSE(v6->addr.is_v4());
  EXPECT_EQ(v6->addr.to_v6().sin6_flowinfo, 0u);
  EXPECT_EQ(v6->addr.to_v6().sin6_scope_id, 0u);
}

// Hostile bytes: every truncation of a valid answer is refused, and every
// single-byte change either still parses or is refused with a known text.
TEST(GetIpAnswer, TruncationsAndMutations) {
  const Bytes good = ip_port("2001:db8::7", 443, 30);
  const std::set<std::string> texts = {"payload container", "unsupported payload container", "payload is not a map",
                                       "missing ip", "invalid ip", "missing port", "port out of range"};
  // n starts at 0, so the empty payload is covered too; no proper prefix may parse.
  for (size_t n = 0; n < good.size(); ++n) {
    auto r = parse_getip_answer(Bytes(good.begin(), good.begin() + n));
    ASSERT_FALSE(r) << n;
    EXPECT_TRUE(texts.count(r.error().message)) << n << ": " << r.error().display();
  }
  for (size_t i = 0; i < good.size(); ++i) {
    // A mutated payload may still parse to some answer. Only failures are checked, and each must
    // carry one of the known texts rather than some other error.
    for (uint8_t v : {0x00, 0x01, 0x7f, 0x80, 0xc1, 0xd9, 0xdf, 0xff}) {
      Bytes b = good;
      b[i] = v;
      auto r = parse_getip_answer(b);
      if (!r) {
        EXPECT_TRUE(texts.count(r.error().message)) << i << ": " << r.error().display();
      }
    }
  }
}

// Acceptance is exact. Text is matched case-sensitively and by suffix, so "OK", "okay" and
// "x:2000" fail while ":200" alone passes. Each refusal carries command_text of the command:
// "qz:error:<code>" for codes, "qz:error:false" for a false flag, the text itself, and "" for
// empty bytes.
TEST(GetIpAnswer, AcceptanceOfTheCommand) {
  using RC = ResponseCommand;
  struct Case {
    RC command;
    const char* refused;  // nullptr: accepted
  } cases[] = {
      {RC::of_code(200), nullptr},
      {RC::of_code(404), "qz:error:404"},
      {RC::of_code(201), "qz:error:201"},
      {RC::of_flag(true), nullptr},
      {RC::of_flag(false), "qz:error:false"},
      {RC::of_text("ok"), nullptr},
      {RC::of_text("qz:dns:ok"), nullptr},
      {RC::of_text(":200"), nullptr},
      {RC::of_text("OK"), "OK"},
      {RC::of_text("okay"), "okay"},
      {RC::of_text("x:2000"), "x:2000"},
      {RC::of_text(""), ""},
      {RC::of_bytes(Bytes{'h', 'i'}), nullptr},
      {RC::of_bytes(Bytes{}), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(command_text(c.command));
    auto r = accept_getip_command(c.command);
    if (!c.refused) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), DnsError::refused(c.refused));
    }
  }
}

// Any ConnectError maps to HandshakeFailed and a SendError to Request. A 404 with a valid payload
// is refused before the payload is read. No payload reads as empty. An already-decoded object is
// re-encoded and parsed like raw bytes.
TEST(GetIpAnswer, ExchangeOutcomes) {
  auto ok = [](ResponseCommand cmd, Payload p) {
    QzResponse r;
    r.command = std::move(cmd);
    r.payload = std::move(p);
    return ExchangeResult(std::move(r));
  };
  struct Case {
    const char* name;
    ExchangeResult outcome;
    std::optional<DnsError> want;  // none: the answer [::1]:443
  };
  std::vector<Case> cases;
  cases.push_back({"handshake timeout", ExchangeError{ConnectError::HandshakeTimeout},
                   DnsError::of(DnsError::Kind::HandshakeFailed)});
  cases.push_back({"occupied", ExchangeError{ConnectError::Occupied}, DnsError::of(DnsError::Kind::HandshakeFailed)});
  cases.push_back({"timeout", ExchangeError{SendError::of(SendError::Kind::Timeout)},
                   DnsError::request(SendError::of(SendError::Kind::Timeout))});
  cases.push_back({"code 404", ok(ResponseCommand::of_code(404), ip_port("::1", 443)), DnsError::refused("qz:error:404")});
  cases.push_back({"no payload", ok(ResponseCommand::of_code(200), std::monostate{}),
                   DnsError::bad_payload("empty payload")});
  cases.push_back({"raw bytes", ok(ResponseCommand::of_code(200), ip_port("::1", 443)), std::nullopt});
  cases.push_back({"object", ok(ResponseCommand::of_text("ok"), *decode_object(ip_port("::1", 443))), std::nullopt});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = getip_outcome(std::move(c.outcome));
    if (c.want) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.want) << r.error().variant_form();
    } else {
      ASSERT_TRUE(r) << r.error().variant_form();
      EXPECT_EQ(r->addr, addr("[::1]:443"));
    }
  }
}

TEST(DnsCache, TtlAndEviction) {
  const SocketAddr a = addr("192.0.2.1:1"), b = addr("192.0.2.2:2");
  DnsCacheMap cache;
  // A ttl of 0 is refused and leaves the map untouched.
  EXPECT_FALSE(dns_cache_store(cache, "zero", a, 0, kNow));
  EXPECT_TRUE(cache.empty());
  ASSERT_TRUE(dns_cache_store(cache, "day", a, 86400, kNow));
  // 86400 is capped, so the entry expires one hour after kNow.
  EXPECT_EQ(cache.at("day").expires, kNow + 3600s);
  // Storing a known name replaces both the address and the expiry, even with a shorter one.
  ASSERT_TRUE(dns_cache_store(cache, "day", b, 5, kNow));  // replaced
  EXPECT_EQ(cache.at("day").addr, b);
  EXPECT_EQ(cache.at("day").expires, kNow + 5s);

  // Full: an expired entry goes first, wherever it sits.
  cache.clear();
  // Fills to the cap with one short-lived entry in the middle, which needs kDnsCacheCap above
  // 1234. At kNow + 2s only n1234 has expired, so it is evicted whatever its place in the map.
  for (size_t i = 0; i < kDnsCacheCap; ++i)
    ASSERT_TRUE(dns_cache_store(cache, "n" + std::to_string(i), a, i == 1234 ? 1 : 60, kNow));
  ASSERT_EQ(cache.size(), kDnsCacheCap);
  ASSERT_TRUE(dns_cache_store(cache, "new", b, 60, kNow + 2s));
  EXPECT_EQ(cache.size(), kDnsCacheCap);
  EXPECT_FALSE(cache.count("n1234"));
  EXPECT_TRUE(cache.count("new"));

  // Full and all live: one entry makes room; a known name replaces in place.
  DnsCacheMap before = cache;
  ASSERT_TRUE(dns_cache_store(cache, "newer", b, 60, kNow + 2s));
  EXPECT_EQ(cache.size(), kDnsCacheCap);
  size_t gone = 0;
  for (const auto& [name, e] : before) gone += !cache.count(name);
  EXPECT_EQ(gone, 1u);
  // Storing a name already present while full evicts nothing.
  ASSERT_TRUE(dns_cache_store(cache, "newer", a, 60, kNow + 2s));
  EXPECT_EQ(cache.size(), kDnsCacheCap);
  EXPECT_EQ(cache.at("newer").addr, a);
}

// A fake exchange: answers by (node domain, name); records every ask.
struct FakeDns {
  // Keyed by (node domain, name), so one name can answer differently per node.
  std::map<std::pair<std::string, std::string>, Result<GetIpAnswer, DnsError>> table;
  std::vector<DnsAsk> asks;

  void answer(const std::string& node, const std::string& name, const char* a, uint64_t ttl = 60) {
    table.insert_or_assign({node, name}, Result<GetIpAnswer, DnsError>(GetIpAnswer{addr(a), ttl}));
  }
  void fail(const std::string& node, const std::string& name, DnsError e) {
    table.insert_or_assign({node, name}, Result<GetIpAnswer, DnsError>(std::move(e)));
  }

  // Drives a DnsResolution the way DnsLookup does, but answers from the table. Pairs missing from
  // it are refused with qz:error:404.
  Result<SocketAddr, DnsError> resolve(DnsResolver& r, const std::string& name, Instant now = kNow) {
    DnsResolution res(r, name);
    int guard = 0;
    while (const DnsAsk* ask = res.next(now)) {
      // More than four asks means the resolution loops, so the test fails rather than hanging.
      if (++guard > 4) {
        ADD_FAILURE() << "resolution does not end";
        break;
      }
      asks.push_back(*ask);
      auto it = table.find({ask->node_domain, ask->name});
      res.complete(it != table.end() ? it->second : Result<GetIpAnswer, DnsError>(DnsError::refused("qz:error:404")),
                   now);
    }
    // done() is false here only when the guard stopped the loop, which has already failed the
    // test.
    return res.done() ? res.result() : Result<SocketAddr, DnsError>(DnsError::of(DnsError::Kind::NoPort));
  }
};

const std::string kCore = "core~dns.qz";
const SocketAddr kCoreAddr = *SocketAddr::parse("192.0.2.53:4053");
const std::string kCustom = "alt~resolver";
const SocketAddr kCustomAddr = *SocketAddr::parse("198.51.100.53:53");

// Every resolve step, with and without a custom DNS node.
TEST(DnsResolver, Steps) {
  // None has no custom domain. Known sets the custom address beforehand. Unknown gives the custom
  // domain, but its address must be learnt from the core node.
  enum class Custom { None, Known, Unknown };
  struct Case {
    const char* name;
    Custom custom;
    std::string query;
    std::optional<std::string> want_addr;  // none: want_error
    std::optional<DnsError> want_error;
    std::vector<std::pair<std::string, std::string>> want_asks;  // (node domain, name)
  };
  // Literals, the core domain and a known custom domain are answered with no ask. System names go
  // to the custom node only when one exists. With Unknown, the custom domain is asked of the core
  // first, even for an ordinary name, and the real ask follows.
  const std::vector<Case> cases = {
      {"socket address", Custom::Unknown, "10.0.0.1:53", "10.0.0.1:53", {}, {}},
      {"v6 socket address", Custom::None, "[::1]:443", "[::1]:443", {}, {}},
      {"bare v4", Custom::Unknown, "10.0.0.1", {}, DnsError::of(DnsError::Kind::NoPort), {}},
      {"bare v6", Custom::None, "::1", {}, DnsError::of(DnsError::Kind::NoPort), {}},
      {"core domain", Custom::Unknown, kCore, "192.0.2.53:4053", {}, {}},
      {"custom domain known", Custom::Known, kCustom, "198.51.100.53:53", {}, {}},
      {"ordinary name", Custom::None, "b.example", "192.0.2.10:1", {}, {{kCore, "b.example"}}},
      {"system name without custom", Custom::None, "n.sys", "192.0.2.11:1", {}, {{kCore, "n.sys"}}},
      {"system label with custom", Custom::Known, "n.sys", "198.51.100.1:1", {}, {{kCustom, "n.sys"}}},
      {"top-level label with custom", Custom::Known, "n.qz", "198.51.100.2:1", {}, {{kCustom, "n.qz"}}},
      {"core label glued", Custom::Known, "resolverdns.qz", "198.51.100.3:1", {}, {{kCustom, "resolverdns.qz"}}},
      {"ordinary name with custom", Custom::Known, "b.example", "192.0.2.10:1", {}, {{kCore, "b.example"}}},
      {"custom learnt first", Custom::Unknown, "b.example", "192.0.2.10:1", {},
       {{kCore, kCustom}, {kCore, "b.example"}}},
      {"custom learnt, then asked", Custom::Unknown, "n.sys", "198.51.100.1:1", {},
       {{kCore, kCustom}, {kCustom, "n.sys"}}},
      {"custom domain itself", Custom::Unknown, kCustom, "198.51.100.53:53", {}, {{kCore, kCustom}}},
      {"refused", Custom::None, "unknown.example", {}, DnsError::refused("qz:error:404"),
       {{kCore, "unknown.example"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // std::optional(kCustom) deduces optional<std::string> and copies kCustom.
    DnsResolver r(kCore, kCoreAddr, c.custom == Custom::None ? std::nullopt : std::optional(kCustom));
    if (c.custom == Custom::Known) r.set_custom_addr(kCustomAddr);
    FakeDns dns;
    // One table serves every case; entries a case never asks for stay unused.
    dns.answer(kCore, "b.example", "192.0.2.10:1");
    dns.answer(kCore, "n.sys", "192.0.2.11:1");
    dns.answer(kCore, kCustom, "198.51.100.53:53");
    dns.answer(kCustom, "n.sys", "198.51.100.1:1");
    dns.answer(kCustom, "n.qz", "198.51.100.2:1");
    dns.answer(kCustom, "resolverdns.qz", "198.51.100.3:1");
    auto got = dns.resolve(r, c.query);
    if (c.want_addr) {
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, addr(c.want_addr->c_str()));
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.want_error) << got.error().display();
    }
    std::vector<std::pair<std::string, std::string>> asks;
    for (const DnsAsk& a : dns.asks) {
      asks.emplace_back(a.node_domain, a.name);
      // Each ask must go to the address of the node its domain names.
      EXPECT_EQ(a.node_addr, a.node_domain == kCore ? kCoreAddr : kCustomAddr);
    }
    EXPECT_EQ(asks, c.want_asks);
    // Any Unknown case that asks starts with the custom step, so afterwards the custom address is
    // learnt.
    if (c.custom == Custom::Unknown && !c.want_asks.empty()) {
      EXPECT_EQ(r.custom_addr(), std::optional(kCustomAddr));
    }
    // The fallback stays the core domain; custom answers never move it.
    EXPECT_EQ(r.fallback_domain(), kCore);
  }
}

// The custom node's own lookup fails: the outer lookup fails with that
// error and nothing is stored; a later success stores it.
TEST(DnsResolver, FailedCustomLookupStoresNothing) {
  DnsResolver r(kCore, kCoreAddr, kCustom);
  FakeDns dns;
  const DnsError down = DnsError::request(SendError::of(SendError::Kind::Timeout));
  dns.fail(kCore, kCustom, down);
  dns.answer(kCore, "b.example", "192.0.2.10:1");
  auto got = dns.resolve(r, "b.example");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), down);
  // Only the custom step was asked; its failure ends the lookup before b.example is planned.
  EXPECT_EQ(dns.asks.size(), 1u);
  EXPECT_FALSE(r.custom_addr());
  // Errors are not cached and custom_addr_ stays empty, so the next resolve retries the custom
  // step.
  EXPECT_TRUE(r.cache().empty());

  dns.answer(kCore, kCustom, "198.51.100.53:53");
  ASSERT_TRUE(dns.resolve(r, "b.example"));
  EXPECT_EQ(r.custom_addr(), std::optional(kCustomAddr));
  // Both the custom domain's answer and b.example's are now cached.
  EXPECT_EQ(r.cache().size(), 2u);
}

// A custom DNS domain given as a socket address needs no request.
TEST(DnsResolver, CustomDomainAsSocketAddress) {
  // The custom domain text is itself a socket address, so next returns it directly. The only ask
  // is for n.sys, with that text as its node domain.
  DnsResolver r(kCore, kCoreAddr, "198.51.100.9:53");
  FakeDns dns;
  dns.answer("198.51.100.9:53", "n.sys", "198.51.100.1:1");
  auto got = dns.resolve(r, "n.sys");
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(r.custom_addr(), std::optional(addr("198.51.100.9:53")));
  ASSERT_EQ(dns.asks.size(), 1u);
  EXPECT_EQ(dns.asks[0].node_addr, addr("198.51.100.9:53"));
}

TEST(DnsResolver, CacheLifetimes) {
  struct Case {
    uint64_t ttl;
    std::optional<Duration> cached_for;  // none: not cached
  } cases[] = {{0, std::nullopt}, {1, 1s}, {60, 60s}, {3600, 3600s}, {86400, 3600s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ttl);
    DnsResolver r(kCore, kCoreAddr);
    FakeDns dns;
    dns.answer(kCore, "b.example", "192.0.2.10:1", c.ttl);
    ASSERT_TRUE(dns.resolve(r, "b.example"));
    // 1ms later is before every nonzero expiry here, so only the ttl 0 case asks a second time.
    ASSERT_TRUE(dns.resolve(r, "b.example", kNow + 1ms));
    EXPECT_EQ(dns.asks.size(), c.cached_for ? 1u : 2u);
    if (!c.cached_for) {
      EXPECT_TRUE(r.cache().empty());
      continue;
    }
    EXPECT_EQ(r.cache().at("b.example").expires, kNow + *c.cached_for);
    // Just before expiry it still answers; at expiry it is asked again.
    ASSERT_TRUE(dns.resolve(r, "b.example", kNow + *c.cached_for - 1ns));
    EXPECT_EQ(dns.asks.size(), 1u);
    ASSERT_TRUE(dns.resolve(r, "b.example", kNow + *c.cached_for));
    EXPECT_EQ(dns.asks.size(), 2u);
  }
}

// ---- Over loopback -----------------------------------------------------

TEST(DnsOverLoopback, ResolvesByNameAndCaches) {
  // A DNS node answering from a table by name, reached over the real loopback path. requests()
  // counts the requests that reached it.
  DnsTestNode dns("test~dns.qz", {{"b.example", {"192.0.2.7", 4433}}, {"v6.example", {"2001:db8::7", 443}}});
  auto client = make_node("cli~dns.test", identity_for("cli~dns.test"));
  // No custom domain, so every name is asked of the test node.
  DnsResolver r("test~dns.qz", dns.addr());

  auto a = resolve_domain(r, *client, "b.example", 10s);
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(*a, addr("192.0.2.7:4433"));
  auto b = resolve_domain(r, *client, "v6.example", 10s);
  ASSERT_TRUE(b) << b.error().display();
  EXPECT_EQ(*b, addr("[2001:db8::7]:443"));
  EXPECT_EQ(dns.requests(), 2);

  // From the cache: no request.
  auto again = resolve_domain(r, *client, "b.example", 10s);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *a);
  EXPECT_EQ(dns.requests(), 2);

  // A name missing from the node's table comes back refused with code 404.
  auto unknown = resolve_domain(r, *client, "nobody.example", 10s);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display(), "dns server refused: qz:error:404");
}

// Each misbehaviour ends its lookup with its error within the exchange's
// deadline, and the node keeps answering afterwards.
TEST(DnsOverLoopback, HostileNodeEndsEachLookupWithItsError) {
  // Each misbehaviour must end in exactly its own DnsError. The last case never reaches the node,
  // because the name is refused while the request is built.
  DnsTestNode dns("hostile~dns.qz", {{"good.example", {"192.0.2.8", 80}}},
                  {{"shape.example", DnsBehaviour::WrongShape},
                   {"refuse.example", DnsBehaviour::Refuse},
                   {"huge.example", DnsBehaviour::Huge},
                   {"silent.example", DnsBehaviour::Silent},
                   {"reset.example", DnsBehaviour::Reset}});
  auto client = make_node("cli~hostile.test", identity_for("cli~hostile.test"));
  DnsResolver r("hostile~dns.qz", dns.addr());
  // A short per-exchange deadline makes the silent case fail quickly; 500ms of slack is allowed on
  // top.
  const Duration limit = 2s;
  struct Case {
    const char* name;
    DnsError want;
  } cases[] = {
      {"shape.example", DnsError::bad_payload("payload is not a map")},
      {"refuse.example", DnsError::refused("qz:dns:denied")},
      {"huge.example", DnsError::request(SendError::of(SendError::Kind::ResponseTooLarge))},
      {"silent.example", DnsError::request(SendError::of(SendError::Kind::Timeout))},
      {"reset.example", DnsError::request(SendError::of(SendError::Kind::Reset))},
      {"a&d=good.example", DnsError::bad_payload("getIp url")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Instant t0 = Clock::now();
    auto got = resolve_domain(r, *client, c.name, limit);
    const Duration took = Clock::now() - t0;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.want) << got.error().variant_form();
    EXPECT_LE(took, limit + 500ms);
    // No failed lookup leaves anything cached.
    EXPECT_FALSE(r.cache().count(c.name));
  }
  // The node still answers a good name after all the misbehaviours.
  auto good = resolve_domain(r, *client, "good.example", limit);
  ASSERT_TRUE(good) << good.error().display();
  EXPECT_EQ(*good, addr("192.0.2.8:80"));
}

// Nobody at the DNS node's address: the handshake fails by the deadline.
TEST(DnsOverLoopback, NoDnsNode) {
  // A node is bound only to take its address and then destroyed, so nothing answers there.
  auto gone = make_node("gone~dns.qz", identity_for("gone~dns.qz"));
  const SocketAddr nowhere = gone->endpoint().local();
  gone.reset();
  auto client = make_node("cli~gone.test", identity_for("cli~gone.test"));
  DnsResolver r("gone~dns.qz", nowhere);
  const Instant t0 = Clock::now();
  auto got = resolve_domain(r, *client, "b.example", 1s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), DnsError::of(DnsError::Kind::HandshakeFailed));
  // The handshake error must arrive within the 1s deadline plus slack.
  EXPECT_LE(Clock::now() - t0, 1500ms);
}

}  // namespace
}  // namespace qz
