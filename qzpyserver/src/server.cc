// NativeServer: the Python handle on one running cluster. Every method is a
// thin wrapper: convert, check the cluster still exists, call the core,
// convert back. start_real and stop run their native work with the
// interpreter released; worker threads attach to call handlers, so holding
// it across the joins would deadlock.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <variant>
#include <vector>

#include "bridge.h"
#include "errors.h"
#include "py_util.h"
#include "qzfastserver/qz_deploy.h"
#include "qzfastserver/qz_router.h"
#include "qzfastserver/qz_server.h"

namespace {

using qzpy::Ref;

// Holds the dispatch callables for the workers; destroyed with the
// interpreter held (the cluster handle is dropped under the GIL). Each
// worker builds its own router and handlers (bridge.h).
class PyAppHooks final : public qz::AppHooks {
 public:
  // Both callables are borrowed and their counts raised, so they stay alive after the argument
  // tuple is gone. The router name is the served domain, which start_real passes from the built
  // configuration.
  PyAppHooks(PyObject* dispatch, PyObject* dispatch_stream, std::string router_name)
      : dispatch_(Ref::borrow(dispatch)),
        dispatch_stream_(Ref::borrow(dispatch_stream)),
        router_name_(std::move(router_name)) {}
  // On the worker's thread, not attached; the callables stay referenced
  // here until the cluster is dropped, after every worker has ended.
  std::unique_ptr<qz::WorkerApp> start_worker(uint32_t worker, const qz::AppConfig& config) override {
    // The pointers handed to each worker are borrowed from this object. They stay valid only
    // because the hooks outlive every worker, and a worker must not release them.
    return qzpy::start_py_worker(worker, config, router_name_, dispatch_.get(), dispatch_stream_.get());
  }

 private:
  // Dropping these Refs decrements the callables, which needs the interpreter. That is why every
  // path that frees the hooks does so with the GIL held.
  Ref dispatch_, dispatch_stream_;
  std::string router_name_;
};

// Per-object native state, kept behind a plain pointer and allocated apart from the Python object.
// This lets the exit hook and the methods reach it through g_live.
struct ServerState {
  // Null once the cluster has been stopped. Every method checks it and answers None, (0, 0) or
  // "server stopped" instead of touching the core.
  std::unique_ptr<qz::QzRawServer> server;
  // The bytes object given to test_ca_pub. It is non-null for every object start_real returns.
  Ref ca_pub;
  // The configured bind address, copied from the configuration before that configuration was moved
  // into the cluster.
  qz::SocketAddr local_addr;
  // The borrow counter. -1 means stop() or the exit hook holds the state exclusively; n >= 0 means
  // n method calls are in progress. It returns to 0 when all of them end.
  std::atomic<int64_t> borrow{0};
};

struct NativeServerObject {
  PyObject_HEAD
  ServerState* st;
};

// Assumes st is set. Only start_real creates instances, since the type disallows instantiation,
// and it sets st before returning the object.
ServerState& state(PyObject* self) { return *reinterpret_cast<NativeServerObject*>(self)->st; }

// Shared use of the object for one method call.
class SharedBorrow {
 public:
  // Loops because compare_exchange_weak may fail spuriously or lose a race; each failure reloads
  // cur. For example, with cur = 2 another caller may finish first, so the retry sees 1 and stores
  // 2.
  explicit SharedBorrow(ServerState& st) : st_(st) {
    int64_t cur = st_.borrow.load(std::memory_order_acquire);
    // Gives up only when the counter reads -1, meaning an exclusive holder is inside stop. Shared
    // borrows never wait for each other.
    while (cur != -1) {
      if (st_.borrow.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel)) {
        ok_ = true;
        return;
      }
    }
    // ok_ stays false, so the destructor leaves the counter alone. The QZ_BORROW macro then
    // returns null with this RuntimeError set.
    PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
  }
  ~SharedBorrow() {
    // Undoes exactly the one increment taken in the constructor, so nested or concurrent calls can
    // never drive the count below its starting value.
    if (ok_) st_.borrow.fetch_sub(1, std::memory_order_acq_rel);
  }
  bool ok() const { return ok_; }

 private:
  ServerState& st_;
  bool ok_ = false;
};

// Drops the cluster: joins every thread with the interpreter released, then
// frees the handle (and with it the Python callables) with it held.
void shutdown_cluster(ServerState& st) {
  // Makes a second stop and the dealloc after stop into no-ops. This is what makes stop
  // idempotent.
  if (!st.server) return;
  // Moved out first, so st.server is already null while the threads are joined. Any method that
  // gets in afterwards sees a stopped server.
  std::unique_ptr<qz::QzRawServer> srv = std::move(st.server);
  {
    // Workers attach to the interpreter to run handlers. Joining them while holding it would leave
    // a worker waiting for the GIL while this thread waits for the worker.
    qzpy::AllowThreads nogil;
    srv->shutdown();
  }
  // Frees the cluster, and with it the last references to the Python callables, after the
  // interpreter is reacquired.
  srv.reset();
}

// Servers still running when the interpreter exits are stopped from an
// exit hook, while threads can still attach: a worker that tried to call a
// handler during finalisation would be ended by the interpreter instead.
// The set holds the states of live objects; dealloc removes its own before
// freeing it, so a state in the set is valid while the lock is held.
std::mutex g_live_mu;
// Raw pointers, owned by the NativeServer objects. Entries are only added and removed under
// g_live_mu.
std::set<ServerState*> g_live;

// Called by start_real once st is attached to the object, so even the ca_pub failure path leaves
// an entry that dealloc removes.
void live_servers_add(ServerState* st) {
  std::lock_guard<std::mutex> lock(g_live_mu);
  g_live.insert(st);
}
// Erasing a pointer that is absent is harmless. Dealloc calls this before deleting the state, so
// the exit hook never sees a freed pointer.
void live_servers_remove(ServerState* st) {
  std::lock_guard<std::mutex> lock(g_live_mu);
  g_live.erase(st);
}

// Registered with atexit in qz_add_server. It takes no arguments and is also exposed as
// _stop_live_servers.
PyObject* stop_live_servers(PyObject*, PyObject*) {
  // Any C++ exception here becomes the panic exception instead of escaping into the interpreter.
  return qzpy::guard([&]() -> PyObject* {
    // Take each cluster out under the lock (as stop() would, with the
    // exclusive borrow); join them after it is released.
    std::vector<std::unique_ptr<qz::QzRawServer>> taken;
    {
      std::lock_guard<std::mutex> lock(g_live_mu);
      // Each state is valid while the lock is held, because dealloc must take the same lock to
      // remove its state before freeing it.
      for (ServerState* st : g_live) {
        int64_t expected = 0;
        // Skips states that are already stopped and states in use. A counter of 2 (two calls
        // running) or -1 (a stop running) fails the exchange, and that cluster is left to its own
        // stop or dealloc.
        if (!st->server || !st->borrow.compare_exchange_strong(expected, -1, std::memory_order_acq_rel)) continue;
        // The move happens under the exclusive borrow, so no method can be reading st->server at
        // that moment. The state keeps a null server, exactly as after stop().
        taken.push_back(std::move(st->server));
        // Released right after the move, so methods called during the join see a stopped server
        // rather than a borrow error.
        st->borrow.store(0, std::memory_order_release);
      }
    }
    {
      qzpy::AllowThreads nogil;
      // Every cluster is joined one after another while the interpreter is released.
      for (auto& srv : taken) srv->shutdown();
    }
    // The handles hold Python callables, so they are freed with the interpreter held.
    taken.clear();  // the handles hold Python callables: freed with the interpreter held
    Py_RETURN_NONE;
  });
}

// Its self slot is null, since PyCFunction_NewEx is given no self or module.
PyMethodDef kStopLiveDef = {"_stop_live_servers", stop_live_servers, METH_NOARGS,
                            "_stop_live_servers()\n--\n\nStops every running NativeServer (interpreter exit hook)."};

// A 32-byte key given as bytes, bytearray or a sequence of ints.
bool as_key(PyObject* obj, const char* name, qz::SecretBytes* out) {
  // as_secret raises TypeError for an unusable type before any length check. For example, 16 bytes
  // pass this line and fail the next one with "got 16".
  if (!qzpy::as_secret(obj, name, out)) return false;
  if (out->size() != qz::kKeyLen) {
    PyErr_Format(PyExc_ValueError, "argument '%s': expected a sequence of length 32 (got %zu)", name, out->size());
    return false;
  }
  return true;
}

// Copies the first kKeyLen bytes into a Key32. Callers check the length first, through as_key or
// check_key_len.
qz::Key32 key32(const qz::SecretBytes& s) { return qz::Key32(s.span().first<qz::kKeyLen>()); }

bool as_str_list(PyObject* obj, const char* name, std::vector<std::string>* out) {
  // as_sequence_list returns a fresh list private to this call, so the borrowed PyList_GetItem
  // reads below cannot be invalidated by other threads.
  Ref list(qzpy::as_sequence_list(obj, name));
  if (!list) return false;
  // Cleared first, so *out holds only this sequence's strings. Each error message names the outer
  // argument, not the element index.
  out->clear();
  for (Py_ssize_t i = 0, n = PyList_Size(list.get()); i < n; ++i) {
    std::string s;
    if (!qzpy::as_str(PyList_GetItem(list.get(), i), name, &s)) return false;
    out->push_back(std::move(s));
  }
  return true;
}

// None maps to an empty optional, while an empty sequence maps to a present but empty vector. The
// core receives these as two different settings.
bool as_opt_str_list(PyObject* obj, const char* name, std::optional<std::vector<std::string>>* out) {
  if (obj == Py_None) {
    out->reset();
    return true;
  }
  out->emplace();
  return as_str_list(obj, name, &**out);
}

// The seven fields are read in the order domains, methods, client_types, object_types, transports,
// object_type_bypass_domains, client_type_bypass_domains. Only client_types and object_types
// reject None.
bool as_cors(PyObject* obj, const char* name, qz::CorsSpec* out) {
  // The type and length are checked before any PyTuple_GetItem, so the indices 0..6 are always in
  // range. Tuples cannot change, so these borrowed items stay valid.
  if (!qzpy::as_tuple(obj, name, 7)) return false;
  auto item = [&](int i) { return PyTuple_GetItem(obj, i); };
  return as_opt_str_list(item(0), name, &out->domains) && as_opt_str_list(item(1), name, &out->methods) &&
         as_str_list(item(2), name, &out->client_types) && as_str_list(item(3), name, &out->object_types) &&
         as_opt_str_list(item(4), name, &out->transports) &&
         as_opt_str_list(item(5), name, &out->object_type_bypass_domains) &&
         as_opt_str_list(item(6), name, &out->client_type_bypass_domains);
}

// Converts the 17 arguments of start_real, in order, into o. The secrets go
// straight into wiping storage, so every early return wipes them.
bool convert_start_args(PyObject* const* a, qz::ServerOptions& o) {
  // Read as 64-bit and narrowed below. For example, 4294967296 raises OverflowError here rather
  // than wrapping to 0.
  uint64_t workers = 0;
  // The checks short-circuit, so the first bad argument sets the exception and no later argument
  // is converted.
  if (!qzpy::as_str(a[0], "bind_addr", &o.bind_addr) || !qzpy::as_str(a[1], "served_domain", &o.served_domain) ||
      !qzpy::as_bytes_secret(a[2], "signing_key_expanded", &o.signing_key_expanded) ||
      !qzpy::as_bytes(a[3], "cert", &o.cert) || !qzpy::as_bytes(a[4], "ca_pub", &o.ca_pub) ||
      !as_key(a[5], "cookie_secret", &o.cookie_secret) || !qzpy::as_i32(a[6], "rcms_id", &o.rcms_id))
    return false;
  {
    // Each element must be a ((key_type, id), 32-byte key) pair. The first bad element fails the
    // whole call.
    Ref list(qzpy::as_sequence_list(a[7], "kdc_inbound_keys"));
    if (!list) return false;
    for (Py_ssize_t i = 0, n = PyList_Size(list.get()); i < n; ++i) {
      PyObject* t = PyList_GetItem(list.get(), i);
      qz::KeyId id;
      qz::SecretBytes key;
      if (!qzpy::as_tuple(t, "kdc_inbound_keys", 2) ||
          !qzpy::as_key_id(PyTuple_GetItem(t, 0), "kdc_inbound_keys", &id.key_type, &id.id) ||
          !as_key(PyTuple_GetItem(t, 1), "kdc_inbound_keys", &key))
        return false;
      // key32 copies the secret into the Key32. The local SecretBytes then wipes itself at the end
      // of the iteration.
      o.kdc_inbound_keys.emplace_back(id, key32(key));
    }
  }
  if (!qzpy::as_opt_str(a[8], "kdc_domain", &o.kdc_domain) ||
      !qzpy::as_opt_str(a[9], "second_kdc_domain", &o.second_kdc_domain) ||
      !qzpy::as_u64(a[10], "workers", &workers))
    return false;
  // Rejects values above 2^32-1 with the OverflowError text Python uses for out-of-range integers.
  if (workers > UINT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, "argument 'workers': out of range integral type conversion attempted");
    return false;
  }
  o.workers = static_cast<uint32_t>(workers);
  {
    Ref list(qzpy::as_sequence_list(a[11], "routes"));
    if (!list) return false;
    // Each route is a 5-tuple (route, method, path, cors or None, stream). The cors item is
    // checked with as_cors only when it is not None.
    for (Py_ssize_t i = 0, n = PyList_Size(list.get()); i < n; ++i) {
      PyObject* t = PyList_GetItem(list.get(), i);
      qz::RouteSpec r;
      if (!qzpy::as_tuple(t, "routes", 5) || !qzpy::as_str(PyTuple_GetItem(t, 0), "routes", &r.route) ||
          !qzpy::as_str(PyTuple_GetItem(t, 1), "routes", &r.method) ||
          !qzpy::as_str(PyTuple_GetItem(t, 2), "routes", &r.path))
        return false;
      if (PyTuple_GetItem(t, 3) != Py_None) {
        r.cors.emplace();
        if (!as_cors(PyTuple_GetItem(t, 3), "routes", &*r.cors)) return false;
      }
      if (!qzpy::as_bool(PyTuple_GetItem(t, 4), "routes", &r.stream)) return false;
      o.app.routes.push_back(std::move(r));
    }
  }
  // a[12] and a[13], the dispatch callables, take any object.
  if (a[14] != Py_None) {
    o.app.default_cors.emplace();
    if (!as_cors(a[14], "default_cors", &*o.app.default_cors)) return false;
  }
  // Only a real dict or dict subclass is accepted, since for_each_entry walks it with PyDict_Next.
  if (!PyDict_Check(a[15])) {
    PyErr_SetString(PyExc_TypeError, "argument 'group_cors': expected dict");
    return false;
  }
  // The caller's dict: another thread may change it while it is read.
  if (!qzpy::for_each_entry(a[15], PyDict_Size(a[15]), [&](PyObject* k, PyObject* v) {
        std::string group;
        qz::CorsSpec spec;
        if (!qzpy::as_str(k, "group_cors", &group) || !as_cors(v, "group_cors", &spec)) return false;
        // Keyed by the converted group name.
        o.app.group_cors.insert_or_assign(std::move(group), std::move(spec));
        return true;
      }))
    return false;
  // A 5-tuple: policy entries (None or a list of (pattern, enctype 0..255)), fetch_inbound_keys,
  // iter_payload_chunk_size, type2_peer_domains, and custom_dns_domain.
  PyObject* dep = a[16];
  if (!qzpy::as_tuple(dep, "dep_fields", 5)) return false;
  if (PyObject* pol = PyTuple_GetItem(dep, 0); pol != Py_None) {
    Ref list(qzpy::as_sequence_list(pol, "dep_fields"));
    if (!list) return false;
    // Emplaced only when a list was given, so None and [] stay distinguishable to the core.
    o.policy_entries.emplace();
    for (Py_ssize_t i = 0, n = PyList_Size(list.get()); i < n; ++i) {
      PyObject* t = PyList_GetItem(list.get(), i);
      std::string pattern;
      uint8_t enctype;
      if (!qzpy::as_tuple(t, "dep_fields", 2) || !qzpy::as_str(PyTuple_GetItem(t, 0), "dep_fields", &pattern) ||
          !qzpy::as_u8(PyTuple_GetItem(t, 1), "dep_fields", &enctype))
        return false;
      o.policy_entries->emplace_back(std::move(pattern), enctype);
    }
  }
  return qzpy::as_bool(PyTuple_GetItem(dep, 1), "dep_fields", &o.fetch_inbound_keys) &&
         qzpy::as_u64(PyTuple_GetItem(dep, 2), "dep_fields", &o.app.iter_payload_chunk_size) &&
         as_opt_str_list(PyTuple_GetItem(dep, 3), "dep_fields", &o.type2_peer_domains) &&
         qzpy::as_opt_str(PyTuple_GetItem(dep, 4), "dep_fields", &o.custom_dns_domain);
}

// ---------------------------------------------------------------------------

PyObject* start_real(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Converts the arguments, builds and checks the configuration, starts the cluster, and only then
  // allocates the Python object. No Python object exists while any native step can fail.
  return qzpy::guard([&]() -> PyObject* {
    static const char* const kNames[] = {
        "bind_addr", "served_domain", "signing_key_expanded", "cert", "ca_pub", "cookie_secret",
        "rcms_id", "kdc_inbound_keys", "kdc_domain", "second_kdc_domain", "workers", "routes",
        "dispatch", "dispatch_stream", "default_cors", "group_cors", "dep_fields"};
    PyObject* a[17];
    // Fills a[0..16] with borrowed references. They stay valid for the whole call because the
    // caller holds the arguments.
    if (!qzpy::parse_args("start_real", args, nargs, kwnames, kNames, 17, a)) return nullptr;
    qz::ServerOptions opts;
    if (!convert_start_args(a, opts)) return nullptr;
    // The deployment is read while the interpreter is held, before the native build starts.
    opts.deployment = qzpy::current_deployment();
    // This view points into the caller's ca_pub bytes object, not into opts. It stays valid after
    // opts is moved, for as long as the call lasts.
    const std::span<const uint8_t> ca_pub = opts.ca_pub;

    // The core checks and builds the configuration, the routes and policies
    // are compiled once (so that no worker can fail on them after the start
    // returned), then the cluster starts; none of it needs the interpreter.
    std::optional<qz::Result<qz::ServerConfig, qz::ConfigError>> built;
    std::optional<std::string> bad_routes;
    {
      qzpy::AllowThreads nogil;
      // The outcome is stored in built and only inspected after the interpreter is back, because
      // raising a Python exception needs the GIL.
      built.emplace(qz::build_server_config(std::move(opts)));
      if (*built) {
        const qz::AppConfig& app = *(*built)->app;
        // Runs only when the build succeeded. A returned string is the text of the RuntimeError
        // raised below.
        bad_routes = qz::check_route_table(app.routes, app.default_cors, app.group_cors);
      }
    }
    if (!*built) return qzpy::raise_core(built->error());
    if (bad_routes) return qzpy::raise_runtime(*bad_routes);
    // From here on, cfg owns the configuration that was built.
    qz::ServerConfig cfg = std::move(**built);
    // This reference to the hooks is the last one when the start fails, so
    // the callables are released here, with the interpreter held.
    auto hooks = std::make_shared<PyAppHooks>(a[12], a[13], cfg.served_domain);
    // Copied before cfg is moved into start, for local_addr.
    const qz::SocketAddr bind = cfg.bind;
    cfg.hooks = hooks;
    // Starts with an IoError only so the variant has a value before the assignment made with the
    // interpreter released.
    std::variant<std::unique_ptr<qz::QzRawServer>, qz::IoError> started = qz::IoError{};
    {
      qzpy::AllowThreads nogil;
      started = qz::QzRawServer::start(std::move(cfg));
    }
    hooks.reset();
    // An error from the start is raised as an IoOp::StartCluster I/O error.
    if (auto* e = std::get_if<qz::IoError>(&started)) return qzpy::raise_core(*e, qzpy::IoOp::StartCluster);

    // The Python object.
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    // The allocator is looked up through the type's slot, which a heap type built by
    // PyType_FromSpec supports.
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    // The cluster is already running here. A temporary state lets shutdown_cluster join it with
    // the interpreter released before the MemoryError is returned.
    if (!self) {
      ServerState tmp;
      tmp.server = std::move(std::get<std::unique_ptr<qz::QzRawServer>>(started));
      shutdown_cluster(tmp);
      return nullptr;
    }
    // The allocator zero-fills the object, so st was null until this point and dealloc would have
    // skipped it.
    auto* st = new ServerState();
    st->server = std::move(std::get<std::unique_ptr<qz::QzRawServer>>(started));
    st->ca_pub = Ref(qzpy::bytes_of(ca_pub));
    st->local_addr = bind;
    reinterpret_cast<NativeServerObject*>(self)->st = st;
    live_servers_add(st);
    // Creating the bytes failed. st is attached and registered by now, so Py_DECREF runs
    // server_dealloc, which unregisters the state, stops the cluster and frees it.
    if (!st->ca_pub) {
      Py_DECREF(self);
      return nullptr;
    }
    return self;
  });
}

// Declares st and a shared borrow for the rest of the enclosing lambda. It returns null with
// RuntimeError while a stop holds the state.
#define QZ_BORROW(self)            \
  ServerState& st = state(self);   \
  SharedBorrow borrow_(st);        \
  if (!borrow_.ok()) return nullptr

PyObject* m_local_addr(PyObject* self, PyObject*) {
  return qzpy::guard([&]() -> PyObject* {
    QZ_BORROW(self);
    return qzpy::str_of(st.local_addr.to_string());
  });
}

PyObject* m_test_ca_pub(PyObject* self, PyObject*) {
  return qzpy::guard([&]() -> PyObject* {
    QZ_BORROW(self);
    // Returns a new reference to the bytes stored at start. This is never None, even after stop.
    return Py_NewRef(st.ca_pub.get());
  });
}

// Peer-chosen texts come from the core as UTF-8 of bounded length; decoding
// with replacement keeps an event from being lost should one not be.
PyObject* peer_str(const std::optional<std::string>& s) {
  if (!s) Py_RETURN_NONE;
  // With "replace", invalid bytes become U+FFFD, so this fails only on memory errors.
  return PyUnicode_DecodeUTF8(s->data(), static_cast<Py_ssize_t>(s->size()), "replace");
}

PyObject* m_poll_event(PyObject* self, PyObject*) {
  return qzpy::guard([&]() -> PyObject* {
    QZ_BORROW(self);
    if (!st.server) Py_RETURN_NONE;
    auto ev = st.server->poll_event();
    if (!ev) Py_RETURN_NONE;
    // The Refs release whatever was built if a later conversion fails. PyTuple_Pack takes its own
    // references.
    Ref kind(PyLong_FromLong(static_cast<long>(ev->kind)));
    Ref domain(peer_str(ev->domain));
    Ref reason(peer_str(ev->reason));
    // The addresses go through unmapped() before being turned into text.
    Ref addr(qzpy::str_of(ev->addr.unmapped().to_string()));
    Ref worker(PyLong_FromUnsignedLong(ev->worker));
    if (!kind || !domain || !reason || !addr || !worker) return nullptr;
    return PyTuple_Pack(5, kind.get(), domain.get(), reason.get(), addr.get(), worker.get());
  });
}

PyObject* m_poll_unhandled_datagram(PyObject* self, PyObject*) {
  return qzpy::guard([&]() -> PyObject* {
    QZ_BORROW(self);
    if (!st.server) Py_RETURN_NONE;
    auto d = st.server->poll_unhandled_datagram();
    if (!d) Py_RETURN_NONE;
    Ref src(qzpy::str_of(d->src.unmapped().to_string()));
    Ref data(qzpy::bytes_of(d->data));
    Ref worker(PyLong_FromUnsignedLong(d->worker));
    if (!src || !data || !worker) return nullptr;
    return PyTuple_Pack(3, src.get(), data.get(), worker.get());
  });
}

PyObject* m_send_raw(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return qzpy::guard([&]() -> PyObject* {
    static const char* const kNames[] = {"worker", "dst", "data"};
    PyObject* a[3];
    // The arguments are converted before the borrow is taken, so a type error is reported even on
    // a stopped server.
    if (!qzpy::parse_args("send_raw", args, nargs, kwnames, kNames, 3, a)) return nullptr;
    uint64_t worker;
    std::string dst_text;
    std::span<const uint8_t> data;
    if (!qzpy::as_u64(a[0], "worker", &worker) || !qzpy::as_str(a[1], "dst", &dst_text) ||
        !qzpy::as_bytes(a[2], "data", &data))
      return nullptr;
    QZ_BORROW(self);
    // Unlike the getters, this raises on a stopped server instead of returning None.
    if (!st.server) return qzpy::raise_runtime("server stopped");
    // A parse failure is raised through raise_core with the error's own text, using "dst" as the
    // argument name.
    auto dst = qz::parse_socket_addr("dst", dst_text);
    if (!dst) return qzpy::raise_core(dst.error());
    // Values above 2^32-1 are clamped rather than rejected. For example, 2^40 reaches the core as
    // 4294967295, and the core decides what that worker index means.
    const uint32_t w = worker > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(worker);
    if (auto err = st.server->send_raw(w, *dst, data)) return qzpy::raise_core(*err, qzpy::IoOp::SendRaw);
    Py_RETURN_NONE;
  });
}

// Key-management messages: a full owner channel makes the caller wait, with
// the interpreter released.
void post_to_owner(qz::QzRawServer& srv, qz::OwnerMsg msg) {
  // The fast path never releases the interpreter. Only when try_post reports failure does the
  // thread block in post, with the GIL released so other Python threads keep running.
  if (srv.try_post(msg)) return;
  qzpy::AllowThreads nogil;
  srv.post(std::move(msg));
}

// This gives a differently worded ValueError from as_key. It runs after every type check of the
// caller has passed.
bool check_key_len(const qz::SecretBytes& key) {
  if (key.size() == qz::kKeyLen) return true;
  PyErr_Format(PyExc_ValueError, "KDC key must be 32 bytes, got %zu", key.size());
  return false;
}

PyObject* m_insert_layer_kdc_key(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return qzpy::guard([&]() -> PyObject* {
    static const char* const kNames[] = {"key_id", "key"};
    PyObject* a[2];
    if (!qzpy::parse_args("insert_layer_kdc_key", args, nargs, kwnames, kNames, 2, a)) return nullptr;
    qz::KeyId id;
    qz::SecretBytes key;
    if (!qzpy::as_key_id(a[0], "key_id", &id.key_type, &id.id) || !qzpy::as_secret(a[1], "key", &key) ||
        !check_key_len(key))
      return nullptr;
    QZ_BORROW(self);
    // On a stopped server the key is dropped and None is returned without an error.
    if (st.server) post_to_owner(*st.server, qz::InjectKdcKey{id, key32(key)});
    Py_RETURN_NONE;
  });
}

PyObject* m_add_session_key(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return qzpy::guard([&]() -> PyObject* {
    static const char* const kNames[] = {"key_id", "domain", "key", "enctype"};
    PyObject* a[4];
    if (!qzpy::parse_args("add_session_key", args, nargs, kwnames, kNames, 4, a)) return nullptr;
    qz::KeyId id;
    std::optional<std::string> domain;
    qz::SecretBytes key;
    std::optional<uint8_t> enctype;
    if (!qzpy::as_key_id(a[0], "key_id", &id.key_type, &id.id) || !qzpy::as_opt_str(a[1], "domain", &domain) ||
        !qzpy::as_secret(a[2], "key", &key))
      return nullptr;
    // None leaves enctype empty. An int outside 0..255 raises OverflowError.
    if (a[3] != Py_None) {
      uint8_t t;
      if (!qzpy::as_u8(a[3], "enctype", &t)) return nullptr;
      enctype = t;
    }
    // The length is checked only after all types are known good, so a bad enctype is reported
    // before a short key.
    if (!check_key_len(key)) return nullptr;
    QZ_BORROW(self);
    // Stopped servers accept the call and do nothing.
    if (st.server) post_to_owner(*st.server, qz::InstallSessionKey{std::move(domain), id, key32(key), enctype});
    Py_RETURN_NONE;
  });
}

PyObject* m_set_domain_enctype(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return qzpy::guard([&]() -> PyObject* {
    static const char* const kNames[] = {"domain", "enctype"};
    PyObject* a[2];
    if (!qzpy::parse_args("set_domain_enctype", args, nargs, kwnames, kNames, 2, a)) return nullptr;
    std::string domain;
    uint8_t t;
    if (!qzpy::as_str(a[0], "domain", &domain) || !qzpy::as_u8(a[1], "enctype", &t)) return nullptr;
    QZ_BORROW(self);
    // Stopped servers accept the call and do nothing.
    if (st.server) post_to_owner(*st.server, qz::SetDomainEnctype{std::move(domain), t});
    Py_RETURN_NONE;
  });
}

PyObject* m_delete_session_key_by_domain(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                         PyObject* kwnames) {
  return qzpy::guard([&]() -> PyObject* {
    static const char* const kNames[] = {"domain"};
    PyObject* a[1];
    if (!qzpy::parse_args("delete_session_key_by_domain", args, nargs, kwnames, kNames, 1, a)) return nullptr;
    std::string domain;
    if (!qzpy::as_str(a[0], "domain", &domain)) return nullptr;
    QZ_BORROW(self);
    // Stopped servers accept the call and do nothing.
    if (st.server) post_to_owner(*st.server, qz::DeleteSessionKeyByDomain{std::move(domain)});
    Py_RETURN_NONE;
  });
}

PyObject* m_kdc_domain(PyObject* self, PyObject*) {
  return qzpy::guard([&]() -> PyObject* {
    QZ_BORROW(self);
    if (!st.server) Py_RETURN_NONE;
    // None either when stopped or when the core reports no domain.
    return qzpy::opt_str(st.server->kdc_domain());
  });
}

PyObject* m_second_kdc_domain(PyObject* self, PyObject*) {
  return qzpy::guard([&]() -> PyObject* {
    QZ_BORROW(self);
    if (!st.server) Py_RETURN_NONE;
    return qzpy::opt_str(st.server->second_kdc_domain());
  });
}

PyObject* m_get_kdc_key_by_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return qzpy::guard([&]() -> PyObject* {
    static const char* const kNames[] = {"key_id"};
    PyObject* a[1];
    if (!qzpy::parse_args("get_kdc_key_by_id", args, nargs, kwnames, kNames, 1, a)) return nullptr;
    qz::KeyId id;
    if (!qzpy::as_key_id(a[0], "key_id", &id.key_type, &id.id)) return nullptr;
    QZ_BORROW(self);
    if (!st.server) Py_RETURN_NONE;
    // Returns None both for an unknown id and for a stopped server. The bytes copy is made from
    // the core's key.
    auto k = st.server->get_key_by_id(id);
    if (!k) Py_RETURN_NONE;
    return qzpy::bytes_of(k->span());
  });
}

PyObject* m_get_kdc_key_by_domain(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return qzpy::guard([&]() -> PyObject* {
    static const char* const kNames[] = {"domain"};
    PyObject* a[1];
    if (!qzpy::parse_args("get_kdc_key_by_domain", args, nargs, kwnames, kNames, 1, a)) return nullptr;
    std::string domain;
    if (!qzpy::as_str(a[0], "domain", &domain)) return nullptr;
    QZ_BORROW(self);
    if (!st.server) Py_RETURN_NONE;
    // Returns None both for an unknown domain and for a stopped server.
    auto k = st.server->get_key_by_domain(domain);
    if (!k) Py_RETURN_NONE;
    return qzpy::bytes_of(k->span());
  });
}

PyObject* m_inbound_load_metrics(PyObject* self, PyObject*) {
  return qzpy::guard([&]() -> PyObject* {
    QZ_BORROW(self);
    uint64_t established = 0, capacity = 0;
    // A stopped server reports (0, 0).
    if (st.server) std::tie(established, capacity) = st.server->inbound_load_metrics();
    // "K" converts each count as an unsigned long long, so the full 64-bit range survives.
    return Py_BuildValue("(KK)", static_cast<unsigned long long>(established),
                         static_cast<unsigned long long>(capacity));
  });
}

PyObject* m_stop(PyObject* self, PyObject*) {
  return qzpy::guard([&]() -> PyObject* {
    ServerState& st = state(self);
    int64_t expected = 0;
    // Exclusive use is taken only when no call is in progress. For example, with one poll_event
    // running the counter is 1, the exchange fails, and stop raises instead of waiting.
    if (!st.borrow.compare_exchange_strong(expected, -1, std::memory_order_acq_rel)) {
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
      return nullptr;
    }
    // While the counter is -1, any concurrent method fails with "Already mutably borrowed".
    shutdown_cluster(st);
    // Released after the join. Later calls then see a null server and return None, or raise
    // "server stopped".
    st.borrow.store(0, std::memory_order_release);
    Py_RETURN_NONE;
  });
}

// Also runs for a half-built object, either from the failure path in start_real or with st still
// null.
void server_dealloc(PyObject* self) {
  auto* obj = reinterpret_cast<NativeServerObject*>(self);
  if (obj->st) {
    // Removed before the state is deleted, so stop_live_servers, which holds the same lock, cannot
    // reach freed memory.
    live_servers_remove(obj->st);
    try {
      // No borrow is taken here, since a dying object has no other callers.
      shutdown_cluster(*obj->st);
    } catch (...) {
      // Nothing can be reported from a destructor; the threads are joined.
    }
    delete obj->st;
    obj->st = nullptr;
  }
  PyTypeObject* tp = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  // The slot's free function matches the allocator used by start_real.
  free_fn(self);
  // Instances of a heap type hold a reference to their type, so the type is released after the
  // memory is freed.
  Py_DECREF(tp);
}

// Casts through a generic function pointer so a fastcall signature can be stored as a PyCFunction.
// The METH_FASTCALL flags tell the interpreter the real signature.
#define FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

// Ends with the null sentinel the interpreter uses to find the end of the table.
PyMethodDef kMethods[] = {
    {"start_real", FASTCALL(start_real), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "start_real(bind_addr, served_domain, signing_key_expanded, cert, ca_pub, cookie_secret, rcms_id, "
     "kdc_inbound_keys, kdc_domain, second_kdc_domain, workers, routes, dispatch, dispatch_stream, "
     "default_cors, group_cors, dep_fields)\n--\n\n"
     "Builds the node identity and configuration and starts the cluster: one owner thread and\n"
     "`workers` worker threads behind one UDP address. Returns the running server."},
    {"local_addr", m_local_addr, METH_NOARGS,
     "local_addr($self)\n--\n\nThe cluster's public address \"ip:port\" (where clients send requests)."},
    {"test_ca_pub", m_test_ca_pub, METH_NOARGS,
     "test_ca_pub($self)\n--\n\nThe CA public key given to start_real, so that a test client can trust this server."},
    {"poll_event", m_poll_event, METH_NOARGS,
     "poll_event($self)\n--\n\nNext lifecycle event (kind, domain, reason, addr, worker), or None."},
    {"poll_unhandled_datagram", m_poll_unhandled_datagram, METH_NOARGS,
     "poll_unhandled_datagram($self)\n--\n\nNext datagram of another protocol (src_addr, data, worker), or None."},
    {"send_raw", FASTCALL(m_send_raw), METH_FASTCALL | METH_KEYWORDS,
     "send_raw($self, worker, dst, data)\n--\n\nSends data unchanged to dst from the listening socket of worker."},
    {"insert_layer_kdc_key", FASTCALL(m_insert_layer_kdc_key), METH_FASTCALL | METH_KEYWORDS,
     "insert_layer_kdc_key($self, key_id, key)\n--\n\nStores a known inbound KDC key (no network)."},
    {"add_session_key", FASTCALL(m_add_session_key), METH_FASTCALL | METH_KEYWORDS,
     "add_session_key($self, key_id, domain, key, enctype)\n--\n\n"
     "Stores a per-session key, its domain and an optional encryption-type override."},
    {"set_domain_enctype", FASTCALL(m_set_domain_enctype), METH_FASTCALL | METH_KEYWORDS,
     "set_domain_enctype($self, domain, enctype)\n--\n\nSets a run-time encryption-type override."},
    {"delete_session_key_by_domain", FASTCALL(m_delete_session_key_by_domain), METH_FASTCALL | METH_KEYWORDS,
     "delete_session_key_by_domain($self, domain)\n--\n\nDrops the domain's key and its override."},
    {"kdc_domain", m_kdc_domain, METH_NOARGS, "kdc_domain($self)\n--\n\nThe kdc_domain given to start_real."},
    {"second_kdc_domain", m_second_kdc_domain, METH_NOARGS,
     "second_kdc_domain($self)\n--\n\nThe second_kdc_domain given to start_real (bookkeeping only)."},
    {"get_kdc_key_by_id", FASTCALL(m_get_kdc_key_by_id), METH_FASTCALL | METH_KEYWORDS,
     "get_kdc_key_by_id($self, key_id)\n--\n\nThe published key for key_id, or None; never touches the network."},
    {"get_kdc_key_by_domain", FASTCALL(m_get_kdc_key_by_domain), METH_FASTCALL | METH_KEYWORDS,
     "get_kdc_key_by_domain($self, domain)\n--\n\nThe published key for domain, or None."},
    {"inbound_load_metrics", m_inbound_load_metrics, METH_NOARGS,
     "inbound_load_metrics($self)\n--\n\n(established_sessions, session_capacity)."},
    {"stop", m_stop, METH_NOARGS,
     "stop($self)\n--\n\nSignals and joins every worker thread and the owner thread; idempotent."},
    {nullptr, nullptr, 0, nullptr},
};

// There is no tp_new slot. Together with Py_TPFLAGS_DISALLOW_INSTANTIATION this leaves start_real
// as the only way to make an instance.
PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(server_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>("A running server cluster of the Qz network; created by NativeServer.start_real.")},
    {0, nullptr},
};

// The basic size covers the header and the st pointer; everything else lives in the separately
// allocated ServerState.
PyType_Spec kSpec = {"qzpyserver._qzserver.NativeServer", sizeof(NativeServerObject), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kSlots};

}  // namespace

int qz_add_server(PyObject* m) {
  // Each step returns -1 with the Python error left set. The Refs release anything already
  // created.
  Ref type(PyType_FromSpec(&kSpec));
  if (!type || PyModule_AddObjectRef(m, "NativeServer", type.get()) < 0) return -1;
  Ref stop_live(PyCFunction_NewEx(&kStopLiveDef, nullptr, nullptr));
  if (!stop_live || PyModule_AddObjectRef(m, "_stop_live_servers", stop_live.get()) < 0) return -1;
  Ref atexit(PyImport_ImportModule("atexit"));
  if (!atexit) return -1;
  // Registered with atexit so running clusters are joined while threads can still attach. The
  // returned value is only checked for failure.
  Ref reg(PyObject_CallMethod(atexit.get(), "register", "O", stop_live.get()));
  if (!reg) return -1;
  // The module's final additions come from qz_add_bridge_probe, whose result becomes this
  // function's result.
  return qz_add_bridge_probe(m);
}
