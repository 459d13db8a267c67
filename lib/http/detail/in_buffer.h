// A connection's input buffer: the landing buffer the reactor reads an idle connection's
// next request into, and the heap buffer a request moves to when it does not fit; the
// request's head can be pinned in place while its handler runs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <utility>

namespace http::detail {

// The first read of a request lands in a small buffer of the connection's own (the reactor's
// read: a readiness wait alone would cost an epoll_ctl on every request); most requests
// fit it whole, and then no heap buffer is ever taken. A request that does not fit moves to
// a heap buffer that grows as its bytes arrive and is freed whenever nothing is held.
inline constexpr std::size_t kFirstRead = 1024;
inline constexpr std::size_t kSmallBuffer = 4096;
class InBuffer {
 public:
  explicit InBuffer(char* landing) : landing_(landing), data_(landing), cap_(kFirstRead) {}
  InBuffer(const InBuffer&) = delete;
  InBuffer& operator=(const InBuffer&) = delete;
  ~InBuffer() { FreeHeap(); }

  std::string_view View() const { return {data_ + begin_, end_ - begin_}; }
  std::size_t Size() const { return end_ - begin_; }
  void Consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = pin_;
  }
  // Room to read into, growing (doubling) until `limit` unconsumed bytes are held; empty
  // when full. Growing moves the bytes (pinned ones too: see Pin).
  std::pair<char*, std::size_t> Space(std::size_t limit) {
    if (end_ == cap_ && begin_ > pin_) {
      std::memmove(data_ + pin_, data_ + begin_, end_ - begin_);
      end_ -= begin_ - pin_;
      begin_ = pin_;
    }
    if (!pinned_ && end_ == cap_ && Size() < limit) {
      Resize(std::max(std::min(cap_ * 2, limit), kSmallBuffer));
    }
    return {data_ + end_, cap_ - end_};
  }
  // The landing buffer, for a read while nothing is held.
  std::pair<char*, std::size_t> Landing() { return {landing_, kFirstRead}; }
  void Commit(std::size_t n) { end_ += n; }

  // Consumes `n` bytes (a request's head, which its header borrows) and keeps them in
  // place until Unpin, with at least `room` bytes free behind them: the buffer grows now if
  // it must (so views into it are taken after this call), and never while pinned.
  void ConsumeAndPin(std::size_t n, std::size_t room) {
    begin_ += n;
    pin_ = begin_;
    if (cap_ - pin_ < room) Resize(pin_ + std::max(room, Size()));
    pinned_ = true;
  }
  void Unpin() {
    pinned_ = false;
    pin_ = 0;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  const char* Base() const { return data_; }

  // Gives heap storage back when nothing is held; the landing buffer serves the next read.
  void Release() {
    if (begin_ != end_ || pinned_) return;
    FreeHeap();
    begin_ = end_ = 0;
  }
  // Drops a grown buffer once its contents fit a small one again.
  void Shrink() {
    if (!pinned_ && cap_ > kSmallBuffer && Size() <= kSmallBuffer) Resize(kSmallBuffer);
  }
  // True when the bytes are in the landing buffer (nothing was taken from the heap).
  bool Landed() const { return data_ == landing_; }

 private:
  void Resize(std::size_t n) {
    // Keeps [0, pin_) (nothing unless pinning) and the unconsumed bytes; the gap between
    // them is dropped.
    char* p = new char[n];
    std::memcpy(p, data_, pin_);
    std::memcpy(p + pin_, data_ + begin_, end_ - begin_);
    FreeHeap();
    end_ = pin_ + (end_ - begin_);
    begin_ = pin_;
    data_ = p;
    cap_ = n;
  }
  void FreeHeap() {
    if (data_ != landing_) delete[] data_;
    data_ = landing_;
    cap_ = kFirstRead;
  }

  char* landing_;
  char* data_;
  std::size_t cap_, begin_ = 0, end_ = 0, pin_ = 0;
  bool pinned_ = false;
};

}  // namespace http::detail
