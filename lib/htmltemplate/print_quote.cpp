// printf's reading of UTF-8 and its quoted literals (%q, %#q, %+q, %U and the like).
#include "lib/htmltemplate/detail/printf.h"

#include <string>

#include "lib/base/utf8.h"
#include "lib/htmltemplate/detail/printable.h"

namespace htmltemplate::detail::fmt {

// The code point that starts at s[i]. A byte that begins no well-formed sequence (a stray
// continuation byte, an overlong form, a surrogate, a cut sequence) reads as U+FFFD of length
// one, so every byte of a text is either part of one character or one on its own.
Rune DecodeRune(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  std::uint32_t cp = 0;
  const std::size_t len = base::utf8::Decode(s, i, cp);
  return len == 0 ? Rune{kRuneError, 1} : Rune{cp, len};
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += DecodeRune(s, i).len) ++n;
  return n;
}

void AppendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kLowerDigits[(v >> shift) & 15];
}

// One character of a quoted literal: the quote and the backslash get a backslash, what is
// printable stays (only ASCII when `ascii_only`), the rest becomes an escape, so invisible
// and look-alike characters show in the output.
void AppendEscapedRune(std::string& out, std::uint32_t r, char quote, bool ascii_only) {
  if (r == static_cast<unsigned char>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii_only ? r < 0x80 && IsPrintable(r) : IsPrintable(r)) {
    base::utf8::Append(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (!ValidRune(r) || r < 0x10000) {
    out += "\\u";
    AppendHex(out, ValidRune(r) ? r : kRuneError, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

// A double-quoted literal of `s`; a byte that is no UTF-8 becomes \xNN.
void AppendQuotedText(std::string& out, std::string_view s, bool ascii_only) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    if (r.len == 1 && r.cp == kRuneError) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else {
      AppendEscapedRune(out, r.cp, '"', ascii_only);
    }
    i += r.len;
  }
  out += '"';
}

// Whether `s` reads the same between backquotes: one line, no control character but tab,
// no backquote, no byte that is no UTF-8 and no invisible byte order mark.
bool CanBackquote(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    i += r.len;
    if (r.len > 1) {
      if (r.cp == 0xFEFF) return false;
      continue;
    }
    if (r.cp == kRuneError) return false;
    if ((r.cp < ' ' && r.cp != '\t') || r.cp == '`' || r.cp == 0x7F) return false;
  }
  return true;
}

}  // namespace htmltemplate::detail::fmt
