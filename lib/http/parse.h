// Parsing of HTTP/1.x request heads, request targets and chunked bodies from bytes the
// server has buffered. Pure functions over caller-owned buffers: no I/O, no shared state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/http/http.h"

namespace http {

// Why the server refuses a request on its own: the status and a short reason for the body.
struct Refusal {
  int status = 0;           // 0: no refusal
  std::string_view reason;  // static text
};

// How the body of a parsed request is framed, and what the client asked for.
struct Framing {
  bool chunked = false;
  std::uint64_t length = 0;      // Content-Length (0 when absent or chunked)
  bool expect_continue = false;  // "Expect: 100-continue"
  bool keep_alive = false;       // the client allows another request on this connection
};

struct HeadResult {
  enum State { kNeedMore, kDone, kRefused } state = kNeedMore;
  std::size_t consumed = 0;  // kDone: bytes of the head, its blank line included
  Refusal refusal;           // kRefused
  Framing framing;           // kDone
};

// Bytes of empty lines before a request line, which a client may send between requests.
std::size_t LeadingEmptyLines(std::string_view buf);

// Parses a head at the start of `buf` into `req` (method, target, version, header, host and
// the target's parts). The header borrows its lines from `buf`, which must outlive it. A head is at
// most `max_head` bytes counting its final empty line. `scan_from` carries the search for the
// head's end across calls on a growing buffer; start it at 0 for each new request.
HeadResult ParseHead(std::string_view buf, std::size_t max_head, std::size_t& scan_from,
                     Request& req);

// Splits a request target into req's scheme, authority, path, raw_path, raw_query and
// has_query; false when it is malformed (bad form or bad percent-encoding in the path).
bool ParseTarget(std::string_view target, std::string_view method, Request& req);

// Decodes %XX escapes into `out`; false on a '%' not followed by two hex digits.
bool PercentDecode(std::string_view in, std::string& out);

// One line of a chunked body: "size[;extensions]" then CRLF (or LF).
struct ChunkLine {
  enum State { kNeedMore, kDone, kBad } state = kNeedMore;
  std::size_t consumed = 0;
  std::uint64_t size = 0;
};
ChunkLine ParseChunkLine(std::string_view buf);

// A line of the trailer section: kDone with `last` set for the empty line that ends it.
struct TrailerLine {
  enum State { kNeedMore, kDone, kBad } state = kNeedMore;
  std::size_t consumed = 0;
  bool last = false;
};
TrailerLine ParseTrailerLine(std::string_view buf);

}  // namespace http
