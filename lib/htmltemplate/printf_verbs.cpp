// printf's verbs: how each prints a value of each kind (%v, %d, %x, %s, %q, %e, %T, ...).
#include "lib/htmltemplate/detail/printf.h"

#include <algorithm>
#include <string>

#include "lib/base/time.h"
#include "lib/htmltemplate/detail/print.h"
#include "lib/htmltemplate/detail/printable.h"
#include "lib/htmltemplate/internal.h"

namespace htmltemplate::detail::fmt {

// Shows an argument its verb cannot print in place, so formatting goes on: %z of an empty value
// gives "%!z(<nil>)". The value itself is printed with 'v', which every kind accepts, so this does
// not call itself again; the directive's flags stay set meanwhile.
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

// Entry for a whole argument. An empty value and %T are settled here, since PrintValue neither
// pads "<nil>" nor knows 'T' as a verb.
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
      // Written directly, so unlike a whole empty argument it takes no width and accepts any verb.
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
      // Verb and flags apply to each element, not to the list: %03d of 1 and 2 gives "[001 002]".
      // TooLong ends the loop early, yet the closing bracket is still written.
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
        // The key goes through the same verb as the value: %x of key "a" with 10 gives
        // "map[61:a]". The key's text is borrowed just for this call, while the map still holds
        // it.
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

// Collects digits, zeros, prefix and sign in reverse, then flips the whole. %06d of -5 leaves one
// place for the sign: prec is 5, b grows to "50000-" and comes out as "-00005".
void Formatter::FmtInteger(std::uint64_t u, int base, std::uint32_t verb, const char* digits) {
  const bool negative = static_cast<std::int64_t>(u) < 0;
  // Negating in unsigned arithmetic is defined for the lowest int64 too, whose magnitude 2^63 does
  // not fit the signed type.
  if (negative) u = 0 - u;
  // Two ways to ask for leading zeros: a precision, or the '0' flag with a width (the sign
  // keeps its place in front). With both, the precision wins and the width pads with spaces.
  int prec = 0;
  if (f_.prec_present) {
    prec = f_.prec;
    if (prec == 0 && u == 0) {  // "%.0d" of 0 prints no digit, only the padding
      const bool zero = f_.zero;
      // Padding heeds the '0' flag, which must be off here so the blank field holds spaces; it is
      // put back for whatever the same directive prints next, such as the next list element.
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
      // b.back() is the leading digit; a 0 already there, from padding or the value 0, serves as
      // the octal mark.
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
  // A negative integer arrives as a huge unsigned one, so it too lands above kMaxRune and prints
  // as kRuneError.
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
  // Four digits are the least; a smaller precision is ignored. 0x41 gives "U+0041", and with '#'
  // "U+0041 'A'".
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
  // With a sign forced into place 0, num[1] is the first character after it in the checks that
  // follow; an unwanted '+' is dropped at the end.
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
    // digits counts the significant digits still owed. %#g of 1.5 starts at 6, the 1 and the 5
    // bring it to 4, and four zeros make "1.50000"; leading zeros do not count.
    if (form == 'g' || form == 'G' || hex) digits = prec < 0 ? 6 : prec;
    std::string tail;
    bool point = false, nonzero = false;
    for (std::size_t k = hex ? 3 : 1; k < num.size(); ++k) {
      const char c = num[k];
      if (c == '.') {
        point = true;
      } else if (c == 'p' || c == 'P' || (!hex && (c == 'e' || c == 'E'))) {
        // The exponent is set aside so that the point and zeros go before it: %#.3g of 1e6 turns
        // "1e+06" into "1.00e+06".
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
  // Steps by whole characters and cuts at the start of the first one too many: precision 2 on
  // "añb" stops at byte 3 and keeps "añ".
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
  // Padding around hex text is spaces, so the '0' flag is off while this runs and restored on both
  // ways out.
  const bool zero = f_.zero;
  f_.zero = false;
  if (length == 0) {
    if (f_.wid_present) Padding(f_.wid);
    f_.zero = zero;
    return;
  }
  // The width is worked out beforehand because the output goes straight to out_. "hi" with "% #x"
  // takes 2*2*2+1 = 9 characters, "0x68 0x69".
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
    // Unsigned, or a byte from 0x80 up could index before the table.
    const auto c = static_cast<unsigned char>(s[i]);
    out_ += digits[c >> 4];
    out_ += digits[c & 15];
  }
  if (f_.wid_present && w > width && f_.minus) Padding(static_cast<int>(w - width));
  f_.zero = zero;
}

void Formatter::FmtQ(std::string_view s) {
  // Cut before quoting, so the precision counts characters of the text, not quotes or escapes.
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

// s is the text to print, v the value it came from; they differ for an instant, and v is needed
// here only to report a bad verb.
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

}  // namespace htmltemplate::detail::fmt
