/*
 * Picks a media type by running tests in a fixed order over the start of a body and returning at
 * the first that succeeds. HTML tags and the XML declaration are looked for behind leading white
 * space; the signatures after them are compared with the untouched start. Only when no pattern
 * fits does a scan for control bytes choose between plain text and binary. The pattern helpers
 * compare lengths first, so a short or empty body simply fails them.
 */
#include "lib/http/sniff.h"

#include <array>

#include "lib/http/ascii.h"

namespace http {
namespace {

// A byte that never occurs in text: control characters other than TAB, LF, FF, CR and ESC.
bool IsBinaryByte(unsigned char c) {
  // Bytes from 0x7F up are not listed, so the multi-byte characters of UTF-8 pass as text.
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

bool HasPrefix(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// An HTML pattern: case-insensitive, and followed by a tag-terminating byte (blank or '>').
bool MatchesHtml(std::string_view s, std::string_view pattern) {
  // One byte beyond the pattern is needed to check the terminator, which keeps tags apart: "<br>"
  // fails "<B" because 'r' follows, then matches "<BR".
  if (s.size() < pattern.size() + 1) return false;
  if (!ascii::EqualFold(s.substr(0, pattern.size()), pattern)) return false;
  const char end = s[pattern.size()];
  return end == ' ' || end == '>';
}

// Bytes equal where the mask has 0xFF; the mask is as long as the pattern.
bool MatchesMasked(std::string_view s, std::string_view pattern, std::string_view mask) {
  if (s.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pattern[i])) {
      return false;
    }
  }
  return true;
}

// Order is free here, since every match gives the same type. The array size must equal the number
// of entries: a surplus one would be an empty pattern, which matches any text beginning with '>'.
constexpr std::array<std::string_view, 17> kHtmlPatterns = {"<!DOCTYPE HTML",
                                                            "<HTML",
                                                            "<HEAD",
                                                            "<SCRIPT",
                                                            "<IFRAME",
                                                            "<H1",
                                                            "<DIV",
                                                            "<FONT",
                                                            "<TABLE",
                                                            "<A",
                                                            "<STYLE",
                                                            "<TITLE",
                                                            "<B",
                                                            "<BODY",
                                                            "<BR",
                                                            "<P",
                                                            "<!--"};

struct Signature {
  // A plain literal converts only up to its first zero byte, so a signature that begins with one
  // needs an explicit length; without it the prefix would be empty and match every body.
  std::string_view prefix;
  std::string_view type;
};

// Exact leading bytes, tried in order after the patterns that skip white space.
constexpr Signature kExact[] = {
    {"%PDF-", "application/pdf"},
    {"%!PS-Adobe-", "application/postscript"},
    {"\xFE\xFF", "text/plain; charset=utf-16be"},
    {"\xFF\xFE", "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
    {{"\x00\x00\x01\x00", 4}, "image/x-icon"},
    {{"\x00\x00\x02\x00", 4}, "image/x-icon"},
    {"BM", "image/bmp"},
    {"GIF87a", "image/gif"},
    {"GIF89a", "image/gif"},
    {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
    {"\xFF\xD8\xFF", "image/jpeg"},
    {"OggS\x00", "application/ogg"},
    {"MThd\x00\x00\x00\x06", "audio/midi"},
    {"ID3", "audio/mpeg"},
    {"\x1A\x45\xDF\xA3", "video/webm"},
    {"\x1F\x8B\x08", "application/x-gzip"},
    {"PK\x03\x04", "application/zip"},
    {"Rar!\x1A\x07\x00", "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00", "application/x-rar-compressed"},
    {"wOFF", "font/woff"},
    {"wOF2", "font/woff2"},
    {{"\x00\x61\x73\x6D", 4}, "application/wasm"},
};

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  if (data.size() > kSniffLength) data = data.substr(0, kSniffLength);

  // A second view, because signatures count only at offset 0: " <html>" is HTML, but " %PDF-" is
  // not a PDF.
  std::string_view text = data;
  while (!text.empty() && base::ascii::IsHTMLSpace(text.front())) {
    text.remove_prefix(1);
  }
  for (std::string_view p : kHtmlPatterns) {
    if (MatchesHtml(text, p)) return "text/html; charset=utf-8";
  }
  if (HasPrefix(text, "<?xml")) return "text/xml; charset=utf-8";

  // These have to run before the scan for binary bytes: UTF-16 text usually holds zero bytes and
  // is recognised only by its byte order mark.
  for (const Signature& s : kExact) {
    if (HasPrefix(data, s.prefix)) return s.type;
  }
  // RIFF containers and MP4 carry their kind a few bytes in.
  if (MatchesMasked(data, std::string_view("RIFF\0\0\0\0WEBPVP", 14),
                    "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF")) {
    return "image/webp";
  }
  if (MatchesMasked(data, std::string_view("RIFF\0\0\0\0WAVE", 12),
                    "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF")) {
    return "audio/wave";
  }
  if (MatchesMasked(data, std::string_view("RIFF\0\0\0\0AVI ", 12),
                    "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF")) {
    return "video/avi";
  }
  if (data.size() >= 12 && data.substr(4, 4) == "ftyp") {
    const std::size_t box =
        (static_cast<unsigned char>(data[0]) << 24) | (static_cast<unsigned char>(data[1]) << 16) |
        (static_cast<unsigned char>(data[2]) << 8) | static_cast<unsigned char>(data[3]);
    // The box must lie wholly within the sniffed bytes, which also keeps the loop's reads in
    // range. With a box of 24 the brand at 8 is tried, then those at 16 and 20; offset 12 is
    // skipped, as it holds a version and not a brand. Three bytes are compared, so "mp41" and
    // "mp42" both match.
    if (box % 4 == 0 && box <= data.size()) {
      if (data.substr(8, 3) == "mp4") return "video/mp4";
      for (std::size_t at = 16; at + 3 <= box; at += 4) {
        if (data.substr(at, 3) == "mp4") return "video/mp4";
      }
    }
  }

  for (unsigned char c : data) {
    if (IsBinaryByte(c)) return "application/octet-stream";
  }
  // An empty body ends here too.
  return "text/plain; charset=utf-8";
}

}  // namespace http
