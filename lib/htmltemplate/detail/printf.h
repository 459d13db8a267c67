// The pieces of printf shared by its files: the reading of UTF-8 and quoting (print_quote.cpp),
// the forms of floating-point numbers (print_numbers.cpp), the verbs (printf_verbs.cpp) and the
// reading of a format's flags, widths and argument indexes (printf_flags.cpp). Internal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/utf8.h"
#include "lib/htmltemplate/value.h"

namespace htmltemplate::detail::fmt {

inline constexpr char kLowerDigits[] = "0123456789abcdefx";
inline constexpr char kUpperDigits[] = "0123456789ABCDEFX";
inline constexpr std::uint32_t kRuneError = 0xFFFD;
inline constexpr std::uint32_t kMaxRune = 0x10FFFF;

struct Rune {
  std::uint32_t cp;
  std::size_t len;
};

// The code point that starts at s[i]. A byte that begins no well-formed sequence (a stray
// continuation byte, an overlong form, a surrogate, a cut sequence) reads as U+FFFD of length
// one, so every byte of a text is either part of one character or one on its own.
Rune DecodeRune(std::string_view s, std::size_t i);
std::size_t RuneCount(std::string_view s);
inline bool ValidRune(std::uint32_t r) { return r <= kMaxRune && (r < 0xD800 || r > 0xDFFF); }
void AppendHex(std::string& out, std::uint32_t v, int digits);
// One character of a quoted literal: the quote and the backslash get a backslash, what is
// printable stays (only ASCII when `ascii_only`), the rest becomes an escape.
void AppendEscapedRune(std::string& out, std::uint32_t r, char quote, bool ascii_only);
// A double-quoted literal of `s`; a byte that is no UTF-8 becomes \xNN.
void AppendQuotedText(std::string& out, std::string_view s, bool ascii_only);
// Whether `s` reads the same between backquotes.
bool CanBackquote(std::string_view s);

// A double in one of the forms b, e, E, f, g, G, x, X with `prec` digits (after the point for
// e and f, significant for g); prec < 0 asks for the fewest digits that read back as v.
std::string FormatFloat(double v, char form, int prec);

struct Flags {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  bool plus_v = false, sharp_v = false;  // %+v (field names) and %#v (literal syntax)
  bool wid_present = false, prec_present = false;
  int wid = 0, prec = 0;
};

// Widths and precisions are bounded so that a typo cannot pad a page to gigabytes, and so is
// the whole text: a width applies to every element of a list, so a long list could still
// multiply one.
inline constexpr int kMaxWidth = 1'000'000;
inline constexpr std::size_t kMaxOutput = std::size_t{16} << 20;

inline bool TooLarge(std::int64_t x) { return x > kMaxWidth || x < -kMaxWidth; }

struct Num {
  int value = 0;
  bool present = false;
  std::size_t next = 0;
};

// A decimal number at f[start, end). One too large takes the rest of the format with it.
Num ParseNum(std::string_view f, std::size_t start, std::size_t end);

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

}  // namespace htmltemplate::detail::fmt
