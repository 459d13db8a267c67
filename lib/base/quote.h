// Double-quoted, backslash-escaped text for error messages ("%q"): names and values that may
// hold quotes or control bytes stay readable and on one line.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Appends `s` between double quotes: " and \ get a backslash, \a \b \f \n \r \t \v their
// escapes, other control bytes and DEL \xNN; every other byte (UTF-8 included) as it is.
void AppendQuoted(std::string& out, std::string_view s);
std::string Quoted(std::string_view s);

}  // namespace base
