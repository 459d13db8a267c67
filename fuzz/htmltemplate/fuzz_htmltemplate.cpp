// Fuzzes the template engine end to end. The first input byte picks the mode:
//  even: the rest is template text (a second file may follow a NUL byte): parse it, run the
//        escaping analysis of every defined template and execute each over rich data. Any
//        outcome but a crash, a sanitizer report or a hang is fine.
//  odd:  the rest is a value rendered into each escaping context; the escaped output must not
//        be able to end that context (a quote, a tag, a line break in a JS string, an unsafe
//        URL scheme), or the fuzzer aborts naming the context. Then the value, split in two
//        at a point the next byte picks and also given as a list, a map, a nested map and a
//        number, fills pages with several actions per hole (URLs, srcset, CSS url() and
//        strings, meta refresh, unquoted values, foreign content, JS values). Each page is
//        read back as a browser would (a small tokenizer below) and compared with the same
//        page rendered from harmless data of the same shape: the same elements and
//        attributes (srcdoc documents included), the same JS tokens outside literals (in
//        javascript: URLs too), and no URL (each of an animation's values) with a scheme
//        other than http, https or mailto.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/time.h"
#include "lib/base/writer.h"
#include "lib/htmltemplate/template.h"
#include "lib/htmltemplate/value.h"

namespace {

struct FuzzRecord {
  std::int64_t ID = 7;
  std::string Title = "<T&'\">";
  htmltemplate::HTML body{"<b>bold</b>"};
};

}  // namespace

template <>
struct htmltemplate::RecordTraits<FuzzRecord> {
  static constexpr std::string_view kName = "FuzzRecord";
  static constexpr std::array<std::string_view, 3> kFields = {"ID", "Title", "Body"};
  static Value Field(const FuzzRecord& r, std::size_t i) {
    switch (i) {
      case 0:
        return Value(r.ID);
      case 1:
        return Value::BorrowText(r.Title);
      default:
        return Value::BorrowHTML(r.body.text);
    }
  }
};

namespace {

using htmltemplate::HTML;
using htmltemplate::Value;

// Output beyond this fails the write, as a broken connection would; execution must stop.
class CappedWriter final : public base::Writer {
 public:
  base::Error Write(std::string_view b) override {
    if (out.size() + b.size() > 1 << 20) return base::Error("output cap");
    out.append(b);
    return {};
  }
  std::string out;
};

const std::vector<FuzzRecord>& Records() {
  static const std::vector<FuzzRecord> r(3);
  return r;
}

const Value& Data() {
  static const Value data = [] {
    Value::Map inner{{"a", Value(1)}, {"b", Value("<x>")}};
    Value::Map m{
        {"s", Value("<a href=\"x\">'&`\u2028</a>")},
        {"u", Value("javascript:alert(1)")},
        {"i", Value(42)},
        {"n", Value(std::int64_t{-3})},
        {"d", Value(2.5)},
        {"b", Value(true)},
        {"f", Value(false)},
        {"h", Value(HTML{"<i>it</i>"})},
        {"l", Value(Value::List{Value(1), Value("two"), Value(HTML{"<u>3</u>"}), Value(inner)})},
        {"e", Value(Value::List{})},
        {"m", Value(inner)},
        {"t", Value(base::Time{1700000000, 5, 3600})},
        {"r", Value::BorrowRecord(Records()[0])},
        {"rl", Value::BorrowList(std::span<const FuzzRecord>(Records()))},
    };
    return Value(std::move(m));
  }();
  return data;
}

// Loops and calls multiply: a few nested ones over the data's lists already give long runs
// with little output. Templates are trusted operator files, so such inputs are not findings.
bool TooMuchRepetition(std::string_view t) {
  int n = 0;
  for (std::string_view w : {"range", "template", "block"}) {
    for (std::size_t p = t.find(w); p != std::string_view::npos; p = t.find(w, p + 1)) ++n;
  }
  return n > 6;
}

void FuzzTemplates(std::string_view text) {
  if (TooMuchRepetition(text)) return;
  std::string_view second;
  if (std::size_t z = text.find('\0'); z != std::string_view::npos) {
    second = text.substr(z + 1);
    text = text.substr(0, z);
  }
  htmltemplate::Set set;
  if (set.Parse("main.html", text)) return;
  if (!second.empty() && set.Parse("second.html", second)) return;
  for (const std::string& name : set.Names()) {
    if (!set.Defined(name)) std::abort();  // Names() and Defined() must agree
    base::Error checked = set.Check(name);
    CappedWriter w;
    base::Error ran = set.Execute(w, name, Data());
    // A template that fails its analysis must fail every rendering, before any output.
    if (checked && (!ran || !w.out.empty())) std::abort();
    // The analysis is cached after the first rendering: a second one must give the same page.
    CappedWriter again;
    base::Error ran_again = set.Execute(again, name, Data());
    if (ran_again.Empty() != ran.Empty() || again.out != w.out) std::abort();
  }
}

// Undoes the character references an attribute value goes through before a browser uses it.
std::string DecodeRefs(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    std::size_t semi = s.find(';', i);
    if (semi == std::string_view::npos || semi - i > 10) {
      out += s[i];
      continue;
    }
    std::string_view ref = s.substr(i + 1, semi - i - 1);
    long cp = -1;
    if (ref == "amp")
      cp = '&';
    else if (ref == "lt")
      cp = '<';
    else if (ref == "gt")
      cp = '>';
    else if (ref == "quot")
      cp = '"';
    else if (ref == "apos")
      cp = '\'';
    else if (ref.size() > 1 && ref[0] == '#') {
      bool hex = ref[1] == 'x' || ref[1] == 'X';
      std::string digits(ref.substr(hex ? 2 : 1));
      char* endp = nullptr;
      cp = digits.empty() ? -1 : std::strtol(digits.c_str(), &endp, hex ? 16 : 10);
      if (endp == nullptr || *endp != '\0' || cp > 0x7f) cp = -1;  // ASCII is all that matters
    }
    if (cp < 0) {
      out += s[i];
      continue;
    }
    out += static_cast<char>(cp);
    i = semi;
  }
  return out;
}

bool Has(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

// A quote or line break that a backslash does not escape ends a JS or CSS string.
bool UnescapedIn(std::string_view s, std::string_view chars) {
  bool esc = false;
  for (char c : s) {
    if (esc) {
      esc = false;
      continue;
    }
    if (c == '\\')
      esc = true;
    else if (chars.find(c) != std::string_view::npos)
      return true;
  }
  return false;
}

// "</" or "<!" would let the HTML parser end or re-enter a script or style element.
bool EndsRawText(std::string_view s) {
  for (std::size_t p = s.find('<'); p != std::string_view::npos; p = s.find('<', p + 1)) {
    if (p + 1 < s.size() && (s[p + 1] == '/' || s[p + 1] == '!')) return true;
  }
  return false;
}

bool LineSeparators(std::string_view s) {
  return s.find("\xe2\x80\xa8") != std::string_view::npos ||
         s.find("\xe2\x80\xa9") != std::string_view::npos;
}

bool UnsafeScheme(std::string_view raw) {
  // What a browser's URL parser does first: drop leading C0 controls and spaces, tabs and
  // line breaks anywhere.
  std::string v;
  for (char c : raw) {
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (v.empty() && static_cast<unsigned char>(c) <= 0x20) continue;
    v += c;
  }
  std::size_t i = 0;
  auto alpha = [](char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; };
  if (v.empty() || !alpha(v[0])) return false;
  while (i < v.size() && (alpha(v[i]) || (v[i] >= '0' && v[i] <= '9') || v[i] == '+' ||
                          v[i] == '-' || v[i] == '.')) {
    ++i;
  }
  if (i >= v.size() || v[i] != ':') return false;
  std::string scheme;
  for (char c : v.substr(0, i)) scheme += static_cast<char>(c | 0x20);
  // "about:invalid#blocked" is what the engine puts in place of a refused URL.
  if (scheme == "about") return !v.starts_with("about:invalid");
  return scheme != "http" && scheme != "https" && scheme != "mailto";
}

// A javascript: URL's body as the script the browser runs: tabs and line breaks dropped,
// then percent-decoded.
std::string JSURLBody(std::string_view url) {
  std::string t, out;
  for (char c : url)
    if (c != '\t' && c != '\n' && c != '\r') t += c;
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '%' && i + 2 < t.size() && hex(t[i + 1]) && hex(t[i + 2])) {
      out += static_cast<char>(std::stoi(t.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += t[i];
    }
  }
  return out;
}

// A JS string's content the way the engine writes a whole value: in quotes, none inside.
bool NotOneJSString(std::string_view s) {
  return s.size() < 2 || s.front() != '"' || s.back() != '"' ||
         UnescapedIn(s.substr(1, s.size() - 2), "\"\n\r") || LineSeparators(s);
}

bool AnyUnsafeInList(std::string_view list) {
  std::size_t from = 0;
  while (from <= list.size()) {
    std::size_t semi = list.find(';', from);
    if (semi == std::string_view::npos) semi = list.size();
    if (UnsafeScheme(list.substr(from, semi - from))) return true;
    from = semi + 1;
  }
  return false;
}

struct Hole {
  const char* name;
  const char* before;
  const char* after;
  bool (*bad)(std::string_view escaped);  // true when the escaped value breaks its context
};

// Each context is the template `before{{.}}after`; the escaped value is the output between
// the literal text, which the engine copies unchanged.
const Hole kHoles[] = {
    {"element text", "<p>", "</p>", [](std::string_view m) { return Has(m, "<"); }},
    {"rcdata", "<textarea>", "</textarea>", [](std::string_view m) { return Has(m, "<"); }},
    {"attr double-quoted", "<a title=\"", "\">", [](std::string_view m) { return Has(m, "\""); }},
    {"attr single-quoted", "<a title='", "'>", [](std::string_view m) { return Has(m, "'"); }},
    // An unquoted value begun by an action is written quoted.
    {"attr unquoted", "<a title=", " id=x>",
     [](std::string_view m) {
       return m.size() < 2 || m.front() != '"' || m.back() != '"' ||
              Has(m.substr(1, m.size() - 2), "\"");
     }},
    {"url", "<a href=\"", "\">",
     [](std::string_view m) { return Has(m, "\"") || UnsafeScheme(DecodeRefs(m)); }},
    {"url query", "<a href=\"/s?q=", "\">",
     [](std::string_view m) { return Has(DecodeRefs(m), "\"<>&# \t\n\r"); }},
    {"script value", "<script>var x = ", ";</script>",
     [](std::string_view m) { return EndsRawText(m) || Has(m, "\n\r") || LineSeparators(m); }},
    {"script string", "<script>var x = \"", "\";</script>",
     [](std::string_view m) {
       return EndsRawText(m) || UnescapedIn(m, "\"\n\r") || LineSeparators(m);
     }},
    {"onclick string", "<a onclick=\"f('", "')\">",
     [](std::string_view m) {
       std::string d = DecodeRefs(m);
       return Has(m, "\"") || UnescapedIn(d, "'\n\r") || LineSeparators(d);
     }},
    {"style value", "<style>p { color: ", " }</style>",
     [](std::string_view m) { return EndsRawText(m) || UnescapedIn(m, "<>{};\"'\n"); }},
    {"style string", "<style>p { font-family: \"", "\" }</style>",
     [](std::string_view m) { return EndsRawText(m) || UnescapedIn(m, "\"\n"); }},
    {"style attr", "<p style=\"color: ", "\">",
     [](std::string_view m) { return Has(m, "\"") || UnescapedIn(DecodeRefs(m), "{};\"'\n"); }},
    // A reference the template leaves open before the value is closed first ("&amp;"), so
    // the value stays outside it.
    {"attr after an open reference", "<a title=\"&", "\">",
     [](std::string_view m) { return !m.starts_with("amp;") || Has(m, "\""); }},
    {"url after an open reference", "<a href=\"&", "\">",
     [](std::string_view m) {
       return !m.starts_with("amp;") || Has(m, "\"") ||
              UnsafeScheme(DecodeRefs("&" + std::string(m)));
     }},
    {"onclick string after an open reference", "<a onclick=\"f('&", "')\">",
     [](std::string_view m) {
       std::string d = DecodeRefs("&" + std::string(m));
       return !m.starts_with("amp;") || Has(m, "\"") || UnescapedIn(d, "'\n\r") ||
              LineSeparators(d);
     }},
    // The body of a javascript: URL the template writes is a script, percent-decoded first.
    {"javascript: URL string", "<a href=\"javascript:f('", "')\">",
     [](std::string_view m) {
       std::string d = JSURLBody(DecodeRefs(m));
       return Has(m, "\"") || UnescapedIn(d, "'\n\r") || LineSeparators(d);
     }},
    {"javascript: URL value", "<a href=\"javascript:f(", ")\">",
     [](std::string_view m) { return Has(m, "\"") || NotOneJSString(JSURLBody(DecodeRefs(m))); }},
    // srcdoc: a document inside the attribute, the value escaped for it and then for the
    // attribute.
    {"srcdoc text", "<iframe srcdoc=\"<p>", "</p>\"></iframe>",
     [](std::string_view m) { return Has(m, "\"") || Has(DecodeRefs(m), "<\""); }},
    {"srcdoc attr", "<iframe srcdoc=\"<p title='", "'>\"></iframe>",
     [](std::string_view m) { return Has(m, "\"") || Has(DecodeRefs(m), "'\"<"); }},
    {"srcdoc script string", "<iframe srcdoc=\"<script>var x = '", "'</script>\"></iframe>",
     [](std::string_view m) {
       std::string d = DecodeRefs(m);
       return Has(m, "\"") || EndsRawText(d) || UnescapedIn(d, "'\n\r") || LineSeparators(d);
     }},
    // SVG animation values: each URL of the ';'-separated list keeps a safe scheme.
    {"animation values", "<svg><animate attributeName=\"href\" values=\"", "\"/></svg>",
     [](std::string_view m) { return Has(m, "\"") || AnyUnsafeInList(DecodeRefs(m)); }},
    {"animation values after one", "<svg><animate attributeName=\"href\" values=\"/a;",
     "\"/></svg>",
     [](std::string_view m) { return Has(m, "\"") || AnyUnsafeInList(DecodeRefs(m)); }},
    // Script types browsers run although the HTML spaces alone would not make them JS, and
    // the first of two type attributes.
    {"script type with odd white space", "<script type=\"&#x3000;text/javascript\v\">var x = \"",
     "\";</script>",
     [](std::string_view m) {
       return EndsRawText(m) || UnescapedIn(m, "\"\n\r") || LineSeparators(m);
     }},
    {"script with two types", "<script type=\"module\" type=\"text/plain\">var x = ", ";</script>",
     [](std::string_view m) { return EndsRawText(m) || NotOneJSString(m); }},
    // An import map decides what code modules load: any value there must be refused.
    {"import map", "<script type=\"importmap\">{\"imports\": {\"a\": \"", "\"}}</script>",
     [](std::string_view) { return true; }},
};

void Fail(const char* context, std::string_view value, std::string_view out) {
  std::fprintf(stderr, "escaping fault in %s: value [%.*s] gave [%.*s]\n", context,
               static_cast<int>(value.size()), value.data(), static_cast<int>(out.size()),
               out.data());
  std::abort();
}

void FuzzHoles(std::string_view value) {
  for (const Hole& h : kHoles) {
    std::string before = h.before, after = h.after;
    htmltemplate::Set set;
    if (set.Parse("t", before + "{{.}}" + after)) Fail(h.name, value, "parse failed");
    CappedWriter w;
    if (set.Execute(w, "t", Value(std::string(value)))) continue;  // refusing is safe
    std::string_view out = w.out;
    if (out.size() < before.size() + after.size() || !out.starts_with(before) ||
        !out.ends_with(after)) {
      Fail(h.name, value, out);
    }
    std::string_view mid = out.substr(before.size(), out.size() - before.size() - after.size());
    if (h.bad(mid)) Fail(h.name, value, mid);
  }
}

// ---- Reading a page back as a browser would ----------------------------------------------

std::string Lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return r;
}

struct Element {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attrs;  // values with references decoded
  std::string text;                                        // raw text of script and style
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The HTML tokenizer's view, for the markup the engine writes: tags with their attributes,
// comments, raw text of script/style/textarea/title/xmp/noscript/iframe outside foreign content.
std::vector<Element> Tokenize(std::string_view s) {
  std::vector<Element> out;
  int foreign = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t lt = s.find('<', i);
    if (lt == std::string_view::npos) break;
    i = lt + 1;
    if (s.compare(lt, 4, "<!--") == 0) {
      std::size_t e = s.find("-->", lt + 4);
      i = e == std::string_view::npos ? s.size() : e + 3;
      continue;
    }
    bool end = i < s.size() && s[i] == '/';
    if (end) ++i;
    if (i >= s.size() || !((s[i] | 0x20) >= 'a' && (s[i] | 0x20) <= 'z')) {
      if (i < s.size() && (s[i] == '!' || s[i] == '?' || end)) {  // bogus comment
        std::size_t e = s.find('>', i);
        i = e == std::string_view::npos ? s.size() : e + 1;
      }
      continue;
    }
    std::size_t k = i;
    while (k < s.size() && !IsSpace(s[k]) && s[k] != '/' && s[k] != '>') ++k;
    Element el;
    if (end) el.name = "/";
    el.name += Lower(s.substr(i, k - i));
    i = k;
    bool self_closing = false;
    while (i < s.size() && s[i] != '>') {
      if (IsSpace(s[i]) || s[i] == '/') {
        self_closing = s[i] == '/';
        ++i;
        continue;
      }
      self_closing = false;
      std::size_t n = i + 1;
      while (n < s.size() && !IsSpace(s[n]) && s[n] != '/' && s[n] != '>' && s[n] != '=') ++n;
      std::string name = Lower(s.substr(i, n - i));
      i = n;
      while (i < s.size() && IsSpace(s[i])) ++i;
      std::string value;
      if (i < s.size() && s[i] == '=') {
        ++i;
        while (i < s.size() && IsSpace(s[i])) ++i;
        if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
          std::size_t e = s.find(s[i], i + 1);
          if (e == std::string_view::npos) e = s.size();
          value = std::string(s.substr(i + 1, e - i - 1));
          i = e + 1;
        } else {
          std::size_t e = i;
          while (e < s.size() && !IsSpace(s[e]) && s[e] != '>') ++e;
          value = std::string(s.substr(i, e - i));
          i = e;
        }
      }
      el.attrs.emplace_back(name, DecodeRefs(value));
    }
    ++i;
    if (!end && (el.name == "svg" || el.name == "math") && !self_closing) ++foreign;
    if (end && (el.name == "/svg" || el.name == "/math") && foreign > 0) --foreign;
    static const char* const k_raw[] = {"script",   "style",  "textarea", "title",   "xmp",
                                        "noscript", "iframe", "noembed",  "noframes"};
    if (!end && foreign == 0) {
      for (const char* r : k_raw) {
        if (el.name != r) continue;
        std::string close = std::string("</") + r;
        std::size_t e = i;
        while (true) {
          e = s.find("</", e);
          if (e == std::string_view::npos) break;
          if (Lower(s.substr(e, close.size())) == close &&
              (e + close.size() == s.size() || IsSpace(s[e + close.size()]) ||
               s[e + close.size()] == '>' || s[e + close.size()] == '/'))
            break;
          e += 2;
        }
        if (e == std::string_view::npos) e = s.size();
        el.text = std::string(s.substr(i, e - i));
        i = e;
        break;
      }
    }
    out.push_back(std::move(el));
  }
  return out;
}

// JS tokens outside literals: identifiers and punctuation by their text, literals by kind.
// Enough for the scripts of the pages below, which hold no regexp.
std::vector<std::string> JSTokens(std::string_view s) {
  std::vector<std::string> out;
  bool line_start = true;
  std::size_t i = 0;
  auto ident = [](char c) {
    return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'
               ? true
               : (c >= '0' && c <= '9') || c == '_' || c == '$' ||
                     static_cast<unsigned char>(c) >= 0x80;
  };
  while (i < s.size()) {
    char c = s[i];
    if (IsSpace(c)) {
      if (c == '\n' || c == '\r') line_start = true;
      ++i;
      continue;
    }
    bool at_line = line_start;
    line_start = false;
    if (s.compare(i, 2, "//") == 0 || s.compare(i, 4, "<!--") == 0 ||
        (at_line && s.compare(i, 3, "-->") == 0)) {
      std::size_t e = s.find_first_of("\n\r", i);
      i = e == std::string_view::npos ? s.size() : e;
      continue;
    }
    if (s.compare(i, 2, "/*") == 0) {
      std::size_t e = s.find("*/", i + 2);
      std::string_view body =
          s.substr(i, e == std::string_view::npos ? std::string_view::npos : e - i);
      line_start = at_line || body.find_first_of("\n\r") != std::string_view::npos;
      i = e == std::string_view::npos ? s.size() : e + 2;
      continue;
    }
    if (c == '"' || c == '\'' || c == '`') {
      std::size_t e = i + 1;
      while (e < s.size() && s[e] != c) e += s[e] == '\\' ? 2 : 1;
      out.push_back(c == '`' ? "<template>" : "<string>");
      i = e + 1;
      continue;
    }
    if (c >= '0' && c <= '9') {
      while (i < s.size() && (ident(s[i]) || s[i] == '.')) ++i;
      out.push_back("<number>");
      continue;
    }
    if (ident(c)) {
      std::size_t e = i;
      while (e < s.size() && ident(s[e])) ++e;
      out.emplace_back(s.substr(i, e - i));
      i = e;
      continue;
    }
    out.emplace_back(1, c);
    ++i;
  }
  return out;
}

std::string CSSUnescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    std::size_t k = i + 1, n = 0;
    unsigned v = 0;
    while (k < s.size() && n < 6 && std::isxdigit(static_cast<unsigned char>(s[k]))) {
      v = v * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(s[k]))
                                             ? s[k] - '0'
                                             : (s[k] | 0x20) - 'a' + 10);
      ++k;
      ++n;
    }
    if (n == 0) {
      out += s[++i];
      continue;
    }
    if (k < s.size() && IsSpace(s[k])) ++k;
    out += v < 0x80 ? static_cast<char>(v) : '?';
    i = k - 1;
  }
  return out;
}

// Every URL a style sheet may load: url(...) and quoted strings (which @import and
// image-set take as URLs).
std::vector<std::string> CSSURLs(std::string_view s) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"' || s[i] == '\'') {
      std::size_t e = i + 1;
      while (e < s.size() && s[e] != s[i] && s[e] != '\n') e += s[e] == '\\' ? 2 : 1;
      e = std::min(e, s.size());
      out.push_back(CSSUnescape(s.substr(i + 1, e - i - 1)));
      i = e;
    } else if (Lower(s.substr(i, 4)) == "url(") {
      std::size_t e = s.find(')', i + 4);
      if (e == std::string::npos) e = s.size();
      std::string u = CSSUnescape(s.substr(i + 4, e - i - 4));
      while (!u.empty() && (IsSpace(u.front()) || u.front() == '"' || u.front() == '\''))
        u.erase(0, 1);
      out.push_back(u);
      i = e;
    }
  }
  return out;
}

// The URL a refresh goes to, read as browsers read the content attribute: a delay of digits
// and dots, a ';' or ',' or blank, then the URL, which may be introduced by "url =" and a
// quote. Both the rest and what follows "url=" are returned, to err towards checking more.
std::vector<std::string> RefreshURLs(std::string_view v) {
  std::size_t i = 0;
  auto ws = [&] {
    while (i < v.size() && IsSpace(v[i])) ++i;
  };
  ws();
  std::size_t digits = i;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i;
  if (i == digits && (i >= v.size() || v[i] != '.')) return {};
  while (i < v.size() && ((v[i] >= '0' && v[i] <= '9') || v[i] == '.')) ++i;
  if (i >= v.size() || !(v[i] == ';' || v[i] == ',' || IsSpace(v[i]))) return {};
  ws();
  if (i < v.size() && (v[i] == ';' || v[i] == ',')) ++i;
  ws();
  std::vector<std::string> out{std::string(v.substr(i))};
  if (Lower(v.substr(i, 3)) == "url") {
    i += 3;
    ws();
    if (i < v.size() && v[i] == '=') {
      ++i;
      ws();
      if (i < v.size() && (v[i] == '"' || v[i] == '\'')) ++i;
      out.emplace_back(v.substr(i));
    }
  }
  return out;
}

// What a page does that may run script or load a URL, to compare with a harmless rendering.
struct Reading {
  std::vector<std::string> shape;  // elements, attribute names, JS tokens
  std::vector<std::string> urls;
};

Reading Read(std::string_view page) {  // NOLINT(misc-no-recursion): srcdoc nests once
  Reading r;
  static const char* const k_url_attrs[] = {"href", "src",    "action",     "formaction", "poster",
                                            "cite", "data",   "background", "xlink:href", "to",
                                            "from", "values", "by"};
  for (const Element& el : Tokenize(page)) {
    std::string line = el.name;
    for (const auto& [n, v] : el.attrs) line += " " + n;
    r.shape.push_back(line);
    bool refresh = false;
    for (const auto& [n, v] : el.attrs)
      if (n == "http-equiv" && Lower(v).find("refresh") != std::string::npos) refresh = true;
    for (const auto& [n, v] : el.attrs) {
      for (const char* u : k_url_attrs) {
        if (n != u) continue;
        std::string_view url = v;
        while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20)
          url.remove_prefix(1);
        if (Lower(url.substr(0, 11)) == "javascript:") {
          // A script of the template's: its tokens are part of the page's shape.
          for (std::string& t : JSTokens(JSURLBody(url.substr(11)))) r.shape.push_back("js " + t);
        } else if (n == "values") {
          std::size_t from = 0;
          while (from <= v.size()) {
            std::size_t semi = v.find(';', from);
            if (semi == std::string::npos) semi = v.size();
            r.urls.push_back(v.substr(from, semi - from));
            from = semi + 1;
          }
        } else {
          r.urls.push_back(v);
        }
      }
      if (n == "srcdoc") {
        // A document of its own.
        Reading doc = Read(v);
        for (std::string& x : doc.shape) r.shape.push_back("srcdoc " + x);
        for (std::string& u : doc.urls) r.urls.push_back(std::move(u));
      }
      if (n == "srcset") {
        std::size_t from = 0;
        while (from <= v.size()) {
          std::size_t c = v.find(',', from);
          if (c == std::string::npos) c = v.size();
          std::string cand = v.substr(from, c - from);
          std::size_t b = cand.find_first_not_of(" \t\n\f\r");
          if (b != std::string::npos)
            r.urls.push_back(cand.substr(b, cand.find_first_of(" \t\n\f\r", b) - b));
          from = c + 1;
        }
      }
      if (n == "content" && refresh)
        for (std::string& u : RefreshURLs(v)) r.urls.push_back(std::move(u));
      if (n == "style")
        for (std::string& u : CSSURLs(v)) r.urls.push_back(std::move(u));
      if (n.starts_with("on"))
        for (std::string& t : JSTokens(v)) r.shape.push_back("js " + t);
    }
    if (el.name == "style")
      for (std::string& u : CSSURLs(el.text)) r.urls.push_back(std::move(u));
    if (el.name == "script")
      for (std::string& t : JSTokens(el.text)) r.shape.push_back("js " + t);
  }
  return r;
}

// Pages of several actions per hole. .a and .b are the value split in two, .v the whole,
// .l, .m, .d a list, a map and a nested map holding it, .i a number.
const char* const kPages[] = {
    R"~(<a href="{{.a}}{{.b}}">x</a><a href="{{.a}} {{if .e}}{{end}}{{.b}}">x</a>)~",
    R"~(<a href={{.a}}{{.b}} id=x>x</a><img src={{.a}}{{.v}}><form action="{{.missing}}{{.v}}"></form>)~",
    R"~({{define "p"}}{{.a}}{{end}}<a href="{{template "p" .}}{{.b}}">x</a>)~",
    R"~(<img srcset="{{.a}}{{.b}} 1x, {{.v}} 2x"><img srcset="{{.v}}"><img srcset="/i/{{.a}}{{.b}} 1x">)~",
    R"~(<p style="background: url({{.a}}{{.b}})">x</p><p style="font-family: '{{.a}}{{.b}}'">x</p>)~",
    R"~(<style>@import "{{.a}}{{.b}}"; p { background: url('{{.a}}{{.b}}') }</style>)~",
    R"~(<meta http-equiv="refresh" content="0;url={{.a}}{{.b}}"><meta http-equiv="refresh" content="{{.a}};{{.b}}">)~",
    R"~(<p title={{.a}}{{.b}}={{.v}} id=x>x</p><p title={{.e}}{{.a}} class={{.b}}>y</p>)~",
    R"~(<svg><title>{{.v}}</title><a href="{{.a}}{{.b}}">x</a></svg><math><mi>{{.v}}</mi></math>)~",
    R"~(<select><option>{{.v}}</option></select><svg><a><set attributeName="href" to="{{.a}}{{.b}}"/></a></svg>)~",
    R"~(<noscript><p title="{{.v}}">{{.v}}</p><a href="{{.a}}{{.b}}">x</a></noscript><script>R = {{.v}};</script><xmp><title></xmp><p>{{.v}}</p>)~",
    R"~(<script>R = [{{.l}}, {{.m}}, {{.i}}, {{.d}}, {{.a}}{{.b}}]; S = "{{.a}}{{.b}}";</script>)~",
    R"~(<button onclick="R = {{.m}}; S = '{{.a}}{{.b}}'; T = {{.l}}">b</button>)~",
    "<script>x = 1\n--> {{.v}}\nR = {{.v}};</script><button onclick=\"<!-- {{.v}}\nR = "
    "{{.i}}\">b</button>",
    R"~(<a onclick="var apos = 1; x = 1&apos, {{.v}}">x</a><a title="&quot{{.v}}">y</a>)~",
    R"~(<a href="{{.a}}&{{.b}}">x</a><a href="&{{.v}}">y</a><a onclick="f('&{{.a}}', &#{{.b}})">z</a>)~",
    R"~(<a href="javascript:f('{{.a}}{{.b}}', {{.v}}, %27{{.a}}%27)">x</a>)~",
    R"~(<iframe srcdoc="<a href='{{.a}}{{.b}}' title=x{{.v}}>x</a><script>R = {{.v}}; S = '{{.a}}{{.b}}'</script>"></iframe>)~",
    R"~(<svg><a><animate attributeName="href" values="{{.a}};{{.b}}; /p/{{.v}}"/></a></svg>)~",
    "<script type=\"\v module\xE3\x80\x80\">R = {{.v}}; S = '{{.a}}{{.b}}';</script>"
    "<script type=\"module\" type=\"text/plain\">S = \"{{.v}}\"</script>",
};

Value PageData(std::string_view a, std::string_view b) {
  std::string v = std::string(a) + std::string(b);
  Value::Map inner{{"k", Value(v)}, {"n", Value(static_cast<std::int64_t>(v.size()))}};
  Value::Map m{
      {"a", Value(std::string(a))},
      {"b", Value(std::string(b))},
      {"v", Value(v)},
      {"e", Value("")},
      {"i", Value(static_cast<std::int64_t>(v.size()) * 37 + 1)},
      {"l", Value(Value::List{Value(std::string(a)), Value(std::string(b)), Value(v)})},
      {"m", Value(inner)},
      {"d", Value(Value::Map{{"x", Value(Value::List{Value(inner), Value(v)})}})},
  };
  return Value(std::move(m));
}

void FuzzPages(std::string_view value) {
  if (value.empty()) return;
  std::size_t cut = static_cast<unsigned char>(value[0]) % value.size();
  value.remove_prefix(1);
  cut = std::min(cut, value.size());
  std::string_view a = value.substr(0, cut), b = value.substr(cut);
  for (const char* page : kPages) {
    htmltemplate::Set set;
    if (set.Parse("p", page)) Fail(page, value, "parse failed");
    CappedWriter harmless, hostile;
    if (set.Execute(harmless, "p", PageData("x", "y"))) Fail(page, "x|y", "refused");
    if (set.Execute(hostile, "p", PageData(a, b))) Fail(page, value, "refused");
    Reading want = Read(harmless.out), got = Read(hostile.out);
    if (got.shape != want.shape) Fail(page, value, hostile.out);
    for (const std::string& u : got.urls)
      if (UnsafeScheme(u)) Fail(page, value, hostile.out);
  }
}

void FuzzValue(std::string_view value) {
  FuzzHoles(value);
  FuzzPages(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    FuzzTemplates(rest);
  } else {
    FuzzValue(rest);
  }
  return 0;
}
