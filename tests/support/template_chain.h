// Template sets that nest deep on purpose, for the tests and the benchmark of the engine's
// stack budget: each template calls the next from inside nested blocks.
#pragma once

#include <string>
#include <string_view>

namespace testsupport {

// Templates t0 ... t(n-1), each "<b>", `blocks` nested blocks of `kind` ("if", "with",
// "range") around the call of the next, then "</b>": the deepest path nests n calls times
// `blocks` blocks.
inline std::string TemplateChain(int n, int blocks, std::string_view kind = "if") {
  std::string text;
  for (int i = 0; i < n; ++i) {
    text += "{{define \"t" + std::to_string(i) + "\"}}<b>";
    for (int j = 0; j < blocks; ++j) text.append("{{").append(kind).append(" 1}}");
    if (i + 1 < n) text += "{{template \"t" + std::to_string(i + 1) + "\" .}}";
    for (int j = 0; j < blocks; ++j) text += "{{end}}";
    text += "</b>{{end}}";
  }
  return text;
}

}  // namespace testsupport
