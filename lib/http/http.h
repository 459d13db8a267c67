// HTTP/1.1 request, response writer and handler types shared by the server, the router and
// the page handlers. The server (server.h) produces Requests and ResponseWriters; handlers are
// plain blocking functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/writer.h"

namespace http {

// Header fields in arrival order; names compare case-insensitively (ASCII).
//
// A request's header is not copied field by field: it is a view of the validated header
// lines in the server's input buffer (so a head costs about its own size, however many
// fields it has), valid while the handler runs. Changing such a header first copies its
// fields into owned storage.
class Header {
 public:
  using Field = std::pair<std::string_view, std::string_view>;

  // The fields one after another, as name and value (the value without surrounding blanks).
  class Iterator {
   public:
    Field operator*() const { return current_; }
    Iterator& operator++() {
      Advance();
      return *this;
    }
    bool operator==(const Iterator& o) const { return end_ == o.end_ && (end_ || pos_ == o.pos_); }

   private:
    friend class Header;
    Iterator(const Header* h, bool end);
    void Advance();
    const Header* header_ = nullptr;
    std::string_view rest_;     // the borrowed lines not yet visited
    std::size_t owned_at_ = 0;  // the next owned field once the borrowed lines are done
    std::size_t pos_ = 0;       // fields visited
    bool end_ = true;
    Field current_;
  };
  struct Range {
    const Header* header;
    Iterator begin() const { return Iterator(header, false); }
    Iterator end() const { return Iterator(header, true); }
  };

  // The first value of the field, or empty.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the field by one value.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  Range Fields() const { return Range{this}; }
  bool Empty() const { return raw_.empty() && fields_.empty(); }
  // Drops every field, keeping the storage for the next use.
  void Clear() {
    raw_ = {};
    store_.clear();
    fields_.clear();
  }

  // Makes the header a view of `lines`: header lines that the caller has validated (each
  // "name:value" ending in LF or CRLF, no empty line), which must outlive the view.
  void Borrow(std::string_view lines) {
    store_.clear();
    fields_.clear();
    raw_ = lines;
  }
  // The borrowed lines (empty when the header owns its fields).
  std::string_view Borrowed() const { return raw_; }

 private:
  // An owned field: name and value as places in store_.
  struct Owned {
    std::uint32_t name_at, name_len, value_at, value_len;
  };
  void Own();  // copies borrowed lines into the owned fields
  void Append(std::string_view name, std::string_view value);
  bool InStore(std::string_view v) const;  // a view into store_, which appending may move
  Field At(std::size_t i) const {
    const Owned& f = fields_[i];
    return {std::string_view(store_).substr(f.name_at, f.name_len),
            std::string_view(store_).substr(f.value_at, f.value_len)};
  }
  std::string_view raw_;
  // Owned fields live in one string, so a header reused with Clear costs no allocation:
  // a reply's few fields are appended into storage kept from the last reply.
  std::string store_;
  std::vector<Owned> fields_;
};

// Where a request body's bytes come from: the server's connection, or a test's bytes.
class BodySource {
 public:
  // Up to `n` bytes into `p`; 0 bytes and no error at the end of the body.
  virtual base::Result<std::size_t> Read(char* p, std::size_t n) = 0;

 protected:
  ~BodySource() = default;
};

// The request body as a stream, read as the handler needs it (the server does not hold it
// for the handler). What the handler leaves unread the server reads and drops after the
// handler returns, up to a bound past which it closes the connection. A body that breaks
// its framing or exceeds the server's limit reads as an error; the connection is then
// closed after the reply.
class Body {
 public:
  Body() = default;
  explicit Body(BodySource* source) : source_(source) {}
  // Up to `n` bytes into `p`; 0 bytes and no error at the end.
  [[nodiscard]] base::Result<std::size_t> Read(char* p, std::size_t n) {
    if (source_ == nullptr || n == 0) return {0, {}};
    return source_->Read(p, n);
  }
  // Appends the rest of the body to `out`.
  [[nodiscard]] base::Error ReadAll(std::string& out);

 private:
  BodySource* source_ = nullptr;
};

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // the request target exactly as sent
  int version = 11;    // 10 for HTTP/1.0, 11 for HTTP/1.1
  Header header;
  std::string host;  // Host header (or the authority of an absolute-form target)

  // The target split up; the server has already rejected malformed percent-encoding.
  std::string scheme;      // "http" for an absolute-form target, else empty
  std::string authority;   // host[:port] of an absolute-form target, else empty
  std::string path;        // decoded path ("%2F" becomes "/"); empty only when the target had none
  std::string raw_path;    // path as sent, still percent-encoded
  std::string raw_query;   // text after the first '?', without it
  bool has_query = false;  // the target held a '?', even with nothing after it

  Body body;  // the request body, streamed: read only what is needed (see Body)

  // Route variables attached by a router: the matched text of the variable, or empty.
  std::string_view PathValue(std::string_view name) const;
  void SetPathValue(std::string name, std::string value);

 private:
  std::vector<std::pair<std::string, std::string>> path_values_;
};

// What a handler writes its reply into. The status and the header are sent with the first
// body byte (or when the handler returns); from then on status and header changes are
// dropped and only body bytes go out.
class ResponseWriter : public base::Writer {
 public:
  // Mutable until the reply has begun.
  virtual Header& header() = 0;
  // Sets the status; only the first call counts, and none after the body began.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes; the first one fixes status 200 unless WriteHeader chose another.
  base::Error Write(std::string_view bytes) override = 0;
  // True once status and header are fixed.
  virtual bool Started() const = 0;
  // Ends the reply now: what is gathered goes out together with the end of the body, and
  // later writes fail. The server ends a reply its handler did not end when the handler
  // returns; a handler ends it itself to have it sent before its own clean-up (a database
  // handle's close) rather than after. An error when the reply could not reach the client.
  virtual base::Error End() { return {}; }
  // True once the reply cannot reach the client whole: the write deadline passed before it
  // was sent (the client's connection is then closed, and the handler's writes are dropped
  // at once), or the client is gone.
  virtual bool Lost() const { return false; }
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The plain-text error reply: status, "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", body = text and one line feed. After the reply began,
// only the body is appended.
void ErrorReply(ResponseWriter& w, std::string_view text, int status);

}  // namespace http
