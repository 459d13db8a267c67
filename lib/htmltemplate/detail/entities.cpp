// Character references in attribute values, as browsers decode them.
#include "lib/htmltemplate/detail/entities.h"

#include <cstdint>
#include <cstring>

#include "lib/base/ascii.h"
#include "lib/base/utf8.h"
#include "lib/htmltemplate/detail/context.h"
#include "lib/htmltemplate/internal.h"

namespace htmltemplate::detail::escaping {

namespace {

// The named references decoded: those that stand for a byte that matters to syntax. A
// legacy name is one browsers also take without its ';'.
struct Named {
  const char* name;
  const char* text;
  bool legacy;
};
constexpr Named kNamed[] = {{"amp", "&", true},
                            {"AMP", "&", true},
                            {"lt", "<", true},
                            {"LT", "<", true},
                            {"gt", ">", true},
                            {"GT", ">", true},
                            {"quot", "\"", true},
                            {"QUOT", "\"", true},
                            {"nbsp", "\xC2\xA0", true},
                            {"apos", "'", false},
                            {"colon", ":", false},
                            {"sol", "/", false},
                            {"lpar", "(", false},
                            {"rpar", ")", false},
                            {"semi", ";", false},
                            {"comma", ",", false},
                            {"num", "#", false},
                            {"quest", "?", false},
                            {"equals", "=", false},
                            {"Tab", "\t", false},
                            {"NewLine", "\n", false},
                            {"grave", "`", false},
                            {"DiacriticalGrave", "`", false},
                            {"bsol", "\\", false},
                            {"ast", "*", false},
                            {"midast", "*", false},
                            {"period", ".", false},
                            {"excl", "!", false},
                            {"lsqb", "[", false},
                            {"lbrack", "[", false},
                            {"rsqb", "]", false},
                            {"rbrack", "]", false},
                            {"lcub", "{", false},
                            {"lbrace", "{", false},
                            {"rcub", "}", false},
                            {"rbrace", "}", false},
                            {"verbar", "|", false},
                            {"vert", "|", false},
                            {"VerticalLine", "|", false},
                            {"dollar", "$", false},
                            {"percnt", "%", false},
                            {"plus", "+", false},
                            {"lowbar", "_", false},
                            {"UnderBar", "_", false},
                            {"Hat", "^", false},
                            {"commat", "@", false}};

}  // namespace

bool IsLegacyName(std::string_view name) {
  for (const Named& e : kNamed)
    if (e.legacy && name == e.name) return true;
  return false;
}

// Decodes the character references an attribute value may hold, as a browser does, enough to
// see the URL, JS or CSS the browser will see: numeric ones, and the named ones above. A named
// reference needs its ';', except the legacy names, and even those stay undecoded in an
// attribute value when a letter, digit or '=' follows ("&ampx", "&lt=").
std::string DecodeEntities(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);

  auto alnum = [](char c) { return IsAlpha(c) || IsDigit(c); };
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    std::size_t j = i + 1;
    if (j < s.size() && s[j] == '#') {
      ++j;
      bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
      if (hex) ++j;
      std::uint32_t v = 0;
      std::size_t k = j;
      while (k < s.size() && (hex ? base::ascii::IsHexDigit(s[k]) : IsDigit(s[k]))) {
        if (v < 0x110000)
          v = v * (hex ? 16 : 10) + static_cast<std::uint32_t>(base::ascii::HexValue(s[k]));
        ++k;
      }
      if (k == j) {
        out += s[i++];
        continue;
      }
      if (k < s.size() && s[k] == ';') ++k;
      if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) v = 0xFFFD;
      base::utf8::Append(out, v);
      i = k;
      continue;
    }
    bool done = false;
    for (const Named& e : kNamed) {
      std::size_t n = std::strlen(e.name);
      if (s.compare(j, n, e.name) != 0) continue;
      std::size_t after = j + n;
      bool semi = after < s.size() && s[after] == ';';
      if (!semi && (!e.legacy || (after < s.size() && (alnum(s[after]) || s[after] == '='))))
        continue;
      out += e.text;
      i = after + (semi ? 1 : 0);
      done = true;
      break;
    }
    if (!done) out += s[i++];
  }
  return out;
}

}  // namespace htmltemplate::detail::escaping
