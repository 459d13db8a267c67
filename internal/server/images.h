// The site's two raster images, rendered from web/img at build time and compiled in: the link
// previews' picture (1200x630 PNG) and the square icon (512x512 PNG), with the build's time
// as their last change.
#pragma once

#include <cstdint>
#include <string_view>

namespace server::images {

extern const std::string_view kPreviewPNG;
extern const std::int64_t kPreviewPNGStamp;  // seconds since 1970
extern const std::string_view kIconPNG;
extern const std::int64_t kIconPNGStamp;

}  // namespace server::images
