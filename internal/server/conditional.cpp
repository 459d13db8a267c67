#include "internal/server/conditional.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "lib/base/ascii.h"

namespace server {
namespace {

// The opaque tag (quotes included) of an entity tag, its "W/" removed; empty when malformed.
std::string_view Opaque(std::string_view tag) {
  if (tag.size() >= 2 && tag[0] == 'W' && tag[1] == '/') tag.remove_prefix(2);
  if (tag.size() < 2 || tag.front() != '"' || tag.back() != '"') return {};
  for (std::size_t i = 1; i + 1 < tag.size(); ++i) {
    const auto c = static_cast<unsigned char>(tag[i]);
    // etagc: "!" and "#" to "~" and obs-text; no blank, quote or control.
    if (c == '"' || c < 0x21 || c == 0x7F) return {};
  }
  return tag;
}

constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads `n` digits at `s[at]`; -1 when they are not all digits.
int Digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return -1;
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

int Month(std::string_view name) {
  for (int m = 0; m < 12; ++m) {
    if (name == kMonths[m]) return m + 1;
  }
  return 0;
}

// "HH:MM:SS" at `s[at]` as seconds of the day; -1 when it is not one.
std::int64_t TimeOfDay(std::string_view s, std::size_t at) {
  const int h = Digits(s, at, 2), m = Digits(s, at + 3, 2), sec = Digits(s, at + 6, 2);
  if (h < 0 || m < 0 || sec < 0 || s[at + 2] != ':' || s[at + 5] != ':') return -1;
  if (h > 23 || m > 59 || sec > 60) return -1;
  return h * 3600 + m * 60 + sec;
}

std::optional<std::int64_t> Seconds(std::int64_t year, int month, int day, std::int64_t tod) {
  if (month < 1 || day < 1 || day > 31 || tod < 0) return std::nullopt;
  std::int64_t y = 0;
  int m = 0, d = 0;
  const std::int64_t days = base::DaysFromCivil(year, month, day);
  base::CivilFromDays(days, y, m, d);
  if (m != month || d != day) return std::nullopt;  // 31 April, 30 February
  return days * 86400 + tod;
}

}  // namespace

std::string HTTPDate(const base::Time& t) {
  base::Time utc = t;
  utc.offset = 0;
  const base::Civil c = base::ToCivil(utc);
  const std::int64_t days = base::DaysFromCivil(c.year, c.month, c.day);
  const auto weekday = static_cast<std::size_t>(((days % 7) + 11) % 7);  // 1970-01-01: Thursday
  char buf[64];
  const int n = std::snprintf(buf, sizeof buf, "%.3s, %02d %.3s %04lld %02d:%02d:%02d GMT",
                              kDays[weekday].data(), c.day, kMonths[c.month - 1].data(),
                              static_cast<long long>(c.year), c.hour, c.minute, c.second);
  return std::string(buf, static_cast<std::size_t>(n));
}

std::optional<std::int64_t> ParseHTTPDate(std::string_view s) {
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
  if (s.size() == 29 && s[3] == ',' && s[4] == ' ' && s[7] == ' ' && s[11] == ' ' && s[16] == ' ' &&
      s.substr(25) == " GMT") {
    bool day_name = false;
    for (const std::string_view d : kDays) day_name |= s.substr(0, 3) == d;
    const int year = Digits(s, 12, 4);
    if (!day_name || year < 0) return std::nullopt;
    return Seconds(year, Month(s.substr(8, 3)), Digits(s, 5, 2), TimeOfDay(s, 17));
  }
  // asctime: "Sun Nov  6 08:49:37 1994".
  if (s.size() == 24 && s[3] == ' ' && s[7] == ' ' && s[10] == ' ' && s[19] == ' ') {
    bool day_name = false;
    for (const std::string_view d : kDays) day_name |= s.substr(0, 3) == d;
    const int day = s[8] == ' ' ? Digits(s, 9, 1) : Digits(s, 8, 2);
    const int year = Digits(s, 20, 4);
    if (!day_name || year < 0) return std::nullopt;
    return Seconds(year, Month(s.substr(4, 3)), day, TimeOfDay(s, 11));
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"; a two-digit year more than 50 years ahead is
  // taken as the past century's.
  const std::size_t comma = s.find(',');
  if (comma != std::string_view::npos && s.size() == comma + 24) {
    bool day_name = false;
    for (const std::string_view d : kLongDays) day_name |= s.substr(0, comma) == d;
    const std::size_t at = comma + 2;
    if (!day_name || s[comma + 1] != ' ' || s[at + 2] != '-' || s[at + 6] != '-' ||
        s[at + 9] != ' ' || s.substr(at + 18) != " GMT") {
      return std::nullopt;
    }
    const int yy = Digits(s, at + 7, 2);
    if (yy < 0) return std::nullopt;
    const base::Civil now = base::ToCivil(base::Now());
    std::int64_t year = now.year / 100 * 100 + yy;
    if (year > now.year + 50) year -= 100;
    return Seconds(year, Month(s.substr(at + 3, 3)), Digits(s, at, 2), TimeOfDay(s, at + 10));
  }
  return std::nullopt;
}

std::string ETagOf(std::string_view body) {
  // FNV-1a over 8-byte words, each product folded back into the low bits: a page of a
  // megabyte hashes in a fraction of a millisecond, and a changed byte anywhere changes the
  // tag with near certainty. Not a defence against chosen collisions, which a cache
  // validator needs none of.
  std::uint64_t h = 0xcbf29ce484222325ULL ^ body.size();
  std::size_t i = 0;
  for (; i + 8 <= body.size(); i += 8) {
    std::uint64_t w;
    std::memcpy(&w, body.data() + i, 8);
    h = (h ^ w) * 0x100000001b3ULL;
    h ^= h >> 32;
  }
  for (; i < body.size(); ++i) h = (h ^ static_cast<unsigned char>(body[i])) * 0x100000001b3ULL;
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ULL;
  h ^= h >> 32;
  std::string tag = "\"";
  for (int shift = 60; shift >= 0; shift -= 4)
    tag.push_back(base::ascii::kHexLower[(h >> shift) & 15]);
  tag.push_back('"');
  return tag;
}

bool NoneMatchMatches(std::string_view field, std::string_view etag) {
  const std::string_view want = Opaque(etag);
  if (want.empty()) return false;
  std::size_t i = 0;
  while (i < field.size()) {
    while (i < field.size() && (base::ascii::IsHTTPSpace(field[i]) || field[i] == ',')) ++i;
    if (i >= field.size()) break;
    // One member: up to the next comma outside quotes.
    std::size_t j = i;
    bool quoted = false;
    for (; j < field.size(); ++j) {
      if (field[j] == '"') quoted = !quoted;
      if (field[j] == ',' && !quoted) break;
    }
    std::string_view member = field.substr(i, j - i);
    while (!member.empty() && base::ascii::IsHTTPSpace(member.back())) member.remove_suffix(1);
    if (member == "*") return true;
    if (const std::string_view got = Opaque(member); !got.empty() && got == want) return true;
    i = j;
  }
  return false;
}

base::Error ServeConditional(http::ResponseWriter& wr, const http::Request& req,
                             std::string_view body, std::string_view content_type,
                             std::string_view cache_control,
                             const std::optional<base::Time>& last_modified) {
  const std::string etag = ETagOf(body);
  http::Header& h = wr.header();
  h.Set("ETag", etag);
  if (last_modified) h.Set("Last-Modified", HTTPDate(*last_modified));
  h.Set("Cache-Control", cache_control);
  bool matched = false, none_match = false;
  int since_fields = 0;
  std::string_view since;
  for (const auto& [name, value] : req.header.Fields()) {
    if (base::ascii::EqualFold(name, "If-None-Match")) {
      none_match = true;
      if (NoneMatchMatches(value, etag)) matched = true;
    } else if (base::ascii::EqualFold(name, "If-Modified-Since")) {
      ++since_fields;
      since = value;
    }
  }
  const bool read = req.method == "GET" || req.method == "HEAD";
  // If-Modified-Since counts only without If-None-Match, only for a read, and only as one
  // valid date (a list, or a second field, is ignored).
  if (!none_match && read && last_modified && since_fields == 1) {
    if (const std::optional<std::int64_t> date = ParseHTTPDate(since);
        date && last_modified->sec <= *date) {
      wr.WriteHeader(304);
      return {};
    }
  }
  if (matched) {
    if (read) {
      wr.WriteHeader(304);
    } else {
      http::ErrorReply(wr, "412 precondition failed", 412);
    }
    return {};
  }
  if (!content_type.empty()) h.Set("Content-Type", content_type);
  return wr.Write(body);
}

}  // namespace server
