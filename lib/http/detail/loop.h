// One event loop of the server and what only its thread touches: its coroutine stacks, its
// open connections and the reply buffers its handlers reuse.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <unordered_set>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "lib/http/detail/stack_pool.h"
#include "lib/http/reply.h"

namespace http::detail {

struct Conn;

// One event loop and what only its thread touches.
struct Loop {
  explicit Loop(std::size_t stack) : ctx(1), stacks(stack) { scratch.reserve(kKeptScratch); }
  boost::asio::io_context ctx;
  StackPool stacks;
  std::unordered_set<Conn*> conns;  // open connections, for the shutdown
  std::atomic<long> open{0};        // their number, for the metrics (read by other threads)
  // The idle ones (waiting for a request's first byte, after a reply or since their
  // accept), oldest first: closed first when descriptors run out.
  Conn* idle_first = nullptr;
  Conn* idle_last = nullptr;
  bool closing = false;
  // Reply buffers of the handlers that ran here, kept for the next ones (a handler in a
  // wait keeps its own meanwhile), so a reply in the steady state allocates nothing.
  std::vector<std::unique_ptr<ReplyScratch>> scratch;
  static constexpr std::size_t kKeptScratch = 16;
  std::unique_ptr<ReplyScratch> TakeScratch() {
    if (scratch.empty()) return std::make_unique<ReplyScratch>();
    std::unique_ptr<ReplyScratch> s = std::move(scratch.back());
    scratch.pop_back();
    return s;
  }
  void GiveScratch(std::unique_ptr<ReplyScratch> s) noexcept {
    // One grown past the usual reply is dropped, not kept.
    if (scratch.size() >= kKeptScratch || s->head.capacity() > (16u << 10) ||
        s->body.capacity() > 2 * kReplyBuffer) {
      return;
    }
    scratch.push_back(std::move(s));  // the capacity is reserved: no throw
  }
};

}  // namespace http::detail
