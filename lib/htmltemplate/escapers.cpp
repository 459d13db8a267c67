// The value escapers, one per escaping context: HTML text and attribute values, URLs and their
// parts, srcset lists, JS values and strings, CSS values and strings. Each works byte by byte
// through a table where it can, in slices, so that a byte needing no escaping costs a store.
#include "lib/htmltemplate/detail/escapers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>

#include "lib/base/time.h"
#include "lib/htmltemplate/detail/chars.h"
#include "lib/htmltemplate/detail/print.h"
#include "lib/htmltemplate/text.h"

namespace htmltemplate::detail {
namespace {

// A replacement, padded so that it is copied with one fixed-size store.
struct Repl {
  char bytes[8] = {};
  std::uint8_t len = 0;
};

constexpr Repl MakeRepl(std::string_view s) {
  Repl r;
  for (std::size_t i = 0; i < s.size(); ++i) r.bytes[i] = s[i];
  r.len = static_cast<std::uint8_t>(s.size());
  return r;
}

constexpr Repl kHTMLRepl[] = {
    MakeRepl(""),      MakeRepl("&amp;"), MakeRepl("&lt;"),         MakeRepl("&gt;"),
    MakeRepl("&#34;"), MakeRepl("&#39;"), MakeRepl("\xEF\xBF\xBD"), MakeRepl("&#9;"),
    MakeRepl("&#10;"), MakeRepl("&#12;"), MakeRepl("&#13;"),        MakeRepl("&#32;"),
    MakeRepl("&#61;"), MakeRepl("&#96;")};
// Longest replacement: what one input byte may grow to.
constexpr std::size_t kMaxGrowth = 5;
// Input is escaped in slices of this many bytes, so that the room asked for stays small.
constexpr std::size_t kSlice = 1024;
constexpr std::size_t SliceRoom(std::size_t n) { return n * kMaxGrowth + sizeof(Repl::bytes); }

// Per byte: 0 = copy, otherwise index into kHTMLRepl.
struct Table {
  std::uint8_t code[256] = {};
  constexpr void Set(char c, std::uint8_t v) { code[static_cast<unsigned char>(c)] = v; }
};

constexpr Table MakeHTMLTable(bool unquoted, bool amp) {
  Table t;
  if (amp) t.Set('&', 1);
  t.Set('<', 2);
  t.Set('>', 3);
  t.Set('"', 4);
  t.Set('\'', 5);
  t.Set('\0', 6);
  if (unquoted) {
    t.Set('\t', 7);
    t.Set('\n', 8);
    t.Set('\f', 9);
    t.Set('\r', 10);
    t.Set(' ', 11);
    t.Set('=', 12);
    t.Set('`', 13);
  }
  return t;
}

constexpr Table kHTMLTable = MakeHTMLTable(false, true);
constexpr Table kHTMLNormTable = MakeHTMLTable(false, false);
constexpr Table kUnquotedTable = MakeHTMLTable(true, true);
constexpr Table kUnquotedNormTable = MakeHTMLTable(true, false);
constexpr Table kCopyTable = {};  // nothing replaced

// Writes byte c, or its replacement under `t`, at w; returns the new end.
inline char* PutEscaped(char* w, unsigned char c, const Table& t) {
  std::uint8_t code = t.code[c];
  if (code == 0) {
    *w = static_cast<char>(c);
    return w + 1;
  }
  std::memcpy(w, kHTMLRepl[code].bytes, sizeof(Repl::bytes));
  return w + kHTMLRepl[code].len;
}

// True when none of the 8 bytes at p needs replacing under `t`.
inline bool CleanEight(const unsigned char* p, const Table& t) {
  return (t.code[p[0]] | t.code[p[1]] | t.code[p[2]] | t.code[p[3]] | t.code[p[4]] | t.code[p[5]] |
          t.code[p[6]] | t.code[p[7]]) == 0;
}

template <class D>
void EscapeTable(std::string_view s, const Table& t, D& d) {
  while (!s.empty()) {
    std::size_t n = std::min(s.size(), kSlice);
    char* w = d.Room(SliceRoom(n));
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const unsigned char* const end = p + n;
    // Text is mostly bytes that stay: eight of them are checked together and copied at once.
    while (p < end) {
      while (end - p >= 8 && CleanEight(p, t)) {
        std::memcpy(w, p, 8);
        w += 8;
        p += 8;
      }
      const unsigned char* const stop = std::min(end, p + 8);
      while (p < stop) w = PutEscaped(w, *p++, t);
    }
    d.Commit(w);
    s.remove_prefix(n);
  }
}

// The bytes a URL escaper leaves as they are; every other byte becomes %XX.
struct ByteSet {
  bool has[256] = {};
};

// Unreserved and reserved characters, less `drop`; or only the unreserved ones.
constexpr ByteSet MakeURLKeep(bool reserved, std::string_view drop) {
  ByteSet s;
  for (int c = 0; c < 128; ++c) s.has[c] = IsURLUnreserved(static_cast<char>(c));
  if (reserved)
    for (char c : std::string_view("!#$&'()*+,/:;=?@[]"))
      s.has[static_cast<unsigned char>(c)] = true;
  for (char c : drop) s.has[static_cast<unsigned char>(c)] = false;
  return s;
}

// What a URL escaper leaves, by the part of a URL it escapes.
enum class URLPart : std::uint8_t { kPath, kSrcsetPath, kCSSPath, kQuery, kListPath };
constexpr ByteSet kURLKeep[] = {
    MakeURLKeep(true, ""),    MakeURLKeep(true, ","),  // commas separate srcset candidates
    MakeURLKeep(true, "'()"),                          // would end a CSS url(...)
    MakeURLKeep(false, ""),  // query and fragment: only unreserved bytes stay
    MakeURLKeep(true, ";"),  // semicolons separate the URLs of an animation's values
};
constexpr int kURLParts = 5;

// The escapers of the attribute values a URL may stand in, by AttrAfter.
constexpr const Table* kAttrTables[] = {&kCopyTable, &kHTMLTable, &kUnquotedTable};

// A URL escaper merged with the attribute escaper after it, so that each byte costs one
// look-up: 0 = copy, kPct = %XX, otherwise the index of its replacement in kHTMLRepl.
constexpr std::uint8_t kPct = 0xFF;
constexpr Table MergeURL(const ByteSet& keep, const Table& attr) {
  Table t;
  for (int c = 0; c < 256; ++c) t.code[c] = keep.has[c] ? attr.code[c] : kPct;
  return t;
}
struct URLTables {
  Table by[kURLParts][3];  // [URLPart][AttrAfter]
};
constexpr URLTables MakeURLTables() {
  URLTables r;
  for (int part = 0; part < kURLParts; ++part)
    for (int attr = 0; attr < 3; ++attr)
      r.by[part][attr] = MergeURL(kURLKeep[part], *kAttrTables[attr]);
  return r;
}
constexpr URLTables kURLTables = MakeURLTables();

// Percent-encodes every byte the URL part does not keep and attribute-escapes the kept ones
// (the two fused, so that the URL is not built in between). An existing %XX escape stays,
// except in a query or fragment, where '%' itself is encoded.
template <class D>
void URLEncode(std::string_view s, URLPart part, AttrAfter attr, D& d) {
  const Table& t = kURLTables.by[static_cast<int>(part)][static_cast<int>(attr)];
  const bool escapes = part != URLPart::kQuery;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t end = std::min(s.size(), i + kSlice);
    char* w = d.Room(SliceRoom(end - i));
    for (; i < end; ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      std::uint8_t code = t.code[c];
      if (code == 0) {
        *w++ = static_cast<char>(c);
      } else if (code != kPct) {
        std::memcpy(w, kHTMLRepl[code].bytes, sizeof(Repl::bytes));
        w += kHTMLRepl[code].len;
      } else if (escapes && c == '%' && i + 2 < s.size() && IsHexDigit(s[i + 1]) &&
                 IsHexDigit(s[i + 2])) {
        *w++ = '%';  // no attribute escaper touches '%'
      } else {
        w[0] = '%';
        w[1] = kHexUpper[c >> 4];
        w[2] = kHexUpper[c & 15];
        w += 3;
      }
    }
    d.Commit(w);
  }
}

constexpr std::string_view kURLMarker = "about:invalid#blocked";
// In place of a refused value that may continue a URL: whatever stands before it, it cannot
// complete a scheme.
constexpr std::string_view kURLMarkerCont = "#blocked";
constexpr std::string_view kCSSMarker = "blocked";

// Only http, https, mailto and relative URLs are let through.
bool SafeScheme(std::string_view s) {
  std::size_t e = 0;
  while (e < s.size() && s[e] != ':' && s[e] != '/' && s[e] != '?' && s[e] != '#') ++e;
  if (e == s.size() || s[e] != ':') return true;
  std::string_view scheme = s.substr(0, e);
  using base::ascii::EqualFold;
  return EqualFold(scheme, "http") || EqualFold(scheme, "https") || EqualFold(scheme, "mailto");
}

// For a value that may continue a URL whose scheme is still open: no ':' before the first '/',
// '?' or '#', so that no prefix can turn it into a scheme.
bool NoScheme(std::string_view s) {
  std::size_t e = s.find_first_of(":/?#");
  return e == std::string_view::npos || s[e] != ':';
}

template <class D>
void Srcset(std::string_view s, D& d, bool cont = false) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (IsHTMLSpace(s[i]) || s[i] == ',') {
      d.Put(s[i++]);
      continue;
    }
    std::size_t e = i;
    while (e < s.size() && !IsHTMLSpace(s[e])) ++e;
    std::size_t url_end = e;
    while (url_end > i && s[url_end - 1] == ',') --url_end;
    std::string_view url = s.substr(i, url_end - i);
    if (cont ? NoScheme(url) : SafeScheme(url))
      URLEncode(url, URLPart::kSrcsetPath, AttrAfter::kNone, d);
    else
      d.Put(cont ? kURLMarkerCont : kURLMarker);
    d.Put(s.substr(url_end, e - url_end));
    if (url_end < e) {  // the URL's trailing commas ended the candidate
      i = e;
      continue;
    }
    std::size_t de = s.find(',', e);
    if (de == std::string_view::npos) de = s.size();
    std::string_view desc = s.substr(e, de - e);
    bool ok = true;
    for (char c : desc)
      if (!(IsHTMLSpace(c) || IsURLUnreserved(c) || c == '+')) ok = false;
    if (ok) d.Put(desc);
    i = de;
  }
}

template <class D>
void SrcsetDesc(std::string_view s, D& d) {
  for (char c : s)
    if (!(IsHTMLSpace(c) || IsURLUnreserved(c) || c == '+')) return;
  d.Put(s);
}

template <class D>
void JSStr(std::string_view s, D& d) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    const char* r = nullptr;
    char u[7];
    std::size_t skip = 1;
    switch (c) {
      case '\\':
        r = "\\\\";
        break;
      case '\n':
        r = "\\n";
        break;
      case '\r':
        r = "\\r";
        break;
      case '\t':
        r = "\\t";
        break;
      case '/':
        r = "\\/";
        break;
      case '"':
      case '\'':
      case '`':
      case '<':
      case '>':
      case '&':
        break;
      case 0xE2:
        if (i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
             static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
          r = static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          skip = 3;
          break;
        }
        continue;
      default:
        if (c >= 0x20 && c != 0x7F) continue;
        break;
    }
    d.Put(s.substr(run, i - run));
    if (r != nullptr) {
      d.Put(std::string_view(r));
    } else {
      u[0] = '\\';
      u[1] = 'u';
      u[2] = '0';
      u[3] = '0';
      u[4] = kHexUpper[c >> 4];
      u[5] = kHexUpper[c & 15];
      d.Put(std::string_view(u, 6));
    }
    i += skip - 1;
    run = i + 1;
  }
  d.Put(s.substr(run));
}

// JSStr for the script of a javascript: URL, whose result, if a string, becomes the page: the
// text's '<' and '&' are written as markup escapes first, so that no string made of values
// holds a tag.
template <class D>
void JSStrNoMarkup(std::string_view s, D& d) {
  while (!s.empty()) {
    std::size_t p = s.find_first_of("<&");
    JSStr(s.substr(0, p), d);
    if (p == std::string_view::npos) return;
    JSStr(s[p] == '<' ? std::string_view("&lt;") : std::string_view("&amp;"), d);
    s.remove_prefix(p + 1);
  }
}

// JSStr for the text of a template literal, where "${" would open a substitution.
template <class D>
void JSTmplStr(std::string_view s, D& d) {
  while (!s.empty()) {
    std::size_t p = s.find('$');
    JSStr(s.substr(0, p), d);
    if (p == std::string_view::npos) return;
    d.Put(std::string_view("\\u0024"));
    s.remove_prefix(p + 1);
  }
}

template <class D>
void CSSStr(std::string_view s, D& d) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c >= 0x80 || c == ' ' || c == '-' || c == '_' || c == '.' || c == ',' || c == '#' ||
                c == '%' || c == '!' || c == '?' || c == '$' || c == '*' || c == '^' || c == '|' ||
                c == '~';
    if (safe) continue;
    d.Put(s.substr(run, i - run));
    char b[4];
    std::size_t n = 0;
    b[n++] = '\\';
    if (c >= 16) b[n++] = kHexUpper[c >> 4];
    b[n++] = kHexUpper[c & 15];
    d.Put(std::string_view(b, n));
    if (i + 1 == s.size() || IsHexDigit(s[i + 1]) || IsHTMLSpace(s[i + 1])) d.Put(' ');
    run = i + 1;
  }
  d.Put(s.substr(run));
}

template <class D>
void CSSVal(std::string_view s, D& d) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c >= 0x80 || c == ' ' || c == '#' || c == '%' || c == '+' || c == '-' || c == '.' ||
                c == ',' || c == '_' || c == '/';
    if (!safe) {
      d.Put(kCSSMarker);
      return;
    }
  }
  d.Put(s);
}

// Writes v as a JS literal; false when it nests deeper than kMaxJSDepth (output stops there).
template <class D>
bool JSVal(const Value& v, D& d, std::string& scratch, bool no_markup = false, int depth = 0) {
  auto str = [&](std::string_view t) {
    if (no_markup)
      JSStrNoMarkup(t, d);
    else
      JSStr(t, d);
  };
  switch (v.kind()) {
    case Value::Kind::kEmpty:
      d.Put(" null ");
      return true;
    case Value::Kind::kBool:
      d.Put(v.AsBool() ? " true " : " false ");
      return true;
    case Value::Kind::kInt: {
      char buf[32];
      buf[0] = ' ';
      auto r = std::to_chars(buf + 1, buf + sizeof buf - 1, v.AsInt());
      *r.ptr = ' ';
      d.Put(std::string_view(buf, static_cast<std::size_t>(r.ptr + 1 - buf)));
      return true;
    }
    case Value::Kind::kDouble: {
      double x = v.AsDouble();
      if (!std::isfinite(x)) {
        d.Put(" null ");
        return true;
      }
      char buf[64];
      buf[0] = ' ';
      auto r = std::to_chars(buf + 1, buf + sizeof buf - 1, x);
      *r.ptr = ' ';
      d.Put(std::string_view(buf, static_cast<std::size_t>(r.ptr + 1 - buf)));
      return true;
    }
    case Value::Kind::kText:
    case Value::Kind::kHTML:
      d.Put('"');
      str(v.AsText());
      d.Put('"');
      return true;
    case Value::Kind::kTime:
      d.Put('"');
      str(base::FormatRFC3339(v.AsTime()));
      d.Put('"');
      return true;
    default:
      break;
  }
  if (depth >= kMaxJSDepth) return false;
  if (v.kind() == Value::Kind::kList) {
    d.Put('[');
    for (std::size_t i = 0; i < v.Len(); ++i) {
      if (i) d.Put(',');
      if (!JSVal(v.Index(i), d, scratch, no_markup, depth + 1)) return false;
    }
    d.Put(']');
  } else if (v.kind() == Value::Kind::kMap) {
    d.Put('{');
    bool first = true;
    for (const auto& [k, e] : *v.AsMap()) {
      if (!first) d.Put(',');
      first = false;
      d.Put('"');
      str(k);
      d.Put("\":");
      if (!JSVal(e, d, scratch, no_markup, depth + 1)) return false;
    }
    d.Put('}');
  } else {
    const RecordType* t = v.RecordTypeIfAny();
    d.Put('{');
    for (std::size_t i = 0; i < t->fields.size(); ++i) {
      if (i) d.Put(',');
      d.Put('"');
      str(t->fields[i]);
      d.Put("\":");
      if (!JSVal(t->field(v.RecordData(), i), d, scratch, no_markup, depth + 1)) return false;
    }
    d.Put('}');
  }
  return true;
}

}  // namespace

// Text form of a value for the escapers that work on text.
std::string_view TextOf(const Value& v, std::string& scratch) {
  if (v.kind() == Value::Kind::kText || v.kind() == Value::Kind::kHTML) return v.AsText();
  scratch.clear();
  AppendPrintNil(scratch, v, false);
  return scratch;
}

template <class D>
void ApplyURL(Esc e, std::string_view s, AttrAfter attr, D& d) {
  // Which part of a URL the escaper writes, and which filter comes first: the scheme filter
  // at a URL's start, the continuation filter after an action that may have left it open.
  URLPart part = URLPart::kPath;
  bool filter = false, cont = false;
  switch (e) {
    case Esc::kURLFilter:
      filter = true;
      break;
    case Esc::kCSSURL:
      part = URLPart::kCSSPath;
      filter = true;
      break;
    case Esc::kURLListFilter:
      part = URLPart::kListPath;
      filter = true;
      break;
    case Esc::kURLFilterCont:
      cont = true;
      break;
    case Esc::kCSSURLCont:
      part = URLPart::kCSSPath;
      cont = true;
      break;
    case Esc::kURLListCont:
      part = URLPart::kListPath;
      cont = true;
      break;
    case Esc::kURLNormalize:
      break;
    case Esc::kURLListPart:
      part = URLPart::kListPath;
      break;
    case Esc::kURLQuery:
      part = URLPart::kQuery;
      break;
    case Esc::kSrcsetURL:
      part = URLPart::kSrcsetPath;
      break;
    case Esc::kCSSURLPart:
      part = URLPart::kCSSPath;
      break;
    default:
      return;
  }
  if ((filter && !SafeScheme(s)) || (cont && !NoScheme(s))) {
    EscapeTable(filter ? kURLMarker : kURLMarkerCont, *kAttrTables[static_cast<int>(attr)], d);
    return;
  }
  URLEncode(s, part, attr, d);
}

// Script text for the body of a javascript: URL, which the browser percent-decodes before it
// runs it: its '%' encoded, so that it decodes to itself.
template <class D>
void PercentOwn(std::string_view s, D& d) {
  for (std::size_t p = s.find('%'); p != std::string_view::npos; p = s.find('%')) {
    d.Put(s.substr(0, p));
    d.Put("%25");
    s.remove_prefix(p + 1);
  }
  d.Put(s);
}

// Text in a JS string or value position inside a javascript: URL. Kept out of line, as the
// two below: rare escapers that build a string of their own.
template <class D>
[[gnu::noinline]] void JSInURL(Esc e, std::string_view s, D& d) {
  std::string js;
  StrDst t{js};
  if (e == Esc::kJSValURL) t.Put('"');
  JSStrNoMarkup(s, t);
  if (e == Esc::kJSValURL) t.Put('"');
  PercentOwn(js, d);
}

// An attribute value inside a srcdoc: for the attribute inside the document, then for the
// srcdoc attribute that holds it.
template <class D>
[[gnu::noinline]] void DocAttr(Esc e, std::string_view s, D& d) {
  std::string inner;
  StrDst t{inner};
  EscapeTable(s, e == Esc::kDocAttr ? kHTMLTable : kUnquotedTable, t);
  EscapeTable(inner, kHTMLTable, d);
}

// A value of any kind in a JS value position inside a javascript: URL.
template <class D>
[[gnu::noinline]] bool JSValInURL(const Value& v, D& d, std::string& scratch) {
  std::string js;
  StrDst t{js};
  if (!JSVal(v, t, scratch, true)) return false;
  PercentOwn(js, d);
  return true;
}

template <class D>
void ApplyText(Esc e, std::string_view s, D& d) {
  switch (e) {
    case Esc::kJSValURL:
    case Esc::kJSStrURL:
      JSInURL(e, s, d);
      return;
    case Esc::kDocAttr:
    case Esc::kDocAttrUnquoted:
      DocAttr(e, s, d);
      return;
    case Esc::kHTML:
    case Esc::kRCDATA:
    case Esc::kAttr:
      EscapeTable(s, kHTMLTable, d);
      return;
    case Esc::kAttrUnquoted:
      EscapeTable(s, kUnquotedTable, d);
      return;
    case Esc::kAttrUnquotedStart:
      if (s.empty())
        d.Put("\"\"");
      else
        EscapeTable(s, kUnquotedTable, d);
      return;
    case Esc::kURLFilter:
    case Esc::kURLNormalize:
    case Esc::kURLQuery:
    case Esc::kSrcsetURL:
    case Esc::kCSSURL:
    case Esc::kCSSURLPart:
    case Esc::kURLFilterCont:
    case Esc::kCSSURLCont:
    case Esc::kURLListFilter:
    case Esc::kURLListCont:
    case Esc::kURLListPart:
      ApplyURL(e, s, AttrAfter::kNone, d);
      return;
    case Esc::kSrcset:
      Srcset(s, d);
      return;
    case Esc::kSrcsetCont:
      Srcset(s, d, true);
      return;
    case Esc::kCSSStrURL:
      if (SafeScheme(s))
        CSSStr(s, d);
      else
        d.Put(kURLMarker);
      return;
    case Esc::kCSSStrURLCont:
      if (NoScheme(s))
        CSSStr(s, d);
      else
        d.Put(kURLMarkerCont);
      return;
    case Esc::kSrcsetDesc:
      SrcsetDesc(s, d);
      return;
    case Esc::kJSVal:
      d.Put('"');
      JSStr(s, d);
      d.Put('"');
      return;
    case Esc::kJSStr:
      JSStr(s, d);
      return;
    case Esc::kJSTmplStr:
      JSTmplStr(s, d);
      return;
    case Esc::kCSSVal:
      CSSVal(s, d);
      return;
    case Esc::kCSSStr:
      CSSStr(s, d);
      return;
    case Esc::kNone:
    case Esc::kStrip:
      return;
  }
}

// The first escaper sees the value itself: trusted markup and JS literals depend on its kind.
template <class D>
bool ApplyValue(Esc e, const Value& v, D& d, std::string& scratch) {
  bool html = v.kind() == Value::Kind::kHTML;
  switch (e) {
    case Esc::kHTML:
      if (html)
        d.Put(v.AsText());
      else
        EscapeTable(TextOf(v, scratch), kHTMLTable, d);
      return true;
    case Esc::kAttr:
    case Esc::kAttrUnquoted:
    case Esc::kAttrUnquotedStart:
      if (html) {
        std::string stripped = StripTags(v.AsText());
        if (stripped.empty() && e == Esc::kAttrUnquotedStart)
          d.Put("\"\"");
        else
          EscapeTable(stripped, e == Esc::kAttr ? kHTMLNormTable : kUnquotedNormTable, d);
        return true;
      }
      break;
    case Esc::kJSVal:
      return JSVal(v, d, scratch);
    case Esc::kJSValURL:
      return JSValInURL(v, d, scratch);
    default:
      break;
  }
  ApplyText(e, TextOf(v, scratch), d);
  return true;
}

template void ApplyURL<Out>(Esc, std::string_view, AttrAfter, Out&);
template void ApplyURL<StrDst>(Esc, std::string_view, AttrAfter, StrDst&);
template void ApplyText<Out>(Esc, std::string_view, Out&);
template void ApplyText<StrDst>(Esc, std::string_view, StrDst&);
template bool ApplyValue<Out>(Esc, const Value&, Out&, std::string&);
template bool ApplyValue<StrDst>(Esc, const Value&, StrDst&, std::string&);

}  // namespace htmltemplate::detail
