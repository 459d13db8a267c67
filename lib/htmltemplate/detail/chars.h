// Byte classes and hex digits shared by the template engine's value escapers, printf and
// predefined functions: the base ones under the names the engine uses.
#pragma once

#include "lib/base/ascii.h"

namespace htmltemplate::detail {

using base::ascii::IsHexDigit;
using base::ascii::IsHTMLSpace;
using base::ascii::IsURLUnreserved;
using base::ascii::kHexUpper;

}  // namespace htmltemplate::detail
