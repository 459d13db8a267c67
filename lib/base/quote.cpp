/*
 * Builds the quoted form byte by byte at the end of the caller's string; the returning function
 * wraps the appending one.
 */
#include "lib/base/quote.h"

#include "lib/base/ascii.h"

namespace base {

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  // Unsigned, because with a signed char the bytes from 0x80 up would be negative, pass the c <
  // 0x20 test and index the digit table below zero.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          // High half first: 0x1B gives \x1b.
          out += ascii::kHexLower[c >> 4];
          out += ascii::kHexLower[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::string Quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

}  // namespace base
