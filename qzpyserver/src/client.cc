// NativeClient: the Python handle on one client node (qz_client.h). Every
// method converts its arguments, makes one core call and converts the
// result; the network work runs with the interpreter released.
//
// The object belongs to the thread that created it: a call from another
// thread raises the panic exception, and a last reference dropped on
// another thread leaves the native state alive (it is not that thread's to
// free) and reports an unraisable error. On its own thread each method
// other than local_addr takes the object exclusively for the call, so a
// re-entrant call (from a __float__ of an argument, say) is refused.
#include <thread>

#include "py_util.h"
#include "qzfastserver/qz_client.h"

namespace {

using qzpy::Ref;

// Class path used in the thread-misuse messages of Use and client_dealloc.
constexpr const char* kClassPath = "_qzserver::client::NativeClient";

// tp_alloc zeroes this memory and runs no constructors. new_real therefore constructs `owner` in
// place and sets the other fields before the object is used.
struct NativeClientObject {
  PyObject_HEAD
  qz::ClientNode* node;  // owned; freed only on the owner thread
  std::thread::id owner;
  bool borrowed;
};

NativeClientObject* client_of(PyObject* self) { return reinterpret_cast<NativeClientObject*>(self); }

// The thread check, and for exclusive use the borrow flag, for one call.
class Use {
 public:
  // On refusal it sets a Python error and leaves ok() false, and every caller returns nullptr.
  // Only the Use that set `borrowed` clears it, so a refused nested call leaves the outer call's
  // borrow in place.
  Use(PyObject* self, bool exclusive) : o_(client_of(self)) {
    if (std::this_thread::get_id() != o_->owner) {
      PyObject* panic = qzpy::panic_type();
      if (!panic) return;
      const std::string text = std::string(kClassPath) + " is unsendable, but sent to another thread";
      PyErr_SetString(panic, text.c_str());
      return;
    }
    if (exclusive) {
      if (o_->borrowed) {
        PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
        return;
      }
      o_->borrowed = held_ = true;
    }
    ok_ = true;
  }
  ~Use() {
    if (held_) o_->borrowed = false;
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  bool ok() const { return ok_; }
  qz::ClientNode& node() const { return *o_->node; }

 private:
  NativeClientObject* o_;
  bool ok_ = false;
  bool held_ = false;
};

PyObject* raise_client(const qz::ClientError& e) { return qzpy::raise_runtime(e.text); }

// Any Python number, as a float.
bool as_seconds(PyObject* obj, const char* name, double* out) {
  // PyFloat_AsDouble accepts floats and anything with __float__ or __index__, which may run Python
  // code. -1.0 is also a valid value, so only a pending error marks failure: timeout_s=-1 passes
  // as -1.0.
  const double v = PyFloat_AsDouble(obj);
  if (v == -1.0 && PyErr_Occurred()) {
    qzpy::prefix_arg_error(name);
    return false;
  }
  *out = v;
  return true;
}

PyObject* new_real(PyObject* cls, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return qzpy::guard([&]() -> PyObject* {
    static const char* const kNames[] = {"served_domain", "signing_key_expanded", "cert",    "ca_pub",
                                         "cookie_secret", "rate_seed",            "custom_dns_domain"};
    // custom_dns_domain defaults to None: supplied as a keyword when absent.
    const Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
    // parse_args is always given all seven names. When custom_dns_domain is missing, a new kwnames
    // tuple with that name appended is built and None is pushed as its value. Example: six
    // positionals and no keywords give nkw=0, names=("custom_dns_domain",) and all=[six args,
    // None]. Seven positionals or a matching keyword leave kwnames as they are.
    bool dns_given = nargs >= 7;
    for (Py_ssize_t k = 0; k < nkw && !dns_given; ++k) {
      const char* key = PyUnicode_AsUTF8AndSize(PyTuple_GetItem(kwnames, k), nullptr);
      if (!key) return nullptr;
      dns_given = std::string_view(key) == kNames[6];
    }
    // Vectorcall keyword values follow the positionals in args, hence nargs + nkw.
    std::vector<PyObject*> all(args, args + nargs + nkw);
    Ref names = Ref::borrow(kwnames);
    if (!dns_given) {
      names = Ref(PyTuple_New(nkw + 1));
      if (!names) return nullptr;
      for (Py_ssize_t k = 0; k < nkw; ++k)
        PyTuple_SetItem(names.get(), k, Py_NewRef(PyTuple_GetItem(kwnames, k)));
      PyObject* key = PyUnicode_FromString(kNames[6]);
      if (!key) return nullptr;
      PyTuple_SetItem(names.get(), nkw, key);
      all.push_back(Py_None);
    }
    PyObject* a[7];
    if (!qzpy::parse_args("new_real", all.data(), nargs, names.get(), kNames, 7, a)) return nullptr;

    std::string served_domain;
    qz::SecretBytes signing_key, cookie_secret;
    std::span<const uint8_t> cert, ca_pub;
    uint64_t rate_seed = 0;
    std::optional<std::string> custom_dns_domain;
    if (!qzpy::as_str(a[0], "served_domain", &served_domain) ||
        !qzpy::as_bytes_secret(a[1], "signing_key_expanded", &signing_key) || !qzpy::as_bytes(a[2], "cert", &cert) ||
        !qzpy::as_bytes(a[3], "ca_pub", &ca_pub) || !qzpy::as_secret(a[4], "cookie_secret", &cookie_secret))
      return nullptr;
    // Only cookie_secret's length is checked here; exactly 32 bytes.
    if (cookie_secret.size() != 32) {
      PyErr_Format(PyExc_ValueError, "argument 'cookie_secret': expected a sequence of length 32 (got %zu)",
                   cookie_secret.size());
      return nullptr;
    }
    if (!qzpy::as_u64(a[5], "rate_seed", &rate_seed) ||
        !qzpy::as_opt_str(a[6], "custom_dns_domain", &custom_dns_domain))
      return nullptr;

    // The deployment is read while still attached. The node is opened with the interpreter
    // released and the prepared values moved in.
    const qz::DepConfig deployment = qzpy::current_deployment();
    std::optional<qz::Result<std::unique_ptr<qz::ClientNode>, qz::ClientError>> opened;
    {
      qzpy::AllowThreads nogil;
      opened.emplace(qz::ClientNode::open(std::move(served_domain), std::move(signing_key), cert, ca_pub,
                                          std::move(cookie_secret), rate_seed, std::move(custom_dns_domain),
                                          deployment));
    }
    if (!*opened) return raise_client(opened->error());

    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (!self) return nullptr;  // the node closes here, on this thread
    NativeClientObject* o = client_of(self);
    // Placement-new because tp_alloc ran no constructor for the std::thread::id member.
    new (&o->owner) std::thread::id(std::this_thread::get_id());
    o->borrowed = false;
    o->node = (**opened).release();
    return self;
  });
}

// Non-exclusive: only the thread is checked, so it works even while another call holds the borrow.
PyObject* m_local_addr(PyObject* self, PyObject*) {
  return qzpy::guard([&]() -> PyObject* {
    Use use(self, false);
    if (!use.ok()) return nullptr;
    return qzpy::str_of(use.node().local_addr().to_string());
  });
}

// request and request_to_qz: (server_addr, server_domain, req_bytes, timeout_s).
template <class Call>
PyObject* send(PyObject* self, const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               Call&& call) {
  // The exclusive Use is taken before parsing so that a conversion calling back into this client
  // (__float__ on timeout_s, say) gets "Already borrowed". The core call then runs unattached on
  // native copies of the strings and the byte view.
  return qzpy::guard([&]() -> PyObject* {
    Use use(self, true);
    if (!use.ok()) return nullptr;
    static const char* const kNames[] = {"server_addr", "server_domain", "req_bytes", "timeout_s"};
    PyObject* a[4];
    if (!qzpy::parse_args(fname, args, nargs, kwnames, kNames, 4, a)) return nullptr;
    std::string addr, domain;
    std::span<const uint8_t> req;
    double timeout = 0;
    if (!qzpy::as_str(a[0], "server_addr", &addr) || !qzpy::as_str(a[1], "server_domain", &domain) ||
        !qzpy::as_bytes(a[2], "req_bytes", &req) || !as_seconds(a[3], "timeout_s", &timeout))
      return nullptr;
    std::optional<qz::Result<qz::Bytes, qz::ClientError>> r;
    {
      qzpy::AllowThreads nogil;
      r.emplace(call(use.node(), addr, domain, req, timeout));
    }
    if (!*r) return raise_client(r->error());
    return qzpy::bytes_of(**r);
  });
}

// request and request_to_qz share send() and differ only in the core call the lambda selects.
PyObject* m_request(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return send(self, "request", args, nargs, kwnames,
              [](qz::ClientNode& n, const std::string& addr, const std::string& domain, qz::ByteView req,
                 double t) { return n.request(addr, domain, req, t); });
}

PyObject* m_request_to_qz(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return send(self, "request_to_qz", args, nargs, kwnames,
              [](qz::ClientNode& n, const std::string& addr, const std::string& domain, qz::ByteView req,
                 double t) { return n.request_to_qz(addr, domain, req, t); });
}

// Same pattern as send(): borrow, convert, then resolve with the interpreter released.
PyObject* m_resolve(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return qzpy::guard([&]() -> PyObject* {
    Use use(self, true);
    if (!use.ok()) return nullptr;
    static const char* const kNames[] = {"domain", "timeout_s"};
    PyObject* a[2];
    if (!qzpy::parse_args("resolve", args, nargs, kwnames, kNames, 2, a)) return nullptr;
    std::string domain;
    double timeout = 0;
    if (!qzpy::as_str(a[0], "domain", &domain) || !as_seconds(a[1], "timeout_s", &timeout)) return nullptr;
    std::optional<qz::Result<std::string, qz::ClientError>> r;
    {
      qzpy::AllowThreads nogil;
      r.emplace(use.node().resolve(domain, timeout));
    }
    if (!*r) return raise_client(r->error());
    return qzpy::str_of(**r);
  });
}

// Unlike the network calls, set_dns runs while attached.
PyObject* m_set_dns(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return qzpy::guard([&]() -> PyObject* {
    Use use(self, true);
    if (!use.ok()) return nullptr;
    static const char* const kNames[] = {"core_dns_domain", "dns_addr"};
    PyObject* a[2];
    if (!qzpy::parse_args("set_dns", args, nargs, kwnames, kNames, 2, a)) return nullptr;
    std::string domain, addr;
    if (!qzpy::as_str(a[0], "core_dns_domain", &domain) || !qzpy::as_str(a[1], "dns_addr", &addr)) return nullptr;
    auto r = use.node().set_dns(domain, addr);
    if (!r) return raise_client(r.error());
    Py_RETURN_NONE;
  });
}

// On the owner thread the node is deleted. On any other thread it is left allocated and an
// unraisable RuntimeError is reported. Any exception already in flight is saved and restored
// around the report, because dealloc can run while one is pending.
void client_dealloc(PyObject* self) {
  NativeClientObject* o = client_of(self);
  if (o->node && std::this_thread::get_id() == o->owner) {
    delete o->node;
  } else if (o->node) {
    // Not this thread's to free: the node stays alive, and Python hears why.
    PyObject* pending = PyErr_GetRaisedException();
    const std::string text = std::string(kClassPath) + " is unsendable, but is being dropped on another thread";
    PyErr_SetString(PyExc_RuntimeError, text.c_str());
    PyErr_WriteUnraisable(nullptr);
    PyErr_SetRaisedException(pending);
  }
  o->node = nullptr;
  PyTypeObject* tp = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

// Casts through void(*)() so a fastcall function fits PyMethodDef's PyCFunction slot. The
// METH_FASTCALL flags tell Python the real signature.
#define FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

// new_real is METH_CLASS, so it receives the class as cls and allocates through that class's
// tp_alloc.
PyMethodDef kMethods[] = {
    {"new_real", FASTCALL(new_real), METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
     "new_real(served_domain, signing_key_expanded, cert, ca_pub, cookie_secret, rate_seed, "
     "custom_dns_domain=None)\n--\n\n"
     "Builds the node identity and binds one UDP socket on [::]:0. Returns the client, which\n"
     "belongs to the calling thread."},
    {"local_addr", m_local_addr, METH_NOARGS,
     "local_addr($self)\n--\n\nThe bound socket address, \"[::]:port\"."},
    {"request", FASTCALL(m_request), METH_FASTCALL | METH_KEYWORDS,
     "request($self, server_addr, server_domain, req_bytes, timeout_s)\n--\n\n"
     "Sends the serialized QzRequest to server_domain at server_addr (\"ip:port\") and returns\n"
     "the serialized QzResponse. Reuses the last session when it is still established;\n"
     "timeout_s covers handshake, sending and receiving."},
    {"request_to_qz", FASTCALL(m_request_to_qz), METH_FASTCALL | METH_KEYWORDS,
     "request_to_qz($self, server_addr, server_domain, req_bytes, timeout_s)\n--\n\n"
     "Sends the request through the origin-shield node at server_addr (not available yet)."},
    {"resolve", FASTCALL(m_resolve), METH_FASTCALL | METH_KEYWORDS,
     "resolve($self, domain, timeout_s)\n--\n\nResolves domain through the network's DNS; the address as text."},
    {"set_dns", FASTCALL(m_set_dns), METH_FASTCALL | METH_KEYWORDS,
     "set_dns($self, core_dns_domain, dns_addr)\n--\n\nFrom now on every name is asked of this one DNS node."},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(client_dealloc)},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>("A client node of the Qz network; created by NativeClient.new_real.")},
    {0, nullptr},
};

// DISALLOW_INSTANTIATION leaves new_real as the only way to make a NativeClient.
PyType_Spec kSpec = {"qzpyserver._qzserver.NativeClient", sizeof(NativeClientObject), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kSlots};

}  // namespace

// PyModule_AddObjectRef does not steal, so the Ref drops the local reference either way. The
// result is 0, or -1 with an error set.
int qz_add_client(PyObject* m) {
  Ref type(PyType_FromSpec(&kSpec));
  if (!type) return -1;
  return PyModule_AddObjectRef(m, "NativeClient", type.get());
}
