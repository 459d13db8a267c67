// The analysis's reading of a template's literal text: moves a context over the bytes as a
// browser reads them (the HTML tokenizer, attribute values, URLs, srcset, refresh, JS and CSS)
// and gives the text to write: comments dropped from element content, '<' escaped in JS
// strings there.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/htmltemplate/detail/context.h"

namespace htmltemplate::detail::escaping {

class TextMachine {
 public:
  std::string error;  // set when the text cannot be escaped safely; the reason

  // Moves `c` over literal text `s`, appending to `out` what is to be written.
  void Run(Ctx& c, std::string_view s, std::string& out);
  // URL, srcset, refresh, JS and CSS text; with `out` null (attribute values) nothing is
  // written.
  void Inner(Ctx& c, std::string_view s, std::string* out);

 private:
  static void RefreshChar(Ctx& c, char ch);
  static void StartRefreshURL(Ctx& c, char ch);
  std::size_t JSExpr(Ctx& c, std::string_view s, std::size_t i, std::string* out);
};

}  // namespace htmltemplate::detail::escaping
