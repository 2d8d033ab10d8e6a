// The dispatch bridge (see bridge.h): route handlers, the async handler
// future with its request-object step, the stream consumer wrapper and the
// per-worker application with its thread state.
#include "bridge.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "qzfastobjects/frame.h"
#include "qzfastserver/qz_app.h"
#include "qzfastserver/qz_client_req_state.h"
#include "qzfastserver/qz_router.h"

namespace qzpy {

void print_exception() {
  if (!PyErr_Occurred()) return;
  // PyErr_PrintEx ends the process on SystemExit; a handler must not be
  // able to do that from a worker thread, so that one is only displayed.
  if (PyErr_ExceptionMatches(PyExc_SystemExit)) {
    PyObject* e = PyErr_GetRaisedException();
    PyErr_DisplayException(e);
    Py_DECREF(e);
    return;
  }
  PyErr_PrintEx(0);
}

// ---- WorkerPy -----------------------------------------------------------------------

std::shared_ptr<WorkerPy> WorkerPy::create() {
  std::shared_ptr<WorkerPy> py(new WorkerPy());
  Names& n = py->names_;
  const std::pair<Ref*, const char*> names[] = {
      {&n.done, "done"},
      {&n.result, "result"},
      {&n.add_done_callback, "add_done_callback"},
      {&n.armed, "_armed"},
      {&n.take_pending, "take_pending"},
      {&n.take_early, "take_early"},
      {&n.deliver, "deliver"},
      {&n.deliver_sent, "deliver_sent"},
      {&n.deliver_early, "deliver_early"},
      {&n.fail_all, "fail_all"},
      {&n.feed, "feed"},
      {&n.finish, "finish"},
      {&n.poll_outcome, "poll_outcome"},
      {&n.poll_chunk, "poll_chunk"},
      {&n.consumed_len, "consumed_len"},
      {&n.consumer_buffers_full, "consumer_buffers_full"},
      {&n.set_waker, "_set_waker"},
  };
  for (const auto& [ref, text] : names) {
    *ref = Ref(PyUnicode_InternFromString(text));
    if (!*ref) return nullptr;
  }
  n.dropped_reason = Ref(PyBytes_FromString("handler dropped before outbound completed"));
  if (!n.dropped_reason) return nullptr;
  return py;
}

WorkerPy::~WorkerPy() {
  end_step();
  PyGILState_STATE s = PyGILState_Ensure();
  names_ = Names{};
  PyGILState_Release(s);
}

void WorkerPy::end_step() {
  in_step_ = false;
  if (held_) {
    held_ = false;
    PyGILState_Release(held_state_);
  }
}

WorkerPy::Scope::Scope(WorkerPy& py) {
  if (!py.in_step_) {
    own_ = true;
    state_ = PyGILState_Ensure();
    return;
  }
  if (!py.held_) {
    py.held_state_ = PyGILState_Ensure();
    py.held_ = true;
  }
}

WorkerPy::Scope::~Scope() {
  if (own_) PyGILState_Release(state_);
}

namespace {

using qz::DispatchOutcome;

// ---- Small helpers (all attached) -------------------------------------------------------

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "qz-app: fatal: %s\n", what);
  std::abort();
}

DispatchOutcome pending() { return DispatchOutcome{}; }

DispatchOutcome of_kind(DispatchOutcome::Kind k) {
  DispatchOutcome o;
  o.kind = k;
  return o;
}

// The bridge's own internal error answer: "qz:app:500" with the payload map
// {"dev_error": text} and nothing else.
DispatchOutcome internal_error(std::string text) {
  qz::MsgValue::Map m;
  m.emplace_back(qz::MsgValue::str("dev_error"), qz::MsgValue::str(std::move(text)));
  DispatchOutcome o = of_kind(DispatchOutcome::Kind::Response);
  o.response.command = qz::ResponseCommand::of_text("qz:app:500");
  o.response.payload = qz::TempDataObject{qz::Stp{qz::MsgValue::map(std::move(m)), 0, {}}};
  return o;
}

qz::ByteView bytes_view(PyObject* b) {
  return {reinterpret_cast<const uint8_t*>(PyBytes_AsString(b)), static_cast<size_t>(PyBytes_Size(b))};
}

// str(o) as UTF-8; "?" when that fails.
std::string text_of(PyObject* o) {
  Ref s(PyObject_Str(o));
  const char* c = s ? PyUnicode_AsUTF8AndSize(s.get(), nullptr) : nullptr;
  if (!c) {
    PyErr_Clear();
    return "?";
  }
  return c;
}

// obj.name(*args); a new reference, or null with the exception set.
template <size_t N>
Ref call_method(PyObject* obj, PyObject* name, PyObject* const (&args)[N]) {
  PyObject* full[N + 1];
  full[0] = obj;
  for (size_t i = 0; i < N; ++i) full[i + 1] = args[i];
  return Ref(PyObject_VectorcallMethod(name, full, (N + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}
Ref call_method(PyObject* obj, PyObject* name) {
  return Ref(PyObject_VectorcallMethod(name, &obj, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// A call whose result is ignored: an exception is printed.
template <size_t N>
void notify(PyObject* obj, PyObject* name, PyObject* const (&args)[N]) {
  if (!call_method(obj, name, args)) print_exception();
}

// Item i of a tuple or list (new reference); null, with no exception, when
// o is neither or is shorter.
Ref item_of(PyObject* o, Py_ssize_t i) {
  if (PyTuple_Check(o)) return i < PyTuple_Size(o) ? Ref::borrow(PyTuple_GetItem(o, i)) : Ref();
  if (!PyList_Check(o) || i >= PyList_Size(o)) return Ref();
  Ref r(PySequence_GetItem(o, i));
  if (!r) PyErr_Clear();  // the list shrank meanwhile
  return r;
}

// A (kind, payload) pair: a 2-tuple of an int and a bytes object. The
// pointers are borrowed from pair.
struct Pair {
  PyObject* kind = nullptr;
  PyObject* payload = nullptr;
};
std::optional<Pair> read_pair(PyObject* o) {
  if (!PyTuple_Check(o) || PyTuple_Size(o) != 2) return std::nullopt;
  Pair p{PyTuple_GetItem(o, 0), PyTuple_GetItem(o, 1)};
  if (!PyLong_Check(p.kind) || !PyBytes_Check(p.payload)) return std::nullopt;
  return p;
}

// The outcome a pair states. keep_raw: a kind-0 payload is also kept
// undecoded (stream routes write it as the last piece of their answer).
DispatchOutcome convert_pair(const Pair& p, bool keep_raw) {
  int overflow = 0;
  const long long kind = PyLong_AsLongLongAndOverflow(p.kind, &overflow);
  if (kind == -1 && PyErr_Occurred()) PyErr_Clear();
  const qz::ByteView payload = bytes_view(p.payload);
  switch (overflow == 0 ? kind : -1) {
    case 0: {
      // After streamed chunks the raw bytes are only the answer's last
      // piece, so they are kept even when they do not decode alone.
      auto r = qz::deserialize_response(payload);
      DispatchOutcome o = r ? of_kind(DispatchOutcome::Kind::Response)
                            : internal_error("deserialize QzResponse: " + r.error().display());
      if (r) o.response = std::move(*r);
      if (keep_raw) o.raw.assign(payload.begin(), payload.end());
      return o;
    }
    case 1:
      return of_kind(DispatchOutcome::Kind::Pass);
    case 2: {
      auto r = qz::deserialize_request(payload);
      if (!r) return internal_error("deserialize proxy QzRequest: " + r.error().display());
      DispatchOutcome o = of_kind(DispatchOutcome::Kind::Proxy);
      o.request = std::move(*r);
      return o;
    }
    case 3:
      return of_kind(DispatchOutcome::Kind::Defer);
    default:
      return internal_error("async-fn dispatch kind " + text_of(p.kind) + " not allowed");
  }
}

// ---- Route call ------------------------------------------------------------------------

// What every handler and future of one route shares: the route's three
// texts as Python str objects, made once, and the callable.
struct RouteCall {
  std::shared_ptr<WorkerPy> py;
  Ref name, method, pattern;
  Ref callable;

  ~RouteCall() {
    WorkerPy::Scope s(*py);
    name = Ref();
    method = Ref();
    pattern = Ref();
    callable = Ref();
  }
};

// ---- Done flag --------------------------------------------------------------------------

// A future that offers add_done_callback gets a native callable that sets
// an atomic flag and rings the handler's wake-up: a waiting handler then
// needs no attach and no cf.done() call, and its worker may stop polling
// it until the ring. The capsule owns the signal; the future holds the
// callable and reads the flag through it.
constexpr const char* kFlagCapsule = "qzpyserver.done_flag";

struct DoneSignal {
  std::atomic<bool> done{false};
  const qz::Waker wake;  // set before the callable exists, never changed
};

DoneSignal* signal_of(PyObject* capsule) {
  return static_cast<DoneSignal*>(PyCapsule_GetPointer(capsule, kFlagCapsule));
}

// The flag is set before the ring, so the poll the ring causes sees it.
PyObject* set_done_flag(PyObject* capsule, PyObject*) {
  if (DoneSignal* s = signal_of(capsule)) {
    s->done.store(true, std::memory_order_release);
    s->wake();
  }
  PyErr_Clear();
  Py_RETURN_NONE;
}

void free_done_flag(PyObject* capsule) { delete signal_of(capsule); }

PyMethodDef kDoneFlagDef = {"_qz_set_done_flag", set_done_flag, METH_O, nullptr};

// A request object that offers _set_waker gets a native callable to call
// after it queued work for the worker (an outbound request, an early
// answer): the handler may then park like one without a request object,
// since every change the worker must see rings it.
constexpr const char* kWakerCapsule = "qzpyserver.req_waker";

qz::Waker* waker_of(PyObject* capsule) {
  return static_cast<qz::Waker*>(PyCapsule_GetPointer(capsule, kWakerCapsule));
}

PyObject* ring_waker(PyObject* capsule, PyObject*) {
  if (qz::Waker* w = waker_of(capsule)) (*w)();
  PyErr_Clear();
  Py_RETURN_NONE;
}

void free_waker(PyObject* capsule) { delete waker_of(capsule); }

PyMethodDef kRingDef = {"_qz_ring", ring_waker, METH_NOARGS, nullptr};

// ---- PyDispatchFuture ------------------------------------------------------------------

class PyDispatchFuture final : public qz::PendingHandler {
 public:
  PyDispatchFuture(std::shared_ptr<const RouteCall> route, qz::QzRequest request,
                   std::shared_ptr<qz::ClientReqState> state, qz::Waker wake)
      : route_(std::move(route)), state_(std::move(state)), wake_(std::move(wake)), request_(std::move(request)) {}

  ~PyDispatchFuture() override {
    if (!cf_ && !req_ && !done_fn_) return;
    WorkerPy::Scope s(*route_->py);
    if (req_) {
      PyObject* const args[] = {route_->py->names().dropped_reason.get()};
      notify(req_.get(), route_->py->names().fail_all.get(), args);
    }
    cf_ = Ref();
    req_ = Ref();
    done_fn_ = Ref();
    outbound_ids_.clear();
    early_ids_.clear();
  }

  DispatchOutcome poll() override {
    if (cf_) return poll_cf();
    if (submitted_) fatal("PyDispatchFuture polled after submit without cf");
    return submit();
  }

  // A handler that waits on its done callback, which rings the wake-up;
  // with a request object only when that rings too (_set_waker), and then
  // also once deferred, when the future no longer matters.
  bool waits_for_wake() const override {
    if (!cf_ || !wake_) return false;
    if (!req_) return waiting_on_flag();
    return req_rings_ && (deferred_ || waiting_on_flag());
  }

  // A poll would only answer Pending (or Defer) when cf need not be asked
  // and the request object, if any, is not armed. The _armed read is the
  // one the poll would make; when it is truthy, the poll that follows uses
  // it instead of reading again.
  bool needs_poll() override {
    if (!cf_) return true;
    if (!deferred_ && !waiting_on_flag()) return true;
    if (!req_) return false;
    WorkerPy::Scope s(*route_->py);
    if (read_armed() <= 0) return false;
    armed_seen_ = true;
    return true;
  }

 private:
  const WorkerPy::Names& names() const { return route_->py->names(); }

  // True when cf.done() need not be asked on this poll: the done callback
  // is registered and has not fired. The first poll after the submission
  // always asks, which covers a future that completed before registration.
  bool waiting_on_flag() const {
    return done_ && !ask_done_ && !done_->done.load(std::memory_order_acquire);
  }

  DispatchOutcome submit() {
    submitted_ = true;
    auto bytes = qz::serialize_request(request_);
    request_ = qz::QzRequest{};  // the worker keeps its own copy
    if (!bytes) return internal_error("serialize QzRequest: " + bytes.error().display());
    WorkerPy::Scope s(*route_->py);
    Ref data(bytes_of(*bytes));
    Ref kwargs(PyDict_New());
    Ref result;
    if (data && kwargs) {
      PyObject* const args[] = {route_->name.get(), route_->method.get(), route_->pattern.get(), kwargs.get(),
                                data.get()};
      result = Ref(PyObject_Vectorcall(route_->callable.get(), args, 5, nullptr));
    }
    if (!result) {
      print_exception();
      return internal_error("python submit raised");
    }
    Ref tag = item_of(result.get(), 0);
    Ref obj = item_of(result.get(), 1);
    if (!tag || !PyLong_Check(tag.get()) || !obj) return internal_error("submit did not return (tag: int, obj)");
    int overflow = 0;
    const long long t = PyLong_AsLongLongAndOverflow(tag.get(), &overflow);
    if (t == -1 && PyErr_Occurred()) PyErr_Clear();
    if (overflow == 0 && t == 1) {
      auto pair = read_pair(obj.get());
      if (!pair) return internal_error("ready obj is not (kind: int, payload: bytes)");
      return convert_pair(*pair, false);
    }
    if (overflow == 0 && t == 0) {
      cf_ = std::move(obj);
      if (Ref req = item_of(result.get(), 2); req && req.get() != Py_None) req_ = std::move(req);
      watch_done();
      if (req_) watch_req();
      return pending();
    }
    return internal_error("unknown submit tag " + text_of(tag.get()));
  }

  // Registers the done callback where cf offers add_done_callback. Without
  // it (or when registering fails) every poll asks cf.done().
  void watch_done() {
    Ref add(PyObject_GetAttr(cf_.get(), names().add_done_callback.get()));
    if (!add) {
      if (PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
      else print_exception();
      return;
    }
    auto* signal = new DoneSignal{{false}, wake_};
    Ref capsule(PyCapsule_New(signal, kFlagCapsule, free_done_flag));
    if (!capsule) {
      delete signal;
      print_exception();
      return;
    }
    Ref fn(PyCFunction_NewEx(&kDoneFlagDef, capsule.get(), nullptr));
    PyObject* const args[] = {fn.get()};
    if (!fn || !Ref(PyObject_Vectorcall(add.get(), args, 1, nullptr))) {
      print_exception();
      return;
    }
    done_fn_ = std::move(fn);
    done_ = signal;
  }

  // Hands the request object its waker where it offers _set_waker.
  void watch_req() {
    if (!wake_) return;
    Ref set(PyObject_GetAttr(req_.get(), names().set_waker.get()));
    if (!set) {
      if (PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
      else print_exception();
      return;
    }
    auto* w = new qz::Waker(wake_);
    Ref capsule(PyCapsule_New(w, kWakerCapsule, free_waker));
    if (!capsule) {
      delete w;
      print_exception();
      return;
    }
    Ref fn(PyCFunction_NewEx(&kRingDef, capsule.get(), nullptr));
    PyObject* const args[] = {fn.get()};
    if (!fn || !Ref(PyObject_Vectorcall(set.get(), args, 1, nullptr))) {
      print_exception();
      return;
    }
    req_rings_ = true;
  }

  DispatchOutcome poll_cf() {
    if (!req_ && waiting_on_flag()) return pending();
    WorkerPy::Scope s(*route_->py);
    if (req_) bridge_step();
    // A deferred handler is polled on for its request object; its done
    // future cannot change its answer, so it is not asked again.
    if (deferred_) return of_kind(DispatchOutcome::Kind::Defer);
    if (waiting_on_flag()) return pending();
    ask_done_ = false;
    Ref done = call_method(cf_.get(), names().done.get());
    const int is_done = done ? PyObject_IsTrue(done.get()) : -1;
    if (is_done < 0) {
      print_exception();
      return internal_error("cf.done() raised");
    }
    if (!is_done) return pending();
    Ref result = call_method(cf_.get(), names().result.get());
    if (!result) {
      print_exception();
      return internal_error("handler raised");
    }
    auto pair = read_pair(result.get());
    if (!pair) return internal_error("coroutine did not return (kind: int, payload: bytes)");
    DispatchOutcome out = convert_pair(*pair, false);
    deferred_ = out.kind == DispatchOutcome::Kind::Defer;
    return out;
  }

  // ---- Request-object step ----

  // 1 when req._armed is truthy; 0 when not; -1 (no exception left) when
  // it cannot be read. A request object without a readable _armed skips
  // the step silently: printing here would repeat on every worker step.
  int read_armed() {
    Ref armed(PyObject_GetAttr(req_.get(), names().armed.get()));
    const int on = armed ? PyObject_IsTrue(armed.get()) : -1;
    if (on < 0) PyErr_Clear();
    return on;
  }

  void bridge_step() {
    const bool on = std::exchange(armed_seen_, false) || read_armed() > 0;
    if (!on) return;
    hand_over_pending();
    hand_over_early();
    report_results();
  }

  // Runs each(item) for every item of the iterable that method returns
  // (None: nothing); an exception is printed and ends the walk.
  template <class F>
  void for_each_item(PyObject* method, F&& each) {
    Ref items = call_method(req_.get(), method);
    if (!items) return print_exception();
    if (items.get() == Py_None) return;
    Ref it(PyObject_GetIter(items.get()));
    if (!it) return print_exception();
    while (Ref item{PyIter_Next(it.get())}) each(item.get());
    print_exception();
  }

  void deliver(PyObject* id, bool ok, std::string_view text) {
    Ref data(bytes_of(qz::as_view(text)));
    if (!data) return print_exception();
    PyObject* const args[] = {id, ok ? Py_True : Py_False, data.get()};
    notify(req_.get(), names().deliver.get(), args);
  }
  void deliver_sent(PyObject* id, bool ok) {
    PyObject* const args[] = {id, ok ? Py_True : Py_False};
    notify(req_.get(), names().deliver_sent.get(), args);
  }
  void deliver_early(PyObject* id, bool written, std::string_view text) {
    Ref data(bytes_of(qz::as_view(text)));
    if (!data) return print_exception();
    PyObject* const args[] = {id, written ? Py_True : Py_False, data.get()};
    notify(req_.get(), names().deliver_early.get(), args);
  }

  void hand_over_pending() {
    const qz::Instant now = qz::Clock::now();
    for_each_item(names().take_pending.get(), [&](PyObject* item) { push_outbound(item, now); });
  }

  // One outbound item: (id, request bytes, timeout, routing int, routing
  // key, reverse push, connection data). Optional fields of the wrong type
  // count as absent; an item without a usable id is skipped, one with an id
  // but no usable request bytes or timeout is answered as failed.
  void push_outbound(PyObject* item, qz::Instant now) {
    if (!PyTuple_Check(item)) return;
    const Py_ssize_t n = PyTuple_Size(item);
    auto at = [&](Py_ssize_t i) -> PyObject* { return i < n ? PyTuple_GetItem(item, i) : nullptr; };
    PyObject* id = at(0);
    PyObject* request_bytes = at(1);
    PyObject* timeout_obj = at(2);
    if (!id || !PyLong_Check(id)) return;  // nothing to answer to
    const bool reverse = at(5) == Py_True;
    // An item with a readable id is always answered, so its await ends.
    auto refuse = [&](std::string_view text) {
      if (reverse) deliver_sent(id, false);
      deliver(id, false, text);
    };
    if (!request_bytes || !PyBytes_Check(request_bytes) || !timeout_obj ||
        !(PyFloat_Check(timeout_obj) || PyLong_Check(timeout_obj)))
      return refuse("malformed outbound item");
    const double timeout = PyFloat_AsDouble(timeout_obj);
    if (timeout == -1.0 && PyErr_Occurred()) {  // an int too large for a float
      PyErr_Clear();
      return refuse("malformed outbound item");
    }
    std::optional<uint32_t> routing_int;
    if (PyObject* o = at(3); o && PyLong_Check(o)) {
      const unsigned long long v = PyLong_AsUnsignedLongLong(o);
      if (PyErr_Occurred()) PyErr_Clear();
      else if (v <= UINT32_MAX) routing_int = static_cast<uint32_t>(v);
    }
    std::optional<qz::RoutingKey> routing_key;
    if (PyObject* o = at(4); o && PyLong_Check(o)) {
      const unsigned long long v = PyLong_AsUnsignedLongLong(o);
      if (PyErr_Occurred()) PyErr_Clear();
      else routing_key = qz::RoutingKey{std::in_place_type<uint64_t>, v};
    } else if (o && PyUnicode_Check(o)) {
      Py_ssize_t len = 0;
      if (const char* s = PyUnicode_AsUTF8AndSize(o, &len)) routing_key = std::string(s, static_cast<size_t>(len));
      else PyErr_Clear();
    } else if (o && PyBytes_Check(o)) {
      const qz::ByteView b = bytes_view(o);
      routing_key = qz::Bytes(b.begin(), b.end());
    }
    std::optional<std::pair<qz::SocketAddr, std::string>> to_addr = connection_data(at(6));

    auto request = qz::deserialize_request(bytes_view(request_bytes));
    if (!request) return refuse("outbound request decode failed: " + request.error().display());
    const qz::Instant deadline = qz::command_deadline(now, timeout);
    qz::OutboundCommand cmd =
        to_addr ? qz::OutboundCommand::to_address(std::move(*request), deadline, to_addr->first,
                                                  std::move(to_addr->second))
        : reverse ? qz::OutboundCommand::reverse_push(std::move(*request), deadline)
                  : qz::OutboundCommand::to_url(std::move(*request), deadline, std::move(routing_key), routing_int);
    const uint64_t cid = state_->push_outbound(std::move(cmd));
    outbound_ids_.insert_or_assign(cid, Ref::borrow(id));
  }

  // Connection data (address text, flag, domain text): used only when the
  // address parses, the flag is truthy and the domain is a str.
  static std::optional<std::pair<qz::SocketAddr, std::string>> connection_data(PyObject* o) {
    if (!o || !PyTuple_Check(o) || PyTuple_Size(o) != 3) return std::nullopt;
    PyObject* addr_obj = PyTuple_GetItem(o, 0);
    PyObject* domain_obj = PyTuple_GetItem(o, 2);
    if (!PyUnicode_Check(addr_obj) || !PyUnicode_Check(domain_obj)) return std::nullopt;
    const int flag = PyObject_IsTrue(PyTuple_GetItem(o, 1));
    if (flag < 0) PyErr_Clear();
    if (flag <= 0) return std::nullopt;
    Py_ssize_t alen = 0, dlen = 0;
    const char* a = PyUnicode_AsUTF8AndSize(addr_obj, &alen);
    const char* d = a ? PyUnicode_AsUTF8AndSize(domain_obj, &dlen) : nullptr;
    if (!d) {
      PyErr_Clear();
      return std::nullopt;
    }
    auto addr = qz::SocketAddr::parse(std::string_view(a, static_cast<size_t>(alen)));
    if (!addr) return std::nullopt;
    return std::pair{*addr, std::string(d, static_cast<size_t>(dlen))};
  }

  // One early item: (id, serialized QzResponse, flag).
  void hand_over_early() {
    for_each_item(names().take_early.get(), [&](PyObject* item) {
      if (!PyTuple_Check(item)) return;
      const Py_ssize_t n = PyTuple_Size(item);
      PyObject* id = n > 0 ? PyTuple_GetItem(item, 0) : nullptr;
      PyObject* data = n > 1 ? PyTuple_GetItem(item, 1) : nullptr;
      PyObject* flag = n > 2 ? PyTuple_GetItem(item, 2) : nullptr;
      if (!id || !PyLong_Check(id) || !data || !PyBytes_Check(data)) return;
      auto response = qz::deserialize_response(bytes_view(data));
      if (!response) return deliver_early(id, false, "early response decode failed: " + response.error().display());
      const uint64_t eid = state_->push_early(std::move(*response), flag == Py_True);
      early_ids_.insert_or_assign(eid, Ref::borrow(id));
    });
  }

  void report_results() {
    qz::ReqStateResults r = state_->take_results();
    // A sent notice keeps the id: the command's own result follows.
    for (const auto& [cid, sent] : r.sent) {
      if (auto it = outbound_ids_.find(cid); it != outbound_ids_.end()) deliver_sent(it->second.get(), sent);
    }
    for (auto& [cid, result] : r.outbound) {
      auto node = outbound_ids_.extract(cid);
      if (node.empty()) continue;
      PyObject* id = node.mapped().get();
      if (!result) {
        deliver(id, false, result.error().debug_text());
        continue;
      }
      auto bytes = qz::serialize_response(*result);
      if (!bytes) {
        deliver(id, false, "outbound response serialize failed: " + bytes.error().display());
        continue;
      }
      Ref data(bytes_of(*bytes));
      if (!data) {
        print_exception();
        continue;
      }
      PyObject* const args[] = {id, Py_True, data.get()};
      notify(req_.get(), names().deliver.get(), args);
    }
    for (const auto& [eid, written] : r.early) {
      auto node = early_ids_.extract(eid);
      if (node.empty()) continue;
      if (written) deliver_early(node.mapped().get(), true, "");
      else deliver_early(node.mapped().get(), false, "early response not written (peer gone / unsupported)");
    }
  }

  // What needs_poll reads on every step comes first, in one cache line.
  Ref cf_, req_;
  DoneSignal* done_ = nullptr;  // null: no callback, ask cf.done() on every poll
  bool ask_done_ = true;
  bool deferred_ = false;    // cf answered Defer
  bool armed_seen_ = false;  // needs_poll read _armed as truthy for the poll that follows
  bool req_rings_ = false;   // the request object rings the wake-up when it queues work
  bool submitted_ = false;
  std::shared_ptr<const RouteCall> route_;
  Ref done_fn_;  // the registered callable; keeps done_ alive
  std::shared_ptr<qz::ClientReqState> state_;
  const qz::Waker wake_;
  qz::QzRequest request_;  // until submitted
  std::map<uint64_t, Ref> outbound_ids_;  // command id -> Python id
  std::map<uint64_t, Ref> early_ids_;     // early id -> Python id
};

// ---- PyStreamConsumer ------------------------------------------------------------------

class PyStreamConsumer final : public qz::StreamConsumer {
 public:
  PyStreamConsumer(std::shared_ptr<const RouteCall> route, Ref consumer)
      : route_(std::move(route)), obj_(std::move(consumer)) {}

  ~PyStreamConsumer() override {
    WorkerPy::Scope s(*route_->py);
    obj_ = Ref();
  }

  void feed(qz::ByteView chunk) override {
    WorkerPy::Scope s(*route_->py);
    Ref data(bytes_of(chunk));
    if (!data) return print_exception();
    PyObject* const args[] = {data.get()};
    notify(obj_.get(), names().feed.get(), args);
  }

  void finish(bool complete) override {
    WorkerPy::Scope s(*route_->py);
    PyObject* const args[] = {complete ? Py_True : Py_False};
    notify(obj_.get(), names().finish.get(), args);
  }

  Poll poll_outcome(DispatchOutcome& out) override {
    WorkerPy::Scope s(*route_->py);
    Ref r = call_method(obj_.get(), names().poll_outcome.get());
    if (!r) {
      print_exception();
      return Poll::Failed;
    }
    if (r.get() == Py_None) return Poll::NotYet;
    auto pair = read_pair(r.get());
    if (!pair) return Poll::Failed;
    out = convert_pair(*pair, true);
    return Poll::Ready;
  }

  Poll poll_chunk(qz::Bytes& out) override {
    WorkerPy::Scope s(*route_->py);
    Ref r = call_method(obj_.get(), names().poll_chunk.get());
    if (!r) {
      print_exception();
      return Poll::Failed;
    }
    if (r.get() == Py_None) return Poll::NotYet;
    if (!PyBytes_Check(r.get())) return Poll::Failed;
    const qz::ByteView b = bytes_view(r.get());
    out.assign(b.begin(), b.end());
    return Poll::Ready;
  }

  uint64_t consumed_len() override {
    WorkerPy::Scope s(*route_->py);
    Ref r = call_method(obj_.get(), names().consumed_len.get());
    if (!r) {
      print_exception();
      return 0;
    }
    if (!PyLong_Check(r.get())) return 0;
    const unsigned long long v = PyLong_AsUnsignedLongLong(r.get());
    if (PyErr_Occurred()) {
      PyErr_Clear();
      return 0;
    }
    return v;
  }

  bool consumer_buffers_full() override {
    WorkerPy::Scope s(*route_->py);
    Ref r = call_method(obj_.get(), names().consumer_buffers_full.get());
    if (!r) {
      print_exception();
      return false;
    }
    return r.get() == Py_True;
  }

 private:
  const WorkerPy::Names& names() const { return route_->py->names(); }

  std::shared_ptr<const RouteCall> route_;
  Ref obj_;
};

// ---- PyRouteHandler ----------------------------------------------------------------------

class PyRouteHandler final : public qz::RouteHandler {
 public:
  explicit PyRouteHandler(std::shared_ptr<const RouteCall> route) : route_(std::move(route)) {}

  std::unique_ptr<qz::PendingHandler> start(qz::QzRequest request, const qz::PeerContext& peer) override {
    return std::make_unique<PyDispatchFuture>(route_, std::move(request), peer.state, peer.wake);
  }

  qz::Result<std::unique_ptr<qz::StreamConsumer>, std::string> start_stream(const qz::StreamCall& call) override {
    WorkerPy::Scope s(*route_->py);
    Ref head(bytes_of(call.head));
    Ref tag(call.tag ? PyLong_FromUnsignedLongLong(*call.tag) : Py_NewRef(Py_None));
    Ref consumer;
    if (head && tag) {
      PyObject* const args[] = {route_->name.get(), route_->method.get(), route_->pattern.get(), head.get(),
                                tag.get()};
      consumer = Ref(PyObject_Vectorcall(route_->callable.get(), args, 5, nullptr));
    }
    if (!consumer) {
      print_exception();
      return std::string("python _dispatch_submit_stream raised");
    }
    return std::unique_ptr<qz::StreamConsumer>(std::make_unique<PyStreamConsumer>(route_, std::move(consumer)));
  }

 private:
  std::shared_ptr<const RouteCall> route_;
};

// ---- The worker's application -------------------------------------------------------------

// The app layer's WorkerApp plus the worker's thread state: created and
// destroyed on the worker thread, so the thread state lives exactly as long
// as the worker's Python objects.
class PyWorkerApp final : public qz::WorkerApp {
 public:
  PyWorkerApp(PyGILState_STATE gil, PyThreadState* ts, std::shared_ptr<WorkerPy> py,
              std::unique_ptr<qz::WorkerApp> inner)
      : gil_(gil), ts_(ts), py_(std::move(py)), inner_(std::move(inner)) {}

  ~PyWorkerApp() override {
    inner_.reset();  // futures, consumers and handlers release their references, each attached
    py_->end_step();
    PyEval_RestoreThread(ts_);
    py_.reset();
    PyGILState_Release(gil_);  // the last release: clears and deletes the thread state
  }

  void step(qz::Endpoint& endpoint, qz::Instant now) override { inner_->step(endpoint, now); }
  bool busy() const override { return inner_->busy(); }
  bool polls_pending() const override { return inner_->polls_pending(); }
  int wake_fd() const override { return inner_->wake_fd(); }
  void set_owner_link(qz::OwnerLink* link) override { inner_->set_owner_link(link); }

 private:
  PyGILState_STATE gil_;
  PyThreadState* ts_;
  std::shared_ptr<WorkerPy> py_;
  std::unique_ptr<qz::WorkerApp> inner_;
};

}  // namespace

std::shared_ptr<qz::RouteHandler> make_route_handler(std::shared_ptr<WorkerPy> py, const qz::RouteSpec& spec,
                                                     PyObject* callable) {
  auto call = std::make_shared<RouteCall>();
  call->py = std::move(py);
  call->name = Ref(str_of(spec.route));
  call->method = Ref(str_of(spec.method));
  call->pattern = Ref(str_of(spec.path));
  call->callable = Ref::borrow(callable);
  if (!call->name || !call->method || !call->pattern) return nullptr;
  return std::make_shared<PyRouteHandler>(std::move(call));
}

std::unique_ptr<qz::WorkerApp> start_py_worker(uint32_t worker, const qz::AppConfig& config,
                                               const std::string& router_name, PyObject* dispatch,
                                               PyObject* dispatch_stream) {
  // The thread's one thread state: made here, kept (detached) for the
  // worker's life, released by PyWorkerApp on this thread.
  const PyGILState_STATE gil = PyGILState_Ensure();
  std::shared_ptr<WorkerPy> py = WorkerPy::create();
  bool handlers_ok = py != nullptr;
  qz::HandlerFactory make = [&](const qz::RouteSpec& spec) -> std::shared_ptr<qz::RouteHandler> {
    auto h = handlers_ok ? make_route_handler(py, spec, spec.stream ? dispatch_stream : dispatch) : nullptr;
    if (!h) handlers_ok = false;
    return h;
  };
  std::optional<qz::Result<qz::Router, std::string>> router;
  if (handlers_ok) {
    router.emplace(qz::build_router(router_name, config.routes, config.default_cors, config.group_cors, make,
                                    [] { return std::make_shared<qz::ClientReqState>(); }));
  }
  if (!handlers_ok || !*router) {
    if (router && !*router) std::fprintf(stderr, "qz-app: worker %u serves no requests: %s\n", worker,
                                         router->error().c_str());
    print_exception();
    router.reset();
    py.reset();
    PyGILState_Release(gil);
    return nullptr;
  }
  PyThreadState* ts = PyEval_SaveThread();

  qz::AppOptions options;
  options.iter_payload_chunk_size = config.iter_payload_chunk_size;
  WorkerPy* raw = py.get();  // outlives the app: PyWorkerApp drops the app first
  options.poll_begin = [raw] { raw->begin_step(); };
  options.poll_end = [raw] { raw->end_step(); };
  std::unique_ptr<qz::WorkerApp> inner = qz::make_worker_app(std::move(**router), std::move(options));
  return std::make_unique<PyWorkerApp>(gil, ts, std::move(py), std::move(inner));
}

}  // namespace qzpy
