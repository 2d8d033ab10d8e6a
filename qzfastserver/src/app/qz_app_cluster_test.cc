// The application layer inside a real cluster on loopback: the stop drain
// answers a request in flight before the connections close with "server
// stopping".
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "node_test_util.h"
#include "qzfastobjects/frame.h"
#include "qzfastserver/qz_app.h"
#include "qzfastserver/qz_server.h"

namespace qz {
namespace {

using namespace std::chrono_literals;
using namespace qz::testing;

// What the test and the workers share.
struct Shared {
  std::atomic<bool> started{false};  // a handler runs
  std::atomic<bool> release{false};  // the handler may answer
  std::atomic<bool> draining{false}; // a worker drains with the handler still running
};

class SlowPending final : public PendingHandler {
 public:
  explicit SlowPending(Shared& s) : s_(s) {}
  DispatchOutcome poll() override {
    if (!s_.release.load()) return {};
    DispatchOutcome o;
    o.kind = DispatchOutcome::Kind::Response;
    o.response.command = ResponseCommand::of_text("answered while draining");
    return o;
  }

 private:
  Shared& s_;
};

class SlowHandler final : public RouteHandler {
 public:
  explicit SlowHandler(Shared& s) : s_(s) {}
  std::unique_ptr<PendingHandler> start(QzRequest, const PeerContext&) override {
    s_.started = true;
    return std::make_unique<SlowPending>(s_);
  }
  Result<std::unique_ptr<StreamConsumer>, std::string> start_stream(const StreamCall&) override {
    return std::string("no stream routes here");
  }

 private:
  Shared& s_;
};

// Notes when its worker drains while the application is still busy.
class ObservedApp final : public WorkerApp {
 public:
  ObservedApp(std::unique_ptr<WorkerApp> inner, Shared& s) : inner_(std::move(inner)), s_(s) {}
  void step(Endpoint& ep, Instant now) override {
    if (ep.closing() && inner_->busy()) s_.draining = true;
    inner_->step(ep, now);
  }
  bool busy() const override { return inner_->busy(); }

 private:
  std::unique_ptr<WorkerApp> inner_;
  Shared& s_;
};

class Hooks final : public AppHooks {
 public:
  explicit Hooks(Shared& s) : s_(s) {}
  std::unique_ptr<WorkerApp> start_worker(uint32_t, const AppConfig& config) override {
    auto router = build_router(
        "drain~test", config.routes, config.default_cors, config.group_cors,
        [this](const RouteSpec&) { return std::make_shared<SlowHandler>(s_); },
        [] { return std::make_shared<ClientReqState>(); });
    if (!router) return nullptr;
    return std::make_unique<ObservedApp>(make_worker_app(std::move(*router), AppOptions{}), s_);
  }

 private:
  Shared& s_;
};

TEST(AppCluster, DrainAnswersARequestInFlightBeforeClosing) {
  Shared shared;
  ServerConfig cfg;
  cfg.identity = identity_for("drain~test");
  cfg.served_domain = "drain~test";
  cfg.cookie_secret = SecretBytes(32);
  {
    auto probe = open_socket(loopback(), false);  // a free port, closed again
    cfg.bind = std::get<SocketAddr>(local_addr(std::get<UniqueFd>(probe).get()));
  }
  cfg.workers = 2;
  auto app = std::make_shared<AppConfig>();
  app->routes = {{"qz:net", "get", "/slow", std::nullopt, false}};
  app->iter_payload_chunk_size = 65536;
  cfg.app = app;
  cfg.hooks = std::make_shared<Hooks>(shared);
  auto started = QzRawServer::start(std::move(cfg));
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<QzRawServer>>(started));
  auto srv = std::move(std::get<std::unique_ptr<QzRawServer>>(started));

  auto client = make_node("cli20~test", identity_for("cli20~test"));
  const SocketAddr target = srv->local_addr();
  ASSERT_TRUE(connect_blocking(*client, target, "drain~test", std::nullopt, Clock::now() + 10s));
  QuicConnection* c = client->endpoint().connection(target);
  ASSERT_NE(c, nullptr);
  const int64_t sid = *c->open_bidi();
  QzRequest req;
  req.url.host = "drain~test";
  req.url.path = "/slow";
  ASSERT_TRUE(c->write(sid, *serialize_request(req), true));
  ASSERT_TRUE(pump({client.get()}, [&] { return shared.started.load(); }));

  std::atomic<bool> stopped{false};
  const Instant t0 = Clock::now();
  std::thread stopper([&] {
    srv->shutdown();
    stopped = true;
  });
  // The handler answers only once its worker is draining.
  EXPECT_TRUE(pump({client.get()}, [&] { return shared.draining.load(); }, 5s));
  shared.release = true;

  Bytes got;
  bool fin = false;
  bool closed_before_answer = false;
  auto closed = [&] {
    for (const auto& e : client->endpoint().events())
      if (e.kind == LifecycleEvent::Kind::Disconnect) return true;
    return false;
  };
  pump({client.get()}, [&] {
    if (QuicConnection* cc = client->endpoint().connection(target)) {
      auto r = cc->read(sid);
      got.insert(got.end(), r.data.begin(), r.data.end());
      fin |= r.fin;
    }
    if (!fin && closed()) closed_before_answer = true;
    return (fin || closed_before_answer) && stopped.load();
  }, 10s);
  stopper.join();
  EXPECT_LT(Clock::now() - t0, 4s);
  EXPECT_FALSE(closed_before_answer);
  ASSERT_TRUE(fin);
  auto resp = deserialize_response(got);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(command_text(resp->command), "answered while draining");

  ASSERT_TRUE(pump({client.get()}, closed));
  std::string reason;
  for (const auto& e : client->endpoint().events())
    if (e.kind == LifecycleEvent::Kind::Disconnect && e.reason) reason = *e.reason;
  EXPECT_NE(reason.find("server stopping"), std::string::npos) << reason;
}

}  // namespace
}  // namespace qz
