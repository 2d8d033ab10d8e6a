// Shared pieces of the Python boundary: owned references, argument helpers,
// the panic exception and the guard that keeps C++ faults from crossing
// into the interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <utility>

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

// The module's BaseException subclass for native faults.
extern PyObject* g_panic_exception;

inline PyObject* raise_panic() {
  PyErr_SetString(g_panic_exception ? g_panic_exception : PyExc_SystemError,
                  "uncaught panic at ffi boundary");
  return nullptr;
}

// Runs f(); a C++ exception escaping it becomes the panic exception.
template <class F>
auto guard(F&& f) noexcept -> decltype(f()) {
  try {
    return f();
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

// Prefixes the pending TypeError/OverflowError/ValueError with
// "argument 'name': ".
void prefix_arg_error(const char* name);

// bytes or a bytes subclass (never bytearray); view valid while obj lives.
bool as_bytes(PyObject* obj, const char* name, std::span<const uint8_t>* out);
// bytes, bytearray or a sequence of ints 0..255 (never str); copies.
bool as_byte_vec(PyObject* obj, const char* name, std::string* out);
// str only.
bool as_str(PyObject* obj, const char* name, std::string* out);
bool as_opt_str(PyObject* obj, const char* name, bool* present, std::string* out);
// Unsigned/signed ints with range checks (OverflowError outside).
bool as_u64(PyObject* obj, const char* name, uint64_t* out);
bool as_u8(PyObject* obj, const char* name, uint8_t* out);
bool as_i32(PyObject* obj, const char* name, int32_t* out);
bool as_bool(PyObject* obj, const char* name, bool* out);
// A sequence that is not str/bytes; returns a new list, or null with TypeError.
PyObject* as_sequence_list(PyObject* obj, const char* name);
// (key_type, id) tuple.
bool as_key_id(PyObject* obj, const char* name, uint8_t* type, uint64_t* id);

// Parses vectorcall arguments into exactly n positional-or-keyword slots.
bool parse_args(const char* fname, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                const char* const* names, Py_ssize_t n, PyObject** out);

}  // namespace qzpy

// Each part of the module adds its names to the module object; 0 or -1.
int qz_add_server(PyObject* m);
int qz_add_client(PyObject* m);
int qz_add_objects(PyObject* m);
int qz_add_crypto(PyObject* m);
