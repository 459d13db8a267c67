#include "lib/base/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

namespace base {

void LogLine(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string line(stamp, n);
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  // One write(2), so concurrent lines never interleave.
  std::size_t off = 0;
  while (off < line.size()) {
    const ssize_t w = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (w <= 0) break;
    off += static_cast<std::size_t>(w);
  }
}

void LogFatal(std::string_view text) {
  LogLine(text);
  std::_Exit(1);
}

}  // namespace base
