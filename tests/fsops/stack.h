// The objects a FUSE mount builds, against a local drive service, with the node tree reachable
// through the raw interface; plus helpers that put entries on the drive as another client would.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/rand.h"
#include "content/disk_cache.h"
#include "content/read_ahead.h"
#include "content/reads.h"
#include "drive/api.h"
#include "drive/batcher.h"
#include "drive/counters.h"
#include "e2ee/api_keys.h"
#include "e2ee/feed_crypt.h"
#include "fsops/fuse_route.h"
#include "fsops/node.h"
#include "fsops/nodefs.h"
#include "fusebridge/raw.h"
#include "metadata/fs.h"
#include "tests/testing/localdrive_fixture.h"

namespace lv::fsopstest {

// --- the drive as another client changes it (a testing::LocalDrive or a helperDrive) ---

template <class D>
inline nlohmann::json batch(D& d, const nlohmann::json& items,
                            const std::string& data = {}) {
  // Failures here are recorded but do not stop the test, and the reply is returned either way. An
  // item without a status reads as 0 and so counts as failed.
  auto a = d.op("POST", "batch", {}, testing::LocalDrive::batchBody(items, data));
  EXPECT_EQ(a.status, 200) << a.body;
  auto j = a.json();
  for (auto& r : j["results"]) EXPECT_EQ(r.value("status", 0), 200) << r.dump();
  return j;
}

template <class D>
inline void mkdirs(D& d, const std::vector<std::string>& dirs) {
  nlohmann::json items = nlohmann::json::array();
  // The mode is octal in C++ but travels as a plain JSON number: 0755 is sent as 493.
  for (auto& p : dirs) items.push_back({{"op", "mkdir"}, {"path", p}, {"mode", 0755}});
  batch(d, items);
}

// One commit item whose f.len gives the length of the content, with the bytes themselves sent as
// the data of the batch.
template <class D>
inline void saveFile(D& d, const std::string& path, const std::string& content,
                     int64_t mtime = 1700000000000) {
  batch(d,
        nlohmann::json::array({{{"op", "commit"},
                                {"path", path},
                                {"mtime", mtime},
                                {"mode", 0644},
                                {"merge", false},
                                {"f", {{"len", content.size()}}}}}),
        content);
}

// Commits several files in one batch. The contents are joined in the order of the items and told
// apart by their lengths: for "/a" and "/b" each is 14 bytes, so data holds 28. The item and its
// bytes must therefore be added in the same pass.
template <class D>
inline void saveFiles(D& d, const std::vector<std::string>& paths) {
  nlohmann::json items = nlohmann::json::array();
  std::string data;
  for (auto& p : paths) {
    std::string c = "content of " + p + "\n";
    items.push_back({{"op", "commit"},
                     {"path", p},
                     {"mtime", 1700000000000},
                     {"mode", 0644},
                     {"f", {{"len", c.size()}}}});
    data += c;
  }
  batch(d, items, data);
}

template <class D>
inline void symlinkOn(D& d, const std::string& path, const std::string& target) {
  auto a = d.op("POST", "symlink", {{"path", path}, {"target", target}});
  EXPECT_EQ(a.status, 200) << a.body;
}

// Gives an empty Meta for any status but 200 and for a reply that does not decode, without failing
// the test, so a caller can also use it to ask whether a path exists.
template <class D>
inline Meta statOn(D& d, const std::string& path) {
  auto a = d.op("GET", "stat", {{"path", path}});
  if (a.status != 200) return Meta{};
  auto m = decodeMeta(a.json());
  return m.ok() ? *m : Meta{};
}

// Checks ms / 10 times with 10 ms between, then once more: 500 sleeps for the default. Time spent
// in cond comes on top. A timeout is returned and not reported, so callers must test the result
// where it matters.
inline bool waitFor(const std::function<bool()>& cond, int ms = 5000) {
  for (int i = 0; i < ms / 10; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

struct stackOptions {
  nodeOptions node;
  bool feed = true;   // connect the change feed and wait for it
  bool ahead = false; // run the read-ahead
  std::string key;    // another key than the drive's first
  std::string keyFile;  // an approved device key file's bytes: the drive is encrypted
};

// One mount's objects. Destroyed in the order that lets background work end first.
struct stack {
  // Builds from the bottom up, since each layer is given plain pointers to the ones made before
  // it; the destructor has to take them down with the same pointers in mind.
  explicit stack(testing::LocalDrive& d, stackOptions o = {}) : drive(d) {
    dir = std::filesystem::temp_directory_path() / ("lv-fsops-" + randHex(6));
    auto c = newDiskCache((dir / "content").string(), int64_t(1) << 32, {.floor = 0});
    EXPECT_TRUE(c.ok());
    cache = std::move(c.value());
    cid = randHex(8);
    api = std::make_unique<API>(d.baseUrl(), o.key.empty() ? d.key() : o.key, "main", cid,
                                std::make_unique<HttpClient>(HttpOptions::normal()), &cnt);
    // Has to run before the crypt check below, which decides whether the feed gets its
    // translation.
    if (!o.keyFile.empty()) {
      Error e = loadE2EE(*api, o.keyFile);
      EXPECT_FALSE(e) << e.text();
    }
    api->setBulk(std::make_unique<HttpClient>(HttpOptions::bulk()));
    md = std::make_unique<FS>(api.get(), &cnt);
    if (api->crypt.load()) {
      // The callback takes the core's mutex itself, so it must not be called with that mutex held.
      // It raises the generation and drops what is kept under the root. It holds a plain pointer
      // to the core, which the destructor resets before fcrypt goes with the members.
      fcrypt = std::make_unique<e2eeFeed>(*api, [m = md.get()] {
        std::lock_guard lk(m->mu);
        m->gen++;
        m->dropUnderLocked("/");
      });
      md->fc = fcrypt.get();
    }
    rd = std::make_unique<contentReader>(api.get(), cache.get(), &cnt);
    if (o.ahead) pf = std::make_unique<prefetcher>(md.get(), rd.get());
    batcher = std::make_unique<Batcher>(api.get(), &cnt, 8);
    // Replaces the owner when both ids are 0; a test that sets just one of them keeps its pair as
    // given.
    if (o.node.uid == 0 && o.node.gid == 0) {
      o.node.uid = getuid();
      o.node.gid = getgid();
    }
    o.node.stage = (dir / "stage").string();
    nodeDeps deps{md.get(), api.get(), &cnt, cache.get(), rd.get(), batcher.get(), nullptr,
                  pf.get()};
    nf = std::make_unique<nodeFS>(deps, o.node);
    kt = std::make_unique<kernelTree>(nf.get());
    // The tree is attached and the recording of notices switched on before the feed starts, so the
    // first change it brings already finds both.
    md->nt = kt.get();
    raw = std::make_unique<fusebridge::RawFS>(nf->tree(), rawOptions(*nf));
    nf->tree().recordNotices(true);
    if (o.feed) {
      md->startWatch();
      EXPECT_TRUE(waitFor([&] { return md->live.load(); })) << "change feed did not connect";
    }
  }
  ~stack() {
    // The front ends go first, so no call enters through them during the rest. The prefetcher is
    // shut down while the core it points to still exists, but its object stays until the node
    // layer, which also holds its pointer, is gone. The API, the cache and the counters are not
    // reset here: they go with the members afterwards, and so outlast the layers that use them.
    route.reset();
    raw.reset();
    batcher.reset();  // its completions reach the node layer and the core
    nf->idle();
    if (pf) pf->shutdown();
    md.reset();  // its notifications reach the tree
    nf.reset();
    pf.reset();
    rd.reset();
    kt.reset();
    std::filesystem::remove_all(dir);
  }

  // The inode of a drive path, looked up component by component; 0 on failure (err says why).
  uint64_t walk(const std::string& path, int* err = nullptr,
                fusebridge::EntryParam* last = nullptr) {
    // Starts at the root, inode 1, and skips the leading slash: "/a/bc" looks up "a" at offset 1,
    // then "bc" at offset 3. For "/" the loop does not run, so the result is 1 and last is left
    // untouched.
    uint64_t ino = 1;
    size_t at = 1;
    while (at < path.size()) {
      size_t end = path.find('/', at);
      if (end == std::string::npos) end = path.size();
      fusebridge::EntryParam e;
      int r = raw->lookup(ctx, ino, path.substr(at, end - at), &e);
      if (r) {
        if (err) *err = r;
        return 0;
      }
      ino = e.ino;
      if (last) *last = e;
      at = end + 1;
    }
    if (err) *err = 0;
    return ino;
  }
  // On failure the attributes are those of a fresh AttrOut, so pass err to tell that from a real
  // answer.
  fusebridge::Attr attr(uint64_t ino, int* err = nullptr) {
    fusebridge::AttrOut a;
    int r = raw->getattr(ctx, ino, 0, &a);
    if (err) *err = r;
    return a.attr;
  }
  std::vector<fusebridge::DirEntry> list(uint64_t ino, int* err = nullptr) {
    std::vector<fusebridge::DirEntry> out;
    int r = raw->readdir(ctx, ino, 0, 0, [&](const fusebridge::DirEntry& d, uint64_t) {
      if (d.name != "." && d.name != "..") out.push_back(d);
      return true;
    });
    if (err) *err = r;
    return out;
  }
  std::vector<std::string> names(uint64_t ino) {
    std::vector<std::string> out;
    for (auto& d : list(ino)) out.push_back(d.name);
    return out;
  }
  std::string read(uint64_t ino, int* err = nullptr) {
    fusebridge::OpenOut o;
    int r = raw->open(ctx, ino, 0, &o);
    if (err) *err = r;
    if (r) return "";
    std::string out;
    for (;;) {
      char buf[65536];
      size_t n = 0;
      // The next offset is the length read so far, and reading stops at 0 bytes, so a short read
      // in the middle does not end it. On an error the part already read is returned with err set,
      // and the handle is released in both cases.
      r = raw->read(ctx, ino, o.fh, static_cast<int64_t>(out.size()), buf, sizeof buf, &n);
      if (r || n == 0) break;
      out.append(buf, n);
    }
    if (err) *err = r;
    raw->release(ctx, ino, o.fh);
    return out;
  }
  int64_t hits(const std::string& k) { return get(cnt.Hit, k); }
  int64_t misc(const std::string& k) { return get(cnt.Misc, k); }
  int64_t get(Counters::CountMap& m, const std::string& k) {
    // Background work may be counting at the same time, so the map is read under the counters'
    // mutex. find is used so that asking for an unknown name gives 0 without adding it.
    std::lock_guard lk(cnt.mu);
    auto it = m.find(k);
    return it == m.end() ? 0 : it->second;
  }

  // Held by reference: the drive must outlive the stack.
  testing::LocalDrive& drive;
  std::filesystem::path dir;
  std::string cid;
  Counters cnt;
  fusebridge::Context ctx{0, 0, 1};
  std::unique_ptr<DiskCache> cache;
  std::unique_ptr<API> api;
  std::unique_ptr<FS> md;
  std::unique_ptr<e2eeFeed> fcrypt;  // the feed's translation on an encrypted drive
  std::unique_ptr<contentReader> rd;
  std::unique_ptr<prefetcher> pf;
  std::unique_ptr<Batcher> batcher;
  std::unique_ptr<nodeFS> nf;
  std::unique_ptr<kernelTree> kt;
  std::unique_ptr<fusebridge::RawFS> raw;
  std::unique_ptr<fuseRoute> route;
};

}  // namespace lv::fsopstest
