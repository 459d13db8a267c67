// Character references in attribute values, decoded the way browsers decode them there, so
// that the analysis sees the URL, JS or CSS the browser will see.
#pragma once

#include <string>
#include <string_view>

namespace htmltemplate::detail::escaping {

std::string DecodeEntities(std::string_view s);
// Whether `name` is one of the references DecodeEntities takes without its ';'.
bool IsLegacyName(std::string_view name);

}  // namespace htmltemplate::detail::escaping
