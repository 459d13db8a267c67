// Which code points printf's %q may write unescaped: letters, marks, numbers, punctuation,
// symbols and the ASCII space. Invisible ones (format characters such as U+FEFF or U+200B,
// separators, controls) and unassigned ones are escaped so a quoted text shows what it holds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace htmltemplate::detail {

struct PrintableRange {
  std::uint32_t lo, hi;  // inclusive
};

extern const PrintableRange kPrintableRanges[];
extern const std::size_t kPrintableRangeCount;

bool IsPrintable(std::uint32_t cp);

}  // namespace htmltemplate::detail
