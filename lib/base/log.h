// Time-stamped lines on standard error: "YYYY/MM/DD HH:MM:SS text", local time, one write each.
// Writing a line neither allocates nor throws, so it is safe on an error path that runs out
// of memory (a failed allocation being reported).
#pragma once

#include <initializer_list>
#include <string_view>

namespace base {

// Writes one line (a line feed is added unless text ends in one); failures are ignored.
void LogLine(std::string_view text) noexcept;
// The same line made of several parts, so a caller need not build the text in memory.
void LogLine(std::initializer_list<std::string_view> parts) noexcept;

// LogLine, then exit status 1.
[[noreturn]] void LogFatal(std::string_view text) noexcept;

}  // namespace base
