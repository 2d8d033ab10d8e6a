// The request exchange over the simulated link on virtual time, against a
// server endpoint whose streams the test answers: every way an answer can
// go wrong ends in its SendError by the deadline and leaves the client
// usable; the response cap at its boundary; the connect stage; a server
// that restarts under an established session. One loopback run of the
// blocking wrappers through real nodes.
#include "qzfastserver/qz_exchange.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "node_test_util.h"
#include "sim_link.h"

namespace qz {
namespace {

using namespace std::chrono_literals;
using namespace qz::testing;

const SocketAddr kServerAddr = *SocketAddr::parse("[2001:db8::1]:4433");
const SocketAddr kClientAddr = *SocketAddr::parse("[2001:db8::2]:5000");
const SocketAddr kNobody = *SocketAddr::parse("[2001:db8::9]:4433");
const std::string kServerDomain = "srv~exchange";

// How the test's server answers one request stream.
enum class Answer {
  Echo,        // a response whose payload is the request
  Truncated,   // half of a response, then FIN
  Exact,       // a response of exactly the cap
  OverCap,     // a response of the cap plus one byte
  Reset,       // RESET_STREAM after reading the request
  Unfinished,  // a few bytes, never FIN
  Silent,      // nothing at all
  Close,       // the server closes the whole connection
};

Bytes response_bytes(const QzResponse& r) { return std::move(*serialize_response(r)); }

// A valid response whose serialized form is exactly n bytes.
Bytes response_of_size(size_t n) {
  QzResponse r;
  size_t payload = n;
  for (;;) {
    r.payload = Bytes(payload, 0x5A);
    const size_t got = response_bytes(r).size();
    if (got == n) return response_bytes(r);
    payload = payload + n - got;
  }
}

// Reads each request stream to its FIN, then answers it as planned: the
// i-th stream gets plan[i], later ones Echo.
struct Responder {
  std::vector<Answer> plan;
  std::map<int64_t, Bytes> reading;
  size_t served = 0;

  void serve(Endpoint& server, Instant now) {
    for (auto& [addr, ids] : server.take_opened_streams())
      for (int64_t id : ids) reading[id];
    QuicConnection* c = server.connection(kClientAddr);
    if (!c) return;
    for (auto it = reading.begin(); it != reading.end();) {
      auto r = c->read(it->first);
      it->second.insert(it->second.end(), r.data.begin(), r.data.end());
      if (!r.fin) {
        ++it;
        continue;
      }
      answer(*c, it->first, it->second, served < plan.size() ? plan[served] : Answer::Echo, now);
      served++;
      it = reading.erase(it);
    }
  }

  static void answer(QuicConnection& c, int64_t id, const Bytes& request, Answer a, Instant now) {
    QzResponse echo;
    echo.payload = request;
    switch (a) {
      case Answer::Echo: c.write(id, response_bytes(echo), true); break;
      case Answer::Truncated: {
        QzResponse r;
        r.command = ResponseCommand::of_text("a text long enough to need a length field");
        Bytes b = response_bytes(r);
        b.resize(b.size() / 2);
        c.write(id, b, true);
        break;
      }
      case Answer::Exact: c.write(id, response_of_size(kMaxResponseBytes), true); break;
      case Answer::OverCap: c.write(id, response_of_size(kMaxResponseBytes + 1), true); break;
      case Answer::Reset: c.reset_stream(id, 7); break;
      case Answer::Unfinished: c.write(id, Bytes(100, 1), false); break;
      case Answer::Silent: break;
      case Answer::Close: c.close(0, "going away", now); break;
    }
  }
};

// A client endpoint and the test's server endpoint joined by a SimLink, on
// virtual time; the server can be replaced by a fresh one at its address.
class Net {
 public:
  explicit Net(LinkOpts opts = {}) : link(opts), unix_start_(*unix_seconds_now() / 10 * 10) {
    client = make(kClientAddr, "cli~exchange");
    server = make(kServerAddr, kServerDomain);
  }

  // A server that lost every session, as after a crash and restart.
  void restart_server() { server = make(kServerAddr, kServerDomain); }

  uint64_t unix_now() const {
    return unix_start_ + static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - kStart).count());
  }

  ExchangeOptions plan(Duration handshake_limit = 10s, const std::string& domain = kServerDomain) {
    ExchangeOptions o;
    o.connect = ConnectPlan{domain, std::nullopt, now + handshake_limit};
    return o;
  }

  // Steps until ex is done or limit passes; ex wakes the run at its
  // wake-up instant like a blocking caller's poll would.
  ExchangeResult run(RequestExchange& ex, Duration limit = 120s) {
    auto next_event = [&] {
      std::optional<Instant> t = earliest(link.next_arrival(), earliest(client->next_timer(), server->next_timer()));
      if (ex.phase() != RequestExchange::Phase::Done) t = earliest(t, ex.wake_at());
      return t;
    };
    const bool done = run_virtual(now, [&] { step(&ex); }, next_event,
                                  [&] { return ex.phase() == RequestExchange::Phase::Done; }, limit);
    EXPECT_TRUE(done);
    if (!done) return ExchangeError{ConnectError::HandshakeTimeout};
    return ex.take_result();
  }

  template <class Pred>
  bool run_until(Pred&& pred, Duration limit = 30s) {
    auto next_event = [&] {
      return earliest(link.next_arrival(), earliest(client->next_timer(), server->next_timer()));
    };
    return run_virtual(now, [&] { step(nullptr); }, next_event, pred, limit);
  }

  // Connects the client (through an exchange's connect stage) and checks one Echo.
  void connect_and_echo() {
    RequestExchange ex(kServerAddr, request(), now + 20s, plan());
    ExchangeResult r = run(ex);
    ASSERT_TRUE(r);
    ASSERT_TRUE(std::holds_alternative<Bytes>(r->payload));
  }

  QzRequest request(size_t payload = 64) {
    QzRequest q;
    q.url.host = kServerDomain;
    q.url.path = "/echo";
    q.payload = pattern_bytes(payload, static_cast<uint32_t>(payload));
    return q;
  }

  SimLink link;
  Instant now = kStart;
  std::unique_ptr<Endpoint> client, server;
  Responder responder;

 private:
  static constexpr Instant kStart = Instant{} + std::chrono::hours(1000);

  std::unique_ptr<Endpoint> make(const SocketAddr& at, const std::string& domain) {
    EndpointConfig cfg;
    cfg.served_domains = {domain};
    cfg.identity = identity_for(domain);
    cfg.cookie_secret = SecretBytes(32);
    os_random(cfg.cookie_secret.span());
    cfg.rate_seed = 7;
    cfg.unix_now = unix_now();
    return std::make_unique<Endpoint>(at, std::move(cfg));
  }

  void step(RequestExchange* ex) {
    const uint64_t unix = unix_now();
    for (SimDatagram& d : link.take_arrived(now)) {
      Endpoint* to = d.to == kServerAddr ? server.get() : d.to == kClientAddr ? client.get() : nullptr;
      if (to) to->handle_datagram(d.from, d.bytes, unix, now, false);
    }
    for (Endpoint* ep : {client.get(), server.get()}) {
      ep->fire_timers(now);
      ep->retransmit_client_handshakes(unix, now);
    }
    responder.serve(*server, now);
    if (ex && ex->phase() != RequestExchange::Phase::Done) ex->step(*client, unix, now);
    for (Endpoint* ep : {client.get(), server.get()}) {
      std::vector<Transmit> out;
      ep->poll_transmits(now, out);
      for (Transmit& t : out) link.send(ep->local(), t.dst, std::move(t.bytes), now);
    }
  }

  uint64_t unix_start_;
};

SendError send_error(const ExchangeResult& r) {
  if (r) return SendError::of(SendError::Kind::NotConnected);  // flagged by the caller's EXPECT
  return std::get<SendError>(r.error());
}

TEST(SendError, DisplayAndVariantForms) {
  using K = SendError::Kind;
  struct Case {
    SendError e;
    const char* display;
    const char* variant;
  } cases[] = {
      {SendError::of(K::NotConnected), "no established connection to peer", "NotConnected"},
      {SendError::of(K::NoStreamCredit), "no bidi stream credit", "NoStreamCredit"},
      {SendError::of_wire(WireError::truncated()), "wire: truncated wire buffer", "Wire(Truncated)"},
      {SendError::of_wire(WireError::invalid("bad frame")), "wire: invalid wire data: bad frame",
       "Wire(Invalid(\"bad frame\"))"},
      {SendError::of_io(IoError{ENOTCONN, "no connection"}), "io: no connection",
       "Io(NotConnected(\"no connection\"))"},
      {SendError::of_io(IoError{EIO, "stream write error"}), "io: stream write error",
       "Io(Other(\"stream write error\"))"},
      {SendError::of(K::Reset), "response stream reset by peer", "Reset"},
      {SendError::of(K::Timeout), "request deadline exceeded", "Timeout"},
      {SendError::of(K::ResponseTooLarge), "response exceeded size cap", "ResponseTooLarge"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.display(), c.display);
    EXPECT_EQ(c.e.variant_form(), c.variant);
  }
}

TEST(RequestExchange, ConnectsSendsAndReusesTheConnection) {
  Net net;
  const QzRequest req = net.request(300000);
  RequestExchange first(kServerAddr, req, net.now + 20s, net.plan());
  EXPECT_FALSE(first.request_sent());
  ExchangeResult r = net.run(first);
  ASSERT_TRUE(r) << send_error(r).variant_form();
  EXPECT_TRUE(first.request_sent());
  EXPECT_EQ(std::get<Bytes>(r->payload), *serialize_request(req));

  // The second exchange rides the same session: the server sees one connect.
  RequestExchange second(kServerAddr, net.request(10), net.now + 20s, net.plan());
  ASSERT_TRUE(net.run(second));
  size_t connects = 0;
  for (const auto& e : net.server->events()) connects += e.kind == LifecycleEvent::Kind::Connect;
  EXPECT_EQ(connects, 1u);
}

// Each broken answer ends in its error no later than the deadline, and the
// next exchange on the same client succeeds.
TEST(RequestExchange, BrokenAnswersEndInTheirErrorAndLeaveTheClientUsable) {
  using K = SendError::Kind;
  struct Case {
    Answer answer;
    SendError want;
  } cases[] = {
      {Answer::Truncated, SendError::of_wire(WireError::truncated())},
      {Answer::OverCap, SendError::of(K::ResponseTooLarge)},
      {Answer::Reset, SendError::of(K::Reset)},
      {Answer::Unfinished, SendError::of(K::Timeout)},
      {Answer::Silent, SendError::of(K::Timeout)},
      {Answer::Close, SendError::of(K::NotConnected)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.variant_form());
    Net net;
    net.connect_and_echo();
    net.responder.plan = {Answer::Echo, c.answer};  // the first stream was the echo above
    const Instant deadline = net.now + 5s;
    RequestExchange ex(kServerAddr, net.request(), deadline, {});
    ExchangeResult r = net.run(ex);
    ASSERT_FALSE(r);
    EXPECT_EQ(send_error(r), c.want) << send_error(r).variant_form();
    if (c.want.kind == K::Timeout)
      EXPECT_EQ(net.now, deadline);
    else
      EXPECT_LT(net.now, deadline);

    // A peer that acknowledged the request keeps its session.
    QuicConnection* conn = net.client->connection(kServerAddr);
    EXPECT_EQ(conn && !conn->is_closing(), c.answer != Answer::Close);
    RequestExchange next(kServerAddr, net.request(), net.now + 5s, net.plan(5s));
    ExchangeResult ok = net.run(next);
    EXPECT_TRUE(ok);
  }
}

TEST(RequestExchange, ResponseCapBoundary) {
  Net net;
  net.connect_and_echo();
  net.responder.plan = {Answer::Echo, Answer::Exact, Answer::OverCap};
  RequestExchange exact(kServerAddr, net.request(), net.now + 60s, {});
  ExchangeResult r = net.run(exact);
  ASSERT_TRUE(r) << send_error(r).variant_form();
  EXPECT_EQ(response_bytes(*r).size(), kMaxResponseBytes);

  RequestExchange over(kServerAddr, net.request(), net.now + 60s, {});
  r = net.run(over);
  ASSERT_FALSE(r);
  EXPECT_EQ(send_error(r), SendError::of(SendError::Kind::ResponseTooLarge));
}

TEST(RequestExchange, FailsBeforeAnyStreamWithoutAUsableConnection) {
  Net net;
  // No connection and no plan.
  RequestExchange none(kServerAddr, net.request(), net.now + 5s, {});
  ExchangeResult r = net.run(none);
  ASSERT_FALSE(r);
  EXPECT_EQ(send_error(r), SendError::of(SendError::Kind::NotConnected));

  // A closing connection.
  net.connect_and_echo();
  net.client->connection(kServerAddr)->close(0, "bye", net.now);
  RequestExchange closing(kServerAddr, net.request(), net.now + 5s, {});
  r = net.run(closing);
  ASSERT_FALSE(r);
  EXPECT_EQ(send_error(r), SendError::of(SendError::Kind::NoStreamCredit));
  EXPECT_FALSE(closing.request_sent());

  // A request that does not serialize never gets that far.
  QzRequest bad = net.request();
  bad.version = 4;
  RequestExchange unwritable(kServerAddr, bad, net.now + 5s, {});
  EXPECT_EQ(unwritable.phase(), RequestExchange::Phase::Done);
  r = unwritable.take_result();
  ASSERT_FALSE(r);
  EXPECT_EQ(send_error(r).kind, SendError::Kind::Wire);
}

TEST(RequestExchange, ConnectStageEndsAtItsDeadlineOrOnAnotherDomain) {
  Net net;
  // Nobody answers the handshake: it ends at the connect deadline, before
  // the exchange's own.
  const Instant handshake_deadline = net.now + 3s;
  RequestExchange lost(kNobody, net.request(), net.now + 20s, net.plan(3s));
  ExchangeResult r = net.run(lost);
  ASSERT_FALSE(r);
  EXPECT_EQ(std::get<ConnectError>(r.error()), ConnectError::HandshakeTimeout);
  EXPECT_EQ(net.now, handshake_deadline);

  // The address is held by a session for another domain.
  net.connect_and_echo();
  RequestExchange other(kServerAddr, net.request(), net.now + 5s, net.plan(5s, "other~exchange"));
  r = net.run(other);
  ASSERT_FALSE(r);
  EXPECT_EQ(std::get<ConnectError>(r.error()), ConnectError::Occupied);
  EXPECT_TRUE(net.client->is_connected(kServerAddr));
}

// Once the handshake is done the transport connection still has to
// complete its own handshake; asking again for the same domain meanwhile
// must not start over.
TEST(AdvanceConnect, LeavesAConnectionThatIsStillConnecting) {
  Net net;
  Endpoint& c = *net.client;
  EXPECT_EQ(advance_connect(c, kServerAddr, kServerDomain, std::nullopt, net.unix_now(), net.now),
            ConnectProgress::Pending);
  ASSERT_TRUE(net.run_until([&] { return c.connection(kServerAddr) && !c.is_connected(kServerAddr); }));
  const QuicConnection* connecting = c.connection(kServerAddr);
  EXPECT_EQ(advance_connect(c, kServerAddr, kServerDomain, std::nullopt, net.unix_now(), net.now),
            ConnectProgress::Pending);
  EXPECT_EQ(c.connection(kServerAddr), connecting);
  ASSERT_TRUE(net.run_until([&] { return c.is_connected(kServerAddr); }));
  EXPECT_EQ(c.connection(kServerAddr), connecting);
  EXPECT_EQ(advance_connect(c, kServerAddr, kServerDomain, std::nullopt, net.unix_now(), net.now),
            ConnectProgress::Connected);
}

// The server loses its sessions (crash and restart) while the client keeps
// an established one: the first request cannot be answered and times out;
// the peer acknowledged nothing, so the client gives the connection up and
// the next exchange handshakes again and succeeds.
TEST(RequestExchange, ServerRestartUnderAnEstablishedSession) {
  Net net;
  net.connect_and_echo();
  net.restart_server();
  const Instant deadline = net.now + 5s;
  RequestExchange lost(kServerAddr, net.request(), deadline, net.plan());
  ExchangeResult r = net.run(lost);
  ASSERT_FALSE(r);
  EXPECT_EQ(send_error(r), SendError::of(SendError::Kind::Timeout));
  EXPECT_EQ(net.now, deadline);

  RequestExchange again(kServerAddr, net.request(), net.now + 20s, net.plan());
  r = net.run(again);
  ASSERT_TRUE(r) << (std::holds_alternative<SendError>(r.error()) ? send_error(r).variant_form() : "connect");
  EXPECT_TRUE(net.server->is_connected(kClientAddr));
}

// The blocking wrappers over real sockets: connect_blocking, then
// send_request against a server node whose stream this thread answers.
TEST(SendRequestOverLoopback, ConnectsAndExchanges) {
  auto server = make_node("srvl~exchange", identity_for("srvl~exchange"));
  auto client = make_node("clil~exchange", identity_for("clil~exchange"));
  const SocketAddr srv = server->endpoint().local();

  // The server node is stepped by a second thread: a blocking caller owns
  // only its own node.
  std::atomic<bool> stop{false};
  std::thread serving([&] {
    Responder responder;
    while (!stop.load()) {
      server->step();
      QuicConnection* c = nullptr;
      for (auto& [addr, ids] : server->endpoint().take_opened_streams())
        for (int64_t id : ids) responder.reading[id];
      // Answers every finished request with an echo.
      for (auto it = responder.reading.begin(); it != responder.reading.end();) {
        c = server->endpoint().connection(client->endpoint().local());
        if (!c) break;
        auto r = c->read(it->first);
        it->second.insert(it->second.end(), r.data.begin(), r.data.end());
        if (!r.fin) {
          ++it;
          continue;
        }
        Responder::answer(*c, it->first, it->second, Answer::Echo, Clock::now());
        it = responder.reading.erase(it);
      }
      server->flush();
      server->wait(5ms);
    }
  });
  ASSERT_TRUE(connect_blocking(*client, srv, "srvl~exchange", std::nullopt, Clock::now() + 10s));
  QzRequest req;
  req.payload = pattern_bytes(5000, 3);
  auto r = send_request(*client, srv, req, Clock::now() + 10s);
  stop = true;
  serving.join();
  ASSERT_TRUE(r) << r.error().variant_form();
  EXPECT_EQ(std::get<Bytes>(r->payload), *serialize_request(req));
}

}  // namespace
}  // namespace qz
