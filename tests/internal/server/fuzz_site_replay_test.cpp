// Replays the site fuzzer's seeds and reproducers (fuzz/site/corpus and, once a fault has been
// found and mended, fuzz/site/regressions) through its entry point, built here without
// libFuzzer: an input that breaks a promise aborts, and the test with it.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

TEST(FuzzSite, CorpusAndRegressionsReplay) {
  const char* src = std::getenv("WEB_SOURCE_DIR");
  const std::filesystem::path dir = std::filesystem::path(src ? src : ".") / "fuzz" / "site";
  int seeds = 0;
  for (const char* sub : {"corpus", "regressions"}) {
    if (!std::filesystem::is_directory(dir / sub)) continue;  // no reproducer yet
    for (const auto& entry : std::filesystem::directory_iterator(dir / sub)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      const std::string data(std::istreambuf_iterator<char>(in), {});
      SCOPED_TRACE(entry.path().string());
      EXPECT_EQ(
          LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()),
          0);
      if (std::string(sub) == "corpus") ++seeds;
    }
  }
  EXPECT_GE(seeds, 5);
}

}  // namespace
