// MessagePack for Python: values packed straight from Python objects,
// decoded straight into them by a reader sink, and converted to and from
// MsgValue for cookies and container values.
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "objects_py.h"
#include "qzfastobjects/detail/msgpack_writer.h"

namespace qzpy::objects {

namespace {

using qzpy::Ref;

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
// packb writes into a block on the stack that moves to the heap only for a
// long output, and makes its bytes object once at the end. Objects of the
// exact built-in scalar types (str, int, float, None, bool, bytes) are
// recognised by their type pointer before any call, as they make nearly
// all of a message; their subclasses and every other type take the general
// path of subclass checks. Both write through the one byte table
// (detail/msgpack_writer.h), so the bytes never depend on which path ran.
//
// With a GIL, a list or dict item of an exact scalar type is packed from
// the borrowed reference: packing it runs no Python code, so nothing can
// change the container meanwhile. Any other item is held while it is
// packed, since packing it may run Python code (attribute reads, buffer
// exports) that drops it from its container.

// The output: a stack block, then heap memory that at least doubles.
class PackOut {
 public:
  PackOut() = default;
  PackOut(const PackOut&) = delete;
  PackOut& operator=(const PackOut&) = delete;
  ~PackOut() {
    if (base_ != stack_) std::free(base_);
  }

  // Where n more bytes may be written, or null with MemoryError.
  [[gnu::always_inline]] uint8_t* at(size_t n) {
    if (static_cast<size_t>(end_ - p_) >= n) [[likely]] return p_;
    return grow(n);
  }
  // Marks everything up to end (inside what at() gave) as written.
  void done(uint8_t* end) { p_ = end; }
  bool append(const void* src, size_t n) {
    uint8_t* p = at(n);
    if (!p) return false;
    if (n) std::memcpy(p, src, n);
    p_ = p + n;
    return true;
  }
  qz::ByteView view() const { return {base_, static_cast<size_t>(p_ - base_)}; }
  PyObject* bytes() const {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(base_), p_ - base_);
  }

 private:
  static constexpr size_t kStack = 2048;

  [[gnu::noinline]] uint8_t* grow(size_t n) {
    const size_t used = static_cast<size_t>(p_ - base_);
    const size_t cap = static_cast<size_t>(end_ - base_);
    if (n > static_cast<size_t>(PY_SSIZE_T_MAX) - used) {
      PyErr_NoMemory();
      return nullptr;
    }
    const size_t want = std::max(used + n, cap * 2);
    uint8_t* fresh = static_cast<uint8_t*>(base_ == stack_ ? std::malloc(want) : std::realloc(base_, want));
    if (!fresh) {
      PyErr_NoMemory();
      return nullptr;
    }
    if (base_ == stack_) std::memcpy(fresh, stack_, used);
    base_ = fresh, p_ = fresh + used, end_ = fresh + want;
    return p_;
  }

  uint8_t* base_ = stack_;
  uint8_t* p_ = stack_;
  uint8_t* end_ = stack_ + kStack;
  uint8_t stack_[kStack];
};

bool pack_status(qz::EncodeStatus s) {
  if (s) return true;
  qzpy::raise_core(s.error());
  return false;
}

class Packer {
 public:
  PackOut out;

  // Appends o at nesting level `level`; false with a Python error set.
  bool pack(PyObject* o, uint32_t level) {
    const int r = scalar(o);
    return r >= 0 ? r == 1 : compound(o, level);
  }

 private:
  // 1 packed, 0 failed (error set), -1 not of an exact scalar type.
  [[gnu::always_inline]] int scalar(PyObject* o) {
    PyTypeObject* const t = Py_TYPE(o);
    if (t == &PyUnicode_Type) return str(o);
    if (t == &PyLong_Type) return integer(o);
    if (t == &PyFloat_Type) return float64(o);
    if (o == Py_None || t == &PyBool_Type) {
      uint8_t* p = out.at(1);
      if (!p) return 0;
      out.done(o == Py_None ? qz::detail::put_nil(p) : qz::detail::put_bool(p, o == Py_True));
      return 1;
    }
    if (t == &PyBytes_Type) return bytes(o);
    return -1;
  }

  // Header then payload; OutOfRange when n has no header. Keys and most
  // text values are short: up to 16 bytes are copied by fixed-size moves.
  template <class Put>
  bool with_header(Put&& put, const void* data, size_t n) {
    uint8_t* p = out.at(qz::detail::kMaxPut + 16);
    if (!p) return false;
    p = put(p);
    if (!p) return pack_status(qz::EncodeError::OutOfRange);
    if (n > 16) {
      out.done(p);
      return out.append(data, n);
    }
    const auto* s = static_cast<const uint8_t*>(data);
    if (n >= 8) {
      uint64_t a, b;
      std::memcpy(&a, s, 8), std::memcpy(&b, s + n - 8, 8);
      std::memcpy(p, &a, 8), std::memcpy(p + n - 8, &b, 8);
    } else if (n >= 4) {
      uint32_t a, b;
      std::memcpy(&a, s, 4), std::memcpy(&b, s + n - 4, 4);
      std::memcpy(p, &a, 4), std::memcpy(p + n - 4, &b, 4);
    } else if (n) {
      p[0] = s[0], p[n / 2] = s[n / 2], p[n - 1] = s[n - 1];
    }
    out.done(p + n);
    return true;
  }

  bool str(PyObject* o) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(o, &n);
    if (!s) return false;
    const size_t len = static_cast<size_t>(n);
    return with_header([&](uint8_t* p) { return qz::detail::put_str_header(p, len); }, s, len);
  }

  bool bytes(PyObject* o) {
    char* s = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(o, &s, &n) < 0) return false;
    return bin(s, static_cast<size_t>(n));
  }

  bool bin(const void* s, size_t n) {
    return with_header([&](uint8_t* p) { return qz::detail::put_bin_header(p, n); }, s, n);
  }

  bool float64(PyObject* o) {
    uint8_t* p = out.at(qz::detail::kMaxPut);
    if (!p) return false;
    out.done(qz::detail::put_float64(p, PyFloat_AsDouble(o)));
    return true;
  }

  bool integer(PyObject* o) {
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    if (v == -1 && PyErr_Occurred()) return false;
    uint8_t* p = out.at(qz::detail::kMaxPut);
    if (!p) return false;
    if (overflow == 0) {
      out.done(qz::detail::put_int(p, v));
      return true;
    }
    if (overflow > 0) {
      const unsigned long long u = PyLong_AsUnsignedLongLong(o);
      if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
        out.done(qz::detail::put_uint(p, u));
        return true;
      }
      PyErr_Clear();
    }
    PyErr_SetString(PyExc_OverflowError, "int too big to pack");
    return false;
  }

  template <class Put>
  bool header(Put put, size_t n) {
    return with_header([&](uint8_t* p) { return put(p, n); }, nullptr, 0);
  }

  [[gnu::noinline]] bool compound(PyObject* o, uint32_t level) {
    PyTypeObject* const t = Py_TYPE(o);
    if (t == &PyList_Type) return list(o, level);
    if (t == &PyDict_Type) return dict(o, level);
    if (t == &PyTuple_Type) return tuple(o, level);
    return other(o, level);
  }

  // An item of a container the caller may change: see above.
  bool item(PyObject* o, uint32_t level) {
#ifndef Py_GIL_DISABLED
    const int r = scalar(o);
    if (r >= 0) return r == 1;
#endif
    const Ref hold = Ref::borrow(o);
    return compound(o, level);
  }

  bool list(PyObject* o, uint32_t level) {
    if (level >= qz::kMaxEncodeLevel) return pack_status(qz::EncodeError::DepthLimit);
    const Py_ssize_t n = PyList_Size(o);
    if (n < 0 || !header(qz::detail::put_array_header, static_cast<size_t>(n))) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
      // A list shorter than its header was written for fails here.
#ifndef Py_GIL_DISABLED
      PyObject* e = PyList_GetItem(o, i);
      if (!e || !item(e, level + 1)) return false;
#else
      const Ref e = qzpy::list_item(o, i);
      if (!e || !pack(e.get(), level + 1)) return false;
#endif
    }
    return true;
  }

  // A tuple never changes and holds its items while the caller holds it.
  bool tuple(PyObject* o, uint32_t level) {
    if (level >= qz::kMaxEncodeLevel) return pack_status(qz::EncodeError::DepthLimit);
    const Py_ssize_t n = PyTuple_Size(o);
    if (n < 0 || !header(qz::detail::put_array_header, static_cast<size_t>(n))) return false;
    for (Py_ssize_t i = 0; i < n; ++i)
      if (!pack(PyTuple_GetItem(o, i), level + 1)) return false;
    return true;
  }

  // As qzpy::for_each_entry: exactly the announced entries, or RuntimeError
  // when the size changes. With a GIL only an item that ran Python code can
  // have changed it, so the size is read again only after one.
  bool dict(PyObject* o, uint32_t level) {
#ifdef Py_GIL_DISABLED
    return dict_general(o, level);
#else
    if (level >= qz::kMaxEncodeLevel) return pack_status(qz::EncodeError::DepthLimit);
    const Py_ssize_t n = PyDict_Size(o);
    if (!header(qz::detail::put_map_header, static_cast<size_t>(n))) return false;
    Py_ssize_t pos = 0, seen = 0;
    PyObject *k, *v;
    while (PyDict_Next(o, &pos, &k, &v)) {
      if (++seen > n) break;
      int r = scalar(k);
      if (r == 0) return false;
      if (r < 0) {
        const Ref hk = Ref::borrow(k), hv = Ref::borrow(v);
        if (!compound(k, level + 1) || !pack(v, level + 1)) return false;
        if (PyDict_Size(o) != n) break;
        continue;
      }
      r = scalar(v);
      if (r == 0) return false;
      if (r < 0) {
        const Ref hv = Ref::borrow(v);
        if (!compound(v, level + 1)) return false;
        if (PyDict_Size(o) != n) break;
      }
    }
    if (seen != n || PyDict_Size(o) != n) {
      PyErr_SetString(PyExc_RuntimeError, "dictionary changed size during iteration");
      return false;
    }
    return true;
#endif
  }

  bool pair_seq(PyObject* seq, uint32_t level) {
    if (level >= qz::kMaxEncodeLevel) return pack_status(qz::EncodeError::DepthLimit);
    const Py_ssize_t n = PyList_Size(seq);
    if (n < 0 || !header(qz::detail::put_map_header, static_cast<size_t>(n))) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
      const Ref kv = qzpy::list_item(seq, i);
      if (!kv) return false;
      if (!PyTuple_Check(kv.get()) || PyTuple_Size(kv.get()) != 2) {
        PyErr_SetString(PyExc_TypeError, "Pairs items must be (key, value) tuples");
        return false;
      }
      if (!pack(PyTuple_GetItem(kv.get(), 0), level + 1) || !pack(PyTuple_GetItem(kv.get(), 1), level + 1))
        return false;
    }
    return true;
  }

  // Subclasses of the built-in types and everything else.
  [[gnu::noinline]] bool other(PyObject* o, uint32_t level) {
    if (PyLong_Check(o)) return integer(o);
    if (PyUnicode_Check(o)) return str(o);
    if (PyFloat_Check(o)) return float64(o);
    if (PyBytes_Check(o)) return bytes(o);
    if (PyDict_Check(o)) return dict_general(o, level);
    if (PyObject* pairs = qzpy::classes().pairs;
        pairs && (Py_TYPE(o) == reinterpret_cast<PyTypeObject*>(pairs) || is_instance(o, pairs)))
      return pair_seq(o, level);
    // Their storage, as for the exact types (overridden methods play no part).
    if (PyList_Check(o)) return list(o, level);
    if (PyTuple_Check(o)) return tuple(o, level);
    if (is_instance(o, qzpy::classes().timestamp)) {
      int64_t s = 0, ns = 0;
      if (!get_int64(o, "seconds", &s) || !get_int64(o, "nanoseconds", &ns)) return false;
      if (ns < 0 || ns > UINT32_MAX) return pack_status(qz::EncodeError::OutOfRange);
      return with_header([&](uint8_t* p) { return qz::detail::put_timestamp(p, s, static_cast<uint32_t>(ns)); },
                         nullptr, 0);
    }
    if (is_instance(o, qzpy::classes().ext)) {
      int64_t t = 0;
      if (!get_int64(o, "type", &t)) return false;
      if (t < -128 || t > 127) return pack_status(qz::EncodeError::OutOfRange);
      Ref data(PyObject_GetAttrString(o, "data"));
      if (!data) return false;
      qzpy::Buffer b;
      if (!b.get(data.get(), "data")) return false;
      const auto v = b.view();
      return with_header([&](uint8_t* p) { return qz::detail::put_ext_header(p, static_cast<int8_t>(t), v.size()); },
                         v.data(), v.size());
    }
    if (PyObject_CheckBuffer(o)) {
      qzpy::Buffer b;
      if (!b.get(o, "value")) return false;
      return bin(b.view().data(), b.view().size());
    }
    type_error_for(o);
    return false;
  }

  // A dict subclass: its entries as the dict holds them, every one held.
  bool dict_general(PyObject* o, uint32_t level) {
    if (level >= qz::kMaxEncodeLevel) return pack_status(qz::EncodeError::DepthLimit);
    const Py_ssize_t n = PyDict_Size(o);
    if (!header(qz::detail::put_map_header, static_cast<size_t>(n))) return false;
    return qzpy::for_each_entry(o, n, [&](PyObject* k, PyObject* v) {
      return pack(k, level + 1) && pack(v, level + 1);
    });
  }
};

}  // namespace

// ---- Python <-> MsgValue (cookies and container values) ----------------------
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

namespace {

// Apart from to_msg so that its recursion does not carry the packer's block.
[[gnu::noinline]] bool scalar_to_msg(PyObject* o, qz::MsgValue& v, uint32_t level) {
  Packer packer;
  if (!packer.pack(o, level)) return false;
  size_t pos = 0;
  auto r = qz::decode(packer.out.view(), pos, qz::DecodeOptions{false, false});
  if (!r) { qzpy::raise_core(r.error()); return false; }
  v = std::move(*r);
  return true;
}

}  // namespace

bool to_msg(PyObject* o, qz::MsgValue& v, uint32_t level) {
  // Scalars go through the one packer and back, so both paths accept the
  // same objects with the same errors.
  const bool container = PyDict_Check(o) || PyList_Check(o) || PyTuple_Check(o);
  if (container && level >= qz::kMaxEncodeLevel) return pack_status(qz::EncodeError::DepthLimit);
  if (PyDict_Check(o)) {
    qz::MsgValue::Map m;
    const Py_ssize_t n = PyDict_Size(o);
    m.reserve(static_cast<size_t>(n));
    if (!qzpy::for_each_entry(o, n, [&](PyObject* k, PyObject* val) {
          qz::MsgPair p;
          if (!to_msg(k, p.key, level + 1) || !to_msg(val, p.value, level + 1)) return false;
          m.push_back(std::move(p));
          return true;
        }))
      return false;
    v = qz::MsgValue::map(std::move(m));
    return true;
  }
  if (is_instance(o, qzpy::classes().pairs)) {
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
    for (Py_ssize_t i = 0; i < n; ++i) {
      const Ref item = list ? qzpy::list_item(o, i) : Ref::borrow(PyTuple_GetItem(o, i));
      if (!item || !to_msg(item.get(), a[static_cast<size_t>(i)], level + 1)) return false;
    }
    v = qz::MsgValue::array(std::move(a));
    return true;
  }
  return scalar_to_msg(o, v, level);
}

namespace {

PyObject* from_map(const qz::MsgValue::Map& m, bool pairs) {
  if (pairs) {
    Ref out(PyObject_CallNoArgs(qzpy::classes().pairs));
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

}  // namespace

PyObject* from_msg(const qz::MsgValue& v, bool pairs) {
  using T = qz::MsgValue::Type;
  switch (v.type()) {
    case T::Nil: Py_RETURN_NONE;
    case T::Bool: return PyBool_FromLong(v.as_bool());
    case T::Int: return PyLong_FromLongLong(v.as_int());
    case T::UInt: return PyLong_FromUnsignedLongLong(v.as_uint());
    case T::Float: return PyFloat_FromDouble(v.as_float());
    case T::Str: return qzpy::str_of(v.as_str());
    case T::Bin: return qzpy::bytes_of(v.as_bin());
    case T::Timestamp:
      return PyObject_CallFunction(qzpy::classes().timestamp, "LI", static_cast<long long>(v.as_timestamp().seconds),
                                   static_cast<unsigned int>(v.as_timestamp().nanoseconds));
    case T::Ext: {
      Ref data(qzpy::bytes_of(v.as_ext().data));
      if (!data) return nullptr;
      return PyObject_CallFunction(qzpy::classes().ext, "iO", static_cast<int>(v.as_ext().type), data.get());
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

namespace {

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
  PySink(bool pairs, qz::ByteView in)
      : cls_(qzpy::classes()), pairs_(pairs), end_(reinterpret_cast<const char*>(in.data() + in.size())) {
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
  bool bin(const uint8_t* p, size_t n) { return put(qzpy::bytes_of({p, n})); }
  bool timestamp(int64_t s, uint32_t ns) {
    return put(PyObject_CallFunction(cls_.timestamp, "LI", static_cast<long long>(s), static_cast<unsigned int>(ns)));
  }
  bool ext(int8_t t, const uint8_t* p, size_t n) {
    Ref data(qzpy::bytes_of({p, n}));
    if (!data) return false;
    return put(PyObject_CallFunction(cls_.ext, "iO", static_cast<int>(t), data.get()));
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

  PyObject* new_map() { return pairs_ ? PyObject_CallNoArgs(cls_.pairs) : PyDict_New(); }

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

  const qzpy::PyClasses& cls_;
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

// packb(value), called from Python without a wrapper.
PyObject* py_packb(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return qzpy::guard([&]() -> PyObject* {
    PyObject* value;
    if (nargs == 1 && !kwnames) {
      value = args[0];
    } else {
      QZ_ARGS("packb", "value");
      value = a[0];
    }
    Packer packer;
    if (!packer.pack(value, 0)) return nullptr;
    return packer.out.bytes();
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
    qzpy::Buffer b;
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
    if (r.stop == qz::detail::ReadOutcome::Stop::Error) return qzpy::raise_core(r.error);
    if (pos != in.size()) return qzpy::raise_core(qz::DecodeError::TrailingBytes);
    return sink.take();
  });
}

}  // namespace

#ifndef Py_GIL_DISABLED
void reset_str_cache() { g_str_cache.reset(); }
#else
void reset_str_cache() {}
#endif

PyMethodDef kMsgpackFunctions[] = {
    {"_packb", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(py_packb)), METH_FASTCALL | METH_KEYWORDS,
     "_packb($module, value)\n--\n\n"
     "MessagePack bytes of value in the shortest form. Maps come from dict or Pairs, arrays from list\n"
     "or tuple, bin from bytes-like objects."},
    {"_unpackb", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(py_unpackb)), METH_FASTCALL | METH_KEYWORDS,
     "_unpackb($module, data, *, raw_strings=False, raw_ext=True, pairs=False)\n--\n\n"
     "The one value in data. raw_strings gives strings as bytes; raw_ext gives extension types 17..27\n"
     "and 29 as bytes; pairs gives maps as Pairs (order and duplicate keys kept) instead of dict."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace qzpy::objects
