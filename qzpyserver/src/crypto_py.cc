// Private crypto helpers of the package (used by qzpyserver.devca and tests):
// ML-DSA-87 key generation, signing and verification, and certificate
// issuing, parsing and verification through the same code a peer runs.
#include "errors.h"
#include "py_util.h"

#include "qzfastserver/qz_cert.h"
#include "qzfastserver/qz_crypto.h"

namespace {

using qzpy::Ref;

// Takes at most one argument, `seed`, positionally or by keyword, and returns a 2-tuple of bytes
// built from the generated key pair: the public key first, then the secret key's bytes. With no
// argument at all, `seed_obj` stays None without going through `parse_args`, and the seed span
// stays empty.
PyObject* mldsa87_generate(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return qzpy::guard([&]() -> PyObject* {
    static const char* const kNames[] = {"seed"};
    PyObject* seed_obj = Py_None;
    // Rejects two or more arguments before `parse_args` runs. For example,
    // `_mldsa87_generate(b"a", b"b")` fails here with TypeError. A single keyword that is not
    // "seed" still reaches `parse_args`, since only the count is checked here.
    if (nargs > 1 || (kwnames && PyTuple_Size(kwnames) > 1)) {
      PyErr_SetString(PyExc_TypeError, "_mldsa87_generate() takes at most 1 argument");
      return nullptr;
    }
    if (nargs == 1 || kwnames) {
      PyObject* out[1];
      if (!qzpy::parse_args("_mldsa87_generate", args, nargs, kwnames, kNames, 1, out)) return nullptr;
      seed_obj = out[0];
    }
    // `seed` is a non-owning view. It stays empty for `seed=None` and for a call with no argument,
    // and that empty span is what the core generator receives.
    std::span<const uint8_t> seed;
    if (seed_obj != Py_None) {
      if (!qzpy::as_bytes(seed_obj, "seed", &seed)) return nullptr;
      // Only a seed of exactly 32 bytes passes. A 31-byte value raises ValueError "seed must be 32
      // bytes, got 31", and an empty bytes object reports "got 0".
      if (seed.size() != 32) {
        PyErr_Format(PyExc_ValueError, "seed must be 32 bytes, got %zu", seed.size());
        return nullptr;
      }
    }
    std::optional<qz::MlDsa87KeyPair> kp;
    {
      // The interpreter is released only around the native generation. `kp` is declared outside
      // the block so its result can be read once the interpreter is held again.
      qzpy::AllowThreads nogil;
      kp = qz::mldsa87_generate(seed);
    }
    // An empty optional is the generator's only failure signal. It becomes a RuntimeError.
    if (!kp) return qzpy::raise_runtime("ML-DSA-87 key generation failed");
    // Both byte objects are created before the single null check, so a failure in either one
    // returns null and the other's reference is left to its `Ref` holder.
    Ref pub(qzpy::bytes_of(kp->public_key));
    Ref sk(qzpy::bytes_of(kp->secret_key.span()));
    if (!pub || !sk) return nullptr;
    // `PyTuple_Pack` takes its own references to both items, so the tuple holds them after the
    // `Ref` holders go out of scope.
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
    // `key_ok` and `sig` carry results out of the released block, because the Python error is set
    // only after the interpreter is held again. This lets a rejected key, which is a ValueError,
    // be told apart from a failed signing, which is a RuntimeError.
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
    // An empty signature is how the signer reports failure. A key that expanded but produced no
    // signature ends up here.
    if (sig.empty()) return qzpy::raise_runtime("ML-DSA-87 signing failed");
    return qzpy::bytes_of(sig);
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
    // A failed check yields False rather than an exception. Only argument conversion can raise
    // here.
    bool ok;
    {
      qzpy::AllowThreads nogil;
      ok = qz::mldsa87_verify(pub, msg, sig);
    }
    return PyBool_FromLong(ok);
  });
}

PyObject* cert_issue(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return qzpy::guard([&]() -> PyObject* {
    static const char* const kNames[] = {"ca_secret_key", "domain", "node_public_key", "exp", "c", "cv"};
    PyObject* a[6];
    if (!qzpy::parse_args("_cert_issue", args, nargs, kwnames, kNames, 6, a)) return nullptr;
    std::span<const uint8_t> sk, pub;
    std::string domain, c;
    int64_t exp = 0, cv = 0;
    if (!qzpy::as_bytes(a[0], "ca_secret_key", &sk) || !qzpy::as_str(a[1], "domain", &domain) ||
        !qzpy::as_bytes(a[2], "node_public_key", &pub) || !qzpy::as_i64(a[3], "exp", &exp) ||
        !qzpy::as_str(a[4], "c", &c) || !qzpy::as_i64(a[5], "cv", &cv))
      return nullptr;
    // Checked before the key is expanded, so an empty `domain` or `c` raises ValueError even when
    // the secret key would also be rejected.
    if (domain.empty() || c.empty()) {
      PyErr_SetString(PyExc_ValueError, "domain and c must not be empty");
      return nullptr;
    }
    std::vector<uint8_t> cert;
    // `key_ok` and `cert` are read only after the released block ends, so the ValueError for a
    // rejected key and the RuntimeError for an empty result are both set with the interpreter
    // held.
    bool key_ok = false;
    {
      qzpy::AllowThreads nogil;
      auto key = qz::MlDsa87SigningKey::from_expanded(sk);
      if (key) {
        key_ok = true;
        cert = qz::issue_certificate(*key, domain, pub, exp, c, cv);
      }
    }
    if (!key_ok) {
      PyErr_SetString(PyExc_ValueError, "not a 4896-byte expanded ML-DSA-87 secret key");
      return nullptr;
    }
    // `issue_certificate` signals a failed signature with an empty vector. Other contents of the
    // arguments, such as `exp` or `cv`, are passed on unchecked.
    if (cert.empty()) return qzpy::raise_runtime("ML-DSA-87 signing failed");
    return qzpy::bytes_of(cert);
  });
}

PyObject* cert_parse(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return qzpy::guard([&]() -> PyObject* {
    static const char* const kNames[] = {"cert"};
    PyObject* a[1];
    if (!qzpy::parse_args("_cert_parse", args, nargs, kwnames, kNames, 1, a)) return nullptr;
    std::span<const uint8_t> bytes;
    if (!qzpy::as_bytes(a[0], "cert", &bytes)) return nullptr;
    // Parsing here runs with the interpreter held, unlike in `cert_verify`. A parse failure goes
    // to `raise_core`, which sets the exception and returns null.
    auto cert = qz::QzPqServerCertificate::parse(bytes);
    if (!cert) return qzpy::raise_core(cert.error());
    Ref algs(PyList_New(0));
    if (!algs) return nullptr;
    // `algs` becomes a list of (str, bytes) pairs in the order the certificate holds them. Any
    // failed allocation returns null, and the partly filled list is dropped with its `Ref`.
    for (const auto& [name, key] : cert->algs) {
      Ref n(qzpy::str_of(name));
      Ref k(qzpy::bytes_of(key));
      if (!n || !k) return nullptr;
      Ref pair(PyTuple_Pack(2, n.get(), k.get()));
      if (!pair || PyList_Append(algs.get(), pair.get()) < 0) return nullptr;
    }
    Ref c(qzpy::str_of(cert->c));
    Ref domain(qzpy::str_of(cert->domain));
    Ref exp(PyLong_FromLongLong(cert->exp));
    Ref cv(PyLong_FromLongLong(cert->cv));
    Ref data(qzpy::bytes_of(cert->data));
    Ref sign(qzpy::bytes_of(cert->sign));
    Ref d(PyDict_New());
    // All conversions are checked together. A null from any of them means a Python error is
    // already set.
    if (!c || !domain || !exp || !cv || !data || !sign || !d) return nullptr;
    // The certificate's `cv` field is stored under the key "_cv", while the other six keys keep
    // their field names.
    if (PyDict_SetItemString(d.get(), "c", c.get()) < 0 || PyDict_SetItemString(d.get(), "domain", domain.get()) < 0 ||
        PyDict_SetItemString(d.get(), "exp", exp.get()) < 0 || PyDict_SetItemString(d.get(), "_cv", cv.get()) < 0 ||
        PyDict_SetItemString(d.get(), "algs", algs.get()) < 0 || PyDict_SetItemString(d.get(), "data", data.get()) < 0 ||
        PyDict_SetItemString(d.get(), "sign", sign.get()) < 0)
      return nullptr;
    // `release` passes the dict's only reference to the caller.
    return d.release();
  });
}

PyObject* cert_verify(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return qzpy::guard([&]() -> PyObject* {
    static const char* const kNames[] = {"cert", "ca_pub", "name", "now"};
    PyObject* a[4];
    if (!qzpy::parse_args("_cert_verify", args, nargs, kwnames, kNames, 4, a)) return nullptr;
    std::span<const uint8_t> bytes, ca;
    std::optional<std::string> name;
    int64_t now = 0;
    if (!qzpy::as_bytes(a[0], "cert", &bytes) || !qzpy::as_bytes(a[1], "ca_pub", &ca) ||
        !qzpy::as_opt_str(a[2], "name", &name) || !qzpy::as_i64(a[3], "now", &now))
      return nullptr;
    // An empty `err` after the block means the certificate passed parsing, verification and the
    // algorithm check. The function then returns None.
    std::optional<qz::CertError> err;
    {
      // Parsing and verification both run without the interpreter, and only the error value leaves
      // the block. `bytes` and `ca` are views into the argument objects.
      qzpy::AllowThreads nogil;
      auto cert = qz::QzPqServerCertificate::parse(bytes);
      if (!cert) {
        err = cert.error();
      } else {
        // When `name` is None, `verify` runs without a name check. Otherwise `verify_for_name`
        // also checks the certificate against that name.
        auto st = name ? cert->verify_for_name(*name, ca, now) : cert->verify(ca, now);
        // Only a certificate that already verified is checked further. It still fails with
        // AlgorithmMissing when its `public_key` lookup for "ml-dsa-87" does not succeed, for
        // example when the signature is good but that key is absent.
        if (st.ok()) st = cert->public_key("ml-dsa-87").ok() ? qz::CertStatus{} : qz::CertStatus{qz::CertError::AlgorithmMissing};
        if (!st) err = st.error();
      }
    }
    // A rejection comes back as the error kind's name as a str, not as an exception.
    if (!err) Py_RETURN_NONE;
    return qzpy::str_of(qz::cert_error_name(*err));
  });
}

// Each entry casts its fastcall function through a plain function pointer to the `PyCFunction`
// type the table stores. `METH_FASTCALL | METH_KEYWORDS` tells CPython the real signature. The
// text before "--" in each docstring is the signature line that introspection reads, and the
// all-null entry ends the table.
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
    {"_cert_issue", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cert_issue)),
     METH_FASTCALL | METH_KEYWORDS,
     "_cert_issue(ca_secret_key, domain, node_public_key, exp, c, cv)\n--\n\nSigned node certificate bytes."},
    {"_cert_parse", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cert_parse)),
     METH_FASTCALL | METH_KEYWORDS,
     "_cert_parse(cert)\n--\n\nCertificate fields as a dict; ValueError with the error kind."},
    {"_cert_verify", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(cert_verify)),
     METH_FASTCALL | METH_KEYWORDS,
     "_cert_verify(cert, ca_pub, name, now)\n--\n\nNone when a peer would accept the certificate (name None: no name\n"
     "check), else the error kind's name."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Adds every function in `kFuncs` to module `m`. It returns what `PyModule_AddFunctions` returns,
// 0 on success or -1 with an error set.
int qz_add_crypto(PyObject* m) { return PyModule_AddFunctions(m, kFuncs); }
