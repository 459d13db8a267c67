// The escaping analysis of a template set: per (template, start context) an executable copy
// of the tree whose actions carry their escapers. Guarded by the owning Set's lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/error.h"
#include "lib/htmltemplate/internal.h"

namespace htmltemplate::detail {

struct CompiledEntry {
  Compiled tmpl;
  std::string start, end;  // encoded contexts
  base::Error err;
  bool done = false;
  bool assumed = false;      // a recursive call assumed end == start
  std::uintptr_t needs = 0;  // stack its analysis took below the frame that began it
};

struct EscapeState {
  std::map<std::string, std::shared_ptr<const Tree>, std::less<>> trees;
  std::map<std::pair<std::string, std::string>, std::unique_ptr<CompiledEntry>> entries;
  std::map<std::string, std::pair<const Compiled*, base::Error>, std::less<>> top;
};

// Escapes `name` for rendering as a page (starting and ending in HTML text), once; the
// result, success or refusal, is cached in `st`.
base::Error EscapeTop(EscapeState& st, std::string_view name, const Compiled*& out);

}  // namespace htmltemplate::detail
