// Payload containers for Python: each TempDataObject kind as (kind, fields)
// with the field tuples of qzpyserver.objects, encoding and decoding.
#include <optional>

#include "objects_py.h"

namespace qzpy::objects {

namespace {

using qzpy::Ref;

// Accepts any sequence of exactly four items, each either a bool or a value that `as_u8` accepts.
// For example, (True, False, 3, 9) gives {1, 0, 3, 9}. If `PySequence_Tuple` already raised, that
// error is kept instead of the length message.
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

// The inverse of `compression_from_py`: the first two fields come back as bools and the last two
// as ints.
PyObject* compression_to_py(const qz::Compression& c) {
  return Py_BuildValue("(OOii)", c.compressed ? Py_True : Py_False, c.dictionary ? Py_True : Py_False,
                       static_cast<int>(c.algorithm), static_cast<int>(c.level));
}

// Uses a borrowed item. Callers first check the tuple's exact size with `fields_tuple`, so index
// `i` is in range.
bool u64_field(PyObject* t, Py_ssize_t i, const char* name, uint64_t& out) {
  return qzpy::as_u64(PyTuple_GetItem(t, i), name, &out);
}

// Only a real tuple of exactly `n` items passes. Unlike `compression` and VFSD frames, a list is
// refused here.
bool fields_tuple(PyObject* o, Py_ssize_t n, const char* what) {
  if (PyTuple_Check(o) && PyTuple_Size(o) == n) return true;
  PyErr_Format(PyExc_TypeError, "%s fields must be a %zd-tuple", what, n);
  return false;
}

}  // namespace

// Copies the exported buffer into `out`, so the data outlives the `Buffer` export.
bool bytes_arg(PyObject* o, const char* name, qz::Bytes& out) {
  qzpy::Buffer b;
  if (!b.get(o, name)) return false;
  out.assign(b.view().begin(), b.view().end());
  return true;
}

// Container kinds 1 to 5 select ITP, STP, VFSD, FAT and DMP. Fields are converted in order, the
// first failure returns false with a Python error set, and `out` is assigned only after every
// field succeeds.
bool object_from_py(long kind, PyObject* f, qz::TempDataObject& out) {
  switch (kind) {
    case 1: {  // (interpretator, number, compression or None, body)
      if (!fields_tuple(f, 4, "ITP")) return false;
      qz::Itp v;
      PyObject* interp = PyTuple_GetItem(f, 0);
      // A str becomes `custom_name`. Anything else must be an int from 0 to 65535, so 70000 raises
      // OverflowError.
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
      // Only ITP allows None for compression, which leaves `descriptor` empty. The other kinds
      // pass their compression straight to `compression_from_py`.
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
      // `frames` may be any sequence, and each frame any sequence of five items. A frame whose
      // type falls outside 0 to 65535 raises OverflowError.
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
        // A payload of None means no payload at all, while `b""` creates an empty payload, so the
        // two are kept apart.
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
      // A checksum of None leaves `v.checksum` empty. A given checksum must be exactly 16 bytes,
      // so `b""` or 15 bytes fails through `raise_core` as a wire error.
      if (PyTuple_GetItem(f, 4) != Py_None && !bytes_arg(PyTuple_GetItem(f, 4), "checksum", v.checksum)) return false;
      if (PyTuple_GetItem(f, 4) != Py_None && v.checksum.size() != 16) {
        qzpy::raise_core(qz::WireError::invalid("checksum must be bytes(16)"));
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
    // Any other kind number, such as 0 or 6, raises ValueError.
    default:
      PyErr_Format(PyExc_ValueError, "unknown container kind %ld", kind);
      return false;
  }
}

// Returns (kind, fields) with the same tuple layout that `object_from_py` reads, so a decoded
// object can be passed back for encoding.
PyObject* object_to_py(const qz::TempDataObject& obj) {
  return std::visit(
      [](const auto& v) -> PyObject* {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, qz::Itp>) {
          PyObject* interp = v.custom_name ? qzpy::str_of(*v.custom_name) : PyLong_FromLong(v.standard_code);
          PyObject* c = v.descriptor ? compression_to_py(*v.descriptor) : Py_NewRef(Py_None);
          // The "N" format hands each reference built inline to the tuple, so none of them is
          // released separately.
          return Py_BuildValue("(i(NKNN))", 1, interp, static_cast<unsigned long long>(v.number), c, qzpy::bytes_of(v.body));
        } else if constexpr (std::is_same_v<T, qz::Stp>) {
          return Py_BuildValue("(i(NKN))", 2, from_msg(v.value, false), static_cast<unsigned long long>(v.number),
                               compression_to_py(v.descriptor));
        } else if constexpr (std::is_same_v<T, qz::Vfsd>) {
          Ref frames(PyList_New(0));
          if (!frames) return nullptr;
          for (const auto& fr : v.frames) {
            PyObject* payload = fr.payload ? qzpy::bytes_of(*fr.payload) : Py_NewRef(Py_None);
            Ref t(Py_BuildValue("(iNNKN)", static_cast<int>(fr.type), qzpy::str_of(fr.name), qzpy::bytes_of(fr.abs_id),
                                static_cast<unsigned long long>(fr.updated_ns), payload));
            if (!t || PyList_Append(frames.get(), t.get()) < 0) return nullptr;
          }
          return Py_BuildValue("(i(NKNKKKKN))", 3, qzpy::str_of(v.name), static_cast<unsigned long long>(v.number),
                               frames.release(), static_cast<unsigned long long>(v.frame_count),
                               static_cast<unsigned long long>(v.aux1), static_cast<unsigned long long>(v.aux2),
                               static_cast<unsigned long long>(v.aux3), compression_to_py(v.descriptor));
        } else if constexpr (std::is_same_v<T, qz::FatManifest>) {
          // An empty checksum comes back as None, which matches `object_from_py` leaving it empty
          // for None.
          PyObject* sum = v.checksum.empty() ? Py_NewRef(Py_None) : qzpy::bytes_of(v.checksum);
          return Py_BuildValue("(i(KKKKNKNN))", 4, static_cast<unsigned long long>(v.number),
                               static_cast<unsigned long long>(v.aux1), static_cast<unsigned long long>(v.part_size),
                               static_cast<unsigned long long>(v.part_count), sum,
                               static_cast<unsigned long long>(v.aux2), qzpy::bytes_of(v.parts),
                               compression_to_py(v.descriptor));
        } else {
          // Every alternative not matched above is built as a kind-5 DMP tuple.
          return Py_BuildValue("(i(iNKNN))", 5, static_cast<int>(v.kind), qzpy::str_of(v.name),
                               static_cast<unsigned long long>(v.number), from_msg(v.value, false),
                               compression_to_py(v.descriptor));
        }
      },
      obj);
}

namespace {

PyObject* py_encode_object(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return qzpy::guard([&]() -> PyObject* {
    QZ_ARGS("_encode_object", "kind", "fields");
    // The kind is read as a C long. A non-int fails here before the fields are looked at.
    const long kind = PyLong_AsLong(a[0]);
    if (kind == -1 && PyErr_Occurred()) return nullptr;
    qz::TempDataObject obj;
    if (!object_from_py(kind, a[1], obj)) return nullptr;
    // `r` lives outside the released block so the result is inspected only after the interpreter
    // is held again. `emplace` builds it inside the block.
    std::optional<qz::WireResult<qz::Bytes>> r;
    {
      // obj is a native copy: compressing it needs no interpreter.
      qzpy::AllowThreads nogil;
      r.emplace(qz::encode_object(obj));
    }
    if (!*r) return qzpy::raise_core(r->error());
    return qzpy::bytes_of(**r);
  });
}

PyObject* py_decode_object(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return qzpy::guard([&]() -> PyObject* {
    QZ_ARGS("_decode_object", "data");
    qzpy::Buffer b;
    if (!b.get(a[0], "data")) return nullptr;
    std::optional<qz::WireResult<qz::TempDataObject>> r;
    {
      // The buffer stays exported (a bytearray cannot resize) while the
      // interpreter is released around the decode and decompression.
      qzpy::AllowThreads nogil;
      r.emplace(qz::decode_object(b.view()));
    }
    if (!*r) return qzpy::raise_core(r->error());
    // The decoded object is turned into Python values only after the interpreter is held again.
    return object_to_py(**r);
  });
}

}  // namespace

// The table of container functions, ended by the all-null entry.
PyMethodDef kContainerFunctions[] = {
    QZ_FN("_encode_object", py_encode_object),
    QZ_FN("_decode_object", py_decode_object),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace qzpy::objects
