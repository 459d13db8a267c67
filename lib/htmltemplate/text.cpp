/*
 * Turns markup into plain text: StripTags asks MarkupLength at each position how much to skip and
 * copies the rest, leaving character references to a separate decoding call.
 */
#include "lib/htmltemplate/text.h"

#include "lib/htmltemplate/detail/entities.h"

namespace htmltemplate {

std::size_t MarkupLength(std::string_view s) {
  if (s.size() < 2 || s[0] != '<') return 0;
  if (s.compare(0, 4, "<!--") == 0) {
    // The search starts after the opener, so the dashes of "<!-->" do not close it.
    const std::size_t e = s.find("-->", 4);
    return e == std::string_view::npos ? s.size() : e + 3;
  }
  const char n = s[1];
  if ((n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z') || n == '/' || n == '!' || n == '?') {
    const std::size_t e = s.find('>');
    return e == std::string_view::npos ? s.size() : e + 1;
  }
  return 0;
}

std::string StripTags(std::string_view s) {
  std::string r;
  for (std::size_t i = 0; i < s.size();) {
    if (const std::size_t n = MarkupLength(s.substr(i)); n != 0) {
      i += n;
      continue;
    }
    r += s[i++];
  }
  return r;
}

std::string DecodeReferences(std::string_view s) { return detail::escaping::DecodeEntities(s); }

}  // namespace htmltemplate
