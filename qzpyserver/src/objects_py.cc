// Python face of the object library: private functions of _qzserver that
// qzpyserver.objects wraps. Conversion only: Python objects to the library's
// values and back; every format rule lives in qzfastobjects.
//
// The wrapper registers its classes once (_objects_register) so that native
// code can build and recognise them: WireError, Timestamp, Ext, Pairs (a
// list of (key, value) tuples standing for a map) and Raw (a query value
// kept as written).
#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>

#include "py_util.h"
#include "qzfastobjects/container.h"
#include "qzfastobjects/frame.h"
#include "qzfastobjects/serialization.h"
#include "qzfastobjects/tools.h"
#include "qzfastobjects/url.h"

namespace {

using qzpy::Ref;

PyObject* g_wire_error = nullptr;
PyObject* g_timestamp = nullptr;
PyObject* g_ext = nullptr;
PyObject* g_pairs = nullptr;
PyObject* g_raw = nullptr;

PyObject* raise_wire(const qz::WireError& e) {
  PyErr_SetString(g_wire_error ? g_wire_error : PyExc_ValueError, e.display().c_str());
  return nullptr;
}

// MessagePack decode errors shown through the wire error texts: running out
// of input is the truncated text, anything else names its kind.
qz::WireError wire_of(qz::DecodeError e) {
  if (e == qz::DecodeError::Truncated) return qz::WireError::truncated();
  return qz::WireError::invalid(qz::to_string(e));
}
qz::WireError wire_of(qz::EncodeError e) {
  if (e == qz::EncodeError::OutOfRange) return qz::WireError::too_large();
  return qz::WireError::invalid(qz::to_string(e));
}

// A bytes-like argument, held for the lifetime of the object.
class Buffer {
 public:
  Buffer() = default;
  ~Buffer() {
    if (held_) PyBuffer_Release(&view_);
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  bool get(PyObject* obj, const char* name) {
    if (PyUnicode_Check(obj)) {
      PyErr_Format(PyExc_TypeError, "argument '%s': expected a bytes-like object, got str", name);
      return false;
    }
    if (PyObject_GetBuffer(obj, &view_, PyBUF_SIMPLE) < 0) {
      qzpy::prefix_arg_error(name);
      return false;
    }
    held_ = true;
    return true;
  }
  qz::ByteView view() const {
    return {static_cast<const uint8_t*>(view_.buf), static_cast<size_t>(view_.len)};
  }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

bool is_instance(PyObject* o, PyObject* cls) { return cls && PyObject_IsInstance(o, cls) == 1; }

PyObject* bytes_of(qz::ByteView b) {
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size()));
}

PyObject* str_of(std::string_view s) {
  return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

PyObject* type_error_for(PyObject* o) {
  Ref n(PyType_GetName(Py_TYPE(o)));
  const char* s = n ? PyUnicode_AsUTF8AndSize(n.get(), nullptr) : nullptr;
  PyErr_Format(PyExc_TypeError, "can not serialize '%s' object", s ? s : "?");
  return nullptr;
}

bool get_int64(PyObject* o, const char* attr, int64_t* out) {
  Ref v(PyObject_GetAttrString(o, attr));
  if (!v) return false;
  long long x = PyLong_AsLongLong(v.get());
  if (x == -1 && PyErr_Occurred()) return false;
  *out = x;
  return true;
}

// ---- Python -> MessagePack, written directly --------------------------------
bool pack(PyObject* o, qz::Bytes& out, uint32_t level);

bool pack_status(qz::EncodeStatus s) {
  if (s) return true;
  raise_wire(wire_of(s.error()));
  return false;
}

bool pack_int(PyObject* o, qz::Bytes& out) {
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
  if (v == -1 && PyErr_Occurred()) return false;
  if (overflow == 0) {
    qz::msgpack_write::int64(out, v);
    return true;
  }
  if (overflow > 0) {
    const unsigned long long u = PyLong_AsUnsignedLongLong(o);
    if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
      qz::msgpack_write::uint64(out, u);
      return true;
    }
    PyErr_Clear();
  }
  PyErr_SetString(PyExc_OverflowError, "int too big to pack");
  return false;
}

bool pack_pair_seq(PyObject* seq, qz::Bytes& out, uint32_t level) {
  if (level >= qz::kMaxEncodeLevel) return pack_status(qz::EncodeError::DepthLimit);
  const Py_ssize_t n = PyList_Size(seq);
  if (n < 0) return false;
  if (!pack_status(qz::msgpack_write::map_header(out, static_cast<size_t>(n)))) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* kv = PyList_GetItem(seq, i);  // borrowed
    if (!kv) return false;
    if (!PyTuple_Check(kv) || PyTuple_Size(kv) != 2) {
      PyErr_SetString(PyExc_TypeError, "Pairs items must be (key, value) tuples");
      return false;
    }
    if (!pack(PyTuple_GetItem(kv, 0), out, level + 1) || !pack(PyTuple_GetItem(kv, 1), out, level + 1)) return false;
  }
  return true;
}

bool pack(PyObject* o, qz::Bytes& out, uint32_t level) {
  namespace w = qz::msgpack_write;
  if (o == Py_None) { w::nil(out); return true; }
  if (o == Py_True) { w::boolean(out, true); return true; }
  if (o == Py_False) { w::boolean(out, false); return true; }
  if (PyLong_Check(o)) return pack_int(o, out);
  if (PyUnicode_Check(o)) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    return s && pack_status(w::str(out, s, static_cast<size_t>(n)));
  }
  if (PyFloat_Check(o)) {
    w::float64(out, PyFloat_AsDouble(o));
    return true;
  }
  if (PyBytes_Check(o)) {
    char* p = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(o, &p, &n) < 0) return false;
    return pack_status(w::bin(out, reinterpret_cast<const uint8_t*>(p), static_cast<size_t>(n)));
  }
  if (PyDict_Check(o)) {
    if (level >= qz::kMaxEncodeLevel) return pack_status(qz::EncodeError::DepthLimit);
    if (!pack_status(w::map_header(out, static_cast<size_t>(PyDict_Size(o))))) return false;
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    while (PyDict_Next(o, &pos, &k, &v))
      if (!pack(k, out, level + 1) || !pack(v, out, level + 1)) return false;
    return true;
  }
  if (g_pairs && (Py_TYPE(o) == reinterpret_cast<PyTypeObject*>(g_pairs) || is_instance(o, g_pairs)))
    return pack_pair_seq(o, out, level);
  if (PyList_Check(o) || PyTuple_Check(o)) {
    if (level >= qz::kMaxEncodeLevel) return pack_status(qz::EncodeError::DepthLimit);
    const bool list = PyList_Check(o);
    const Py_ssize_t n = list ? PyList_Size(o) : PyTuple_Size(o);
    if (!pack_status(w::array_header(out, static_cast<size_t>(n)))) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* item = list ? PyList_GetItem(o, i) : PyTuple_GetItem(o, i);
      if (!item || !pack(item, out, level + 1)) return false;
    }
    return true;
  }
  if (is_instance(o, g_timestamp)) {
    int64_t s = 0, ns = 0;
    if (!get_int64(o, "seconds", &s) || !get_int64(o, "nanoseconds", &ns)) return false;
    if (ns < 0 || ns > UINT32_MAX) return pack_status(qz::EncodeError::OutOfRange);
    return pack_status(w::timestamp(out, s, static_cast<uint32_t>(ns)));
  }
  if (is_instance(o, g_ext)) {
    int64_t t = 0;
    if (!get_int64(o, "type", &t)) return false;
    if (t < -128 || t > 127) return pack_status(qz::EncodeError::OutOfRange);
    Ref data(PyObject_GetAttrString(o, "data"));
    if (!data) return false;
    Buffer b;
    if (!b.get(data.get(), "data")) return false;
    return pack_status(w::ext(out, static_cast<int8_t>(t), b.view().data(), b.view().size()));
  }
  if (PyObject_CheckBuffer(o)) {
    Buffer b;
    if (!b.get(o, "value")) return false;
    return pack_status(w::bin(out, b.view().data(), b.view().size()));
  }
  type_error_for(o);
  return false;
}

// ---- Python <-> MsgValue (cookies and container values) ----------------------
bool to_msg(PyObject* o, qz::MsgValue& v, uint32_t level);

bool to_msg_pairs(PyObject* seq, qz::MsgValue::Map& m, uint32_t level) {
  Ref list(PySequence_List(seq));
  if (!list) return false;
  const Py_ssize_t n = PyList_Size(list.get());
  m.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* kv = PyList_GetItem(list.get(), i);
    Ref t(PySequence_Tuple(kv));
    if (!t || PyTuple_Size(t.get()) != 2) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "map items must be (key, value) pairs");
      return false;
    }
    qz::MsgPair p;
    if (!to_msg(PyTuple_GetItem(t.get(), 0), p.key, level + 1) || !to_msg(PyTuple_GetItem(t.get(), 1), p.value, level + 1))
      return false;
    m.push_back(std::move(p));
  }
  return true;
}

bool to_msg(PyObject* o, qz::MsgValue& v, uint32_t level) {
  // Scalars go through the one packer and back, so both paths accept the
  // same objects with the same errors.
  const bool container = PyDict_Check(o) || PyList_Check(o) || PyTuple_Check(o);
  if (container && level >= qz::kMaxEncodeLevel) return pack_status(qz::EncodeError::DepthLimit);
  if (PyDict_Check(o)) {
    qz::MsgValue::Map m;
    m.reserve(static_cast<size_t>(PyDict_Size(o)));
    Py_ssize_t pos = 0;
    PyObject *k, *val;
    while (PyDict_Next(o, &pos, &k, &val)) {
      qz::MsgPair p;
      if (!to_msg(k, p.key, level + 1) || !to_msg(val, p.value, level + 1)) return false;
      m.push_back(std::move(p));
    }
    v = qz::MsgValue::map(std::move(m));
    return true;
  }
  if (g_pairs && is_instance(o, g_pairs)) {
    if (level >= qz::kMaxEncodeLevel) return pack_status(qz::EncodeError::DepthLimit);
    qz::MsgValue::Map m;
    if (!to_msg_pairs(o, m, level)) return false;
    v = qz::MsgValue::map(std::move(m));
    return true;
  }
  if (PyList_Check(o) || PyTuple_Check(o)) {
    const bool list = PyList_Check(o);
    const Py_ssize_t n = list ? PyList_Size(o) : PyTuple_Size(o);
    qz::MsgValue::Array a(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i)
      if (!to_msg(list ? PyList_GetItem(o, i) : PyTuple_GetItem(o, i), a[static_cast<size_t>(i)], level + 1))
        return false;
    v = qz::MsgValue::array(std::move(a));
    return true;
  }
  qz::Bytes b;
  if (!pack(o, b, level)) return false;
  size_t pos = 0;
  auto r = qz::decode(b, pos, qz::DecodeOptions{false, false});
  if (!r) { raise_wire(wire_of(r.error())); return false; }
  v = std::move(*r);
  return true;
}

PyObject* from_msg(const qz::MsgValue& v, bool pairs);

PyObject* from_map(const qz::MsgValue::Map& m, bool pairs) {
  if (pairs) {
    Ref out(PyObject_CallNoArgs(g_pairs));
    if (!out) return nullptr;
    for (const auto& kv : m) {
      Ref k(from_msg(kv.key, pairs));
      Ref val(k ? from_msg(kv.value, pairs) : nullptr);
      if (!val) return nullptr;
      Ref t(PyTuple_Pack(2, k.get(), val.get()));
      if (!t || PyList_Append(out.get(), t.get()) < 0) return nullptr;
    }
    return out.release();
  }
  Ref d(PyDict_New());
  if (!d) return nullptr;
  for (const auto& kv : m) {
    Ref k(from_msg(kv.key, pairs));
    Ref val(k ? from_msg(kv.value, pairs) : nullptr);
    if (!val || PyDict_SetItem(d.get(), k.get(), val.get()) < 0) return nullptr;
  }
  return d.release();
}

PyObject* from_msg(const qz::MsgValue& v, bool pairs) {
  using T = qz::MsgValue::Type;
  switch (v.type()) {
    case T::Nil: Py_RETURN_NONE;
    case T::Bool: return PyBool_FromLong(v.as_bool());
    case T::Int: return PyLong_FromLongLong(v.as_int());
    case T::UInt: return PyLong_FromUnsignedLongLong(v.as_uint());
    case T::Float: return PyFloat_FromDouble(v.as_float());
    case T::Str: return str_of(v.as_str());
    case T::Bin: return bytes_of(v.as_bin());
    case T::Timestamp:
      return PyObject_CallFunction(g_timestamp, "LI", static_cast<long long>(v.as_timestamp().seconds),
                                   static_cast<unsigned int>(v.as_timestamp().nanoseconds));
    case T::Ext: {
      Ref data(bytes_of(v.as_ext().data));
      if (!data) return nullptr;
      return PyObject_CallFunction(g_ext, "iO", static_cast<int>(v.as_ext().type), data.get());
    }
    case T::Array: {
      Ref list(PyList_New(static_cast<Py_ssize_t>(v.as_array().size())));
      if (!list) return nullptr;
      Py_ssize_t i = 0;
      for (const auto& e : v.as_array()) {
        PyObject* item = from_msg(e, pairs);
        if (!item) return nullptr;
        PyList_SetItem(list.get(), i++, item);
      }
      return list.release();
    }
    case T::Map: return from_map(v.as_map(), pairs);
  }
  Py_RETURN_NONE;
}

// ---- MessagePack -> Python, built directly by a reader sink ------------------
// Short strings repeat from one message to the next (map keys above all, and
// enum-like values), so the str objects made for them are kept in a small
// direct-mapped table and handed out again: a hit costs a compare and a
// reference instead of an allocation and a decode, and the object keeps its
// computed hash for the next dict insert. Sharing a str is invisible (it is
// immutable). The table is process-wide state guarded by the GIL, so a build
// without one goes without it; it serves one interpreter only (the first to
// decode after the wrapper registered), since a str belongs to its
// interpreter.
#ifndef Py_GIL_DISABLED
class StrCache {
 public:
  static constexpr size_t kMaxLen = 16;

  // Whether the calling interpreter may use the table.
  bool usable() {
    PyInterpreterState* const is = PyInterpreterState_Get();
    if (!owner_) owner_ = is;
    return owner_ == is;
  }

  // Forgets every entry without releasing it, unless another interpreter
  // owns the table: called when the wrapper registers, which is also the
  // first thing an interpreter started after a finalized one does (the main
  // interpreter keeps its address), when the old entries are dangling.
  void reset() {
    if (owner_ && owner_ != PyInterpreterState_Get()) return;
    for (Entry& e : table_) e = Entry{};
    owner_ = nullptr;
  }

  // A new reference to the str of p[0..n) (n <= kMaxLen), or null with a
  // Python error set. `wide`: 16 bytes may be read from p.
  PyObject* get(const char* p, size_t n, bool wide) {
    uint64_t w0 = 0, w1 = 0;
    if (wide && std::endian::native == std::endian::little) {
      // The first n bytes of two little-endian words, the rest masked off.
      std::memcpy(&w0, p, 8);
      std::memcpy(&w1, p + 8, 8);
      if (n < 8) w0 &= low_bytes(n), w1 = 0;
      else w1 &= low_bytes(n - 8);
    } else {
      char buf[kMaxLen] = {};
      std::memcpy(buf, p, n);
      std::memcpy(&w0, buf, 8);
      std::memcpy(&w1, buf + 8, 8);
    }
    const uint64_t x = mix(w0, w1, n);
    Entry& e = table_[static_cast<size_t>(x >> 55) & (kSlots - 1)];
    if (e.obj && e.len == n && e.w0 == w0 && e.w1 == w1) return Py_NewRef(e.obj);
    if (e.seen != x) {
      // First sighting: only noted, so that a stream of distinct strings
      // pays a store per string and not a replacement.
      e.seen = x;
      return PyUnicode_DecodeUTF8(p, static_cast<Py_ssize_t>(n), nullptr);
    }
    PyObject* s = PyUnicode_DecodeUTF8(p, static_cast<Py_ssize_t>(n), nullptr);
    if (!s) return nullptr;
    // The decode may have run a collection, and with it other callers: the
    // slot is read again only now.
    Entry& now = table_[static_cast<size_t>(x >> 55) & (kSlots - 1)];
    PyObject* old = now.obj;
    now.w0 = w0, now.w1 = w1, now.len = n, now.obj = Py_NewRef(s);
    Py_XDECREF(old);
    return s;
  }

 private:
  static constexpr size_t kSlots = 512;
  struct Entry {
    uint64_t w0, w1;
    size_t len;
    PyObject* obj;
    uint64_t seen;  // mix of the last string that missed here
  };
  static uint64_t low_bytes(size_t k) { return k >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * k)) - 1; }
  static uint64_t mix(uint64_t w0, uint64_t w1, size_t n) {
    uint64_t x = (w0 ^ (w1 * 0x9e3779b97f4a7c15ull) ^ n) * 0xff51afd7ed558ccdull;
    return x ^ (x >> 29);
  }

  Entry table_[kSlots] = {};
  PyInterpreterState* owner_ = nullptr;
};
StrCache g_str_cache;
#endif

class PySink {
 public:
  static constexpr bool kChecksUtf8 = true;
  PySink(bool pairs, qz::ByteView in) : pairs_(pairs), end_(reinterpret_cast<const char*>(in.data() + in.size())) {
#ifndef Py_GIL_DISABLED
    cache_ = g_str_cache.usable();
#endif
  }
  PySink(const PySink&) = delete;
  PySink& operator=(const PySink&) = delete;
  ~PySink() {
    drop(top_);
    for (uint32_t i = 0; i < depth_; ++i) drop(frames_[i]);
    Py_XDECREF(result_);
  }
  PyObject* take() { PyObject* r = result_; result_ = nullptr; return r; }
  bool utf8_failed() const { return utf8_failed_; }

  bool nil() { return put(Py_NewRef(Py_None)); }
  bool boolean(bool b) { return put(Py_NewRef(b ? Py_True : Py_False)); }
  bool int64(int64_t i) { return put(PyLong_FromLongLong(i)); }
  bool uint64(uint64_t u) { return put(PyLong_FromUnsignedLongLong(u)); }
  bool float64(double d) { return put(PyFloat_FromDouble(d)); }
  bool str(const char* p, size_t n) {
    PyObject* s;
#ifndef Py_GIL_DISABLED
    if (n <= StrCache::kMaxLen && cache_)
      s = g_str_cache.get(p, n, static_cast<size_t>(end_ - p) >= StrCache::kMaxLen);
    else
#endif
      s = PyUnicode_DecodeUTF8(p, static_cast<Py_ssize_t>(n), nullptr);
    if (!s && PyErr_ExceptionMatches(PyExc_UnicodeDecodeError)) {
      PyErr_Clear();
      utf8_failed_ = true;
    }
    return put(s);
  }
  bool bin(const uint8_t* p, size_t n) { return put(bytes_of({p, n})); }
  bool timestamp(int64_t s, uint32_t ns) {
    return put(PyObject_CallFunction(g_timestamp, "LI", static_cast<long long>(s), static_cast<unsigned int>(ns)));
  }
  bool ext(int8_t t, const uint8_t* p, size_t n) {
    Ref data(bytes_of({p, n}));
    if (!data) return false;
    return put(PyObject_CallFunction(g_ext, "iO", static_cast<int>(t), data.get()));
  }
  bool empty_array() { return put(PyList_New(0)); }
  bool empty_map() { return put(new_map()); }
  bool begin_array(uint32_t, uint32_t reserve) {
    // Slots for the elements the input can hold; a longer array appends.
    PyObject* l = PyList_New(reserve);
    if (!l) return false;
    push(Frame{l, nullptr, reserve, 0, Kind::List});
    return true;
  }
  bool begin_map(uint32_t, uint32_t) {
    PyObject* m = new_map();
    if (!m) return false;
    push(Frame{m, nullptr, 0, 0, pairs_ ? Kind::Pairs : Kind::Dict});
    return true;
  }
  bool end_container() {
    PyObject* c = top_.container;
    top_ = frames_[--depth_];
    return put(c);
  }

 private:
  enum class Kind : uint8_t { Result, List, Dict, Pairs };
  struct Frame {
    PyObject* container;
    PyObject* key;      // map key waiting for its value
    uint32_t prealloc;  // list slots created up front
    uint32_t filled;
    Kind kind;
  };
  static constexpr uint32_t kInline = 32;

  PyObject* new_map() { return pairs_ ? PyObject_CallNoArgs(g_pairs) : PyDict_New(); }

  static void drop(Frame& f) {
    Py_XDECREF(f.container);
    Py_XDECREF(f.key);
    f.container = f.key = nullptr;
  }

  void push(const Frame& f) {
    if (depth_ == kInline && frames_ == inline_) {
      deep_.reset(new Frame[qz::kMaxOpenContainers]);
      std::copy(inline_, inline_ + kInline, deep_.get());
      frames_ = deep_.get();
    }
    frames_[depth_++] = top_;
    top_ = f;
  }

  // Takes ownership of v (null means a Python error is set). The element
  // of a list with a free slot is the common case and stays inline.
  [[gnu::always_inline]] bool put(PyObject* v) {
    if (v && top_.kind == Kind::List && top_.filled < top_.prealloc) [[likely]] {
      PyList_SetItem(top_.container, top_.filled++, v);  // steals v; the slot is empty
      return true;
    }
    return put_other(v);
  }

  [[gnu::noinline]] bool put_other(PyObject* v) {
    if (!v) return false;
    Frame& f = top_;
    switch (f.kind) {
      case Kind::List: {
        const int rc = PyList_Append(f.container, v);
        Py_DECREF(v);
        return rc == 0;
      }
      case Kind::Result:
        result_ = v;
        return true;
      case Kind::Dict:
      case Kind::Pairs:
        break;
    }
    if (!f.key) {
      f.key = v;
      return true;
    }
    PyObject* k = f.key;
    f.key = nullptr;
    int rc;
    if (f.kind == Kind::Pairs) {
      PyObject* t = PyTuple_Pack(2, k, v);
      rc = t ? PyList_Append(f.container, t) : -1;
      Py_XDECREF(t);
    } else {
      rc = PyDict_SetItem(f.container, k, v);
    }
    Py_DECREF(k);
    Py_DECREF(v);
    return rc == 0;
  }

  const bool pairs_;
  bool cache_ = false;
  bool utf8_failed_ = false;
  const char* end_;
  Frame top_{nullptr, nullptr, 0, 0, Kind::Result};
  Frame inline_[kInline];
  Frame* frames_ = inline_;
  uint32_t depth_ = 0;
  std::unique_ptr<Frame[]> deep_;
  PyObject* result_ = nullptr;
};

// ---- URL ------------------------------------------------------------------------
PyObject* opt_str(const std::optional<std::string>& s) {
  if (!s) Py_RETURN_NONE;
  return str_of(*s);
}

PyObject* query_value_to_py(const qz::QueryValue& q) {
  using K = qz::QueryValue::Kind;
  switch (q.kind) {
    case K::None: Py_RETURN_NONE;
    case K::Bool: return PyBool_FromLong(q.boolean);
    case K::Int: return PyLong_FromLongLong(q.integer);
    case K::Float: return PyFloat_FromDouble(q.real);
    case K::Str: return str_of(q.text);
    case K::Raw: {
      Ref s(str_of(q.text));
      return s ? PyObject_CallFunctionObjArgs(g_raw, s.get(), nullptr) : nullptr;
    }
  }
  Py_RETURN_NONE;
}

// (scheme, outer_tag, inner_tag, host, host_bracketed, port, path, query, fragment)
PyObject* url_to_py(const qz::QzUrl& u) {
  Ref query(PyList_New(0));
  if (!query) return nullptr;
  for (const auto& [k, v] : u.query) {
    Ref key(str_of(k));
    Ref val(key ? query_value_to_py(v) : nullptr);
    if (!val) return nullptr;
    Ref t(PyTuple_Pack(2, key.get(), val.get()));
    if (!t || PyList_Append(query.get(), t.get()) < 0) return nullptr;
  }
  Ref port(u.port ? PyLong_FromUnsignedLongLong(*u.port) : Py_NewRef(Py_None));
  return Py_BuildValue("(NNNNONsNN)", str_of(u.scheme), opt_str(u.outer_tag), opt_str(u.inner_tag), opt_str(u.host),
                       u.host_bracketed ? Py_True : Py_False, port.release(), u.path.c_str(), query.release(),
                       opt_str(u.fragment));
}

bool opt_str_arg(PyObject* o, const char* name, std::optional<std::string>& out) {
  if (o == Py_None) { out.reset(); return true; }
  std::string s;
  if (!qzpy::as_str(o, name, &s)) return false;
  out = std::move(s);
  return true;
}

bool query_value_from_py(PyObject* o, qz::QueryValue& q) {
  if (o == Py_None) { q = qz::QueryValue::none(); return true; }
  if (PyBool_Check(o)) { q = qz::QueryValue::of_bool(o == Py_True); return true; }
  if (PyLong_Check(o)) {
    const long long v = PyLong_AsLongLong(o);
    if (v == -1 && PyErr_Occurred()) return false;
    q = qz::QueryValue::of_int(v);
    return true;
  }
  if (PyFloat_Check(o)) { q = qz::QueryValue::of_float(PyFloat_AsDouble(o)); return true; }
  std::string s;
  if (!qzpy::as_str(o, "query value", &s)) return false;
  q = is_instance(o, g_raw) ? qz::QueryValue::of_raw(std::move(s)) : qz::QueryValue::of_str(std::move(s));
  return true;
}

bool url_from_py(PyObject* t, qz::QzUrl& u) {
  if (!PyTuple_Check(t) || PyTuple_Size(t) != 9) {
    PyErr_SetString(PyExc_TypeError, "url fields must be a 9-tuple");
    return false;
  }
  auto item = [&](Py_ssize_t i) { return PyTuple_GetItem(t, i); };
  if (!qzpy::as_str(item(0), "scheme", &u.scheme) || !opt_str_arg(item(1), "outer_tag", u.outer_tag) ||
      !opt_str_arg(item(2), "inner_tag", u.inner_tag) || !opt_str_arg(item(3), "host", u.host))
    return false;
  u.host_bracketed = PyObject_IsTrue(item(4)) == 1;
  if (item(5) == Py_None) {
    u.port.reset();
  } else {
    uint64_t p;
    if (!qzpy::as_u64(item(5), "port", &p)) return false;
    u.port = p;
  }
  if (!qzpy::as_str(item(6), "path", &u.path)) return false;
  Ref q(PySequence_List(item(7)));
  if (!q) return false;
  u.query.clear();
  for (Py_ssize_t i = 0; i < PyList_Size(q.get()); ++i) {
    Ref kv(PySequence_Tuple(PyList_GetItem(q.get(), i)));
    if (!kv || PyTuple_Size(kv.get()) != 2) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "query items must be (key, value) pairs");
      return false;
    }
    std::pair<std::string, qz::QueryValue> e;
    if (!qzpy::as_str(PyTuple_GetItem(kv.get(), 0), "query key", &e.first) ||
        !query_value_from_py(PyTuple_GetItem(kv.get(), 1), e.second))
      return false;
    u.query.push_back(std::move(e));
  }
  return opt_str_arg(item(8), "fragment", u.fragment);
}

// ---- Containers -------------------------------------------------------------------
bool compression_from_py(PyObject* o, qz::Compression& c) {
  Ref t(PySequence_Tuple(o));
  if (!t || PyTuple_Size(t.get()) != 4) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "compression must have 4 fields");
    return false;
  }
  uint8_t f[4];
  for (Py_ssize_t i = 0; i < 4; ++i) {
    PyObject* x = PyTuple_GetItem(t.get(), i);
    if (PyBool_Check(x)) f[i] = x == Py_True;
    else if (!qzpy::as_u8(x, "compression", &f[i])) return false;
  }
  c = {f[0], f[1], f[2], f[3]};
  return true;
}

PyObject* compression_to_py(const qz::Compression& c) {
  return Py_BuildValue("(OOii)", c.compressed ? Py_True : Py_False, c.dictionary ? Py_True : Py_False,
                       static_cast<int>(c.algorithm), static_cast<int>(c.level));
}

bool bytes_arg(PyObject* o, const char* name, qz::Bytes& out) {
  Buffer b;
  if (!b.get(o, name)) return false;
  out.assign(b.view().begin(), b.view().end());
  return true;
}

bool u64_field(PyObject* t, Py_ssize_t i, const char* name, uint64_t& out) {
  return qzpy::as_u64(PyTuple_GetItem(t, i), name, &out);
}

bool fields_tuple(PyObject* o, Py_ssize_t n, const char* what) {
  if (PyTuple_Check(o) && PyTuple_Size(o) == n) return true;
  PyErr_Format(PyExc_TypeError, "%s fields must be a %zd-tuple", what, n);
  return false;
}

bool object_from_py(long kind, PyObject* f, qz::TempDataObject& out) {
  switch (kind) {
    case 1: {  // (interpretator, number, compression or None, body)
      if (!fields_tuple(f, 4, "ITP")) return false;
      qz::Itp v;
      PyObject* interp = PyTuple_GetItem(f, 0);
      if (PyUnicode_Check(interp)) {
        std::string name;
        if (!qzpy::as_str(interp, "interpretator", &name)) return false;
        v.custom_name = std::move(name);
      } else {
        int32_t code;
        if (!qzpy::as_i32(interp, "interpretator", &code)) return false;
        if (code < 0 || code > 65535) {
          PyErr_SetString(PyExc_OverflowError, "argument 'interpretator': out of range integral type conversion attempted");
          return false;
        }
        v.standard_code = static_cast<uint16_t>(code);
      }
      if (!u64_field(f, 1, "number", v.number)) return false;
      if (PyTuple_GetItem(f, 2) != Py_None) {
        qz::Compression c;
        if (!compression_from_py(PyTuple_GetItem(f, 2), c)) return false;
        v.descriptor = c;
      }
      if (!bytes_arg(PyTuple_GetItem(f, 3), "body", v.body)) return false;
      out = std::move(v);
      return true;
    }
    case 2: {  // (value, number, compression)
      if (!fields_tuple(f, 3, "STP")) return false;
      qz::Stp v;
      if (!to_msg(PyTuple_GetItem(f, 0), v.value, 0) || !u64_field(f, 1, "number", v.number) ||
          !compression_from_py(PyTuple_GetItem(f, 2), v.descriptor))
        return false;
      out = std::move(v);
      return true;
    }
    case 3: {  // (name, number, frames, frame_count, aux1, aux2, aux3, compression)
      if (!fields_tuple(f, 8, "VFSD")) return false;
      qz::Vfsd v;
      if (!qzpy::as_str(PyTuple_GetItem(f, 0), "name", &v.name) || !u64_field(f, 1, "number", v.number) ||
          !u64_field(f, 3, "frame_count", v.frame_count) || !u64_field(f, 4, "aux1", v.aux1) ||
          !u64_field(f, 5, "aux2", v.aux2) || !u64_field(f, 6, "aux3", v.aux3) ||
          !compression_from_py(PyTuple_GetItem(f, 7), v.descriptor))
        return false;
      Ref frames(PySequence_List(PyTuple_GetItem(f, 2)));
      if (!frames) return false;
      for (Py_ssize_t i = 0; i < PyList_Size(frames.get()); ++i) {
        Ref t(PySequence_Tuple(PyList_GetItem(frames.get(), i)));
        if (!t || PyTuple_Size(t.get()) != 5) {
          if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "VFSD frame must be a tuple/list of 5 items");
          return false;
        }
        qz::VfsdFrame fr;
        int32_t type;
        if (!qzpy::as_i32(PyTuple_GetItem(t.get(), 0), "frame type", &type)) return false;
        if (type < 0 || type > 65535) {
          PyErr_SetString(PyExc_OverflowError, "argument 'frame type': out of range integral type conversion attempted");
          return false;
        }
        fr.type = static_cast<uint16_t>(type);
        if (!qzpy::as_str(PyTuple_GetItem(t.get(), 1), "frame name", &fr.name) ||
            !bytes_arg(PyTuple_GetItem(t.get(), 2), "abs_id", fr.abs_id) ||
            !qzpy::as_u64(PyTuple_GetItem(t.get(), 3), "updated_ns", &fr.updated_ns))
          return false;
        if (PyTuple_GetItem(t.get(), 4) != Py_None) {
          fr.payload.emplace();
          if (!bytes_arg(PyTuple_GetItem(t.get(), 4), "frame payload", *fr.payload)) return false;
        }
        v.frames.push_back(std::move(fr));
      }
      out = std::move(v);
      return true;
    }
    case 4: {  // (number, aux1, part_size, part_count, checksum or None, aux2, parts, compression)
      if (!fields_tuple(f, 8, "FAT")) return false;
      qz::FatManifest v;
      if (!u64_field(f, 0, "number", v.number) || !u64_field(f, 1, "aux1", v.aux1) ||
          !u64_field(f, 2, "part_size", v.part_size) || !u64_field(f, 3, "part_count", v.part_count) ||
          !u64_field(f, 5, "aux2", v.aux2) || !bytes_arg(PyTuple_GetItem(f, 6), "parts", v.parts) ||
          !compression_from_py(PyTuple_GetItem(f, 7), v.descriptor))
        return false;
      if (PyTuple_GetItem(f, 4) != Py_None && !bytes_arg(PyTuple_GetItem(f, 4), "checksum", v.checksum)) return false;
      if (PyTuple_GetItem(f, 4) != Py_None && v.checksum.size() != 16) {
        raise_wire(qz::WireError::invalid("checksum must be bytes(16)"));
        return false;
      }
      out = std::move(v);
      return true;
    }
    case 5: {  // (kind, name, number, value, compression)
      if (!fields_tuple(f, 5, "DMP")) return false;
      qz::Dmp v;
      if (!qzpy::as_u8(PyTuple_GetItem(f, 0), "kind", &v.kind) ||
          !qzpy::as_str(PyTuple_GetItem(f, 1), "name", &v.name) || !u64_field(f, 2, "number", v.number) ||
          !to_msg(PyTuple_GetItem(f, 3), v.value, 0) || !compression_from_py(PyTuple_GetItem(f, 4), v.descriptor))
        return false;
      out = std::move(v);
      return true;
    }
    default:
      PyErr_Format(PyExc_ValueError, "unknown container kind %ld", kind);
      return false;
  }
}

// (kind, fields) in the shapes object_from_py reads.
PyObject* object_to_py(const qz::TempDataObject& obj) {
  return std::visit(
      [](const auto& v) -> PyObject* {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, qz::Itp>) {
          PyObject* interp = v.custom_name ? str_of(*v.custom_name) : PyLong_FromLong(v.standard_code);
          PyObject* c = v.descriptor ? compression_to_py(*v.descriptor) : Py_NewRef(Py_None);
          return Py_BuildValue("(i(NKNN))", 1, interp, static_cast<unsigned long long>(v.number), c, bytes_of(v.body));
        } else if constexpr (std::is_same_v<T, qz::Stp>) {
          return Py_BuildValue("(i(NKN))", 2, from_msg(v.value, false), static_cast<unsigned long long>(v.number),
                               compression_to_py(v.descriptor));
        } else if constexpr (std::is_same_v<T, qz::Vfsd>) {
          Ref frames(PyList_New(0));
          if (!frames) return nullptr;
          for (const auto& fr : v.frames) {
            PyObject* payload = fr.payload ? bytes_of(*fr.payload) : Py_NewRef(Py_None);
            Ref t(Py_BuildValue("(iNNKN)", static_cast<int>(fr.type), str_of(fr.name), bytes_of(fr.abs_id),
                                static_cast<unsigned long long>(fr.updated_ns), payload));
            if (!t || PyList_Append(frames.get(), t.get()) < 0) return nullptr;
          }
          return Py_BuildValue("(i(NKNKKKKN))", 3, str_of(v.name), static_cast<unsigned long long>(v.number),
                               frames.release(), static_cast<unsigned long long>(v.frame_count),
                               static_cast<unsigned long long>(v.aux1), static_cast<unsigned long long>(v.aux2),
                               static_cast<unsigned long long>(v.aux3), compression_to_py(v.descriptor));
        } else if constexpr (std::is_same_v<T, qz::FatManifest>) {
          PyObject* sum = v.checksum.empty() ? Py_NewRef(Py_None) : bytes_of(v.checksum);
          return Py_BuildValue("(i(KKKKNKNN))", 4, static_cast<unsigned long long>(v.number),
                               static_cast<unsigned long long>(v.aux1), static_cast<unsigned long long>(v.part_size),
                               static_cast<unsigned long long>(v.part_count), sum,
                               static_cast<unsigned long long>(v.aux2), bytes_of(v.parts),
                               compression_to_py(v.descriptor));
        } else {
          return Py_BuildValue("(i(iNKNN))", 5, static_cast<int>(v.kind), str_of(v.name),
                               static_cast<unsigned long long>(v.number), from_msg(v.value, false),
                               compression_to_py(v.descriptor));
        }
      },
      obj);
}

// ---- Requests and responses ---------------------------------------------------------
bool cookies_from_py(PyObject* o, std::vector<qz::MsgPair>& out) {
  if (o == Py_None) return true;
  qz::MsgValue::Map m;
  if (PyDict_Check(o)) {
    qz::MsgValue v;
    if (!to_msg(o, v, 0)) return false;
    out = std::move(v.as_map());
    return true;
  }
  if (!to_msg_pairs(o, m, 0)) return false;
  out = std::move(m);
  return true;
}

PyObject* cookies_to_py(const std::vector<qz::MsgPair>& cookies) {
  Ref out(PyObject_CallNoArgs(g_pairs));
  if (!out) return nullptr;
  for (const auto& kv : cookies) {
    Ref k(from_msg(kv.key, false));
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
  if (auto* b = std::get_if<qz::Bytes>(&p)) return bytes_of(*b);
  Py_RETURN_NONE;  // a received payload is never an object
}

bool command_from_py(PyObject* o, qz::ResponseCommand& c) {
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
    case qz::ResponseCommand::Kind::Text: return str_of(c.text);
    case qz::ResponseCommand::Kind::Bytes: return bytes_of(c.bytes);
  }
  Py_RETURN_NONE;
}

// ---- Module functions -----------------------------------------------------------------
#define QZ_ARGS(fname, ...)                                                                 \
  static const char* const kNames[] = {__VA_ARGS__};                                        \
  constexpr Py_ssize_t kN = sizeof(kNames) / sizeof(kNames[0]);                              \
  PyObject* a[kN];                                                                           \
  if (!qzpy::parse_args(fname, args, nargs, kwnames, kNames, kN, a)) return nullptr

PyObject* objects_register(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return qzpy::guard([&]() -> PyObject* {
    QZ_ARGS("_objects_register", "wire_error", "timestamp", "ext", "pairs", "raw");
    PyObject** slots[] = {&g_wire_error, &g_timestamp, &g_ext, &g_pairs, &g_raw};
    for (Py_ssize_t i = 0; i < kN; ++i) {
      PyObject* old = *slots[i];
      *slots[i] = Py_NewRef(a[i]);
      Py_XDECREF(old);
    }
#ifndef Py_GIL_DISABLED
    g_str_cache.reset();
#endif
    Py_RETURN_NONE;
  });
}

PyObject* py_packb(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return qzpy::guard([&]() -> PyObject* {
    QZ_ARGS("_packb", "value");
    qz::Bytes out;
    out.reserve(256);
    if (!pack(a[0], out, 0)) return nullptr;
    return bytes_of(out);
  });
}

// unpackb(data, *, raw_strings=False, raw_ext=True, pairs=False), called
// from Python without a wrapper: the common call passes data alone.
PyObject* py_unpackb(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return qzpy::guard([&]() -> PyObject* {
    if (nargs > 1) {
      PyErr_Format(PyExc_TypeError, "unpackb() takes 1 positional argument but %zd were given", nargs);
      return nullptr;
    }
    PyObject* data = nargs ? args[0] : nullptr;
    bool flags[3] = {false, true, false};  // raw_strings, raw_ext, pairs
    if (kwnames) {
      static const char* const kNames[] = {"raw_strings", "raw_ext", "pairs", "data"};
      const Py_ssize_t nkw = PyTuple_Size(kwnames);
      for (Py_ssize_t k = 0; k < nkw; ++k) {
        const char* name = PyUnicode_AsUTF8AndSize(PyTuple_GetItem(kwnames, k), nullptr);
        if (!name) return nullptr;
        size_t i = 0;
        while (i < 4 && std::strcmp(name, kNames[i]) != 0) ++i;
        PyObject* value = args[nargs + k];
        if (i == 4) {
          PyErr_Format(PyExc_TypeError, "unpackb() got an unexpected keyword argument '%s'", name);
          return nullptr;
        }
        if (i == 3) {
          if (data) {
            PyErr_SetString(PyExc_TypeError, "unpackb() got multiple values for argument 'data'");
            return nullptr;
          }
          data = value;
          continue;
        }
        const int t = PyObject_IsTrue(value);
        if (t < 0) return nullptr;
        flags[i] = t == 1;
      }
    }
    if (!data) {
      PyErr_SetString(PyExc_TypeError, "unpackb() missing required argument 'data' (pos 1)");
      return nullptr;
    }
    qz::ByteView in;
    Buffer b;
    if (PyBytes_CheckExact(data)) {
      char* p = nullptr;
      Py_ssize_t n = 0;
      if (PyBytes_AsStringAndSize(data, &p, &n) < 0) return nullptr;
      in = {reinterpret_cast<const uint8_t*>(p), static_cast<size_t>(n)};
    } else {
      if (!b.get(data, "data")) return nullptr;
      in = b.view();
    }
    PySink sink(flags[2], in);
    size_t pos = 0;
    const auto r = qz::detail::read_one(in, pos, qz::DecodeOptions{flags[0], flags[1]}, sink);
    if (r.stop == qz::detail::ReadOutcome::Stop::Sink) return nullptr;
    if (r.stop == qz::detail::ReadOutcome::Stop::Error) return raise_wire(wire_of(r.error));
    if (pos != in.size()) return raise_wire(wire_of(qz::DecodeError::TrailingBytes));
    return sink.take();
  });
}

PyObject* py_url_parse(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return qzpy::guard([&]() -> PyObject* {
    QZ_ARGS("_url_parse", "text");
    std::string text;
    if (!qzpy::as_str(a[0], "text", &text)) return nullptr;
    qz::QzUrl u;
    if (auto r = qz::parse_url(text, u); !r) {
      const std::string msg = std::string(qz::to_string(r.error().kind)) + "(\"" + r.error().text + "\")";
      PyErr_SetString(PyExc_ValueError, msg.c_str());
      return nullptr;
    }
    return url_to_py(u);
  });
}

PyObject* py_url_render(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return qzpy::guard([&]() -> PyObject* {
    QZ_ARGS("_url_render", "fields", "mask");
    qz::QzUrl u;
    uint8_t mask;
    if (!url_from_py(a[0], u) || !qzpy::as_u8(a[1], "mask", &mask)) return nullptr;
    return str_of(qz::render_url(u, mask));
  });
}

PyObject* py_render_float(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return qzpy::guard([&]() -> PyObject* {
    QZ_ARGS("_render_float", "value");
    const double d = PyFloat_AsDouble(a[0]);
    if (d == -1.0 && PyErr_Occurred()) return nullptr;
    return str_of(qz::render_float(d));
  });
}

PyObject* py_parse_query_value(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return qzpy::guard([&]() -> PyObject* {
    QZ_ARGS("_parse_query_value", "text");
    std::string text;
    if (!qzpy::as_str(a[0], "text", &text)) return nullptr;
    return query_value_to_py(qz::parse_query_value(text));
  });
}

PyObject* py_request_to_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return qzpy::guard([&]() -> PyObject* {
    QZ_ARGS("_request_to_bytes", "url", "transport", "method", "route", "cookies", "payload", "version", "head_only");
    qz::QzRequest req;
    if (!url_from_py(a[0], req.url) || !qzpy::as_str(a[1], "transport", &req.transport) ||
        !qzpy::as_str(a[2], "method", &req.method) || !qzpy::as_str(a[3], "route", &req.route) ||
        !cookies_from_py(a[4], req.cookies) || !payload_from_py(a[5], req.payload) ||
        !qzpy::as_u8(a[6], "version", &req.version))
      return nullptr;
    auto r = PyObject_IsTrue(a[7]) == 1 ? qz::serialize_request_head(req) : qz::serialize_request(req);
    if (!r) return raise_wire(r.error());
    return bytes_of(*r);
  });
}

PyObject* request_to_py(const qz::QzRequest& r) {
  return Py_BuildValue("(NNNNNNi)", url_to_py(r.url), str_of(r.transport), str_of(r.method), str_of(r.route),
                       cookies_to_py(r.cookies), payload_to_py(r.payload), static_cast<int>(r.version));
}

PyObject* py_request_from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return qzpy::guard([&]() -> PyObject* {
    QZ_ARGS("_request_from_bytes", "data", "head_only");
    Buffer b;
    if (!b.get(a[0], "data")) return nullptr;
    if (PyObject_IsTrue(a[1]) == 1) {
      auto h = qz::deserialize_request_head(b.view());
      if (!h) return raise_wire(h.error());
      return Py_BuildValue("(NiKn)", request_to_py(h->request), static_cast<int>(h->payload_mode),
                           static_cast<unsigned long long>(h->payload_len), static_cast<Py_ssize_t>(h->head_len));
    }
    auto r = qz::deserialize_request(b.view());
    if (!r) return raise_wire(r.error());
    return request_to_py(*r);
  });
}

PyObject* py_response_to_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return qzpy::guard([&]() -> PyObject* {
    QZ_ARGS("_response_to_bytes", "command", "cookies", "payload", "version");
    qz::QzResponse resp;
    if (!command_from_py(a[0], resp.command) || !cookies_from_py(a[1], resp.cookies) ||
        !payload_from_py(a[2], resp.payload) || !qzpy::as_u8(a[3], "version", &resp.version))
      return nullptr;
    auto r = qz::serialize_response(resp);
    if (!r) return raise_wire(r.error());
    return bytes_of(*r);
  });
}

PyObject* py_response_from_bytes(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return qzpy::guard([&]() -> PyObject* {
    QZ_ARGS("_response_from_bytes", "data");
    Buffer b;
    if (!b.get(a[0], "data")) return nullptr;
    auto r = qz::deserialize_response(b.view());
    if (!r) return raise_wire(r.error());
    return Py_BuildValue("(NNNi)", command_to_py(r->command), cookies_to_py(r->cookies), payload_to_py(r->payload),
                         static_cast<int>(r->version));
  });
}

PyObject* py_command_text(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return qzpy::guard([&]() -> PyObject* {
    QZ_ARGS("_command_text", "command");
    qz::ResponseCommand c;
    if (!command_from_py(a[0], c)) return nullptr;
    return str_of(qz::command_text(c));
  });
}

PyObject* py_encode_object(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return qzpy::guard([&]() -> PyObject* {
    QZ_ARGS("_encode_object", "kind", "fields");
    const long kind = PyLong_AsLong(a[0]);
    if (kind == -1 && PyErr_Occurred()) return nullptr;
    qz::TempDataObject obj;
    if (!object_from_py(kind, a[1], obj)) return nullptr;
    auto r = qz::encode_object(obj);
    if (!r) return raise_wire(r.error());
    return bytes_of(*r);
  });
}

PyObject* py_decode_object(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return qzpy::guard([&]() -> PyObject* {
    QZ_ARGS("_decode_object", "data");
    Buffer b;
    if (!b.get(a[0], "data")) return nullptr;
    auto r = qz::decode_object(b.view());
    if (!r) return raise_wire(r.error());
    return object_to_py(*r);
  });
}

PyObject* py_pattern_matches(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return qzpy::guard([&]() -> PyObject* {
    QZ_ARGS("_pattern_matches", "pattern", "domain");
    std::string p, d;
    if (!qzpy::as_str(a[0], "pattern", &p) || !qzpy::as_str(a[1], "domain", &d)) return nullptr;
    bool m;
    {
      qzpy::AllowThreads nogil;
      m = qz::pattern_matches(p, d);
    }
    return PyBool_FromLong(m);
  });
}

constexpr const char* kDomainSetCapsule = "qzpyserver._qzserver.DomainSet";

void domain_set_free(PyObject* cap) {
  delete static_cast<qz::DomainSet*>(PyCapsule_GetPointer(cap, kDomainSetCapsule));
}

// An immutable DomainSet behind a capsule; safe to share between threads.
PyObject* py_domain_set_new(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return qzpy::guard([&]() -> PyObject* {
    QZ_ARGS("_domain_set_new", "entries");
    Ref list(qzpy::as_sequence_list(a[0], "entries"));
    if (!list) return nullptr;
    auto set = std::make_unique<qz::DomainSet>();
    for (Py_ssize_t i = 0; i < PyList_Size(list.get()); ++i) {
      std::string e;
      if (!qzpy::as_str(PyList_GetItem(list.get(), i), "entries", &e)) return nullptr;
      set->add(e);
    }
    PyObject* cap = PyCapsule_New(set.get(), kDomainSetCapsule, domain_set_free);
    if (cap) set.release();
    return cap;
  });
}

PyObject* py_domain_set_contains(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return qzpy::guard([&]() -> PyObject* {
    QZ_ARGS("_domain_set_contains", "set", "domain");
    auto* set = static_cast<qz::DomainSet*>(PyCapsule_GetPointer(a[0], kDomainSetCapsule));
    if (!set) return nullptr;
    std::string d;
    if (!qzpy::as_str(a[1], "domain", &d)) return nullptr;
    bool m;
    {
      qzpy::AllowThreads nogil;
      m = set->contains(d);
    }
    return PyBool_FromLong(m);
  });
}

#define QZ_FN(name, fn) \
  { name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn)), METH_FASTCALL | METH_KEYWORDS, nullptr }

PyMethodDef kFunctions[] = {
    QZ_FN("_objects_register", objects_register),
    QZ_FN("_packb", py_packb),
    {"_unpackb", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(py_unpackb)), METH_FASTCALL | METH_KEYWORDS,
     "_unpackb($module, data, *, raw_strings=False, raw_ext=True, pairs=False)\n--\n\n"
     "The one value in data. raw_strings gives strings as bytes; raw_ext gives extension types 17..27\n"
     "and 29 as bytes; pairs gives maps as Pairs (order and duplicate keys kept) instead of dict."},
    QZ_FN("_url_parse", py_url_parse),
    QZ_FN("_url_render", py_url_render),
    QZ_FN("_render_float", py_render_float),
    QZ_FN("_parse_query_value", py_parse_query_value),
    QZ_FN("_request_to_bytes", py_request_to_bytes),
    QZ_FN("_request_from_bytes", py_request_from_bytes),
    QZ_FN("_response_to_bytes", py_response_to_bytes),
    QZ_FN("_response_from_bytes", py_response_from_bytes),
    QZ_FN("_command_text", py_command_text),
    QZ_FN("_encode_object", py_encode_object),
    QZ_FN("_decode_object", py_decode_object),
    QZ_FN("_pattern_matches", py_pattern_matches),
    QZ_FN("_domain_set_new", py_domain_set_new),
    QZ_FN("_domain_set_contains", py_domain_set_contains),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int qz_add_objects(PyObject* m) {
  return qzpy::guard([&]() -> int { return PyModule_AddFunctions(m, kFunctions); });
}
