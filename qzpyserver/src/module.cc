// Module initialisation of qzpyserver._qzserver (multi-phase).
#include "py_util.h"

#include <mimalloc-new-delete.h>  // the module's operator new/delete use mimalloc

#include <stdexcept>

namespace {

// QZ_VERSION comes from the project version in the top-level CMakeLists.txt.
PyObject* native_version(PyObject*, PyObject*) { return PyUnicode_FromString(QZ_VERSION); }

// `METH_NOARGS` functions still receive an unused second parameter, which is why `native_version`
// takes two.
PyMethodDef kVersionDef = {"_native_version", native_version, METH_NOARGS,
                           "_native_version()\n--\n\nVersion of the native package."};

// Lets the test suite check that a native fault stops at the boundary.
PyObject* native_fault_selftest(PyObject*, PyObject*) {
  // The lambda's only way out is the throw, so the call's result is whatever `guard` gives for a
  // `std::logic_error`.
  return qzpy::guard([]() -> PyObject* { throw std::logic_error("deliberate fault for the boundary self-test"); });
}

PyMethodDef kFaultDef = {"_native_fault_selftest", native_fault_selftest, METH_NOARGS,
                         "_native_fault_selftest()\n--\n\nRaises PanicException from a deliberate native fault."};

// Runs as the `Py_mod_exec` slot for each new module object. The first step that fails returns -1
// with an error set, and the `||` chain skips the remaining registration groups.
int module_exec(PyObject* m) {
  return qzpy::guard([&]() -> int {
    PyObject* panic = qzpy::panic_type();
    // A null panic type fails the module before anything else is registered.
    if (!panic || PyModule_AddObjectRef(m, "PanicException", panic) < 0) return -1;
    qzpy::Ref fn(PyCFunction_NewEx(&kVersionDef, nullptr, nullptr));
    if (!fn || PyModule_AddObjectRef(m, "_native_version", fn.get()) < 0) return -1;
    qzpy::Ref fault(PyCFunction_NewEx(&kFaultDef, nullptr, nullptr));
    if (!fault || PyModule_AddObjectRef(m, "_native_fault_selftest", fault.get()) < 0) return -1;
    if (qz_add_server(m) < 0 || qz_add_client(m) < 0 || qz_add_objects(m) < 0 || qz_add_crypto(m) < 0 ||
        qz_add_deployment(m) < 0)
      return -1;
    return 0;
  });
}

// The `Py_mod_gil` entry exists only when the Python headers define that macro. The zero entry
// ends the slot list.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

// The size of 0 means the module keeps no per-module state.
PyModuleDef kModule = {
    PyModuleDef_HEAD_INIT,
    "_qzserver",
    "Native node of the Qz network.\n\n"
    "The module is marked as not needing the GIL (Py_mod_gil = Py_MOD_GIL_NOT_USED) so that\n"
    "importing it into a free-threaded interpreter does not switch the GIL back on; an\n"
    "interpreter with a GIL ignores the flag. All native objects are safe to call from\n"
    "several Python threads at once.",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// The exported name has to match "_qzserver" in `kModule`. `PyModuleDef_Init` returns only the
// definition, and the interpreter then runs the slots.
extern "C" __attribute__((visibility("default"))) PyObject* PyInit__qzserver(void) {
  return PyModuleDef_Init(&kModule);
}
