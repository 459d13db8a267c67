// The floor of bench/http/run: the least a server can do for the not-found reply, to measure
// ours and nginx against. One thread per loop, each with its own SO_REUSEPORT listener and
// epoll (level-triggered: one accept4 per readiness of the listener, one recv per readiness
// of a connection, no read that finds nothing), requests taken as whole in one read, the
// reply's bytes as the server's (a Date refreshed each second), and a close after the reply
// when the request asks for it. No parsing beyond that, no deadlines: not a server.
//   floor PORT THREADS
#define _GNU_SOURCE
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

static int port;

// The reply, with or without "Connection: close"; its Date is rebuilt when the second changes.
struct replies {
  time_t at;
  char keep[256], close[256];
  int keep_len, close_len;
};

static void refresh(struct replies* r) {
  const time_t now = time(NULL);
  if (now == r->at) return;
  r->at = now;
  struct tm tm;
  gmtime_r(&now, &tm);
  char date[64];
  strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  static const char head[] =
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\nDate: %s\r\nContent-Length: 19\r\n%s\r\n"
      "404 page not found\n";
  r->keep_len = snprintf(r->keep, sizeof r->keep, head, date, "");
  r->close_len = snprintf(r->close, sizeof r->close, head, date, "Connection: close\r\n");
}

static void* serve(void* unused) {
  (void)unused;
  const int one = 1;
  const int l = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(l, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  setsockopt(l, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // inherited by accepted sockets
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port)};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(l, (struct sockaddr*)&a, sizeof a) != 0 || listen(l, 4096) != 0) {
    perror("floor: listen");
    exit(1);
  }
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = l};
  epoll_ctl(ep, EPOLL_CTL_ADD, l, &ev);
  struct replies r = {0};
  char in[4096], out[64 * 256];
  struct epoll_event ready[256];
  for (;;) {
    const int n = epoll_wait(ep, ready, 256, -1);
    for (int i = 0; i < n; ++i) {
      const int fd = ready[i].data.fd;
      if (fd == l) {
        const int c = accept4(l, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (c < 0) continue;
        struct epoll_event cev = {.events = EPOLLIN, .data.fd = c};
        epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
        continue;
      }
      const ssize_t got = recv(fd, in, sizeof in - 1, 0);
      if (got <= 0) {
        close(fd);
        continue;
      }
      in[got] = '\0';
      refresh(&r);
      int requests = 0, len = 0;
      for (const char* p = in; (p = strstr(p, "\r\n\r\n")) != NULL && requests < 64; p += 4) {
        ++requests;
      }
      const int closing = strstr(in, "Connection: close") != NULL;
      for (int k = 0; k < requests; ++k) {
        const int last = k == requests - 1;
        memcpy(out + len, closing && last ? r.close : r.keep, closing && last ? r.close_len : r.keep_len);
        len += closing && last ? r.close_len : r.keep_len;
      }
      if (len > 0) send(fd, out, len, MSG_NOSIGNAL);
      if (closing) close(fd);
    }
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s PORT THREADS\n", argv[0]);
    return 2;
  }
  port = atoi(argv[1]);
  const int threads = atoi(argv[2]);
  pthread_t t;
  for (int i = 1; i < threads; ++i) pthread_create(&t, NULL, serve, NULL);
  serve(NULL);
  return 0;
}
