// Printing of values (the text {{.}}, print and error texts show) and printf's formatting.
#include "lib/htmltemplate/detail/print.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/base/quote.h"
#include "lib/base/time.h"
#include "lib/base/utf8.h"
#include "lib/htmltemplate/detail/chars.h"
#include "lib/htmltemplate/internal.h"

namespace htmltemplate::detail {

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
    case Value::Kind::kEmpty:
      return "nil";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kInt:
      return "int";
    case Value::Kind::kDouble:
      return "float64";
    case Value::Kind::kText:
      return "string";
    case Value::Kind::kHTML:
      return "HTML";
    case Value::Kind::kList:
      return "list";
    case Value::Kind::kMap:
      return "map";
    case Value::Kind::kRecord:
      return std::string(v.RecordTypeIfAny()->name);
    case Value::Kind::kTime:
      return "time";
  }
  return "?";
}

// The type a value has in the templates' language, as printf's %T shows it.
std::string GoTypeName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kEmpty:
      return "<nil>";
    case Value::Kind::kHTML:
      return "template.HTML";
    case Value::Kind::kList:
      return "[]interface {}";
    case Value::Kind::kMap:
      return "map[string]interface {}";
    case Value::Kind::kTime:
      return "time.Time";
    default:
      return TypeName(v);
  }
}

void AppendPrintNil(std::string& out, const Value& v, bool nil_text) {
  switch (v.kind()) {
    case Value::Kind::kEmpty:
      if (nil_text) out += "<nil>";
      break;
    case Value::Kind::kBool:
      out += v.AsBool() ? "true" : "false";
      break;
    case Value::Kind::kInt:
      AppendInt(out, v.AsInt());
      break;
    case Value::Kind::kDouble:
      AppendDouble(out, v.AsDouble());
      break;
    case Value::Kind::kText:
    case Value::Kind::kHTML:
      out.append(v.AsText());
      break;
    case Value::Kind::kTime:
      out += base::FormatRFC3339(v.AsTime());
      break;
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

void AppendPrint(std::string& out, const Value& v) { AppendPrintNil(out, v, false); }

namespace {

void Pad(std::string& out, const std::string& s, int width, bool left, bool zero) {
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

}  // namespace

std::string Printf(std::string_view f, const std::vector<Value>& vals, std::size_t next) {
  std::string out;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') {
      out += f[i];
      continue;
    }
    ++i;
    bool left = false, zero = false, plus = false, space = false;
    for (; i < f.size(); ++i) {
      if (f[i] == '-')
        left = true;
      else if (f[i] == '0')
        zero = true;
      else if (f[i] == '+')
        plus = true;
      else if (f[i] == ' ')
        space = true;
      else if (f[i] == '#') {
      } else
        break;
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
        if (k == Value::Kind::kInt || k == Value::Kind::kBool || k == Value::Kind::kDouble)
          bad();
        else
          AppendPrintNil(s, v, true);
        if (prec >= 0 && text && s.size() > static_cast<std::size_t>(prec))
          s.resize(static_cast<std::size_t>(prec));
        break;
      case 'q':
        if (text)
          base::AppendQuoted(s, v.AsText());
        else if (k == Value::Kind::kInt) {
          std::int64_t c = v.AsInt();
          s = "'";
          if (c >= 0x20 && c < 0x7F)
            s += static_cast<char>(c);
          else
            s += "\\x" + std::string(1, kHexUpper[(c >> 4) & 15]) + kHexUpper[c & 15];
          s += "'";
        } else
          bad();
        break;
      case 'd':
        if (k == Value::Kind::kInt) {
          AppendInt(s, v.AsInt());
          if (plus && v.AsInt() >= 0)
            s.insert(0, "+");
          else if (space && v.AsInt() >= 0)
            s.insert(0, " ");
        } else
          bad();
        break;
      case 'x':
      case 'X':
        if (k == Value::Kind::kInt) {
          char buf[24];
          std::int64_t x = v.AsInt();
          std::uint64_t u =
              x < 0 ? 0 - static_cast<std::uint64_t>(x) : static_cast<std::uint64_t>(x);
          auto r = std::to_chars(buf, buf + sizeof buf, u, 16);
          if (x < 0) s += '-';
          s.append(buf, static_cast<std::size_t>(r.ptr - buf));
        } else if (text) {
          for (unsigned char c : v.AsText()) {
            s += base::ascii::kHexLower[c >> 4];
            s += base::ascii::kHexLower[c & 15];
          }
        } else
          bad();
        if (verb == 'X')
          for (char& c : s) c = static_cast<char>(std::toupper(c));
        break;
      case 'c':
        if (k == Value::Kind::kInt) {
          // A value that is no code point prints as U+FFFD, never as bytes that are no UTF-8.
          const std::int64_t c = v.AsInt();
          base::utf8::Append(s, c < 0 || c > 0x10FFFF ? 0xFFFDu : static_cast<std::uint32_t>(c));
        } else
          bad();
        break;
      case 'T':
        s = GoTypeName(v);
        if (prec >= 0 && s.size() > static_cast<std::size_t>(prec))
          s.resize(static_cast<std::size_t>(prec));
        break;
      case 't':
        if (k == Value::Kind::kBool)
          s = v.AsBool() ? "true" : "false";
        else
          bad();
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
        } else
          bad();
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

}  // namespace htmltemplate::detail
