#include "internal/server/articles.h"

#include <limits>

#include "internal/server/pages.h"

namespace server {

std::int64_t articleID(std::string_view digits) {
  if (digits.empty()) return -1;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    const int d = c - '0';
    if (value > (kMax - d) / 10) return -1;
    value = value * 10 + d;
  }
  return value;
}

// Built on first use, which is CreateRoutes at start; only read afterwards.
const Pages& sitePages() {
  static const Pages pages(ConnectStore, templates);
  return pages;
}

void rootHandler(http::ResponseWriter& wr, http::Request& req) { sitePages().Home(wr, req); }

void articleHandler(http::ResponseWriter& wr, http::Request& req) { sitePages().Article(wr, req); }

}  // namespace server
