// Shared pieces of the Python boundary: owned references, the module's
// registered Python classes, the panic exception and the guard that keeps
// C++ faults from crossing into the interpreter, and the one set of
// argument and result converters every part of the module uses.
//
// Argument converters return false with a Python exception set; their
// messages begin "argument '{name}': " for the argument they read.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "qzfastserver/qz_crypto.h"

namespace qz {
struct DepConfig;
}

namespace qzpy {

// Owned strong reference.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* o) : o_(o) {}  // steals
  static Ref borrow(PyObject* o) { Py_XINCREF(o); return Ref(o); }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& r) noexcept : o_(r.o_) { r.o_ = nullptr; }
  Ref& operator=(Ref&& r) noexcept { std::swap(o_, r.o_); return *this; }
  ~Ref() { Py_XDECREF(o_); }
  PyObject* get() const { return o_; }
  PyObject* release() { PyObject* o = o_; o_ = nullptr; return o; }
  explicit operator bool() const { return o_ != nullptr; }

 private:
  PyObject* o_ = nullptr;
};

// Releases the interpreter for the lifetime of the object.
class AllowThreads {
 public:
  AllowThreads() : state_(PyEval_SaveThread()) {}
  ~AllowThreads() { PyEval_RestoreThread(state_); }
  AllowThreads(const AllowThreads&) = delete;
  AllowThreads& operator=(const AllowThreads&) = delete;

 private:
  PyThreadState* state_;
};

// ---- Registered Python objects ------------------------------------------------
// The module keeps no per-module state (its state size is 0), so these are
// process-wide and are read by any thread without the GIL: each is
// published once through an atomic pointer and never freed (see py_util.cc).

// The module's BaseException subclass for native faults: created on the
// first call and shared by every later one. Borrowed; null with a Python
// error set when it could not be created.
PyObject* panic_type();

// The classes of qzpyserver.objects that native code builds and recognises.
struct PyClasses {
  PyObject* wire_error = nullptr;
  PyObject* timestamp = nullptr;
  PyObject* ext = nullptr;
  PyObject* pairs = nullptr;
  PyObject* raw = nullptr;
};
// The published set (all null before registration). The reference stays
// valid for the life of the process.
const PyClasses& classes();
// Publishes a new set (holding a reference to each); a set equal to the
// current one publishes nothing.
void publish_classes(const PyClasses& c);

inline PyObject* raise_panic() {
  PyObject* t = panic_type();
  if (!t) PyErr_Clear();
  PyErr_SetString(t ? t : PyExc_SystemError, "uncaught panic at ffi boundary");
  return nullptr;
}

// Runs f(); a C++ exception escaping it becomes the panic exception. Only
// a forced unwind (the thread being ended) passes through.
template <class F>
auto guard(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (abi::__forced_unwind&) {
    throw;  // the interpreter ending this thread: swallowing it would abort
  } catch (...) {
    raise_panic();
    if constexpr (std::is_same_v<decltype(f()), int>) return -1;
    else return nullptr;
  }
}

inline PyObject* raise_runtime(const std::string& msg) {
  PyErr_SetString(PyExc_RuntimeError, msg.c_str());
  return nullptr;
}

// ---- Containers other threads may change ------------------------------------------
// A list or dict a caller passes in may be changed by another Python thread
// while it is read, and on a free-threaded interpreter nothing serialises
// the two; a borrowed item may then be freed under the reader. Lists this
// module makes itself (PySequence_List copies) are private to the call and
// are read with plain borrowed items.

// Item i of a list (new reference), or null with IndexError when the list
// is shorter now. A free-threaded build reads and increments atomically
// (PyList_GetItemRef); with a GIL the borrowed read is incremented before
// anything else can run.
inline Ref list_item(PyObject* list, Py_ssize_t i) {
#ifdef Py_GIL_DISABLED
  return Ref(PyList_GetItemRef(list, i));
#else
  return Ref::borrow(PyList_GetItem(list, i));
#endif
}

// Calls each(key, value) for every entry of dict d, which the caller saw
// holding `size` entries (a count it may already have written out), with
// strong references, so each may run Python code. On success exactly
// `size` entries were visited. False as soon as each returns false (its
// exception set), or with RuntimeError "dictionary changed size during
// iteration", as a Python loop would raise, when d's size is not `size`
// before, during or after the walk. A free-threaded build holds d's
// critical section for the walk; Python code inside each may suspend it,
// hence the size checks.
template <class F>
bool for_each_entry(PyObject* d, Py_ssize_t size, F&& each) {
  bool ok = true;
#ifdef Py_GIL_DISABLED
  Py_BEGIN_CRITICAL_SECTION(d);
#endif
  Py_ssize_t pos = 0, seen = 0;
  PyObject *k, *v;
  while (ok && PyDict_Size(d) == size && PyDict_Next(d, &pos, &k, &v)) {
    if (++seen > size) break;  // grew: never more entries than announced
    const Ref key = Ref::borrow(k), value = Ref::borrow(v);
    ok = each(key.get(), value.get());
  }
  if (ok && (seen != size || PyDict_Size(d) != size)) {
    PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
    ok = false;
  }
#ifdef Py_GIL_DISABLED
  Py_END_CRITICAL_SECTION();
#endif
  return ok;
}

// ---- Arguments -------------------------------------------------------------------
// Prefixes the pending TypeError/ValueError with "argument 'name': ".
void prefix_arg_error(const char* name);

// bytes or a bytes subclass (never bytearray); view valid while obj lives.
bool as_bytes(PyObject* obj, const char* name, std::span<const uint8_t>* out);
// As as_bytes, copied straight into wiping storage.
bool as_bytes_secret(PyObject* obj, const char* name, qz::SecretBytes* out);
// bytes, bytearray or a sequence of ints 0..255 (never str), copied straight
// into wiping storage: no other copy of the secret is made.
bool as_secret(PyObject* obj, const char* name, qz::SecretBytes* out);
// str only.
bool as_str(PyObject* obj, const char* name, std::string* out);
// None or a str.
bool as_opt_str(PyObject* obj, const char* name, std::optional<std::string>* out);
// Ints with range checks (OverflowError outside).
bool as_u64(PyObject* obj, const char* name, uint64_t* out);
bool as_u8(PyObject* obj, const char* name, uint8_t* out);
bool as_i32(PyObject* obj, const char* name, int32_t* out);
bool as_i64(PyObject* obj, const char* name, int64_t* out);
bool as_bool(PyObject* obj, const char* name, bool* out);
// A tuple of exactly n items: TypeError for another type, ValueError for
// another length.
bool as_tuple(PyObject* obj, const char* name, Py_ssize_t n);
// A sequence that is not str/bytes; returns a new list, or null with TypeError.
PyObject* as_sequence_list(PyObject* obj, const char* name);
// (key_type, id) tuple.
bool as_key_id(PyObject* obj, const char* name, uint8_t* type, uint64_t* id);

// A bytes-like argument (never str), held for the lifetime of the object.
class Buffer {
 public:
  Buffer() = default;
  ~Buffer() {
    if (held_) PyBuffer_Release(&view_);
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  bool get(PyObject* obj, const char* name);
  std::span<const uint8_t> view() const {
    return {static_cast<const uint8_t*>(view_.buf), static_cast<size_t>(view_.len)};
  }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

// Parses vectorcall arguments into exactly n positional-or-keyword slots.
bool parse_args(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                const char* const* names, Py_ssize_t n, PyObject** out);

// ---- Results (new references, null with an error set) ------------------------------
inline PyObject* bytes_of(std::span<const uint8_t> b) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size()));
}
inline PyObject* str_of(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}
inline PyObject* opt_str(const std::optional<std::string>& s) {
  if (!s) Py_RETURN_NONE;
  return str_of(*s);
}

// The deployment servers and clients start with now (deployment_py.cc).
qz::DepConfig current_deployment();

}  // namespace qzpy

// Each part of the module adds its names to the module object; 0 or -1.
int qz_add_server(PyObject* m);
int qz_add_client(PyObject* m);
int qz_add_objects(PyObject* m);
int qz_add_crypto(PyObject* m);
int qz_add_deployment(PyObject* m);
