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
  // The floor: kStackBudget below the caller's frame, or kStackReserve above the end of the
  // stack it runs on where that is nearer (a stack smaller than the budget).
  StackBudget() noexcept;

  // Whether a frame at `frame` (base::StackPointer() of a recursing function) is within the
  // budget.
  bool Holds(std::uintptr_t frame) const noexcept { return frame > floor_; }
  bool Holds() const noexcept { return Holds(base::StackPointer()); }

  // The error past the floor. It allocates nothing, so it can be made where the stack is short.
  base::Error Exceeded() const noexcept;

  // Whether the floor is the end of the stack rather than the budget: then a refusal says
  // where the rendering ran, not what the templates are, and must not be kept for them.
  bool AtStackEnd() const noexcept { return at_stack_end_; }

 private:
  std::uintptr_t floor_ = 0;
  bool at_stack_end_ = false;
};

}  // namespace htmltemplate::detail
