// View data from JSON text for `web-template render`: objects become maps, arrays lists,
// strings text, integral numbers 64-bit integers, other numbers doubles, null the empty value.
#pragma once

#include <string_view>
#include <utility>

#include "lib/base/error.h"
#include "lib/htmltemplate/value.h"

namespace webtemplate {

// Parses `json` (one JSON document) into a template value; the error says where parsing failed.
[[nodiscard]] base::Result<htmltemplate::Value> ValueFromJSON(std::string_view json);

}  // namespace webtemplate
