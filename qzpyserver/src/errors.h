// The one place where errors of the native core become Python exceptions.
// Every binding hands its core error here, with the operation it came
// from when that changes the message.
#pragma once

#include <variant>

#include "py_util.h"
#include "qzfastobjects/serialization.h"
#include "qzfastobjects/url.h"
#include "qzfastserver/qz_cert.h"
#include "qzfastserver/qz_net.h"
#include "qzfastserver/qz_server_config.h"

namespace qzpy {

// The operation an I/O error came from; it prefixes the message.
enum class IoOp : uint8_t { None, StartCluster, SendRaw };

using CoreError = std::variant<qz::ConfigError, qz::IoError, qz::CertError, qz::WireError, qz::DecodeError,
                               qz::EncodeError, qz::UrlParseError>;

// Sets the Python exception for e and returns null:
// - ConfigError: RuntimeError with its text;
// - IoError: RuntimeError, "start QzRawServer: " or "send_raw: " before the
//   error's text as op says;
// - CertError: ValueError "certificate rejected: {kind}";
// - WireError, DecodeError, EncodeError: the registered WireError (ValueError
//   before registration) with the wire error's text; a MessagePack error
//   shows as the truncated or too-large text, or else names its kind;
// - UrlParseError: ValueError "{kind}(\"{offending text}\")".
PyObject* raise_core(const CoreError& e, IoOp op = IoOp::None);

}  // namespace qzpy
