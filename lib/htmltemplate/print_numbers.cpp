// printf's forms of floating-point numbers: %b, %e, %f, %g and %x of a double.
#include "lib/htmltemplate/detail/printf.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/htmltemplate/detail/print.h"

namespace htmltemplate::detail::fmt {

namespace {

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
}  // namespace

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

}  // namespace htmltemplate::detail::fmt
