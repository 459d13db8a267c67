// Text for XML 1.0 documents (the feed and the sitemap), from bytes that nobody vouches for:
// whatever an article's title, text or address holds, the document stays well-formed.
#pragma once

#include <string>
#include <string_view>

namespace server {

// Appends `in` as character data or as an attribute value (either quote) of an XML 1.0
// document encoded in UTF-8:
//  - bytes that are not well-formed UTF-8 (stray continuation bytes, overlong forms,
//    surrogates, beyond U+10FFFF, cut-off sequences) become U+FFFD, one per bad byte;
//  - characters XML 1.0 does not allow (controls other than tab, line feed and carriage
//    return; U+FFFE and U+FFFF) are dropped;
//  - & < > " ' become &amp; &lt; &gt; &quot; &apos; (so "]]>" cannot end anything), and tab,
//    line feed and carriage return become character references, which no parser folds into
//    blanks or line ends.
void AppendXML(std::string& out, std::string_view in);

// AppendXML into a new string.
std::string XMLText(std::string_view in);

}  // namespace server
