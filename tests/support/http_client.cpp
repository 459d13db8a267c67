/*
 * Moves all incoming bytes of one loopback connection through a single buffer, buf_, which
 * outlives each call. Read, Discard and ReadToClose take what they need from its front and call
 * Fill for more, so bytes past one reply wait there for the next call. Fill alone receives and
 * sets eof_, which lets callers tell a close from a timeout. A timeout becomes one deadline for
 * the whole call, however many Fills it takes.
 */
#include "tests/support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "lib/base/ascii.h"

namespace testsupport {

RawClient::RawClient(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
  int one = 1;
  if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawClient::Send(const std::string& bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test process.
    const ssize_t w = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += static_cast<std::size_t>(w);
  }
  return true;
}

void RawClient::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void RawClient::Reset() {
  if (fd_ < 0) return;
  // Lingering for zero seconds makes close drop unsent data and send RST.
  const linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  // Keeps the destructor from closing a descriptor number that may since have been reused.
  fd_ = -1;
}

bool RawClient::Discard(std::size_t bytes, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t got = 0;
  for (;;) {
    // Takes no more than is still owed: for 10 bytes arriving as 4 and 8, it drops 4, then 6, and
    // leaves 2 buffered.
    const std::size_t take = std::min(bytes - got, buf_.size());
    buf_.erase(0, take);
    got += take;
    if (got == bytes) return true;
    if (!Fill(deadline)) return false;
  }
}

bool RawClient::Fill(std::chrono::steady_clock::time_point deadline) {
  if (eof_) return false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char tmp[65536];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A receive error such as a reset counts as a close too; the timeout returns above leave
      // eof_ false.
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
}

namespace {
std::string Lower(std::string s) {
  for (char& c : s) c = base::ascii::Lower(c);
  return s;
}
}  // namespace

Reply RawClient::Read(bool head_only, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Reply r;
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!Fill(deadline)) return r;
  }
  // Keeps the CRLF of the last header line, so the loop below finds an end for every line, but
  // drops the blank line.
  r.head = buf_.substr(0, end + 2);
  buf_.erase(0, end + 4);
  if (r.head.size() < 12 || r.head.compare(0, 9, "HTTP/1.1 ") != 0) return r;
  r.status = std::atoi(r.head.c_str() + 9);
  std::size_t pos = r.head.find("\r\n") + 2;
  while (pos < r.head.size()) {
    const std::size_t eol = r.head.find("\r\n", pos);
    const std::string line = r.head.substr(pos, eol - pos);
    const std::size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.fields.emplace(Lower(line.substr(0, colon)), value);
    pos = eol + 2;
  }
  // These replies carry no body even if a Content-Length is present, so waiting for one would run
  // into the deadline.
  if (head_only || r.status == 204 || r.status == 304) {
    r.ok = true;
    return r;
  }
  if (r.Has("content-length")) {
    const std::size_t n = std::stoul(r.Get("content-length"));
    while (buf_.size() < n) {
      if (!Fill(deadline)) return r;
    }
    r.body = buf_.substr(0, n);
    buf_.erase(0, n);
    r.ok = true;
    return r;
  }
  if (r.Get("transfer-encoding") == "chunked") {
    r.chunked = true;
    for (;;) {
      std::size_t eol;
      while ((eol = buf_.find("\r\n")) == std::string::npos) {
        if (!Fill(deadline)) return r;
      }
      const std::size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
      // Waits for the size line, data and closing CRLF together: "5\r\nhello\r\n" has eol 1 and
      // needs 10 bytes, with the data at offset 3.
      while (buf_.size() < eol + 2 + size + 2) {
        if (!Fill(deadline)) return r;
      }
      r.body.append(buf_, eol + 2, size);
      buf_.erase(0, eol + 2 + size + 2);
      if (size == 0) break;
    }
    r.ok = true;
    return r;
  }
  // Delimited by the close.
  while (Fill(deadline)) {
  }
  r.body = buf_;
  buf_.clear();
  r.ok = eof_;
  return r;
}

std::string RawClient::ReadToClose(std::chrono::milliseconds timeout, bool* closed) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Fill(deadline)) {
  }
  if (closed) *closed = eof_;
  std::string out;
  out.swap(buf_);
  return out;
}

bool RawClient::ClosedWithin(std::chrono::milliseconds timeout) {
  bool closed = false;
  const std::string extra = ReadToClose(timeout, &closed);
  // Bytes left over from an earlier Read count as extra too.
  return closed && extra.empty();
}

}  // namespace testsupport
