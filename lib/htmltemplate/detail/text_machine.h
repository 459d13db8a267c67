// The analysis's reading of a template's literal text: moves a context over the bytes as a
// browser reads them and gives the text to write (comments dropped from element content, '<'
// escaped in JS strings there). The HTML side is html_states.cpp, JS code js_lexer.cpp, what
// values hold (URLs, srcset, refresh, JS strings, CSS) text_machine.cpp.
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
  // One step of the HTML side from s[i], in the state it is named after: moves `i` on (to
  // s.size() when the text is used up) or sets `error`.
  using Step = void (TextMachine::*)(Ctx& c, std::string_view s, std::size_t& i, std::string& out);
  static Step StepOf(St st);
  static bool InData(const Ctx& c);
  void RunPart(Ctx& c, std::string_view s, std::string& out);
  void Data(Ctx& c, std::string_view s, std::size_t& i, std::string& out);
  void TagOpen(Ctx& c, std::string_view s, std::size_t& i, std::string& out);
  void MarkupDeclarationOpen(Ctx& c, std::string_view s, std::size_t& i, std::string& out);
  void TagNameRead(Ctx& c, El el, bool end_tag, bool at_end);
  void NameEnd(Ctx& c, std::string_view s, std::size_t& i, std::string& out);
  void BeforeAttrName(Ctx& c, std::string_view s, std::size_t& i, std::string& out);
  void AfterCondAttr(Ctx& c, std::string_view s, std::size_t& i, std::string& out);
  void AfterAttrName(Ctx& c, std::string_view s, std::size_t& i, std::string& out);
  void BeforeAttrValue(Ctx& c, std::string_view s, std::size_t& i, std::string& out);
  void AttrValue(Ctx& c, std::string_view s, std::size_t& i, std::string& out);
  void ValueEnds(Ctx& c, std::string_view raw);
  void Comment(Ctx& c, std::string_view s, std::size_t& i, std::string& out);
  void BogusComment(Ctx& c, std::string_view s, std::size_t& i, std::string& out);
  void ElementContent(Ctx& c, std::string_view s, std::size_t& i, std::string& out);
  void ContentBody(Ctx& c, std::string_view body, bool open, std::string& out);
  void RunDoc(Ctx& c, std::string_view s, std::size_t& i, std::string& out);

  // What a value holds: URLs, srcset, refresh (text_machine.cpp), JS (js_lexer.cpp), CSS.
  void InnerText(Ctx& c, std::string_view s, std::string* out);
  // One step of what a value holds from s[i], in the state it is named after; returns where
  // the next begins (s.size() when the text is used up or `error` is set).
  using InnerStep = std::size_t (TextMachine::*)(Ctx& c, std::string_view s, std::size_t i,
                                                 std::string* out);
  static InnerStep InnerStepOf(St st);
  std::size_t AttrText(Ctx& c, std::string_view s, std::size_t i, std::string* out);
  std::size_t URLText(Ctx& c, std::string_view s, std::size_t i, std::string* out);
  std::size_t SrcsetText(Ctx& c, std::string_view s, std::size_t i, std::string* out);
  std::size_t RefreshText(Ctx& c, std::string_view s, std::size_t i, std::string* out);
  std::size_t JSQuoted(Ctx& c, std::string_view s, std::size_t i, std::string* out);
  std::size_t JSBlockComment(Ctx& c, std::string_view s, std::size_t i, std::string* out);
  std::size_t JSLineComment(Ctx& c, std::string_view s, std::size_t i, std::string* out);
  std::size_t CSSText(Ctx& c, std::string_view s, std::size_t i, std::string* out);
  std::size_t CSSQuoted(Ctx& c, std::string_view s, std::size_t i, std::string* out);
  std::size_t CSSURLText(Ctx& c, std::string_view s, std::size_t i, std::string* out);
  std::size_t CSSComment(Ctx& c, std::string_view s, std::size_t i, std::string* out);
  std::size_t Unexpected(Ctx& c, std::string_view s, std::size_t i, std::string* out);
  bool URLChar(Ctx& c, char ch);
  void RefreshChar(Ctx& c, char ch);
  void StartRefreshURL(Ctx& c, char ch);
  std::size_t JSExpr(Ctx& c, std::string_view s, std::size_t i, std::string* out);
  std::size_t JSWord(Ctx& c, std::string_view s, std::size_t i, JsLast prev, std::string* out);
  std::size_t JSPunctuator(Ctx& c, std::string_view s, std::size_t i, JsAt line_start, JsLast prev,
                           std::string* out);
  std::size_t JSSlash(Ctx& c, std::string_view s, std::size_t i, JsAt line_start, JsLast prev,
                      std::string* out);
  void JSParen(Ctx& c, bool open, bool after_keyword);
  bool JSBrace(Ctx& c, bool open);

  // Where the value that began in this text started (npos: before it, or none).
  std::size_t val_start_ = std::string_view::npos;
  // Whether the text handed to Inner ends where its attribute value ends (rather than before
  // an action or the end of a template's text).
  bool value_ends_ = false;
  // Reading the nested document of a srcdoc: what it writes is thrown away (the page gets
  // the attribute's own text), so nothing may rest on what Run would have rewritten.
  bool verbatim_ = false;
};

}  // namespace htmltemplate::detail::escaping
