#include "internal/server/xml.h"

#include <array>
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

// What each byte is to AppendXML: copied as it is, dropped (a control XML does not allow),
// the lead of a multi-byte sequence (or a stray byte) to decode, or replaced by one of
// kEscapes. A run of bytes that stay is copied at once.
enum : std::uint8_t { kCopy = 0, kDrop = 1, kMulti = 2, kEscape = 3 };
constexpr std::string_view kEscapes[] = {"&amp;",  "&lt;",  "&gt;",  "&quot;",
                                         "&apos;", "&#x9;", "&#xA;", "&#xD;"};
constexpr std::array<std::uint8_t, 256> kClasses = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kDrop;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kMulti;
  const char escaped[] = {'&', '<', '>', '"', '\'', '\t', '\n', '\r'};
  for (std::size_t i = 0; i < sizeof escaped; ++i)
    t[static_cast<unsigned char>(escaped[i])] = static_cast<std::uint8_t>(kEscape + i);
  return t;
}();

}  // namespace

void AppendXML(std::string& out, std::string_view in) {
  out.reserve(out.size() + in.size());
  const char* p = in.data();
  const char* const end = p + in.size();
  const char* run = p;  // the bytes from here to p stay as they are
  while (p < end) {
    // The usual text: four bytes that stay, one look-up each.
    while (end - p >= 4 && (kClasses[static_cast<unsigned char>(p[0])] |
                            kClasses[static_cast<unsigned char>(p[1])] |
                            kClasses[static_cast<unsigned char>(p[2])] |
                            kClasses[static_cast<unsigned char>(p[3])]) == kCopy) {
      p += 4;
    }
    if (p == end) break;
    const std::uint8_t k = kClasses[static_cast<unsigned char>(*p)];
    if (k == kCopy) {
      ++p;
      continue;
    }
    std::size_t n = 1;
    if (k == kMulti) {
      char32_t cp = 0;
      n = DecodeUTF8(std::string_view(p, static_cast<std::size_t>(end - p)), cp);
      // A well-formed character stays, but for the two non-characters at the end of the BMP.
      if (n != 0 && cp != 0xFFFE && cp != 0xFFFF) {
        p += n;
        continue;
      }
    }
    out.append(run, static_cast<std::size_t>(p - run));
    if (k == kMulti) {
      if (n == 0) {
        out.append(kReplacement);  // one per byte that begins no character
        n = 1;
      }
    } else if (k >= kEscape) {
      out.append(kEscapes[k - kEscape]);
    }
    p += n;
    run = p;
  }
  out.append(run, static_cast<std::size_t>(p - run));
}

void AppendStamp(std::string& out, const base::Time& t) {
  const base::Civil c = base::ToCivil(t);
  const int off = t.offset < 0 ? -t.offset : t.offset;
  if (c.year < 0 || c.year > 9999 || off / 3600 >= 100) {
    base::Time whole = t;
    whole.nsec = 0;
    out.append(base::FormatRFC3339(whole));
    return;
  }
  char buf[32];
  char* w = buf;
  const auto two = [&w](int v) {
    *w++ = static_cast<char>('0' + v / 10);
    *w++ = static_cast<char>('0' + v % 10);
  };
  const int y = static_cast<int>(c.year);
  two(y / 100);
  two(y % 100);
  *w++ = '-';
  two(c.month);
  *w++ = '-';
  two(c.day);
  *w++ = 'T';
  two(c.hour);
  *w++ = ':';
  two(c.minute);
  *w++ = ':';
  two(c.second);
  if (t.offset == 0) {
    *w++ = 'Z';
  } else {
    *w++ = t.offset < 0 ? '-' : '+';
    two(off / 3600);
    *w++ = ':';
    two(off / 60 % 60);
  }
  out.append(buf, static_cast<std::size_t>(w - buf));
}

std::string XMLText(std::string_view in) {
  std::string out;
  AppendXML(out, in);
  return out;
}

}  // namespace server
