// Python face of the object library (values and wire formats).
#include "py_util.h"

int qz_add_objects(PyObject*) { return 0; }
