// Client type of a request from its connection and cookies, and the
// "client" cookie stamp.
#include "qzfastserver/qz_client_type.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qzfastserver/qz_deployment.h"

namespace qz {
namespace {

MsgValue str(const std::string& s) { return MsgValue::str(s); }
// Entries keep the given order and may repeat keys, which lets the tests build duplicate keys.
MsgValue map(std::vector<std::pair<std::string, MsgValue>> entries) {
  MsgValue::Map m;
  for (auto& [k, v] : entries) m.emplace_back(str(k), std::move(v));
  return MsgValue::map(std::move(m));
}
std::vector<MsgPair> cookies(std::vector<std::pair<std::string, MsgValue>> entries) {
  std::vector<MsgPair> c;
  for (auto& [k, v] : entries) c.emplace_back(str(k), std::move(v));
  return c;
}
// cookies["qz"]["net"]["qz"] = v
std::vector<MsgPair> net_cookie(MsgValue v) { return cookies({{"qz", map({{"net", map({{"qz", std::move(v)}})}})}}); }

TEST(ClientType, Loopback) {
  struct Case {
    const char* addr;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:1", true},         {"127.255.3.4:9", true},  {"[::ffff:127.0.0.9]:2", true},
      {"[::1]:443", true},           {"128.0.0.1:1", false},   {"[::2]:1", false},
      {"[::ffff:10.0.0.1]:2", false}, {"[2001:db8::1]:1", false}, {"[::127.0.0.1]:1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_loopback(*SocketAddr::parse(c.addr)), c.loopback) << c.addr;
}

TEST(ClientType, ComputedFromConnectionAndCookies) {
  using T = ClientType;
  // The domains are built from the deployment constants, so each case holds whatever suffix values
  // those constants carry.
  const std::string shield(deployment::kOriginShieldSuffix);
  const std::string client_label(deployment::kClientNodeLabel);
  const SocketAddr remote = *SocketAddr::parse("192.0.2.5:4433");
  const SocketAddr local = *SocketAddr::parse("127.0.0.1:4433");
  struct Case {
    const char* name;
    SocketAddr addr;
    std::string domain;
    std::vector<MsgPair> cookies;
    ClientType want;
  };
  // The cases follow the order of checks in client_type_of. A flag without the shield, a glued
  // suffix, or a non-Bool or false flag drops to Server. A client label wins over the flag. A
  // loopback peer is still Client or Net when the domain says so.
  const std::vector<Case> cases = {
      {"plain remote", remote, "node~example", {}, T::Server},
      {"plain loopback", local, "node~example", {}, T::Local},
      {"shield after dot with flag", remote, "edge." + shield, net_cookie(MsgValue::boolean(true)), T::Net},
      {"shield after tilde with flag", local, "a~" + shield, net_cookie(MsgValue::boolean(true)), T::Net},
      {"shield without flag", remote, "edge." + shield, {}, T::Server},
      {"shield with false flag", remote, "edge." + shield, net_cookie(MsgValue::boolean(false)), T::Server},
      {"shield with integer flag", remote, "edge." + shield, net_cookie(MsgValue::integer(1)), T::Server},
      {"flag without shield", remote, "edge.other", net_cookie(MsgValue::boolean(true)), T::Server},
      {"shield glued to a label", remote, "edge" + shield, net_cookie(MsgValue::boolean(true)), T::Server},
      {"client node", remote, "abc~" + client_label, {}, T::Client},
      {"client node from loopback", local, "abc~" + client_label, {}, T::Client},
      {"client label after a dot is a system suffix", remote, "abc." + client_label, {}, T::System},
      {"bare client label", remote, client_label, {}, T::System},
      {"system suffix", remote, "resolver~" + std::string(deployment::kSystemSuffixes[2]), {}, T::System},
      {"system suffix byte-wise", remote, "x" + std::string(deployment::kSystemSuffixes[1]), {}, T::System},
      {"flag with client label", remote, "abc~" + client_label, net_cookie(MsgValue::boolean(true)), T::Client},
  };
  for (const Case& c : cases) EXPECT_EQ(client_type_of(c.addr, c.domain, c.cookies), c.want) << c.name;
}

TEST(ClientType, Stamp) {
  // Stamping ClientType::Client is expected to write integer 4 as client-type.
  const MsgValue want_stamp = map({{"domain", str("peer~x")}, {"client-type", MsgValue::integer(4)}});
  struct Case {
    const char* name;
    std::vector<MsgPair> in;
    std::vector<MsgPair> want;
  };
  // Existing map entries are updated where they sit, so client-type stays first and domain last.
  // Missing entries are appended as domain then client-type. A non-map "client" is replaced in
  // place, ahead of "b". The duplicate "domain" and the second "client" are removed.
  const std::vector<Case> cases = {
      {"appended", cookies({{"a", MsgValue::integer(1)}}),
       cookies({{"a", MsgValue::integer(1)}, {"client", want_stamp}})},
      {"non-map replaced in place", cookies({{"client", str("me")}, {"b", MsgValue::integer(2)}}),
       cookies({{"client", want_stamp}, {"b", MsgValue::integer(2)}})},
      {"map keeps other entries",
       cookies({{"client", map({{"client-type", MsgValue::integer(0)}, {"x", str("y")}, {"domain", str("kdc.qz")}})}}),
       cookies({{"client", map({{"client-type", MsgValue::integer(4)}, {"x", str("y")}, {"domain", str("peer~x")}})}})},
      {"missing entries appended", cookies({{"client", map({{"x", str("y")}})}}),
       cookies({{"client", map({{"x", str("y")}, {"domain", str("peer~x")}, {"client-type", MsgValue::integer(4)}})}})},
      {"duplicates removed",
       cookies({{"client", map({{"domain", str("a")}, {"domain", str("b")}})},
                {"z", MsgValue::integer(1)},
                {"client", map({{"client-type", MsgValue::integer(0)}})}}),
       cookies({{"client", map({{"domain", str("peer~x")}, {"client-type", MsgValue::integer(4)}})},
                {"z", MsgValue::integer(1)}})},
  };
  for (const Case& c : cases) {
    // Each case stamps a copy, so the const case table is left unchanged.
    std::vector<MsgPair> got = c.in;
    stamp_client(got, "peer~x", ClientType::Client);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace qz
