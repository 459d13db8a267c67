// The connection's input buffer: bytes as they arrive from the server, grown only as far as
// data really arrives and never cleared to zeros first (a fresh connection would otherwise
// write 64 KiB of zeros it reads over at once).
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>

namespace sql::pg::detail {

// The size a buffer first grows to, enough for the messages of an ordinary result.
inline constexpr std::size_t kUsualInput = 64 * 1024;

class InputBuffer {
 public:
  char* data() { return data_.get(); }
  const char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  char& operator[](std::size_t i) { return data_[i]; }

  // Grows to `n` bytes (never shrinks), keeping the first `keep`; the bytes beyond them are
  // unspecified. Throws std::bad_alloc, leaving the buffer as it was.
  void Grow(std::size_t n, std::size_t keep) {
    if (n <= size_) return;
    auto bigger = std::make_unique_for_overwrite<char[]>(n);
    if (keep > 0) std::memcpy(bigger.get(), data_.get(), keep);
    data_ = std::move(bigger);
    size_ = n;
  }

  // Gives the memory back; the next arrival grows a fresh buffer.
  void Release() {
    data_.reset();
    size_ = 0;
  }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
};

}  // namespace sql::pg::detail
