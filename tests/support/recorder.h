// A ResponseWriter that keeps what the router or a handler wrote, for tests without sockets
// (the router's tests and the site's route table).
#pragma once

#include <string>
#include <string_view>

#include "lib/http/http.h"

namespace testsupport {

// Records status, header and body the way the server would send them. Owned by one thread.
class Recorder : public http::ResponseWriter {
 public:
  http::Header& header() override { return header_; }
  void WriteHeader(int status) override {
    if (!started_) {
      status_ = status;
      started_ = true;
    }
  }
  base::Error Write(std::string_view bytes) override {
    WriteHeader(200);
    body_.append(bytes);
    return {};
  }
  bool Started() const override { return started_; }
  base::Error End() override {
    ended_ = true;
    return {};
  }
  bool ended() const { return ended_; }

  int status() const { return started_ ? status_ : 200; }
  const http::Header& headers() const { return header_; }
  const std::string& body() const { return body_; }

 private:
  http::Header header_;
  int status_ = 200;
  bool started_ = false;
  bool ended_ = false;  // the handler ended the reply itself
  std::string body_;
};

}  // namespace testsupport
