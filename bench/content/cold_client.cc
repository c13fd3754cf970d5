// Helper of content_cold_read.sh:
//   content_cold_client seed URL KEY MIB KEYFILE   stores /bench-big, MIB MiB in 4 MiB pieces,
//                                                  and writes the piece keys, one a line
//   content_cold_client read URL KEY CACHEDIR      reads /bench-big once from the start through
//                                                  readContent (128 KiB sequential reads, empty
//                                                  cache) and prints "mbps=X pieces=N"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/rand.h"
#include "content/disk_cache.h"
#include "content/reads.h"
#include "drive/api.h"
#include "drive/counters.h"

using namespace lv;

namespace {

// Whole multiples again: 32 reads fill one piece, so each read of /bench-big stays within a single
// piece.
constexpr int64_t kPiece = 4 << 20;
constexpr size_t kRead = 128 << 10;
const char* kPath = "/bench-big";

// The returned API owns both HTTP clients, the normal one and the bulk one that is set separately.
// The counters stay with the caller.
std::unique_ptr<API> makeApi(const std::string& url, const std::string& key, Counters* cnt) {
  auto api = std::make_unique<API>(url, key, "main", randHex(8),
                                   std::make_unique<HttpClient>(HttpOptions::normal()), cnt);
  api->setBulk(std::make_unique<HttpClient>(HttpOptions::bulk()));
  return api;
}

// Uploads every piece first and then commits the file that names them, since the commit needs the
// keys the server answered with. The first failure returns 1 without committing.
int seed(API& api, int64_t mib, const std::string& keyFile) {
  std::ofstream keys(keyFile);
  nlohmann::json chunks = nlohmann::json::array();
  int64_t total = mib << 20;
  std::string piece(kPiece, '\0');
  for (int64_t off = 0; off < total; off += kPiece) {
    piece.resize(static_cast<size_t>(std::min(kPiece, total - off)));
    // Random bytes make every piece distinct and leave nothing for compression to shorten, so the
    // measured transfer is of full size.
    randFill(piece.data(), piece.size());
    Answer a = api.callOn(true, "PUT", "chunk", {}, piece);
    if (a.err) {
      std::fprintf(stderr, "put chunk: %s\n", a.err.text().c_str());
      return 1;
    }
    std::string k = nlohmann::json::parse(a.body).value("key", "");
    keys << k << "\n";
    // Each entry is a [key, size] pair, appended in file order. The same keys go to the key file,
    // one a line.
    chunks.push_back({k, piece.size()});
  }
  // The outer braces are the array's element list, the next pair is one object, and the innermost
  // are its name and value pairs. The batch thus holds a single commit item.
  nlohmann::json items = nlohmann::json::array(
      {{{"op", "commit"}, {"path", kPath}, {"mtime", 1700000000000}, {"replace", true},
        {"f", {{"size", total}, {"chunks", chunks}}}}});
  std::string head = nlohmann::json{{"items", items}}.dump();
  // The JSON is preceded by its length as four bytes, highest first: a length of 300 is written as
  // 00 00 01 2C. Shifting by hand makes this independent of the machine's byte order.
  std::string body(4, '\0');
  uint32_t n = static_cast<uint32_t>(head.size());
  for (int i = 0; i < 4; i++) body[i] = static_cast<char>(n >> (24 - 8 * i));
  body += head;
  Answer a = api.callOn(false, "POST", "batch", {}, body);
  if (a.err) {
    std::fprintf(stderr, "commit: %s\n", a.err.text().c_str());
    return 1;
  }
  return 0;
}

int readAll(API& api, Counters& cnt, const std::string& cacheDir) {
  // The metadata is fetched and the cache opened before the clock starts, so the figure covers
  // content reads alone.
  auto m = api.meta("GET", "stat", {{"path", {kPath}}});
  if (!m) {
    std::fprintf(stderr, "stat: %s\n", m.err().text().c_str());
    return 1;
  }
  auto mp = std::make_shared<const Meta>(*m);
  // The cast comes before the shift because 64 << 30 does not fit in a 32-bit int.
  auto cache = newDiskCache(cacheDir, int64_t(64) << 30);
  if (!cache) return 1;
  contentReader rd(&api, cache->get(), &cnt);
  std::vector<char> buf(kRead);
  auto t0 = std::chrono::steady_clock::now();
  int64_t got = 0;
  for (int64_t off = 0; off < mp->Size; off += kRead) {
    readN r = rd.readContent(kPath, mp, buf, off, true);
    // The loop stays below the file's size, so an empty result is a failure here and not the end
    // of the file.
    if (r.err || r.n == 0) {
      std::fprintf(stderr, "read at %lld: %s\n", static_cast<long long>(off), r.err.text().c_str());
      return 1;
    }
    got += static_cast<int64_t>(r.n);
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // The rate uses the bytes actually returned and decimal megabytes: 1 GiB in 10 s prints 107.4.
  // The piece count comes from the metadata, not from counted requests.
  std::printf("mbps=%.1f pieces=%zu\n", got / s / 1e6, mp->Chunks.size());
  return 0;
}

}  // namespace

// argc includes the program name, so seed needs 6 and read needs 5. An unknown mode or wrong count
// ends in the usage text and status 2, apart from the 1 of a failed run.
int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  // Declared before the API that gets its address, so it is destroyed after it.
  Counters cnt;
  if (mode == "seed" && argc == 6) {
    auto api = makeApi(argv[2], argv[3], &cnt);
    return seed(*api, std::atoll(argv[4]), argv[5]);
  }
  if (mode == "read" && argc == 5) {
    auto api = makeApi(argv[2], argv[3], &cnt);
    return readAll(*api, cnt, argv[4]);
  }
  std::fprintf(stderr, "usage: content_cold_client seed URL KEY MIB KEYFILE | read URL KEY DIR\n");
  return 2;
}
