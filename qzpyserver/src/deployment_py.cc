// The deployment a process runs in: set_deployment records what a
// development deployment file overrides, and every server or client started
// afterwards builds its configuration from the public network's values with
// those overrides.
#include <mutex>

#include "py_util.h"
#include "qzfastserver/qz_deploy.h"

namespace {

// `g_mu` serialises the single replacement in `set_deployment` with the read in
// `current_deployment`, so a reader never sees a half-assigned set of overrides.
std::mutex g_mu;
qz::DeploymentOverrides g_overrides;  // guarded by g_mu

// None leaves `out` untouched, so the field stays absent. Any other value must convert with
// `as_str`, whose error is kept on failure.
bool take_str(PyObject* v, const char* key, std::optional<std::string>& out) {
  if (v == Py_None) return true;
  std::string s;
  if (!qzpy::as_str(v, key, &s)) return false;
  out = std::move(s);
  return true;
}

// Only True and False are accepted. Since `PyBool_Check` excludes plain ints, `allow_loopback=1`
// raises TypeError.
bool take_bool(PyObject* v, const char* key, std::optional<bool>& out) {
  if (v == Py_None) return true;
  if (!PyBool_Check(v)) {
    PyErr_Format(PyExc_TypeError, "set_deployment: %s must be a bool", key);
    return false;
  }
  out = v == Py_True;
  return true;
}

// set_deployment(**fields): replaces the overrides as a whole (no fields:
// the public network's deployment again). None counts as absent.
PyObject* set_deployment(PyObject*, PyObject* args, PyObject* kwargs) {
  return qzpy::guard([&]() -> PyObject* {
    // Any positional argument raises TypeError, so the function takes keywords only.
    if (args && PyTuple_Size(args) != 0) {
      PyErr_SetString(PyExc_TypeError, "set_deployment() takes keyword arguments only");
      return nullptr;
    }
    // `o` is filled completely before the lock is taken. If any argument is bad, the function
    // returns before the swap and the previous overrides stay in force.
    qz::DeploymentOverrides o;
    PyObject *key = nullptr, *value = nullptr;
    Py_ssize_t pos = 0;
    while (kwargs && PyDict_Next(kwargs, &pos, &key, &value)) {
      Py_ssize_t klen = 0;
      // Each key goes through `PyUnicode_AsUTF8AndSize`, so comparing names uses the length it
      // reports. If the conversion fails, its error propagates.
      const char* k = PyUnicode_AsUTF8AndSize(key, &klen);
      if (!k) return nullptr;
      const std::string_view name(k, static_cast<size_t>(klen));
      bool ok = true;
      if (name == "core_dns_domain") ok = take_str(value, k, o.core_dns_domain);
      else if (name == "core_dns_addr") {
        std::optional<std::string> text;
        ok = take_str(value, k, text);
        if (ok && text) {
          auto addr = qz::SocketAddr::parse(*text);
          if (!addr) {
            PyErr_Format(PyExc_ValueError, "bad core_dns_addr '%s': invalid socket address syntax", text->c_str());
            return nullptr;
          }
          o.core_dns_addr = *addr;
        }
      } else if (name == "allow_loopback") ok = take_bool(value, k, o.allow_loopback);
      else if (name == "allow_unspecified") ok = take_bool(value, k, o.allow_unspecified);
      else if (name == "deny_private") ok = take_bool(value, k, o.deny_private);
      else if (name == "deny_link_local") ok = take_bool(value, k, o.deny_link_local);
      else if (name == "planner_suffix") ok = take_str(value, k, o.planner_suffix);
      else if (name == "rgate_domain") ok = take_str(value, k, o.rgate_domain);
      else if (name == "origin_shield_domain") ok = take_str(value, k, o.origin_shield_domain);
      else if (name == "use_planner") ok = take_bool(value, k, o.use_planner);
      else if (name == "use_rgate") ok = take_bool(value, k, o.use_rgate);
      else {
        // An unknown keyword raises TypeError with the same wording Python uses for unexpected
        // keyword arguments. Any overrides gathered so far are discarded.
        PyErr_Format(PyExc_TypeError, "set_deployment() got an unexpected keyword argument '%s'", k);
        return nullptr;
      }
      if (!ok) return nullptr;
    }
    // The lock is held only for the move into `g_overrides`.
    std::lock_guard lock(g_mu);
    g_overrides = std::move(o);
    Py_RETURN_NONE;
  });
}

// deployment() -> dict of the deployment servers and clients start with now.
PyObject* deployment(PyObject*, PyObject*) {
  return qzpy::guard([&]() -> PyObject* {
    // `current_deployment` takes the lock and returns a copy, so every field in the dict comes
    // from the same state.
    const qz::DepConfig d = qzpy::current_deployment();
    qzpy::Ref out(PyDict_New());
    if (!out) return nullptr;
    // `put` consumes `value`. It drops the reference whether or not the insert succeeds, and a
    // null value, meaning a failed conversion with its error already set, returns false.
    auto put = [&](const char* key, PyObject* value) {
      if (!value) return false;
      const int rc = PyDict_SetItemString(out.get(), key, value);
      Py_DECREF(value);
      return rc == 0;
    };
    // `flag` returns a new reference because `put` releases one for each value.
    auto flag = [](bool b) { return Py_NewRef(b ? Py_True : Py_False); };
    if (!put("core_dns_domain", qzpy::str_of(d.core_dns_domain)) ||
        !put("core_dns_addr", qzpy::str_of(d.core_dns_addr.unmapped().to_string())) ||
        !put("allow_loopback", flag(d.egress.allow_loopback)) ||
        !put("allow_unspecified", flag(d.egress.allow_unspecified)) ||
        !put("deny_private", flag(d.egress.deny_private)) || !put("deny_link_local", flag(d.egress.deny_link_local)) ||
        !put("planner_suffix", qzpy::str_of(d.planner_suffix)) || !put("rgate_domain", qzpy::str_of(d.rgate_domain)) ||
        !put("origin_shield_domain", qzpy::str_of(d.origin_shield_domain)) ||
        !put("use_planner", flag(d.use_planner)) || !put("use_rgate", flag(d.use_rgate)))
      return nullptr;
    return out.release();
  });
}

// `METH_VARARGS | METH_KEYWORDS` delivers the keywords as a dict, which `PyDict_Next` walks. The
// cast makes the three-parameter function fit the `PyCFunction` slot.
PyMethodDef kSetDef = {"set_deployment", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(set_deployment)),
                       METH_VARARGS | METH_KEYWORDS,
                       "set_deployment(**fields)\n--\n\nDeployment overrides for servers and clients started "
                       "afterwards: core_dns_domain, core_dns_addr, allow_loopback, allow_unspecified, deny_private, "
                       "deny_link_local, planner_suffix, rgate_domain, origin_shield_domain, use_planner, use_rgate. "
                       "Each call replaces the previous overrides."};
PyMethodDef kGetDef = {"deployment", deployment, METH_NOARGS,
                       "deployment()\n--\n\nThe deployment servers and clients start with now, as a dict."};

}  // namespace

namespace qzpy {

// The overrides are applied to `public_deployment()` on every call while `g_mu` is held, and the
// result is returned by value.
qz::DepConfig current_deployment() {
  std::lock_guard lock(g_mu);
  return qz::apply_overrides(qz::public_deployment(), g_overrides);
}

}  // namespace qzpy

// Creates each function on its own with `PyCFunction_NewEx` and adds it with
// `PyModule_AddObjectRef`, which does not take over the reference, so each `Ref` still releases
// its own. The first failure returns -1.
int qz_add_deployment(PyObject* m) {
  qzpy::Ref set(PyCFunction_NewEx(&kSetDef, nullptr, nullptr));
  if (!set || PyModule_AddObjectRef(m, "set_deployment", set.get()) < 0) return -1;
  qzpy::Ref get(PyCFunction_NewEx(&kGetDef, nullptr, nullptr));
  if (!get || PyModule_AddObjectRef(m, "deployment", get.get()) < 0) return -1;
  return 0;
}
