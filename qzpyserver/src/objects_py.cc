// Python face of the object library: private functions of _qzserver that
// qzpyserver.objects wraps, one file per subject (objects_msgpack.cc,
// objects_url.cc, objects_frames.cc, objects_containers.cc,
// objects_domains.cc).
//
// The wrapper registers its classes (_objects_register) so that native code
// can build and recognise them: WireError, Timestamp, Ext, Pairs (a list of
// (key, value) tuples standing for a map) and Raw (a query value kept as
// written).
#include "objects_py.h"

namespace qzpy::objects {
namespace {

PyObject* objects_register(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return qzpy::guard([&]() -> PyObject* {
    QZ_ARGS("_objects_register", "wire_error", "timestamp", "ext", "pairs", "raw");
    qzpy::publish_classes({a[0], a[1], a[2], a[3], a[4]});
    reset_str_cache();
    Py_RETURN_NONE;
  });
}

PyMethodDef kRegisterFunctions[] = {
    QZ_FN("_objects_register", objects_register),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace
}  // namespace qzpy::objects

int qz_add_objects(PyObject* m) {
  namespace o = qzpy::objects;
  return qzpy::guard([&]() -> int {
    for (PyMethodDef* table : {o::kRegisterFunctions, o::kMsgpackFunctions, o::kUrlFunctions, o::kFrameFunctions,
                               o::kContainerFunctions, o::kDomainFunctions})
      if (PyModule_AddFunctions(m, table) < 0) return -1;
    return 0;
  });
}
