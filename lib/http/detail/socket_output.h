// A reply's bytes to the client's socket: every part sent, the coroutine suspended (through
// base::WaitFd) while the client's window is full, until the write deadline.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "lib/http/reply.h"

namespace http::detail {

using Clock = std::chrono::steady_clock;

// Sends every part, waiting while the client's window is full, until the deadline; false
// when the bytes are lost.
bool SendAll(int fd, const std::string_view* parts, std::size_t count, Clock::time_point deadline);

// Sends from parts[i][off] on what the socket takes now, without waiting, and moves (i, off)
// past it: i == count once everything is sent. False on a failure other than a full window.
bool SendNow(int fd, const std::string_view* parts, std::size_t count, std::size_t& i,
             std::size_t& off);

// A reply's bytes to the client, until the write deadline; none once `cut` is set (the
// request's body was lost: such a request gets no reply, as one whose head was lost) or
// `deadline_cut` (the connection's timer shut the socket at the deadline).
class SocketOutput final : public Output {
 public:
  // `may_keep(ctx)` tells, when the head is built, whether the connection can stay open.
  SocketOutput(int fd, Clock::time_point deadline, const bool& cut, const bool& deadline_cut,
               bool (*may_keep)(const void*), const void* ctx)
      : fd_(fd),
        deadline_(deadline),
        cut_(cut),
        deadline_cut_(deadline_cut),
        may_keep_(may_keep),
        ctx_(ctx) {}
  bool Send(const std::string_view* parts, std::size_t count) override {
    return !Cut() && SendAll(fd_, parts, count, deadline_);
  }
  bool MayKeepAlive() const override { return may_keep_(ctx_); }
  bool Expired() const override { return Cut() || Clock::now() >= deadline_; }
  bool Cut() const override { return cut_ || deadline_cut_; }

 private:
  int fd_;
  Clock::time_point deadline_;
  const bool& cut_;
  const bool& deadline_cut_;
  bool (*may_keep_)(const void*);
  const void* ctx_;
};

}  // namespace http::detail
