// UTF-8 well-formedness: the check a text must pass before it goes where only UTF-8 is
// accepted (a PostgreSQL connection whose client encoding is UTF8, for one).
#pragma once

#include <string_view>

namespace base::utf8 {

// True when `s` is well-formed UTF-8 as RFC 3629 defines it: no overlong forms, no UTF-16
// surrogates (U+D800..U+DFFF), nothing above U+10FFFF, no stray or missing continuation
// bytes. NUL is a valid character here.
bool Valid(std::string_view s);

}  // namespace base::utf8
