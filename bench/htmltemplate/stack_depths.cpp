// What the template engine's one stack budget holds: for chains of templates t0 -> t1 -> ...
// with k nested blocks ({{if}}, {{with}} or {{range}}) around each call, the longest chain that
// `Set::Check` (the escaping analysis and the measure of execution, as on a first rendering)
// accepts; and the stack one level of each kind costs, measured on a painted thread stack.
// The figures depend on the build (AddressSanitizer frames are several times larger).
//
//   build/bench_htmltemplate_stack
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "lib/base/writer.h"
#include "lib/htmltemplate/template.h"
#include "tests/support/template_chain.h"

namespace {

using htmltemplate::Set;
using htmltemplate::Value;

using testsupport::TemplateChain;

bool Fits(int n, int blocks, const std::string& kind) {
  Set set;
  if (set.Parse("chain.html", TemplateChain(n, blocks, kind))) return false;
  return !set.Check("t0");
}

// The longest chain (at most 199, one below the limit on template calls) that fits.
int Deepest(int blocks, const std::string& kind) {
  int lo = 0, hi = 200;
  while (hi - lo > 1) {
    const int mid = (lo + hi) / 2;
    (Fits(mid, blocks, kind) ? lo : hi) = mid;
  }
  return lo;
}

// The bytes of stack `f` touches, on a thread whose stack was painted first.
std::size_t StackUsed(const std::function<void()>& f) {
  constexpr std::size_t kSize = 64u << 20;
  auto* mem = static_cast<unsigned char*>(std::aligned_alloc(4096, kSize));
  if (mem == nullptr) return 0;
  std::memset(mem, 0xAA, kSize);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, mem, kSize);
  pthread_t t;
  auto run = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  pthread_create(&t, &attr, run, const_cast<std::function<void()>*>(&f));
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  std::size_t i = 0;
  while (i < kSize && mem[i] == 0xAA) ++i;
  std::free(mem);
  return kSize - i;
}

// Stack of analysing (with the measure of execution) and of executing `text`'s t0.
void Costs(const std::string& text, std::size_t& analysis, std::size_t& execution) {
  Set set;
  if (set.Parse("chain.html", text)) return;
  analysis = StackUsed([&] { static_cast<void>(set.Check("t0")); });
  execution = StackUsed([&] {
    base::StringWriter w;
    static_cast<void>(set.Execute(w, "t0", Value()));  // analysed above: only execution
  });
}

}  // namespace

int main() {
  std::printf("stack budget %zu KiB below the first level of nesting (reserve %zu KiB)\n",
              htmltemplate::kStackBudget >> 10, htmltemplate::kStackReserve >> 10);
  std::printf("longest chain of templates that fits, by blocks nested around each call:\n");
  std::printf("  %-6s", "blocks");
  for (int k : {0, 2, 4, 6, 7, 8, 10, 20}) std::printf(" %5d", k);
  std::printf("\n");
  for (const char* kind : {"if", "with", "range"}) {
    std::printf("  %-6s", kind);
    for (int k : {0, 2, 4, 6, 7, 8, 10, 20}) std::printf(" %5d", Deepest(k, kind));
    std::printf("\n");
  }
  std::printf("stack per level (bytes; analysis includes the measure of execution):\n");
  std::size_t a0 = 0, e0 = 0, a1 = 0, e1 = 0;
  Costs(TemplateChain(1, 0, "if"), a0, e0);
  Costs(TemplateChain(101, 0, "if"), a1, e1);
  std::printf("  template call   analysis %5zu  execution %5zu\n", (a1 - a0) / 100,
              (e1 - e0) / 100);
  for (const char* kind : {"if", "with", "range"}) {
    Costs(TemplateChain(1, 100, kind), a1, e1);
    std::printf("  %-14s  analysis %5zu  execution %5zu\n", kind, (a1 - a0) / 100, (e1 - e0) / 100);
  }
  return 0;
}
