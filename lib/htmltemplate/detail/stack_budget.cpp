// The floor of a rendering's stack budget, and its errors made before any rendering.
#include "lib/htmltemplate/detail/stack_budget.h"

#include <string>

#include "lib/htmltemplate/template.h"

namespace htmltemplate::detail {
namespace {

// Made at start, so that the error past the floor needs no allocation.
const std::string kPastBudget =
    "htmltemplate: templates and blocks nest too deep: rendering them "
    "needs more than the stack budget of " +
    std::to_string(kStackBudget >> 10) + " KiB";
const std::string kPastStackEnd =
    "htmltemplate: templates and blocks nest too deep for the stack this rendering runs on";

}  // namespace

void StackBudget::Start(std::uintptr_t frame) noexcept {
  started_ = true;
  floor_ = frame > kStackBudget ? frame - kStackBudget : 0;
  const base::StackBounds stack = base::CurrentStack();
  // An unknown stack (a coroutine whose layer does not name it) is taken to hold the budget.
  if (stack.Known() && stack.low + kStackReserve > floor_) {
    floor_ = stack.low + kStackReserve;
    at_stack_end_ = true;
  }
}

base::Error StackBudget::Exceeded() const noexcept {
  return base::Error(base::ErrorKind::kTemplate, at_stack_end_ ? &kPastStackEnd : &kPastBudget);
}

}  // namespace htmltemplate::detail
