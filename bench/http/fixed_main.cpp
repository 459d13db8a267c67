// A fixed number of not-found requests, one after another on one kept-alive connection:
// the client of the instruction count (a server under callgrind is counted per request).
//   bench_http_fixed PORT REQUESTS
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PORT REQUESTS\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const long requests = std::atol(argv[2]);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    return 1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const char req[] = "GET /nope HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::string buf;
  char chunk[4096];
  for (long i = 0; i < requests; ++i) {
    if (::send(fd, req, sizeof req - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof req - 1)) {
      std::fprintf(stderr, "send failed at %ld\n", i);
      return 1;
    }
    // One whole reply: the head, then Content-Length bytes.
    for (;;) {
      const std::size_t end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        const char* cl = ::strcasestr(buf.c_str(), "\r\ncontent-length:");
        const std::size_t len = cl != nullptr ? std::strtoul(cl + 17, nullptr, 10) : 0;
        if (buf.size() >= end + 4 + len) {
          buf.erase(0, end + 4 + len);
          break;
        }
      }
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) {
        std::fprintf(stderr, "connection ended at %ld\n", i);
        return 1;
      }
      buf.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return 0;
}
