// The HTTP/1.1 server: listens on one TCP address and serves every connection on its own
// thread of execution, a stackful coroutine on one of a few event loops (as many as the CPUs
// the process may use, see DefaultLoops). Handlers are plain blocking code; every wait inside
// them (the client socket, a database socket, through base::WaitFd) suspends only their
// coroutine, so the number of handlers running at once has no limit but memory.
//
// Cost of a connection: an idle one (between requests, or before its first byte) has no
// coroutine at all, only its socket, a timer, a 1 KiB landing buffer for the first read of
// its next request and a few hundred bytes of state (about 2.3 KiB in all). A busy one adds
// its coroutine's stack: kCoroutineStackBytes of address space above a guard page (two
// memory maps), of which only the pages it touches become resident (one or two pages for a
// request that fits the landing buffer, about 6.7 KiB per in-flight handler in all). A
// request's head stays in the connection's buffer while its handler runs and its header
// fields are views into it, so a head costs about its own size; the body is not read ahead
// for the handler but streamed to it (Request::body).
//
// The stack is a fixed 1 MiB; it is not grown. Code that recurses on request or template
// input must bound its own depth against the stack that is left: the stack's overflow hits
// the guard page and ends the process (it never writes over the heap). A failure to map a
// stack, or any allocation failure while a connection is served, costs only that connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lib/base/error.h"
#include "lib/http/http.h"

namespace http {

inline constexpr std::size_t kCoroutineStackBytes = 1u << 20;

struct ServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 8080;  // 0: an ephemeral port (tests), see Server::Port()
  // From the start of reading a request: request line, header and body; also the idle limit.
  std::chrono::milliseconds read_timeout{15000};
  // From the end of the header: the handler's work and the whole reply.
  std::chrono::milliseconds write_timeout{15000};
  // Request line and header lines together; larger heads get 431.
  std::size_t max_header_bytes = (1u << 20) + 4096;
  // Largest request body the server reads for a handler; a larger one gets 413 and a close.
  std::size_t max_body_bytes = 8u << 20;
  // Threads running the network I/O (each its own event loop); 0: DefaultLoops().
  int io_threads = 0;
  Handler handler{};
  // Optional: true when the handler serves this request, which came whole and without a
  // body, without waiting (no database; a small fixed reply, as the not-found one). Such a
  // request is then served on the loop's own stack, with no coroutine started for it. It is
  // asked on the loop before the handler runs, and must itself neither wait nor throw.
  // Should the handler wait after all, the wait is still kept, by blocking its loop until
  // ready or the deadline (the loop's other connections stall meanwhile); a reply the
  // socket does not take at once is finished by a coroutine, never by blocking.
  // Defaulted, as the handler, so that designated initializers may leave it out (GCC 14
  // warns otherwise).
  std::function<bool(const Request&)> never_waits{};
};

// The number of event loops for io_threads 0: the setting WEB_LOOPS when it holds a positive
// number, else the CPUs this process may run on (its affinity mask), lowered to the cgroup's
// CPU quota (cpu.max, rounded up) where one is set; the cgroup files are read under
// `cgroup_root` (the cgroup v2 mount).
int DefaultLoops(const std::string& cgroup_root = "/sys/fs/cgroup");
// CPUs' worth of the cgroup v2 CPU quota ("QUOTA PERIOD" in cpu.max, rounded up; "max" is
// none) of `group` (a path as /proc/self/cgroup names it) and its ancestors, read under
// `root`: the smallest; 0 when none is set or none can be read.
int CgroupCpuQuota(const std::string& root, std::string group);

// Raises the process's soft limit on open files to its hard limit, so thousands of
// connections fit; call once at start.
base::Error RaiseOpenFileLimit();

// What the servers of this process listening on `port` count (summed over them; zero when
// none): their open connections (idle ones included), the accepts that failed for want of
// descriptors, and the idle connections closed to make room for new ones then.
struct ConnectionCounts {
  long open = 0;
  std::uint64_t accept_failures_descriptors = 0;
  std::uint64_t reclaimed = 0;
};
ConnectionCounts CountConnections(std::uint16_t port);

class Server {
 public:
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. The error text names the address and the cause.
  base::Error Listen();
  // The bound port (after Listen).
  std::uint16_t Port() const;
  // Serves until the listener fails for a lasting reason (returned) or Shutdown (empty).
  base::Error Serve();
  // Listen, then Serve.
  base::Error ListenAndServe();
  // Stops accepting and ends Serve (tests). A handler running on a loop's thread finishes
  // first; handlers suspended in a wait are unwound when the Server is destroyed, and every
  // connection is dropped. Safe from any thread, also before Serve starts.
  void Shutdown();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
