// Printing of values (the text {{.}}, print and error texts show) and printf's formatting.
#include "lib/htmltemplate/detail/print.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "lib/base/time.h"
#include "lib/base/utf8.h"
#include "lib/htmltemplate/detail/printable.h"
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

constexpr char kLowerDigits[] = "0123456789abcdefx";
constexpr char kUpperDigits[] = "0123456789ABCDEFX";
constexpr std::uint32_t kRuneError = 0xFFFD;
constexpr std::uint32_t kMaxRune = 0x10FFFF;

struct Rune {
  std::uint32_t cp;
  std::size_t len;
};

// The code point that starts at s[i]. A byte that begins no well-formed sequence (a stray
// continuation byte, an overlong form, a surrogate, a cut sequence) reads as U+FFFD of length
// one, so every byte of a text is either part of one character or one on its own.
Rune DecodeRune(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1};
  std::uint32_t cp = 0;
  const std::size_t len = base::utf8::Decode(s, i, cp);
  return len == 0 ? Rune{kRuneError, 1} : Rune{cp, len};
}

std::size_t RuneCount(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); i += DecodeRune(s, i).len) ++n;
  return n;
}

bool ValidRune(std::uint32_t r) { return r <= kMaxRune && (r < 0xD800 || r > 0xDFFF); }

void AppendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kLowerDigits[(v >> shift) & 15];
}

// One character of a quoted literal: the quote and the backslash get a backslash, what is
// printable stays (only ASCII when `ascii_only`), the rest becomes an escape, so invisible
// and look-alike characters show in the output.
void AppendEscapedRune(std::string& out, std::uint32_t r, char quote, bool ascii_only) {
  if (r == static_cast<unsigned char>(quote) || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (ascii_only ? r < 0x80 && IsPrintable(r) : IsPrintable(r)) {
    base::utf8::Append(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (!ValidRune(r) || r < 0x10000) {
    out += "\\u";
    AppendHex(out, ValidRune(r) ? r : kRuneError, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

// A double-quoted literal of `s`; a byte that is no UTF-8 becomes \xNN.
void AppendQuotedText(std::string& out, std::string_view s, bool ascii_only) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    if (r.len == 1 && r.cp == kRuneError) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else {
      AppendEscapedRune(out, r.cp, '"', ascii_only);
    }
    i += r.len;
  }
  out += '"';
}

// Whether `s` reads the same between backquotes: one line, no control character but tab,
// no backquote, no byte that is no UTF-8 and no invisible byte order mark.
bool CanBackquote(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    i += r.len;
    if (r.len > 1) {
      if (r.cp == 0xFEFF) return false;
      continue;
    }
    if (r.cp == kRuneError) return false;
    if ((r.cp < ' ' && r.cp != '\t') || r.cp == '`' || r.cp == 0x7F) return false;
  }
  return true;
}

std::string DecimalExponent(int exp) {
  std::string s(1, exp < 0 ? '-' : '+');
  const int a = exp < 0 ? -exp : exp;
  if (a < 10) s += '0';
  AppendInt(s, a);
  return s;
}

// %b of a double: the integer mantissa and the power of two, "4503599627370496p-52" for 1.
std::string FormatBinaryFloat(double v) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  const auto biased = static_cast<int>((bits >> 52) & 0x7FF);
  std::uint64_t mant = bits & ((std::uint64_t{1} << 52) - 1);
  int exp = -1074;
  if (biased != 0) {
    mant |= std::uint64_t{1} << 52;
    exp = biased - 1075;
  }
  std::string s = bits >> 63 ? "-" : "";
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, mant);
  s.append(buf, static_cast<std::size_t>(r.ptr - buf));
  s += 'p';
  if (exp >= 0) s += '+';
  AppendInt(s, exp);
  return s;
}

// %x of a double: "-0x1.23abcp+20", the leading digit 1 (0 only for zero), `prec` hex digits
// after the point rounded half to even, or as few as show the value exactly when prec < 0.
std::string FormatHexFloat(double v, bool upper, int prec) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  const auto biased = static_cast<int>((bits >> 52) & 0x7FF);
  constexpr std::uint64_t kFracMask = (std::uint64_t{1} << 52) - 1;
  std::uint64_t frac = bits & kFracMask;
  int lead = 1, exp = biased - 1023;
  if (biased == 0) {
    if (frac == 0) {
      lead = 0;
      exp = 0;
    } else {  // subnormal: shifted until its top bit is the leading 1
      exp = -1022;
      while ((frac & (std::uint64_t{1} << 52)) == 0) {
        frac <<= 1;
        --exp;
      }
      frac &= kFracMask;
    }
  }
  std::string digits;
  if (prec >= 0 && prec < 13) {
    const int drop = 4 * (13 - prec);
    std::uint64_t kept = frac >> drop;
    const std::uint64_t rest = frac & ((std::uint64_t{1} << drop) - 1);
    const std::uint64_t half = std::uint64_t{1} << (drop - 1);
    const bool odd = ((prec == 0 ? static_cast<std::uint64_t>(lead) : kept) & 1) != 0;
    if (lead != 0 && (rest > half || (rest == half && odd))) ++kept;
    if (prec == 0 ? kept != 0 : (kept >> (4 * prec)) != 0) {  // 0x1.f8 to one digit is 0x1p+01
      kept = 0;
      ++exp;
    }
    for (int k = prec - 1; k >= 0; --k) digits += kLowerDigits[(kept >> (4 * k)) & 15];
  } else {
    for (int k = 12; k >= 0; --k) digits += kLowerDigits[(frac >> (4 * k)) & 15];
    if (prec < 0) {
      while (!digits.empty() && digits.back() == '0') digits.pop_back();
    } else {
      digits.append(static_cast<std::size_t>(prec - 13), '0');
    }
  }
  std::string s = bits >> 63 ? "-0x" : "0x";
  s += static_cast<char>('0' + lead);
  if (!digits.empty()) s += '.' + digits;
  s += 'p';
  s += DecimalExponent(exp);
  if (upper)
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A double in one of the forms b, e, E, f, g, G, x, X with `prec` digits (after the point for
// e and f, significant for g); prec < 0 asks for the fewest digits that read back as v.
std::string FormatFloat(double v, char form, int prec) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (form == 'b') return FormatBinaryFloat(v);
  if (form == 'x' || form == 'X') return FormatHexFloat(v, form == 'X', prec);
  // The fixed form of the largest double has 309 digits before the point.
  std::string s(static_cast<std::size_t>(400 + (prec > 0 ? prec : 0)), '\0');
  char* b = s.data();
  char* e = b + s.size();
  std::to_chars_result r{};
  const char lower = static_cast<char>(form | 0x20);
  if (lower == 'e') {
    r = prec < 0 ? std::to_chars(b, e, v, std::chars_format::scientific)
                 : std::to_chars(b, e, v, std::chars_format::scientific, prec);
  } else if (lower == 'f') {
    r = prec < 0 ? std::to_chars(b, e, v, std::chars_format::fixed)
                 : std::to_chars(b, e, v, std::chars_format::fixed, prec);
  } else if (prec >= 0) {
    r = std::to_chars(b, e, v, std::chars_format::general, prec);
  } else {
    std::string shortest;
    AppendDouble(shortest, v);
    s = shortest;
    r.ptr = nullptr;
  }
  if (r.ptr != nullptr) s.resize(static_cast<std::size_t>(r.ptr - b));
  if (form == 'E' || form == 'G')
    for (char& c : s)
      if (c == 'e') c = 'E';
  return s;
}

struct Flags {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  bool plus_v = false, sharp_v = false;  // %+v (field names) and %#v (literal syntax)
  bool wid_present = false, prec_present = false;
  int wid = 0, prec = 0;
};

// Widths and precisions are bounded so that a typo cannot pad a page to gigabytes, and so is
// the whole text: a width applies to every element of a list, so a long list could still
// multiply one.
constexpr int kMaxWidth = 1'000'000;
constexpr std::size_t kMaxOutput = std::size_t{16} << 20;

bool TooLarge(std::int64_t x) { return x > kMaxWidth || x < -kMaxWidth; }

struct Num {
  int value = 0;
  bool present = false;
  std::size_t next = 0;
};

// A decimal number at f[start, end). One too large takes the rest of the format with it.
Num ParseNum(std::string_view f, std::size_t start, std::size_t end) {
  Num n{0, false, start};
  for (; n.next < end && f[n.next] >= '0' && f[n.next] <= '9'; ++n.next) {
    if (TooLarge(n.value)) return {0, false, end};
    n.value = n.value * 10 + (f[n.next] - '0');
    n.present = true;
  }
  if (TooLarge(n.value)) return {0, false, end};
  return n;
}

class Formatter {
 public:
  explicit Formatter(std::span<const Value> args) : args_(args) {}
  std::string Run(std::string_view format);
  // Whether the text grew past kMaxOutput; formatting stops at the next verb or element.
  bool TooLong() {
    if (out_.size() > kMaxOutput) too_long_ = true;
    return too_long_;
  }

 private:
  void Padding(int n) {
    if (n > 0) out_.append(static_cast<std::size_t>(n), f_.zero && !f_.minus ? '0' : ' ');
  }
  // `b` padded to the width in characters, on the left unless '-'.
  void Pad(std::string_view b) {
    if (!f_.wid_present || f_.wid == 0) {
      out_ += b;
      return;
    }
    const int width = f_.wid - static_cast<int>(RuneCount(b));
    if (!f_.minus) {
      Padding(width);
      out_ += b;
    } else {
      out_ += b;
      Padding(width);
    }
  }
  // Texts and numbers that already carry their zeros are padded with spaces.
  void PadSpaces(std::string_view b) {
    const bool zero = f_.zero;
    f_.zero = false;
    Pad(b);
    f_.zero = zero;
  }

  void AppendVerb(std::uint32_t verb) { base::utf8::Append(out_, verb); }
  void BadVerb(std::uint32_t verb, const Value& v);
  void AppendTypedArg(const Value& v);  // "<nil>", or the type, "=" and the value as %v
  void PrintArg(const Value& v, std::uint32_t verb);
  void PrintValue(const Value& v, std::uint32_t verb, int depth);

  void FmtInteger(std::uint64_t u, int base, std::uint32_t verb, const char* digits);
  void FmtIntegerVerb(const Value& v, std::uint32_t verb);
  void FmtC(std::uint64_t c);
  void FmtQc(std::uint64_t c);
  void FmtUnicode(std::uint64_t u);
  void FmtFloat(double v, char form, int prec);
  void FmtFloatVerb(const Value& v, std::uint32_t verb);
  std::string_view Truncate(std::string_view s) const;
  void FmtS(std::string_view s) { PadSpaces(Truncate(s)); }
  void FmtSx(std::string_view s, const char* digits);
  void FmtQ(std::string_view s);
  void FmtString(const Value& v, std::string_view s, std::uint32_t verb);

  struct ArgIndex {
    std::size_t arg;
    std::size_t next;
    bool found;
  };
  ArgIndex ArgNumber(std::size_t arg, std::string_view f, std::size_t i);
  struct IntArg {
    int value;
    bool ok;
    std::size_t next_arg;
  };
  IntArg IntFromArg(std::size_t arg) const;

  std::span<const Value> args_;
  std::string out_;
  Flags f_;
  bool good_arg_num_ = true;
  bool reordered_ = false;
  bool too_long_ = false;
};

void Formatter::BadVerb(std::uint32_t verb, const Value& v) {
  out_ += "%!";
  AppendVerb(verb);
  out_ += '(';
  AppendTypedArg(v);
  out_ += ')';
}

void Formatter::AppendTypedArg(const Value& v) {
  if (v.kind() == Value::Kind::kEmpty) {
    out_ += "<nil>";
  } else {
    out_ += GoTypeName(v);
    out_ += '=';
    PrintArg(v, 'v');
  }
}

void Formatter::PrintArg(const Value& v, std::uint32_t verb) {
  if (v.kind() == Value::Kind::kEmpty) {
    if (verb == 'T' || verb == 'v')
      Pad("<nil>");
    else
      BadVerb(verb, v);
    return;
  }
  if (verb == 'T') {
    FmtS(GoTypeName(v));
    return;
  }
  PrintValue(v, verb, 0);
}

void Formatter::PrintValue(const Value& v, std::uint32_t verb, int depth) {
  switch (v.kind()) {
    case Value::Kind::kEmpty:  // an element of a list, map or record that holds nothing
      out_ += f_.sharp_v ? "interface {}(nil)" : "<nil>";
      return;
    case Value::Kind::kBool:
      if (verb == 't' || verb == 'v')
        Pad(v.AsBool() ? "true" : "false");
      else
        BadVerb(verb, v);
      return;
    case Value::Kind::kInt:
      FmtIntegerVerb(v, verb);
      return;
    case Value::Kind::kDouble:
      FmtFloatVerb(v, verb);
      return;
    case Value::Kind::kText:
    case Value::Kind::kHTML:
      FmtString(v, v.AsText(), verb);
      return;
    case Value::Kind::kTime: {
      // An instant formats as the text it prints as, for the verbs a text takes.
      std::string s;
      AppendPrintNil(s, v, true);
      FmtString(v, s, verb);
      return;
    }
    case Value::Kind::kList:
      if (f_.sharp_v) {
        out_ += GoTypeName(v);
        out_ += '{';
      } else {
        out_ += '[';
      }
      for (std::size_t i = 0; i < v.Len() && !TooLong(); ++i) {
        if (i) out_ += f_.sharp_v ? ", " : " ";
        PrintValue(v.Index(i), verb, depth + 1);
      }
      out_ += f_.sharp_v ? '}' : ']';
      return;
    case Value::Kind::kMap: {
      if (f_.sharp_v) {
        out_ += GoTypeName(v);
        out_ += '{';
      } else {
        out_ += "map[";
      }
      bool first = true;
      for (const auto& [k, e] : *v.AsMap()) {
        if (TooLong()) break;
        if (!first) out_ += f_.sharp_v ? ", " : " ";
        first = false;
        PrintValue(Value::BorrowText(k), verb, depth + 1);
        out_ += ':';
        PrintValue(e, verb, depth + 1);
      }
      out_ += f_.sharp_v ? '}' : ']';
      return;
    }
    case Value::Kind::kRecord: {
      const RecordType* t = v.RecordTypeIfAny();
      if (f_.sharp_v) out_ += t->name;
      out_ += '{';
      for (std::size_t i = 0; i < t->fields.size() && !TooLong(); ++i) {
        if (i) out_ += f_.sharp_v ? ", " : " ";
        if (f_.plus_v || f_.sharp_v) {
          out_ += t->fields[i];
          out_ += ':';
        }
        PrintValue(t->field(v.RecordData(), i), verb, depth + 1);
      }
      out_ += '}';
      return;
    }
  }
}

void Formatter::FmtInteger(std::uint64_t u, int base, std::uint32_t verb, const char* digits) {
  const bool negative = static_cast<std::int64_t>(u) < 0;
  if (negative) u = 0 - u;
  // Two ways to ask for leading zeros: a precision, or the '0' flag with a width (the sign
  // keeps its place in front). With both, the precision wins and the width pads with spaces.
  int prec = 0;
  if (f_.prec_present) {
    prec = f_.prec;
    if (prec == 0 && u == 0) {  // "%.0d" of 0 prints no digit, only the padding
      const bool zero = f_.zero;
      f_.zero = false;
      Padding(f_.wid);
      f_.zero = zero;
      return;
    }
  } else if (f_.zero && !f_.minus && f_.wid_present) {
    prec = f_.wid;
    if (negative || f_.plus || f_.space) --prec;
  }
  std::string b;  // built from the last digit backwards
  const auto ubase = static_cast<std::uint64_t>(base);
  do {
    b += digits[u % ubase];
    u /= ubase;
  } while (u != 0);
  if (static_cast<int>(b.size()) < prec) b.append(static_cast<std::size_t>(prec) - b.size(), '0');
  if (f_.sharp) {
    if (base == 2) {
      b += "b0";
    } else if (base == 8) {
      if (b.back() != '0') b += '0';
    } else if (base == 16) {
      b += digits[16];
      b += '0';
    }
  }
  if (verb == 'O') b += "o0";
  if (negative)
    b += '-';
  else if (f_.plus)
    b += '+';
  else if (f_.space)
    b += ' ';
  std::reverse(b.begin(), b.end());
  PadSpaces(b);
}

void Formatter::FmtC(std::uint64_t c) {
  std::string s;
  base::utf8::Append(s, c > kMaxRune ? kRuneError : static_cast<std::uint32_t>(c));
  Pad(s);
}

void Formatter::FmtQc(std::uint64_t c) {
  auto r = c > kMaxRune ? kRuneError : static_cast<std::uint32_t>(c);
  if (!ValidRune(r)) r = kRuneError;
  std::string s = "'";
  AppendEscapedRune(s, r, '\'', f_.plus);
  s += '\'';
  Pad(s);
}

void Formatter::FmtUnicode(std::uint64_t u) {
  const std::uint64_t cp = u;
  std::string hex;  // from the last digit backwards
  do {
    hex += kUpperDigits[u & 15];
    u >>= 4;
  } while (u != 0);
  const int prec = f_.prec_present && f_.prec > 4 ? f_.prec : 4;
  std::string s = "U+";
  if (static_cast<int>(hex.size()) < prec)
    s.append(static_cast<std::size_t>(prec) - hex.size(), '0');
  s.append(hex.rbegin(), hex.rend());
  if (f_.sharp && cp <= kMaxRune && IsPrintable(static_cast<std::uint32_t>(cp))) {
    s += " '";
    base::utf8::Append(s, static_cast<std::uint32_t>(cp));
    s += '\'';
  }
  PadSpaces(s);
}

void Formatter::FmtIntegerVerb(const Value& v, std::uint32_t verb) {
  const auto u = static_cast<std::uint64_t>(v.AsInt());
  switch (verb) {
    case 'v':
    case 'd':
      FmtInteger(u, 10, verb, kLowerDigits);
      return;
    case 'b':
      FmtInteger(u, 2, verb, kLowerDigits);
      return;
    case 'o':
    case 'O':
      FmtInteger(u, 8, verb, kLowerDigits);
      return;
    case 'x':
      FmtInteger(u, 16, verb, kLowerDigits);
      return;
    case 'X':
      FmtInteger(u, 16, verb, kUpperDigits);
      return;
    case 'c':
      FmtC(u);
      return;
    case 'q':
      FmtQc(u);
      return;
    case 'U':
      FmtUnicode(u);
      return;
    default:
      BadVerb(verb, v);
  }
}

void Formatter::FmtFloat(double v, char form, int prec) {
  if (f_.prec_present) prec = f_.prec;
  std::string num = FormatFloat(v, form, prec);
  if (num[0] != '-' && num[0] != '+') num.insert(0, 1, '+');
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';
  // Infinities and NaN are no numbers to pad with zeros; NaN shows a sign only when asked.
  if (num[1] == 'I' || num[1] == 'N') {
    if (num[1] == 'N' && !f_.space && !f_.plus) num.erase(0, 1);
    PadSpaces(num);
    return;
  }
  // '#': always a decimal point; %g keeps its trailing zeros up to the precision.
  if (f_.sharp && form != 'b') {
    const bool hex = form == 'x' || form == 'X';
    int digits = 0;
    if (form == 'g' || form == 'G' || hex) digits = prec < 0 ? 6 : prec;
    std::string tail;
    bool point = false, nonzero = false;
    for (std::size_t k = hex ? 3 : 1; k < num.size(); ++k) {
      const char c = num[k];
      if (c == '.') {
        point = true;
      } else if (c == 'p' || c == 'P' || (!hex && (c == 'e' || c == 'E'))) {
        tail = num.substr(k);
        num.resize(k);
        break;
      } else {
        if (c != '0') nonzero = true;
        if (nonzero) --digits;
      }
    }
    if (!point) {
      if (num.size() == 2 && num[1] == '0') --digits;  // a lone 0 is a digit too
      num += '.';
    }
    if (digits > 0) num.append(static_cast<std::size_t>(digits), '0');
    num += tail;
  }
  if (f_.plus || num[0] != '+') {
    // Zero padding goes between the sign and the digits.
    if (f_.zero && !f_.minus && f_.wid_present && f_.wid > static_cast<int>(num.size())) {
      out_ += num[0];
      Padding(f_.wid - static_cast<int>(num.size()));
      out_.append(num, 1);
      return;
    }
    Pad(num);
    return;
  }
  Pad(std::string_view(num).substr(1));
}

void Formatter::FmtFloatVerb(const Value& v, std::uint32_t verb) {
  switch (verb) {
    case 'v':
      FmtFloat(v.AsDouble(), 'g', -1);
      return;
    case 'b':
    case 'g':
    case 'G':
    case 'x':
    case 'X':
      FmtFloat(v.AsDouble(), static_cast<char>(verb), -1);
      return;
    case 'f':
    case 'F':
      FmtFloat(v.AsDouble(), 'f', 6);
      return;
    case 'e':
    case 'E':
      FmtFloat(v.AsDouble(), static_cast<char>(verb), 6);
      return;
    default:
      BadVerb(verb, v);
  }
}

// A precision cuts a text after so many characters, never inside one.
std::string_view Formatter::Truncate(std::string_view s) const {
  if (!f_.prec_present) return s;
  int n = f_.prec;
  for (std::size_t i = 0; i < s.size(); i += DecodeRune(s, i).len)
    if (--n < 0) return s.substr(0, i);
  return s;
}

// %x of a text: two hex digits per byte; a precision counts input bytes. ' ' separates the
// bytes, '#' puts 0x in front (of each byte when spaced).
void Formatter::FmtSx(std::string_view s, const char* digits) {
  std::size_t length = s.size();
  if (f_.prec_present && static_cast<std::size_t>(f_.prec) < length)
    length = static_cast<std::size_t>(f_.prec);
  const bool zero = f_.zero;
  f_.zero = false;
  if (length == 0) {
    if (f_.wid_present) Padding(f_.wid);
    f_.zero = zero;
    return;
  }
  std::size_t width = 2 * length;
  if (f_.space) {
    if (f_.sharp) width *= 2;
    width += length - 1;
  } else if (f_.sharp) {
    width += 2;
  }
  const auto w = static_cast<std::size_t>(f_.wid);
  if (f_.wid_present && w > width && !f_.minus) Padding(static_cast<int>(w - width));
  if (f_.sharp) {
    out_ += '0';
    out_ += digits[16];
  }
  for (std::size_t i = 0; i < length; ++i) {
    if (f_.space && i > 0) {
      out_ += ' ';
      if (f_.sharp) {
        out_ += '0';
        out_ += digits[16];
      }
    }
    const auto c = static_cast<unsigned char>(s[i]);
    out_ += digits[c >> 4];
    out_ += digits[c & 15];
  }
  if (f_.wid_present && w > width && f_.minus) Padding(static_cast<int>(w - width));
  f_.zero = zero;
}

void Formatter::FmtQ(std::string_view s) {
  s = Truncate(s);
  std::string q;
  if (f_.sharp && CanBackquote(s)) {
    q = '`';
    q += s;
    q += '`';
  } else {
    AppendQuotedText(q, s, f_.plus);
  }
  PadSpaces(q);
}

void Formatter::FmtString(const Value& v, std::string_view s, std::uint32_t verb) {
  switch (verb) {
    case 'v':
      if (f_.sharp_v)
        FmtQ(s);
      else
        FmtS(s);
      return;
    case 's':
      FmtS(s);
      return;
    case 'x':
      FmtSx(s, kLowerDigits);
      return;
    case 'X':
      FmtSx(s, kUpperDigits);
      return;
    case 'q':
      FmtQ(s);
      return;
    default:
      BadVerb(verb, v);
  }
}

// "[n]" at f[i] picks argument n (counted from 1) for what follows.
Formatter::ArgIndex Formatter::ArgNumber(std::size_t arg, std::string_view f, std::size_t i) {
  if (i >= f.size() || f[i] != '[') return {arg, i, false};
  reordered_ = true;
  std::size_t close = i + 1;
  while (close < f.size() && f[close] != ']') ++close;
  if (f.size() - i < 3 || close >= f.size()) {  // no closing bracket: only '[' is taken
    good_arg_num_ = false;
    return {arg, i + 1, false};
  }
  const Num n = ParseNum(f, i + 1, close);
  if (!n.present || n.next != close) {
    good_arg_num_ = false;
    return {arg, close + 1, false};
  }
  if (n.value >= 1 && static_cast<std::size_t>(n.value) <= args_.size())
    return {static_cast<std::size_t>(n.value) - 1, close + 1, true};
  good_arg_num_ = false;
  return {arg, close + 1, true};
}

Formatter::IntArg Formatter::IntFromArg(std::size_t arg) const {
  if (arg >= args_.size()) return {0, false, arg};
  const Value& v = args_[arg];
  if (v.kind() != Value::Kind::kInt || TooLarge(v.AsInt())) return {0, false, arg + 1};
  return {static_cast<int>(v.AsInt()), true, arg + 1};
}

std::string Formatter::Run(std::string_view format) {
  const std::size_t end = format.size();
  std::size_t arg = 0;
  for (std::size_t i = 0; i < end && !TooLong();) {
    good_arg_num_ = true;
    const std::size_t plain = format.find('%', i);
    out_.append(format.substr(i, plain == std::string_view::npos ? end - i : plain - i));
    if (plain == std::string_view::npos) break;
    i = plain + 1;

    f_ = Flags{};
    for (bool flag = true; flag && i < end;) {
      switch (format[i]) {
        case '#':
          f_.sharp = true;
          break;
        case '0':
          f_.zero = true;
          break;
        case '+':
          f_.plus = true;
          break;
        case '-':
          f_.minus = true;
          break;
        case ' ':
          f_.space = true;
          break;
        default:
          flag = false;
      }
      if (flag) ++i;
    }

    auto [a, next, after_index] = ArgNumber(arg, format, i);
    arg = a;
    i = next;
    if (i < end && format[i] == '*') {
      ++i;
      const IntArg w = IntFromArg(arg);
      f_.wid = w.value;
      f_.wid_present = w.ok;
      arg = w.next_arg;
      if (!w.ok) out_ += "%!(BADWIDTH)";
      if (f_.wid < 0) {  // a negative width pads on the right
        f_.wid = -f_.wid;
        f_.minus = true;
        f_.zero = false;
      }
      after_index = false;
    } else {
      const Num w = ParseNum(format, i, end);
      f_.wid = w.value;
      f_.wid_present = w.present;
      i = w.next;
      if (after_index && w.present) good_arg_num_ = false;  // "%[3]2d"
    }

    if (i < end && format[i] == '.') {
      ++i;
      if (after_index) good_arg_num_ = false;  // "%[3].2d"
      const ArgIndex p = ArgNumber(arg, format, i);
      arg = p.arg;
      i = p.next;
      after_index = p.found;
      if (i < end && format[i] == '*') {
        ++i;
        const IntArg n = IntFromArg(arg);
        f_.prec = n.value;
        f_.prec_present = n.ok;
        arg = n.next_arg;
        if (f_.prec < 0) {
          f_.prec = 0;
          f_.prec_present = false;
        }
        if (!f_.prec_present) out_ += "%!(BADPREC)";
        after_index = false;
      } else {
        const Num n = ParseNum(format, i, end);
        f_.prec = n.present ? n.value : 0;  // "%.f" is a precision of 0
        f_.prec_present = true;
        i = n.next;
      }
    }

    if (!after_index) {
      const ArgIndex v = ArgNumber(arg, format, i);
      arg = v.arg;
      i = v.next;
      after_index = v.found;
    }

    if (i >= end) {
      out_ += "%!(NOVERB)";
      break;
    }
    const Rune verb = DecodeRune(format, i);
    i += verb.len;

    if (verb.cp == '%') {  // takes no argument, ignores width and precision
      out_ += '%';
    } else if (!good_arg_num_) {
      out_ += "%!";
      AppendVerb(verb.cp);
      out_ += "(BADINDEX)";
    } else if (arg >= args_.size()) {
      out_ += "%!";
      AppendVerb(verb.cp);
      out_ += "(MISSING)";
    } else {
      if (verb.cp == 'v') {
        f_.sharp_v = f_.sharp;
        f_.sharp = false;
        f_.plus_v = f_.plus;
        f_.plus = false;
      }
      PrintArg(args_[arg], verb.cp);
      ++arg;
    }
  }

  // Arguments left over are shown, unless explicit indexes made the order free.
  if (!reordered_ && arg < args_.size()) {
    f_ = Flags{};
    out_ += "%!(EXTRA ";
    for (std::size_t k = arg; k < args_.size() && !TooLong(); ++k) {
      if (k > arg) out_ += ", ";
      AppendTypedArg(args_[k]);
    }
    out_ += ')';
  }
  return std::move(out_);
}

}  // namespace

base::Result<std::string> Printf(std::string_view format, const std::vector<Value>& args,
                                 std::size_t next) {
  std::span<const Value> rest(args);
  Formatter f(rest.subspan(next < rest.size() ? next : rest.size()));
  std::string out = f.Run(format);
  if (f.TooLong())
    return {std::string(), base::TemplateError("error calling printf: the text would pass 16 MiB")};
  return {std::move(out), {}};
}

}  // namespace htmltemplate::detail
