// Replays the fuzzer's seeds and every reproducer it found through the fuzz entry point, built
// here without libFuzzer, so an ordinary (and the AddressSanitizer) test run catches a fault
// coming back. Each input runs in a child process with bounded time and memory: a crash, an
// abort from the harness's escaping checks, a sanitizer report or a runaway allocation fails
// the input by name.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/sanitized.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace fs = std::filesystem;

namespace {

// Address-space limits would break a sanitizer's shadow memory.
constexpr bool kSanitized = testsupport::kSanitized;

fs::path FuzzDir() {
  const char* src = std::getenv("WEB_SOURCE_DIR");
  return fs::path(src ? src : ".") / "fuzz" / "htmltemplate";
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs one input in a child; returns "" when it ran clean, else what happened.
std::string RunIsolated(const std::string& input) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(60);
    if (!kSanitized) {
      // Far above what any page needs; under AddressSanitizer max_allocation_size_mb does it.
      rlimit lim{std::uint64_t{1} << 30, std::uint64_t{1} << 30};
      ::setrlimit(RLIMIT_AS, &lim);
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  if (WIFSIGNALED(status)) {
    return WTERMSIG(status) == SIGALRM ? "ran past 60 s"
                                       : "died of signal " + std::to_string(WTERMSIG(status));
  }
  return "exited with status " + std::to_string(WEXITSTATUS(status));
}

std::set<std::string> OpenFindings(const fs::path& file) {
  std::set<std::string> names;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') names.insert(line);
  }
  return names;
}

TEST(FuzzRegressions, SeedsAndReproducersRunClean) {
  const fs::path dir = FuzzDir();
  ASSERT_TRUE(fs::is_directory(dir / "corpus")) << dir;
  std::set<std::string> open = OpenFindings(dir / "regressions" / "OPEN");
  std::vector<fs::path> inputs;
  for (const char* sub : {"corpus", "regressions"}) {
    if (!fs::is_directory(dir / sub)) continue;
    for (const auto& e : fs::directory_iterator(dir / sub)) {
      if (e.is_regular_file() && e.path().filename() != "OPEN") inputs.push_back(e.path());
    }
  }
  std::sort(inputs.begin(), inputs.end());
  ASSERT_FALSE(inputs.empty());
  for (const fs::path& p : inputs) {
    if (open.count(p.filename().string()) != 0) {
      std::cout << "skipped open finding " << p.filename() << "\n";
      continue;
    }
    std::string what = RunIsolated(Slurp(p));
    EXPECT_EQ(what, "") << p;
  }
}

}  // namespace
