/*
 * Turns what a handler writes into HTTP/1.x reply bytes, and builds complete refusal replies for
 * requests that get no handler reply. Body bytes gather in body_buf_ until they pass a limit or
 * the reply ends; Flush then hands head, chunk framing and body to Output in one Send. The first
 * Flush builds the head, and whether the reply has ended by then decides between Content-Length
 * and streaming. Status and fields must be set before the first non-empty Write, and Finish or End
 * must come last. Once lost_ is set, nothing more is sent.
 */
#include "lib/http/reply.h"

#include <charconv>
#include <ctime>

#include "lib/http/ascii.h"
#include "lib/http/sniff.h"

namespace http {
namespace {

// The largest 64-bit value has 20 decimal digits, so 24 bytes suffice and the conversion cannot
// fail.
void AppendNumber(std::string& s, std::uint64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  (void)ec;
  s.append(buf, end);
}

void AppendHex(std::string& s, std::uint64_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n, 16);
  (void)ec;
  s.append(buf, end);
}

// Compares whole list elements without regard to case, so "Close" matches "close" but "closed"
// does not.
bool HasToken(std::string_view list, std::string_view token) {
  bool found = false;
  ascii::ForEachListElement(list, [&](std::string_view t) {
    if (ascii::EqualFold(t, token)) found = true;
  });
  return found;
}

// Whether a field's name (no ':' either) or value can go into a head line as it is.
bool FitsHead(std::string_view s, bool name) {
  for (const char c : s) {
    if (c == '\r' || c == '\n' || (name && c == ':')) return false;
  }
  return true;
}

// Fields the writer frames itself; a handler's own values would contradict the framing.
bool IsFramingField(std::string_view name) {
  return ascii::EqualFold(name, "Content-Length") || ascii::EqualFold(name, "Transfer-Encoding");
}

// Made at start, so that the errors of a lost reply allocate nothing.
const std::string kDeadlineText = "http: write deadline exceeded, the connection is closed";
const std::string kGoneText = "http: connection lost";
const std::string kEndedText = "http: write after the reply ended";

}  // namespace

// Gives an empty view for a code it does not know; BuildHead then writes a substitute phrase.
std::string_view StatusText(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 422:
      return "Unprocessable Entity";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return {};
  }
}

// Formats the date at most once per second on each thread. The view points into a thread-local
// buffer that a later call on the same thread may overwrite, so callers copy it at once.
std::string_view HttpDate() {
  thread_local std::time_t cached_second = -1;
  thread_local char text[32];
  thread_local std::size_t length = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cached_second = now;
  }
  return {text, length};
}

// The body is built first because its size goes into the head. Status 404 with reason "Not Found"
// gives "404 Not Found\n", Content-Length 14; a different reason is added after a colon.
std::string RefusalReply(int status, std::string_view reason) {
  std::string body;
  AppendNumber(body, static_cast<std::uint64_t>(status));
  body.push_back(' ');
  const std::string_view text = StatusText(status);
  body.append(text);
  if (reason != text) {
    body.append(": ");
    body.append(reason);
  }
  body.push_back('\n');

  std::string s = "HTTP/1.1 ";
  AppendNumber(s, static_cast<std::uint64_t>(status));
  s.push_back(' ');
  s.append(text);
  s.append(
      "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\nDate: ");
  s.append(HttpDate());
  s.append("\r\nContent-Length: ");
  AppendNumber(s, body.size());
  s.append("\r\nConnection: close\r\n\r\n");
  s.append(body);
  return s;
}

ReplyWriter::ReplyWriter(Output& out, const Request& req, bool keep_alive, ReplyScratch& scratch)
    : out_(out),
      req_(req),
      keep_alive_(keep_alive),
      head_(req.method == "HEAD"),
      head_buf_(scratch.head),
      body_buf_(scratch.body),
      header_(scratch.header) {
  head_buf_.clear();
  body_buf_.clear();
  header_.Clear();
}

// Once the reply has started, callers get a throwaway Header, emptied on each call, so late
// changes through it have no effect. WriteHeader alone does not start the reply, so fields may
// still be set after it.
Header& ReplyWriter::header() {
  if (!started_) return header_;
  dropped_ = Header();
  return dropped_;
}

// Only records the status; nothing is sent. The first accepted code wins, while an ignored one
// leaves room for a later valid call.
void ReplyWriter::WriteHeader(int status) {
  if (started_ || status_ != 0) return;
  // Interim (1xx) replies are not offered; a code outside 100..999 is a handler bug.
  if (status < 200 || status > 999) return;
  status_ = status;
}

bool ReplyWriter::BodyAllowed() const {
  const int s = status_ == 0 ? 200 : status_;
  return s != 204 && s != 304;
}

// Fixes the status, 200 by default, and closes the header to changes. The head itself is built
// later, in Flush.
void ReplyWriter::Start() {
  if (status_ == 0) status_ = 200;
  started_ = true;
}

// An empty write does nothing, not even start the reply. Otherwise bytes are copied into the
// buffer if they fit, or go out with it through Flush without being copied there.
base::Error ReplyWriter::Write(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (!started_) Start();
  if (!BodyAllowed())
    return base::Error("http: request method or response status code does not allow body");
  if (ended_ && !lost_) return base::Error(base::ErrorKind::kInternal, &kEndedText);
  if (lost_ || out_.Cut()) {
    lost_ = true;  // dropped here, without being gathered
    return LostError();
  }
  // Sniffing needs the first bytes even for HEAD; after that a HEAD body is only counted.
  if (head_ && head_sent_) {
    written_ += bytes.size();
    return {};
  }
  written_ += bytes.size();
  // Until the head is out, a reply that ends within kReplyBuffer still goes whole with a
  // Content-Length; after it, up to kStreamBuffer is gathered for each send.
  const std::size_t gathered = body_buf_.size() + bytes.size();
  if (gathered <= (head_sent_ ? kStreamBuffer : kReplyBuffer)) {
    // Gathered past what a short reply holds: bytes that could not go out anyway are
    // reported lost now, not at the next send.
    if (gathered > kReplyBuffer && out_.Expired()) {
      lost_ = true;
      return LostError();
    }
    body_buf_.append(bytes);
    return {};
  }
  if (!Flush(bytes, false)) return LostError();
  return {};
}

// Asks the output at the time of the call whether the deadline has passed; any other loss counts
// as a connection error.
base::Error ReplyWriter::LostError() const {
  return out_.Expired() ? base::Error(base::ErrorKind::kTimeout, &kDeadlineText)
                        : base::Error(base::ErrorKind::kConnection, &kGoneText);
}

// Besides filling head_buf_ this settles chunked_ and may clear keep_alive_, which Flush and
// Finish read afterwards. extra holds body bytes not in body_buf_, needed here for sniffing.
void ReplyWriter::BuildHead(bool whole_known, std::size_t content_length, std::string_view extra) {
  std::string& s = head_buf_;
  s.clear();
  s.append("HTTP/1.1 ");
  AppendNumber(s, static_cast<std::uint64_t>(status_));
  s.push_back(' ');
  const std::string_view text = StatusText(status_);
  if (text.empty()) {
    // Status 299, for example, gives "HTTP/1.1 299 status code 299".
    s.append("status code ");
    AppendNumber(s, static_cast<std::uint64_t>(status_));
  } else {
    s.append(text);
  }
  s.append("\r\n");

  bool have_date = false, have_type = false, have_connection = false;
  for (const auto& [name, value] : header_.Fields()) {
    if (IsFramingField(name)) continue;
    // A field that would break the head (a line break in it) is not sent.
    if (name.empty() || !FitsHead(name, true) || !FitsHead(value, false)) continue;
    // Noted only for fields that really go out, so a Date dropped for a line break is still
    // replaced by the default one.
    if (ascii::EqualFold(name, "Date")) have_date = true;
    if (ascii::EqualFold(name, "Content-Type")) have_type = true;
    if (ascii::EqualFold(name, "Connection")) {
      have_connection = true;
      if (HasToken(value, "close")) keep_alive_ = false;
    }
    s.append(name);
    s.append(": ");
    s.append(value);
    s.append("\r\n");
  }
  const bool body_allowed = BodyAllowed();
  if (!have_type && body_allowed && (!body_buf_.empty() || !extra.empty())) {
    std::string_view first = body_buf_;
    std::string joined;
    // Sniffing wants one contiguous view, so a short buffer is topped up from extra. With 10 bytes
    // gathered, at most kSniffLength - 10 more are taken.
    if (body_buf_.size() < kSniffLength && !extra.empty()) {
      joined.reserve(kSniffLength);
      joined.append(body_buf_);
      joined.append(extra.substr(0, kSniffLength - body_buf_.size()));
      first = joined;
    }
    s.append("Content-Type: ");
    s.append(DetectContentType(first));
    s.append("\r\n");
  }
  if (!have_date) {
    s.append("Date: ");
    s.append(HttpDate());
    s.append("\r\n");
  }
  if (body_allowed) {
    // Applies to HEAD too, which so announces the length of the body it leaves out.
    if (whole_known) {
      s.append("Content-Length: ");
      AppendNumber(s, content_length);
      s.append("\r\n");
    } else if (!head_) {
      // HTTP/1.0 has no chunked coding, so there only closing the connection can mark the end.
      if (req_.version >= 11) {
        chunked_ = true;
        s.append("Transfer-Encoding: chunked\r\n");
      } else {
        keep_alive_ = false;  // the end of the body is the end of the connection
      }
    }
  }
  if (!out_.MayKeepAlive()) keep_alive_ = false;
  // HTTP/1.1 connections persist by default and 1.0 ones do not, so only the departure from the
  // default is announced. This must follow every change to keep_alive_ above.
  if (!have_connection) {
    if (req_.version >= 11 && !keep_alive_) s.append("Connection: close\r\n");
    if (req_.version == 10 && keep_alive_) s.append("Connection: keep-alive\r\n");
  }
  s.append("\r\n");
}

bool ReplyWriter::Flush(std::string_view extra, bool last) {
  if (lost_) return false;
  // Six is the most one call can fill: head, chunk size line, buffer, extra, chunk end and last
  // chunk.
  std::string_view parts[6];
  std::size_t n = 0;
  std::string chunk_line;
  if (!head_sent_) {
    BuildHead(last, body_buf_.size() + extra.size(), extra);
    head_sent_ = true;
    parts[n++] = head_buf_;
  }
  const std::size_t body = body_buf_.size() + extra.size();
  // An empty body must not become a chunk, because a chunk of size 0 ends the whole body.
  if (!head_ && BodyAllowed() && body > 0) {
    if (chunked_) {
      // The size covers both parts: 300 bytes gathered and 5000 extra make one chunk of 5300,
      // written "14b4".
      AppendHex(chunk_line, body);
      chunk_line.append("\r\n");
      parts[n++] = chunk_line;
    }
    parts[n++] = body_buf_;
    if (!extra.empty()) parts[n++] = extra;
    if (chunked_) parts[n++] = "\r\n";
  }
  if (last && chunked_ && !head_) {
    // The size line of the last chunk and the end of an empty trailer.
    parts[n++] = "0\r\n\r\n";
  }
  const bool ok = n == 0 || out_.Send(parts, n);
  // The parts are views into this buffer, so it is emptied only after Send; on failure the bytes
  // are dropped, not retried.
  body_buf_.clear();
  if (!ok) lost_ = true;
  return ok;
}

base::Error ReplyWriter::End() {
  if (!ended_) (void)Finish();  // whether the connection is kept is the server's to ask
  if (lost_) return LostError();
  return {};
}

// Returns whether the connection can take another request. Later calls send nothing and give the
// answer again.
bool ReplyWriter::Finish() {
  if (ended_) return keep_alive_ && !lost_;
  ended_ = true;
  if (!started_) Start();
  if (!head_sent_) {
    // Nothing has gone out yet, so the size is known and the whole reply leaves in one Send with a
    // Content-Length.
    Flush({}, true);
  } else if (chunked_) {
    std::string_view tail = "0\r\n\r\n";
    if (!body_buf_.empty()) {
      // Sends the remaining bytes and the last chunk together.
      Flush({}, true);
    } else if (!lost_ && !out_.Send(&tail, 1)) {
      lost_ = true;
    }
  } else if (!body_buf_.empty()) {
    Flush({}, true);
  }
  return keep_alive_ && !lost_;
}

}  // namespace http
