// Named HTML templates in the {{ }} action syntax, parsed into one set and rendered by name
// straight into a byte writer, with contextual auto-escaping worked out once per template.
// A Set is filled by one thread, then any number of threads render from it at once; its lock
// covers the name lookup and the one-time escaping analysis, never execution.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/writer.h"
#include "lib/htmltemplate/value.h"

namespace htmltemplate {

// The stack that rendering a template may take below where it starts, its one-time escaping
// analysis included. Template calls inside blocks inside template calls nest without a fixed
// bound, so the analysis and the execution stop with an error past this budget, or past the
// end of the stack they run on where that is nearer. The analysis refuses a template whose
// execution would need more, before anything is written. Code that renders on stacks of its
// own (a server's coroutines) gives them this much, kStackReserve for the calls the engine
// makes at its deepest level, and room for its own frames.
inline constexpr std::size_t kStackBudget = 768u << 10;
inline constexpr std::size_t kStackReserve = 64u << 10;

class Set {
 public:
  explicit Set(std::string name = "");
  ~Set();
  Set(const Set&) = delete;
  Set& operator=(const Set&) = delete;

  // Parses `text` as the template `name` (its body is the text outside definitions) and adds
  // every {{define}} / {{block}} in it as a template of its own. A later definition of a
  // name replaces an earlier one, except that a body of only white space and comments never
  // displaces one with content. Errors name the template and line: "template: a.html:3: ...".
  base::Error Parse(std::string_view name, std::string_view text);

  // Renders template `name` with `data` into `out` while it executes. Fails before writing
  // when `name` is undefined ("htmltemplate: \"name\" is undefined") or cannot be escaped
  // safely; an execution error stops output where it happened.
  base::Error Execute(base::Writer& out, std::string_view name, const Value& data) const;

  // Whether `name` is defined, and its escaping analysis result (empty when escapable).
  bool Defined(std::string_view name) const;
  base::Error Check(std::string_view name) const;

  std::vector<std::string> Names() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace htmltemplate
