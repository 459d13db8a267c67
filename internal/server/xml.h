// Text for XML 1.0 documents (the feed and the sitemap), from bytes that nobody vouches for:
// whatever an article's title, text or address holds, the document stays well-formed.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/time.h"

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

// An instant as W3C date and time to the second, in its own offset ("2026-03-07T10:00:00+01:00",
// "...Z" at offset 0), as base::FormatRFC3339 writes it without the fraction, appended
// without a string of its own: its characters need no escaping. Years 0 to 9999 (others
// through FormatRFC3339).
void AppendStamp(std::string& out, const base::Time& t);

// AppendXML into a new string.
std::string XMLText(std::string_view in);

}  // namespace server
