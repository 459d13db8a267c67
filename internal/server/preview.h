// The short descriptions of an article: the one link previews show (Open Graph, Twitter
// cards, the feed's summary) and the excerpt of a listing's card, the first line of its text
// as plain text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace server {

// The first line of `content` that holds any text, with markup stripped: tags ("<" followed
// by a letter, "/", "!" or "?", up to the next ">") removed (a <br> leaves a blank), character
// references (&amp; &lt; &gt; &quot; &apos; &#39; &nbsp; and numeric ones) decoded, runs of white
// space folded into one blank, trimmed, and cut to at most `limit` bytes at a character boundary,
// with "…" after a cut. Plain text, for the caller to escape where it lands. Only the first
// kDescriptionWindow bytes of `content` are read: a line still running there counts as cut.
std::string Description(std::string_view content, std::size_t limit = 200);
// The same into `text`, which it replaces: a caller describing many articles keeps one text's
// room for all of them.
void DescriptionInto(std::string& text, std::string_view content, std::size_t limit);

// A title as structured data's headline: at most `max_chars` characters (code points), cut
// at the last blank before the limit when it is longer (at a character boundary when no
// blank comes early enough), blanks before the cut dropped and "…" after it, within the
// limit. A title that fits stays as it is.
std::string Headline(std::string_view title, std::size_t max_chars = 110);

// How much of an article's text a description reads at most, and the size of a listing
// card's excerpt: a few lines of a card, whatever the article's size.
inline constexpr std::size_t kDescriptionWindow = 16384;
inline constexpr std::size_t kExcerptBytes = 280;

}  // namespace server
