// Private to the object functions of the module (objects_*.cc): the
// conversions one subject lends another, and each subject's functions.
// Conversion only: Python objects to the library's values and back; every
// format rule lives in qzfastobjects. Converters return false (or null) with
// a Python exception set.
#pragma once

#include <cstdint>
#include <vector>

#include "errors.h"
#include "py_util.h"
#include "qzfastobjects/container.h"
#include "qzfastobjects/frame.h"
#include "qzfastobjects/serialization.h"
#include "qzfastobjects/url.h"

namespace qzpy::objects {

inline bool is_instance(PyObject* o, PyObject* cls) { return cls && PyObject_IsInstance(o, cls) == 1; }

// MessagePack (objects_msgpack.cc). Python values to MsgValue and back;
// pairs gives maps as Pairs instead of dict.
bool to_msg(PyObject* o, qz::MsgValue& v, uint32_t level);
// A sequence of (key, value) pairs as a map.
bool to_msg_pairs(PyObject* seq, qz::MsgValue::Map& m, uint32_t level);
PyObject* from_msg(const qz::MsgValue& v, bool pairs);
// Forgets the cached str objects; called when the wrapper registers.
void reset_str_cache();

// URL (objects_url.cc): the 9-tuple (scheme, outer_tag, inner_tag, host,
// host_bracketed, port, path, query, fragment).
bool url_from_py(PyObject* t, qz::QzUrl& u);
PyObject* url_to_py(const qz::QzUrl& u);

// Containers (objects_containers.cc): (kind, fields) of a TempDataObject.
bool object_from_py(long kind, PyObject* fields, qz::TempDataObject& out);
PyObject* object_to_py(const qz::TempDataObject& obj);
// A bytes-like argument, copied.
bool bytes_arg(PyObject* o, const char* name, qz::Bytes& out);

// Each subject's module functions, null-terminated.
extern PyMethodDef kMsgpackFunctions[];
extern PyMethodDef kUrlFunctions[];
extern PyMethodDef kFrameFunctions[];
extern PyMethodDef kContainerFunctions[];
extern PyMethodDef kDomainFunctions[];

}  // namespace qzpy::objects

// Parses the vectorcall arguments of a module function into a[] by name.
#define QZ_ARGS(fname, ...)                                                                 \
  static const char* const kNames[] = {__VA_ARGS__};                                        \
  constexpr Py_ssize_t kN = sizeof(kNames) / sizeof(kNames[0]);                              \
  PyObject* a[kN];                                                                           \
  if (!qzpy::parse_args(fname, args, nargs, kwnames, kNames, kN, a)) return nullptr

#define QZ_FN(name, fn) \
  { name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn)), METH_FASTCALL | METH_KEYWORDS, nullptr }
