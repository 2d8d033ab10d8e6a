// Requests and responses for Python: QzRequest and QzResponse as field
// tuples (cookies as Pairs, payloads as bytes or a container to encode),
// their byte forms and command texts.
#include <vector>

#include "objects_py.h"

namespace qzpy::objects {

namespace {

using qzpy::Ref;

// None leaves out untouched. A dict goes through to_msg, whose map becomes the cookie list.
// Anything else is read as a sequence of (key, value) items. For example, {"a": 1} gives one
// MsgPair.
bool cookies_from_py(PyObject* o, std::vector<qz::MsgPair>& out) {
  if (o == Py_None) return true;
  qz::MsgValue::Map m;
  if (PyDict_Check(o)) {
    qz::MsgValue v;
    if (!to_msg(o, v, 0)) return false;
    out = std::move(v.as_map());
    return true;
  }
  // Each item must convert to a 2-tuple; otherwise to_msg_pairs raises TypeError.
  if (!to_msg_pairs(o, m, 0)) return false;
  out = std::move(m);
  return true;
}

// Cookies come back as a Pairs object that keeps their order and any duplicate keys. Nested maps
// are built with pairs=false, so they become dicts.
PyObject* cookies_to_py(const std::vector<qz::MsgPair>& cookies) {
  Ref out(PyObject_CallNoArgs(qzpy::classes().pairs));
  if (!out) return nullptr;
  for (const auto& kv : cookies) {
    Ref k(from_msg(kv.key, false));
    // The value is built only when the key succeeded, so a single null check covers both failures.
    Ref v(k ? from_msg(kv.value, false) : nullptr);
    if (!v) return nullptr;
    Ref t(PyTuple_Pack(2, k.get(), v.get()));
    if (!t || PyList_Append(out.get(), t.get()) < 0) return nullptr;
  }
  return out.release();
}

// None, a bytes-like object, or (kind, fields) of a container.
bool payload_from_py(PyObject* o, qz::Payload& p) {
  if (o == Py_None) { p = std::monostate{}; return true; }
  // Only a 2-tuple whose first item is an int counts as (kind, fields). Any other tuple falls
  // through to bytes_arg, which decides whether it is accepted.
  if (PyTuple_Check(o) && PyTuple_Size(o) == 2 && PyLong_Check(PyTuple_GetItem(o, 0))) {
    qz::TempDataObject obj;
    if (!object_from_py(PyLong_AsLong(PyTuple_GetItem(o, 0)), PyTuple_GetItem(o, 1), obj)) return false;
    p = std::move(obj);
    return true;
  }
  qz::Bytes b;
  if (!bytes_arg(o, "payload", b)) return false;
  p = std::move(b);
  return true;
}

PyObject* payload_to_py(const qz::Payload& p) {
  // Only the Bytes alternative becomes bytes. An empty payload and an object payload both give
  // None.
  if (auto* b = std::get_if<qz::Bytes>(&p)) return qzpy::bytes_of(*b);
  Py_RETURN_NONE;  // a received payload is never an object
}

bool command_from_py(PyObject* o, qz::ResponseCommand& c) {
  // bool is tested before int because bool subclasses int. True therefore becomes a flag, not code
  // 1.
  if (PyBool_Check(o)) { c = qz::ResponseCommand::of_flag(o == Py_True); return true; }
  if (PyLong_Check(o)) {
    uint64_t v;
    if (!qzpy::as_u64(o, "command", &v)) return false;
    c = qz::ResponseCommand::of_code(v);
    return true;
  }
  if (PyUnicode_Check(o)) {
    std::string s;
    if (!qzpy::as_str(o, "command", &s)) return false;
    c = qz::ResponseCommand::of_text(std::move(s));
    return true;
  }
  qz::Bytes b;
  // This check gives one TypeError that names all four accepted kinds, instead of the buffer error
  // bytes_arg would give.
  if (!PyObject_CheckBuffer(o)) {
    PyErr_SetString(PyExc_TypeError, "argument 'command': expected bool, int, str or bytes");
    return false;
  }
  if (!bytes_arg(o, "command", b)) return false;
  c = qz::ResponseCommand::of_bytes(std::move(b));
  return true;
}

PyObject* command_to_py(const qz::ResponseCommand& c) {
  switch (c.kind) {
    case qz::ResponseCommand::Kind::Flag: return PyBool_FromLong(c.flag);
    case qz::ResponseCommand::Kind::Code: return PyLong_FromUnsignedLongLong(c.code);
    case qz::ResponseCommand::Kind::Text: return qzpy::str_of(c.text);
    case qz::ResponseCommand::Kind::Bytes: return qzpy::bytes_of(c.bytes);
  }
  // This line is reached only when kind holds a value outside the four enumerators.
  Py_RETURN_NONE;
}

PyObject* py_request_to_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return qzpy::guard([&]() -> PyObject* {
    QZ_ARGS("_request_to_bytes", "url", "transport", "method", "route", "cookies", "payload", "version", "head_only");
    qz::QzRequest req;
    // The conversions short-circuit: the first one that fails leaves its Python error set and
    // returns null.
    if (!url_from_py(a[0], req.url) || !qzpy::as_str(a[1], "transport", &req.transport) ||
        !qzpy::as_str(a[2], "method", &req.method) || !qzpy::as_str(a[3], "route", &req.route) ||
        !cookies_from_py(a[4], req.cookies) || !payload_from_py(a[5], req.payload) ||
        !qzpy::as_u8(a[6], "version", &req.version))
      return nullptr;
    // A true head_only serializes only the request head. Otherwise the full request, payload
    // included, is serialized.
    auto r = PyObject_IsTrue(a[7]) == 1 ? qz::serialize_request_head(req) : qz::serialize_request(req);
    if (!r) return qzpy::raise_core(r.error());
    return qzpy::bytes_of(*r);
  });
}

PyObject* request_to_py(const qz::QzRequest& r) {
  // Each "N" puts a new reference into the tuple without an extra increment. If any conversion
  // returned null, the build returns null with that error. The field order matches
  // _request_to_bytes without head_only.
  return Py_BuildValue("(NNNNNNi)", url_to_py(r.url), qzpy::str_of(r.transport), qzpy::str_of(r.method), qzpy::str_of(r.route),
                       cookies_to_py(r.cookies), payload_to_py(r.payload), static_cast<int>(r.version));
}

PyObject* py_request_from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return qzpy::guard([&]() -> PyObject* {
    QZ_ARGS("_request_from_bytes", "data", "head_only");
    qzpy::Buffer b;
    if (!b.get(a[0], "data")) return nullptr;
    if (PyObject_IsTrue(a[1]) == 1) {
      auto h = qz::deserialize_request_head(b.view());
      if (!h) return qzpy::raise_core(h.error());
      // The head form returns (request, payload_mode, payload_len, head_len): K carries the 64-bit
      // length and n the Py_ssize_t.
      return Py_BuildValue("(NiKn)", request_to_py(h->request), static_cast<int>(h->payload_mode),
                           static_cast<unsigned long long>(h->payload_len), static_cast<Py_ssize_t>(h->head_len));
    }
    auto r = qz::deserialize_request(b.view());
    if (!r) return qzpy::raise_core(r.error());
    return request_to_py(*r);
  });
}

// The arguments are in the same order as the (command, cookies, payload, version) tuple that
// _response_from_bytes returns.
PyObject* py_response_to_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return qzpy::guard([&]() -> PyObject* {
    QZ_ARGS("_response_to_bytes", "command", "cookies", "payload", "version");
    qz::QzResponse resp;
    if (!command_from_py(a[0], resp.command) || !cookies_from_py(a[1], resp.cookies) ||
        !payload_from_py(a[2], resp.payload) || !qzpy::as_u8(a[3], "version", &resp.version))
      return nullptr;
    auto r = qz::serialize_response(resp);
    if (!r) return qzpy::raise_core(r.error());
    return qzpy::bytes_of(*r);
  });
}

PyObject* py_response_from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return qzpy::guard([&]() -> PyObject* {
    QZ_ARGS("_response_from_bytes", "data");
    qzpy::Buffer b;
    if (!b.get(a[0], "data")) return nullptr;
    auto r = qz::deserialize_response(b.view());
    if (!r) return qzpy::raise_core(r.error());
    return Py_BuildValue("(NNNi)", command_to_py(r->command), cookies_to_py(r->cookies), payload_to_py(r->payload),
                         static_cast<int>(r->version));
  });
}

// The command is parsed with the same rules as _response_to_bytes, so any value it accepts can be
// rendered here as text.
PyObject* py_command_text(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return qzpy::guard([&]() -> PyObject* {
    QZ_ARGS("_command_text", "command");
    qz::ResponseCommand c;
    if (!command_from_py(a[0], c)) return nullptr;
    return qzpy::str_of(qz::command_text(c));
  });
}

}  // namespace

// The table is exported and ended by the null sentinel entry.
PyMethodDef kFrameFunctions[] = {
    QZ_FN("_request_to_bytes", py_request_to_bytes),
    QZ_FN("_request_from_bytes", py_request_from_bytes),
    QZ_FN("_response_to_bytes", py_response_to_bytes),
    QZ_FN("_response_from_bytes", py_response_from_bytes),
    QZ_FN("_command_text", py_command_text),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace qzpy::objects
