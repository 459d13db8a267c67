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
  void RunPart(Ctx& c, std::string_view s, std::string& out);
  void InnerText(Ctx& c, std::string_view s, std::string* out);
  bool URLChar(Ctx& c, char ch);
  void RunDoc(Ctx& c, std::string_view s, std::size_t& i, std::string& out);
  void RefreshChar(Ctx& c, char ch);
  void StartRefreshURL(Ctx& c, char ch);
  // Whether the text handed to Inner ends where its attribute value ends (rather than before
  // an action or the end of a template's text).
  bool value_ends_ = false;
  // Reading the nested document of a srcdoc: what it writes is thrown away (the page gets
  // the attribute's own text), so nothing may rest on what Run would have rewritten.
  bool verbatim_ = false;
  std::size_t JSExpr(Ctx& c, std::string_view s, std::size_t i, std::string* out);
};

}  // namespace htmltemplate::detail::escaping
