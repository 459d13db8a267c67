// ASCII case folding for protocol and markup names (header fields, tag and attribute names),
// independent of the C locale.
#pragma once

#include <cstddef>
#include <string_view>

namespace base::ascii {

inline char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

}  // namespace base::ascii
