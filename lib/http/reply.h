// The server's ResponseWriter: buffers the start of a body (for sniffing and for a
// Content-Length when the whole reply fits), then streams; and the server's own refusal
// replies. Used by the connection's coroutine that runs the handler; one writer per request,
// not shared.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/http/http.h"

namespace http {

// Where a reply's bytes go. Send writes every part, in order, or reports the bytes lost
// (write deadline passed, peer gone); once lost, the connection is not reused.
class Output {
 public:
  virtual ~Output() = default;
  virtual bool Send(const std::string_view* parts, std::size_t count) = 0;
  // False when the connection is to close after this reply whatever the reply says (the
  // request's unread body is too large to drop): the head then says so.
  virtual bool MayKeepAlive() const { return true; }
  // True once nothing more can be sent (the write deadline passed, the request was cut):
  // bytes a writer gathers then are lost, and its handler should hear so at once.
  virtual bool Expired() const { return false; }
  // Expired's part that needs no clock (the reply was cut at its deadline, the request's
  // body was lost): cheap enough to ask at every write.
  virtual bool Cut() const { return false; }
};

// Bytes of body the writer holds before it starts sending; a reply that ends within them
// goes out in one piece with a Content-Length.
inline constexpr std::size_t kReplyBuffer = 4096;
// Once a reply streams, the body bytes a writer gathers before each send: a long page goes out
// in a few large writes rather than one per template buffer, each costing a system call and a
// wake-up of the reader. Held only while the reply is being written.
inline constexpr std::size_t kStreamBuffer = 64 * 1024;

// Storage a writer borrows for one reply and leaves for the next: kept by the server across
// requests, so a reply in the steady state allocates nothing.
struct ReplyScratch {
  std::string head;
  std::string body;
  Header header;
};

class ReplyWriter final : public ResponseWriter {
 public:
  // `scratch` is the caller's, cleared here and used until the writer is gone.
  ReplyWriter(Output& out, const Request& req, bool keep_alive, ReplyScratch& scratch);

  Header& header() override;
  void WriteHeader(int status) override;
  base::Error Write(std::string_view bytes) override;
  bool Started() const override { return started_; }
  base::Error End() override;
  bool Lost() const override { return lost_ || (!ended_ && out_.Expired()); }

  // After the handler returned: sends what is left (unless the handler ended the reply).
  // True when the connection may carry another request.
  bool Finish();

  int status() const { return status_; }

 private:
  bool BodyAllowed() const;
  void Start();
  // Sends the head (first time) and the buffered body, plus `extra` body bytes.
  bool Flush(std::string_view extra, bool last);
  // `extra` is the body that follows body_buf_: a first write larger than the buffer goes
  // out without being buffered, and its first bytes still decide the sniffed type.
  void BuildHead(bool whole_known, std::size_t content_length, std::string_view extra);
  // The error of a write whose bytes cannot go out: the deadline's or the lost client's.
  base::Error LostError() const;

  Output& out_;
  const Request& req_;
  bool keep_alive_;  // the client allows reuse; turned off by the reply where needed
  bool head_ = false;
  std::string& head_buf_;
  std::string& body_buf_;
  Header& header_;
  Header dropped_;  // what header() hands out once the reply has begun
  int status_ = 0;
  bool started_ = false;
  bool head_sent_ = false;
  bool chunked_ = false;
  bool lost_ = false;
  bool ended_ = false;       // End ran: nothing more goes out
  std::size_t written_ = 0;  // body bytes the handler wrote
};

// The complete plain-text refusal "status reason" with Connection: close, for the server's
// own refusals of a request the handler never sees.
std::string RefusalReply(int status, std::string_view reason);

// "Mon, 02 Jan 2006 15:04:05 GMT" for now; cached per thread for the current second.
std::string_view HttpDate();

std::string_view StatusText(int status);

}  // namespace http
