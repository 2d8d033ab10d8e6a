// Fixtures shared by the tests of nodes and clusters: a test CA, cached
// identities, nodes on loopback sockets and helpers that step them, and
// stream exchanges that run over real or simulated networks.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qzfastserver/qz_node.h"

namespace qz::testing {

using namespace std::chrono_literals;

struct Ca {
  std::vector<uint8_t> pub;
  MlDsa87SigningKey key;
};

inline const Ca& test_ca() {
  static const Ca ca = [] {
    auto kp = mldsa87_generate();
    return Ca{kp->public_key, *MlDsa87SigningKey::from_expanded(kp->secret_key.span())};
  }();
  return ca;
}

inline const Ca& other_ca() {
  static const Ca ca = [] {
    auto kp = mldsa87_generate();
    return Ca{kp->public_key, *MlDsa87SigningKey::from_expanded(kp->secret_key.span())};
  }();
  return ca;
}

// Identities are expensive (key generation and a CA signature): one per
// (domain, CA) for the whole run.
inline std::shared_ptr<const RealIdentity> identity_for(const std::string& domain, const Ca& ca = test_ca(),
                                                 const Ca* trust = nullptr) {
  static std::map<std::string, std::shared_ptr<const RealIdentity>> cache;
  const std::string key = domain + (&ca == &test_ca() ? "/t" : "/o") + (trust && trust != &ca ? "x" : "");
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  auto kp = mldsa87_generate();
  const int64_t exp = static_cast<int64_t>(*unix_seconds_now()) + 3600;
  auto cert = issue_certificate(ca.key, domain, kp->public_key, exp);
  const auto& trusted = trust ? trust->pub : ca.pub;
  auto id = *RealIdentity::from_parts(kp->secret_key.span(), cert, trusted);
  auto sp = std::make_shared<const RealIdentity>(std::move(id));
  cache[key] = sp;
  return sp;
}

inline SocketAddr loopback(uint16_t port = 0) { return *SocketAddr::parse("127.0.0.1:" + std::to_string(port)); }

// A node on loopback; port 0 takes a free one, another port is bound again
// (a peer restarted on its port).
inline std::unique_ptr<Node> make_node(const std::string& domain, std::shared_ptr<const RealIdentity> id,
                                bool legacy = false, uint16_t port = 0) {
  auto l = open_socket(loopback(port), false);
  if (!std::holds_alternative<UniqueFd>(l)) {
    ADD_FAILURE() << "bind " << loopback(port).to_string() << ": " << std::get<IoError>(l).to_string();
    return nullptr;
  }
  UniqueFd fd = std::move(std::get<UniqueFd>(l));
  SocketAddr local = std::get<SocketAddr>(local_addr(fd.get()));
  EndpointConfig cfg;
  cfg.served_domains = {domain};
  cfg.identity = std::move(id);
  cfg.cookie_secret = SecretBytes(32);
  os_random(cfg.cookie_secret.span());
  cfg.rate_seed = 7;
  cfg.unix_now = *unix_seconds_now();
  auto n = std::make_unique<Node>(std::move(fd), UniqueFd(), local, std::move(cfg));
  n->endpoint().set_legacy_enabled(legacy);
  return n;
}

// Steps both nodes until pred holds or the deadline passes.
template <class Pred>
inline bool pump(std::initializer_list<Node*> nodes, Pred pred, Duration limit = 10s) {
  const Instant deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (pred()) return true;
    bool any = false;
    for (Node* n : nodes) any |= n->step().activity;
    if (!any) std::this_thread::sleep_for(200us);
  }
  return pred();
}

inline std::vector<uint8_t> pattern_bytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// The helpers below work over real or simulated networks: drive(pred,
// limit) steps the network until pred holds or limit passes and tells
// whether pred held (pump over nodes, SimNet::driver in memory).

// Reads a stream of owner's connection to peer until fin.
template <class Drive>
std::vector<uint8_t> read_stream(Drive&& drive, Endpoint& owner, const SocketAddr& peer, int64_t id,
                                 Duration limit = 20s) {
  std::vector<uint8_t> got;
  bool fin = false;
  drive([&] {
    if (QuicConnection* c = owner.connection(peer)) {
      auto r = c->read(id);
      got.insert(got.end(), r.data.begin(), r.data.end());
      fin |= r.fin;
    }
    return fin;
  }, limit);
  EXPECT_TRUE(fin);
  return got;
}

// Client opens a stream and sends `request`; the server echoes it back in
// reverse; the client checks what comes back.
template <class Drive>
void exchange_with(Drive&& drive, Endpoint& server, Endpoint& client, const std::vector<uint8_t>& request,
                   Duration limit = 20s) {
  const SocketAddr srv = server.local();
  QuicConnection* cc = client.connection(srv);
  ASSERT_NE(cc, nullptr);
  auto sid = cc->open_bidi();
  ASSERT_TRUE(sid);
  ASSERT_TRUE(cc->write(*sid, request, true));

  // The server learns of the stream through the endpoint.
  SocketAddr from;
  int64_t peer_sid = -1;
  ASSERT_TRUE(drive([&] {
    for (auto& [addr, ids] : server.take_opened_streams())
      if (!ids.empty()) {
        from = addr;
        peer_sid = ids.front();
      }
    return peer_sid >= 0;
  }, limit));
  auto got = read_stream(drive, server, from, peer_sid, limit);
  ASSERT_EQ(got, request);
  std::vector<uint8_t> answer(got.rbegin(), got.rend());
  ASSERT_TRUE(server.connection(from)->write(peer_sid, answer, true));
  auto back = read_stream(drive, client, srv, *sid, limit);
  EXPECT_EQ(back, answer);
}

// Reads a stream until fin, stepping the nodes.
inline std::vector<uint8_t> read_all(std::initializer_list<Node*> nodes, Node& owner, const SocketAddr& peer, int64_t id,
                              Duration limit = 20s) {
  auto drive = [&](auto&& pred, Duration l) { return pump(nodes, pred, l); };
  return read_stream(drive, owner.endpoint(), peer, id, limit);
}

// exchange_with over two nodes on real sockets.
inline void exchange(Node& server, Node& client, const std::vector<uint8_t>& request, Duration limit = 20s) {
  auto drive = [&](auto&& pred, Duration l) { return pump({&server, &client}, pred, l); };
  exchange_with(drive, server.endpoint(), client.endpoint(), request, limit);
}

}  // namespace qz::testing
