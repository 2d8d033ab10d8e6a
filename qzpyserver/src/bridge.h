// The dispatch bridge: the Python handlers behind the routes of one worker.
//
// Call shapes (positional arguments):
//   dispatch(route, method, pattern, {}, request_bytes) -> (tag, obj[, req])
//     tag 1: obj is the answer, a (kind, payload) pair;
//     tag 0: obj is a future (done(), result() -> a pair), req the optional
//            request object that issues outbound requests and early answers;
//   dispatch_stream(route, method, pattern, head_bytes, tag or None)
//     -> a consumer (feed, finish, poll_outcome, poll_chunk, consumed_len,
//        consumer_buffers_full).
// A (kind, payload) pair is a 2-tuple of an int and bytes: 0 a serialized
// QzResponse, 1 Pass, 2 a serialized QzRequest to proxy, 3 Defer.
//
// Interpreter access: a worker thread gets one Python thread state for its
// whole life (attaching on a thread without one costs about 100 times more).
// It attaches only to call Python or touch Python objects; during a worker
// step the first poll that needs Python attaches and the step's end
// detaches, so all polls of one step share a single attach. A handler
// without a request object whose future offers add_done_callback is parked
// once it waits on that callback: its worker stops polling it until the
// callback (on whatever thread completes the future) rings the worker's
// wake-up. Every Python
// reference is released attached. A handler failure never reaches the
// worker as an error: it becomes a "qz:app:500" answer whose payload map
// holds only "dev_error", and the Python exception is printed.
#pragma once

#include "py_util.h"

#include <memory>
#include <string>

#include "qzfastserver/qz_app_config.h"
#include "qzfastserver/qz_route_handler.h"

namespace qzpy {

// The Python side of one worker: interned method names and the step-wide
// attach. Used only on its worker's thread (or, for the test probes, on
// the Python thread that made it).
class WorkerPy {
 public:
  // Attached. Null with a Python error set.
  static std::shared_ptr<WorkerPy> create();
  ~WorkerPy();  // attaches to release its references
  WorkerPy(const WorkerPy&) = delete;
  WorkerPy& operator=(const WorkerPy&) = delete;

  // Bracket the polls of one worker step; the attach taken by the first
  // Scope inside is kept until end_step.
  void begin_step() { in_step_ = true; }
  void end_step();

  // Attached for its lifetime: its own attach outside a step, the step's
  // shared one inside.
  class Scope {
   public:
    explicit Scope(WorkerPy& py);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    bool own_ = false;
    PyGILState_STATE state_{};
  };

  struct Names {
    Ref done, result, add_done_callback, armed, take_pending, take_early, deliver, deliver_sent, deliver_early,
        fail_all, feed, finish, poll_outcome, poll_chunk, consumed_len, consumer_buffers_full, set_waker;
    Ref dropped_reason;  // bytes given to fail_all
  };
  const Names& names() const { return names_; }

 private:
  WorkerPy() = default;
  Names names_;
  bool in_step_ = false;
  bool held_ = false;  // in_step_ and attached
  PyGILState_STATE held_state_{};
};

// The handler of one route, calling `callable` (dispatch for async routes,
// dispatch_stream for stream routes). Attached. Null with a Python error set.
std::shared_ptr<qz::RouteHandler> make_route_handler(std::shared_ptr<WorkerPy> py, const qz::RouteSpec& spec,
                                                     PyObject* callable);

// On a worker thread, attached or not: gives the thread its thread state,
// builds the worker's router (router_name appears in the router's own
// internal errors) and its application layer. The returned app owns the
// thread state and gives it back when destroyed on the same thread.
// nullptr when the route table does not compile (start_real refuses such a
// table first) or a handler cannot be made; the thread state is released.
std::unique_ptr<qz::WorkerApp> start_py_worker(uint32_t worker, const qz::AppConfig& config,
                                               const std::string& router_name, PyObject* dispatch,
                                               PyObject* dispatch_stream);

// Prints the pending Python exception with its traceback through the
// interpreter's standard printing, without recording it as the last
// exception. No-op without one.
void print_exception();

}  // namespace qzpy

// Test entries _bridge_probe and _stream_probe (bridge_probe.cc); 0 or -1.
int qz_add_bridge_probe(PyObject* m);
