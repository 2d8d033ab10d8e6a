// Core errors to Python exceptions.
#include "errors.h"

#include <string>

namespace qzpy {

namespace {

// Merges several lambdas into one callable, so `std::visit` picks the overload that matches the
// active alternative of `CoreError`.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

PyObject* raise(PyObject* type, const std::string& text) {
  PyErr_SetString(type, text.c_str());
  return nullptr;
}

PyObject* raise_wire(const qz::WireError& e) {
  // The registered WireError class is used when `classes()` has one, and ValueError otherwise.
  PyObject* type = classes().wire_error;
  return raise(type ? type : PyExc_ValueError, e.display());
}

// `IoOp::None` gives an empty prefix. For example, `SendRaw` with the I/O text "reset" produces
// "send_raw: reset".
const char* io_prefix(IoOp op) {
  switch (op) {
    case IoOp::StartCluster: return "start QzRawServer: ";
    case IoOp::SendRaw: return "send_raw: ";
    case IoOp::None: break;
  }
  return "";
}

}  // namespace

PyObject* raise_core(const CoreError& e, IoOp op) {
  return std::visit(
      Overloaded{
          [](const qz::ConfigError& c) { return raise(PyExc_RuntimeError, c.text); },
          [op](const qz::IoError& io) { return raise(PyExc_RuntimeError, io_prefix(op) + io.to_string()); },
          [](qz::CertError c) {
            return raise(PyExc_ValueError, "certificate rejected: " + std::string(qz::cert_error_name(c)));
          },
          [](const qz::WireError& w) { return raise_wire(w); },
          [](qz::DecodeError d) {
            // Truncated input maps to the wire error's truncated form. Every other decode error
            // becomes an invalid wire error that names its kind.
            return raise_wire(d == qz::DecodeError::Truncated ? qz::WireError::truncated()
                                                              : qz::WireError::invalid(qz::to_string(d)));
          },
          [](qz::EncodeError d) {
            // `OutOfRange` maps to the too-large wire error. Other encode errors become invalid
            // wire errors that name their kind.
            return raise_wire(d == qz::EncodeError::OutOfRange ? qz::WireError::too_large()
                                                               : qz::WireError::invalid(qz::to_string(d)));
          },
          [](const qz::UrlParseError& u) {
            return raise(PyExc_ValueError, std::string(qz::to_string(u.kind)) + "(\"" + u.text + "\")");
          },
      },
      e);
}

}  // namespace qzpy
