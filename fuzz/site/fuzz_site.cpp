// Fuzzes the site's own readers and writers of untrusted bytes: the If-None-Match reader
// (request header), the day of a page address, the link-preview description and the XML and
// URL writers (stored article texts). Each output must keep its promise, or the fuzzer aborts
// naming it:
//  - XML text: well-formed UTF-8 of XML characters only, no raw markup character, every "&"
//    starting one of the references it writes;
//  - a feed address: only URI characters; a path segment: no "/", "?" or "#";
//  - a day that parses names itself back;
//  - an excerpt no longer than its size and a "…";
//  - an If-None-Match list without a quoted tag or "*" matches nothing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/server/conditional.h"
#include "internal/server/days.h"
#include "internal/server/preview.h"
#include "internal/server/urls.h"
#include "internal/server/xml.h"

namespace {

[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "fuzz_site: %s\n", what);
  std::abort();
}

void CheckXML(std::string_view out) {
  for (std::size_t i = 0; i < out.size();) {
    const auto c = static_cast<unsigned char>(out[i]);
    if (c == '<' || c == '>' || c == '"' || c == '\'') Broken("raw markup character in XML text");
    if (c < 0x20) Broken("control character in XML text");
    if (c == '&') {
      bool known = false;
      for (std::string_view ref :
           {"&amp;", "&lt;", "&gt;", "&quot;", "&apos;", "&#x9;", "&#xA;", "&#xD;"}) {
        if (out.substr(i, ref.size()) == ref) known = true;
      }
      if (!known) Broken("stray & in XML text");
    }
    // Well-formed UTF-8 of an XML character.
    std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (n == 0 || c > 0xF4 || i + n > out.size()) Broken("invalid UTF-8 in XML text");
    std::uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(out[i + k]);
      if ((b & 0xC0) != 0x80) Broken("invalid UTF-8 in XML text");
      cp = (cp << 6) | (b & 0x3F);
    }
    const std::uint32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      Broken("invalid UTF-8 in XML text");
    if (cp == 0xFFFE || cp == 0xFFFF) Broken("non-character in XML text");
    i += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  CheckXML(server::XMLText(in));
  CheckXML(server::XMLText(server::Description(in)));
  // A listing card's excerpt: at most its size and the "…" of a cut, whatever the text.
  if (server::Description(in, server::kExcerptBytes).size() > server::kExcerptBytes + 3)
    Broken("an excerpt over its size");

  for (const char c : server::ExternalURL(in)) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F || c == '"' || c == '<' || c == '>' || c == '\\')
      Broken("non-URI byte in a feed address");
  }
  if (server::PathSegment(in).find_first_of("/?# ") != std::string::npos)
    Broken("path segment not closed");
  (void)server::ParseSiteURL(in);

  if (const auto day = server::ParseDay(in); day && server::DayName(*day) != in)
    Broken("a day does not name itself");

  // Without a quoted tag or a "*" a list matches nothing.
  const bool matched = server::NoneMatchMatches(in, server::ETagOf(in));
  if (matched && in.find_first_of("\"*") == std::string_view::npos)
    Broken("a list without tags matched");
  return 0;
}
