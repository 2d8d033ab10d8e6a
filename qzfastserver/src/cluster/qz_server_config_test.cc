// Start options: each check with its text, the order the checks fire in,
// the free-port probe, and the configuration built from valid options.
#include "qzfastserver/qz_server_config.h"

#include <gtest/gtest.h>

#include <functional>

#include "qzfastserver/qz_udp.h"

namespace qz {
namespace {

// Valid apart from the identity, which validate() does not look at.
ServerOptions valid_options() {
  // Passes every validate check. Port 0 makes validate probe a loopback port, and the single route
  // matches anything.
  ServerOptions o;
  o.bind_addr = "127.0.0.1:0";
  o.workers = 1;
  o.app.routes.push_back(RouteSpec{"*", "*", "/", std::nullopt, false});
  o.app.iter_payload_chunk_size = 65536;
  return o;
}

// One refusal: what labels the failure trace, change breaks the valid options, and code and text
// are the exact error expected back.
struct RefusedCase {
  const char* what;
  std::function<void(ServerOptions&)> change;
  ConfigErrc code;
  const char* text;
};

// Cases that break several rules at once expect the error of the earliest check. This pins the
// order in which validate fires its checks.
TEST(ServerConfigValidate, RefusesInCheckOrder) {
  const auto no_workers = [](ServerOptions& o) { o.workers = 0; };
  const auto zero_chunk = [](ServerOptions& o) { o.app.iter_payload_chunk_size = 0; };
  const auto no_routes = [](ServerOptions& o) { o.app.routes.clear(); };
  // Returns a setter that writes the given text as bind_addr. The cases pass string literals, so
  // the captured pointer stays valid.
  const auto bind = [](const char* text) { return [text](ServerOptions& o) { o.bind_addr = text; }; };
  // 192.0.2.1 (TEST-NET-1) is on no interface: binding it fails.
  const RefusedCase cases[] = {
      {"zero workers", no_workers, ConfigErrc::NoWorkers, "workers must be >= 1"},
      {"zero workers before everything else",
       [&](ServerOptions& o) { no_workers(o), bind("nowhere")(o), zero_chunk(o), no_routes(o); },
       ConfigErrc::NoWorkers, "workers must be >= 1"},
      {"host name", bind("localhost:80"), ConfigErrc::BadAddress,
       "bad bind_addr 'localhost:80': invalid socket address syntax"},
      {"port too large", bind("127.0.0.1:65536"), ConfigErrc::BadAddress,
       "bad bind_addr '127.0.0.1:65536': invalid socket address syntax"},
      {"no port", bind("127.0.0.1"), ConfigErrc::BadAddress, "bad bind_addr '127.0.0.1': invalid socket address syntax"},
      {"unbracketed IPv6", bind("::1:0"), ConfigErrc::BadAddress, "bad bind_addr '::1:0': invalid socket address syntax"},
      {"empty", bind(""), ConfigErrc::BadAddress, "bad bind_addr '': invalid socket address syntax"},
      {"address before chunk size and routes",
       [&](ServerOptions& o) { bind("x")(o), zero_chunk(o), no_routes(o); }, ConfigErrc::BadAddress,
       "bad bind_addr 'x': invalid socket address syntax"},
      {"probe of a foreign address", bind("192.0.2.1:0"), ConfigErrc::ProbeFreePort,
       "probe free port: Cannot assign requested address (os error 99)"},
      {"probe before chunk size and routes",
       [&](ServerOptions& o) { bind("192.0.2.1:0")(o), zero_chunk(o), no_routes(o); }, ConfigErrc::ProbeFreePort,
       "probe free port: Cannot assign requested address (os error 99)"},
      {"zero chunk size", zero_chunk, ConfigErrc::ZeroChunkSize, "iter_payload_chunk_size must be > 0"},
      {"chunk size before routes", [&](ServerOptions& o) { zero_chunk(o), no_routes(o); }, ConfigErrc::ZeroChunkSize,
       "iter_payload_chunk_size must be > 0"},
      {"no routes", no_routes, ConfigErrc::NoRoutes, "at least one route is required"},
  };
  // Each case starts from fresh valid options, so only its own change can cause the refusal.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServerOptions o = valid_options();
    c.change(o);
    auto r = validate(o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().text, c.text);
  }
}

// Port 0 on loopback, for v4 and v6, must come back with a kernel-chosen port. A concrete port,
// even on a foreign address, must come back exactly as given.
TEST(ServerConfigValidate, ResolvesTheBindPort) {
  struct Case {
    const char* bind;
    bool probed;  // port 0 asked for: a free port is chosen
  };
  // A concrete port is taken as given, even on a foreign address: only
  // port 0 opens a socket.
  const Case cases[] = {{"127.0.0.1:0", true}, {"[::1]:0", true}, {"127.0.0.1:9", false}, {"192.0.2.1:9", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bind);
    ServerOptions o = valid_options();
    o.bind_addr = c.bind;
    auto r = validate(o);
    ASSERT_TRUE(r.ok()) << r.error().text;
    const SocketAddr given = *SocketAddr::parse(c.bind);
    // The addresses are compared with the port zeroed, so the IP must be preserved whether or not
    // the port was replaced.
    EXPECT_EQ(r->with_port(0), given.with_port(0));
    if (!c.probed) {
      EXPECT_EQ(*r, given);
      continue;
    }
    // A probed port is never 0, since the kernel assigned it.
    EXPECT_NE(r->port(), 0);
    // The probe socket is closed again: the port can be bound without reuse.
    auto s = open_socket(*r, false);
    EXPECT_TRUE(std::holds_alternative<UniqueFd>(s)) << std::get<IoError>(s).to_string();
  }
}

// The field argument appears in the error text, so a caller can tell which option was malformed.
TEST(ServerConfigParseAddr, NamesTheField) {
  auto ok = parse_socket_addr("dst", "[::1]:9");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->to_string(), "[::1]:9");
  auto bad = parse_socket_addr("dst", "nowhere");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, ConfigErrc::BadAddress);
  EXPECT_EQ(bad.error().text, "bad dst 'nowhere': invalid socket address syntax");
}

class ServerConfigBuild : public ::testing::Test {
 protected:
  // One key pair is generated for the whole suite and shared by every test; it is deleted once the
  // suite ends.
  static void SetUpTestSuite() { key_pair_ = new MlDsa87KeyPair(*mldsa87_generate()); }
  static void TearDownTestSuite() { delete key_pair_; }

  // Adds to the valid options everything the identity needs, plus a 32-byte cookie secret.
  ServerOptions options_with_identity() {
    ServerOptions o = valid_options();
    o.signing_key_expanded = key_pair_->secret_key.clone();
    o.cert = cert_;
    o.ca_pub = key_pair_->public_key;
    o.cookie_secret = SecretBytes(32);
    return o;
  }

  static MlDsa87KeyPair* key_pair_;
  const std::vector<uint8_t> cert_{1, 2, 3};  // kept as given, not checked here
};
MlDsa87KeyPair* ServerConfigBuild::key_pair_ = nullptr;

// A key one byte short and a key of full length are both refused with the same BadIdentity text.
TEST_F(ServerConfigBuild, IdentityIsCheckedFirst) {
  const uint8_t short_key[kMlDsa87SecretKeyLen - 1] = {};
  const uint8_t zero_key[kMlDsa87SecretKeyLen] = {};
  for (std::span<const uint8_t> key : {std::span<const uint8_t>(short_key), std::span<const uint8_t>(zero_key)}) {
    SCOPED_TRACE(key.size());
    ServerOptions o = options_with_identity();
    o.signing_key_expanded = SecretBytes(key);
    // Zero workers and an unprobeable address would each fail validate. Getting BadIdentity shows
    // the identity was checked before validate ran.
    o.workers = 0;
    o.bind_addr = "192.0.2.1:0";  // would fail the probe if it ran
    auto r = build_server_config(std::move(o));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, ConfigErrc::BadIdentity);
    EXPECT_EQ(r.error().text, "load real signing key (expected 4896B expanded): Malformed");
  }
}

// With a good identity, the first failure from validate is passed through unchanged.
TEST_F(ServerConfigBuild, ValidateRunsAfterTheIdentity) {
  ServerOptions o = options_with_identity();
  o.app.routes.clear();
  auto r = build_server_config(std::move(o));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, ConfigErrc::NoRoutes);
}

// Checks that each option reaches the built config. The bind port is nonzero because port 0 was
// probed.
TEST_F(ServerConfigBuild, CarriesTheOptions) {
  ServerOptions o = options_with_identity();
  o.workers = 3;
  o.kdc_domain = "kdc~test";
  o.policy_entries = std::vector<std::pair<std::string, uint8_t>>{{"a~test", 1}};
  o.kdc_inbound_keys.emplace_back(KeyId{1, 7}, Key32());
  o.app.iter_payload_chunk_size = 4096;
  auto r = build_server_config(std::move(o));
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_NE(r->bind.port(), 0);
  EXPECT_EQ(r->workers, 3u);
  EXPECT_EQ(r->kdc_domain, "kdc~test");
  // second_kdc_domain was never set, so it stays empty.
  EXPECT_FALSE(r->second_kdc_domain);
  EXPECT_EQ(r->kdc_inbound_keys.size(), 1u);
  EXPECT_EQ(r->cookie_secret.size(), 32u);
  EXPECT_EQ(r->identity->cert, cert_);
  EXPECT_EQ(r->app->iter_payload_chunk_size, 4096u);
  EXPECT_EQ(r->app->routes.size(), 1u);
  // The options carry no hooks, so the built config has none.
  EXPECT_FALSE(r->hooks);
  // The entries replace the default policy, which sends "**" to type 1.
  EXPECT_EQ(r->policy.lookup("a~test"), 1);
  // A domain outside the given entries finds no type, which shows the default "**" entry is gone.
  EXPECT_EQ(r->policy.lookup("b~test"), std::nullopt);
}

}  // namespace
}  // namespace qz
