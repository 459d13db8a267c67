// A raw HTTP/1.1 test client over loopback TCP: sends exact bytes, reads replies (Content-Length,
// chunked, or delimited by the close) and tells when the peer closes. Each client belongs to one
// thread; the library tests, the router's socket tests and the end-to-end tests all use it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace testsupport {

struct Reply {
  bool ok = false;  // a whole reply was read
  int status = 0;
  std::string head;                                // status line and header lines, as received
  std::multimap<std::string, std::string> fields;  // names lower-cased
  std::string body;
  bool chunked = false;

  std::string Get(const std::string& lower_name) const {
    auto it = fields.find(lower_name);
    return it == fields.end() ? std::string() : it->second;
  }
  bool Has(const std::string& lower_name) const { return fields.count(lower_name) > 0; }
};

class RawClient {
 public:
  explicit RawClient(std::uint16_t port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Sends every byte; false when the peer is gone.
  bool Send(const std::string& bytes);
  // Reads one reply (Content-Length, chunked or up to the close); `head_only` for HEAD.
  Reply Read(bool head_only = false, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Everything until the peer closes (or the timeout); `closed` tells which.
  std::string ReadToClose(std::chrono::milliseconds timeout, bool* closed = nullptr);
  // True when the peer closes (EOF or reset) within the timeout without sending more bytes.
  bool ClosedWithin(std::chrono::milliseconds timeout);
  void ShutdownWrite();
  // Closes the connection with a reset (RST) rather than a FIN.
  void Reset();
  // Reads and drops at least `bytes` bytes; false when the peer closes or the timeout passes
  // first.
  bool Discard(std::size_t bytes, std::chrono::milliseconds timeout);

 private:
  // Appends what arrives within the deadline; false on EOF/error or timeout.
  bool Fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

}  // namespace testsupport
