// Domain patterns for Python: one-off matches and immutable DomainSets
// behind capsules.
#include <memory>
#include <string>

#include "objects_py.h"
#include "qzfastobjects/tools.h"

namespace qzpy::objects {

namespace {

using qzpy::Ref;

// Both arguments are copied into C++ strings before the match, so the match itself reads no Python
// object and can run with the GIL released.
PyObject* py_pattern_matches(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return qzpy::guard([&]() -> PyObject* {
    QZ_ARGS("_pattern_matches", "pattern", "domain");
    std::string p, d;
    if (!qzpy::as_str(a[0], "pattern", &p) || !qzpy::as_str(a[1], "domain", &d)) return nullptr;
    bool m;
    {
      // The GIL is released only around the core call. It is taken back when nogil leaves scope,
      // before PyBool_FromLong needs it.
      qzpy::AllowThreads nogil;
      m = qz::pattern_matches(p, d);
    }
    return PyBool_FromLong(m);
  });
}

// The same name is given to PyCapsule_New and to every PyCapsule_GetPointer call. A capsule made
// under any other name yields null with an error set.
constexpr const char* kDomainSetCapsule = "qzpyserver._qzserver.DomainSet";

void domain_set_free(PyObject* cap) {
  // The capsule destructor deletes the set that py_domain_set_new released into it.
  delete static_cast<qz::DomainSet*>(PyCapsule_GetPointer(cap, kDomainSetCapsule));
}

// An immutable DomainSet behind a capsule; safe to share between threads.
PyObject* py_domain_set_new(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return qzpy::guard([&]() -> PyObject* {
    QZ_ARGS("_domain_set_new", "entries");
    // A null result means the conversion already set its error.
    Ref list(qzpy::as_sequence_list(a[0], "entries"));
    if (!list) return nullptr;
    // The unique_ptr owns the set until a capsule exists, so an early return on a bad entry still
    // frees it.
    auto set = std::make_unique<qz::DomainSet>();
    for (Py_ssize_t i = 0; i < PyList_Size(list.get()); ++i) {
      std::string e;
      // The first entry that is not a str ends the call with its error. Entries added before it
      // are dropped along with the set.
      if (!qzpy::as_str(PyList_GetItem(list.get(), i), "entries", &e)) return nullptr;
      set->add(e);
    }
    PyObject* cap = PyCapsule_New(set.get(), kDomainSetCapsule, domain_set_free);
    // Ownership moves to the capsule only when it was created. If PyCapsule_New fails, the
    // unique_ptr still deletes the set.
    if (cap) set.release();
    return cap;
  });
}

PyObject* py_domain_set_contains(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return qzpy::guard([&]() -> PyObject* {
    QZ_ARGS("_domain_set_contains", "set", "domain");
    // a[0] is held by the caller for the whole call, so the set cannot be freed while the lookup
    // runs without the GIL.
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

}  // namespace

// The table is ended by the null sentinel entry that CPython requires.
PyMethodDef kDomainFunctions[] = {
    QZ_FN("_pattern_matches", py_pattern_matches),
    QZ_FN("_domain_set_new", py_domain_set_new),
    QZ_FN("_domain_set_contains", py_domain_set_contains),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace qzpy::objects
