// printf's reading of a format: its flags, widths, precisions and argument indexes, verb by verb.
#include "lib/htmltemplate/detail/printf.h"

#include <string>
#include <utility>
#include <vector>

#include "lib/htmltemplate/detail/print.h"

namespace htmltemplate::detail::fmt {

// A decimal number at f[start, end). One too large takes the rest of the format with it.
Num ParseNum(std::string_view f, std::size_t start, std::size_t end) {
  // With no digit at `start` the result has `present` false and `next` equal to `start`, so a
  // caller can try for a number anywhere and go on from `next`.
  Num n{0, false, start};
  for (; n.next < end && f[n.next] >= '0' && f[n.next] <= '9'; ++n.next) {
    if (TooLarge(n.value)) return {0, false, end};
    n.value = n.value * 10 + (f[n.next] - '0');
    n.present = true;
  }
  // The check in the loop sees the value only before a digit is added, so what the last digit made
  // is tested here.
  if (TooLarge(n.value)) return {0, false, end};
  return n;
}

// "[n]" at f[i] picks argument n (counted from 1) for what follows.
Formatter::ArgIndex Formatter::ArgNumber(std::size_t arg, std::string_view f, std::size_t i) {
  if (i >= f.size() || f[i] != '[') return {arg, i, false};
  // Set even when the index proves bad, and not cleared between verbs: one '[' anywhere turns off
  // the EXTRA report at the end of Run.
  reordered_ = true;
  std::size_t close = i + 1;
  while (close < f.size() && f[close] != ']') ++close;
  if (f.size() - i < 3 || close >= f.size()) {  // no closing bracket: only '[' is taken
    good_arg_num_ = false;
    return {arg, i + 1, false};
  }
  const Num n = ParseNum(f, i + 1, close);
  // Refuses "[]" and "[2x]", but steps over the bracket so that Run still finds the verb to name
  // in its BADINDEX text.
  if (!n.present || n.next != close) {
    good_arg_num_ = false;
    return {arg, close + 1, false};
  }
  if (n.value >= 1 && static_cast<std::size_t>(n.value) <= args_.size())
    return {static_cast<std::size_t>(n.value) - 1, close + 1, true};
  good_arg_num_ = false;
  // Out of range, as "[0]" or "[4]" with three arguments; `arg` stays where it was.
  return {arg, close + 1, true};
}

// Reads the argument behind a '*'. One of the wrong kind is still used up, while a missing one
// leaves the position alone.
Formatter::IntArg Formatter::IntFromArg(std::size_t arg) const {
  if (arg >= args_.size()) return {0, false, arg};
  const Value& v = args_[arg];
  if (v.kind() != Value::Kind::kInt || TooLarge(v.AsInt())) return {0, false, arg + 1};
  return {static_cast<int>(v.AsInt()), true, arg + 1};
}

// Each round copies the text up to '%', then reads flags, index, width, precision, index and verb
// in that order; `arg` carries the position from verb to verb.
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
    // Flags come in any order and may repeat. A leading 0 is taken here, so "%05d" is the zero
    // flag and a width of 5.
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

    // This index may belong to a '*' or to the verb; `after_index` stays true until something uses
    // it. In "%[2]*[1]d" the width is argument 2 and the value argument 1.
    auto [a, next, after_index] = ArgNumber(arg, format, i);
    arg = a;
    i = next;
    if (i < end && format[i] == '*') {
      ++i;
      const IntArg w = IntFromArg(arg);
      f_.wid = w.value;
      f_.wid_present = w.ok;
      // The verb takes the argument after the width: "%*d" with 5 and 42 prints 42 in width 5.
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
        // A negative precision is reported here just like an argument that is no usable integer.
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

    // Also reached when ParseNum met a number too large, since it then returned the end of the
    // format.
    if (i >= end) {
      out_ += "%!(NOVERB)";
      break;
    }
    const Rune verb = DecodeRune(format, i);
    i += verb.len;

    // Tested before the index checks, so "%[9]%" prints a plain percent sign even with no
    // arguments.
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
      // Counting goes on from an explicit index: after "%[2]d" a plain "%d" takes argument 3. The
      // error branches above do not advance.
      ++arg;
    }
  }

  // Arguments left over are shown, unless explicit indexes made the order free.
  if (!reordered_ && arg < args_.size()) {
    // Keeps the last verb's width and flags from shaping the leftover arguments.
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

}  // namespace htmltemplate::detail::fmt

namespace htmltemplate::detail {

base::Result<std::string> Printf(std::string_view format, const std::vector<Value>& args,
                                 std::size_t next) {
  std::span<const Value> rest(args);
  // The clamp is needed because subspan past the end is undefined. Explicit indexes count from
  // `next`: when it is 1, "[1]" picks args[1].
  fmt::Formatter f(rest.subspan(next < rest.size() ? next : rest.size()));
  std::string out = f.Run(format);
  if (f.TooLong())
    return {std::string(), base::TemplateError("error calling printf: the text would pass 16 MiB")};
  return {std::move(out), {}};
}

}  // namespace htmltemplate::detail
