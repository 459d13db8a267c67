// Fuzzes the template engine end to end. The first input byte picks the mode:
//  even: the rest is template text (a second file may follow a NUL byte): parse it, run the
//        escaping analysis of every defined template and execute each over rich data. Any
//        outcome but a crash, a sanitizer report or a hang is fine.
//  odd:  the rest is a value rendered into each escaping context; the escaped output must not
//        be able to end that context (a quote, a tag, a line break in a JS string, an unsafe
//        URL scheme), or the fuzzer aborts naming the context.
#include <array>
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
  htmltemplate::HTML Body{"<b>bold</b>"};
};

}  // namespace

template <>
struct htmltemplate::RecordTraits<FuzzRecord> {
  static constexpr std::string_view kName = "FuzzRecord";
  static constexpr std::array<std::string_view, 3> kFields = {"ID", "Title", "Body"};
  static Value Field(const FuzzRecord& r, std::size_t i) {
    switch (i) {
      case 0: return Value(r.ID);
      case 1: return Value::BorrowText(r.Title);
      default: return Value::BorrowHTML(r.Body.text);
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
    base::Error ranAgain = set.Execute(again, name, Data());
    if (ranAgain.Empty() != ran.Empty() || again.out != w.out) std::abort();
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
    if (ref == "amp") cp = '&';
    else if (ref == "lt") cp = '<';
    else if (ref == "gt") cp = '>';
    else if (ref == "quot") cp = '"';
    else if (ref == "apos") cp = '\'';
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
    if (c == '\\') esc = true;
    else if (chars.find(c) != std::string_view::npos) return true;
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
    {"attr unquoted", "<a title=", " id=x>",
     [](std::string_view m) { return m != "\"\"" && (m.empty() || Has(m, "\"'<> \t\n\f\r")); }},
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
};

void Fail(const char* context, std::string_view value, std::string_view out) {
  std::fprintf(stderr, "escaping fault in %s: value [%.*s] gave [%.*s]\n", context,
               static_cast<int>(value.size()), value.data(), static_cast<int>(out.size()),
               out.data());
  std::abort();
}

void FuzzValue(std::string_view value) {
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
