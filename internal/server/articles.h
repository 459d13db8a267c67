// The two page handlers: the home page with the day's articles and the article page.
#pragma once

#include "lib/http/http.h"

namespace server {

void rootHandler(http::ResponseWriter& wr, http::Request& req);
void articleHandler(http::ResponseWriter& wr, http::Request& req);

}  // namespace server
