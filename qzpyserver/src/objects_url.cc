// Request URLs for Python: the URL as a 9-tuple of its parts, query
// values (Raw keeps a value as written), parsing and rendering.
#include <string>

#include "objects_py.h"

namespace qzpy::objects {

namespace {

using qzpy::Ref;

// Returns a new reference, or null with an exception set. Raw text is handed as a str to the
// registered Raw class, and the instance that call builds is the result.
PyObject* query_value_to_py(const qz::QueryValue& q) {
  using K = qz::QueryValue::Kind;
  switch (q.kind) {
    case K::None: Py_RETURN_NONE;
    case K::Bool: return PyBool_FromLong(q.boolean);
    case K::Int: return PyLong_FromLongLong(q.integer);
    case K::Float: return PyFloat_FromDouble(q.real);
    case K::Str: return qzpy::str_of(q.text);
    case K::Raw: {
      Ref s(qzpy::str_of(q.text));
      return s ? PyObject_CallFunctionObjArgs(qzpy::classes().raw, s.get(), nullptr) : nullptr;
    }
  }
  // Reached only when kind holds a value outside the listed enumerators, which then reads as None.
  Py_RETURN_NONE;
}

// Bool is tested before int because Python's bool is a subclass of int, so True would otherwise
// become Int 1. Anything that is not None, bool, int or float must be a str. A str that is also an
// instance of the registered Raw class becomes Raw, and any other str becomes Str.
bool query_value_from_py(PyObject* o, qz::QueryValue& q) {
  if (o == Py_None) { q = qz::QueryValue::none(); return true; }
  if (PyBool_Check(o)) { q = qz::QueryValue::of_bool(o == Py_True); return true; }
  if (PyLong_Check(o)) {
    // -1 is a valid result, so only a pending exception marks failure, such as an int beyond the
    // long long range raising OverflowError.
    const long long v = PyLong_AsLongLong(o);
    if (v == -1 && PyErr_Occurred()) return false;
    q = qz::QueryValue::of_int(v);
    return true;
  }
  if (PyFloat_Check(o)) { q = qz::QueryValue::of_float(PyFloat_AsDouble(o)); return true; }
  std::string s;
  if (!qzpy::as_str(o, "query value", &s)) return false;
  // is_instance is false while no Raw class is registered, so every string becomes Str until
  // registration.
  q = is_instance(o, qzpy::classes().raw) ? qz::QueryValue::of_raw(std::move(s)) : qz::QueryValue::of_str(std::move(s));
  return true;
}

}  // namespace

// Builds the 9-tuple described in objects_py.h. The query becomes a list of (key, value) tuples in
// stored order, with duplicate keys kept.
PyObject* url_to_py(const qz::QzUrl& u) {
  Ref query(PyList_New(0));
  if (!query) return nullptr;
  for (const auto& [k, v] : u.query) {
    Ref key(qzpy::str_of(k));
    // A failed key skips the value conversion, so both failures end at the same null check.
    Ref val(key ? query_value_to_py(v) : nullptr);
    if (!val) return nullptr;
    Ref t(PyTuple_Pack(2, key.get(), val.get()));
    if (!t || PyList_Append(query.get(), t.get()) < 0) return nullptr;
  }
  // An absent port becomes None, and a present one becomes an int.
  Ref port(u.port ? PyLong_FromUnsignedLongLong(*u.port) : Py_NewRef(Py_None));
  // The "N" codes take over the references made by str_of and opt_str. "O" adds a reference to the
  // shared bool, and "s" builds the path str from the C string.
  return Py_BuildValue("(NNNNONsNN)", qzpy::str_of(u.scheme), qzpy::opt_str(u.outer_tag), qzpy::opt_str(u.inner_tag), qzpy::opt_str(u.host),
                       u.host_bracketed ? Py_True : Py_False, port.release(), u.path.c_str(), query.release(),
                       qzpy::opt_str(u.fragment));
}

// Inverse of url_to_py. Fields are checked in tuple order and the first failure returns false with
// its exception, so u may be left partly overwritten.
bool url_from_py(PyObject* t, qz::QzUrl& u) {
  if (!PyTuple_Check(t) || PyTuple_Size(t) != 9) {
    PyErr_SetString(PyExc_TypeError, "url fields must be a 9-tuple");
    return false;
  }
  auto item = [&](Py_ssize_t i) { return PyTuple_GetItem(t, i); };
  if (!qzpy::as_str(item(0), "scheme", &u.scheme) || !qzpy::as_opt_str(item(1), "outer_tag", &u.outer_tag) ||
      !qzpy::as_opt_str(item(2), "inner_tag", &u.inner_tag) || !qzpy::as_opt_str(item(3), "host", &u.host))
    return false;
  // Any truthy value sets host_bracketed.
  u.host_bracketed = PyObject_IsTrue(item(4)) == 1;
  if (item(5) == Py_None) {
    u.port.reset();
  } else {
    uint64_t p;
    if (!qzpy::as_u64(item(5), "port", &p)) return false;
    u.port = p;
  }
  if (!qzpy::as_str(item(6), "path", &u.path)) return false;
  // Accepts any iterable of pairs. It is copied to a list first so the loop can index it.
  Ref q(PySequence_List(item(7)));
  if (!q) return false;
  // Cleared so entries already in u do not mix with the new query.
  u.query.clear();
  for (Py_ssize_t i = 0; i < PyList_Size(q.get()); ++i) {
    // Each item is turned into a tuple, so [key, value] lists are accepted as well as tuples.
    Ref kv(PySequence_Tuple(PyList_GetItem(q.get(), i)));
    if (!kv || PyTuple_Size(kv.get()) != 2) {
      // Keeps the exception PySequence_Tuple raised for a non-iterable item, and sets a TypeError
      // only for a pair of the wrong length.
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "query items must be (key, value) pairs");
      return false;
    }
    std::pair<std::string, qz::QueryValue> e;
    if (!qzpy::as_str(PyTuple_GetItem(kv.get(), 0), "query key", &e.first) ||
        !query_value_from_py(PyTuple_GetItem(kv.get(), 1), e.second))
      return false;
    u.query.push_back(std::move(e));
  }
  return qzpy::as_opt_str(item(8), "fragment", &u.fragment);
}

namespace {

PyObject* py_url_parse(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return qzpy::guard([&]() -> PyObject* {
    QZ_ARGS("_url_parse", "text");
    std::string text;
    if (!qzpy::as_str(a[0], "text", &text)) return nullptr;
    qz::QzUrl u;
    // A parse failure from the library is raised through raise_core, and u is not converted.
    if (auto r = qz::parse_url(text, u); !r) return qzpy::raise_core(r.error());
    return url_to_py(u);
  });
}

PyObject* py_url_render(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return qzpy::guard([&]() -> PyObject* {
    QZ_ARGS("_url_render", "fields", "mask");
    qz::QzUrl u;
    uint8_t mask;
    // The mask must be an int from 0 to 255, or as_u8 raises OverflowError.
    if (!url_from_py(a[0], u) || !qzpy::as_u8(a[1], "mask", &mask)) return nullptr;
    return qzpy::str_of(qz::render_url(u, mask));
  });
}

PyObject* py_render_float(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return qzpy::guard([&]() -> PyObject* {
    QZ_ARGS("_render_float", "value");
    // -1.0 is a valid float, so only a pending exception from a value that cannot convert marks
    // failure.
    const double d = PyFloat_AsDouble(a[0]);
    if (d == -1.0 && PyErr_Occurred()) return nullptr;
    return qzpy::str_of(qz::render_float(d));
  });
}

PyObject* py_parse_query_value(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return qzpy::guard([&]() -> PyObject* {
    QZ_ARGS("_parse_query_value", "text");
    std::string text;
    if (!qzpy::as_str(a[0], "text", &text)) return nullptr;
    // parse_query_value has no error path here, and its result goes through the same kind mapping
    // as URL queries.
    return query_value_to_py(qz::parse_query_value(text));
  });
}

}  // namespace

// Added to the module by qz_add_objects alongside the other subjects' tables.
PyMethodDef kUrlFunctions[] = {
    QZ_FN("_url_parse", py_url_parse),
    QZ_FN("_url_render", py_url_render),
    QZ_FN("_render_float", py_render_float),
    QZ_FN("_parse_query_value", py_parse_query_value),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace qzpy::objects
