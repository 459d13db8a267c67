/*
 * Builds the text for log lines about connections, using fixed buffers on the stack. PeerName
 * formats a socket's remote address into its caller's buffer, so the result must not outlive that
 * buffer; NoteDroppedConnection keeps its count in atomics shared by all threads.
 */
#include "lib/http/detail/notice.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "lib/base/log.h"

namespace http::detail {

std::string_view PeerName(int fd, char (&buf)[64]) noexcept {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "unknown peer";
  // Stays for a family other than the two below, giving "?:0".
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
  }
  const int n = std::snprintf(buf, sizeof buf, "%s:%d", host, port);
  // snprintf returns the untruncated length, so it is capped at 63, the most buf holds before its
  // terminator.
  return {buf, n > 0 ? std::min(static_cast<std::size_t>(n), sizeof buf - 1) : 0};
}

void NoteDroppedConnection(std::string_view why) noexcept {
  static std::atomic<std::int64_t> last_second{0};
  static std::atomic<std::uint64_t> dropped{0};
  const std::uint64_t count = dropped.fetch_add(1) + 1;
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
  std::int64_t last = last_second.load();
  // One thread wins the exchange for a second and logs; the others return, their drops already
  // counted. 500 drops within one second log "1 so far", and the next one later logs 501.
  if (now == last || !last_second.compare_exchange_strong(last, now)) return;
  char num[24];
  const auto [end, ec] = std::to_chars(num, num + sizeof num, count);
  (void)ec;  // 24 digits hold any count
  base::LogLine(
      {"http: connection dropped: ", why, " (", std::string_view(num, end - num), " so far)"});
}

}  // namespace http::detail
