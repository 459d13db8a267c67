// Plain text out of markup as the template engine reads it: its tag stripper (for trusted
// markup shown where only text may stand) and its character-reference decoder, for callers
// that make text of stored markup themselves (a page's excerpt, a link preview).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace htmltemplate {

// The length of the comment ("<!--" up to and with "-->") or tag ("<" followed by a letter,
// "/", "!" or "?", up to and with the next ">") at the start of `s`; one without its end runs
// to the end of `s`. 0 when `s` starts with neither.
std::size_t MarkupLength(std::string_view s);

// `s` without its tags and comments.
std::string StripTags(std::string_view s);

// The character references of `s` decoded as browsers decode them in attribute values:
// numeric ones (a zero, a surrogate or a value past U+10FFFF gives U+FFFD) and the named
// ones that stand for a character of some syntax (&amp; &lt; &gt; &quot; &apos; &nbsp;
// &colon; ...), the legacy names also without their ';'. Anything else stays as it is.
std::string DecodeReferences(std::string_view s);

}  // namespace htmltemplate
