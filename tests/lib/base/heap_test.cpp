// The heap returner gives back what a burst freed even when the allocator would keep it: the
// freed pieces sit below a live allocation at the top of their heap, on a thread of their own.
#include "lib/base/heap.h"

#include <gtest/gtest.h>

#include "tests/support/sanitized.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kBurst = 64u << 20;
constexpr std::size_t kPiece = 1024;

// On a thread of its own (so in a heap of its own): a burst of small pieces, touched, then
// all freed but the last. Returns the piece that stays. A slow burst
// grows over a few hundred milliseconds and is held a while before it is freed, so that the
// returner looks while all of it is in use.
void* BurstBelowALiveAllocation(bool slow = false) {
  void* keep = nullptr;
  std::thread([&keep, slow] {
    std::vector<void*> pieces;
    pieces.reserve(kBurst / kPiece);
    for (std::size_t i = 0; i < kBurst / kPiece; ++i) {
      void* p = std::malloc(kPiece);
      std::memset(p, 1, kPiece);
      pieces.push_back(p);
      if (slow && i % 4096 == 0) std::this_thread::sleep_for(20ms);
    }
    // The last piece stays: allocated last, it sits above the others, so the allocator
    // cannot give their memory back by shrinking the top of its heap.
    keep = pieces.back();
    pieces.pop_back();
    if (slow) std::this_thread::sleep_for(300ms);  // held a while, all of it in use
    for (void* p : pieces) std::free(p);
  }).join();
  return keep;
}

// Waits up to `limit` for the resident set to fall below `below` (at once when it does).
bool ResidentFallsBelow(std::size_t below, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (base::ResidentBytes() < below) return true;
    std::this_thread::sleep_for(20ms);
  }
  return base::ResidentBytes() < below;
}

TEST(HeapReturner, GivesBackWhatABurstFreed) {
  if (testsupport::kSanitized) GTEST_SKIP() << "sanitizer allocators keep freed memory by design";
  ASSERT_GT(base::ResidentBytes(), 0u);

  // Without it the memory stays: the fault this guards against.
  const std::size_t before = base::ResidentBytes();
  void* first = BurstBelowALiveAllocation();
  std::this_thread::sleep_for(300ms);
  EXPECT_GT(base::ResidentBytes(), before + kBurst / 2) << "the allocator gave it back itself";

  base::HeapReturner returner;
  ASSERT_FALSE(returner.Start(50ms, 4u << 20));
  EXPECT_TRUE(ResidentFallsBelow(before + kBurst / 4, 10s))
      << "resident " << base::ResidentBytes() / 1024 << " KiB, before " << before / 1024;

  // And again for a second burst after the first was returned, one that the returner sees
  // growing: what is in use then must not count, or what it frees later would stay.
  const std::size_t settled = base::ResidentBytes();
  void* second = BurstBelowALiveAllocation(/*slow=*/true);
  EXPECT_TRUE(ResidentFallsBelow(settled + kBurst / 4, 10s));
  std::free(first);
  std::free(second);
}

TEST(HeapReturner, StopsWhenDestroyed) {
  const auto start = std::chrono::steady_clock::now();
  {
    base::HeapReturner returner;
    ASSERT_FALSE(returner.Start(std::chrono::hours(1)));
    ASSERT_FALSE(returner.Start()) << "a second start changes nothing";
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "waited out its period";
}

}  // namespace
