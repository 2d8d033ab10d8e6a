// The application layer inside a real cluster on loopback: the stop drain
// answers a request in flight before the connections close with "server
// stopping"; a parked handler finished by another thread is answered; a
// worker with nothing to do sleeps on its application's wake-up, and the
// wake-up (or the stop) ends an idle wait of an hour.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "cluster_test_util.h"
#include "node_test_util.h"
#include "qzfastobjects/frame.h"
#include "qzfastserver/qz_app.h"
#include "qzfastserver/qz_exchange.h"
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

// Each poll gives an empty outcome until release is set, then a text answer. The drain test sets
// release only after a worker reports draining, so this answer can only be written during the
// drain.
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
  // Setting started tells the test that the request reached a handler. Every route built by Hooks
  // gets this handler.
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
  // The check runs before the inner step. So draining is set on a step where the endpoint is
  // already closing and the inner app still holds the unanswered handler, which is the state the
  // drain test waits for.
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
  // Each worker gets its own router over the configured routes. A failed build returns null
  // instead of an app.
  std::unique_ptr<WorkerApp> start_worker(uint32_t, const AppConfig& config) override {
    auto router = build_router(
        "drain~test", config.routes, config.default_cors, config.group_cors,
        [this](const RouteSpec&) { return std::make_shared<SlowHandler>(s_); },
        [] { return std::make_shared<ClientReqState>(); });
    if (!router) return nullptr;
    // The worker app built from the router is wrapped in ObservedApp, so every worker step passes
    // through its drain check.
    return std::make_unique<ObservedApp>(make_worker_app(std::move(*router), AppOptions{}), s_);
  }

 private:
  Shared& s_;
};

// A handler that parks until another thread releases it and rings its
// wake-up.
struct ParkShared {
  std::atomic<bool> parked{false};
  std::atomic<bool> release{false};
  // The poll loop in the test reads parked before it rings the wake, so wake must already hold the
  // handler's waker by then.
  Waker wake;  // written before parked is set
};

class ParkingPending final : public PendingHandler {
 public:
  ParkingPending(ParkShared& s, Waker wake) : s_(s), wake_(std::move(wake)) {}
  // Before release this returns an empty outcome, just like SlowPending; after release it answers
  // "woken".
  DispatchOutcome poll() override {
    if (!s_.release.load()) return {};
    DispatchOutcome o;
    o.kind = DispatchOutcome::Kind::Response;
    o.response.command = ResponseCommand::of_text("woken");
    return o;
  }
  // On the first call while unreleased, this copies the handler's waker into the shared state and
  // only then sets parked. Once release is true it reports no wait, so the app polls again and
  // picks up the answer.
  bool waits_for_wake() const override {
    if (s_.release.load()) return false;
    if (!s_.parked.load()) {
      s_.wake = wake_;
      s_.parked.store(true);
    }
    return true;
  }

 private:
  ParkShared& s_;
  Waker wake_;
};

class ParkingHooks final : public AppHooks {
 public:
  explicit ParkingHooks(ParkShared& s) : s_(s) {}
  std::unique_ptr<WorkerApp> start_worker(uint32_t, const AppConfig& config) override {
    struct Handler final : RouteHandler {
      explicit Handler(ParkShared& s) : s(s) {}
      std::unique_ptr<PendingHandler> start(QzRequest, const PeerContext& peer) override {
        // The handler keeps the peer's wake, which is the waker that the test later rings from
        // another thread.
        return std::make_unique<ParkingPending>(s, peer.wake);
      }
      Result<std::unique_ptr<StreamConsumer>, std::string> start_stream(const StreamCall&) override {
        return std::string("no stream routes here");
      }
      ParkShared& s;
    };
    auto router = build_router(
        "park~test", config.routes, config.default_cors, config.group_cors,
        [this](const RouteSpec&) { return std::make_shared<Handler>(s_); },
        [] { return std::make_shared<ClientReqState>(); });
    if (!router) return nullptr;
    return make_worker_app(std::move(*router), AppOptions{});
  }

 private:
  ParkShared& s_;
};

TEST(AppCluster, ParkedHandlerFinishedByAnotherThreadIsAnswered) {
  ParkShared shared;
  ServerConfig cfg = cluster_config("park~test", 1);
  cfg.idle_wait = std::chrono::hours(1);  // only I/O, timers and wake-ups end a sleep
  auto app = std::make_shared<AppConfig>();
  app->routes = {{"qz:net", "get", "/park", std::nullopt, false}};
  cfg.app = app;
  cfg.hooks = std::make_shared<ParkingHooks>(shared);
  auto started = QzRawServer::start(std::move(cfg));
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<QzRawServer>>(started));
  auto srv = std::move(std::get<std::unique_ptr<QzRawServer>>(started));

  auto client = make_node("cli21~test", identity_for("cli21~test"));
  const SocketAddr target = srv->local_addr();
  ASSERT_TRUE(connect_blocking(*client, target, "park~test", std::nullopt, Clock::now() + 10s));
  QzRequest req;
  req.url.host = "park~test";
  req.url.path = "/park";
  RequestExchange ex(target, req, Clock::now() + 10s);
  // The client exchange is stepped until the handler has parked and published its waker.
  ASSERT_TRUE(pump({client.get()}, [&] {
    ex.step(client->endpoint(), *unix_seconds_now(), Clock::now());
    return shared.parked.load();
  }));
  // Release is stored before the ring, from a separate thread joined at once. The poll that the
  // ring triggers on the worker therefore already sees release and answers.
  std::thread([&] {
    shared.release = true;
    shared.wake();
  }).join();
  run_blocking(*client, ex);
  ExchangeResult r = ex.take_result();
  // On failure this shows the send error, or "connect" for any other kind of error.
  ASSERT_TRUE(r.ok()) << (std::holds_alternative<SendError>(r.error()) ? std::get<SendError>(r.error()).display()
                                                                       : "connect");
  EXPECT_EQ(command_text(r->command), "woken");
}

// Counts its steps; each step takes what its wake-up descriptor holds.
class WakeCountingApp final : public WorkerApp {
 public:
  explicit WakeCountingApp(std::atomic<int>& steps) : steps_(steps) {}
  // Reading the eventfd takes its whole counter and resets it to zero, so the descriptor stops
  // being readable and the worker can sleep again. With nothing written, the non-blocking read
  // just fails and the step is still counted.
  void step(Endpoint&, Instant) override {
    uint64_t n = 0;
    (void)!::read(fd_.get(), &n, sizeof n);
    steps_.fetch_add(1);
  }
  // Never busy and never asking for polls, so only the wake descriptor or the stop can bring
  // another step.
  bool busy() const override { return false; }
  bool polls_pending() const override { return false; }
  int wake_fd() const override { return fd_.get(); }

 private:
  std::atomic<int>& steps_;
  // Non-blocking, so a read in a step with nothing written returns at once instead of stalling the
  // worker.
  UniqueFd fd_{::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)};
};

class WakeCountingHooks final : public AppHooks {
 public:
  std::atomic<int> steps{0};
  // Written on the worker thread in start_worker and read on the test thread, hence atomic. It
  // stays -1 until a worker starts.
  std::atomic<int> fd{-1};
  std::unique_ptr<WorkerApp> start_worker(uint32_t, const AppConfig&) override {
    auto app = std::make_unique<WakeCountingApp>(steps);
    fd = app->wake_fd();
    return app;
  }
};

// No peers, no timers, an idle wait of an hour: only the wake-up written
// from another thread can bring the next step.
TEST(AppCluster, IdleWorkerStepsWhenItsAppIsWoken) {
  auto hooks = std::make_shared<WakeCountingHooks>();
  ServerConfig cfg = cluster_config("wake~test", 1);
  cfg.idle_wait = std::chrono::hours(1);
  cfg.hooks = hooks;
  auto started = QzRawServer::start(std::move(cfg));
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<QzRawServer>>(started));
  auto srv = std::move(std::get<std::unique_ptr<QzRawServer>>(started));
  // Samples the step count every 20 ms until two readings in a row agree. For example, readings of
  // 3, then 5, then 5 return 5, taken as the count once the worker sleeps.
  auto steps_stay = [&] {
    // The first steps spin briefly; then the worker sleeps.
    for (int before = -1; before != hooks->steps.load();) {
      before = hooks->steps.load();
      std::this_thread::sleep_for(20ms);
    }
    return hooks->steps.load();
  };
  const int asleep = steps_stay();
  // At least one step must have run before the worker went to sleep.
  ASSERT_GT(asleep, 0);
  std::thread([&] {
    const uint64_t one = 1;
    // Adds 1 to the eventfd counter from another thread, which makes the descriptor readable and
    // should end the hour-long sleep.
    ASSERT_EQ(::write(hooks->fd.load(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
  }).join();
  const Instant limit = Clock::now() + 10s;
  while (hooks->steps.load() == asleep && Clock::now() < limit) std::this_thread::sleep_for(1ms);
  EXPECT_GT(hooks->steps.load(), asleep);
  srv->shutdown();  // the stop wakes the sleeping worker as well
}

TEST(AppCluster, DrainAnswersARequestInFlightBeforeClosing) {
  Shared shared;
  ServerConfig cfg = cluster_config("drain~test", 2);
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
  // The stream is opened and written by hand so that the bytes read back can be checked directly
  // while the server stops.
  const int64_t sid = *c->open_bidi();
  QzRequest req;
  req.url.host = "drain~test";
  req.url.path = "/slow";
  ASSERT_TRUE(c->write(sid, *serialize_request(req), true));
  // The request must reach the handler before shutdown starts, so that the request is in flight
  // when the drain begins.
  ASSERT_TRUE(pump({client.get()}, [&] { return shared.started.load(); }));

  std::atomic<bool> stopped{false};
  const Instant t0 = Clock::now();
  // Shutdown runs on its own thread and sets stopped when it returns, while this thread keeps
  // pumping the client.
  std::thread stopper([&] {
    srv->shutdown();
    stopped = true;
  });
  // The handler answers only once its worker is draining.
  EXPECT_TRUE(pump({client.get()}, [&] { return shared.draining.load(); }, 5s));
  // Set only after draining was seen, so the answer is produced during the drain and not before
  // it.
  shared.release = true;

  Bytes got;
  bool fin = false;
  bool closed_before_answer = false;
  // True once any disconnect event has been recorded on the client endpoint.
  auto closed = [&] {
    for (const auto& e : client->endpoint().events())
      if (e.kind == LifecycleEvent::Kind::Disconnect) return true;
    return false;
  };
  // Appends each read to got until fin arrives or a disconnect comes first, and in either case
  // only once shutdown has returned.
  pump({client.get()}, [&] {
    if (QuicConnection* cc = client->endpoint().connection(target)) {
      auto r = cc->read(sid);
      got.insert(got.end(), r.data.begin(), r.data.end());
      fin |= r.fin;
    }
    // A disconnect seen while fin is still missing means the connection closed before the answer
    // finished.
    if (!fin && closed()) closed_before_answer = true;
    return (fin || closed_before_answer) && stopped.load();
  }, 10s);
  stopper.join();
  // The whole drain, from shutdown to its return, must take under 4 s.
  EXPECT_LT(Clock::now() - t0, 4s);
  EXPECT_FALSE(closed_before_answer);
  ASSERT_TRUE(fin);
  auto resp = deserialize_response(got);
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ(command_text(resp->command), "answered while draining");

  // After the answer has been read, the connection must still close.
  ASSERT_TRUE(pump({client.get()}, closed));
  std::string reason;
  for (const auto& e : client->endpoint().events())
    if (e.kind == LifecycleEvent::Kind::Disconnect && e.reason) reason = *e.reason;
  // The disconnect carries a reason containing "server stopping". If several disconnects have a
  // reason, the last one is kept.
  EXPECT_NE(reason.find("server stopping"), std::string::npos) << reason;
}

}  // namespace
}  // namespace qz
