// Request targets and heads as the parser splits them.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "lib/http/parse.h"

namespace {

// One request target, the method it arrives with and the parts expected from it. In rows with ok
// false the parts are never compared, since the loop moves on once the refusal is confirmed.
struct TargetCase {
  std::string target;
  std::string method;
  bool ok;
  std::string scheme, authority, path, raw_path, raw_query;
  bool has_query;
};

TEST(ParseTarget, Forms) {
  // Only path is percent-decoded: "/12/a%2Fb" gives path "/12/a/b" while raw_path keeps "%2F", so
  // an escaped slash can still be told from a real one. raw_query stays as sent ("c=%3F").
  // "/12/x?" has an empty raw_query just like "/", and has_query alone tells them apart. The
  // scheme is lower-cased, the authority keeps its case, and an absolute target without a path
  // leaves path empty instead of "/". A leading "//" is path, not authority.
  const TargetCase cases[] = {
      {"/", "GET", true, "", "", "/", "/", "", false},
      {"/?page=2", "GET", true, "", "", "/", "/", "page=2", true},
      {"/12/x?", "GET", true, "", "", "/12/x", "/12/x", "", true},
      {"/12/a%2Fb", "GET", true, "", "", "/12/a/b", "/12/a%2Fb", "", false},
      {"/12/a%20b", "GET", true, "", "", "/12/a b", "/12/a%20b", "", false},
      {"/%31%32/x", "GET", true, "", "", "/12/x", "/%31%32/x", "", false},
      {"/a%3Fb?c=%3F", "GET", true, "", "", "/a?b", "/a%3Fb", "c=%3F", true},
      {"/%C5%A1", "GET", true, "", "", "/\xC5\xA1", "/%C5%A1", "", false},
      {"//12/x?a=1", "GET", true, "", "", "//12/x", "//12/x", "a=1", true},
      {"HTTP://Example.org:8080/a?b", "GET", true, "http", "Example.org:8080", "/a", "/a", "b",
       true},
      {"http://example.org", "GET", true, "http", "example.org", "", "", "", false},
      {"http://example.org?q", "GET", true, "http", "example.org", "", "", "q", true},
      {"*", "OPTIONS", true, "", "", "*", "*", "", false},
      {"example.org:443", "CONNECT", true, "", "example.org:443", "", "", "", false},
      {"/a%zz", "GET", false, "", "", "", "", "", false},
      {"/a%", "GET", false, "", "", "", "", "", false},
      {"/a%4", "GET", false, "", "", "", "", "", false},
      {"a/b", "GET", false, "", "", "", "", "", false},
      {"http:/x", "GET", false, "", "", "", "", "", false},
      {"1http://x/", "GET", false, "", "", "", "", "", false},
  };
  for (const TargetCase& c : cases) {
    SCOPED_TRACE(c.target);
    // A new Request for each row, so no part left by the row before can satisfy a check.
    http::Request r;
    ASSERT_EQ(http::ParseTarget(c.target, c.method, r), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(r.scheme, c.scheme);
    EXPECT_EQ(r.authority, c.authority);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.raw_path, c.raw_path);
    EXPECT_EQ(r.raw_query, c.raw_query);
    EXPECT_EQ(r.has_query, c.has_query);
  }
}

TEST(ParseHead, IncrementalAndFramed) {
  const std::string head =
      "POST /p HTTP/1.1\r\nHost: h\r\nX-A:  spaced value \t\r\ncontent-length: 12\r\n"
      "Connection: keep-alive, close\r\n\r\nbody...";
  http::Request r;
  // Carried from call to call while the same head grows, and set back to 0 before a different head
  // is parsed.
  std::size_t scan = 0;
  // Fed a byte at a time, the parser must find the end exactly once.
  http::HeadResult res;
  // Stops at the first answer other than kNeedMore, so a head refused halfway fails the kDone
  // check below instead of being hidden by a later call.
  for (std::size_t n = 1; n <= head.size(); ++n) {
    res = http::ParseHead(std::string_view(head).substr(0, n), 1 << 20, scan, r);
    if (res.state != http::HeadResult::kNeedMore) break;
  }
  ASSERT_EQ(res.state, http::HeadResult::kDone);
  // The blank line belongs to the head: find gives the offset of its four bytes, and adding 4
  // leaves "body..." unconsumed.
  EXPECT_EQ(res.consumed, head.find("\r\n\r\n") + 4);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.host, "h");
  // Names match whatever their case (sent as X-A), and the blanks and the tab around the value are
  // stripped, but not the space inside it.
  EXPECT_EQ(r.header.Get("x-a"), "spaced value");
  EXPECT_EQ(res.framing.length, 12u);
  // "close" wins even though "keep-alive" stands before it in the same field.
  EXPECT_FALSE(res.framing.keep_alive);
  std::size_t fields = 0;
  for (const auto& field : r.header.Fields()) fields += field.first.empty() ? 0 : 1;
  // Host, X-A, content-length and Connection: the host copied to r.host still counts among the
  // fields.
  EXPECT_EQ(fields, 4u);

  // Bare LF line ends are accepted too. HTTP/1.0 is stored as 10, needs no Host, and without a
  // Connection field does not keep the connection alive.
  http::Request lf;
  scan = 0;
  res = http::ParseHead("GET / HTTP/1.0\nX: y\n\n", 1 << 20, scan, lf);
  ASSERT_EQ(res.state, http::HeadResult::kDone);
  EXPECT_EQ(lf.version, 10);
  EXPECT_FALSE(res.framing.keep_alive);
}

TEST(ParseHead, LimitCountsTheWholeHead) {
  const std::string head = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  // The head is 27 bytes with its blank line, so the limits are 26, 27 and 28: the first is
  // refused with 431, and a head exactly as long as the limit passes.
  for (std::size_t limit : {head.size() - 1, head.size(), head.size() + 1}) {
    http::Request r;
    std::size_t scan = 0;
    const auto res = http::ParseHead(head, limit, scan, r);
    EXPECT_EQ(res.state == http::HeadResult::kDone, limit >= head.size()) << limit;
    if (limit < head.size()) {
      EXPECT_EQ(res.refusal.status, 431);
    }
  }
  // An unfinished head reaching the limit is refused without waiting for its end.
  http::Request r;
  std::size_t scan = 0;
  EXPECT_EQ(http::ParseHead(std::string(64, 'a'), 64, scan, r).refusal.status, 431);
  scan = 0;
  // One byte under the limit, the same letters could still be the start of a method, so the parser
  // waits.
  EXPECT_EQ(http::ParseHead(std::string(63, 'a'), 64, scan, r).state, http::HeadResult::kNeedMore);
}

// Heads that differ in one field: accepted (status 0) or refused with the status.
TEST(ParseHead, FieldsAndRequestLines) {
  struct Case {
    std::string head;
    int status;
    // Rows that leave this out and are accepted also check that the framing length is 0.
    std::uint64_t length = 0;
  };
  // An oversized Content-Length does not fail the head: it saturates to UINT64_MAX. Of the
  // transfer codings, chunked must come last and only once, else 400; "gzip, chunked" is well
  // formed but answered with 501. CONNECT gets 501 here although ParseTarget accepts its target.
  // An unknown minor version such as 1.9 passes, a major version of 3 gets 505, and two-digit
  // numbers are malformed.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: example.org:8080\r\n\r\n", 0},
      {"GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n", 0},
      {"GET / HTTP/1.1\r\nHost: xn--c-zfa.example\r\n\r\n", 0},
      {"GET / HTTP/1.1\r\nHost:\r\n\r\n", 0},
      {"GET / HTTP/1.1\r\nHost: bad host\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a@b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: a:80x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", 400},
      {"GET http://u@h/ HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"GET * HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", 0},
      {"CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n", 501},
      {"GET / HTTP/1.10\r\nHost: h\r\n\r\n", 400},
      {"GET / HTTP/01.1\r\nHost: h\r\n\r\n", 400},
      {"GET / HTTP/1.9\r\nHost: h\r\n\r\n", 0},
      {"GET / HTTP/3.0\r\nHost: h\r\n\r\n", 505},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 0012\r\n\r\n", 0, 12},
      {"POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 99999999999999999999999999\r\n\r\n", 0,
       UINT64_MAX},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n",
       400},
      {"POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.head);
    http::Request r;
    std::size_t scan = 0;
    const http::HeadResult res = http::ParseHead(c.head, 1 << 20, scan, r);
    if (c.status == 0) {
      ASSERT_EQ(res.state, http::HeadResult::kDone) << res.refusal.reason;
      EXPECT_EQ(res.framing.length, c.length);
    } else {
      ASSERT_EQ(res.state, http::HeadResult::kRefused);
      EXPECT_EQ(res.refusal.status, c.status);
    }
  }
}

// How a head frames its body, or why it is refused: the cases where two parsers that
// disagree let a request be smuggled past one of them (a length and a coding together, two
// lengths, a folded line, a name with a blank before its colon, a bare CR), and the
// connection's reuse.
TEST(ParseHead, BodyFramingAndItsAmbiguities) {
  struct Case {
    std::string fields;  // after the request line, before the empty line
    int status;          // 0: accepted
    bool chunked = false;
    std::uint64_t length = 0;
    bool keep_alive = true;
    bool http10 = false;
  };
  const Case cases[] = {
      // A coding together with a length, in either order, or in a 1.0 request.
      {"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", 400},
      {"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", 400},
      {"Content-Length: 0\r\nTransfer-Encoding: chunked\r\n", 400},
      {"Transfer-Encoding: chunked\r\n", 400, false, 0, false, true},
      {"Transfer-Encoding: chunked\r\n", 0, true},
      {"Transfer-Encoding: CHUNKED \r\n", 0, true},
      {"Transfer-Encoding: identity\r\n", 400},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n", 400},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", 501},
      {"Transfer-Encoding: xchunked\r\n", 400},
      {"Transfer-Encoding : chunked\r\n", 400},
      // Two lengths: the same number twice is one length, two numbers are a refusal.
      {"Content-Length: 5\r\nContent-Length: 5\r\n", 0, false, 5},
      {"Content-Length: 5\r\nContent-Length: 005\r\n", 0, false, 5},
      {"Content-Length: 5\r\nContent-Length: 6\r\n", 400},
      {"Content-Length: 5, 5\r\n", 400},
      {"Content-Length: 5,6\r\n", 400},
      {"Content-Length: \t5 \r\n", 0, false, 5},
      {"Content-Length: +5\r\n", 400},
      {"Content-Length: -1\r\n", 400},
      {"Content-Length: 0x5\r\n", 400},
      {"Content-Length: 5 5\r\n", 400},
      {"Content-Length:\r\n", 400},
      {"Content-Length : 5\r\n", 400},
      {"Content-Length: 18446744073709551615\r\n", 0, false, UINT64_MAX},
      {"Content-Length: 18446744073709551616\r\n", 0, false, UINT64_MAX},
      // Obsolete line folding, with a blank or a tab, also of a framing field.
      {"X-A: a\r\n b\r\n", 400},
      {"X-A: a\r\n\tb\r\n", 400},
      {"Content-Length: 5\r\n 6\r\n", 400},
      {" Content-Length: 5\r\n", 400},
      // A CR alone inside a line, or a NUL, ends no line and is no value byte.
      {"X-A: a\rContent-Length: 5\r\n", 400},
      {std::string("X-A: a\0b\r\n", 10), 400},
      {"Content-Length: 5\n", 0, false, 5},
      // Reuse of the connection.
      {"Connection: close\r\n", 0, false, 0, false},
      {"Connection: keep-alive, Close\r\n", 0, false, 0, false},
      {"", 0, false, 0, false, true},
      {"Connection: keep-alive\r\n", 0, false, 0, true, true},
  };
  for (const Case& c : cases) {
    std::string head = c.http10 ? "POST / HTTP/1.0\r\n" : "POST / HTTP/1.1\r\nHost: h\r\n";
    head += c.fields;
    head += "\r\n";
    SCOPED_TRACE(head);
    http::Request r;
    std::size_t scan = 0;
    const http::HeadResult res = http::ParseHead(head, 1 << 20, scan, r);
    if (c.status != 0) {
      ASSERT_EQ(res.state, http::HeadResult::kRefused);
      EXPECT_EQ(res.refusal.status, c.status) << res.refusal.reason;
      continue;
    }
    ASSERT_EQ(res.state, http::HeadResult::kDone) << res.refusal.reason;
    EXPECT_EQ(res.consumed, head.size());
    EXPECT_EQ(res.framing.chunked, c.chunked);
    EXPECT_EQ(res.framing.length, c.length);
    EXPECT_EQ(res.framing.keep_alive, c.keep_alive);
  }
}

// The binary starts contain a zero byte, so they are built with an explicit length; from the bare
// literal, std::string would stop at that byte and "\x00\x01" would come out empty.
TEST(ParseHead, ImpossibleFirstBytesAreRefusedAtOnce) {
  // A TLS ClientHello, binary, a line starting with a blank: no head end needed to refuse.
  for (std::string start : {std::string("\x16\x03\x01\x02\x00\x01", 6), std::string("\x00\x01", 2),
                            std::string(" GET"), std::string("GE(T")}) {
    http::Request r;
    std::size_t scan = 0;
    EXPECT_EQ(http::ParseHead(start, 1 << 20, scan, r).refusal.status, 400);
  }
  // Each of these can still grow into a valid request: a lone CR may begin an empty line before
  // the request line, and "-" is legal in a method name.
  for (std::string start : {"G", "GET", "GET /x", "\r", "M-SEARCH"}) {
    http::Request r;
    std::size_t scan = 0;
    EXPECT_EQ(http::ParseHead(start, 1 << 20, scan, r).state, http::HeadResult::kNeedMore) << start;
  }
}

// Chunk-size lines: hex in either case with leading zeros, sizes past counting saturated
// (then refused as too large), extensions skipped, and a line that is not ended (or ended by
// something other than LF) not taken as one.
TEST(ParseChunks, SizeLineTable) {
  using L = http::ChunkLine;
  struct Case {
    std::string line;
    L::State state;
    std::uint64_t size = 0;
    std::size_t consumed = 0;  // checked for kDone only
  };
  const Case cases[] = {
      {"0\r\n", L::kDone, 0, 3},
      {"5\n", L::kDone, 5, 2},
      {"aBcD\r\n", L::kDone, 0xabcd, 6},
      {"ABCDEF\r\n", L::kDone, 0xabcdef, 8},
      {"00000000000000000000000000000010\r\n", L::kDone, 16, 34},
      {"ffffffffffffffff\r\n", L::kDone, UINT64_MAX, 18},
      {"10000000000000000\r\n", L::kDone, UINT64_MAX, 19},
      {"fffffffffffffffff0\r\n", L::kDone, UINT64_MAX, 20},
      {"5;name=value\r\n", L::kDone, 5, 14},
      {"5;a=\"q;\\\"x\";b\r\n", L::kDone, 5, 15},
      {"5 ;ext\r\n", L::kDone, 5, 8},
      {"5; a = b ;c\r\n", L::kDone, 5, 13},
      {"5;a=\"q\\\"\"\r\n", L::kDone, 5, 11},
      {"5\r\nhello\r\n", L::kDone, 5, 3},
      // Not ended yet.
      {"", L::kNeedMore},
      {"5", L::kNeedMore},
      {"5\r", L::kNeedMore},
      {"5;ext", L::kNeedMore},
      // Not a size.
      {"\r\n", L::kBad},
      {";ext\r\n", L::kBad},
      {" 5\r\n", L::kBad},
      {"+5\r\n", L::kBad},
      {"-5\r\n", L::kBad},
      {"0x5\r\n", L::kBad},
      {"5g\r\n", L::kBad},
      {"5\rx\n", L::kBad},
      {"5 5\r\n", L::kBad},
      {std::string("5\0\r\n", 4), L::kBad},
      {"5;ext\rx\n", L::kBad},
      // Extensions off their grammar: skipped, yet only when well-formed.
      {"5 \r\n", L::kBad},
      {"5;\r\n", L::kBad},
      {"5;a \r\n", L::kBad},
      {"5;a=\r\n", L::kBad},
      {"5;=b\r\n", L::kBad},
      {"5;a b\r\n", L::kBad},
      {"5;a=\"q\"x\r\n", L::kBad},
      {"5;a=\"open\r\n", L::kBad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const L got = http::ParseChunkLine(c.line);
    ASSERT_EQ(got.state, c.state);
    if (c.state != L::kDone) continue;
    EXPECT_EQ(got.size, c.size);
    EXPECT_EQ(got.consumed, c.consumed);
  }
}

TEST(ParseChunks, SizeLines) {
  // Sizes are hexadecimal, 1 * 16 + 10 = 26, and the extension after ";" does not change them.
  EXPECT_EQ(http::ParseChunkLine("1a;x=y\r\n").size, 26u);
  EXPECT_EQ(http::ParseChunkLine("1A\r\n").consumed, 4u);
  // Without its line end the number may go on, as in "1a0", so no size is given yet.
  EXPECT_EQ(http::ParseChunkLine("1a").state, http::ChunkLine::kNeedMore);
  EXPECT_EQ(http::ParseChunkLine("\r\n").state, http::ChunkLine::kBad);
  EXPECT_EQ(http::ParseChunkLine("-1\r\n").state, http::ChunkLine::kBad);
  // Leading zeros are valid; a size beyond counting saturates, so the server's bound
  // refuses it as too large.
  EXPECT_EQ(http::ParseChunkLine("0000000000000000001a\r\n").size, 26u);
  // Eighteen hex digits are 72 bits, more than the 64-bit size can hold.
  EXPECT_EQ(http::ParseChunkLine("ffffffffffffffffff\r\n").size, UINT64_MAX);
  // A size line past 4 KiB is refused whether its end came in the same read or not yet.
  const std::string long_ext = "1;" + std::string(5000, 'e');
  // There is no line end here, yet the answer is kBad and not kNeedMore; otherwise an endless
  // extension would keep the reader collecting bytes.
  EXPECT_EQ(http::ParseChunkLine(long_ext).state, http::ChunkLine::kBad);
  EXPECT_EQ(http::ParseChunkLine(long_ext + "\r\nx\r\n").state, http::ChunkLine::kBad);
  const std::string at_limit = "1;" + std::string(4092, 'e') + "\r\n";  // 4096 bytes before LF
  EXPECT_EQ(http::ParseChunkLine(at_limit).state, http::ChunkLine::kDone);
}

}  // namespace
