// The short description link previews show (Open Graph, Twitter cards, the feed's summary):
// the first line of an article's text as plain text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace server {

// The first line of `content` that holds any text, with markup stripped: tags ("<" followed
// by a letter, "/", "!" or "?", up to the next ">") removed (a <br> leaves a blank), character
// references (&amp; &lt; &gt; &quot; &apos; &#39; &nbsp; and numeric ones) decoded, runs of white
// space folded into one blank, trimmed, and cut to at most `limit` bytes at a character boundary,
// with "…" after a cut. Plain text, for the caller to escape where it lands.
std::string Description(std::string_view content, std::size_t limit = 200);

}  // namespace server
