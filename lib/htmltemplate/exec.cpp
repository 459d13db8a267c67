// Execution of compiled templates: evaluation of pipelines and functions, and the escapers
// that the analysis attached to each action. Output is gathered in a fixed buffer of a few
// KiB and handed to the writer whenever it fills, so pages stream without being built first.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/base/quote.h"
#include "lib/htmltemplate/internal.h"

namespace htmltemplate::detail {
namespace {

// Nested template calls allowed; deeper recursion is an execution error, not a stack overflow.
constexpr int kMaxDepth = 200;

// Both output kinds take bytes either as pieces (Put) or written straight into room they
// hand out: Room(n) returns space for at least n bytes, Commit(end) keeps what was written.
// The escapers below write through Room so that a byte that needs no escaping costs a store.
class Out {
 public:
  explicit Out(base::Writer& w) : w_(w) {}
  void Put(std::string_view s) {
    if (s.size() > sizeof buf_ - n_) {
      Flush();
      if (s.size() >= sizeof buf_) {
        if (!err) err = w_.Write(s);
        return;
      }
    }
    std::memcpy(buf_ + n_, s.data(), s.size());
    n_ += s.size();
  }
  void Put(char c) {
    if (n_ == sizeof buf_) Flush();
    buf_[n_++] = c;
  }
  // n must stay below the buffer's size (escapers ask for a few KiB at most).
  char* Room(std::size_t n) {
    if (n > sizeof buf_ - n_) Flush();
    return buf_ + n_;
  }
  void Commit(char* end) { n_ = static_cast<std::size_t>(end - buf_); }
  void Flush() {
    if (n_ > 0 && !err) err = w_.Write(std::string_view(buf_, n_));
    n_ = 0;
  }
  base::Error err;

 private:
  base::Writer& w_;
  std::size_t n_ = 0;
  char buf_[16384];
};

struct StrDst {
  std::string& s;
  void Put(std::string_view x) { s.append(x); }
  void Put(char c) { s.push_back(c); }
  char* Room(std::size_t n) {
    std::size_t used = s.size();
    s.resize(used + n);
    return s.data() + used;
  }
  void Commit(char* end) { s.resize(static_cast<std::size_t>(end - s.data())); }
};

const char kHex[] = "0123456789ABCDEF";

// ---- Escapers -----------------------------------------------------------------------------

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
    MakeRepl(""),      MakeRepl("&amp;"), MakeRepl("&lt;"),  MakeRepl("&gt;"),
    MakeRepl("&#34;"), MakeRepl("&#39;"), MakeRepl("\xEF\xBF\xBD"), MakeRepl("&#9;"),
    MakeRepl("&#10;"), MakeRepl("&#12;"), MakeRepl("&#13;"), MakeRepl("&#32;"),
    MakeRepl("&#61;"), MakeRepl("&#96;")};
// Longest replacement: what one input byte may grow to.
constexpr std::size_t kMaxGrowth = 5;
// Input is escaped in slices of this many bytes, so that the room asked for stays small.
constexpr std::size_t kSlice = 1024;
constexpr std::size_t SliceRoom(std::size_t n) { return n * kMaxGrowth + sizeof(Repl::bytes); }

// Per byte: 0 = copy, otherwise index into kHTMLRepl.
struct Table {
  std::uint8_t code[256] = {};
};

constexpr Table MakeHTMLTable(bool unquoted, bool amp) {
  Table t;
  if (amp) t.code['&'] = 1;
  t.code['<'] = 2;
  t.code['>'] = 3;
  t.code['"'] = 4;
  t.code['\''] = 5;
  t.code[0] = 6;
  if (unquoted) {
    t.code['\t'] = 7;
    t.code['\n'] = 8;
    t.code['\f'] = 9;
    t.code['\r'] = 10;
    t.code[' '] = 11;
    t.code['='] = 12;
    t.code['`'] = 13;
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

template <class D>
void EscapeTable(std::string_view s, const Table& t, D& d) {
  while (!s.empty()) {
    std::size_t n = std::min(s.size(), kSlice);
    char* w = d.Room(SliceRoom(n));
    for (unsigned char c : s.substr(0, n)) w = PutEscaped(w, c, t);
    d.Commit(w);
    s.remove_prefix(n);
  }
}

// Trusted markup shown inside an attribute value: its text without tags or comments.
std::string StripTags(std::string_view s) {
  std::string r;
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '<' && i + 1 < s.size()) {
      char n = s[i + 1];
      if (s.compare(i, 4, "<!--") == 0) {
        std::size_t e = s.find("-->", i + 4);
        i = e == std::string_view::npos ? s.size() : e + 3;
        continue;
      }
      if ((n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z') || n == '/' || n == '!' || n == '?') {
        std::size_t e = s.find('>', i);
        i = e == std::string_view::npos ? s.size() : e + 1;
        continue;
      }
    }
    r += s[i++];
  }
  return r;
}

constexpr bool IsUnreserved(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}
constexpr bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The bytes a URL escaper leaves as they are; every other byte becomes %XX.
struct ByteSet {
  bool has[256] = {};
};

// Unreserved and reserved characters, less `drop`; or only the unreserved ones.
constexpr ByteSet MakeURLKeep(bool reserved, std::string_view drop) {
  ByteSet s;
  for (int c = 0; c < 128; ++c) s.has[c] = IsUnreserved(static_cast<char>(c));
  if (reserved)
    for (char c : std::string_view("!#$&'()*+,/:;=?@[]")) s.has[static_cast<unsigned char>(c)] = true;
  for (char c : drop) s.has[static_cast<unsigned char>(c)] = false;
  return s;
}

// What a URL escaper leaves, by the part of a URL it escapes.
enum class URLPart : std::uint8_t { kPath, kSrcsetPath, kCSSPath, kQuery };
constexpr ByteSet kURLKeep[] = {
    MakeURLKeep(true, ""),
    MakeURLKeep(true, ","),    // commas separate srcset candidates
    MakeURLKeep(true, "'()"),  // would end a CSS url(...)
    MakeURLKeep(false, ""),    // query and fragment: only unreserved bytes stay
};

// The escaper of the attribute value a URL stands in, applied to the bytes the URL keeps.
enum class AttrAfter : std::uint8_t { kNone, kQuoted, kUnquoted };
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
  Table by[4][3];  // [URLPart][AttrAfter]
};
constexpr URLTables MakeURLTables() {
  URLTables r;
  for (int part = 0; part < 4; ++part)
    for (int attr = 0; attr < 3; ++attr) r.by[part][attr] = MergeURL(kURLKeep[part], *kAttrTables[attr]);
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
      } else if (escapes && c == '%' && i + 2 < s.size() && IsHex(s[i + 1]) && IsHex(s[i + 2])) {
        *w++ = '%';  // no attribute escaper touches '%'
      } else {
        w[0] = '%';
        w[1] = kHex[c >> 4];
        w[2] = kHex[c & 15];
        w += 3;
      }
    }
    d.Commit(w);
  }
}

constexpr std::string_view kURLMarker = "about:invalid#blocked";
constexpr std::string_view kCSSMarker = "blocked";

// Only http, https, mailto and relative URLs are let through.
bool SafeScheme(std::string_view s) {
  std::size_t e = 0;
  while (e < s.size() && s[e] != ':' && s[e] != '/' && s[e] != '?' && s[e] != '#') ++e;
  if (e == s.size() || s[e] != ':') return true;
  std::string_view scheme = s.substr(0, e);
  auto ieq = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      char c = a[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (c != b[i]) return false;
    }
    return true;
  };
  return ieq(scheme, "http") || ieq(scheme, "https") || ieq(scheme, "mailto");
}

bool IsSp(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

template <class D>
void Srcset(std::string_view s, D& d) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (IsSp(s[i]) || s[i] == ',') {
      d.Put(s[i++]);
      continue;
    }
    std::size_t e = i;
    while (e < s.size() && !IsSp(s[e])) ++e;
    std::size_t urlEnd = e;
    while (urlEnd > i && s[urlEnd - 1] == ',') --urlEnd;
    std::string_view url = s.substr(i, urlEnd - i);
    if (SafeScheme(url)) URLEncode(url, URLPart::kSrcsetPath, AttrAfter::kNone, d);
    else d.Put(kURLMarker);
    d.Put(s.substr(urlEnd, e - urlEnd));
    if (urlEnd < e) {  // the URL's trailing commas ended the candidate
      i = e;
      continue;
    }
    std::size_t de = s.find(',', e);
    if (de == std::string_view::npos) de = s.size();
    std::string_view desc = s.substr(e, de - e);
    bool ok = true;
    for (char c : desc)
      if (!(IsSp(c) || IsUnreserved(c) || c == '+')) ok = false;
    if (ok) d.Put(desc);
    i = de;
  }
}

template <class D>
void SrcsetDesc(std::string_view s, D& d) {
  for (char c : s)
    if (!(IsSp(c) || IsUnreserved(c) || c == '+')) return;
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
      case '\\': r = "\\\\"; break;
      case '\n': r = "\\n"; break;
      case '\r': r = "\\r"; break;
      case '\t': r = "\\t"; break;
      case '/': r = "\\/"; break;
      case '"': case '\'': case '`': case '<': case '>': case '&':
        break;
      case 0xE2:
        if (i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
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
      u[4] = kHex[c >> 4];
      u[5] = kHex[c & 15];
      d.Put(std::string_view(u, 6));
    }
    i += skip - 1;
    run = i + 1;
  }
  d.Put(s.substr(run));
}

template <class D>
void CSSStr(std::string_view s, D& d) {
  std::size_t run = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c >= 0x80 || c == ' ' || c == '-' || c == '_' || c == '.' || c == ',' || c == '#' ||
                c == '%' || c == '!' || c == '?' || c == '$' || c == '*' || c == '^' || c == '|' || c == '~';
    if (safe) continue;
    d.Put(s.substr(run, i - run));
    char b[4];
    std::size_t n = 0;
    b[n++] = '\\';
    if (c >= 16) b[n++] = kHex[c >> 4];
    b[n++] = kHex[c & 15];
    d.Put(std::string_view(b, n));
    if (i + 1 == s.size() || IsHex(s[i + 1]) || IsSp(s[i + 1])) d.Put(' ');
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

// ---- Printing -----------------------------------------------------------------------------

void AppendDouble(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  int exp = std::atoi(std::string(sci.substr(sci.find('e') + 1)).c_str());
  if (exp < -4 || exp >= 6) {  // the shortest %g form of the templates' language
    out.append(sci);
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void AppendInt(std::string& out, std::int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

std::string TypeName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kEmpty: return "nil";
    case Value::Kind::kBool: return "bool";
    case Value::Kind::kInt: return "int";
    case Value::Kind::kDouble: return "float64";
    case Value::Kind::kText: return "string";
    case Value::Kind::kHTML: return "HTML";
    case Value::Kind::kList: return "list";
    case Value::Kind::kMap: return "map";
    case Value::Kind::kRecord: return std::string(v.RecordTypeIfAny()->name);
    case Value::Kind::kTime: return "time";
  }
  return "?";
}

// The type a value has in the templates' language, as printf's %T shows it.
std::string GoTypeName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kEmpty: return "<nil>";
    case Value::Kind::kHTML: return "template.HTML";
    case Value::Kind::kList: return "[]interface {}";
    case Value::Kind::kMap: return "map[string]interface {}";
    case Value::Kind::kTime: return "time.Time";
    default: return TypeName(v);
  }
}

void AppendPrintNil(std::string& out, const Value& v, bool nilText);

// The text the predefined escapers (html, js, urlquery) work on: a lone string as it is,
// otherwise the arguments printed as print does, a missing value as "<no value>".
std::string EscaperArgs(const std::vector<Value>& vals) {
  if (vals.size() == 1 && vals[0].kind() == Value::Kind::kText) return std::string(vals[0].AsText());
  std::string s;
  bool prevStr = false;
  for (std::size_t i = 0; i < vals.size(); ++i) {
    const Value& v = vals[i];
    const bool nil = v.kind() == Value::Kind::kEmpty;
    const bool str = nil || v.kind() == Value::Kind::kText || v.kind() == Value::Kind::kHTML;
    if (i > 0 && !str && !prevStr) s += ' ';
    if (nil) s += "<no value>";
    else AppendPrintNil(s, v, true);
    prevStr = str;
  }
  return s;
}

// html: the five markup characters become references, NUL the replacement character.
std::string HTMLEscaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
  return out;
}

// The code point of the UTF-8 sequence at s[i] and its length; 0 when it is not valid
// (overlong, a surrogate, beyond U+10FFFF or cut short).
std::size_t DecodeUTF8(std::string_view s, std::size_t i, std::uint32_t& cp) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return 0;
  cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b(k) & 0x3F);
  }
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Non-ASCII code points that js writes as backslash-u escapes: separators and spaces other than
// U+0020, controls, format characters, private use and noncharacters. (Unassigned code
// points, which no table here knows, pass as they are.)
bool NotPrintable(std::uint32_t r) {
  struct Range {
    std::uint32_t lo, hi;
  };
  static constexpr Range kRanges[] = {
      {0x80, 0xA0},       {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},
      {0x6DD, 0x6DD},     {0x70F, 0x70F},     {0x890, 0x891},     {0x8E2, 0x8E2},
      {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},
      {0x205F, 0x2064},   {0x2066, 0x206F},   {0x3000, 0x3000},   {0xE000, 0xF8FF},
      {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0x10FFFF}};
  if ((r & 0xFFFE) == 0xFFFE) return true;  // U+xFFFE, U+xFFFF
  for (const Range& g : kRanges)
    if (r >= g.lo && r <= g.hi) return true;
  return false;
}

// js: backslash and quotes escaped with a backslash, < > & = and controls as backslash-u00XX, other
// code points as they are unless they are not printable.
std::string JSEscaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        case '"': out += "\\\""; break;
        case '<': out += "\\u003C"; break;
        case '>': out += "\\u003E"; break;
        case '&': out += "\\u0026"; break;
        case '=': out += "\\u003D"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      continue;
    }
    std::uint32_t r = 0;
    const std::size_t n = DecodeUTF8(s, i, r);
    if (n == 0) {  // a byte of no valid sequence stays as it is
      out += static_cast<char>(c);
      continue;
    }
    if (NotPrintable(r)) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(r));
      out += buf;
    } else {
      out.append(s.substr(i, n));
    }
    i += n - 1;
  }
  return out;
}

// urlquery: a query component; space becomes '+', all but unreserved bytes %XX.
std::string QueryEscaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (IsUnreserved(ch)) {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void AppendPrintNil(std::string& out, const Value& v, bool nilText) {
  switch (v.kind()) {
    case Value::Kind::kEmpty:
      if (nilText) out += "<nil>";
      break;
    case Value::Kind::kBool: out += v.AsBool() ? "true" : "false"; break;
    case Value::Kind::kInt: AppendInt(out, v.AsInt()); break;
    case Value::Kind::kDouble: AppendDouble(out, v.AsDouble()); break;
    case Value::Kind::kText:
    case Value::Kind::kHTML: out.append(v.AsText()); break;
    case Value::Kind::kTime: out += base::FormatRFC3339(v.AsTime()); break;
    case Value::Kind::kList:
      out += '[';
      for (std::size_t i = 0; i < v.Len(); ++i) {
        if (i) out += ' ';
        AppendPrintNil(out, v.Index(i), true);
      }
      out += ']';
      break;
    case Value::Kind::kMap: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : *v.AsMap()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        AppendPrintNil(out, e, true);
      }
      out += ']';
      break;
    }
    case Value::Kind::kRecord: {
      const RecordType* t = v.RecordTypeIfAny();
      out += '{';
      for (std::size_t i = 0; i < t->fields.size(); ++i) {
        if (i) out += ' ';
        AppendPrintNil(out, t->field(v.RecordData(), i), true);
      }
      out += '}';
      break;
    }
  }
}

template <class D>
void JSVal(const Value& v, D& d, std::string& scratch, int depth = 0) {
  switch (v.kind()) {
    case Value::Kind::kEmpty: d.Put(" null "); return;
    case Value::Kind::kBool: d.Put(v.AsBool() ? " true " : " false "); return;
    case Value::Kind::kInt: {
      char buf[32];
      buf[0] = ' ';
      auto r = std::to_chars(buf + 1, buf + sizeof buf - 1, v.AsInt());
      *r.ptr = ' ';
      d.Put(std::string_view(buf, static_cast<std::size_t>(r.ptr + 1 - buf)));
      return;
    }
    case Value::Kind::kDouble: {
      double x = v.AsDouble();
      if (!std::isfinite(x)) {
        d.Put(" null ");
        return;
      }
      char buf[64];
      buf[0] = ' ';
      auto r = std::to_chars(buf + 1, buf + sizeof buf - 1, x);
      *r.ptr = ' ';
      d.Put(std::string_view(buf, static_cast<std::size_t>(r.ptr + 1 - buf)));
      return;
    }
    case Value::Kind::kText:
    case Value::Kind::kHTML:
      d.Put('"');
      JSStr(v.AsText(), d);
      d.Put('"');
      return;
    case Value::Kind::kTime:
      d.Put('"');
      JSStr(base::FormatRFC3339(v.AsTime()), d);
      d.Put('"');
      return;
    default:
      break;
  }
  if (depth > 100) {
    d.Put(" null ");
    return;
  }
  if (v.kind() == Value::Kind::kList) {
    d.Put('[');
    for (std::size_t i = 0; i < v.Len(); ++i) {
      if (i) d.Put(',');
      JSVal(v.Index(i), d, scratch, depth + 1);
    }
    d.Put(']');
  } else if (v.kind() == Value::Kind::kMap) {
    d.Put('{');
    bool first = true;
    for (const auto& [k, e] : *v.AsMap()) {
      if (!first) d.Put(',');
      first = false;
      d.Put('"');
      JSStr(k, d);
      d.Put("\":");
      JSVal(e, d, scratch, depth + 1);
    }
    d.Put('}');
  } else {
    const RecordType* t = v.RecordTypeIfAny();
    d.Put('{');
    for (std::size_t i = 0; i < t->fields.size(); ++i) {
      if (i) d.Put(',');
      d.Put('"');
      JSStr(t->fields[i], d);
      d.Put("\":");
      JSVal(t->field(v.RecordData(), i), d, scratch, depth + 1);
    }
    d.Put('}');
  }
}

// Text form of a value for the escapers that work on text.
std::string_view TextOf(const Value& v, std::string& scratch) {
  if (v.kind() == Value::Kind::kText || v.kind() == Value::Kind::kHTML) return v.AsText();
  scratch.clear();
  AppendPrintNil(scratch, v, false);
  return scratch;
}

// The escapers of URLs and their parts: byte by byte, each kept byte then goes through the
// escaper of the attribute the URL stands in, if any.
constexpr bool IsURLEsc(Esc e) {
  return e == Esc::kURLFilter || e == Esc::kURLNormalize || e == Esc::kURLQuery ||
         e == Esc::kSrcsetURL || e == Esc::kCSSURL || e == Esc::kCSSURLPart;
}

template <class D>
void ApplyURL(Esc e, std::string_view s, AttrAfter attr, D& d) {
  switch (e) {
    case Esc::kURLFilter:
    case Esc::kCSSURL:
      if (!SafeScheme(s)) EscapeTable(kURLMarker, *kAttrTables[static_cast<int>(attr)], d);
      else URLEncode(s, e == Esc::kURLFilter ? URLPart::kPath : URLPart::kCSSPath, attr, d);
      return;
    case Esc::kURLNormalize: URLEncode(s, URLPart::kPath, attr, d); return;
    case Esc::kURLQuery: URLEncode(s, URLPart::kQuery, attr, d); return;
    case Esc::kSrcsetURL: URLEncode(s, URLPart::kSrcsetPath, attr, d); return;
    case Esc::kCSSURLPart: URLEncode(s, URLPart::kCSSPath, attr, d); return;
    default: return;
  }
}

template <class D>
void ApplyText(Esc e, std::string_view s, D& d) {
  switch (e) {
    case Esc::kHTML:
    case Esc::kRCDATA:
    case Esc::kAttr: EscapeTable(s, kHTMLTable, d); return;
    case Esc::kAttrUnquoted: EscapeTable(s, kUnquotedTable, d); return;
    case Esc::kAttrUnquotedStart:
      if (s.empty()) d.Put("\"\"");
      else EscapeTable(s, kUnquotedTable, d);
      return;
    case Esc::kURLFilter:
    case Esc::kURLNormalize:
    case Esc::kURLQuery:
    case Esc::kSrcsetURL:
    case Esc::kCSSURL:
    case Esc::kCSSURLPart: ApplyURL(e, s, AttrAfter::kNone, d); return;
    case Esc::kSrcset: Srcset(s, d); return;
    case Esc::kSrcsetDesc: SrcsetDesc(s, d); return;
    case Esc::kJSVal:
      d.Put('"');
      JSStr(s, d);
      d.Put('"');
      return;
    case Esc::kJSStr: JSStr(s, d); return;
    case Esc::kCSSVal: CSSVal(s, d); return;
    case Esc::kCSSStr: CSSStr(s, d); return;
    case Esc::kNone:
    case Esc::kStrip: return;
  }
}

// The first escaper sees the value itself: trusted markup and JS literals depend on its kind.
template <class D>
void ApplyValue(Esc e, const Value& v, D& d, std::string& scratch) {
  bool html = v.kind() == Value::Kind::kHTML;
  switch (e) {
    case Esc::kHTML:
      if (html) d.Put(v.AsText());
      else EscapeTable(TextOf(v, scratch), kHTMLTable, d);
      return;
    case Esc::kAttr:
    case Esc::kAttrUnquoted:
    case Esc::kAttrUnquotedStart:
      if (html) {
        std::string stripped = StripTags(v.AsText());
        if (stripped.empty() && e == Esc::kAttrUnquotedStart) d.Put("\"\"");
        else EscapeTable(stripped, e == Esc::kAttr ? kHTMLNormTable : kUnquotedNormTable, d);
        return;
      }
      break;
    case Esc::kJSVal: JSVal(v, d, scratch); return;
    default: break;
  }
  ApplyText(e, TextOf(v, scratch), d);
}

// ---- Execution ----------------------------------------------------------------------------

enum class Flow { kNormal, kBreak, kContinue };

class Exec {
 public:
  explicit Exec(Out& out) : out_(out) { vars_.reserve(16); }

  base::Error Run(const Compiled& t, const Value& dot) {
    if (++depth_ > kMaxDepth)
      return base::Error("template: " + t.name + ": exceeded maximum template depth (" +
                         std::to_string(kMaxDepth) + ")");
    std::size_t mark = vars_.size();
    vars_.emplace_back("$", dot);
    Flow flow = Flow::kNormal;
    const Compiled* saved = cur_;
    cur_ = &t;
    base::Error err = List(t.root, dot, flow);
    cur_ = saved;
    vars_.resize(mark);
    --depth_;
    return err;
  }

 private:
  base::Error Err(int line, const std::string& msg) const {
    return base::Error("template: " + cur_->name + ":" + std::to_string(line) + ": executing \"" +
                       cur_->name + "\": " + msg);
  }

  base::Error List(const std::vector<Node>& nodes, const Value& dot, Flow& flow) {
    for (const Node& n : nodes) {
      if (out_.err) return out_.err;
      switch (n.kind) {
        case Node::Kind::kText:
          out_.Put(n.text);
          break;
        case Node::Kind::kAction: {
          Value v;
          plainHTML_ = n.pipe->decl.empty() && HasHTMLEscaper(n) ? LastCall(*n.pipe, "html") : nullptr;
          base::Error err = Pipeline(*n.pipe, dot, v);
          plainHTML_ = nullptr;
          if (err) return err;
          if (!n.pipe->decl.empty()) break;
          Emit(n, v);
          break;
        }
        case Node::Kind::kIf:
        case Node::Kind::kWith: {
          std::size_t mark = vars_.size();
          Value v;
          base::Error err = Pipeline(*n.pipe, dot, v);
          if (!err) {
            if (v.Truth())
              err = List(n.list, n.kind == Node::Kind::kWith ? v : dot, flow);
            else
              err = List(n.elseList, dot, flow);
          }
          vars_.resize(mark);
          if (err) return err;
          if (flow != Flow::kNormal) return {};
          break;
        }
        case Node::Kind::kRange: {
          base::Error err = Range(n, dot);
          if (err) return err;
          break;
        }
        case Node::Kind::kTemplate: {
          Value v;
          if (n.pipe) {
            base::Error err = Pipeline(*n.pipe, dot, v);
            if (err) return err;
          }
          base::Error err = Run(*n.callee, v);
          if (err) return err;
          break;
        }
        case Node::Kind::kBreak:
          flow = Flow::kBreak;
          return {};
        case Node::Kind::kContinue:
          flow = Flow::kContinue;
          return {};
      }
    }
    return {};
  }

  base::Error Range(const Node& n, const Value& dot) {
    const Pipe& p = *n.pipe;
    std::size_t mark = vars_.size();
    Value v;
    base::Error err = Eval(p, dot, v);
    if (err) return err;
    auto setVars = [&](const Value& key, const Value& elem) {
      if (p.decl.size() == 1) {
        Set(p, 0, elem, mark);
      } else if (p.decl.size() == 2) {
        Set(p, 0, key, mark);
        Set(p, 1, elem, mark);
      }
    };
    if (!p.assign)
      for (const std::string& d : p.decl) vars_.emplace_back(d, Value());
    std::size_t inner = vars_.size();
    bool any = false;
    auto once = [&](const Value& key, const Value& elem, bool& stop) -> base::Error {
      any = true;
      setVars(key, elem);
      Flow flow = Flow::kNormal;
      base::Error e = List(n.list, elem, flow);
      vars_.resize(inner);
      stop = flow == Flow::kBreak;
      return e;
    };
    switch (v.kind()) {
      case Value::Kind::kList: {
        std::size_t len = v.Len();
        for (std::size_t i = 0; i < len && !err; ++i) {
          bool stop = false;
          err = once(Value(static_cast<std::int64_t>(i)), v.Index(i), stop);
          if (stop) break;
        }
        break;
      }
      case Value::Kind::kMap:
        for (const auto& [k, e] : *v.AsMap()) {
          bool stop = false;
          err = once(Value::BorrowText(k), e, stop);
          if (err || stop) break;
        }
        break;
      case Value::Kind::kInt:
        for (std::int64_t i = 0; i < v.AsInt() && !err; ++i) {
          bool stop = false;
          err = once(Value(i), Value(i), stop);
          if (stop) break;
        }
        break;
      case Value::Kind::kEmpty:
        break;
      default:
        err = Err(p.line, "range can't iterate over " + TypeName(v));
    }
    if (!err && !any) {
      Flow flow = Flow::kNormal;
      err = List(n.elseList, dot, flow);
    }
    vars_.resize(mark);
    return err;
  }

  // Assigns declaration `i` of `p`: a new variable was pushed right after `mark`, or an
  // existing one is overwritten for "=".
  void Set(const Pipe& p, std::size_t i, const Value& v, std::size_t mark) {
    if (!p.assign) {
      vars_[mark + i].second = v;
      return;
    }
    Assign(p.decl[i], v);
  }

  void Assign(std::string_view name, const Value& v) {
    for (auto it = vars_.rbegin(); it != vars_.rend(); ++it)
      if (it->first == name) {
        it->second = v;
        return;
      }
  }

  // A pipeline with its declaration (if, with, actions).
  base::Error Pipeline(const Pipe& p, const Value& dot, Value& v) {
    base::Error err = Eval(p, dot, v);
    if (err) return err;
    for (const std::string& d : p.decl) {
      if (p.assign) Assign(d, v);
      else vars_.emplace_back(d, v);
    }
    return {};
  }

  base::Error Eval(const Pipe& p, const Value& dot, Value& v) {
    if (p.cmds.size() == 1) {
      // Most actions are a lone field of dot: {{.Title}}.
      const Cmd& c = p.cmds[0];
      if (c.args.size() == 1 && c.args[0].kind == Arg::Kind::kField)
        return Chain(p, dot, c.args[0].chain, v);
      return Command(p, c, dot, nullptr, v);
    }
    for (std::size_t i = 0; i < p.cmds.size(); ++i) {
      Value next;
      base::Error err = Command(p, p.cmds[i], dot, i == 0 ? nullptr : &v, next);
      if (err) return err;
      v = std::move(next);
    }
    return {};
  }

  base::Error Command(const Pipe& p, const Cmd& c, const Value& dot, const Value* prev, Value& out) {
    const Arg& first = c.args[0];
    if (first.kind == Arg::Kind::kFunc) return Call(p, first.name, c, dot, prev, out);
    if (prev != nullptr || c.args.size() > 1)
      return Err(p.line, "can't give argument to non-function");
    return Operand(p, first, dot, out);
  }

  base::Error Operand(const Pipe& p, const Arg& a, const Value& dot, Value& out) {
    Value base;
    switch (a.kind) {
      case Arg::Kind::kDot:
        out = dot;
        return {};
      case Arg::Kind::kField:
        return Chain(p, dot, a.chain, out);
      case Arg::Kind::kVar: {
        const Value* found = nullptr;
        for (auto it = vars_.rbegin(); it != vars_.rend(); ++it)
          if (it->first == a.name) {
            found = &it->second;
            break;
          }
        if (found == nullptr) return Err(p.line, "undefined variable: " + a.name);
        if (a.chain.empty()) {
          out = *found;
          return {};
        }
        base = *found;
        return Chain(p, base, a.chain, out);
      }
      case Arg::Kind::kLiteral:
        out = a.literal;
        return {};
      case Arg::Kind::kPipe: {
        base::Error err = Eval(*a.pipe, dot, base);
        if (err) return err;
        if (a.chain.empty()) {
          out = std::move(base);
          return {};
        }
        return Chain(p, base, a.chain, out);
      }
      case Arg::Kind::kFunc: {
        Cmd c;
        c.args.push_back(a);
        return Call(p, a.name, c, dot, nullptr, out);
      }
    }
    return {};
  }

  base::Error Chain(const Pipe& p, const Value& start, const std::vector<FieldName>& chain, Value& out) {
    if (chain.size() == 1) return Field(p, start, chain[0], out);
    Value cur = start;
    for (const FieldName& f : chain) {
      Value next;
      base::Error err = Field(p, cur, f, next);
      if (err) return err;
      cur = std::move(next);
    }
    out = std::move(cur);
    return {};
  }

  base::Error Field(const Pipe& p, const Value& v, const FieldName& f, Value& out) {
    switch (v.kind()) {
      case Value::Kind::kMap: {
        const Value::Map* m = v.AsMap();
        auto it = m->find(f.name);
        out = it == m->end() ? Value() : it->second;
        return {};
      }
      case Value::Kind::kRecord: {
        const RecordType* t = v.RecordTypeIfAny();
        const std::string_view* names = t->fields.data();
        // Addresses compared as integers (and below `names` wraps to huge): `seen` may point
        // into another record type's list, or be null.
        std::uintptr_t off = reinterpret_cast<std::uintptr_t>(f.seen.load(std::memory_order_relaxed)) -
                             reinterpret_cast<std::uintptr_t>(names);
        std::size_t i = off / sizeof *names;
        if (i >= t->fields.size()) {
          for (i = 0; i < t->fields.size() && names[i] != f.name; ++i) {
          }
          if (i == t->fields.size())
            return Err(p.line, "can't evaluate field " + f.name + " in type " + std::string(t->name));
          f.seen.store(names + i, std::memory_order_relaxed);
        }
        out = t->field(v.RecordData(), i);
        return {};
      }
      case Value::Kind::kEmpty:
        out = Value();
        return {};
      default:
        return Err(p.line, "can't evaluate field " + f.name + " in type " + TypeName(v));
    }
  }

  // Evaluates argument i (1-based among c.args, then the piped value).
  struct Args {
    Exec& ex;
    const Pipe& p;
    const Cmd& c;
    const Value& dot;
    const Value* prev;
    std::size_t Count() const { return c.args.size() - 1 + (prev ? 1 : 0); }
    base::Error Get(std::size_t i, Value& out) const {
      if (i + 1 < c.args.size()) return ex.Operand(p, c.args[i + 1], dot, out);
      out = *prev;
      return {};
    }
  };

  base::Error Call(const Pipe& p, const std::string& fn, const Cmd& c, const Value& dot,
                   const Value* prev, Value& out) {
    Args args{*this, p, c, dot, prev};
    std::size_t n = args.Count();
    auto want = [&](std::size_t k) -> base::Error {
      if (n != k)
        return Err(p.line, "wrong number of args for " + fn + ": want " + std::to_string(k) +
                               " got " + std::to_string(n));
      return {};
    };
    base::Error err;
    if (fn == "and" || fn == "or") {
      if (n < 1) return Err(p.line, "wrong number of args for " + fn + ": want at least 1 got 0");
      for (std::size_t i = 0; i < n; ++i) {
        err = args.Get(i, out);
        if (err) return err;
        if ((fn == "and") != out.Truth()) return {};
      }
      return {};
    }
    std::vector<Value> vals(n);
    for (std::size_t i = 0; i < n; ++i) {
      err = args.Get(i, vals[i]);
      if (err) return err;
    }
    if (fn == "not") {
      if ((err = want(1))) return err;
      out = Value(!vals[0].Truth());
      return {};
    }
    if (fn == "len") {
      if ((err = want(1))) return err;
      Value::Kind k = vals[0].kind();
      if (k != Value::Kind::kText && k != Value::Kind::kHTML && k != Value::Kind::kList &&
          k != Value::Kind::kMap)
        return Err(p.line, "error calling len: len of type " + TypeName(vals[0]));
      out = Value(static_cast<std::int64_t>(vals[0].Len()));
      return {};
    }
    if (fn == "index") {
      if (n < 1) return Err(p.line, "wrong number of args for index: want at least 1 got 0");
      Value cur = vals[0];
      for (std::size_t i = 1; i < n; ++i) {
        const Value& k = vals[i];
        if (cur.kind() == Value::Kind::kList || cur.kind() == Value::Kind::kText) {
          if (k.kind() != Value::Kind::kInt)
            return Err(p.line, "error calling index: cannot index slice/array with type " + TypeName(k));
          std::int64_t x = k.AsInt();
          if (x < 0 || static_cast<std::size_t>(x) >= cur.Len())
            return Err(p.line, "error calling index: index out of range: " + std::to_string(x));
          if (cur.kind() == Value::Kind::kList) cur = cur.Index(static_cast<std::size_t>(x));
          else cur = Value(static_cast<std::int64_t>(static_cast<unsigned char>(cur.AsText()[x])));
        } else if (cur.kind() == Value::Kind::kMap) {
          if (k.kind() != Value::Kind::kText && k.kind() != Value::Kind::kHTML)
            return Err(p.line, "error calling index: value has type " + TypeName(k) +
                                   "; should be string");
          auto it = cur.AsMap()->find(k.AsText());
          cur = it == cur.AsMap()->end() ? Value() : it->second;
        } else if (cur.kind() == Value::Kind::kEmpty) {
          return Err(p.line, "error calling index: index of untyped nil");
        } else {
          return Err(p.line, "error calling index: can't index item of type " + TypeName(cur));
        }
      }
      out = std::move(cur);
      return {};
    }
    if (fn == "slice") {
      if (n < 1) return Err(p.line, "wrong number of args for slice: want at least 1 got 0");
      Value r;
      if ((err = Slice(vals, r))) return Err(p.line, "error calling slice: " + err.Text());
      out = std::move(r);
      return {};
    }
    if (fn == "eq") {
      if (n < 1) return Err(p.line, "wrong number of args for eq: want at least 1 got 0");
      if (n < 2) return Err(p.line, "error calling eq: missing argument for comparison");
      for (std::size_t i = 1; i < n; ++i) {
        bool same = false;
        if ((err = Equal(vals[0], vals[i], same))) return Err(p.line, "error calling eq: " + err.Text());
        if (same) {
          out = Value(true);
          return {};
        }
      }
      out = Value(false);
      return {};
    }
    if (fn == "ne" || fn == "lt" || fn == "le" || fn == "gt" || fn == "ge") {
      if ((err = want(2))) return err;
      bool less = false, same = false;
      if (fn != "ne") err = Less(vals[0], vals[1], less);
      // le is lt or eq, gt is not le: equality is asked only where it decides.
      if (!err && (fn == "ne" || fn == "le" || fn == "gt") && !less) err = Equal(vals[0], vals[1], same);
      if (err) return Err(p.line, "error calling " + fn + ": " + err.Text());
      bool b = fn == "ne" ? !same : fn == "lt" ? less : fn == "le" ? less || same : fn == "gt" ? !(less || same) : !less;
      out = Value(b);
      return {};
    }
    if (fn == "print" || fn == "println") {
      std::string s;
      for (std::size_t i = 0; i < n; ++i) {
        bool str = vals[i].kind() == Value::Kind::kText || vals[i].kind() == Value::Kind::kHTML;
        bool prevStr = i > 0 && (vals[i - 1].kind() == Value::Kind::kText ||
                                 vals[i - 1].kind() == Value::Kind::kHTML);
        if (i > 0 && (fn == "println" || (!str && !prevStr))) s += ' ';
        AppendPrintNil(s, vals[i], true);
      }
      if (fn == "println") s += '\n';
      out = Value(std::move(s));
      return {};
    }
    if (fn == "printf") {
      if (n < 1) return Err(p.line, "wrong number of args for printf: want at least 1 got 0");
      if (vals[0].kind() != Value::Kind::kText)
        return Err(p.line, "wrong type for value; expected string; got " + TypeName(vals[0]));
      out = Value(Printf(vals[0].AsText(), vals, 1));
      return {};
    }
    if (fn == "html" || fn == "js" || fn == "urlquery") {
      std::string text = EscaperArgs(vals);
      // The last command of an action whose context escaper is an HTML one: that escaper
      // does html's work, as in Go's engine, so the text is not escaped twice.
      if (&c == plainHTML_) out = Value(std::move(text));
      else out = Value(fn == "html" ? HTMLEscaped(text) : fn == "js" ? JSEscaped(text) : QueryEscaped(text));
      return {};
    }
    if (fn == "call") {
      // Values hold no functions, so every call fails, with the reason Go's engine gives.
      if (n < 1) return Err(p.line, "wrong number of args for call: want at least 1 got 0");
      if (vals[0].kind() == Value::Kind::kEmpty) return Err(p.line, "error calling call: call of nil");
      std::string what = c.args.size() > 1 ? ArgText(c.args[1]) + " " : "";
      return Err(p.line, "error calling call: non-function " + what + "of type " + GoTypeName(vals[0]));
    }
    return Err(p.line, "function \"" + fn + "\" not defined");
  }

  // The kinds comparison tells apart: a missing value, the basic kinds, and the composite
  // ones (a record or an instant is a struct; lists and maps are never comparable).
  enum class CmpKind { kNil, kBool, kInt, kFloat, kString, kStruct, kList, kMap };
  static CmpKind KindOf(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::kEmpty: return CmpKind::kNil;
      case Value::Kind::kBool: return CmpKind::kBool;
      case Value::Kind::kInt: return CmpKind::kInt;
      case Value::Kind::kDouble: return CmpKind::kFloat;
      case Value::Kind::kText:
      case Value::Kind::kHTML: return CmpKind::kString;
      case Value::Kind::kList: return CmpKind::kList;
      case Value::Kind::kMap: return CmpKind::kMap;
      case Value::Kind::kRecord:
      case Value::Kind::kTime: return CmpKind::kStruct;
    }
    return CmpKind::kNil;
  }
  static bool Basic(CmpKind k) { return k >= CmpKind::kBool && k <= CmpKind::kString; }

  // eq: a missing value equals only a missing value; otherwise both must be of one basic
  // kind (1 and 1.0 are not), or structs (records field by field, instants by instant).
  static base::Error Equal(const Value& a, const Value& b, bool& same) {
    const CmpKind ka = KindOf(a), kb = KindOf(b);
    same = false;
    if (ka == CmpKind::kNil || kb == CmpKind::kNil) {
      same = ka == kb;
      return {};
    }
    if (ka != kb) {
      if (Basic(ka) || Basic(kb)) return base::Error("incompatible types for comparison");
      return base::Error("non-comparable types " + PrintOf(a) + ": " + GoTypeName(a) + ", " +
                         GoTypeName(b) + ": " + PrintOf(b));
    }
    switch (ka) {
      case CmpKind::kBool: same = a.AsBool() == b.AsBool(); return {};
      case CmpKind::kInt: same = a.AsInt() == b.AsInt(); return {};
      case CmpKind::kFloat: same = a.AsDouble() == b.AsDouble(); return {};
      case CmpKind::kString: same = a.AsText() == b.AsText(); return {};
      case CmpKind::kStruct: {
        if (a.kind() != b.kind()) return {};
        if (a.kind() == Value::Kind::kTime) {
          same = a.AsTime().sec == b.AsTime().sec && a.AsTime().nsec == b.AsTime().nsec;
          return {};
        }
        const RecordType* t = a.RecordTypeIfAny();
        if (t != b.RecordTypeIfAny()) return {};
        same = true;
        for (std::size_t i = 0; i < t->fields.size() && same; ++i) {
          Value x = t->field(a.RecordData(), i), y = t->field(b.RecordData(), i);
          if (KindOf(x) == CmpKind::kList || KindOf(x) == CmpKind::kMap)
            return base::Error("non-comparable type " + PrintOf(b) + ": " + GoTypeName(b));
          if (base::Error e = Equal(x, y, same)) return e;
        }
        return {};
      }
      default:
        return base::Error("non-comparable type " + PrintOf(b) + ": " + GoTypeName(b));
    }
  }

  // lt: both of one basic kind other than bool.
  static base::Error Less(const Value& a, const Value& b, bool& less) {
    const CmpKind ka = KindOf(a), kb = KindOf(b);
    less = false;
    if (!Basic(ka) || !Basic(kb)) return base::Error("invalid type for comparison");
    if (ka != kb) return base::Error("incompatible types for comparison");
    switch (ka) {
      case CmpKind::kInt: less = a.AsInt() < b.AsInt(); return {};
      case CmpKind::kFloat: less = a.AsDouble() < b.AsDouble(); return {};
      case CmpKind::kString: less = a.AsText() < b.AsText(); return {};
      default: return base::Error("invalid type for comparison");
    }
  }

  static std::string PrintOf(const Value& v) {
    std::string s;
    AppendPrintNil(s, v, true);
    return s;
  }

  // slice x i j k: x[i:j:k] of a list or text (no third index for text); an index must be an
  // integer within 0 and the length. Trusted markup sliced is plain text: a cut through a
  // tag or a reference is no longer the markup that was trusted.
  static base::Error Slice(const std::vector<Value>& vals, Value& out) {
    const Value& item = vals[0];
    const std::size_t indexes = vals.size() - 1;
    if (item.kind() == Value::Kind::kEmpty) return base::Error("slice of untyped nil");
    if (indexes > 3) return base::Error("too many slice indexes: " + std::to_string(indexes));
    const bool text = item.kind() == Value::Kind::kText || item.kind() == Value::Kind::kHTML;
    if (text && indexes == 3) return base::Error("cannot 3-index slice a string");
    if (!text && item.kind() != Value::Kind::kList)
      return base::Error("can't slice item of type " + GoTypeName(item));
    const std::size_t len = item.Len();
    std::size_t idx[3] = {0, len, len};
    for (std::size_t i = 0; i < indexes; ++i) {
      const Value& x = vals[i + 1];
      if (x.kind() == Value::Kind::kEmpty) return base::Error("cannot index slice/array with nil");
      if (x.kind() != Value::Kind::kInt)
        return base::Error("cannot index slice/array with type " + GoTypeName(x));
      if (x.AsInt() < 0 || static_cast<std::uint64_t>(x.AsInt()) > len)
        return base::Error("index out of range: " + std::to_string(x.AsInt()));
      idx[i] = static_cast<std::size_t>(x.AsInt());
    }
    if (idx[0] > idx[1])
      return base::Error("invalid slice index: " + std::to_string(idx[0]) + " > " + std::to_string(idx[1]));
    if (indexes == 3 && idx[1] > idx[2])
      return base::Error("invalid slice index: " + std::to_string(idx[1]) + " > " + std::to_string(idx[2]));
    if (text) {
      out = Value(std::string(item.AsText().substr(idx[0], idx[1] - idx[0])));
      return {};
    }
    Value::List l;
    l.reserve(idx[1] - idx[0]);
    for (std::size_t i = idx[0]; i < idx[1]; ++i) l.push_back(item.Index(i));
    out = Value(std::move(l));
    return {};
  }

  // An operand as the template spelled it, for error texts.
  static std::string ArgText(const Arg& a) {
    std::string s;
    switch (a.kind) {
      case Arg::Kind::kDot: if (a.chain.empty()) s = "."; break;
      case Arg::Kind::kVar:
      case Arg::Kind::kFunc: s = a.name; break;
      case Arg::Kind::kLiteral:
        if (a.literal.kind() == Value::Kind::kText) base::AppendQuoted(s, a.literal.AsText());
        else AppendPrintNil(s, a.literal, true);
        break;
      case Arg::Kind::kPipe: s = "(...)"; break;
      case Arg::Kind::kField: break;
    }
    for (const FieldName& f : a.chain) s += "." + f.name;
    return s;
  }

  static void Pad(std::string& out, const std::string& s, int width, bool left, bool zero) {
    int pad = width - static_cast<int>(s.size());
    if (pad <= 0 || left) {
      out += s;
      if (pad > 0) out.append(static_cast<std::size_t>(pad), ' ');
      return;
    }
    if (zero && !s.empty() && (s[0] == '-' || s[0] == '+')) {
      out += s[0];
      out.append(static_cast<std::size_t>(pad), '0');
      out.append(s, 1);
      return;
    }
    out.append(static_cast<std::size_t>(pad), zero ? '0' : ' ');
    out += s;
  }

  static std::string Printf(std::string_view f, const std::vector<Value>& vals, std::size_t next) {
    std::string out;
    for (std::size_t i = 0; i < f.size(); ++i) {
      if (f[i] != '%') {
        out += f[i];
        continue;
      }
      ++i;
      bool left = false, zero = false, plus = false, space = false;
      for (; i < f.size(); ++i) {
        if (f[i] == '-') left = true;
        else if (f[i] == '0') zero = true;
        else if (f[i] == '+') plus = true;
        else if (f[i] == ' ') space = true;
        else if (f[i] == '#') {}
        else break;
      }
      // Widths and precisions above a million are refused, as a template typo must not pad a
      // page to gigabytes (or overflow the count).
      constexpr int kMaxWidth = 1'000'000;
      auto number = [&](int& n) {
        n = 0;
        while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
          if (n <= kMaxWidth) n = n * 10 + (f[i] - '0');
          ++i;
        }
        return n <= kMaxWidth;
      };
      int width = 0, prec = -1;
      if (!number(width)) {
        out += "%!(BADWIDTH)";
        width = 0;
      }
      if (i < f.size() && f[i] == '.') {
        ++i;
        if (!number(prec)) {
          out += "%!(BADPREC)";
          prec = -1;
        }
      }
      if (i >= f.size()) {
        out += "%!(NOVERB)";
        break;
      }
      char verb = f[i];
      if (verb == '%') {
        out += '%';
        continue;
      }
      if (next >= vals.size()) {
        out += "%!";
        out += verb;
        out += "(MISSING)";
        continue;
      }
      const Value& v = vals[next++];
      std::string s;
      auto bad = [&]() {
        s = "%!";
        s += verb;
        s += '(' + TypeName(v) + '=';
        AppendPrintNil(s, v, true);
        s += ')';
      };
      Value::Kind k = v.kind();
      bool text = k == Value::Kind::kText || k == Value::Kind::kHTML;
      switch (verb) {
        case 'v':
          AppendPrintNil(s, v, true);
          break;
        case 's':
          if (k == Value::Kind::kInt || k == Value::Kind::kBool || k == Value::Kind::kDouble) bad();
          else AppendPrintNil(s, v, true);
          if (prec >= 0 && text && s.size() > static_cast<std::size_t>(prec)) s.resize(static_cast<std::size_t>(prec));
          break;
        case 'q':
          if (text) base::AppendQuoted(s, v.AsText());
          else if (k == Value::Kind::kInt) {
            std::int64_t c = v.AsInt();
            s = "'";
            if (c >= 0x20 && c < 0x7F) s += static_cast<char>(c);
            else s += "\\x" + std::string(1, kHex[(c >> 4) & 15]) + kHex[c & 15];
            s += "'";
          } else bad();
          break;
        case 'd':
          if (k == Value::Kind::kInt) {
            AppendInt(s, v.AsInt());
            if (plus && v.AsInt() >= 0) s.insert(0, "+");
            else if (space && v.AsInt() >= 0) s.insert(0, " ");
          } else bad();
          break;
        case 'x':
        case 'X':
          if (k == Value::Kind::kInt) {
            char buf[24];
            std::int64_t x = v.AsInt();
            std::uint64_t u = x < 0 ? 0 - static_cast<std::uint64_t>(x) : static_cast<std::uint64_t>(x);
            auto r = std::to_chars(buf, buf + sizeof buf, u, 16);
            if (x < 0) s += '-';
            s.append(buf, static_cast<std::size_t>(r.ptr - buf));
          } else if (text) {
            for (unsigned char c : v.AsText()) {
              s += kHex[c >> 4];
              s += kHex[c & 15];
            }
            for (char& c : s) c = static_cast<char>(std::tolower(c));
          } else bad();
          if (verb == 'X') for (char& c : s) c = static_cast<char>(std::toupper(c));
          break;
        case 'c':
          if (k == Value::Kind::kInt) {
            std::int64_t c = v.AsInt();
            if (c < 0x80) s += static_cast<char>(c);
            else if (c < 0x800) {
              s += static_cast<char>(0xC0 | (c >> 6));
              s += static_cast<char>(0x80 | (c & 0x3F));
            } else {
              s += static_cast<char>(0xE0 | ((c >> 12) & 0x0F));
              s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
              s += static_cast<char>(0x80 | (c & 0x3F));
            }
          } else bad();
          break;
        case 'T':
          s = GoTypeName(v);
          if (prec >= 0 && s.size() > static_cast<std::size_t>(prec)) s.resize(static_cast<std::size_t>(prec));
          break;
        case 't':
          if (k == Value::Kind::kBool) s = v.AsBool() ? "true" : "false";
          else bad();
          break;
        case 'f':
        case 'e':
        case 'g':
          if (k == Value::Kind::kDouble) {
            char fmt[8] = {'%', '.', '*', verb, 0};
            char buf[512];
            std::snprintf(buf, sizeof buf, fmt, prec < 0 ? 6 : prec, v.AsDouble());
            s = buf;
            if (verb == 'g' && prec < 0) {
              s.clear();
              AppendDouble(s, v.AsDouble());
            }
          } else bad();
          break;
        default:
          s = "%!";
          s += verb;
          s += '(' + TypeName(v) + '=';
          AppendPrintNil(s, v, true);
          s += ')';
      }
      Pad(out, s, width, left, zero && verb != 's' && verb != 'q' && verb != 'v' && verb != 'T');
    }
    if (next < vals.size()) {
      out += "%!(EXTRA ";
      for (std::size_t i = next; i < vals.size(); ++i) {
        if (i > next) out += ", ";
        out += TypeName(vals[i]) + "=";
        AppendPrintNil(out, vals[i], true);
      }
      out += ')';
    }
    return out;
  }

  // The pipeline's last command when it is a call of `fn`, else null.
  static const Cmd* LastCall(const Pipe& p, std::string_view fn) {
    if (p.cmds.empty()) return nullptr;
    const Arg& a = p.cmds.back().args[0];
    return a.kind == Arg::Kind::kFunc && a.name == fn ? &p.cmds.back() : nullptr;
  }

  // Whether one of the action's escapers is an HTML escaper, which does all that html does.
  static bool HasHTMLEscaper(const Node& n) {
    for (Esc e : n.esc)
      if (e == Esc::kHTML || e == Esc::kRCDATA || e == Esc::kAttr) return true;
    return false;
  }

  void Emit(const Node& n, const Value& v) {
    Esc e0 = n.esc[0];
    if (e0 == Esc::kStrip || e0 == Esc::kNone) return;
    if (e0 == Esc::kURLQuery && LastCall(*n.pipe, "urlquery") != nullptr) {
      // urlquery's output (unreserved bytes, '+' and %XX) is what a query component needs
      // already; the query escaper would only encode its '%' a second time.
      std::string_view s = TextOf(v, scratch_);
      if (n.esc[1] == Esc::kNone) out_.Put(s);
      else ApplyText(n.esc[1], s, out_);
      return;
    }
    if (n.esc[1] == Esc::kNone) {
      ApplyValue(e0, v, out_, scratch_);
      return;
    }
    // A URL in an attribute value: both escapers work byte by byte, so they run as one.
    Esc e1 = n.esc[1];
    if (IsURLEsc(e0) &&
        (e1 == Esc::kAttr || e1 == Esc::kAttrUnquoted || e1 == Esc::kAttrUnquotedStart)) {
      std::string_view s = TextOf(v, scratch_);
      // A URL escaper writes at least a byte per input byte: only an empty value leaves the
      // unquoted attribute empty.
      if (e1 == Esc::kAttrUnquotedStart && s.empty()) out_.Put("\"\"");
      else ApplyURL(e0, s, e1 == Esc::kAttr ? AttrAfter::kQuoted : AttrAfter::kUnquoted, out_);
      return;
    }
    mid_.clear();
    StrDst d{mid_};
    ApplyValue(e0, v, d, scratch_);
    ApplyText(e1, mid_, out_);
  }

  Out& out_;
  const Cmd* plainHTML_ = nullptr;  // a final html command whose escaping the context does
  const Compiled* cur_ = nullptr;
  int depth_ = 0;
  std::vector<std::pair<std::string_view, Value>> vars_;
  std::string scratch_, mid_;
};

}  // namespace

void AppendPrint(std::string& out, const Value& v) { AppendPrintNil(out, v, false); }

base::Error Execute(const Compiled& tmpl, base::Writer& w, const Value& data) {
  auto out = std::make_unique<Out>(w);
  Exec ex(*out);
  base::Error err = ex.Run(tmpl, data);
  out->Flush();
  if (err) return err;
  return out->err;
}

}  // namespace htmltemplate::detail
