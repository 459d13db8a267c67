/*
 * Builds the site's own and outside addresses and checks the base URL they hang from. ParseSiteURL
 * yields a base without a trailing slash, which SitePath and AppendArticleURL take as it is. Two
 * tables computed at compile time say which bytes stay literal, in one path segment or in a whole
 * URI. WebScheme is the shared gate: its 0 makes the setting an error and gives an empty result
 * elsewhere.
 */
#include "internal/server/urls.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <limits>

#include "lib/base/ascii.h"

namespace server {
namespace {

// "http" or "https" followed by "://", in any case; the scheme's length or 0.
std::size_t WebScheme(std::string_view url) {
  for (std::string_view scheme : {std::string_view("http"), std::string_view("https")}) {
    if (url.size() > scheme.size() + 3 &&
        base::ascii::EqualFold(url.substr(0, scheme.size()), scheme) &&
        url.substr(scheme.size(), 3) == "://") {
      return scheme.size();
    }
  }
  return 0;
}

}  // namespace

std::int64_t articleID(std::string_view digits) {
  if (digits.empty()) return -1;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    const int d = c - '0';
    // Tested before the multiplication, since signed overflow is undefined. After
    // 922337203685477580 a 7 still fits and gives the maximum; for an 8 the bound falls to
    // 922337203685477579 and the result is -1.
    if (value > (kMax - d) / 10) return -1;
    value = value * 10 + d;
  }
  return value;
}

namespace {

// The bytes a path segment keeps: unreserved, sub-delims, ":" and "@".
constexpr std::array<bool, 256> kSegmentKeeps = [] {
  std::array<bool, 256> keep{};
  for (int c = 0; c < 256; ++c) {
    keep[c] =
        base::ascii::IsURLUnreserved(static_cast<char>(c)) ||
        std::string_view("!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
  }
  return keep;
}();

// The bytes a whole URI keeps: those of a segment and the delimiters of its parts, and "%"
// (an address stored percent-encoded stays so).
constexpr std::array<bool, 256> kURIKeeps = [] {
  std::array<bool, 256> keep = kSegmentKeeps;
  for (const char c : std::string_view("/?#[]%")) keep[static_cast<unsigned char>(c)] = true;
  return keep;
}();

// `run` marks the first byte not yet copied: an escaped byte flushes the run before it, and the
// last append takes the tail. "a/b" becomes "a%2Fb"; "%" becomes "%25", so a slug that looks
// encoded is encoded again.
void AppendPathSegment(std::string& out, std::string_view text) {
  const char* run = text.data();
  const char* const end = run + text.size();
  for (const char* p = run; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (kSegmentKeeps[c]) continue;
    out.append(run, static_cast<std::size_t>(p - run));
    base::ascii::AppendPercentEncoded(out, c);
    run = p + 1;
  }
  out.append(run, static_cast<std::size_t>(end - run));
}

}  // namespace

std::string PathSegment(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendPathSegment(out, text);
  return out;
}

void AppendArticleURL(std::string& out, std::string_view base, std::int64_t id,
                      std::string_view slug) {
  // The longest 64-bit value, "-9223372036854775808", takes 20 characters, so to_chars cannot run
  // out of room and its error code is not read.
  char digits[24];
  const char* const end = std::to_chars(digits, digits + sizeof digits, id).ptr;
  out.append(base).append("/").append(digits, static_cast<std::size_t>(end - digits)).append("/");
  AppendPathSegment(out, slug);
}

std::string ArticleURL(std::string_view base, std::int64_t id, std::string_view slug) {
  std::string out;
  out.reserve(base.size() + 24 + slug.size());
  AppendArticleURL(out, base, id, slug);
  return out;
}

base::Result<std::string> ParseSiteURL(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return base::Result<std::string>{
        "", base::Error("SITE_URL \"" + std::string(text) + "\": " + std::string(why))};
  };
  const std::size_t scheme = WebScheme(text);
  if (scheme == 0) return bad("must begin with http:// or https://");
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F ||
        std::string_view("\"<>\\^`{|}").find(ch) != std::string_view::npos) {
      return bad("holds a character that may not stand in a URL");
    }
  }
  if (text.find('?') != std::string_view::npos) return bad("may not have a query");
  if (text.find('#') != std::string_view::npos) return bad("may not have a fragment");
  const std::string_view rest = text.substr(scheme + 3);
  // With "?" and "#" refused above, only "/" can end the authority; without one it is the whole
  // rest.
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.find('@') != std::string_view::npos) return bad("may not hold user information");
  std::string_view host = authority;
  // A colon with a "]" after it is inside an IPv6 literal: "[::1]" has no port, "[::1]:8080" has
  // port 8080.
  if (const std::size_t colon = authority.rfind(':');
      colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    host = authority.substr(0, colon);
    // At most five digits reach atoi, so its value fits an int before the range test.
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string_view::npos ||
        std::atoi(std::string(port).c_str()) > 65535) {
      return bad("has a port that is not a number from 0 to 65535");
    }
  }
  if (host.empty()) return bad("has no host");
  std::string url;
  for (std::size_t i = 0; i < scheme; ++i) url.push_back(base::ascii::Lower(text[i]));
  url.append(text.substr(scheme));
  while (url.back() == '/' && url.size() > scheme + 3 + authority.size()) url.pop_back();
  return {std::move(url), base::Error()};
}

base::Result<std::string> SiteURLSetting() {
  const char* env = std::getenv("SITE_URL");
  if (env == nullptr || *env == '\0') return {std::string(kDefaultSiteURL), base::Error()};
  return ParseSiteURL(env);
}

std::string_view SitePath(std::string_view site_url) {
  const std::size_t scheme = WebScheme(site_url);
  if (scheme == 0) return {};
  const std::size_t slash = site_url.find('/', scheme + 3);
  return slash == std::string_view::npos ? std::string_view() : site_url.substr(slash);
}

std::string SiteOf(std::string_view url) {
  std::string external = ExternalURL(url);
  const std::size_t scheme = WebScheme(external);
  if (scheme == 0) return "";
  const std::size_t end = external.find_first_of("/?#", scheme + 3);
  if (end == scheme + 3) return "";  // no host
  external.resize(std::min(end, external.size()));
  external.push_back('/');
  return external;
}

std::string ExternalURL(std::string_view url) {
  if (WebScheme(url) == 0) return "";
  std::string out;
  out.reserve(url.size());
  const char* run = url.data();
  const char* const end = run + url.size();
  for (const char* p = run; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (kURIKeeps[c]) continue;
    out.append(run, static_cast<std::size_t>(p - run));
    base::ascii::AppendPercentEncoded(out, c);
    run = p + 1;
  }
  out.append(run, static_cast<std::size_t>(end - run));
  return out;
}

}  // namespace server
