// Private crypto helpers of the package (used by qzpyserver.devca and tests):
// ML-DSA-87 key generation, signing and verification through the module's
// own libcrypto.
#include "py_util.h"

#include "qzfastserver/qz_crypto.h"

namespace {

using qzpy::Ref;

PyObject* mldsa87_generate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return qzpy::guard([&]() -> PyObject* {
    static const char* const kNames[] = {"seed"};
    PyObject* seed_obj = Py_None;
    if (nargs > 1 || (kwnames && PyTuple_Size(kwnames) > 1)) {
      PyErr_SetString(PyExc_TypeError, "_mldsa87_generate() takes at most 1 argument");
      return nullptr;
    }
    if (nargs == 1 || kwnames) {
      PyObject* out[1];
      if (!qzpy::parse_args("_mldsa87_generate", args, nargs, kwnames, kNames, 1, out)) return nullptr;
      seed_obj = out[0];
    }
    std::span<const uint8_t> seed;
    if (seed_obj != Py_None) {
      if (!qzpy::as_bytes(seed_obj, "seed", &seed)) return nullptr;
      if (seed.size() != 32) {
        PyErr_Format(PyExc_ValueError, "seed must be 32 bytes, got %zu", seed.size());
        return nullptr;
      }
    }
    std::optional<qz::MlDsa87KeyPair> kp;
    {
      qzpy::AllowThreads nogil;
      kp = qz::mldsa87_generate(seed);
    }
    if (!kp) return qzpy::raise_runtime("ML-DSA-87 key generation failed");
    Ref pub(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(kp->public_key.data()),
                                      static_cast<Py_ssize_t>(kp->public_key.size())));
    Ref sk(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(kp->secret_key.data()),
                                     static_cast<Py_ssize_t>(kp->secret_key.size())));
    if (!pub || !sk) return nullptr;
    return PyTuple_Pack(2, pub.get(), sk.get());
  });
}

PyObject* mldsa87_sign(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return qzpy::guard([&]() -> PyObject* {
    static const char* const kNames[] = {"secret_key", "message"};
    PyObject* a[2];
    if (!qzpy::parse_args("_mldsa87_sign", args, nargs, kwnames, kNames, 2, a)) return nullptr;
    std::span<const uint8_t> sk, msg;
    if (!qzpy::as_bytes(a[0], "secret_key", &sk) || !qzpy::as_bytes(a[1], "message", &msg)) return nullptr;
    std::vector<uint8_t> sig;
    bool key_ok = false;
    {
      qzpy::AllowThreads nogil;
      auto key = qz::MlDsa87SigningKey::from_expanded(sk);
      if (key) {
        key_ok = true;
        sig = key->sign(msg);
      }
    }
    if (!key_ok) {
      PyErr_SetString(PyExc_ValueError, "not a 4896-byte expanded ML-DSA-87 secret key");
      return nullptr;
    }
    if (sig.empty()) return qzpy::raise_runtime("ML-DSA-87 signing failed");
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(sig.data()), static_cast<Py_ssize_t>(sig.size()));
  });
}

PyObject* mldsa87_verify(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return qzpy::guard([&]() -> PyObject* {
    static const char* const kNames[] = {"public_key", "message", "signature"};
    PyObject* a[3];
    if (!qzpy::parse_args("_mldsa87_verify", args, nargs, kwnames, kNames, 3, a)) return nullptr;
    std::span<const uint8_t> pub, msg, sig;
    if (!qzpy::as_bytes(a[0], "public_key", &pub) || !qzpy::as_bytes(a[1], "message", &msg) ||
        !qzpy::as_bytes(a[2], "signature", &sig))
      return nullptr;
    bool ok;
    {
      qzpy::AllowThreads nogil;
      ok = qz::mldsa87_verify(pub, msg, sig);
    }
    return PyBool_FromLong(ok);
  });
}

PyMethodDef kFuncs[] = {
    {"_mldsa87_generate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(mldsa87_generate)),
     METH_FASTCALL | METH_KEYWORDS,
     "_mldsa87_generate(seed=None)\n--\n\nNew ML-DSA-87 key pair: (public key 2592 B, expanded secret key 4896 B)."},
    {"_mldsa87_sign", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(mldsa87_sign)),
     METH_FASTCALL | METH_KEYWORDS,
     "_mldsa87_sign(secret_key, message)\n--\n\nDeterministic ML-DSA-87 signature, empty context."},
    {"_mldsa87_verify", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(mldsa87_verify)),
     METH_FASTCALL | METH_KEYWORDS,
     "_mldsa87_verify(public_key, message, signature)\n--\n\nTrue when the signature verifies."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int qz_add_crypto(PyObject* m) { return PyModule_AddFunctions(m, kFuncs); }
