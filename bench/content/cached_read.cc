// Reading a cached 1 GiB chunked file through readContent in 128 KiB sequential reads, against
// pread() of the same cache files in the same run. Prints "content_cached_read ratio=X target=0.7".
//   content_cached_read [MiB]     (default 1024)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "base/rand.h"
#include "content/disk_cache.h"
#include "content/reads.h"
#include "drive/api.h"
#include "drive/counters.h"
#include "tests/testing/tmpdir.h"

using namespace lv;

namespace {

// kPiece is a whole multiple of kRead, 32 reads to a chunk, so a read starting on a kRead boundary
// never spans two chunks.
constexpr int64_t kPiece = 4 << 20;
constexpr size_t kRead = 128 << 10;

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// An xorshift generator, repeatable for a given seed. Its state must not be zero or it would stay
// zero; the + 1 makes seed 0 start at 1. Only whole 8-byte words are written, which covers every
// piece because sizes are multiples of 1 MiB.
void fill(std::string& s, uint64_t seed) {
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i + 8 <= s.size(); i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(&s[i], &x, 8);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int64_t mib = argc > 1 ? std::atoll(argv[1]) : 1024;
  int64_t total = mib << 20;
  testing::scopedTmpDir scratch("lv-cached-read-");
  const std::filesystem::path& dir = scratch.path();
  auto cache = newDiskCache((dir / "content").string(), total * 2);
  if (!cache) {
    std::fprintf(stderr, "cache: %s\n", cache.err().text().c_str());
    return 1;
  }
  DiskCache& c = **cache;

  Meta m;
  m.ID = 1;
  m.Path = "/big";
  m.Size = total;
  std::string piece(kPiece, '\0');
  std::vector<std::string> files;
  for (int64_t off = 0, i = 0; off < total; off += kPiece, i++) {
    // The last piece may be shorter: 5 MiB in total gives pieces of 4 MiB and 1 MiB.
    int64_t n = std::min(kPiece, total - off);
    piece.resize(static_cast<size_t>(n));
    fill(piece, static_cast<uint64_t>(i));
    // A random name stands in for the content's digest. The chunk entry and the cache key must
    // carry the same digits, or the reader would not find the piece in the cache.
    std::string hex = randHex(32);
    m.Chunks.push_back({"main/c/" + hex, n});
    c.put("c_" + hex, piece);
    files.push_back(c.filePath("c_" + hex));
  }
  auto mp = std::make_shared<const Meta>(m);

  Counters cnt;
  // Everything is cached: no request may leave, and the address answers nothing.
  API api("http://127.0.0.1:1", "k", "main", randHex(8),
          std::make_unique<HttpClient>(HttpOptions::normal()), &cnt);
  contentReader rd(&api, &c, &cnt);
  std::vector<char> buf(kRead);

  auto viaRead = [&] {
    auto t0 = std::chrono::steady_clock::now();
    int64_t got = 0;
    // off advances by kRead whatever r.n says, so a short read is not continued; it shows up as a
    // wrong total after the loop.
    for (int64_t off = 0; off < total; off += kRead) {
      readN r = rd.readContent(m.Path, mp, buf, off, true);
      if (r.err || r.n == 0) {
        std::fprintf(stderr, "readContent at %lld: %s\n", static_cast<long long>(off),
                     r.err.text().c_str());
        std::exit(1);
      }
      got += static_cast<int64_t>(r.n);
      benchmark::DoNotOptimize(buf.data());
    }
    if (got != total) std::exit(1);
    return since(t0);
  };
  auto viaPread = [&] {
    auto t0 = std::chrono::steady_clock::now();
    int64_t got = 0;
    for (auto& f : files) {
      int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) std::exit(1);
      for (;;) {
        // Every file before the last holds exactly kPiece bytes, so the remainder is the offset
        // within the current file.
        ssize_t n = ::pread(fd, buf.data(), buf.size(), got % kPiece);
        if (n <= 0) break;
        got += n;
        benchmark::DoNotOptimize(buf.data());
        // At a full piece the remainder wraps to 0; without this break the same file would be read
        // again from its start.
        if (got % kPiece == 0) break;
      }
      ::close(fd);
    }
    if (got != total) std::exit(1);
    return since(t0);
  };

  viaPread();  // warm the page cache
  viaRead();
  // The fastest of five alternating rounds counts for each side, which damps noise from the rest
  // of the machine.
  double best = 1e9, ref = 1e9;
  for (int round = 0; round < 5; round++) {
    ref = std::min(ref, viaPread());
    best = std::min(best, viaRead());
  }
  double mbOurs = total / best / 1e6, mbRef = total / ref / 1e6;
  std::printf("readContent: %.0f MB/s; pread: %.0f MB/s (%lld MiB in %zu KiB reads)\n", mbOurs,
              mbRef, static_cast<long long>(mib), kRead >> 10);
  // Both sides move the same bytes, so the time ratio is also the throughput ratio: 0.20 s for
  // pread against 0.25 s here prints 0.80, and higher is better.
  std::printf("content_cached_read ratio=%.2f target=0.7\n", ref / best);
  return 0;
}
