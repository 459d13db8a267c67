#include "lib/base/log.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace base {
namespace {

// The stamp's buffer lives on the stack and the parts go out by one writev(2), so a line
// costs no heap memory. The time zone is read once, at the first line, or before main
// through the static below (reading it may allocate; a line written later must not).
const bool kZoneRead = [] {
  ::tzset();
  return true;
}();

constexpr std::size_t kMaxParts = 14;

void WriteParts(const std::string_view* parts, std::size_t count) noexcept {
  (void)kZoneRead;
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char stamp[32];
  std::size_t stamp_len = 0;
  if (::localtime_r(&now, &local) != nullptr) {
    stamp_len = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  }
  iovec iov[kMaxParts + 2];
  std::size_t n = 0;
  iov[n++] = {stamp, stamp_len};
  char last = stamp_len > 0 ? ' ' : '\n';
  for (std::size_t i = 0; i < count && n < kMaxParts + 1; ++i) {
    if (parts[i].empty()) continue;
    iov[n++] = {const_cast<char*>(parts[i].data()), parts[i].size()};
    last = parts[i].back();
  }
  static char newline[] = "\n";
  if (last != '\n') iov[n++] = {newline, 1};
  // One writev, so concurrent lines never interleave; a short write goes on where it ended.
  std::size_t first = 0;
  while (first < n) {
    const ssize_t w = ::writev(STDERR_FILENO, iov + first, static_cast<int>(n - first));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    auto done = static_cast<std::size_t>(w);
    while (first < n && done >= iov[first].iov_len) done -= iov[first++].iov_len;
    if (first < n) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + done;
      iov[first].iov_len -= done;
    }
  }
}

}  // namespace

void LogLine(std::string_view text) noexcept { WriteParts(&text, 1); }

void LogLine(std::initializer_list<std::string_view> parts) noexcept {
  WriteParts(parts.begin(), parts.size());
}

void LogFatal(std::string_view text) noexcept {
  LogLine(text);
  std::_Exit(1);
}

}  // namespace base
