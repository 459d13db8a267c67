#include "internal/server/articles.h"

#include <limits>
#include <string>
#include <utility>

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

namespace {

// Set by main before the pages are first used; read once, when they are built.
std::string& SiteUrlSetting() {
  static std::string url(kDefaultSiteURL);
  return url;
}

}  // namespace

void UseSiteURL(std::string url) { SiteUrlSetting() = std::move(url); }

// Built on first use, which is CreateRoutes at start; only read afterwards.
const Pages& SitePages() {
  static const Pages pages(ConnectStore, templates, base::Now, SiteUrlSetting());
  return pages;
}

void rootHandler(http::ResponseWriter& wr, http::Request& req) { SitePages().Home(wr, req); }

void articleHandler(http::ResponseWriter& wr, http::Request& req) { SitePages().Article(wr, req); }

}  // namespace server
