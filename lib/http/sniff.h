// Content-type detection for replies whose handler set no Content-Type: the WHATWG MIME
// Sniffing rules over the first bytes of the body.
#pragma once

#include <cstddef>
#include <string_view>

namespace http {

// How many leading body bytes the detection looks at.
inline constexpr std::size_t kSniffLength = 512;

// The media type of a body beginning with `data` (only the first kSniffLength bytes count).
// Never empty: unknown text is "text/plain; charset=utf-8", binary "application/octet-stream".
std::string_view DetectContentType(std::string_view data);

}  // namespace http
