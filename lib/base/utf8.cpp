/*
 * Decodes, checks and encodes UTF-8 one code point at a time. Valid steps through the text by the
 * lengths Decode returns, so both apply the same rules, and what Append writes is a sequence
 * Decode accepts.
 */
#include "lib/base/utf8.h"

#include <cstddef>

namespace base::utf8 {

std::size_t Decode(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const unsigned char c = p[i];
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  // The lead byte fixes the length and the range of the first continuation byte, which is
  // where overlong forms, surrogates and values above U+10FFFF are told apart.
  std::size_t len = 0;
  unsigned char lo = 0x80, hi = 0xbf;
  std::uint32_t v = 0;
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
    v = c & 0x1fu;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    v = c & 0x0fu;
    // After E0, a byte below A0 would encode a value under U+0800, which fits in two bytes; after
    // ED, one above 9F would give a surrogate.
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    v = c & 0x07u;
    // F0 needs at least 90 to reach U+10000, and F4 at most 8F to stay within U+10FFFF.
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;  // a continuation byte, an overlong lead (C0, C1) or F5..FF
  }
  // Checked before any continuation byte is read, so a sequence cut off by the end of the text
  // returns 0.
  if (s.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = p[i + k];
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xbf)) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    v = (v << 6) | (b & 0x3fu);
  }
  cp = v;
  return len;
}

bool Valid(std::string_view s) {
  std::uint32_t cp = 0;
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = Decode(s, i, cp);
    // Zero has to end the loop, since adding it to i would decode the same byte forever.
    if (len == 0) return false;
    i += len;
  }
  return true;
}

void Append(std::string& out, std::uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // The smallest form that fits is chosen, so nothing overlong is written: U+00E9 becomes C3 A9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace base::utf8
