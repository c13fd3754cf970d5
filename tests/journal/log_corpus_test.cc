// Runs the log reader's fuzz corpus through the same checks as the fuzz target.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/journal/log_fuzz_entry.h"

namespace {

TEST(JournalLogCorpus, EveryInputPasses) {
  std::filesystem::path dir =
      std::filesystem::path(std::getenv("LV_SOURCE_DIR")) / "tests/journal/corpus";
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    std::string b = ss.str();
    SCOPED_TRACE(e.path().string());
    lv::fuzz::feedLog(reinterpret_cast<const uint8_t*>(b.data()), b.size());
    n++;
  }
  EXPECT_GT(n, 5);
}

}  // namespace
