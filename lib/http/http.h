// HTTP/1.1 request, response writer and handler types shared by the server, the router and
// the page handlers. The server (server.h) produces Requests and ResponseWriters; handlers are
// plain blocking functions.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/writer.h"

namespace http {

// Header fields in arrival order; names compare case-insensitively (ASCII).
class Header {
 public:
  // The first value of the field, or empty.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the field by one value.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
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

  std::string body;  // request body, read by the server before the handler runs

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
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// The plain-text error reply: status, "Content-Type: text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", body = text and one line feed. After the reply began,
// only the body is appended.
void ErrorReply(ResponseWriter& w, std::string_view text, int status);

}  // namespace http
