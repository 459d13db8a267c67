// The engine as the differential tests' drivers see it: records in on standard input, one
// answer per record out, each ended by a NUL byte.
//   probe render   record: template NUL value NUL -> "ok" TAB output, or "refused" TAB reason
//   probe context  record: template text NUL      -> the context the analysis reaches at the
//                  text's end, its enums as numbers ("st=0 delim=0 el=0 fg=0 js=0 doc=0
//                  noscript=0 (HTML text)"), or "refused" TAB reason
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "lib/base/writer.h"
#include "lib/htmltemplate/detail/context.h"
#include "lib/htmltemplate/detail/text_machine.h"
#include "lib/htmltemplate/template.h"

namespace {

using htmltemplate::Set;
using htmltemplate::Value;
namespace esc = htmltemplate::detail::escaping;

std::string Render(const std::string& tmpl, const std::string& value) {
  Set set;
  if (base::Error err = set.Parse("t", tmpl)) return "refused\tparse: " + err.Text();
  base::StringWriter w;
  if (base::Error err = set.Execute(w, "t", Value(Value::Map{{"a", Value(value)}})))
    return "refused\t" + err.Text();
  return "ok\t" + w.out;
}

std::string Context(const std::string& text) {
  esc::TextMachine m;
  esc::Ctx c;
  std::string out;
  m.Run(c, text, out);
  if (!m.error.empty()) return "refused\t" + m.error;
  return "st=" + std::to_string(static_cast<int>(c.st)) +
         " delim=" + std::to_string(static_cast<int>(c.delim)) +
         " el=" + std::to_string(static_cast<int>(c.el)) +
         " fg=" + std::to_string(static_cast<int>(c.fg)) +
         " js=" + std::to_string(static_cast<int>(c.js)) +
         " doc=" + std::to_string(static_cast<int>(c.doc)) +
         " noscript=" + std::to_string(static_cast<int>(c.noscript)) + " (" + esc::StName(c.st) +
         ")";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode != "render" && mode != "context") {
    std::fprintf(stderr, "usage: probe render|context < records\n");
    return 2;
  }
  std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::string_view rest = in;
  auto next = [&](std::string& field) {
    std::size_t z = rest.find('\0');
    if (z == std::string_view::npos) return false;
    field = std::string(rest.substr(0, z));
    rest.remove_prefix(z + 1);
    return true;
  };
  std::string a, b;
  while (next(a)) {
    std::string answer;
    if (mode == "render") {
      if (!next(b)) return 2;
      answer = Render(a, b);
    } else {
      answer = Context(a);
    }
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    std::fputc('\0', stdout);
  }
  return 0;
}
