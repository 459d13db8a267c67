#include "internal/server/conditional.h"

#include <cstdint>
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

}  // namespace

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
                             std::string_view cache_control) {
  const std::string etag = ETagOf(body);
  http::Header& h = wr.header();
  h.Set("ETag", etag);
  h.Set("Cache-Control", cache_control);
  bool matched = false;
  for (const auto& [name, value] : req.header.Fields()) {
    if (base::ascii::EqualFold(name, "If-None-Match") && NoneMatchMatches(value, etag))
      matched = true;
  }
  if (matched) {
    if (req.method == "GET" || req.method == "HEAD") {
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
