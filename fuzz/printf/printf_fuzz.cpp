// libFuzzer target over the template engine's printf. The input is NUL-separated: the format
// first, then one argument per part, its first byte naming its kind (i integer in decimal,
// f a double's eight bytes, s text, h trusted markup, b bool, n nothing, l a list of the
// part's bytes as text and as their count, m a map of them, r a record, t an instant).
// Besides crashes it checks that printf never splits a character: when the format and every
// text are UTF-8, so is what it writes.
#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/time.h"
#include "lib/base/utf8.h"
#include "lib/htmltemplate/detail/print.h"
#include "lib/htmltemplate/value.h"

namespace {

struct FuzzPerson {
  std::string name = "Kim \xC3\xA9";
  std::int64_t age = 22;
};

}  // namespace

template <>
struct htmltemplate::RecordTraits<FuzzPerson> {
  static constexpr std::string_view kName = "FuzzPerson";
  static constexpr std::array<std::string_view, 2> kFields = {"Name", "Age"};
  static Value Field(const FuzzPerson& p, std::size_t i) {
    return i == 0 ? Value::BorrowText(p.name) : Value(p.age);
  }
};

namespace {

using htmltemplate::HTML;
using htmltemplate::Value;

Value Arg(std::string_view part, bool& utf8) {
  if (part.empty()) return Value();
  const char kind = part[0];
  const std::string_view rest = part.substr(1);
  switch (kind) {
    case 'i': {
      std::int64_t v = 0;
      std::from_chars(rest.data(), rest.data() + rest.size(), v);
      return Value(v);
    }
    case 'f': {
      double d = 0;
      std::memcpy(&d, rest.data(), rest.size() < sizeof d ? rest.size() : sizeof d);
      return Value(d);
    }
    case 'h':
      utf8 = utf8 && base::utf8::Valid(rest);
      return Value(HTML{std::string(rest)});
    case 'b':
      return Value(!rest.empty() && rest[0] == '1');
    case 'n':
      return Value();
    case 'l':
      utf8 = utf8 && base::utf8::Valid(rest);
      return Value(Value::List{Value(std::string(rest)),
                               Value(static_cast<std::int64_t>(rest.size())), Value()});
    case 'm':
      utf8 = utf8 && base::utf8::Valid(rest);
      return Value(Value::Map{{std::string(rest), Value(1.5)}, {"k", Value(std::string(rest))}});
    case 'r': {
      static const FuzzPerson person;
      return Value::BorrowRecord(person);
    }
    case 't':
      return Value(base::Time{1700000000, 5, 3600});
    default:
      utf8 = utf8 && base::utf8::Valid(part);
      return Value(std::string(part));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t z = in.find('\0', start);
    parts.push_back(
        in.substr(start, z == std::string_view::npos ? std::string_view::npos : z - start));
    if (z == std::string_view::npos) break;
    start = z + 1;
  }
  bool utf8 = base::utf8::Valid(parts[0]);
  std::vector<Value> args{Value(std::string(parts[0]))};
  for (std::size_t i = 1; i < parts.size(); ++i) args.push_back(Arg(parts[i], utf8));
  auto [out, err] = htmltemplate::detail::Printf(parts[0], args, 1);
  if (err && !out.empty()) std::abort();  // a refused text gives nothing
  if (utf8 && !base::utf8::Valid(out)) std::abort();
  return 0;
}
