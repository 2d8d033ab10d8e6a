// Argument conversion shared by the module's classes, and the module's
// registered Python objects.
#include "py_util.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace qzpy {

// Threads of a free-threaded interpreter (the module declares it needs no
// GIL) may ask for these at the same moment, so each is published through
// an atomic pointer. Nobody waits while attached to the interpreter: a thread
// blocked in a lock or std::call_once while another runs Python code inside
// the initialiser (which may switch threads or stop the world) can deadlock.
// Published objects are never freed, because readers hold no reference.
namespace {

// Null until the first panic_type call creates the exception class.
std::atomic<PyObject*> g_panic_type{nullptr};

// An all-null set, so classes() before any registration yields null members instead of a dangling
// pointer.
constinit const PyClasses kNoClasses{};
std::atomic<const PyClasses*> g_classes{&kNoClasses};
std::mutex g_classes_writer;  // held only around the pointer swap, never around Python code

// Compares by identity: re-registering the same class objects counts as no change.
bool same_classes(const PyClasses& a, const PyClasses& b) {
  return a.wire_error == b.wire_error && a.timestamp == b.timestamp && a.ext == b.ext && a.pairs == b.pairs &&
         a.raw == b.raw;
}

}  // namespace

// Two threads may both create a type. Only the first to publish wins, the other drops its own, and
// both return the winner's pointer. The caller receives no new reference.
PyObject* panic_type() {
  if (PyObject* t = g_panic_type.load(std::memory_order_acquire)) return t;
  PyObject* made = PyErr_NewExceptionWithDoc(
      "qzpyserver._qzserver.PanicException",
      "A fault inside native code reached the Python boundary. Derived from "
      "BaseException: it is not meant to be caught by ordinary handlers.",
      PyExc_BaseException, nullptr);
  if (!made) return nullptr;
  PyObject* published = nullptr;
  // On failure, compare_exchange_strong loads the winning pointer into published.
  if (g_panic_type.compare_exchange_strong(published, made, std::memory_order_acq_rel)) return made;
  Py_DECREF(made);  // another thread published its type first
  return published;
}

// Lock-free read. The reference stays valid after a later publish because replaced sets are never
// deleted.
const PyClasses& classes() { return *g_classes.load(std::memory_order_acquire); }

// New references are taken before the lock so that nothing runs under the lock except the compare
// and swap. When the set is unchanged, those references are dropped and the copy deleted, so
// repeated registration does not accumulate copies.
void publish_classes(const PyClasses& c) {
  auto fresh = new PyClasses{Py_XNewRef(c.wire_error), Py_XNewRef(c.timestamp), Py_XNewRef(c.ext),
                             Py_XNewRef(c.pairs), Py_XNewRef(c.raw)};
  {
    std::lock_guard lock(g_classes_writer);
    if (!same_classes(*g_classes.load(std::memory_order_acquire), c)) {
      // The previous set stays alive: a reader may still be using it.
      g_classes.store(fresh, std::memory_order_release);
      return;
    }
  }
  for (PyObject* o : {fresh->wire_error, fresh->timestamp, fresh->ext, fresh->pairs, fresh->raw}) Py_XDECREF(o);
  delete fresh;
}

namespace {
// Falls back to "object" and clears any error from the name lookup, so the TypeError that follows
// is the one left pending.
std::string type_name(PyObject* o) {
  Ref n(PyType_GetName(Py_TYPE(o)));
  if (!n) { PyErr_Clear(); return "object"; }
  const char* s = PyUnicode_AsUTF8AndSize(n.get(), nullptr);
  return s ? s : "object";
}

// Always returns false, so callers can write return type_error(...).
bool type_error(const char* name, const std::string& what) {
  std::string msg = std::string("argument '") + name + "': " + what;
  PyErr_SetString(PyExc_TypeError, msg.c_str());
  return false;
}
}  // namespace

// Rewrites a pending TypeError or ValueError, subclasses included, so its message starts with
// "argument 'name': ", and keeps its type. For example, ValueError("bad") for "text" becomes
// "argument 'text': bad". Only the message carries over into the new exception. Other exceptions,
// such as OverflowError, are restored unchanged.
void prefix_arg_error(const char* name) {
  PyObject* exc = PyErr_GetRaisedException();
  if (!exc) return;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc));
  if (!PyErr_GivenExceptionMatches(type, PyExc_TypeError) &&
      !PyErr_GivenExceptionMatches(type, PyExc_ValueError)) {
    PyErr_SetRaisedException(exc);
    return;
  }
  Ref text(PyObject_Str(exc));
  // If str() of the exception fails, the original is dropped and the failure from str() stays
  // pending.
  if (!text) { Py_DECREF(exc); return; }
  const char* s = PyUnicode_AsUTF8AndSize(text.get(), nullptr);
  std::string prefix = std::string("argument '") + name + "': ";
  std::string msg = s ? std::string(s) : std::string();
  // A starts-with test that keeps the prefix from doubling when the message already has it.
  if (msg.rfind(prefix, 0) != 0) msg = prefix + msg;
  PyErr_SetString(type, msg.c_str());
  Py_DECREF(exc);
}

// Accepts bytes and its subclasses only. The span points into obj's own storage and is not copied,
// so it is only valid while obj lives.
bool as_bytes(PyObject* obj, const char* name, std::span<const uint8_t>* out) {
  if (!PyBytes_Check(obj)) return type_error(name, "expected bytes, got " + type_name(obj));
  char* p = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(obj, &p, &n) < 0) return false;
  *out = {reinterpret_cast<const uint8_t*>(p), static_cast<size_t>(n)};
  return true;
}

bool as_bytes_secret(PyObject* obj, const char* name, qz::SecretBytes* out) {
  std::span<const uint8_t> view;
  if (!as_bytes(obj, name, &view)) return false;
  *out = qz::SecretBytes(view);
  return true;
}

// Accepts bytes, bytearray, or any other non-str sequence of ints from 0 to 255. For example, [1,
// 2, 300] fails on the third element with OverflowError, and out is left untouched.
bool as_secret(PyObject* obj, const char* name, qz::SecretBytes* out) {
  if (PyBytes_Check(obj)) return as_bytes_secret(obj, name, out);
  if (PyByteArray_Check(obj)) {
    // Exported while it is copied: another thread cannot resize (and so
    // free) the storage under the copy.
    Buffer b;
    if (!b.get(obj, name)) return false;
    *out = qz::SecretBytes(b.view());
    return true;
  }
  // str is checked first because it would otherwise pass PySequence_Check.
  if (PyUnicode_Check(obj)) return type_error(name, "can't convert str to bytes");
  if (!PySequence_Check(obj)) return type_error(name, "expected bytes or a sequence of ints, got " + type_name(obj));
  Ref list(PySequence_List(obj));
  if (!list) { prefix_arg_error(name); return false; }
  // Sized once and filled in place, so the storage never moves.
  qz::SecretBytes bytes(static_cast<size_t>(PyList_Size(list.get())));
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (!as_u8(PyList_GetItem(list.get(), static_cast<Py_ssize_t>(i)), name, bytes.data() + i)) return false;
  }
  *out = std::move(bytes);
  return true;
}

// A str that cannot be encoded as UTF-8, such as one holding lone surrogates, fails with the
// argument name prefixed to its error.
bool as_str(PyObject* obj, const char* name, std::string* out) {
  if (!PyUnicode_Check(obj)) return type_error(name, "expected str, got " + type_name(obj));
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
  if (!s) { prefix_arg_error(name); return false; }
  out->assign(s, static_cast<size_t>(n));
  return true;
}

bool as_opt_str(PyObject* obj, const char* name, std::optional<std::string>* out) {
  if (obj == Py_None) { out->reset(); return true; }
  std::string s;
  if (!as_str(obj, name, &s)) return false;
  *out = std::move(s);
  return true;
}

// Only ints and their subclasses are accepted. A negative value or one above 2**64-1 discards the
// original exception and raises OverflowError with the argument name.
bool as_u64(PyObject* obj, const char* name, uint64_t* out) {
  if (!PyLong_Check(obj)) {
    return type_error(name, "'" + type_name(obj) + "' object cannot be interpreted as an integer");
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(obj);
  // -1 converted to unsigned is the all-ones value, which is also the error sentinel.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyObject* exc = PyErr_GetRaisedException();
    Py_XDECREF(exc);
    std::string msg = std::string("argument '") + name + "': out of range integral type conversion attempted";
    PyErr_SetString(PyExc_OverflowError, msg.c_str());
    return false;
  }
  *out = v;
  return true;
}

bool as_u8(PyObject* obj, const char* name, uint8_t* out) {
  uint64_t v;
  if (!as_u64(obj, name, &v)) return false;
  if (v > 255) {
    std::string msg = std::string("argument '") + name + "': out of range integral type conversion attempted";
    PyErr_SetString(PyExc_OverflowError, msg.c_str());
    return false;
  }
  *out = static_cast<uint8_t>(v);
  return true;
}

// overflow is set when the value does not fit long long. Both that and a value outside the int32
// range give the same OverflowError.
bool as_i32(PyObject* obj, const char* name, int32_t* out) {
  if (!PyLong_Check(obj)) {
    return type_error(name, "'" + type_name(obj) + "' object cannot be interpreted as an integer");
  }
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
  if (v == -1 && PyErr_Occurred()) { prefix_arg_error(name); return false; }
  if (overflow || v < INT32_MIN || v > INT32_MAX) {
    std::string msg = std::string("argument '") + name + "': out of range integral type conversion attempted";
    PyErr_SetString(PyExc_OverflowError, msg.c_str());
    return false;
  }
  *out = static_cast<int32_t>(v);
  return true;
}

// An OverflowError from PyLong_AsLongLong is not a TypeError or ValueError, so prefix_arg_error
// leaves its message unprefixed.
bool as_i64(PyObject* obj, const char* name, int64_t* out) {
  if (!PyLong_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected int", name);
    return false;
  }
  long long v = PyLong_AsLongLong(obj);
  if (v == -1 && PyErr_Occurred()) {
    prefix_arg_error(name);
    return false;
  }
  *out = v;
  return true;
}

// Strict: only True and False pass, so 0 and 1 are rejected.
bool as_bool(PyObject* obj, const char* name, bool* out) {
  if (!PyBool_Check(obj)) return type_error(name, "expected bool, got " + type_name(obj));
  *out = obj == Py_True;
  return true;
}

// Checks shape only: a TypeError for a non-tuple and a ValueError for the wrong length. Tuple
// subclasses pass.
bool as_tuple(PyObject* obj, const char* name, Py_ssize_t n) {
  if (!PyTuple_Check(obj)) {
    Ref tn(PyType_GetName(Py_TYPE(obj)));
    const char* t = tn ? PyUnicode_AsUTF8AndSize(tn.get(), nullptr) : "object";
    PyErr_Format(PyExc_TypeError, "argument '%s': expected tuple, got %s", name, t ? t : "object");
    return false;
  }
  if (PyTuple_Size(obj) != n) {
    PyErr_Format(PyExc_ValueError, "argument '%s': expected tuple of length %zd, but got tuple of length %zd", name,
                 n, PyTuple_Size(obj));
    return false;
  }
  return true;
}

// Returns a new list the caller owns. str, bytes and bytearray are rejected even though they are
// sequences.
PyObject* as_sequence_list(PyObject* obj, const char* name) {
  if (PyUnicode_Check(obj)) {
    type_error(name, "can't extract str to a sequence");
    return nullptr;
  }
  if (PyBytes_Check(obj) || PyByteArray_Check(obj) || !PySequence_Check(obj)) {
    type_error(name, "expected a sequence, got " + type_name(obj));
    return nullptr;
  }
  PyObject* list = PySequence_List(obj);
  if (!list) prefix_arg_error(name);
  return list;
}

// Both elements report errors under the same argument name.
bool as_key_id(PyObject* obj, const char* name, uint8_t* type, uint64_t* id) {
  if (!PyTuple_Check(obj)) return type_error(name, "expected a (key_type, id) tuple, got " + type_name(obj));
  if (PyTuple_Size(obj) != 2) {
    std::string msg = std::string("argument '") + name + "': expected tuple of length 2, got " +
                      std::to_string(PyTuple_Size(obj));
    PyErr_SetString(PyExc_ValueError, msg.c_str());
    return false;
  }
  return as_u8(PyTuple_GetItem(obj, 0), name, type) && as_u64(PyTuple_GetItem(obj, 1), name, id);
}

// Requires a contiguous buffer. str is refused before export. held_ records that view_ now holds
// an export.
bool Buffer::get(PyObject* obj, const char* name) {
  if (PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected a bytes-like object, got str", name);
    return false;
  }
  if (PyObject_GetBuffer(obj, &view_, PyBUF_SIMPLE) < 0) {
    prefix_arg_error(name);
    return false;
  }
  held_ = true;
  return true;
}

// Fills out[] with borrowed references: positional arguments first, then keyword values, which
// follow the positionals in args. For example, with names {"fields","mask"} and f(x, mask=3):
// nargs=1, kwnames=("mask",), args=[x,3], so out[0]=x and out[1]=args[1]=3.
bool parse_args(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                const char* const* names, Py_ssize_t n, PyObject** out) {
  for (Py_ssize_t i = 0; i < n; ++i) out[i] = nullptr;
  if (nargs > n) {
    PyErr_Format(PyExc_TypeError, "%s() takes %zd positional arguments but %zd were given", fname, n, nargs);
    return false;
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GetItem(kwnames, k);
    const char* kname = PyUnicode_AsUTF8AndSize(key, nullptr);
    if (!kname) return false;
    Py_ssize_t slot = -1;
    for (Py_ssize_t i = 0; i < n; ++i)
      if (std::strcmp(names[i], kname) == 0) { slot = i; break; }
    if (slot < 0) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", fname, kname);
      return false;
    }
    // A keyword naming a slot already filled positionally, or a repeated keyword, is rejected.
    if (out[slot]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", fname, kname);
      return false;
    }
    out[slot] = args[nargs + k];
  }
  // Every named argument is required, and the reported position is 1-based.
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!out[i]) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zd)", fname, names[i], i + 1);
      return false;
    }
  }
  return true;
}

}  // namespace qzpy
