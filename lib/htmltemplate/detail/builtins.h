// The predefined functions of the template language (not, len, index, slice, the
// comparisons, print, printf, println, html, js, urlquery, call) over evaluated arguments.
// and/or, which evaluate their arguments lazily, stay with the executor. Internal to the
// engine.
#pragma once

#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/htmltemplate/value.h"

namespace htmltemplate::detail {

// What a call needs besides its arguments.
struct CallSite {
  std::string_view callee;  // call: its first operand as the template spells it, if written
  bool plain_html = false;  // html: the action's own HTML escaper does the escaping
};

// Runs the predefined function `fn` into `out`. An error carries only its cause ("error
// calling slice: ..."); the executor puts the template and the line in front.
base::Error CallBuiltin(std::string_view fn, const std::vector<Value>& args, const CallSite& site,
                        Value& out);

}  // namespace htmltemplate::detail
