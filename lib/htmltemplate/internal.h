// Internals of the template engine shared by its parser, escaping analysis and executor:
// the parse tree, the HTML contexts and the escapers an action is given. Not for users.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/writer.h"
#include "lib/htmltemplate/value.h"

namespace htmltemplate::detail {

struct Pipe;

// A field name in a chain (.a.b), with where a record type last had it: `seen` points into the
// field list of the record type it was last found in. A record type whose field list holds
// that address has the field there, so reading a record field takes no string comparison.
// Renderings on several threads share the tree, hence the relaxed atomic.
struct FieldName {
  std::string name;
  mutable std::atomic<const std::string_view*> seen{nullptr};

  FieldName(std::string n) : name(std::move(n)) {}
  FieldName(const FieldName& o) : name(o.name), seen(o.seen.load(std::memory_order_relaxed)) {}
  FieldName& operator=(const FieldName& o) {
    name = o.name;
    seen.store(o.seen.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
  }
};

// One operand of a command.
struct Arg {
  enum class Kind { kDot, kField, kVar, kFunc, kLiteral, kPipe };
  Kind kind = Kind::kDot;
  std::string name;                  // kVar: "$x" / "$"; kFunc: function name
  std::vector<FieldName> chain;      // field names applied after the operand (.a.b)
  Value literal;                     // kLiteral (string, number, bool, nil)
  std::shared_ptr<const Pipe> pipe;  // kPipe: (pipeline)
};

struct Cmd {
  std::vector<Arg> args;
};

struct Pipe {
  int line = 0;
  std::vector<std::string> decl;  // declared / assigned variables ($x or $i, $a in range)
  bool assign = false;            // "=" rather than ":="
  std::vector<Cmd> cmds;
};

// How an action's value is made safe where it stands; up to three applied in order.
enum class Esc : std::uint8_t {
  kNone,
  kHTML,               // element content: escape, trusted markup passes
  kRCDATA,             // <title>, <textarea>, non-script <script>: escape everything
  kAttr,               // quoted attribute value: escape; trusted markup loses its tags first
  kAttrUnquoted,       // unquoted attribute value
  kAttrUnquotedStart,  // ... at its start: an empty value becomes "" so it cannot swallow
  kURLFilter,          // URL start: only http, https, mailto or relative, then normalise
  kURLNormalize,       // URL path: percent-encode what is not allowed in URLs
  kURLQuery,           // query or fragment: percent-encode everything but unreserved
  kSrcset,             // a whole srcset list: each URL filtered, descriptors checked
  kSrcsetURL,          // part of one srcset URL: normalised, commas and spaces encoded
  kSrcsetDesc,         // a srcset descriptor
  kJSVal,              // a JS value position: a JS literal
  kJSStr,              // inside a JS string
  kCSSVal,             // a CSS value: filtered to a safe set
  kCSSStr,             // inside a CSS string
  kCSSURL,             // a CSS url(...) start: filtered, then encoded
  kCSSURLPart,         // inside a CSS url(...)
  kURLFilterCont,      // where an earlier action may have left the scheme open: no scheme at all
  kSrcsetCont,         // a srcset after an action: each URL with the continuation filter
  kCSSURLCont,         // kURLFilterCont inside a CSS url(...)
  kCSSStrURL,          // a CSS string's start: URL-filtered, then CSS-escaped
  kCSSStrURLCont,      // ... after an action that may have left its scheme open
  kURLListFilter,      // a URL's start in a ';'-separated list: kURLFilter, ';' encoded
  kURLListCont,        // kURLFilterCont in such a list
  kURLListPart,        // kURLNormalize in such a list
  kJSValURL,           // kJSVal inside a javascript: URL: '<' and '&' of strings as markup
                       // escapes (a string result becomes the page), then '%' encoded
  kJSStrURL,           // kJSStr likewise
  kDocAttr,            // a quoted attribute value inside a srcdoc: escaped for it, then for srcdoc
  kDocAttrUnquoted,    // ... an unquoted one
  kJSTmplStr,          // the text of a JS template literal: kJSStr, and '$' escaped too
  kStrip,              // inside a comment: nothing is written
};

struct Compiled;

struct Node {
  enum class Kind { kText, kAction, kIf, kRange, kWith, kTemplate, kBreak, kContinue };
  Kind kind = Kind::kText;
  int line = 0;
  std::string text;                  // kText bytes; kTemplate callee name
  std::shared_ptr<const Pipe> pipe;  // kAction, kIf, kRange, kWith, kTemplate (may be null)
  std::vector<Node> list;
  std::vector<Node> else_list;
  // Filled in by the escaping analysis (in the compiled copy only).
  Esc esc[3] = {Esc::kNone, Esc::kNone, Esc::kNone};
  const Compiled* callee = nullptr;
};

// A parsed template: its body and where it was defined.
struct Tree {
  std::string name;
  std::vector<Node> root;
  bool empty = true;  // only white space (comments are dropped by the parser)
};

// Parses `text` of template `name`: the body, plus the definitions found in it.
base::Error Parse(std::string_view name, std::string_view text, std::shared_ptr<Tree>& body,
                  std::vector<std::shared_ptr<Tree>>& defs);

// The result of escaping one template for one start context: a tree ready to execute.
struct Compiled {
  std::string name;
  std::vector<Node> root;
};

// Executes a compiled template; streams into `out` in large chunks.
base::Error Execute(const Compiled& tmpl, base::Writer& out, const Value& data);

// Whether executing `tmpl` fits the stack budget (detail/stack_budget.h) on every path it can
// take, recursion aside: measured on execution's own frames, evaluating nothing.
// `at_stack_end` tells a refusal by the end of the stack this runs on from one by the budget.
base::Error MeasureStack(const Compiled& tmpl, bool& at_stack_end);

// Shared by the executor and tests of the escapers: prints a value the way {{.}} shows it.
void AppendPrint(std::string& out, const Value& v);

// Appends literal text to a node list, merging it into a text node that ends the list.
void AppendText(std::vector<Node>& out, std::string text, int line);

}  // namespace htmltemplate::detail
