// Content sniffing of bodies that carry no type.
#include <string>

#include <gtest/gtest.h>

#include "lib/http/sniff.h"

namespace {

// Feeds sample bodies to http::DetectContentType and compares the content type it returns with the
// expected one. Each row pairs a body with its full type string, charset included, and a label
// that is printed when the row fails. The rows cover markup, binary signatures, byte order marks
// and plain text, along with near misses that must fall back to another type. One loop runs them
// all, and no row depends on another.
struct Case {
  const char* name;
  // A std::string can carry zero bytes when a row gives the length: "abc\0def" with length 7 keeps
  // all seven bytes, while the bare literal would stop after "abc".
  std::string body;
  const char* type;
};

TEST(Sniff, Table) {
  const std::string html = "text/html; charset=utf-8";
  // The last two rows pin the 512-byte window. Their deciding byte sits at index 512, just past
  // it, so neither the zero byte nor the tag may change the answer from plain text.
  const Case cases[] = {
      {"doctype", "<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"doctype lower, blank after", "<!doctype html >", "text/html; charset=utf-8"},
      {"leading white space", " \t\r\n\x0C<HtMl>", "text/html; charset=utf-8"},
      {"comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"comment closed at once", "<!-->", "text/html; charset=utf-8"},
      {"a with blank", "<a href=x>", "text/html; charset=utf-8"},
      {"p", "<p>hi", "text/html; charset=utf-8"},
      {"b", "<B>", "text/html; charset=utf-8"},
      {"br", "<br>", "text/html; charset=utf-8"},
      {"h1", "<h1>", "text/html; charset=utf-8"},
      {"iframe, script, style, title, table, font, div, head, body", "<iframe>",
       "text/html; charset=utf-8"},
      {"script", "<script>", "text/html; charset=utf-8"},
      {"table", "<TABLE ", "text/html; charset=utf-8"},
      {"font", "<font>", "text/html; charset=utf-8"},
      {"div", "<div>", "text/html; charset=utf-8"},
      {"head", "<head>", "text/html; charset=utf-8"},
      {"body", "<body>", "text/html; charset=utf-8"},
      {"style", "<style>", "text/html; charset=utf-8"},
      {"title", "<title>", "text/html; charset=utf-8"},
      // The pattern must be followed by a blank or '>': these are other tags or cut short.
      {"abbr is not a", "<abbr>", "text/plain; charset=utf-8"},
      {"pattern at the very end", "<html", "text/plain; charset=utf-8"},
      {"tab does not terminate", "<html\t>", "text/plain; charset=utf-8"},
      {"comment without terminator", "<!--x-->", "text/plain; charset=utf-8"},
      {"xml", "\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.7", "application/pdf"},
      {"pdf after blank is text", " %PDF-1.7", "text/plain; charset=utf-8"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"png", std::string("\x89PNG\r\n\x1A\n\0\0", 10), "image/png"},
      {"gif", "GIF89a....", "image/gif"},
      {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"bmp", "BM....", "image/bmp"},
      {"webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"icon", std::string("\0\0\1\0\1\0", 6), "image/x-icon"},
      {"utf-8 bom", "\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
      {"utf-16le bom", "\xFF\xFEh\0", "text/plain; charset=utf-16le"},
      {"plain text", "just words\n", "text/plain; charset=utf-8"},
      {"utf-8 text", "Prije 5 minuta. \xC5\xA1", "text/plain; charset=utf-8"},
      {"binary byte", std::string("abc\0def", 7), "application/octet-stream"},
      {"escape is text", "\x1B[0m", "text/plain; charset=utf-8"},
      {"binary only after 512 bytes", std::string(512, 'a') + std::string(1, '\0'),
       "text/plain; charset=utf-8"},
      {"html beyond 512 bytes of blanks", std::string(512, ' ') + "<html>",
       "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    // Wrapping the expected type in a string_view compares characters, not pointers. EXPECT lets
    // the loop go on after a mismatch, so one run reports every failing row.
    EXPECT_EQ(http::DetectContentType(c.body), std::string_view(c.type)) << c.name;
  }
}

}  // namespace
