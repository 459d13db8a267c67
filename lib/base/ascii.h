// ASCII byte classes, hex digits and case folding for protocol and markup syntax (header fields,
// tag and attribute names, escapes), independent of the C locale.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base::ascii {

// Hex digits by value, for writing escapes; which case a format wants is its own choice.
inline constexpr char kHexUpper[] = "0123456789ABCDEF";
inline constexpr char kHexLower[] = "0123456789abcdef";

// Appends byte c percent-encoded as URLs write it: "%" and two upper-case hex digits.
inline void AppendPercentEncoded(std::string& out, unsigned char c) {
  out.push_back('%');
  out.push_back(kHexUpper[c >> 4]);
  out.push_back(kHexUpper[c & 15]);
}

// The value of a hex digit in either case, or -1 for any other byte.
constexpr int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool IsHexDigit(char c) { return HexValue(c) >= 0; }

// The white space sets differ on purpose from one syntax to the next, so each is named for
// the syntax it belongs to.
// isspace in the "C" locale: SP, HT, LF, VT, FF and CR.
constexpr bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
// HTML's ASCII whitespace: SP, HT, LF, FF and CR (not VT).
constexpr bool IsHTMLSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}
// HTTP's optional white space (OWS, BWS): SP and HT only.
constexpr bool IsHTTPSpace(char c) { return c == ' ' || c == '\t'; }

// RFC 3986 unreserved: letters, digits and "-._~".
constexpr bool IsURLUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

inline char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

}  // namespace base::ascii
