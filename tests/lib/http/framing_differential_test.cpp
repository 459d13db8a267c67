// Our parser's framing verdicts against a well-known implementation's: Node's HTTP server
// (llhttp, strict as shipped) is sent the same generated requests — chunk-size lines in
// either case, with leading zeros, extensions and broken line ends; Content-Length and
// Transfer-Encoding alone, twice and together; folded lines — and each must be accepted with
// the same body length by both, or refused by both. Only where the protocol lets a recipient
// choose do the generated inputs stay out: a bare LF as a line end and codings before
// chunked, which we refuse with 501 and llhttp passes on undecoded; a Content-Length
// repeated with the same value and empty elements of the Transfer-Encoding list, which we
// take as one length and skip, as the protocol allows; and blanks around an extension's
// ';', which its grammar allows and llhttp refuses; an extension with an empty name or value,
// which its grammar does not allow and llhttp takes. Against an llhttp before 9 (Debian 12's
// Node 18), which skips what follows a chunk size, the size lines carry no extensions and end
// in CRLF.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/http/parse.h"

namespace {

// Node's server in a child process; its port, or 0 when it did not start.
class Reference {
 public:
  Reference() {
    const char* src = std::getenv("WEB_SOURCE_DIR");
    if (src == nullptr) return;
    const std::string script = std::string(src) + "/tests/lib/http/llhttp_server.js";
    int out[2], in[2];
    if (::pipe(out) != 0 || ::pipe(in) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(in[0], 0);
      ::execlp("node", "node", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    stdin_ = in[1];
    std::string line;
    char c;
    pollfd p{out[0], POLLIN, 0};
    while (::poll(&p, 1, 10000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(out[0]);
    port_ = static_cast<std::uint16_t>(std::atoi(line.c_str()));
    if (const std::size_t blank = line.find(' '); blank != std::string::npos) {
      llhttp_major_ = std::atoi(line.c_str() + blank + 1);
    }
  }
  ~Reference() {
    if (stdin_ >= 0) ::close(stdin_);  // the script ends with its input
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::uint16_t port() const { return port_; }
  // llhttp before 9 (Debian 12's Node 18) skips whatever follows a chunk size up to the line's
  // end, where 9 reads the extensions' grammar as we do.
  bool LenientChunkLines() const { return llhttp_major_ < 9; }

  // The body length the reference decoded, or nothing when it refused the request.
  std::optional<std::size_t> Verdict(const std::string& request) const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string got;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
      ::shutdown(fd, SHUT_WR);  // a body left short ends here rather than waiting
      char buf[4096];
      pollfd p{fd, POLLIN, 0};
      while (::poll(&p, 1, 5000) > 0) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
    }
    ::close(fd);
    if (got.rfind("HTTP/1.1 200", 0) != 0) return std::nullopt;
    const std::size_t at = got.find("{\"len\":");
    if (at == std::string::npos) return std::nullopt;
    return static_cast<std::size_t>(std::strtoull(got.c_str() + at + 7, nullptr, 10));
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::uint16_t port_ = 0;
  int llhttp_major_ = 0;
};

// The body length our parser frames the request with, or nothing when it refuses it: the
// head by ParseHead, a chunked body line by line as the server reads it.
std::optional<std::size_t> Ours(const std::string& request) {
  http::Request req;
  std::size_t scan = 0;
  const http::HeadResult head = http::ParseHead(request, 1 << 20, scan, req);
  if (head.state != http::HeadResult::kDone) return std::nullopt;
  std::string_view rest = std::string_view(request).substr(head.consumed);
  if (!head.framing.chunked) {
    if (rest.size() < head.framing.length) return std::nullopt;
    return static_cast<std::size_t>(head.framing.length);
  }
  std::size_t total = 0;
  for (;;) {
    const http::ChunkLine line = http::ParseChunkLine(rest);
    if (line.state != http::ChunkLine::kDone) return std::nullopt;
    rest.remove_prefix(line.consumed);
    if (line.size == 0) break;
    if (line.size > rest.size() || rest.size() - line.size < 2 ||
        rest.substr(line.size, 2) != "\r\n") {
      return std::nullopt;  // the server refuses a size beyond its bound, or the data's end
    }
    rest.remove_prefix(line.size + 2);
    total += line.size;
  }
  for (;;) {
    const http::TrailerLine t = http::ParseTrailerLine(rest);
    if (t.state != http::TrailerLine::kDone) return std::nullopt;
    rest.remove_prefix(t.consumed);
    if (t.last) break;
  }
  return total;
}

// A small deterministic generator.
struct Rng {
  std::uint64_t s = 0x9e3779b97f4a7c15u;
  std::size_t Below(std::size_t n) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<std::size_t>(s % n);
  }
  template <class T, std::size_t N>
  const T& Pick(const T (&a)[N]) {
    return a[Below(N)];
  }
};

std::string Hex(std::size_t n, bool upper, std::size_t zeros) {
  static const char* lower = "0123456789abcdef";
  static const char* up = "0123456789ABCDEF";
  std::string s;
  do {
    s.insert(s.begin(), (upper ? up : lower)[n % 16]);
    n /= 16;
  } while (n > 0);
  return std::string(zeros, '0') + s;
}

// A chunked body with one data chunk of `n` bytes whose size line is varied; `plain_lines`
// keeps extensions and broken line ends out (for a reference that does not read them).
std::string ChunkedBody(Rng& g, std::size_t n, bool plain_lines) {
  const char* exts[] = {"",       "",  ";a",        ";a=b",      ";a=\"q;x\"", ";a=\"q\\\"\"",
                        ";a=b;c", ";", ";a=\"q\"x", ";a=\"open", ";a=\"q\" ",  ";a b"};
  const char* ends[] = {"\r\n", "\r\n", "\r\n", "\rx\n", "\r", " \r\n", "x\r\n"};
  std::string size_line = Hex(n, g.Below(2) == 1, g.Below(4));
  const std::size_t form = g.Below(12);
  if (form == 0) size_line = "+" + size_line;
  if (form == 1) size_line = " " + size_line;
  if (form == 2) size_line = "0x" + size_line;
  if (form == 3) size_line = std::string(17, 'f');  // past counting
  std::string ext = g.Pick(exts);
  std::string end = g.Pick(ends);
  if (plain_lines) {
    ext.clear();
    end = "\r\n";
  }
  std::string body = size_line + ext + end + std::string(n, 'd');
  body += g.Below(8) == 0 ? "\n" : "\r\n";  // the CRLF after the data, or a bare LF
  body += g.Below(10) == 0 ? "0\r\nX-T: v\r\n\r\n" : "0\r\n\r\n";
  return body;
}

TEST(FramingDifferential, AgreesWithLlhttpOnGeneratedRequests) {
  Reference ref;
  ASSERT_NE(ref.port(), 0) << "node did not start (scripts/deps test installs nodejs)";
  Rng g;
  const char* te_values[] = {"chunked",  "Chunked",  "CHUNKED",    "chunked, chunked",
                             "identity", "xchunked", "chunked;q=1"};
  int compared = 0;
  std::vector<std::string> differ;
  for (int i = 0; i < 800; ++i) {
    const std::size_t n = 1 + g.Below(40);
    std::string head = "POST /x HTTP/1.1\r\nHost: h\r\n";
    std::string body;
    const std::size_t kind = g.Below(8);
    if (kind <= 2) {  // chunked, the size line varied
      head +=
          std::string("Transfer-Encoding: ") + (kind == 0 ? g.Pick(te_values) : "chunked") + "\r\n";
      body = ChunkedBody(g, n, ref.LenientChunkLines());
    } else if (kind == 3) {  // a coding and a length together
      const bool te_first = g.Below(2) == 0;
      const std::string te = "Transfer-Encoding: chunked\r\n";
      const std::string cl = "Content-Length: " + std::to_string(n) + "\r\n";
      head += te_first ? te + cl : cl + te;
      body = ChunkedBody(g, n, ref.LenientChunkLines());
    } else if (kind == 4) {  // two lengths, the same or not, in one field or two
      const std::size_t shape = g.Below(3);
      if (shape == 0) head += "Content-Length: " + std::to_string(n) + ", " + std::to_string(n);
      if (shape == 1)
        head +=
            "Content-Length: " + std::to_string(n) + "\r\nContent-Length: " + std::to_string(n + 1);
      if (shape == 2) head += "Content-Length: 00" + std::to_string(n);
      head += "\r\n";
      body = std::string(n, 'd');
    } else if (kind == 5) {  // a folded line, of a framing field or another
      head += g.Below(2) == 0 ? "X-A: a\r\n b\r\n"
                              : "Content-Length:\r\n " + std::to_string(n) + "\r\n";
      head += "Content-Length: " + std::to_string(n) + "\r\n";
      body = std::string(n, 'd');
    } else {  // a length, its value varied
      const char* forms[] = {"", " ", "\t", "+", "-", "0x"};
      head += std::string("Content-Length: ") + g.Pick(forms) + std::to_string(n) + "\r\n";
      body = std::string(n, 'd');
    }
    const std::string request = head + "\r\n" + body;
    const std::optional<std::size_t> ours = Ours(request);
    const std::optional<std::size_t> theirs = ref.Verdict(request);
    ++compared;
    if (ours != theirs) {
      differ.push_back(request + "\n  ours: " + (ours ? std::to_string(*ours) : "refused") +
                       ", llhttp: " + (theirs ? std::to_string(*theirs) : "refused"));
    }
  }
  EXPECT_EQ(compared, 800);
  for (std::size_t i = 0; i < differ.size() && i < 12; ++i) ADD_FAILURE() << differ[i];
  EXPECT_EQ(differ.size(), 0u);
}

}  // namespace
