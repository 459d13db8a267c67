// Time-stamped lines on standard error: "YYYY/MM/DD HH:MM:SS text", local time, one write each.
#pragma once

#include <string_view>

namespace base {

// Writes one line (a line feed is added unless text ends in one); failures are ignored.
void LogLine(std::string_view text);

// LogLine, then exit status 1.
[[noreturn]] void LogFatal(std::string_view text);

}  // namespace base
