// Byte sink: what a rendering engine writes into (an HTTP response body, a string, stdout).
#pragma once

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

}  // namespace base
