// Byte classes and hex digits shared by the template engine's value escapers, printf and
// predefined functions.
#pragma once

namespace htmltemplate::detail {

inline constexpr char kHex[] = "0123456789ABCDEF";

// RFC 3986 unreserved: letters, digits and "-._~".
constexpr bool IsUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

constexpr bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace htmltemplate::detail
