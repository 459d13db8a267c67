// The one stack budget of a rendering. The escaping analysis and the execution both recurse
// with a template's nesting: template calls times the blocks inside each, which no limit of
// the language bounds together. So each of them sets a floor where it begins and asks, at
// every level, whether it is still above it; past it they stop with an error instead of
// running off the end of the stack. Internal to the engine.
#pragma once

#include <cstdint>

#include "lib/base/error.h"
#include "lib/base/stack.h"

namespace htmltemplate::detail {

class StackBudget {
 public:
  // Whether a frame at `frame` (base::StackPointer() of a recursing function) is within the
  // budget. The first frame asked about sets the floor: kStackBudget below it, or
  // kStackReserve above the end of the stack it is on where that is nearer (a stack smaller
  // than the budget). So what counts is the stack the nesting takes from its first level on,
  // whoever calls it: the same template set needs the same stack in a server's coroutine and
  // in a tool's main thread, and the one-time measure of a template agrees with its runs.
  bool Holds(std::uintptr_t frame) noexcept {
    if (!started_) Start(frame);
    return frame > floor_;
  }

  // The error past the floor. It allocates nothing, so it can be made where the stack is short.
  base::Error Exceeded() const noexcept;

  // Whether the floor is the end of the stack rather than the budget: then a refusal says
  // where the rendering ran, not what the templates are, and must not be kept for them.
  bool AtStackEnd() const noexcept { return at_stack_end_; }

 private:
  void Start(std::uintptr_t frame) noexcept;

  std::uintptr_t floor_ = 0;
  bool started_ = false;
  bool at_stack_end_ = false;
};

}  // namespace htmltemplate::detail
