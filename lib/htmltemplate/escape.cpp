// Contextual escaping analysis: walks a template's literal text through an HTML/URL/JS/CSS
// state machine, gives every action the escapers of the context it stands in, and produces
// an executable copy of the tree per (template, start context).
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <type_traits>

#include "lib/base/ascii.h"
#include "lib/htmltemplate/escape.h"

namespace htmltemplate::detail {

void AppendText(std::vector<Node>& out, std::string text, int line) {
  if (text.empty()) return;
  if (!out.empty() && out.back().kind == Node::Kind::kText) {
    out.back().text += text;
    return;
  }
  Node n;
  n.kind = Node::Kind::kText;
  n.line = line;
  n.text = std::move(text);
  out.push_back(std::move(n));
}

void AppendUTF8(std::string& s, std::uint32_t v) {
  if (v < 0x80) {
    s += static_cast<char>(v);
  } else if (v < 0x800) {
    s += static_cast<char>(0xC0 | (v >> 6));
    s += static_cast<char>(0x80 | (v & 0x3F));
  } else if (v < 0x10000) {
    s += static_cast<char>(0xE0 | (v >> 12));
    s += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (v & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (v >> 18));
    s += static_cast<char>(0x80 | ((v >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (v & 0x3F));
  }
}

namespace {

enum class St : std::uint8_t {
  kText, kTagName, kTag, kAttrName, kAfterName, kBeforeValue, kHTMLCmt, kRCDATA,
  kAttr, kURL, kSrcset, kRefresh,
  kJS, kJSDq, kJSSq, kJSTmpl, kJSRegexp, kJSBlockCmt, kJSLineCmt,
  kCSS, kCSSDq, kCSSSq, kCSSURL, kCSSDqURL, kCSSSqURL, kCSSBlockCmt,
  kForeignRaw,
};
// kSynth: a value left unquoted in the template whose first byte comes from an action. The
// engine writes it quoted, so that an empty action can neither leave the attribute without a
// value (swallowing the next attribute) nor end it before what follows in the same value.
enum class Delim : std::uint8_t { kNone, kDq, kSq, kSpace, kSynth };
// Where a URL stands. The scheme is what decides whether a URL can run script, so the states
// before it is settled are told apart:
//   kNone        nothing written yet (blanks only, which the browser strips);
//   kSchemeText  only template text so far, all of it scheme characters: the author writes
//                the scheme, a value may still extend it;
//   kOpen        an action has written in the scheme region, and no template text has closed
//                it since: its value may have been empty or a scheme fragment ("java"), so the
//                next action may still be completing a scheme, and a ':' in template text
//                might finish one that values began;
//   kPre         the scheme is settled (a ':', '/' or other non-scheme byte in template text);
//   kQuery       query or fragment; kUnknown: branches disagree.
enum class Url : std::uint8_t { kNone, kPre, kQuery, kUnknown, kSchemeText, kOpen };
enum class Js : std::uint8_t { kRegexp, kDiv, kUnknown };
enum class At : std::uint8_t { kNone, kScript, kScriptType, kStyle, kURL, kSrcset, kHttpEquiv, kRefresh };
enum class El : std::uint8_t {
  kNone, kScript, kScriptData, kStyle, kTextarea, kTitle, kMeta,
  kSvg, kMath, kXmp, kIframe, kNoembed, kNoframes, kNoscript, kPlaintext,
};
// Foreign content (inside <svg> or <math>): which element opened it.
enum class Fg : std::uint8_t { kNone, kSvg, kMath };

// Script tag flag: its type is not JavaScript. Meta tag flag: refresh / something else.
constexpr std::uint8_t kNonJSType = 1;
constexpr std::uint8_t kMetaRefresh = 1, kMetaOther = 2;

// JS paren depth that is no longer followed (too deep, or a ')' without its '(').
constexpr std::uint8_t kParenLost = 0xFF;
// Nesting of the opening foreign element's name beyond which the count is no longer kept:
// the engine then stays in foreign content for the rest of the page, the stricter model.
constexpr std::uint8_t kForeignStuck = 0xFF;

struct Ctx {
  St st = St::kText;
  Delim delim = Delim::kNone;
  Url url = Url::kNone;
  Js js = Js::kRegexp;
  At attr = At::kNone;
  El el = El::kNone;
  // Srcset / refresh position, regexp character class, comment newline; in a tag, a '/' was
  // the last byte (a self-closing tag if '>' follows); in JS code, 1 = at the start of a line
  // (where "-->" opens a comment), 2 = at the very start of the script (where "#!" does).
  std::uint8_t sub = 0;
  std::uint8_t flag = 0;  // per-tag facts (see above)
  Fg fg = Fg::kNone;      // foreign content, and how deep its opening element's name nests
  std::uint8_t fgDepth = 0;
  // JS parens: how deep, and per depth below 8 whether the group follows if/while/for/with
  // (after its ')' a '/' starts a regexp, after any other ')' a division); kwLast: the last
  // token was one of those keywords.
  std::uint8_t parens = 0;
  std::uint8_t kwParens = 0;
  std::uint8_t kwLast = 0;
  friend bool operator==(const Ctx&, const Ctx&) = default;

  std::string Key() const {
    std::string k(sizeof(Ctx), '\0');
    std::memcpy(k.data(), this, sizeof(Ctx));
    return k;
  }
};
static_assert(std::is_trivially_copyable_v<Ctx> && sizeof(Ctx) == 13);

const char* StName(St s) {
  static const char* const names[] = {
      "HTML text", "a tag name", "a tag", "an attribute name", "after an attribute name",
      "before an attribute value", "an HTML comment", "RCDATA", "an attribute value", "a URL",
      "a srcset", "a refresh URL", "JS", "a JS string", "a JS string", "a JS template literal",
      "a JS regexp", "a JS comment", "a JS comment", "CSS", "a CSS string", "a CSS string",
      "a CSS url", "a CSS url", "a CSS url", "a CSS comment", "raw text inside <svg> or <math>"};
  return names[static_cast<int>(s)];
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
using base::ascii::Lower;
std::string LowerStr(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = Lower(c);
  return r;
}
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Decodes the character references an attribute value may hold, as a browser does, enough to
// see the URL, JS or CSS the browser will see: numeric ones, and the named ones that stand for
// a byte that matters to syntax. A named reference needs its ';', except the few legacy names
// that browsers also take without one, and even those stay undecoded in an attribute value
// when a letter, digit or '=' follows ("&ampx", "&lt=").
std::string DecodeEntities(std::string_view s) {
  if (s.find('&') == std::string_view::npos) return std::string(s);
  static const struct { const char* name; const char* text; bool legacy; } kNamed[] = {
      {"amp", "&", true}, {"AMP", "&", true}, {"lt", "<", true}, {"LT", "<", true},
      {"gt", ">", true}, {"GT", ">", true}, {"quot", "\"", true}, {"QUOT", "\"", true},
      {"nbsp", "\xC2\xA0", true}, {"apos", "'", false}, {"colon", ":", false},
      {"sol", "/", false}, {"lpar", "(", false}, {"rpar", ")", false}, {"semi", ";", false},
      {"comma", ",", false}, {"num", "#", false}, {"quest", "?", false}, {"equals", "=", false},
      {"Tab", "\t", false}, {"NewLine", "\n", false}, {"grave", "`", false},
      {"DiacriticalGrave", "`", false}, {"bsol", "\\", false}, {"ast", "*", false},
      {"midast", "*", false}, {"period", ".", false}, {"excl", "!", false},
      {"lsqb", "[", false}, {"lbrack", "[", false}, {"rsqb", "]", false}, {"rbrack", "]", false},
      {"lcub", "{", false}, {"lbrace", "{", false}, {"rcub", "}", false}, {"rbrace", "}", false},
      {"verbar", "|", false}, {"vert", "|", false}, {"VerticalLine", "|", false},
      {"dollar", "$", false}, {"percnt", "%", false}, {"plus", "+", false},
      {"lowbar", "_", false}, {"UnderBar", "_", false}, {"Hat", "^", false},
      {"commat", "@", false}};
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
      while (k < s.size() && (hex ? std::isxdigit(static_cast<unsigned char>(s[k])) : IsDigit(s[k]))) {
        if (v < 0x110000) v = v * (hex ? 16 : 10) + static_cast<std::uint32_t>(
            IsDigit(s[k]) ? s[k] - '0' : Lower(s[k]) - 'a' + 10);
        ++k;
      }
      if (k == j) {
        out += s[i++];
        continue;
      }
      if (k < s.size() && s[k] == ';') ++k;
      if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) v = 0xFFFD;
      AppendUTF8(out, v);
      i = k;
      continue;
    }
    bool done = false;
    for (const auto& e : kNamed) {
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

El ElemOf(std::string_view lname) {
  if (lname == "script") return El::kScript;
  if (lname == "style") return El::kStyle;
  if (lname == "textarea") return El::kTextarea;
  if (lname == "title") return El::kTitle;
  if (lname == "meta") return El::kMeta;
  if (lname == "svg") return El::kSvg;
  if (lname == "math") return El::kMath;
  // Raw text to their end tag (<noscript> as with scripting on, as in every browser that
  // could run a payload).
  if (lname == "xmp") return El::kXmp;
  if (lname == "iframe") return El::kIframe;
  if (lname == "noembed") return El::kNoembed;
  if (lname == "noframes") return El::kNoframes;
  if (lname == "noscript") return El::kNoscript;
  if (lname == "plaintext") return El::kPlaintext;
  return El::kNone;
}

std::string_view ElemName(El e) {
  switch (e) {
    case El::kScript:
    case El::kScriptData: return "script";
    case El::kStyle: return "style";
    case El::kTextarea: return "textarea";
    case El::kTitle: return "title";
    case El::kXmp: return "xmp";
    case El::kIframe: return "iframe";
    case El::kNoembed: return "noembed";
    case El::kNoframes: return "noframes";
    case El::kNoscript: return "noscript";
    case El::kPlaintext: return "plaintext";
    default: return "";
  }
}

// Elements whose content an HTML parser reads as text up to their end tag. Inside <svg> and
// <math> the same names are ordinary elements whose content is markup (tags and character
// references count), unless they stand in an integration point such as <svg><title>, where
// they are HTML again. Without the element stack the engine cannot tell which, so there it
// takes their content only when both readings agree (see St::kForeignRaw).
bool IsTextElem(El e) {
  switch (e) {
    case El::kScript: case El::kStyle: case El::kTextarea: case El::kTitle: case El::kXmp:
    case El::kIframe: case El::kNoembed: case El::kNoframes: case El::kNoscript:
    case El::kPlaintext:
      return true;
    default:
      return false;
  }
}

bool IsURLAttr(std::string_view n) {
  static const char* const kURLAttrs[] = {
      "action", "archive", "background", "cite", "classid", "codebase", "data", "dynsrc",
      "formaction", "href", "icon", "longdesc", "lowsrc", "manifest", "ping", "poster", "profile",
      "src", "usemap", "xmlns"};
  for (const char* a : kURLAttrs)
    if (n == a) return true;
  // Names that say they hold an address are treated as one, to err on the safe side.
  return n.find("src") != std::string_view::npos || n.find("uri") != std::string_view::npos ||
         n.find("url") != std::string_view::npos;
}

At AttrOf(std::string_view lname, Ctx& c) {
  std::string_view n = lname;
  if (StartsWith(n, "data-")) n.remove_prefix(5);
  if (StartsWith(n, "xmlns")) return At::kURL;
  if (std::size_t colon = n.find(':'); colon != std::string_view::npos) n.remove_prefix(colon + 1);
  if (c.el == El::kMeta) {
    if (n == "http-equiv") return At::kHttpEquiv;
    if (n == "content") return c.flag == kMetaOther ? At::kNone : At::kRefresh;
    if ((n == "name" || n == "property" || n == "itemprop" || n == "charset") && c.flag == 0)
      c.flag = kMetaOther;
  }
  if (StartsWith(n, "on")) return At::kScript;
  if (n == "style") return At::kStyle;
  if (n == "srcset" || n == "imagesrcset") return At::kSrcset;
  if (c.el == El::kScript && lname == "type") return At::kScriptType;
  if (IsURLAttr(n)) return At::kURL;
  // SVG animation writes these into other attributes (attributeName="href"): URLs.
  if (c.fg != Fg::kNone && (n == "to" || n == "from" || n == "values" || n == "by")) return At::kURL;
  return At::kNone;
}

// Script types whose content the browser runs or parses as JS/JSON.
bool IsJSType(std::string_view t) {
  std::string s = LowerStr(Trim(t.substr(0, t.find(';'))));
  static const char* const kTypes[] = {
      "", "module", "text/javascript", "application/javascript", "application/ecmascript",
      "text/ecmascript", "text/jscript", "text/livescript", "application/x-javascript",
      "application/x-ecmascript", "text/x-javascript", "text/x-ecmascript", "application/json",
      "application/ld+json", "importmap", "speculationrules", "text/javascript1.0",
      "text/javascript1.1", "text/javascript1.2", "text/javascript1.3", "text/javascript1.4",
      "text/javascript1.5"};
  for (const char* k : kTypes)
    if (s == k) return true;
  return false;
}

// Keywords after which a '/' starts a regular expression, not a division.
bool IsRegexpKeyword(std::string_view w) {
  static const char* const kWords[] = {"break",  "case",   "continue", "delete", "do",
                                       "else",   "finally", "in",      "instanceof",
                                       "return", "throw",  "try",      "typeof", "void",
                                       "new",    "yield",  "await",    "of"};
  for (const char* k : kWords)
    if (w == k) return true;
  return false;
}

// The context after a start tag's '>'. tag.sub says whether the tag ended in "/>".
Ctx ContentCtx(const Ctx& tag) {
  Ctx c;
  c.fg = tag.fg;
  c.fgDepth = tag.fgDepth;
  const bool selfClosing = tag.sub == 1;
  if (tag.el == El::kSvg || tag.el == El::kMath) {
    // "/>" ends a foreign element at once; in HTML it means nothing, but <svg/> and <math/>
    // are foreign elements themselves. Inside foreign content the count follows only the
    // opening element's name: an end tag of the other name closes no such element.
    Fg kind = tag.el == El::kSvg ? Fg::kSvg : Fg::kMath;
    if (selfClosing) return c;
    if (c.fg == Fg::kNone) {
      c.fg = kind;
      c.fgDepth = 1;
    } else if (c.fg == kind && c.fgDepth != kForeignStuck) {
      c.fgDepth = c.fgDepth >= 250 ? kForeignStuck : c.fgDepth + 1;
    }
    return c;
  }
  if (c.fg != Fg::kNone) {
    if (selfClosing || !IsTextElem(tag.el)) return c;
    c.st = St::kForeignRaw;
    c.el = tag.el;
    // <title> and <textarea>: an escaped value is text in either reading.
    c.sub = tag.el == El::kTitle || tag.el == El::kTextarea;
    return c;
  }
  switch (tag.el) {
    case El::kScript:
      if (tag.flag & kNonJSType) {
        c.st = St::kRCDATA;
        c.el = El::kScriptData;
      } else {
        c.st = St::kJS;
        c.el = El::kScript;
        c.sub = 2;
      }
      break;
    case El::kStyle:
      c.st = St::kCSS;
      c.el = El::kStyle;
      break;
    case El::kTextarea:
    case El::kTitle:
    case El::kXmp:
    case El::kIframe:
    case El::kNoembed:
    case El::kNoframes:
    case El::kNoscript:
    case El::kPlaintext:
      c.st = St::kRCDATA;
      c.el = tag.el;
      break;
    default:
      break;
  }
  return c;
}

Ctx ValueStart(Ctx c, Delim d) {
  c.delim = d;
  c.url = Url::kNone;
  c.js = Js::kRegexp;
  c.sub = 0;
  c.parens = c.kwParens = c.kwLast = 0;
  switch (c.attr) {
    case At::kScript: c.st = St::kJS; c.sub = 2; break;
    case At::kStyle: c.st = St::kCSS; break;
    case At::kURL: c.st = St::kURL; break;
    case At::kSrcset: c.st = St::kSrcset; break;
    case At::kRefresh: c.st = St::kRefresh; break;
    default: c.st = St::kAttr; break;
  }
  return c;
}

Ctx TagCtx(Ctx c) {
  c.st = St::kTag;
  c.delim = Delim::kNone;
  c.url = Url::kNone;
  c.js = Js::kRegexp;
  c.attr = At::kNone;
  c.sub = 0;
  c.parens = c.kwParens = c.kwLast = 0;
  return c;
}

// Finds "</name" followed by white space, '/' or '>' (or the end of the text).
std::size_t FindEndTag(std::string_view s, std::size_t from, std::string_view name) {
  for (std::size_t i = s.find("</", from); i != std::string_view::npos; i = s.find("</", i + 1)) {
    if (i + 2 + name.size() > s.size()) return std::string_view::npos;
    if (!base::ascii::EqualFold(s.substr(i + 2, name.size()), name)) continue;
    std::size_t k = i + 2 + name.size();
    if (k == s.size() || IsSpace(s[k]) || s[k] == '/' || s[k] == '>') return i;
  }
  return std::string_view::npos;
}

// Whether the text ends with what could become "</name" once more text follows.
bool EndsInPartialEndTag(std::string_view s, std::string_view name) {
  std::size_t lt = s.rfind("</");
  if (lt == std::string_view::npos) return false;
  std::string_view rest = s.substr(lt + 2);
  return rest.size() <= name.size() && base::ascii::EqualFold(rest, name.substr(0, rest.size()));
}

bool IsSchemeChar(char ch) { return IsAlpha(ch) || IsDigit(ch) || ch == '+' || ch == '-' || ch == '.'; }

// Moves the URL state over one byte of template text (character references decoded, in an
// attribute). Returns false when the byte is a ':' that could finish a scheme which values
// began: with `{{.a}}:x` no escaping of .a alone can keep "javascript" + ":x" out.
// Blanks keep the scheme open: tabs and line breaks vanish from URLs, and leading blanks are
// stripped, so they cannot be trusted to end it.
bool UpdateURLPart(Ctx& c, char ch) {
  const bool query = ch == '?' || ch == '#';
  switch (c.url) {
    case Url::kNone:
      if (IsSpace(ch)) return true;
      c.url = query ? Url::kQuery : IsAlpha(ch) ? Url::kSchemeText : Url::kPre;
      return true;
    case Url::kSchemeText:
    case Url::kOpen:
      if (IsSchemeChar(ch) || IsSpace(ch)) return true;
      if (ch == ':' && c.url == Url::kOpen) return false;
      c.url = query ? Url::kQuery : Url::kPre;
      return true;
    case Url::kUnknown:
      if (ch == ':') return false;
      if (query) c.url = Url::kQuery;
      return true;
    case Url::kPre:
      if (query) c.url = Url::kQuery;
      return true;
    case Url::kQuery:
      return true;
  }
  return true;
}
constexpr const char* kSchemeSplit =
    "a ':' in template text could finish a URL scheme that values began";

bool IsIdentPart(char ch) {
  return IsAlpha(ch) || IsDigit(ch) || ch == '_' || ch == '$' || ch == '\\' ||
         static_cast<unsigned char>(ch) >= 0x80;
}

class TextMachine {
 public:
  std::string error;

  // Moves `c` over literal text `s`, appending to `out` what is to be written.
  void Run(Ctx& c, std::string_view s, std::string& out) {
    std::size_t i = 0;
    std::size_t valStart = std::string_view::npos;  // value started in this text
    while (i < s.size() && error.empty()) {
      if (c.delim != Delim::kNone) {
        std::size_t end = c.delim == Delim::kDq   ? s.find('"', i)
                          : c.delim == Delim::kSq ? s.find('\'', i)
                                                  : s.find_first_of(" \t\n\f\r>", i);
        std::size_t stop = end == std::string_view::npos ? s.size() : end;
        std::string_view raw = s.substr(i, stop - i);
        if (c.delim == Delim::kSynth) {
          for (char ch : raw) {
            if (ch == '"') out += "&#34;";
            else out += ch;
          }
        } else {
          out.append(raw);
        }
        Inner(c, DecodeEntities(raw), nullptr);
        if (!error.empty()) return;
        if (end == std::string_view::npos) return;
        if (valStart != std::string_view::npos) {
          std::string v = DecodeEntities(s.substr(valStart, end - valStart));
          if (c.attr == At::kScriptType && !IsJSType(v)) c.flag |= kNonJSType;
          if (c.attr == At::kHttpEquiv) c.flag = base::ascii::EqualFold(Trim(v), "refresh") ? kMetaRefresh : kMetaOther;
        }
        valStart = std::string_view::npos;
        if (c.delim == Delim::kDq || c.delim == Delim::kSq) {
          out += s[end];
          i = end + 1;
        } else {
          if (c.delim == Delim::kSynth) out += '"';
          i = end;
        }
        c = TagCtx(c);
        continue;
      }
      switch (c.st) {
        case St::kText: {
          std::size_t lt = s.find('<', i);
          if (lt == std::string_view::npos) {
            out.append(s.substr(i));
            return;
          }
          out.append(s.substr(i, lt - i));
          i = lt;
          if (s.compare(i, 4, "<!--") == 0) {
            c.st = St::kHTMLCmt;
            i += 4;
            if (s.compare(i, 1, ">") == 0) {
              i += 1;
              c.st = St::kText;
            } else if (s.compare(i, 2, "->") == 0) {
              i += 2;
              c.st = St::kText;
            }
            break;
          }
          if (c.fg != Fg::kNone && s.compare(i, 2, "<!") == 0) {
            // A CDATA section is text there, while the engine would read tags in it.
            error = "a markup declaration or CDATA section inside <svg> or <math>";
            return;
          }
          std::size_t j = i + 1;
          bool endTag = j < s.size() && s[j] == '/';
          if (endTag) ++j;
          if (j >= s.size()) {
            error = "'<' right before an action or the end of a template makes an ambiguous tag";
            return;
          }
          if (!IsAlpha(s[j])) {
            out.append(s.substr(i, j - i));
            i = j;
            break;
          }
          std::size_t k = j;
          while (k < s.size() && !IsSpace(s[k]) && s[k] != '/' && s[k] != '>') ++k;
          out.append(s.substr(i, k - i));
          Ctx t;
          t.st = k == s.size() ? St::kTagName : St::kTag;
          t.fg = c.fg;
          t.fgDepth = c.fgDepth;
          El el = ElemOf(LowerStr(s.substr(j, k - j)));
          if (!endTag && el == El::kPlaintext) {
            error = "<plaintext> turns the rest of the page into text";
            return;
          }
          if (endTag && t.fg != Fg::kNone && t.fgDepth != kForeignStuck &&
              el == (t.fg == Fg::kSvg ? El::kSvg : El::kMath) && --t.fgDepth == 0) {
            t.fg = Fg::kNone;
          }
          t.el = endTag ? El::kNone : el;
          c = t;
          i = k;
          break;
        }
        case St::kTagName:
        case St::kAttrName:
          if (!IsSpace(s[i]) && s[i] != '/' && s[i] != '>' && (c.st == St::kTagName || s[i] != '=')) {
            error = std::string(c.st == St::kTagName ? "a tag name" : "an attribute name") +
                    " is split by an action";
            return;
          }
          c.st = c.st == St::kTagName ? St::kTag : St::kAfterName;
          break;
        case St::kTag: {
          char ch = s[i];
          if (IsSpace(ch) || ch == '/') {
            out += ch;
            ++i;
            c.sub = ch == '/';
          } else if (ch == '>') {
            out += ch;
            ++i;
            c = ContentCtx(c);
          } else {
            std::size_t k = i + 1;
            while (k < s.size() && !IsSpace(s[k]) && s[k] != '/' && s[k] != '>' && s[k] != '=') ++k;
            out.append(s.substr(i, k - i));
            c.attr = AttrOf(LowerStr(s.substr(i, k - i)), c);
            c.st = k == s.size() ? St::kAttrName : St::kAfterName;
            i = k;
          }
          break;
        }
        case St::kAfterName:
          if (IsSpace(s[i])) {
            out += s[i++];
          } else if (s[i] == '=') {
            out += s[i++];
            c.st = St::kBeforeValue;
          } else {
            c = TagCtx(c);
          }
          break;
        case St::kBeforeValue:
          if (IsSpace(s[i])) {
            out += s[i++];
          } else if (s[i] == '"' || s[i] == '\'') {
            c = ValueStart(c, s[i] == '"' ? Delim::kDq : Delim::kSq);
            out += s[i++];
            valStart = i;
          } else if (s[i] == '>') {
            c = TagCtx(c);
          } else {
            c = ValueStart(c, Delim::kSpace);
            valStart = i;
          }
          break;
        case St::kHTMLCmt: {
          std::size_t e = s.find("-->", i);
          if (e == std::string_view::npos) return;
          i = e + 3;
          c.st = St::kText;
          break;
        }
        default: {
          // Element content of <title>, <textarea>, <script>, <style>: up to its end tag.
          std::string_view name = ElemName(c.el);
          std::size_t e = FindEndTag(s, i, name);
          std::string_view body = s.substr(i, (e == std::string_view::npos ? s.size() : e) - i);
          if (e == std::string_view::npos && EndsInPartialEndTag(body, name)) {
            error = "an end tag is split by an action";
            return;
          }
          if (c.st == St::kForeignRaw) {
            // Read as markup in foreign content and as text in HTML: the template may only
            // hold what both read alike. Character references are decoded in <title> and
            // <textarea> either way.
            if (body.find('<') != std::string_view::npos ||
                (c.sub == 0 && body.find('&') != std::string_view::npos)) {
              error = "<" + std::string(name) + "> inside <svg> or <math> holds '<' or '&', which "
                      "browsers read as markup there";
              return;
            }
            out.append(body);
          } else if (c.st == St::kRCDATA) {
            out.append(body);
          } else {
            Inner(c, body, &out);
            if (!error.empty()) return;
          }
          if (e == std::string_view::npos) return;
          out.append(s.substr(e, 2 + name.size()));
          i = e + 2 + name.size();
          Ctx t;
          t.st = St::kTag;
          t.fg = c.fg;
          t.fgDepth = c.fgDepth;
          c = t;
          break;
        }
      }
    }
  }

  // URL, srcset, refresh, JS and CSS text. With `out` (element content) comments are
  // dropped and '<' inside JS strings is written as an escape so that no "<!--" or
  // "</script" can appear in the page; without it (attribute values) nothing is written.
  void Inner(Ctx& c, std::string_view s, std::string* out) {
    auto emit = [&](std::string_view x) {
      if (out) out->append(x);
    };
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n && error.empty()) {
      char ch = s[i];
      switch (c.st) {
        case St::kAttr:
          emit(s.substr(i));
          return;
        case St::kURL:
          if (!UpdateURLPart(c, ch)) {
            error = kSchemeSplit;
            return;
          }
          emit(s.substr(i, 1));
          ++i;
          break;
        case St::kSrcset:
          // 0: before a candidate; 1: in a URL the template began; 2: in a descriptor;
          // 4, 5: after an action, which may have ended anywhere in the list (a URL, a
          // descriptor, a new candidate), so every later action is escaped as a whole list;
          // in 4 a scheme an action began may still be open.
          if (c.sub == 0) {
            if (!IsSpace(ch) && ch != ',') {
              c.sub = 1;
              c.url = Url::kNone;
              UpdateURLPart(c, ch);
            }
          } else if (c.sub == 1) {
            if (IsSpace(ch)) c.sub = 2;
            else if (!UpdateURLPart(c, ch)) error = kSchemeSplit;
          } else if (c.sub == 2) {
            if (ch == ',') {
              c.sub = 0;
              c.url = Url::kNone;
            }
          } else if (c.sub == 4) {
            if (ch == ':') error = kSchemeSplit;
            else if (!IsSchemeChar(ch)) c.sub = 5;
          }
          emit(s.substr(i, 1));
          ++i;
          break;
        case St::kRefresh:
          RefreshChar(c, ch);
          emit(s.substr(i, 1));
          ++i;
          break;
        case St::kJS:
          i = JSExpr(c, s, i, out);
          break;
        case St::kJSDq:
        case St::kJSSq:
        case St::kJSTmpl:
        case St::kJSRegexp: {
          if (ch == '\\') {
            emit(s.substr(i, 2));
            i += 2;
            break;
          }
          if (ch == '<' && out) {
            out->append("\\u003C");
            ++i;
            break;
          }
          if (c.st == St::kJSRegexp) {
            if (ch == '[') c.sub = 1;
            else if (ch == ']') c.sub = 0;
            else if (ch == '/' && c.sub == 0) {
              c.st = St::kJS;
              c.js = Js::kDiv;
            }
          } else if (c.st == St::kJSTmpl && ch == '$' && i + 1 < n && s[i + 1] == '{') {
            error = "a JS template literal holds a substitution";
            return;
          } else if (ch == (c.st == St::kJSDq ? '"' : c.st == St::kJSSq ? '\'' : '`')) {
            c.st = St::kJS;
            c.js = Js::kDiv;
          }
          emit(s.substr(i, 1));
          ++i;
          break;
        }
        case St::kJSBlockCmt: {
          // sub: bit 0, the comment holds a line break; bit 1, it began at a line's start.
          // Either way "-->" right after it still opens a comment.
          std::size_t e = s.find("*/", i);
          std::string_view body = s.substr(i, (e == std::string_view::npos ? n : e) - i);
          if (body.find_first_of("\n\r") != std::string_view::npos ||
              body.find("\xE2\x80\xA8") != std::string_view::npos ||
              body.find("\xE2\x80\xA9") != std::string_view::npos)
            c.sub |= 1;
          if (e == std::string_view::npos) return;
          emit(c.sub & 1 ? "\n" : " ");
          c.sub = c.sub ? 1 : 0;
          c.st = St::kJS;
          i = e + 2;
          break;
        }
        case St::kJSLineCmt: {
          std::size_t e = s.find_first_of("\n\r", i);
          std::size_t u = s.find("\xE2\x80\xA8", i), v = s.find("\xE2\x80\xA9", i);
          e = std::min({e, u, v});
          if (e == std::string_view::npos) return;
          c.st = St::kJS;
          i = e;
          break;
        }
        case St::kCSS:
          if (ch == '"' || ch == '\'') {
            // A CSS string may be a URL (@import "...", image-set("...")), so its start is
            // followed like a URL's.
            c.st = ch == '"' ? St::kCSSDq : St::kCSSSq;
            c.url = Url::kNone;
          } else if (ch == '/' && i + 1 < n && s[i + 1] == '*') {
            c.st = St::kCSSBlockCmt;
            i += 2;
            break;
          } else if (ch == '\\') {
            emit(s.substr(i, 2));
            i += 2;
            break;
          } else if ((ch == 'u' || ch == 'U') && base::ascii::EqualFold(s.substr(i, 4), "url(") &&
                     (i == 0 || !IsIdentPart(s[i - 1]))) {
            emit(s.substr(i, 4));
            i += 4;
            while (i < n && IsSpace(s[i])) emit(s.substr(i++, 1));
            c.url = Url::kNone;
            if (i < n && (s[i] == '"' || s[i] == '\'')) {
              c.st = s[i] == '"' ? St::kCSSDqURL : St::kCSSSqURL;
              emit(s.substr(i++, 1));
            } else {
              c.st = St::kCSSURL;
            }
            break;
          }
          emit(s.substr(i, 1));
          ++i;
          break;
        case St::kCSSDq:
        case St::kCSSSq:
        case St::kCSSDqURL:
        case St::kCSSSqURL: {
          bool dq = c.st == St::kCSSDq || c.st == St::kCSSDqURL;
          if (ch == '\\') {
            // An escape may spell the ':' that finishes a scheme values began.
            if (c.url == Url::kOpen || c.url == Url::kUnknown) {
              error = kSchemeSplit;
              return;
            }
            if (c.url == Url::kNone || c.url == Url::kSchemeText) c.url = Url::kPre;
            emit(s.substr(i, 2));
            i += 2;
            break;
          }
          if (ch == (dq ? '"' : '\'') || ch == '\n') {
            c.st = St::kCSS;
            c.url = Url::kNone;
          } else if (!UpdateURLPart(c, ch)) {
            error = kSchemeSplit;
            return;
          }
          emit(s.substr(i, 1));
          ++i;
          break;
        }
        case St::kCSSURL:
          if (ch == ')') {
            c.st = St::kCSS;
            c.url = Url::kNone;
          } else if (ch == '\\' && (c.url == Url::kOpen || c.url == Url::kUnknown)) {
            error = kSchemeSplit;
            return;
          } else if (!UpdateURLPart(c, ch)) {
            error = kSchemeSplit;
            return;
          }
          emit(s.substr(i, 1));
          ++i;
          break;
        case St::kCSSBlockCmt: {
          std::size_t e = s.find("*/", i);
          if (e == std::string_view::npos) return;
          emit(" ");
          c.st = St::kCSS;
          i = e + 2;
          break;
        }
        default:
          error = "internal: unexpected state";
          return;
      }
    }
  }

 private:
  // <meta http-equiv=refresh content="5; url=...">: the delay, then the URL, which may be
  // introduced by "url=" and a quote.
  static void RefreshChar(Ctx& c, char ch) {
    switch (c.sub) {
      case 0:  // before the delay
        if (IsDigit(ch) || ch == '.') c.sub = 3;
        else if (!IsSpace(ch)) StartRefreshURL(c, ch);
        break;
      case 3:  // in the delay
        if (ch == ';' || ch == ',' || IsSpace(ch)) c.sub = 1;
        else if (!IsDigit(ch) && ch != '.') StartRefreshURL(c, ch);
        break;
      case 1:  // after the delay: white space, one separator, "url", '='
        if (IsSpace(ch) || ch == ';' || ch == ',') break;
        if (ch == 'u' || ch == 'U') c.sub = 4;
        else if (ch == '"' || ch == '\'') c.sub = 7;
        else StartRefreshURL(c, ch);
        break;
      case 4:
        if (ch == 'r' || ch == 'R') c.sub = 5;
        else StartRefreshURL(c, ch);
        break;
      case 5:
        if (ch == 'l' || ch == 'L') c.sub = 6;
        else StartRefreshURL(c, ch);
        break;
      case 6:
        if (ch == '=') c.sub = 7;
        else if (!IsSpace(ch)) StartRefreshURL(c, ch);
        break;
      case 7:  // after "url=": white space and a quote may come before the URL
        if (IsSpace(ch) || ch == '"' || ch == '\'') break;
        c.st = St::kURL;
        c.url = Url::kNone;
        UpdateURLPart(c, ch);
        break;
    }
  }
  static void StartRefreshURL(Ctx& c, char ch) {
    c.st = St::kURL;
    c.url = Url::kNone;
    UpdateURLPart(c, ch);
  }

  // One token of a JS expression; returns the index after it.
  //
  // Comments are taken where browsers take them in classic scripts and event handlers: "//",
  // "/*", "<!--" anywhere, "-->" at the start of a line (after blanks and comments only), and
  // "#!" at the very start of the script. The engine drops them from element content, so the
  // browser never sees them there; in attribute values it must agree with the browser about
  // where code resumes.
  //
  // Whether a '/' starts a regexp or a division depends on the token before it. After ')' it
  // depends on what the parens belong to: followed for if/while/for/with up to eight levels
  // deep. After '}' it depends on whether a block or an expression ended, which the engine
  // does not follow: a '/' there (or after a ')' it lost track of) refuses the template.
  std::size_t JSExpr(Ctx& c, std::string_view s, std::size_t i, std::string* out) {
    auto emit = [&](std::string_view x) {
      if (out) out->append(x);
    };
    const std::size_t n = s.size();
    char ch = s[i];
    char next = i + 1 < n ? s[i + 1] : '\0';
    if (IsSpace(ch) || ch == '\v') {
      emit(s.substr(i, 1));
      if (ch == '\n' || ch == '\r') c.sub = 1;
      else if (c.sub == 2) c.sub = 1;
      return i + 1;
    }
    if (s.compare(i, 3, "\xE2\x80\xA8") == 0 || s.compare(i, 3, "\xE2\x80\xA9") == 0) {
      emit(s.substr(i, 3));
      c.sub = 1;
      return i + 3;
    }
    const std::uint8_t lineStart = c.sub;
    const bool kwBefore = c.kwLast != 0;
    c.sub = 0;
    c.kwLast = 0;
    if ((lineStart == 2 && ch == '#' && next == '!') ||
        (lineStart != 0 && s.compare(i, 3, "-->") == 0)) {
      c.st = St::kJSLineCmt;
      return i + (ch == '#' ? 2 : 3);
    }
    switch (ch) {
      case '"':
        c.st = St::kJSDq;
        break;
      case '\'':
        c.st = St::kJSSq;
        break;
      case '`':
        c.st = St::kJSTmpl;
        break;
      case '/':
        if (next == '/') {
          c.st = St::kJSLineCmt;
          return i + 2;
        }
        if (next == '*') {
          c.st = St::kJSBlockCmt;
          c.sub = lineStart ? 2 : 0;
          return i + 2;
        }
        if (c.js == Js::kRegexp) {
          c.st = St::kJSRegexp;
          c.sub = 0;
        } else if (c.js == Js::kDiv) {
          c.js = Js::kRegexp;
        } else {
          error = "'/' could start a division or a regexp";
          return n;
        }
        break;
      case '<':
        if (s.compare(i, 4, "<!--") == 0) {
          c.st = St::kJSLineCmt;
          return i + 4;
        }
        c.js = Js::kRegexp;
        break;
      case '+':
      case '-':
        if (next == ch) {
          emit(s.substr(i, 2));
          c.js = Js::kDiv;
          return i + 2;
        }
        c.js = Js::kRegexp;
        break;
      case '(':
        if (c.parens != kParenLost) {
          if (kwBefore && c.parens < 8) c.kwParens |= static_cast<std::uint8_t>(1u << c.parens);
          if ((kwBefore && c.parens >= 8) || c.parens == 200) c.parens = kParenLost;
          else ++c.parens;
        }
        c.js = Js::kRegexp;
        break;
      case ')':
        if (c.parens == kParenLost || c.parens == 0) {
          c.js = Js::kUnknown;
        } else {
          --c.parens;
          bool kw = c.parens < 8 && (c.kwParens >> c.parens & 1);
          if (c.parens < 8) c.kwParens &= static_cast<std::uint8_t>(~(1u << c.parens));
          c.js = kw ? Js::kRegexp : Js::kDiv;
        }
        break;
      case ']':
        c.js = Js::kDiv;
        break;
      case '}':
        c.js = Js::kUnknown;
        break;
      default:
        if (IsIdentPart(ch) || (ch == '.' && IsDigit(next))) {
          bool number = IsDigit(ch) || ch == '.';
          std::size_t k = i;
          while (k < n && (IsIdentPart(s[k]) || (number && s[k] == '.')) &&
                 s.compare(k, 3, "\xE2\x80\xA8") != 0 && s.compare(k, 3, "\xE2\x80\xA9") != 0)
            ++k;
          std::string_view word = s.substr(i, k - i);
          emit(word);
          c.js = !number && IsRegexpKeyword(word) ? Js::kRegexp : Js::kDiv;
          c.kwLast = !number && (word == "if" || word == "while" || word == "for" || word == "with");
          return k;
        }
        c.js = Js::kRegexp;
        break;
    }
    emit(s.substr(i, 1));
    return i + 1;
  }
};

bool Join(const Ctx& a, const Ctx& b, Ctx& out) {
  if (a == b) {
    out = a;
    return true;
  }
  // A tag name that may still go on, joined with a finished one: the stricter of the two,
  // so that text after the branches cannot silently extend the name.
  if ((a.st == St::kTagName && b.st == St::kTag) || (a.st == St::kTag && b.st == St::kTagName)) {
    Ctx x = a, y = b;
    x.st = y.st = St::kTagName;
    if (x == y) {
      out = x;
      return true;
    }
  }
  Ctx x = a, y = b;
  x.url = y.url = Url::kNone;
  x.js = y.js = Js::kRegexp;
  // In JS code, where a comment may open: the branch that allows more comments wins, since
  // the engine then drops (or writes nothing into) text a browser might run.
  if (a.st == St::kJS) x.sub = y.sub = 0;
  if (!(x == y)) return false;
  out = a;
  if (a.st == St::kJS) out.sub = std::max(a.sub, b.sub);
  if (a.url != b.url) {
    // Nothing written, template scheme text, a value in the scheme: each is read more
    // strictly than the one before, so the strictest covers both branches.
    auto rank = [](Url u) { return u == Url::kNone ? 0 : u == Url::kSchemeText ? 1 : u == Url::kOpen ? 2 : -1; };
    int ra = rank(a.url), rb = rank(b.url);
    out.url = ra >= 0 && rb >= 0 ? (ra > rb ? a.url : b.url) : Url::kUnknown;
  }
  if (a.js != b.js) out.js = Js::kUnknown;
  return true;
}

class Analyzer {
 public:
  explicit Analyzer(EscapeState& st) : st_(st) {}

  CompiledEntry* Compile(const std::string& name, const Ctx& start, base::Error& err) {
    auto key = std::make_pair(name, start.Key());
    auto it = st_.entries.find(key);
    if (it != st_.entries.end()) {
      CompiledEntry* e = it->second.get();
      if (!e->done) {
        e->assumed = true;  // recursion: assume it ends where it started, checked below
      } else if (e->err) {
        err = e->err;
      }
      return e;
    }
    auto tit = st_.trees.find(name);
    if (tit == st_.trees.end()) {
      err = base::Error("htmltemplate: no such template \"" + name + "\"");
      return nullptr;
    }
    auto owned = std::make_unique<CompiledEntry>();
    CompiledEntry* e = owned.get();
    e->tmpl.name = name;
    e->start = e->end = start.Key();
    st_.entries.emplace(key, std::move(owned));
    created_.push_back(key);
    const Tree& tree = *tit->second;
    Ctx c = start;
    base::Error werr = Walk(tree, tree.root, c, e->tmpl.root);
    if (!werr && e->assumed && !(c == start))
      werr = base::Error("htmltemplate: " + name + ": recursive template ends in " +
                         StName(c.st) + ", not where it starts");
    e->done = true;
    e->end = c.Key();
    endCtx_[e] = c;
    e->err = werr;
    if (werr) err = werr;
    return e;
  }

  base::Error Top(std::string_view name, const Compiled*& out) {
    base::Error err;
    CompiledEntry* e = Compile(std::string(name), Ctx{}, err);
    if (err) {
      // What was escaped on the way may rest on an assumption that just failed: drop it, so
      // that no other page executes it.
      for (const auto& key : created_) st_.entries.erase(key);
      return err;
    }
    Ctx end = EndOf(e);
    if (end.st != St::kText)
      return base::Error("htmltemplate: " + std::string(name) + ": ends in " + StName(end.st) +
                         (end.st == St::kTag || end.st == St::kTagName ? " (an unclosed tag)" : ""));
    out = &e->tmpl;
    return {};
  }

 private:
  Ctx EndOf(CompiledEntry* e) {
    auto it = endCtx_.find(e);
    if (it != endCtx_.end()) return it->second;
    return Decode(e->end);
  }
  static Ctx Decode(const std::string& k) {
    Ctx c;
    if (k.size() == sizeof(Ctx)) std::memcpy(&c, k.data(), sizeof(Ctx));
    return c;
  }

  static base::Error Err(const Tree& t, int line, const std::string& msg) {
    return base::Error("htmltemplate: " + t.name + ":" + std::to_string(line) + ": " + msg);
  }

  static Node Shallow(const Node& n) {
    Node c;
    c.kind = n.kind;
    c.line = n.line;
    c.text = n.text;
    c.pipe = n.pipe;
    return c;
  }

  // The escapers of an action in context `c`, and the context after it.
  //
  // URLs: only the first action at a URL's start gets the full scheme filter (http, https,
  // mailto or relative). While an action may have left the scheme open (an empty value, or
  // "java"), every later action gets the continuation filter, which refuses any value whose
  // first ':' comes before a '/', '?' or '#': whatever came before it, no value can then
  // finish a scheme, nor can one be split over several values. A ':' in template text at
  // such a point refuses the template (see UpdateURLPart).
  bool ActionEsc(Ctx& c, Esc esc[3], std::string& why) {
    Esc a = c.delim == Delim::kNone    ? Esc::kNone
            : c.delim == Delim::kSpace ? Esc::kAttrUnquoted
                                       : Esc::kAttr;
    auto set = [&](Esc first) {
      esc[0] = first;
      esc[1] = a;
      if (first == Esc::kNone) {
        esc[0] = a;
        esc[1] = Esc::kNone;
      }
    };
    switch (c.st) {
      case St::kText: set(Esc::kHTML); return true;
      case St::kRCDATA: set(Esc::kRCDATA); return true;
      case St::kForeignRaw:
        if (c.sub == 1) {
          set(Esc::kRCDATA);
          return true;
        }
        why = std::string("an action stands in <") + std::string(ElemName(c.el)) +
              "> inside <svg> or <math>, which browsers read as markup there";
        return false;
      case St::kTagName:
      case St::kTag:
      case St::kAttrName:
      case St::kAfterName:
        why = "an action stands in a tag or attribute name";
        return false;
      case St::kBeforeValue:
        // The caller has written the opening quote.
        c = ValueStart(c, Delim::kSynth);
        return ActionEsc(c, esc, why);
      case St::kHTMLCmt:
      case St::kJSBlockCmt:
      case St::kJSLineCmt:
      case St::kCSSBlockCmt:
        esc[0] = Esc::kStrip;
        return true;
      case St::kAttr:
        if (c.attr == At::kHttpEquiv) c.flag = kMetaRefresh;
        set(Esc::kNone);
        return true;
      case St::kURL:
        switch (c.url) {
          case Url::kNone: set(Esc::kURLFilter); c.url = Url::kOpen; return true;
          case Url::kSchemeText:
          case Url::kOpen: set(Esc::kURLFilterCont); c.url = Url::kOpen; return true;
          case Url::kPre: set(Esc::kURLNormalize); return true;
          case Url::kQuery: set(Esc::kURLQuery); return true;
          case Url::kUnknown: why = "an action stands in an ambiguous URL context"; return false;
        }
        return false;
      case St::kSrcset:
        if (c.sub == 0) {
          set(Esc::kSrcset);
          c.sub = 4;
        } else if (c.sub == 4 || c.sub == 5) {
          set(Esc::kSrcsetCont);
          c.sub = 4;
        } else if (c.sub == 1) {
          switch (c.url) {
            case Url::kUnknown: why = "an action stands in an ambiguous URL context"; return false;
            case Url::kQuery: set(Esc::kURLQuery); break;
            case Url::kPre: set(Esc::kSrcsetURL); break;
            default: set(Esc::kSrcsetCont); c.sub = 4; break;
          }
        } else {
          set(Esc::kSrcsetDesc);
        }
        return true;
      case St::kRefresh:
        if (c.sub == 0 || c.sub == 3) {
          set(Esc::kURLQuery);
          c.sub = 3;
        } else {
          set(Esc::kURLFilter);
          c.st = St::kURL;
          c.url = Url::kOpen;
        }
        return true;
      case St::kJS:
        set(Esc::kJSVal);
        c.js = Js::kDiv;
        c.sub = 0;
        c.kwLast = 0;
        return true;
      case St::kJSDq:
      case St::kJSSq: set(Esc::kJSStr); return true;
      case St::kJSTmpl: why = "an action stands inside a JS template literal"; return false;
      case St::kJSRegexp: why = "an action stands inside a JS regexp"; return false;
      case St::kCSS: set(Esc::kCSSVal); return true;
      case St::kCSSDq:
      case St::kCSSSq:
        // A string may be a URL: filtered like one while its scheme is open, CSS-escaped
        // always. Branches that disagree get the continuation filter, which lets no scheme
        // through at all.
        switch (c.url) {
          case Url::kNone: set(Esc::kCSSStrURL); c.url = Url::kOpen; return true;
          case Url::kSchemeText:
          case Url::kOpen:
          case Url::kUnknown: set(Esc::kCSSStrURLCont); c.url = Url::kOpen; return true;
          default: set(Esc::kCSSStr); return true;
        }
      case St::kCSSURL:
      case St::kCSSDqURL:
      case St::kCSSSqURL:
        switch (c.url) {
          case Url::kUnknown: why = "an action stands in an ambiguous URL context"; return false;
          case Url::kNone: set(Esc::kCSSURL); c.url = Url::kOpen; return true;
          case Url::kSchemeText:
          case Url::kOpen: set(Esc::kCSSURLCont); c.url = Url::kOpen; return true;
          default: set(Esc::kCSSURLPart); return true;
        }
    }
    return false;
  }

  base::Error Walk(const Tree& t, const std::vector<Node>& in, Ctx& c, std::vector<Node>& out) {
    for (const Node& n : in) {
      switch (n.kind) {
        case Node::Kind::kText: {
          std::string o;
          TextMachine m;
          m.Run(c, n.text, o);
          if (!m.error.empty()) return Err(t, n.line, m.error);
          AppendText(out, std::move(o), n.line);
          break;
        }
        case Node::Kind::kAction: {
          Node a = Shallow(n);
          if (n.pipe->decl.empty()) {
            if (c.st == St::kBeforeValue) AppendText(out, "\"", n.line);
            std::string why;
            if (!ActionEsc(c, a.esc, why)) return Err(t, n.line, why);
          }
          out.push_back(std::move(a));
          break;
        }
        case Node::Kind::kIf:
        case Node::Kind::kWith: {
          Node a = Shallow(n);
          Ctx x = c, y = c;
          base::Error err = Walk(t, n.list, x, a.list);
          if (err) return err;
          err = Walk(t, n.elseList, y, a.elseList);
          if (err) return err;
          if (!Join(x, y, c))
            return Err(t, n.line, std::string("{{") + (n.kind == Node::Kind::kIf ? "if" : "with") +
                                      "}} branches end in different contexts: " + StName(x.st) +
                                      " and " + StName(y.st));
          out.push_back(std::move(a));
          break;
        }
        case Node::Kind::kRange: {
          Node a = Shallow(n);
          Ctx body = c;
          loops_.emplace_back();
          base::Error err = Walk(t, n.list, body, a.list);
          if (!err) {
            for (const Ctx& b : loops_.back())
              if (!Join(body, b, body)) err = Err(t, n.line, "{{break}} or {{continue}} ends in a different context");
          }
          loops_.pop_back();
          if (err) return err;
          Ctx joined;
          if (!Join(c, body, joined))
            return Err(t, n.line, std::string("{{range}} body ends in ") + StName(body.st) +
                                      ", not where it starts (" + StName(c.st) + ")");
          if (!(joined == c)) {
            // Later iterations start where earlier ones ended: escape again from the join.
            a.list.clear();
            Ctx again = joined;
            loops_.emplace_back();
            err = Walk(t, n.list, again, a.list);
            if (!err)
              for (const Ctx& b : loops_.back())
                if (!Join(again, b, again)) err = Err(t, n.line, "{{break}} or {{continue}} ends in a different context");
            loops_.pop_back();
            if (err) return err;
            Ctx j2;
            if (!Join(joined, again, j2) || !(j2 == joined))
              return Err(t, n.line, "{{range}} body ends in a different context on each iteration");
          }
          Ctx e = c;
          err = Walk(t, n.elseList, e, a.elseList);
          if (err) return err;
          if (!Join(joined, e, c))
            return Err(t, n.line, std::string("{{range}} and its {{else}} end in different contexts: ") +
                                      StName(joined.st) + " and " + StName(e.st));
          out.push_back(std::move(a));
          break;
        }
        case Node::Kind::kBreak:
        case Node::Kind::kContinue:
          if (!loops_.empty()) loops_.back().push_back(c);
          out.push_back(Shallow(n));
          break;
        case Node::Kind::kTemplate: {
          Node a = Shallow(n);
          base::Error err;
          CompiledEntry* e = Compile(n.text, c, err);
          if (!e && err)
            return Err(t, n.line, "no such template \"" + n.text + "\"");
          if (err) return err;
          a.callee = &e->tmpl;
          c = e->done ? EndOf(e) : c;
          out.push_back(std::move(a));
          break;
        }
      }
    }
    return {};
  }

  EscapeState& st_;
  std::vector<std::pair<std::string, std::string>> created_;
  std::vector<std::vector<Ctx>> loops_;
  std::map<const CompiledEntry*, Ctx> endCtx_;
};

}  // namespace

base::Error EscapeTop(EscapeState& st, std::string_view name, const Compiled*& out) {
  auto it = st.top.find(name);
  if (it != st.top.end()) {
    out = it->second.first;
    return it->second.second;
  }
  Analyzer a(st);
  const Compiled* c = nullptr;
  base::Error err = a.Top(name, c);
  st.top.emplace(std::string(name), std::make_pair(err ? nullptr : c, err));
  out = err ? nullptr : c;
  return err;
}

}  // namespace htmltemplate::detail
