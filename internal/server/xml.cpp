#include "internal/server/xml.h"

#include <cstdint>

namespace server {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed UTF-8 sequence at the start of `s` and its code point, or 0 when
// the first byte does not start one (RFC 3629: no overlong forms, no surrogates, at most
// U+10FFFF).
std::size_t DecodeUTF8(std::string_view s, char32_t& cp) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t n;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
  cp = (cp << 6) | (b(1) & 0x3F);
  for (std::size_t i = 2; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  return n;
}

}  // namespace

void AppendXML(std::string& out, std::string_view in) {
  out.reserve(out.size() + in.size());
  while (!in.empty()) {
    char32_t cp = 0;
    const std::size_t n = DecodeUTF8(in, cp);
    if (n == 0) {
      out.append(kReplacement);
      in.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&quot;");
        break;
      case '\'':
        out.append("&apos;");
        break;
      case '\t':
        out.append("&#x9;");
        break;
      case '\n':
        out.append("&#xA;");
        break;
      case '\r':
        out.append("&#xD;");
        break;
      default:
        // Controls and the two non-characters at the end of the BMP are not XML characters.
        if (cp >= 0x20 && cp != 0xFFFE && cp != 0xFFFF) out.append(in.substr(0, n));
    }
    in.remove_prefix(n);
  }
}

std::string XMLText(std::string_view in) {
  std::string out;
  AppendXML(out, in);
  return out;
}

}  // namespace server
