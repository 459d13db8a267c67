#include "lib/http/parse.h"

#include <cstdint>
#include <cstring>

#include "lib/http/ascii.h"

namespace http {
namespace {

HeadResult Refuse(int status, std::string_view reason) {
  HeadResult r;
  r.state = HeadResult::kRefused;
  r.refusal = {status, reason};
  return r;
}

// The end of the head: the index just past "\n\n" or "\n\r\n", or npos.
std::size_t FindHeadEnd(std::string_view buf, std::size_t& scan_from) {
  std::size_t i = scan_from;
  while (i < buf.size()) {
    const void* nl = std::memchr(buf.data() + i, '\n', buf.size() - i);
    if (nl == nullptr) break;
    i = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data());
    if (i + 1 < buf.size() && buf[i + 1] == '\n') return i + 2;
    if (i + 2 < buf.size() && buf[i + 1] == '\r' && buf[i + 2] == '\n') return i + 3;
    if (i + 2 >= buf.size()) break;  // not enough bytes yet to tell
    ++i;
  }
  // A terminator that is still arriving begins at one of the last two bytes.
  scan_from = buf.size() >= 2 ? buf.size() - 2 : 0;
  return std::string_view::npos;
}

// Takes the next line off `rest`, without its LF and an optional CR before it.
std::string_view NextLine(std::string_view& rest) {
  std::size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool IsTargetByte(unsigned char c) { return (c > 0x20 && c < 0x7F) || c >= 0x80; }

bool IsFieldValueByte(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

// "HTTP/" DIGIT "." DIGIT (one digit each, so "HTTP/1.10" is malformed); returns 10 for 1.0,
// 11 for 1.1 and later 1.x, 0 for other majors (unsupported), -1 when malformed.
int ParseVersion(std::string_view v) {
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || v[6] != '.') return -1;
  const char major = v[5], minor = v[7];
  if (major < '0' || major > '9' || minor < '0' || minor > '9') return -1;
  if (major != '1') return 0;
  // A later 1.x minor version is served as the highest we speak, as HTTP asks of a
  // recipient.
  return minor == '0' ? 10 : 11;
}

// chunk-ext = *( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] ), `s` from its
// first ';'. The extensions are skipped, but only well-formed ones: a line that other
// parsers would refuse or read otherwise is not taken.
bool ValidChunkExtensions(std::string_view s) {
  std::size_t i = 0;
  const auto blanks = [&] {
    while (i < s.size() && ascii::IsHTTPSpace(s[i])) ++i;
  };
  const auto token = [&] {
    const std::size_t from = i;
    while (i < s.size() && ascii::IsTokenChar(static_cast<unsigned char>(s[i]))) ++i;
    return i > from;
  };
  for (;;) {
    const std::size_t at = i;
    blanks();
    if (i == s.size()) return i == at;  // blanks only before a ';', not at the end
    if (s[i] != ';') return false;
    ++i;
    blanks();
    if (!token()) return false;
    const std::size_t name_end = i;
    blanks();
    if (i == s.size() || s[i] != '=') {
      i = name_end;  // the blanks belong before a next ';'
      continue;
    }
    ++i;
    blanks();
    if (i < s.size() && s[i] == '"') {
      for (++i;; ++i) {
        if (i == s.size()) return false;
        if (s[i] == '"') break;
        if (s[i] == '\\' && ++i == s.size()) return false;
      }
      ++i;
    } else if (!token()) {
      return false;
    }
  }
}

// Content-Length: 1*DIGIT, leading zeros allowed. A value too large to count saturates
// (it is above any body bound, so it gets 413, however many digits it has).
bool ParseLength(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const auto d = static_cast<std::uint64_t>(c - '0');
    n = n > (UINT64_MAX - d) / 10 ? UINT64_MAX : n * 10 + d;
  }
  out = n;
  return true;
}

// Host = uri-host [ ":" port ], uri-host an IP literal in brackets or a reg-name
// (unreserved, percent-encoded and sub-delims bytes); empty is allowed.
bool ValidHost(std::string_view h) {
  std::string_view port;
  if (!h.empty() && h.front() == '[') {
    const std::size_t close = h.find(']');
    if (close == std::string_view::npos || close < 2) return false;
    for (char c : h.substr(1, close - 1)) {
      const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      c == ':' || c == '.' || c == '-' || c == '_' || c == '~' || c == '%';
      if (!ok) return false;
    }
    std::string_view rest = h.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    port = rest.empty() ? rest : rest.substr(1);
  } else {
    const std::size_t colon = h.find(':');
    std::string_view name = h.substr(0, colon);
    port = colon == std::string_view::npos ? std::string_view() : h.substr(colon + 1);
    for (std::size_t i = 0; i < name.size(); ++i) {
      const char c = name[i];
      if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
      if (std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos) continue;
      if (c == '%' && i + 2 < name.size() && ascii::HexValue(name[i + 1]) >= 0 &&
          ascii::HexValue(name[i + 2]) >= 0) {
        i += 2;
        continue;
      }
      return false;
    }
  }
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Whether `buf`, the start of a request line, can still become one: a method is a token,
// so a first byte such as a TLS handshake's is refused before the line is complete.
bool PlausibleStart(std::string_view buf) {
  if (buf == "\r") return true;  // the first half of an empty line
  for (std::size_t i = 0; i < buf.size(); ++i) {
    if (buf[i] == ' ') return i > 0;
    if (!ascii::IsToken(buf.substr(i, 1))) return false;
  }
  return true;
}

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

bool PercentDecode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    const int hi = ascii::HexValue(in[i + 1]);
    const int lo = ascii::HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

bool ParseTarget(std::string_view target, std::string_view method, Request& req) {
  std::string_view path_and_query;
  if (!target.empty() && target.front() == '/') {
    path_and_query = target;
  } else if (target == "*") {
    path_and_query = target;
  } else if (method == "CONNECT") {
    // authority-form: host:port and nothing else.
    if (target.find_first_of("/?#@") != std::string_view::npos) return false;
    req.authority.assign(target);
    return true;
  } else {
    // absolute-form: scheme "://" authority [path] [? query]
    std::size_t colon = target.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    for (std::size_t i = 0; i < colon; ++i) {
      if (!IsSchemeChar(target[i], i == 0)) return false;
    }
    if (target.substr(colon, 3) != "://") return false;
    std::string_view rest = target.substr(colon + 3);
    std::size_t end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, end);
    if (authority.find('#') != std::string_view::npos) return false;
    req.scheme.assign(target.substr(0, colon));
    for (char& c : req.scheme) c = ascii::Lower(c);
    req.authority.assign(authority);
    path_and_query = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  std::size_t q = path_and_query.find('?');
  std::string_view raw_path = path_and_query.substr(0, q);
  req.has_query = q != std::string_view::npos;
  req.raw_query.assign(req.has_query ? path_and_query.substr(q + 1) : std::string_view());
  req.raw_path.assign(raw_path);
  return PercentDecode(raw_path, req.path);
}

std::size_t LeadingEmptyLines(std::string_view buf) {
  std::size_t i = 0;
  while (true) {
    if (i < buf.size() && buf[i] == '\n') {
      i += 1;
    } else if (i + 1 < buf.size() && buf[i] == '\r' && buf[i + 1] == '\n') {
      i += 2;
    } else {
      return i;
    }
  }
}

HeadResult ParseHead(std::string_view buf, std::size_t max_head, std::size_t& scan_from,
                     Request& req) {
  std::size_t end = FindHeadEnd(buf.substr(0, max_head + 1), scan_from);
  if (end == std::string_view::npos || end > max_head) {
    if (!PlausibleStart(buf.substr(0, 64))) return Refuse(400, "malformed request line");
    if (buf.size() >= max_head) return Refuse(431, "Request Header Fields Too Large");
    return {};
  }
  std::string_view rest = buf.substr(0, end);

  // Request line: method SP target SP version, nothing else.
  std::string_view line = NextLine(rest);
  std::size_t sp1 = line.find(' ');
  std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return Refuse(400, "malformed request line");
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!ascii::IsToken(method)) return Refuse(400, "invalid method");
  if (target.empty()) return Refuse(400, "malformed request line");
  for (unsigned char c : target) {
    if (!IsTargetByte(c)) return Refuse(400, "malformed request line");
  }
  const int v = ParseVersion(version);
  if (v < 0) return Refuse(400, "malformed HTTP version");
  if (v == 0) return Refuse(505, "HTTP Version Not Supported");
  req.method.assign(method);
  req.target.assign(target);
  req.version = v;

  // Header lines up to the empty one.
  int hosts = 0;
  bool have_length = false, have_te = false, te_bad = false, te_chunked = false,
       te_chunked_last = false, te_twice = false;
  bool conn_close = false, conn_keep_alive = false, expect_other = false;
  Framing framing;
  const char* const lines_begin = rest.data();
  const char* lines_end = lines_begin;
  while (true) {
    lines_end = rest.data();
    line = NextLine(rest);
    if (line.empty()) break;
    if (ascii::IsHTTPSpace(line.front())) return Refuse(400, "obsolete line folding");
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Refuse(400, "malformed header line");
    std::string_view name = line.substr(0, colon);
    if (!ascii::IsToken(name)) return Refuse(400, "invalid header name");
    std::string_view value = line.substr(colon + 1);
    for (unsigned char c : value) {
      if (!IsFieldValueByte(c)) return Refuse(400, "invalid header value");
    }
    value = ascii::TrimOWS(value);

    if (ascii::EqualFold(name, "Host")) {
      if (++hosts > 1) return Refuse(400, "too many Host headers");
      if (!ValidHost(value)) return Refuse(400, "malformed Host header");
      req.host.assign(value);
    } else if (ascii::EqualFold(name, "Content-Length")) {
      std::uint64_t n = 0;
      if (!ParseLength(value, n)) return Refuse(400, "bad Content-Length");
      if (have_length && n != framing.length) return Refuse(400, "conflicting Content-Length");
      have_length = true;
      framing.length = n;
    } else if (ascii::EqualFold(name, "Transfer-Encoding")) {
      have_te = true;
      ascii::ForEachListElement(value, [&](std::string_view coding) {
        const bool chunked = ascii::EqualFold(coding, "chunked");
        if (chunked && te_chunked) te_twice = true;
        if (chunked) te_chunked = true;
        if (!chunked) te_bad = true;  // a coding we do not decode
        te_chunked_last = chunked;
      });
    } else if (ascii::EqualFold(name, "Connection")) {
      ascii::ForEachListElement(value, [&](std::string_view opt) {
        if (ascii::EqualFold(opt, "close")) conn_close = true;
        if (ascii::EqualFold(opt, "keep-alive")) conn_keep_alive = true;
      });
    } else if (ascii::EqualFold(name, "Expect")) {
      if (ascii::EqualFold(value, "100-continue")) {
        framing.expect_continue = true;
      } else {
        expect_other = true;
      }
    }
  }
  // The handler sees the validated lines themselves: no copy per field.
  req.header.Borrow(
      std::string_view(lines_begin, static_cast<std::size_t>(lines_end - lines_begin)));

  if (v == 11 && hosts == 0) return Refuse(400, "missing required Host header");
  if (have_te) {
    if (v == 10) return Refuse(400, "Transfer-Encoding in an HTTP/1.0 request");
    if (have_length) return Refuse(400, "both Transfer-Encoding and Content-Length");
    // Unless chunked comes last, once, the body's end cannot be found: malformed, not
    // merely unsupported.
    if (!te_chunked_last || te_twice)
      return Refuse(400, "chunked must be the last transfer coding");
    if (te_bad) return Refuse(501, "unsupported transfer encoding");
    framing.chunked = true;
  }
  if (expect_other) return Refuse(417, "Expectation Failed");
  // This server is no proxy and has nothing to say about "*" but to OPTIONS.
  // A proxy's method: this server does not implement it (501, not a malformed request).
  if (method == "CONNECT") return Refuse(501, "CONNECT is not implemented");
  if (target == "*" && method != "OPTIONS") return Refuse(400, "malformed request target");
  if (!ParseTarget(target, method, req)) return Refuse(400, "malformed request target");
  if (!req.authority.empty()) {
    if (req.authority.find('@') != std::string::npos || !ValidHost(req.authority)) {
      return Refuse(400, "malformed request target");
    }
    req.host = req.authority;
  }

  framing.keep_alive = v == 11 ? !conn_close : (conn_keep_alive && !conn_close);
  HeadResult r;
  r.state = HeadResult::kDone;
  r.consumed = end;
  r.framing = framing;
  return r;
}

ChunkLine ParseChunkLine(std::string_view buf) {
  // A size line has no business being long: extensions are all we skip. The limit holds
  // whether or not the line's end has arrived yet, so the verdict does not depend on how
  // the bytes were split into reads.
  constexpr std::size_t kMaxLine = 4096;
  ChunkLine r;
  std::size_t nl = buf.substr(0, kMaxLine + 1).find('\n');
  if (nl == std::string_view::npos) {
    if (buf.size() > kMaxLine) r.state = ChunkLine::kBad;
    return r;
  }
  std::string_view line = buf.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::size_t semi = line.find(';');
  std::string_view digits = line.substr(0, semi);
  // Blanks may stand before an extension's ';' (BWS), not alone at the end of the line.
  if (semi != std::string_view::npos) {
    while (!digits.empty() && ascii::IsHTTPSpace(digits.back())) digits.remove_suffix(1);
    if (!ValidChunkExtensions(line.substr(semi))) {
      r.state = ChunkLine::kBad;
      return r;
    }
  }
  if (digits.empty()) {
    r.state = ChunkLine::kBad;
    return r;
  }
  // Leading zeros are valid; a size too large to count saturates (and is refused as too
  // large by the server, not as malformed).
  std::uint64_t n = 0;
  for (char c : digits) {
    const int h = ascii::HexValue(c);
    if (h < 0) {
      r.state = ChunkLine::kBad;
      return r;
    }
    n = n > (UINT64_MAX >> 4) ? UINT64_MAX : n * 16 + static_cast<std::uint64_t>(h);
  }
  for (unsigned char c : line) {
    if (!IsFieldValueByte(c)) {
      r.state = ChunkLine::kBad;
      return r;
    }
  }
  r.state = ChunkLine::kDone;
  r.consumed = nl + 1;
  r.size = n;
  return r;
}

TrailerLine ParseTrailerLine(std::string_view buf) {
  TrailerLine r;
  std::size_t nl = buf.find('\n');
  if (nl == std::string_view::npos) return r;
  std::string_view line = buf.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  r.consumed = nl + 1;
  if (line.empty()) {
    r.state = TrailerLine::kDone;
    r.last = true;
    return r;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || !ascii::IsToken(line.substr(0, colon))) {
    r.state = TrailerLine::kBad;
    return r;
  }
  for (unsigned char c : line.substr(colon + 1)) {
    if (!IsFieldValueByte(c)) {
      r.state = TrailerLine::kBad;
      return r;
    }
  }
  r.state = TrailerLine::kDone;
  return r;
}

}  // namespace http
