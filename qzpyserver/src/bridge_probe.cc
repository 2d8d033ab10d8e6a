// Test entries of the dispatch bridge: run one route handler on the calling
// Python thread, without a cluster, and play the worker's side of its
// ClientReqState. Not part of the public surface.
//
//   _bridge_probe(dispatch, request_bytes, route, method, pattern)
//   _stream_probe(dispatch_stream, head_bytes, tag, route, method, pattern)
//
// Both return a _BridgeProbe; its methods mirror what a worker does, and
// time_polls / time_requests time the bridge in a native loop for the
// benchmarks.
#include "bridge.h"

#include <chrono>
#include <memory>
#include <optional>

#include "qzfastobjects/frame.h"
#include "qzfastserver/qz_client_req_state.h"
#include "qzfastserver/qz_route_handler.h"

namespace {

using qzpy::Ref;

// State behind one probe object, owned through the raw pointer in ProbeObject and deleted in
// probe_dealloc. `state` exists from construction and is handed to the async handler's peer in
// bridge_probe, so take_outbound, take_early and the store_* methods read and write the same
// ClientReqState the handler uses. Only _bridge_probe sets `future` and only _stream_probe sets
// `consumer`. The other stays null, and the methods that need it raise RuntimeError.
struct ProbeState {
  std::shared_ptr<qzpy::WorkerPy> py;
  std::shared_ptr<qz::RouteHandler> handler;
  std::shared_ptr<qz::ClientReqState> state = std::make_shared<qz::ClientReqState>();
  std::unique_ptr<qz::PendingHandler> future;
  std::unique_ptr<qz::StreamConsumer> consumer;
  // The worker's wake-up of the handler (token 1).
  std::shared_ptr<qz::HandlerWakeups> wakeups = qz::HandlerWakeups::create();
};

// Python object layout of _BridgeProbe. `st` is filled in only after tp_alloc succeeds in
// new_probe, so every reachable instance has one.
struct ProbeObject {
  PyObject_HEAD
  ProbeState* st;
};

// Every probe method goes through here. It assumes self is a _BridgeProbe, which the method table
// guarantees.
ProbeState& probe(PyObject* self) { return *reinterpret_cast<ProbeObject*>(self)->st; }

// A failed serialization becomes None instead of a Python error. Callers test only for null, so
// None passes through into the returned tuple.
PyObject* bytes_or_none(const qz::WireResult<qz::Bytes>& b) {
  if (!b) Py_RETURN_NONE;
  return qzpy::bytes_of(*b);
}

// (kind, bytes): 0 and the serialized response, 1 Pass, 2 and the
// serialized request, 3 Defer; None while pending.
PyObject* outcome_tuple(qz::DispatchOutcome& o) {
  using K = qz::DispatchOutcome::Kind;
  // Always a 3-tuple. The third slot carries the raw bytes only for Response and is None
  // otherwise. Py_BuildValue's "O" takes its own references, so the Refs here drop theirs on
  // return.
  switch (o.kind) {
    case K::Pending:
      Py_RETURN_NONE;
    case K::Response: {
      Ref data(bytes_or_none(qz::serialize_response(o.response)));
      Ref raw(qzpy::bytes_of(o.raw));
      if (!data || !raw) return nullptr;
      return Py_BuildValue("(iOO)", 0, data.get(), raw.get());
    }
    case K::Pass:
    case K::Defer: {
      Ref empty(PyBytes_FromStringAndSize(nullptr, 0));
      if (!empty) return nullptr;
      return Py_BuildValue("(iOO)", o.kind == K::Pass ? 1 : 3, empty.get(), Py_None);
    }
    case K::Proxy: {
      Ref data(bytes_or_none(qz::serialize_request(o.request)));
      if (!data) return nullptr;
      return Py_BuildValue("(iOO)", 2, data.get(), Py_None);
    }
  }
  // Reached only for a kind outside the switch; it reads like Pending.
  Py_RETURN_NONE;
}

// Parsed once on first use and shared by every probe handler as the fixed peer address. The parse
// result is dereferenced unchecked, so the literal must parse.
const qz::SocketAddr& probe_peer_addr() {
  static const qz::SocketAddr addr = *qz::SocketAddr::parse("127.0.0.1:9");
  return addr;
}

// Raised when a method of the other kind (async vs stream) is called, or after drop() cleared the
// handler.
PyObject* no_future() { return qzpy::raise_runtime("no pending handler"); }
PyObject* no_consumer() { return qzpy::raise_runtime("no stream consumer"); }

// One poll of the async handler. It returns None while the outcome is still Pending, so a test
// loops until it gets a tuple.
PyObject* p_poll(PyObject* self, PyObject*) {
  return qzpy::guard([&]() -> PyObject* {
    auto& st = probe(self);
    if (!st.future) return no_future();
    qz::DispatchOutcome o = st.future->poll();
    return outcome_tuple(o);
  });
}

// Destroys the handler's future and consumer now, on this attached thread. Afterwards every method
// except the take/store ones raises.
PyObject* p_drop(PyObject* self, PyObject*) {
  return qzpy::guard([&]() -> PyObject* {
    probe(self).future.reset();
    probe(self).consumer.reset();
    Py_RETURN_NONE;
  });
}

// [(cmd_id, destination, request_bytes, seconds_left, routing_key, routing_int)]
// with destination "url", "reverse" or ("addr", "ip:port", domain).
PyObject* p_take_outbound(PyObject* self, PyObject*) {
  // Drains the outbound queue: a second call right after returns []. A single `now` taken before
  // the loop makes every seconds_left relative to the same instant; it is negative once a deadline
  // has passed.
  return qzpy::guard([&]() -> PyObject* {
    Ref list(PyList_New(0));
    if (!list) return nullptr;
    const qz::Instant now = qz::Clock::now();
    while (auto cmd = probe(self).state->pop_outbound()) {
      Ref dest;
      if (std::holds_alternative<qz::ToRequestUrl>(cmd->destination)) {
        dest = Ref(qzpy::str_of("url"));
      } else if (std::holds_alternative<qz::ReversePush>(cmd->destination)) {
        dest = Ref(qzpy::str_of("reverse"));
      } else {
        const auto& to = std::get<qz::ToAddress>(cmd->destination);
        Ref addr(qzpy::str_of(to.addr.unmapped().to_string()));
        Ref domain(qzpy::str_of(to.domain));
        if (addr && domain) dest = Ref(Py_BuildValue("(sOO)", "addr", addr.get(), domain.get()));
      }
      Ref key;
      if (!cmd->routing_key) {
        // The routing key is one of four shapes: absent gives None, then an integer, text, or
        // bytes.
        key = Ref::borrow(Py_None);
      } else if (const auto* v = std::get_if<uint64_t>(&*cmd->routing_key)) {
        key = Ref(PyLong_FromUnsignedLongLong(*v));
      } else if (const auto* s = std::get_if<std::string>(&*cmd->routing_key)) {
        key = Ref(qzpy::str_of(*s));
      } else {
        key = Ref(qzpy::bytes_of(std::get<qz::Bytes>(*cmd->routing_key)));
      }
      // Py_NewRef so this Ref owns a reference whether or not routing_int is set.
      Ref rint(cmd->routing_int ? PyLong_FromUnsignedLong(*cmd->routing_int) : Py_NewRef(Py_None));
      Ref req(bytes_or_none(qz::serialize_request(cmd->request)));
      const double left = std::chrono::duration<double>(cmd->deadline - now).count();
      // Checked only after all parts exist, so the Refs release whichever conversions did succeed.
      if (!dest || !key || !rint || !req) return nullptr;
      Ref t(Py_BuildValue("(KOOdOO)", static_cast<unsigned long long>(cmd->id), dest.get(), req.get(), left,
                          key.get(), rint.get()));
      if (!t || PyList_Append(list.get(), t.get()) < 0) return nullptr;
    }
    return list.release();
  });
}

// [(early_id, response_bytes, flag)]
PyObject* p_take_early(PyObject* self, PyObject*) {
  // Drains early answers the same way. The flag becomes a Python bool.
  return qzpy::guard([&]() -> PyObject* {
    Ref list(PyList_New(0));
    if (!list) return nullptr;
    while (auto e = probe(self).state->pop_early()) {
      Ref data(bytes_or_none(qz::serialize_response(e->response)));
      if (!data) return nullptr;
      Ref t(Py_BuildValue("(KOO)", static_cast<unsigned long long>(e->id), data.get(), e->flag ? Py_True : Py_False));
      if (!t || PyList_Append(list.get(), t.get()) < 0) return nullptr;
    }
    return list.release();
  });
}

// store_outbound(cmd_id, response_bytes) or store_outbound(cmd_id, None,
// failure_kind_index, text_or_None).
PyObject* p_store_outbound(PyObject* self, PyObject* args) {
  // Format "KO|iO": kind defaults to 0 and text to None. When response bytes are given, kind and
  // text are ignored. A response that does not deserialize raises RuntimeError with the decoder's
  // text and stores nothing for that id.
  return qzpy::guard([&]() -> PyObject* {
    unsigned long long id;
    PyObject* data;
    int kind = 0;
    PyObject* text = Py_None;
    if (!PyArg_ParseTuple(args, "KO|iO", &id, &data, &kind, &text)) return nullptr;
    if (data != Py_None) {
      std::span<const uint8_t> b;
      if (!qzpy::as_bytes(data, "response", &b)) return nullptr;
      auto r = qz::deserialize_response(b);
      if (!r) return qzpy::raise_runtime(r.error().display());
      probe(self).state->store_outbound_result(id, std::move(*r));
      Py_RETURN_NONE;
    }
    qz::OutboundFailure f;
    // The index is cast straight to the enum, so the test must pass a valid OutboundFailureKind
    // position.
    f.kind = static_cast<qz::OutboundFailureKind>(kind);
    if (text != Py_None) {
      std::string s;
      if (!qzpy::as_str(text, "text", &s)) return nullptr;
      f.text = std::move(s);
    }
    probe(self).state->store_outbound_result(id, std::move(f));
    Py_RETURN_NONE;
  });
}

// "p" takes any Python truthiness, so 1, True or a non-empty object all report success.
PyObject* p_store_sent(PyObject* self, PyObject* args) {
  return qzpy::guard([&]() -> PyObject* {
    unsigned long long id;
    int ok;
    if (!PyArg_ParseTuple(args, "Kp", &id, &ok)) return nullptr;
    probe(self).state->store_sent(id, ok != 0);
    Py_RETURN_NONE;
  });
}

PyObject* p_store_early(PyObject* self, PyObject* args) {
  return qzpy::guard([&]() -> PyObject* {
    unsigned long long id;
    int written;
    if (!PyArg_ParseTuple(args, "Kp", &id, &written)) return nullptr;
    probe(self).state->store_early_result(id, written != 0);
    Py_RETURN_NONE;
  });
}

// ---- Stream consumer side ----

PyObject* p_feed(PyObject* self, PyObject* arg) {
  // Hands the handler's consumer one body chunk viewed in place from the bytes object.
  return qzpy::guard([&]() -> PyObject* {
    auto& st = probe(self);
    if (!st.consumer) return no_consumer();
    std::span<const uint8_t> b;
    if (!qzpy::as_bytes(arg, "chunk", &b)) return nullptr;
    st.consumer->feed(b);
    Py_RETURN_NONE;
  });
}

// Only the True singleton counts: finish(1) or finish("yes") passes false.
PyObject* p_finish(PyObject* self, PyObject* arg) {
  return qzpy::guard([&]() -> PyObject* {
    auto& st = probe(self);
    if (!st.consumer) return no_consumer();
    st.consumer->finish(arg == Py_True);
    Py_RETURN_NONE;
  });
}

// Any Poll other than NotYet (and Ready, which callers filter out) reads as "failed".
PyObject* poll_text(qz::StreamConsumer::Poll p) {
  return qzpy::str_of(p == qz::StreamConsumer::Poll::NotYet ? "not yet" : "failed");
}

// "not yet", "failed" or (kind, bytes, raw).
PyObject* p_poll_outcome(PyObject* self, PyObject*) {
  // On Ready the outcome goes through outcome_tuple, which would still give None if it were
  // Pending.
  return qzpy::guard([&]() -> PyObject* {
    auto& st = probe(self);
    if (!st.consumer) return no_consumer();
    qz::DispatchOutcome o;
    const auto p = st.consumer->poll_outcome(o);
    if (p != qz::StreamConsumer::Poll::Ready) return poll_text(p);
    return outcome_tuple(o);
  });
}

// "not yet", "failed" or the chunk bytes.
PyObject* p_poll_chunk(PyObject* self, PyObject*) {
  return qzpy::guard([&]() -> PyObject* {
    auto& st = probe(self);
    if (!st.consumer) return no_consumer();
    qz::Bytes chunk;
    const auto p = st.consumer->poll_chunk(chunk);
    if (p != qz::StreamConsumer::Poll::Ready) return poll_text(p);
    return qzpy::bytes_of(chunk);
  });
}

// Byte count reported by the consumer, returned as an unsigned Python int.
PyObject* p_consumed_len(PyObject* self, PyObject*) {
  return qzpy::guard([&]() -> PyObject* {
    auto& st = probe(self);
    if (!st.consumer) return no_consumer();
    return PyLong_FromUnsignedLongLong(st.consumer->consumed_len());
  });
}

PyObject* p_buffers_full(PyObject* self, PyObject*) {
  return qzpy::guard([&]() -> PyObject* {
    auto& st = probe(self);
    if (!st.consumer) return no_consumer();
    return PyBool_FromLong(st.consumer->consumer_buffers_full());
  });
}

// ---- Timing (for the benchmarks) ----

double seconds_since(qz::Instant t0) { return std::chrono::duration<double>(qz::Clock::now() - t0).count(); }

// time_polls(n): seconds for n polls of the handler (stops early when it
// finishes).
PyObject* p_time_polls(PyObject* self, PyObject* arg) {
  // A negative n skips the loop and returns close to zero. PyLong_AsSsize_t returns -1 on error
  // too, hence the PyErr_Occurred check. The first non-Pending outcome ends the loop and is
  // discarded, so later polls see the handler past its finish.
  return qzpy::guard([&]() -> PyObject* {
    auto& st = probe(self);
    if (!st.future) return no_future();
    const Py_ssize_t n = PyLong_AsSsize_t(arg);
    if (n < 0 && PyErr_Occurred()) return nullptr;
    const qz::Instant t0 = qz::Clock::now();
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (st.future->poll().kind != qz::DispatchOutcome::Kind::Pending) break;
    }
    return PyFloat_FromDouble(seconds_since(t0));
  });
}

// time_requests(request_bytes, n): seconds for n handlers of this route
// started on the request and polled once each, then dropped.
PyObject* p_time_requests(PyObject* self, PyObject* args) {
  // The request is decoded once, before t0, and reused by reference for every start. Each
  // iteration copies the peer and gives it a fresh ClientReqState with no waker, so handlers share
  // no queues. The future returned by start is destroyed at the end of its statement, so each
  // iteration's time includes teardown.
  return qzpy::guard([&]() -> PyObject* {
    PyObject* data;
    Py_ssize_t n;
    if (!PyArg_ParseTuple(args, "On", &data, &n)) return nullptr;
    std::span<const uint8_t> b;
    if (!qzpy::as_bytes(data, "request_bytes", &b)) return nullptr;
    auto request = qz::deserialize_request(b);
    if (!request) return qzpy::raise_runtime(request.error().display());
    auto& st = probe(self);
    const qz::PeerContext peer{probe_peer_addr(), "peer~test", nullptr};
    const qz::Instant t0 = qz::Clock::now();
    for (Py_ssize_t i = 0; i < n; ++i) {
      auto peer_i = peer;
      peer_i.state = std::make_shared<qz::ClientReqState>();
      st.handler->start(*request, peer_i)->poll();
    }
    return PyFloat_FromDouble(seconds_since(t0));
  });
}

// Deleting the state releases the handler, future, consumer and WorkerPy, whose destructor
// attaches. Exceptions are swallowed because a dealloc slot cannot report them. The instance is
// freed through the type's tp_free and the heap type's reference is then dropped, since each
// instance of a heap type holds one.
void probe_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<ProbeObject*>(self);
  try {
    delete obj->st;
  } catch (...) {
  }
  PyTypeObject* tp = Py_TYPE(self);
  reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free))(self);
  Py_DECREF(tp);
}

// parks() -> whether the worker may stop polling the handler until it rings.
PyObject* p_parks(PyObject* self, PyObject*) {
  // True once the future waits on a done callback; the worker would then stop polling until
  // rings() reports a ring.
  return qzpy::guard([&]() -> PyObject* {
    auto& st = probe(self);
    if (!st.future) return no_future();
    return PyBool_FromLong(st.future->waits_for_wake());
  });
}

// rings() -> how many times the handler rang since the last call.
PyObject* p_rings(PyObject* self, PyObject*) {
  // take() moves out the rung tokens. The count is what has accumulated since the previous call,
  // and it is 0 when wakeups was never created.
  return qzpy::guard([&]() -> PyObject* {
    std::vector<uint64_t> rung;
    if (auto& w = probe(self).wakeups) w->take(rung);
    return PyLong_FromSize_t(rung.size());
  });
}

// Python-visible names. buffers_full maps to consumer_buffers_full.
PyMethodDef kProbeMethods[] = {
    {"parks", p_parks, METH_NOARGS, nullptr},
    {"rings", p_rings, METH_NOARGS, nullptr},
    {"poll", p_poll, METH_NOARGS, nullptr},
    {"drop", p_drop, METH_NOARGS, nullptr},
    {"take_outbound", p_take_outbound, METH_NOARGS, nullptr},
    {"take_early", p_take_early, METH_NOARGS, nullptr},
    {"store_outbound", p_store_outbound, METH_VARARGS, nullptr},
    {"store_sent", p_store_sent, METH_VARARGS, nullptr},
    {"store_early", p_store_early, METH_VARARGS, nullptr},
    {"feed", p_feed, METH_O, nullptr},
    {"finish", p_finish, METH_O, nullptr},
    {"poll_outcome", p_poll_outcome, METH_NOARGS, nullptr},
    {"poll_chunk", p_poll_chunk, METH_NOARGS, nullptr},
    {"consumed_len", p_consumed_len, METH_NOARGS, nullptr},
    {"buffers_full", p_buffers_full, METH_NOARGS, nullptr},
    {"time_polls", p_time_polls, METH_O, nullptr},
    {"time_requests", p_time_requests, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kProbeSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(probe_dealloc)},
    {Py_tp_methods, kProbeMethods},
    {0, nullptr},
};

// DISALLOW_INSTANTIATION means instances come only from _bridge_probe and _stream_probe through
// new_probe.
PyType_Spec kProbeSpec = {"qzpyserver._qzserver._BridgeProbe", sizeof(ProbeObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kProbeSlots};

// A probe object around a fresh WorkerPy and the handler of one route.
PyObject* new_probe(PyObject* type, PyObject* callable, PyObject* route, PyObject* method, PyObject* pattern) {
  // The Python `pattern` becomes spec.path. WorkerPy and the handler are created before the Python
  // object so that a failure returns their Python error while the unique_ptr frees the partial
  // state. The object is allocated last and takes ownership only on success.
  qz::RouteSpec spec;
  if (!qzpy::as_str(route, "route", &spec.route) || !qzpy::as_str(method, "method", &spec.method) ||
      !qzpy::as_str(pattern, "pattern", &spec.path))
    return nullptr;
  auto st = std::make_unique<ProbeState>();
  st->py = qzpy::WorkerPy::create();
  if (!st->py) return nullptr;
  st->handler = qzpy::make_route_handler(st->py, spec, callable);
  if (!st->handler) return nullptr;
  auto* tp = reinterpret_cast<PyTypeObject*>(type);
  PyObject* self = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc))(tp, 0);
  if (!self) return nullptr;
  reinterpret_cast<ProbeObject*>(self)->st = st.release();
  return self;
}

// _bridge_probe(dispatch, request_bytes, route, method, pattern)
PyObject* bridge_probe(PyObject* type, PyObject* args) {
  // `type` is the probe type bound as the function's self in qz_add_bridge_probe. Malformed
  // request bytes raise before any handler or WorkerPy is created.
  return qzpy::guard([&]() -> PyObject* {
    PyObject *callable, *data, *route, *method, *pattern;
    if (!PyArg_ParseTuple(args, "OOOOO", &callable, &data, &route, &method, &pattern)) return nullptr;
    std::span<const uint8_t> b;
    if (!qzpy::as_bytes(data, "request_bytes", &b)) return nullptr;
    auto request = qz::deserialize_request(b);
    if (!request) return qzpy::raise_runtime(request.error().display());
    PyObject* self = new_probe(type, callable, route, method, pattern);
    if (!self) return nullptr;
    ProbeState& st = probe(self);
    qz::PeerContext peer{probe_peer_addr(), "peer~test", st.state};
    // Token 1 is the value rings() counts. The handler is started at once, so the first poll()
    // already sees it running.
    if (st.wakeups) peer.wake = qz::Waker{st.wakeups, 1};
    st.future = st.handler->start(std::move(*request), peer);
    return self;
  });
}

// _stream_probe(dispatch_stream, head_bytes, tag, route, method, pattern);
// RuntimeError with the handler's failure text when it does not start.
PyObject* stream_probe(PyObject* type, PyObject* args) {
  // A None tag starts the stream untagged; otherwise it must fit a u64. `self` is held in a Ref so
  // a failed start_stream releases the probe through probe_dealloc.
  return qzpy::guard([&]() -> PyObject* {
    PyObject *callable, *head, *tag, *route, *method, *pattern;
    if (!PyArg_ParseTuple(args, "OOOOOO", &callable, &head, &tag, &route, &method, &pattern)) return nullptr;
    std::span<const uint8_t> h;
    if (!qzpy::as_bytes(head, "head_bytes", &h)) return nullptr;
    std::optional<uint64_t> t;
    if (tag != Py_None) {
      uint64_t v;
      if (!qzpy::as_u64(tag, "tag", &v)) return nullptr;
      t = v;
    }
    Ref self(new_probe(type, callable, route, method, pattern));
    if (!self) return nullptr;
    ProbeState& st = probe(self.get());
    const qz::RouteParams params;
    // The stream peer gets no ClientReqState and the route gets empty params. take_outbound and
    // take_early on a stream probe therefore always return [].
    const qz::PeerContext peer{probe_peer_addr(), "peer~test", nullptr};
    auto consumer = st.handler->start_stream(qz::StreamCall{h, params, peer, t});
    if (!consumer) return qzpy::raise_runtime(consumer.error());
    st.consumer = std::move(*consumer);
    return self.release();
  });
}

// Both entries are bound with the probe type as self; this is how new_probe receives `type`.
PyMethodDef kBridgeProbeDef = {"_bridge_probe", bridge_probe, METH_VARARGS,
                               "_bridge_probe(dispatch, request_bytes, route, method, pattern)\n--\n\n"
                               "Test entry: one async route handler run on this thread."};
PyMethodDef kStreamProbeDef = {"_stream_probe", stream_probe, METH_VARARGS,
                               "_stream_probe(dispatch_stream, head_bytes, tag, route, method, pattern)\n--\n\n"
                               "Test entry: one stream route handler run on this thread."};

}  // namespace

// The heap type is not put in the module itself; the two functions hold it as their self and keep
// it alive. PyModule_AddObjectRef does not steal, so the local Refs still release theirs. Returns
// -1 with the Python error set.
int qz_add_bridge_probe(PyObject* m) {
  Ref type(PyType_FromSpec(&kProbeSpec));
  if (!type) return -1;
  for (PyMethodDef* def : {&kBridgeProbeDef, &kStreamProbeDef}) {
    Ref fn(PyCFunction_NewEx(def, type.get(), nullptr));
    if (!fn || PyModule_AddObjectRef(m, def->ml_name, fn.get()) < 0) return -1;
  }
  return 0;
}
