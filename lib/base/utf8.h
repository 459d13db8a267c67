// UTF-8 well-formedness, the check a text must pass before it goes where only UTF-8 is
// accepted (a PostgreSQL connection whose client encoding is UTF8, for one), and the decoding
// and encoding of one code point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base::utf8 {

// True when `s` is well-formed UTF-8 as RFC 3629 defines it: no overlong forms, no UTF-16
// surrogates (U+D800..U+DFFF), nothing above U+10FFFF, no stray or missing continuation
// bytes. NUL is a valid character here.
bool Valid(std::string_view s);

// The code point of the UTF-8 sequence at s[i] (i < s.size()) into `cp`, and its length; 0,
// with `cp` unchanged, when no well-formed sequence starts there (by the rules of Valid).
std::size_t Decode(std::string_view s, std::size_t i, std::uint32_t& cp);

// Appends the UTF-8 form of code point `cp`; a surrogate or a value above U+10FFFF, which has
// none, is written as U+FFFD.
void Append(std::string& out, std::uint32_t cp);

}  // namespace base::utf8
