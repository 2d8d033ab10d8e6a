// NativeServer: a one-socket client node on the calling thread.
#include "py_util.h"

namespace {

struct NativeServerObject {
  PyObject_HEAD
};

void server_dealloc(PyObject* self) {
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_Free(self);
  Py_DECREF(tp);
}

PyType_Slot kSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(server_dealloc)},
    {Py_tp_doc, const_cast<char*>("A running server cluster of the Qz network.")},
    {0, nullptr},
};

PyType_Spec kSpec = {"qzpyserver._qzserver.NativeServer", sizeof(NativeServerObject), 0,
                     Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, kSlots};

}  // namespace

int qz_add_server(PyObject* m) {
  qzpy::Ref type(PyType_FromSpec(&kSpec));
  if (!type) return -1;
  return PyModule_AddObjectRef(m, "NativeServer", type.get());
}
