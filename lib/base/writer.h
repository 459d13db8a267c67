// Byte sink: what a rendering engine writes into (an HTTP response body, a string, stdout).
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace base {

class Writer {
 public:
  virtual ~Writer() = default;
  // Appends bytes; a non-empty Error means the sink is broken and later writes are useless.
  virtual Error Write(std::string_view bytes) = 0;
};

// Collects everything into a string (tests, tools).
class StringWriter final : public Writer {
 public:
  Error Write(std::string_view bytes) override {
    out.append(bytes);
    return {};
  }
  std::string out;
};

// Standard output by write(2): every Write goes out at once, nothing is held in a buffer
// (start-up lines that must appear before anything else the process prints).
class StdoutWriter final : public Writer {
 public:
  Error Write(std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Error(std::string("writing standard output: ") + std::strerror(errno));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
};

}  // namespace base
