// Splitting 1 GiB of random bytes into pieces with their SHA-256, next to OpenSSL's SHA-256 over
// the same buffer in the same run (the best of three runs each).
//   fsops_cdc_split ratio=<SHA-256 time / split time> target=0.8
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "base/rand.h"
#include "fsops/cdc.h"

namespace lv {
namespace {

double seconds(const std::function<void()>& f) {
  double best = 1e9;
  for (int i = 0; i < 3; i++) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
                              .count());
  }
  return best;
}

int run() {
  constexpr size_t kSize = size_t(1) << 30;
  std::string buf(kSize, '\0');
  randFill(buf.data(), buf.size());
  std::string sink;
  const double sha = seconds([&] { sink = sha256Hex(buf); });
  size_t pieces = 0;
  const double split = seconds([&] {
    bytesReader r(buf);
    auto p = cdcSplitG(r, static_cast<int64_t>(buf.size()), defaultGear());
    if (!p.ok()) std::abort();
    pieces = p->size();
  });
  std::printf("sha256 %.0f MB/s, split %.0f MB/s, %zu pieces\n", kSize / sha / 1e6,
              kSize / split / 1e6, pieces);
  std::printf("fsops_cdc_split ratio=%.2f target=0.8\n", sha / split);
  return 0;
}

}  // namespace
}  // namespace lv

int main() { return lv::run(); }
