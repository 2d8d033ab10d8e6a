// Scripted route handlers for application-layer tests: each started
// handler is a Ctl (or StreamCtl) the test drives, plus helpers that build
// outcomes, requests and route specs.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qzfastobjects/frame.h"
#include "qzfastserver/qz_app.h"

namespace qz::testing {

using K = DispatchOutcome::Kind;

// ---- Fakes ----------------------------------------------------------------------

// One started async handler, driven by the test: each poll first runs
// on_poll, then returns the next queued outcome (Pending when none). With
// parks, it asks not to be polled until its wake-up rings.
struct Ctl {
  QzRequest request;
  PeerContext peer;
  std::deque<DispatchOutcome> outcomes;
  std::function<void(Ctl&)> on_poll;
  int polls = 0;
  bool parks = false;
  bool quiet = false;  // needs_poll answers false
  int asked = 0;       // needs_poll calls
  bool dropped = false;
};

class FakePending final : public PendingHandler {
 public:
  explicit FakePending(std::shared_ptr<Ctl> c) : c_(std::move(c)) {}
  ~FakePending() override { c_->dropped = true; }
  DispatchOutcome poll() override {
    ++c_->polls;
    if (c_->on_poll) c_->on_poll(*c_);
    if (c_->outcomes.empty()) return {};
    DispatchOutcome o = std::move(c_->outcomes.front());
    c_->outcomes.pop_front();
    return o;
  }
  bool waits_for_wake() const override { return c_->parks; }
  bool needs_poll() override {
    ++c_->asked;
    return !c_->quiet;
  }

 private:
  std::shared_ptr<Ctl> c_;
};

// One started stream handler: records what it is fed; hands out queued
// answer chunks, then its outcome.
struct StreamCtl {
  Bytes head;
  std::optional<uint64_t> tag;
  std::vector<size_t> feeds;
  Bytes fed;
  std::vector<bool> finishes;
  bool full = false;
  std::deque<Bytes> chunks;
  std::optional<DispatchOutcome> outcome;
  bool dropped = false;
};

class FakeConsumer final : public StreamConsumer {
 public:
  explicit FakeConsumer(std::shared_ptr<StreamCtl> c) : c_(std::move(c)) {}
  ~FakeConsumer() override { c_->dropped = true; }
  void feed(ByteView chunk) override {
    c_->feeds.push_back(chunk.size());
    c_->fed.insert(c_->fed.end(), chunk.begin(), chunk.end());
  }
  void finish(bool complete) override { c_->finishes.push_back(complete); }
  Poll poll_outcome(DispatchOutcome& out) override {
    if (!c_->chunks.empty() || !c_->outcome) return Poll::NotYet;
    out = std::move(*c_->outcome);
    c_->outcome.reset();
    return Poll::Ready;
  }
  Poll poll_chunk(Bytes& out) override {
    if (c_->chunks.empty()) return Poll::NotYet;
    out = std::move(c_->chunks.front());
    c_->chunks.pop_front();
    return Poll::Ready;
  }
  uint64_t consumed_len() override { return c_->fed.size(); }
  bool consumer_buffers_full() override { return c_->full; }

 private:
  std::shared_ptr<StreamCtl> c_;
};

// The handler of one route: script fills each new Ctl or StreamCtl.
class FakeHandler final : public RouteHandler {
 public:
  std::function<void(Ctl&)> script;
  std::function<void(StreamCtl&)> stream_script;
  std::vector<std::shared_ptr<Ctl>> calls;
  std::vector<std::shared_ptr<StreamCtl>> streams;

  std::unique_ptr<PendingHandler> start(QzRequest request, const PeerContext& peer) override {
    auto c = std::make_shared<Ctl>();
    c->request = std::move(request);
    c->peer = peer;
    if (script) script(*c);
    calls.push_back(c);
    return std::make_unique<FakePending>(c);
  }
  Result<std::unique_ptr<StreamConsumer>, std::string> start_stream(const StreamCall& call) override {
    auto c = std::make_shared<StreamCtl>();
    c->head.assign(call.head.begin(), call.head.end());
    c->tag = call.tag;
    if (stream_script) stream_script(*c);
    streams.push_back(c);
    return std::unique_ptr<StreamConsumer>(std::make_unique<FakeConsumer>(c));
  }
};

// ---- Helpers ----------------------------------------------------------------------

inline DispatchOutcome outcome(K kind) {
  DispatchOutcome o;
  o.kind = kind;
  return o;
}

inline DispatchOutcome answer(const std::string& text) {
  DispatchOutcome o = outcome(K::Response);
  o.response.command = ResponseCommand::of_text(text);
  return o;
}

inline DispatchOutcome proxy_to(const std::string& path) {
  DispatchOutcome o = outcome(K::Proxy);
  o.request.url.host = "srv~test";
  o.request.url.path = path;
  return o;
}

inline QzRequest request(const std::string& path, const std::string& method = "get", Bytes payload = {}) {
  QzRequest r;
  r.url.host = "srv~test";
  r.url.path = path;
  r.method = method;
  if (!payload.empty()) r.payload = std::move(payload);
  return r;
}

inline RouteSpec async_route(std::string path, std::string method = "get", std::string name = "qz:net") {
  return {std::move(name), std::move(method), std::move(path), std::nullopt, false};
}
inline RouteSpec stream_route(std::string path) { return {"qz:net", "post", std::move(path), std::nullopt, true}; }

}  // namespace qz::testing
