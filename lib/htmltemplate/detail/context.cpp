// The context of the escaping analysis and its moves between tags, values and content.
#include "lib/htmltemplate/detail/context.h"

#include <algorithm>
#include <string>

#include "lib/base/ascii.h"

namespace htmltemplate::detail::escaping {

using base::ascii::Lower;

const char* StName(St s) {
  static const char* const names[] = {
      "HTML text",
      "a tag name",
      "a tag",
      "an attribute name",
      "after an attribute name",
      "before an attribute value",
      "an HTML comment",
      "RCDATA",
      "an attribute value",
      "a URL",
      "a srcset",
      "a refresh URL",
      "JS",
      "a JS string",
      "a JS string",
      "a JS template literal",
      "a JS regexp",
      "a JS comment",
      "a JS comment",
      "CSS",
      "a CSS string",
      "a CSS string",
      "a CSS url",
      "a CSS url",
      "a CSS url",
      "a CSS comment",
      "raw text inside <svg>, <math> or <select>",
      "a bogus comment (after \"<?\", \"<!\" or \"</\" and no letter)",
      "a tag after an attribute name only some branches write"};
  return names[static_cast<int>(s)];
}

std::string LowerStr(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = Lower(c);
  return r;
}
bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsHTMLSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsHTMLSpace(s.back())) s.remove_suffix(1);
  return s;
}

El ElemOf(std::string_view lname) {
  if (lname == "script") return El::kScript;
  if (lname == "style") return El::kStyle;
  if (lname == "textarea") return El::kTextarea;
  if (lname == "title") return El::kTitle;
  if (lname == "meta") return El::kMeta;
  if (lname == "svg") return El::kSvg;
  if (lname == "select") return El::kSelect;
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
    case El::kScriptData:
      return "script";
    case El::kStyle:
      return "style";
    case El::kTextarea:
      return "textarea";
    case El::kTitle:
      return "title";
    case El::kXmp:
      return "xmp";
    case El::kIframe:
      return "iframe";
    case El::kNoembed:
      return "noembed";
    case El::kNoframes:
      return "noframes";
    case El::kNoscript:
      return "noscript";
    case El::kPlaintext:
      return "plaintext";
    default:
      return "";
  }
}

// Elements whose content an HTML parser reads as text up to their end tag. Inside <svg> and
// <math> the same names are ordinary elements whose content is markup (tags and character
// references count), unless they stand in an integration point such as <svg><title>, where
// they are HTML again. Without the element stack the engine cannot tell which, so there it
// takes their content only when both readings agree (see St::kForeignRaw).
bool IsTextElem(El e) {
  switch (e) {
    case El::kScript:
    case El::kStyle:
    case El::kTextarea:
    case El::kTitle:
    case El::kXmp:
    case El::kIframe:
    case El::kNoembed:
    case El::kNoframes:
    case El::kNoscript:
    case El::kPlaintext:
      return true;
    default:
      return false;
  }
}

bool IsURLAttr(std::string_view n) {
  static const char* const k_url_attrs[] = {
      "action", "archive",    "background", "cite", "classid",  "codebase", "data",
      "dynsrc", "formaction", "href",       "icon", "longdesc", "lowsrc",   "manifest",
      "ping",   "poster",     "profile",    "src",  "usemap",   "xmlns"};
  for (const char* a : k_url_attrs)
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
    if (n == "http-equiv") {
      if (c.flag & kEquivSeen) return At::kNone;  // a duplicate: browsers ignore it
      c.flag |= kEquivSeen;
      return At::kHttpEquiv;
    }
    if (n == "content") {
      if ((c.flag & kMetaKind) != kMetaOther) return At::kRefresh;
      c.flag |= kContentOther;
      return At::kNone;
    }
    if ((n == "name" || n == "property" || n == "itemprop" || n == "charset") &&
        (c.flag & kMetaKind) == 0)
      c.flag |= kMetaOther;
  }
  if (lname == "srcdoc" && c.el == El::kIframe) return At::kSrcdoc;
  if (StartsWith(n, "on")) return At::kScript;
  if (n == "style") return At::kStyle;
  if (n == "srcset" || n == "imagesrcset") return At::kSrcset;
  if (c.el == El::kScript && lname == "type") {
    // Of duplicate attributes browsers keep the first: a later type decides nothing.
    if (c.flag & kTypeSeen) return At::kNone;
    c.flag |= kTypeSeen;
    return At::kScriptType;
  }
  if (IsURLAttr(n)) return At::kURL;
  // SVG animation writes these into other attributes (attributeName="href"): URLs.
  // values holds several, separated by ';'.
  if (c.fg != Fg::kNone && n == "values") return At::kURLList;
  if (c.fg != Fg::kNone && (n == "to" || n == "from" || n == "by")) return At::kURL;
  return At::kNone;
}

namespace {

// The length of the white space at s[i] that some browser strips from around a script's
// type: HTML's spaces, VT, and the Unicode white space (U+0085, U+00A0, U+1680,
// U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000, U+FEFF); 0 for anything else.
// Taking more for white space than a browser does only makes more blocks scripts, the
// stricter reading.
std::size_t TypeSpaceAt(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  if (IsHTMLSpace(s[i]) || s[i] == '\v' || s[i] == '\0') return 1;
  // JavaScript's Unicode white space, and the line terminators it lists apart.
  if (const std::size_t n = JSSpaceAt(s, i); n != 0) return n;
  if (i + 1 < s.size() && b(i) == 0xC2 && b(i + 1) == 0x85) return 2;
  if (i + 2 < s.size() && b(i) == 0xE2 && b(i + 1) == 0x80 &&
      (b(i + 2) == 0xA8 || b(i + 2) == 0xA9))
    return 3;
  return 0;
}

std::string_view TrimTypeSpace(std::string_view s) {
  for (std::size_t n; !s.empty() && (n = TypeSpaceAt(s, 0)) != 0;) s.remove_prefix(n);
  for (bool more = true; more && !s.empty();) {
    more = false;
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      if (TypeSpaceAt(s, s.size() - n) == n) {
        s.remove_suffix(n);
        more = true;
        break;
      }
    }
  }
  return s;
}

}  // namespace

std::uint8_t ScriptTypeFlags(std::string_view t) {
  if (!IsJSType(t)) return kNonJSType;
  std::string s = LowerStr(TrimTypeSpace(t));
  if (s == "module") return kModule;
  if (s == "importmap") return kImportMap;
  return 0;
}

// Script types whose content the browser runs or parses as JS/JSON. White space around the
// type is trimmed as widely as any browser trims it.
bool IsJSType(std::string_view t) {
  std::string s = LowerStr(TrimTypeSpace(t.substr(0, t.find(';'))));
  static const char* const k_types[] = {"",
                                        "module",
                                        "text/javascript",
                                        "application/javascript",
                                        "application/ecmascript",
                                        "text/ecmascript",
                                        "text/jscript",
                                        "text/livescript",
                                        "application/x-javascript",
                                        "application/x-ecmascript",
                                        "text/x-javascript",
                                        "text/x-ecmascript",
                                        "application/json",
                                        "application/ld+json",
                                        "importmap",
                                        "speculationrules",
                                        "text/javascript1.0",
                                        "text/javascript1.1",
                                        "text/javascript1.2",
                                        "text/javascript1.3",
                                        "text/javascript1.4",
                                        "text/javascript1.5"};
  for (const char* k : k_types)
    if (s == k) return true;
  return false;
}

// Keywords after which a '/' starts a regular expression, not a division.
bool IsRegexpKeyword(std::string_view w) {
  static const char* const k_words[] = {
      "break",  "case",  "continue", "delete", "do",   "else", "finally", "in",     "instanceof",
      "return", "throw", "try",      "typeof", "void", "new",  "extends", "default"};
  for (const char* k : k_words)
    if (w == k) return true;
  return false;
}

// Words that are keywords only in some code: `await` in modules and async functions, `yield`
// in generators and strict code, `of` only inside for (...). Elsewhere they are plain names,
// and a '/' after them is a division.
bool IsContextualKeyword(std::string_view w) { return w == "await" || w == "yield" || w == "of"; }

// The context after a start tag's '>'. tag.tag_slash says whether the tag ended in "/>".
Ctx ContentCtx(const Ctx& tag) {
  Ctx c;
  c.fg = tag.fg;
  c.fg_depth = tag.fg_depth;
  c.noscript = tag.noscript;
  const bool self_closing = tag.tag_slash;
  if (tag.el == El::kSelect && c.fg == Fg::kNone) {
    c.fg = Fg::kSelect;  // no nesting: a <select> start tag inside one ends it
    c.fg_depth = 1;
    return c;
  }
  if (tag.el == El::kSvg || tag.el == El::kMath) {
    // "/>" ends a foreign element at once; in HTML it means nothing, but <svg/> and <math/>
    // are foreign elements themselves. Inside foreign content the count follows only the
    // opening element's name: an end tag of the other name closes no such element.
    Fg kind = tag.el == El::kSvg ? Fg::kSvg : Fg::kMath;
    if (self_closing) return c;
    if (c.fg == Fg::kNone) {
      c.fg = kind;
      c.fg_depth = 1;
    } else if (c.fg == kind && c.fg_depth != kForeignStuck) {
      c.fg_depth = c.fg_depth >= 250 ? kForeignStuck : c.fg_depth + 1;
    }
    return c;
  }
  if (c.fg != Fg::kNone) {
    if (self_closing || !IsTextElem(tag.el)) return c;
    // Both readings of <select> take <script> as a script.
    if (c.fg == Fg::kSelect && tag.el == El::kScript && !(tag.flag & kNonJSType)) {
      c.st = St::kJS;
      c.el = El::kScript;
      c.js_at = JsAt::kScriptStart;
      c.flag = static_cast<std::uint8_t>(tag.flag & (kModule | kImportMap));
      return c;
    }
    c.st = St::kForeignRaw;
    c.el = tag.el;
    // <title> and <textarea>: an escaped value is text in either reading.
    c.foreign_text = tag.el == El::kTitle || tag.el == El::kTextarea;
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
        c.js_at = JsAt::kScriptStart;
        c.flag = static_cast<std::uint8_t>(tag.flag & (kModule | kImportMap));
      }
      break;
    case El::kStyle:
      c.st = St::kCSS;
      c.el = El::kStyle;
      break;
    case El::kNoscript:
      // Markup with scripting off, text with it on: read as markup (values escaped for
      // where they land there, which also keeps them inert as text), its end tag checked
      // to stand where both readings find it (TextMachine::Run).
      c.noscript = 1;
      break;
    case El::kTextarea:
    case El::kTitle:
    case El::kXmp:
    case El::kIframe:
    case El::kNoembed:
    case El::kNoframes:
    case El::kPlaintext:
      c.st = St::kRCDATA;
      c.el = tag.el;
      break;
    default:
      break;
  }
  return c;
}

void ClearPositions(Ctx& c) {
  c.tag_slash = c.after_blank = c.foreign_text = c.re_class = c.cmt_break = false;
  c.js_at = JsAt::kMid;
  c.srcset = SrcsetAt::kBefore;
  c.refresh = RefreshAt::kBeforeDelay;
}

// Forgets what JS code before kept: parens, keywords, template literals.
void ResetJS(Ctx& c) {
  c.parens = c.kw_parens = 0;
  c.kw_last = JsLast::kOther;
  c.tmpl_n = c.braces = 0;
  for (std::uint8_t& b : c.tmpl_at) b = 0;
}

Ctx ValueStart(Ctx c, Delim d) {
  c.delim = d;
  c.url = Url::kNone;
  c.js = Js::kRegexp;
  ClearPositions(c);
  ResetJS(c);
  c.scheme = c.nest = 0;
  switch (c.attr) {
    case At::kSrcdoc: {
      // A document of its own: it starts as a page does, the value's delimiter kept aside.
      Ctx d;
      d.doc = c.delim;
      d.doc_fg = c.fg;
      d.doc_fg_depth = c.fg_depth;
      d.doc_noscript = c.noscript;
      return d;
    }
    case At::kScript:
      c.st = St::kJS;
      c.js_at = JsAt::kScriptStart;
      break;
    case At::kStyle:
      c.st = St::kCSS;
      break;
    case At::kURL:
    case At::kURLList:
      c.st = St::kURL;
      break;
    case At::kSrcset:
      c.st = St::kSrcset;
      break;
    case At::kRefresh:
      c.st = St::kRefresh;
      break;
    default:
      c.st = St::kAttr;
      break;
  }
  return c;
}

Ctx TagCtx(Ctx c) {
  c.st = St::kBeforeAttrName;
  c.delim = Delim::kNone;
  c.url = Url::kNone;
  c.js = Js::kRegexp;
  c.attr = At::kNone;
  ClearPositions(c);
  ResetJS(c);
  c.scheme = c.nest = 0;
  return c;
}

// Finds "</name" followed by white space, '/' or '>'. At the text's end it is no end tag yet:
// what follows ("</scriptx") may make it text (EndsInPartialEndTag tells).
std::size_t FindEndTag(std::string_view s, std::size_t from, std::string_view name) {
  for (std::size_t i = s.find("</", from); i != std::string_view::npos; i = s.find("</", i + 1)) {
    if (i + 2 + name.size() > s.size()) return std::string_view::npos;
    if (!base::ascii::EqualFold(s.substr(i + 2, name.size()), name)) continue;
    std::size_t k = i + 2 + name.size();
    if (k < s.size() && (IsHTMLSpace(s[k]) || s[k] == '/' || s[k] == '>')) return i;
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

bool IsSchemeChar(char ch) {
  return IsAlpha(ch) || IsDigit(ch) || ch == '+' || ch == '-' || ch == '.';
}

namespace {
// The schemes that decide more than where a URL goes, by their bit in a SchemeStep state.
constexpr std::string_view kSchemes[] = {"javascript", "data", "vbscript"};
constexpr std::uint8_t kSchemeDead = 0x80, kSchemeLen = 0x0F;
}  // namespace

// State: the number of bytes seen (low four bits) and which of kSchemes still match (bits
// 4-6); kSchemeDead once none can.
std::uint8_t SchemeStep(std::uint8_t state, char ch) {
  if (state & kSchemeDead) return state;
  if (state == 0) state = 0x70;
  std::size_t len = state & kSchemeLen;
  std::uint8_t mask = 0;
  for (std::size_t k = 0; k < 3; ++k) {
    std::uint8_t bit = static_cast<std::uint8_t>(0x10u << k);
    if ((state & bit) && len < kSchemes[k].size() && kSchemes[k][len] == Lower(ch)) mask |= bit;
  }
  if (mask == 0) return kSchemeDead;
  return static_cast<std::uint8_t>(mask | (len + 1));
}

Scheme SchemeOf(std::uint8_t state) {
  if (state & kSchemeDead) return Scheme::kOther;
  std::size_t len = state & kSchemeLen;
  for (std::size_t k = 0; k < 3; ++k)
    if ((state & (0x10u << k)) && kSchemes[k].size() == len) return static_cast<Scheme>(k + 1);
  return Scheme::kOther;
}

// Moves the URL state over one byte of template text (character references decoded, in an
// attribute). Returns false when the byte is a ':' that could finish a scheme which values
// began: with `{{.a}}:x` no escaping of .a alone can keep "javascript" + ":x" out.
// Blanks keep the scheme open: tabs and line breaks vanish from URLs, and leading blanks are
// stripped, so they cannot be trusted to end it.
bool UpdateURLPart(Ctx& c, char ch) {
  const bool query = ch == '?' || ch == '#';
  switch (c.url) {
    case Url::kNone:
      // The URL parser strips C0 controls and spaces from the start.
      if (static_cast<unsigned char>(ch) <= 0x20) return true;
      c.url = query ? Url::kQuery : IsAlpha(ch) ? Url::kSchemeText : Url::kPre;
      return true;
    case Url::kSchemeText:
    case Url::kOpen:
      if (IsSchemeChar(ch) || IsHTMLSpace(ch)) return true;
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

std::size_t JSSpaceAt(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  if (i + 1 < s.size() && b(i) == 0xC2 && b(i + 1) == 0xA0) return 2;
  if (i + 2 >= s.size()) return 0;
  unsigned x = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
  if (x == 0xE19A80 || (x >= 0xE28080 && x <= 0xE2808A) || x == 0xE280AF || x == 0xE2819F ||
      x == 0xE38080 || x == 0xEFBBBF)
    return 3;
  return 0;
}

bool IsIdentPart(char ch) {
  return IsAlpha(ch) || IsDigit(ch) || ch == '_' || ch == '$' || ch == '\\' ||
         static_cast<unsigned char>(ch) >= 0x80;
}

namespace {

const char* ElName(El e) {
  static const char* const names[] = {"no element", "<script>",   "<script> (not JS)",
                                      "<style>",    "<textarea>", "<title>",
                                      "<meta>",     "<svg>",      "<math>",
                                      "<xmp>",      "<iframe>",   "<noembed>",
                                      "<noframes>", "<noscript>", "<plaintext>",
                                      "<select>"};
  return names[static_cast<int>(e)];
}

const char* FgName(Fg f) {
  static const char* const names[] = {"none", "<svg>", "<math>", "<select>"};
  return names[static_cast<int>(f)];
}

const char* AtName(At a) {
  static const char* const names[] = {"plain",    "event handler", "script type", "style",
                                      "URL",      "srcset",        "http-equiv",  "refresh",
                                      "URL list", "srcdoc"};
  return names[static_cast<int>(a)];
}

const char* DelimName(Delim d) {
  static const char* const names[] = {"none", "double quote", "single quote", "unquoted",
                                      "unquoted, written quoted"};
  return names[static_cast<int>(d)];
}

const char* JsName(Js j) {
  static const char* const names[] = {"a regexp may follow", "a division may follow",
                                      "either may follow"};
  return names[static_cast<int>(j)];
}

}  // namespace

std::string Difference(const Ctx& a, const Ctx& b) {
  const std::string st = StName(a.st);
  if (a.st != b.st) return st + " and " + StName(b.st);
  auto pair = [](const char* what, const char* x, const char* y) {
    return std::string(what) + " (" + x + " and " + y + ")";
  };
  std::string part;
  if (a.fg != b.fg || a.fg_depth != b.fg_depth)
    part = a.fg != b.fg ? pair("foreign content", FgName(a.fg), FgName(b.fg))
                        : std::string("how deep the foreign element nests");
  else if (a.noscript != b.noscript)
    part = pair("<noscript>", a.noscript ? "inside" : "outside", b.noscript ? "inside" : "outside");
  else if (a.el != b.el)
    part = pair("element", ElName(a.el), ElName(b.el));
  else if (a.attr != b.attr)
    part = pair("attribute", AtName(a.attr), AtName(b.attr));
  else if (a.delim != b.delim)
    part = pair("quote", DelimName(a.delim), DelimName(b.delim));
  else if (a.doc != b.doc || a.doc_fg != b.doc_fg || a.doc_noscript != b.doc_noscript)
    part = "the document around a srcdoc";
  else if (a.js != b.js)
    part = pair("JS state", JsName(a.js), JsName(b.js));
  else if (a.parens != b.parens || a.kw_parens != b.kw_parens || a.tmpl_n != b.tmpl_n ||
           a.braces != b.braces)
    part = "JS nesting (parens, braces or template literal substitutions)";
  else if (a.url != b.url || a.scheme != b.scheme || a.nest != b.nest)
    part = "the part of the URL";
  else
    part = "what the tag or state has seen (type, http-equiv, position)";
  return st + " in both, differing in " + part;
}

namespace {

// Within a tag, where an attribute name may or may not have been written: {{if .c}} checked{{end}}.
bool InTagOrName(St s) {
  return s == St::kBeforeAttrName || s == St::kAttrName || s == St::kAfterAttrName ||
         s == St::kAfterCondAttr;
}

// Branches that end in one tag, some of them after an attribute name: what follows may only
// go on as it would in each (kAfterCondAttr).
bool JoinCondAttr(const Ctx& a, const Ctx& b, Ctx& out) {
  if (!InTagOrName(a.st) || !InTagOrName(b.st)) return false;
  // After a '/' a '>' would close the element at once (in foreign content): no join.
  if ((a.st == St::kBeforeAttrName && a.tag_slash) || (b.st == St::kBeforeAttrName && b.tag_slash))
    return false;
  Ctx x = a, y = b;
  x.st = y.st = St::kAfterCondAttr;
  x.attr = y.attr = At::kNone;
  ClearPositions(x);
  ClearPositions(y);
  if (!(x == y)) return false;
  // Right after a name (or where a join already is) nothing but white space, '/' or '>'.
  auto at_name = [](const Ctx& c) {
    return c.st == St::kAttrName || (c.st == St::kAfterCondAttr && !c.after_blank);
  };
  out = x;
  out.after_blank = !(at_name(a) || at_name(b));
  return true;
}

}  // namespace

bool Join(const Ctx& a, const Ctx& b, Ctx& out) {
  if (a == b) {
    out = a;
    return true;
  }
  // A tag name that may still go on, joined with a finished one: the stricter of the two,
  // so that text after the branches cannot silently extend the name.
  if ((a.st == St::kTagName && b.st == St::kBeforeAttrName) ||
      (a.st == St::kBeforeAttrName && b.st == St::kTagName)) {
    Ctx x = a, y = b;
    x.st = y.st = St::kTagName;
    if (x == y) {
      out = x;
      return true;
    }
  }
  if (JoinCondAttr(a, b, out)) return true;
  Ctx x = a, y = b;
  x.url = y.url = Url::kNone;
  x.js = y.js = Js::kRegexp;
  x.scheme = y.scheme = 0;
  // In JS code, where a comment may open: the branch that allows more comments wins, since
  // the engine then drops (or writes nothing into) text a browser might run.
  if (a.st == St::kJS) x.js_at = y.js_at = JsAt::kMid;
  if (!(x == y)) return false;
  out = a;
  if (a.st == St::kJS) out.js_at = std::max(a.js_at, b.js_at);
  if (a.url != b.url) {
    // Nothing written, template scheme text, a value in the scheme: each is read more
    // strictly than the one before, so the strictest covers both branches.
    auto rank = [](Url u) {
      return u == Url::kNone ? 0 : u == Url::kSchemeText ? 1 : u == Url::kOpen ? 2 : -1;
    };
    int ra = rank(a.url), rb = rank(b.url);
    out.url = ra >= 0 && rb >= 0 ? (ra > rb ? a.url : b.url) : Url::kUnknown;
  }
  // The scheme the text spells matters only while the text alone writes it: branches that
  // spell different ones leave it as open as a value would.
  out.scheme = out.url == Url::kSchemeText ? a.scheme : 0;
  if (out.url == Url::kSchemeText && a.scheme != b.scheme) out.url = Url::kOpen;
  if (a.js != b.js) out.js = Js::kUnknown;
  return true;
}

}  // namespace htmltemplate::detail::escaping
