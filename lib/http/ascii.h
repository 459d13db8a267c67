// Small ASCII helpers shared by the HTTP units: case-insensitive comparison and the byte
// classes of HTTP/1.1 syntax. Pure functions, no state.
#pragma once

#include <cstddef>
#include <string_view>

#include "lib/base/ascii.h"

namespace http::ascii {

using base::ascii::EqualFold;
using base::ascii::HexValue;
using base::ascii::IsHTTPSpace;
using base::ascii::Lower;

// tchar of a token: method names and header field names.
inline bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

inline bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// s without the optional white space (SP and HT) at either end.
inline std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && IsHTTPSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsHTTPSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Calls f(token) for every element of a comma-separated list, trimmed of blanks and tabs;
// empty elements are skipped.
template <class F>
void ForEachListElement(std::string_view list, F&& f) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    const std::string_view item = TrimOWS(list.substr(0, comma));
    if (!item.empty()) f(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace http::ascii
