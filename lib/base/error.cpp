/*
 * Maps an error kind to a fixed English name; the views point at string literals, so they stay
 * valid for the whole run.
 */
#include "lib/base/error.h"

namespace base {

std::string_view KindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kNone:
      return "none";
    case ErrorKind::kUnknown:
      return "unknown";
    case ErrorKind::kNotFound:
      return "not found";
    case ErrorKind::kInvalidArgument:
      return "invalid argument";
    case ErrorKind::kConnection:
      return "connection";
    case ErrorKind::kTimeout:
      return "timeout";
    case ErrorKind::kServer:
      return "server";
    case ErrorKind::kProtocol:
      return "protocol";
    case ErrorKind::kUnsupported:
      return "unsupported";
    case ErrorKind::kAuthentication:
      return "authentication";
    case ErrorKind::kTemplate:
      return "template";
    case ErrorKind::kInternal:
      return "internal";
  }
  // Reached only by a value outside the enumerators, as each of them returns above.
  return "unknown";
}

}  // namespace base
