// Puts test files on the local drive service through its plain HTTP interface, and builds the
// client objects a content test reads with.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "base/rand.h"
#include "content/disk_cache.h"
#include "content/reads.h"
#include "drive/api.h"
#include "drive/counters.h"
#include "tests/testing/localdrive_fixture.h"

namespace lv::contenttest {

// Puts folders, inline files and chunked files on a local test drive over HTTP, spoils stored
// bytes underneath the service, and bundles the client objects that read them back. Both save
// helpers commit through batch and end with statOf, so a caller gets the record as the service
// reports it after the write. A failed request raises a non-fatal expectation, so the helper still
// returns and the test goes on.
inline MetaPtr statOf(testing::LocalDrive& d, const std::string& path) {
  auto a = d.op("GET", "stat", {{"path", path}});
  EXPECT_EQ(a.status, 200) << path << ": " << a.body;
  auto m = decodeMeta(a.json());
  EXPECT_TRUE(m.ok()) << m.err().text();
  // A record that fails to decode becomes a default Meta and not null, so callers can still
  // dereference the result.
  return std::make_shared<const Meta>(m.ok() ? *m : Meta{});
}

inline nlohmann::json batch(testing::LocalDrive& d, const nlohmann::json& items,
                            const std::string& data = {}) {
  auto a = d.op("POST", "batch", {}, testing::LocalDrive::batchBody(items, data));
  EXPECT_EQ(a.status, 200) << a.body;
  auto j = a.json();
  // The batch can answer 200 while one item in it failed, so each result is checked too; a result
  // without a status reads as 0 and fails.
  for (auto& r : j["results"]) EXPECT_EQ(r.value("status", 0), 200) << r.dump();
  return j;
}

// Parents first; as many batches of at most 500 items as it takes.
inline void mkdirs(testing::LocalDrive& d, const std::vector<std::string>& dirs) {
  // 1100 folders go out as 500, 500 and 100; an empty list sends nothing.
  for (size_t at = 0; at < dirs.size(); at += 500) {
    nlohmann::json items = nlohmann::json::array();
    for (size_t i = at; i < dirs.size() && i < at + 500; i++) {
      // 493 is octal 0755, since JSON has no octal numbers.
      items.push_back({{"op", "mkdir"}, {"path", dirs[i]}, {"mode", 493}});
    }
    batch(d, items);
  }
}

inline MetaPtr saveInline(testing::LocalDrive& d, const std::string& path,
                          const std::string& content) {
  batch(d,
        nlohmann::json::array({{{"op", "commit"},
                                {"path", path},
                                {"mtime", 1700000000000},
                                {"merge", false},
                                {"f", {{"len", content.size()}}}}}),
        content);
  return statOf(d, path);
}

inline std::string putChunk(testing::LocalDrive& d, const std::string& bytes) {
  auto a = d.op("PUT", "chunk", {}, bytes);
  EXPECT_EQ(a.status, 200) << a.body;
  return a.json().value("key", "");
}

inline MetaPtr saveChunked(testing::LocalDrive& d, const std::string& path,
                           const std::vector<std::string>& pieces) {
  nlohmann::json chunks = nlohmann::json::array();
  int64_t total = 0;
  for (auto& p : pieces) {
    // Each entry is a [key, size] pair, and the upload comes first because the commit can only
    // name a key the service has answered. Pieces of 3 and 5 bytes give a size of 8.
    chunks.push_back({putChunk(d, p), p.size()});
    total += static_cast<int64_t>(p.size());
  }
  batch(d, nlohmann::json::array({{{"op", "commit"},
                                   {"path", path},
                                   {"mtime", 1700000000000},
                                   {"f", {{"size", total}, {"chunks", chunks}}}}}));
  return statOf(d, path);
}

// Distinct bytes for piece `seed`, so that no two pieces share a hash.
inline std::string pieceBytes(int64_t size, int seed) {
  std::string s(static_cast<size_t>(size), '\0');
  uint32_t x = 2463534242u + static_cast<uint32_t>(seed) * 7919u;
  // A xorshift generator that gives its low byte per step: the same seed repeats the same bytes,
  // and a longer piece starts with the bytes of a shorter one.
  for (auto& ch : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    ch = static_cast<char>(x);
  }
  return s;
}

// Flips the first byte of a piece the service keeps, as a damaged disk would: the service then
// answers wrong bytes of the right length.
inline void damagePiece(testing::LocalDrive& d, const std::string& key) {
  // "main/c/ab12" gives "ab12"; without a slash, npos + 1 wraps to 0 and the whole key is used.
  const std::string hex = key.substr(key.find_last_of('/') + 1);
  bool done = false;
  for (auto& e : std::filesystem::recursive_directory_iterator(d.dataDir() + "/chunks")) {
    if (e.path().filename() != hex) continue;
    // Opened for reading and writing, because out alone would truncate the piece and change its
    // length.
    std::fstream f(e.path(), std::ios::in | std::ios::out | std::ios::binary);
    char c = 0;
    f.read(&c, 1);
    c = static_cast<char>(c ^ 0x5a);
    // The read moved the position to 1, so without this the second byte would be overwritten.
    f.seekp(0);
    f.write(&c, 1);
    done = true;
  }
  EXPECT_TRUE(done) << "no stored piece " << hex;
}

// The same for an inline content, which the service keeps in its database.
inline void damageInline(testing::LocalDrive& d, const std::string& path) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((d.dataDir() + "/drive.db").c_str(), &db), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  const size_t slash = path.find_last_of('/');
  // "/a/b" splits into "/a" and "b"; for "/b" the cut would leave an empty parent, so the root is
  // named outright.
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = path.substr(slash + 1);
  // Raises the first character by one and keeps the rest: "abc" becomes "bbc".
  const char* sql =
      "UPDATE entries SET data = CAST(char(unicode(substr(data, 1, 1)) + 1) AS BLOB) || "
      "substr(data, 2) WHERE parent = ? AND name = ?";
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_bind_text(st, 1, parent.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db);
  // An UPDATE that matches no row also ends in SQLITE_DONE, so only this count shows a wrong path.
  EXPECT_EQ(sqlite3_changes(db), 1);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// One client as a mount would build it: API with both clients, content cache, counters.
struct client {
  // The cache lives under under (default: the temporary directory).
  explicit client(testing::LocalDrive& d, int64_t cacheMax = int64_t(1) << 32,
                  std::filesystem::path under = {}) {
    if (under.empty()) under = std::filesystem::temp_directory_path();
    dir = under / ("lv-content-" + randHex(6));
    auto c = newDiskCache((dir / "content").string(), cacheMax, {.floor = 0});
    EXPECT_TRUE(c.ok());
    cache = std::move(c.value());
    api = std::make_unique<API>(d.baseUrl(), d.key(), "main", randHex(8),
                                std::make_unique<HttpClient>(HttpOptions::normal()), &cnt);
    api->setBulk(std::make_unique<HttpClient>(HttpOptions::bulk()));
  }
  ~client() {
    // The reader holds plain pointers to the API and the cache, so it goes before the cache's
    // files do.
    rd.reset();
    std::filesystem::remove_all(dir);
  }
  contentReader& reader(pendingReads* p = nullptr) {
    // Built on the first call; a p passed later is ignored.
    if (!rd) rd = std::make_unique<contentReader>(api.get(), cache.get(), &cnt, p);
    return *rd;
  }
  int64_t misc(const std::string& k) {
    std::lock_guard lk(cnt.mu);
    auto it = cnt.Misc.find(k);
    return it == cnt.Misc.end() ? 0 : it->second;
  }
  int64_t hits(const std::string& k) {
    std::lock_guard lk(cnt.mu);
    auto it = cnt.Hit.find(k);
    return it == cnt.Hit.end() ? 0 : it->second;
  }

  std::filesystem::path dir;
  // Declared before the API and the reader, which keep its address, so it is destroyed after them.
  Counters cnt;
  std::unique_ptr<DiskCache> cache;
  std::unique_ptr<API> api;
  std::unique_ptr<contentReader> rd;
};

}  // namespace lv::contenttest
