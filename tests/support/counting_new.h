// A counting operator new for tests that count allocations: linking the library
// test_counting_new replaces every form of the global new and delete in the test's binary.
#pragma once

#include <atomic>

namespace testsupport {

// Every allocation through the global operator new (plain, array, nothrow) since the start.
extern std::atomic<long> g_allocations;

}  // namespace testsupport
