// A count of this process's allocations, for tests that tell a path that allocates nothing:
// a binary that links test_counting_new has the global operator new replaced by a counting one.
#pragma once

namespace testsupport {

// Allocations made so far through operator new, in any of its forms.
long Allocations();

}  // namespace testsupport
