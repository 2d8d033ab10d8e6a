// The work behind a route, as the router and the inbound request handling
// see it. The Python bridge implements RouteHandler, PendingHandler and
// StreamConsumer; nothing here knows about Python.
//
// Call order for an async route: the router calls RouteHandler::start once
// per dispatch and hands the PendingHandler to its caller, which polls it on
// its worker thread until the outcome is not Pending (nor Defer) and then
// destroys it.
// For a stream route the caller obtains a StreamConsumer through the router
// (call_stream_handler), feeds it the request payload and polls it.
//
// Parking: a handler that only waits for something another thread will
// finish may say so after a Pending poll (waits_for_wake); the caller then
// stops polling it until the handler rings its Waker, so thousands of
// waiting handlers cost nothing per step.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qzfastobjects/coding.h"
#include "qzfastobjects/objects.h"
#include "qzfastobjects/result.h"
#include "qzfastserver/qz_client_req_state.h"
#include "qzfastserver/qz_net.h"
#include "qzfastserver/qz_path_pattern.h"

namespace qz {

// Wake-ups of parked handlers, shared by a worker's application layer and
// its handlers: any thread rings with a handler's token; the worker takes
// the tokens on its next step. The descriptor (an eventfd) is readable
// exactly while rung tokens wait, so the worker can sleep on it.
class HandlerWakeups {
 public:
  // Null when no eventfd can be made: the caller then never parks.
  static std::shared_ptr<HandlerWakeups> create();
  ~HandlerWakeups();
  HandlerWakeups(const HandlerWakeups&) = delete;
  HandlerWakeups& operator=(const HandlerWakeups&) = delete;

  // Any thread.
  void ring(uint64_t token);
  // The worker: appends the tokens rung since the last call and makes the
  // descriptor unreadable again.
  void take(std::vector<uint64_t>& out);
  int fd() const { return fd_; }

 private:
  explicit HandlerWakeups(int fd) : fd_(fd) {}
  const int fd_;
  std::mutex mu_;
  std::vector<uint64_t> rung_;  // guarded by mu_; non-empty exactly while fd_ is readable
};

// Rings one handler's token; copied into whatever completes the handler.
// Empty: the handler's caller does not park handlers.
struct Waker {
  std::shared_ptr<HandlerWakeups> wakeups;
  uint64_t token = 0;

  explicit operator bool() const { return wakeups != nullptr; }
  void operator()() const {
    if (wakeups) wakeups->ring(token);
  }
};

struct PeerContext {
  SocketAddr addr;
  std::optional<std::string> domain;      // verified by the handshake
  // The dispatch's own handler state (outbound requests, early responses),
  // set by the router.
  std::shared_ptr<ClientReqState> state;
  // Rings the worker when a parked handler of this dispatch may have
  // progressed (waits_for_wake).
  Waker wake;
};

// What one poll of a running handler yields.
struct DispatchOutcome {
  enum class Kind : uint8_t {
    Pending,   // not done; poll again on a later step
    Response,  // answer with response
    Pass,      // let the next matching route have the request
    Proxy,     // dispatch request instead, one proxy level deeper
    Defer,     // the answer comes later through the handler's request state
  };
  Kind kind = Kind::Pending;
  QzResponse response;  // Response
  QzRequest request;    // Proxy
  // Stream routes only: the undecoded payload of a kind-0 outcome. When the
  // consumer already wrote chunks, these bytes are written as the last piece
  // of the answer (empty: nothing more) and response is not consulted.
  Bytes raw;
};

// A started async handler. Owned by the caller; destroying it abandons the
// handler, and the implementation then tells the handler that its pending
// outbound work is dropped.
class PendingHandler {
 public:
  virtual ~PendingHandler() = default;
  // Never fails: a handler that fails yields a Response carrying
  // "qz:app:500". Each poll is also when the handler's request object hands
  // over its outbound requests and early answers and takes their results.
  // After Defer it is polled on every step until its answer came (an early
  // answer, or a later outcome); repeating Defer means still waiting. After
  // an early answer ended a deferred handler it is polled once more, so the
  // results reach it, and that outcome is ignored. After any other
  // non-Pending outcome it is not polled again.
  virtual DispatchOutcome poll() = 0;
  // Asked on each step before a poll: false when a poll now would answer
  // Pending (or repeat Defer) and do nothing else; that step's poll is then
  // skipped. It may look at the handler's state as a poll does (the bridge
  // reads the request object's _armed here, and a poll that follows in the
  // same step does not read it again).
  virtual bool needs_poll() { return true; }
  // Asked after a poll that answered Pending. True when, until the
  // handler rings its PeerContext::wake, a poll would only answer Pending
  // and do nothing else; the caller then skips its polls (and the handler
  // must ring once that may have changed, from whatever thread). False: it
  // is polled on every step.
  virtual bool waits_for_wake() const { return false; }
};

// A running stream handler: receives the request payload in chunks and
// produces its answer.
class StreamConsumer {
 public:
  enum class Poll : uint8_t {
    NotYet,  // nothing now
    Ready,   // out holds the value
    Failed,  // the call failed or gave something unusable
  };
  virtual ~StreamConsumer() = default;
  virtual void feed(ByteView chunk) = 0;
  // complete: the whole request payload has been fed.
  virtual void finish(bool complete) = 0;
  // The final outcome; only Response is accepted on a stream route. Before
  // any chunk was written, out.response is the answer; after chunks, out.raw
  // is the last piece of the serialized answer.
  virtual Poll poll_outcome(DispatchOutcome& out) = 0;
  // Raw answer bytes to write as they are: pieces of one serialized
  // QzResponse.
  virtual Poll poll_chunk(Bytes& out) = 0;
  // 0 when the call fails.
  virtual uint64_t consumed_len() = 0;
  // Feeding pauses while true; false when the call fails.
  virtual bool consumer_buffers_full() = 0;
};

// Arguments of one stream handler start; valid only during the call.
struct StreamCall {
  ByteView head;  // serialize_request_head of the stamped request
  const RouteParams& params;
  const PeerContext& peer;
  std::optional<uint64_t> tag;  // carried unchanged to the handler
};

// The handler object of one route on one worker. Shared between the router
// and the bridge; called only on the worker thread that owns the router.
class RouteHandler {
 public:
  virtual ~RouteHandler() = default;
  // Async routes only: starts the handler on request (the route's
  // parameters already written into its query). Never returns null.
  virtual std::unique_ptr<PendingHandler> start(QzRequest request, const PeerContext& peer) = 0;
  // Stream routes only: the consumer, or why the handler could not start
  // (for the bridge: "python _dispatch_submit_stream raised").
  virtual Result<std::unique_ptr<StreamConsumer>, std::string> start_stream(const StreamCall& call) = 0;
};

}  // namespace qz
