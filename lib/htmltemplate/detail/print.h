// How the template engine prints values: the text {{.}} and print show, the type names of
// error texts and of %T, and printf. Internal to the engine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/htmltemplate/value.h"

namespace htmltemplate::detail {

void AppendInt(std::string& out, std::int64_t v);

// The shortest %g form of the templates' language: "1.5", "1e+06", "NaN", "+Inf".
void AppendDouble(std::string& out, double d);

// A value's kind as error texts name it: "string", "list", a record's type name, ...
std::string TypeName(const Value& v);

// The type a value has in the templates' language, as printf's %T shows it.
std::string GoTypeName(const Value& v);

// A value as print shows it; a missing one as "<nil>" when `nilText`, else as nothing.
void AppendPrintNil(std::string& out, const Value& v, bool nil_text);

// printf: `format` applied to args[next], args[next + 1], ... as Go's fmt.Sprintf formats
// them. Fails only when the text would grow past 16 MiB (widths on every element of a long
// list, say), which no page needs.
[[nodiscard]] base::Result<std::string> Printf(std::string_view format,
                                               const std::vector<Value>& args, std::size_t next);

}  // namespace htmltemplate::detail
