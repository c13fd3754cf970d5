// Local changes to the directory cache: every copy of a listing gets them, handed-out
// snapshots never change, and the last-known store keeps its limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "drive/api.h"
#include "metadata/fs.h"
#include "tests/metadata/fakes.h"

namespace lv {
namespace {

using testing::entry;

class Cache : public ::testing::Test {
 protected:
  Cache()
      : api("http://127.0.0.1:9", "k", "main", "0011223344556677",
            std::make_unique<HttpClient>(HttpOptions::normal()), &cnt),
        fs(&api, &cnt) {}
  uint64_t gen() {
    std::lock_guard lk(fs.mu);
    return fs.gen;
  }
  Counters cnt;
  API api;
  FS fs;
};

TEST_F(Cache, LocalChangesReachEveryCopy) {
  auto loading = std::make_shared<dirState>();
  loading->loading = std::make_shared<doneSignal>();
  {
    std::lock_guard lk(fs.mu);
    fs.installLocked("/d", Listing{{"a", entry("/d/a")}, {"sub", entry("/d/sub", "d")}});
    fs.lastKnown["/d"] = std::make_shared<Listing>(Listing{{"a", entry("/d/a")}});
    fs.dirs["/e"] = loading;
  }
  const uint64_t g = gen();
  fs.setEntry("/d/b", entry("/d/b"));
  fs.setEntry("/e/x", entry("/e/x"));
  fs.delEntry("/d/a");
  EXPECT_EQ(gen(), g + 3);
  {
    std::lock_guard lk(fs.mu);
    auto l = fs.cachedLocked("/d");
    ASSERT_TRUE(l);
    EXPECT_EQ(l->count("b"), 1u);
    EXPECT_EQ(l->count("a"), 0u);
    EXPECT_EQ(fs.lastKnown["/d"]->count("b"), 1u);
    EXPECT_EQ(fs.lastKnown["/d"]->count("a"), 0u);
    ASSERT_EQ(loading->pending.size(), 1u);
    Listing fresh;
    loading->pending[0](fresh);
    EXPECT_EQ(fresh.count("x"), 1u);
  }

  fs.touchDir("/d/sub");
  fs.touchDir("/");
  fs.setEntry("/", entry("/"));  // the root is nobody's entry
  EXPECT_EQ(gen(), g + 3);
  std::lock_guard lk(fs.mu);
  auto sub = fs.cachedLocked("/d")->at("sub");
  EXPECT_GT(sub->Mtime, 0);
  EXPECT_EQ(sub->Mtime, sub->Ctime);
  EXPECT_EQ(fs.dirs.count("/"), 0u);
}

// Entries without a drive id are kept aside until the drive has them, so a listing loaded
// meanwhile still shows them; a renamed directory takes its own along.
TEST_F(Cache, EntriesNotOnTheDriveYetAreKeptAside) {
  auto kept = [&](const std::string& dir) {
    std::lock_guard lk(fs.mu);
    std::vector<std::string> out;
    if (auto it = fs.unsent.find(dir); it != fs.unsent.end()) {
      for (const auto& [name, m] : it->second) out.push_back(name + "=" + m->Path);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  fs.setEntry("/d/new", entry("/d/new", "f", 0));
  fs.setEntry("/d/sub/deep", entry("/d/sub/deep", "f", 0));
  fs.setEntry("/d/old", entry("/d/old"));
  EXPECT_EQ(kept("/d"), (std::vector<std::string>{"new=/d/new"}));
  fs.setEntry("/d/new", entry("/d/new", "f", 7));  // saved
  EXPECT_TRUE(kept("/d").empty());
  fs.setEntry("/d/gone", entry("/d/gone", "f", 0));
  fs.delEntry("/d/gone");
  EXPECT_TRUE(kept("/d").empty());
  {
    std::lock_guard lk(fs.mu);
    fs.moveUnsentLocked("/d", "/e");
  }
  EXPECT_TRUE(kept("/d/sub").empty());
  EXPECT_EQ(kept("/e/sub"), (std::vector<std::string>{"deep=/e/sub/deep"}));
  {
    std::lock_guard lk(fs.mu);
    fs.installLocked("/e/sub", Listing{{"deep", entry("/e/sub/deep", "f", 0)}});
  }
  fs.forget("/e/sub/deep");  // its save failed for good
  EXPECT_TRUE(kept("/e/sub").empty());
  std::lock_guard lk(fs.mu);
  EXPECT_FALSE(fs.cachedLocked("/e/sub"));
}

TEST_F(Cache, HandedOutListingsNeverChange) {
  {
    std::lock_guard lk(fs.mu);
    fs.installLocked("/d", Listing{{"a", entry("/d/a")}});
  }
  ListingPtr before;
  {
    std::lock_guard lk(fs.mu);
    before = fs.cachedLocked("/d");
  }
  auto a = before->at("a");
  fs.setEntry("/d/a", entry("/d/a", "f", 2));
  fs.setEntry("/d/b", entry("/d/b"));
  EXPECT_EQ(before->size(), 1u);
  EXPECT_EQ(before->at("a"), a);
  std::lock_guard lk(fs.mu);
  auto after = fs.cachedLocked("/d");
  EXPECT_EQ(after->size(), 2u);
  EXPECT_EQ(after->at("a")->ID, 2);
  EXPECT_FALSE(fs.installLocked("/d", {}));  // a directory with a record keeps it
}

TEST_F(Cache, DroppedListingsKeepTheLastKnownLimit) {
  std::lock_guard lk(fs.mu);
  for (size_t i = 0; i < kLastKnownMax; i++) {
    fs.lastKnown["/k" + std::to_string(i)] = std::make_shared<Listing>();
  }
  fs.installLocked("/new", Listing{{"a", entry("/new/a")}});
  fs.installLocked("/k1", Listing{{"fresh", entry("/k1/fresh")}});
  fs.dropLocked("/new");
  fs.dropLocked("/k1");
  EXPECT_EQ(fs.lastKnown.size(), kLastKnownMax);
  EXPECT_EQ(fs.lastKnown.count("/new"), 0u);
  // A directory already kept is refreshed however full the store is.
  EXPECT_EQ(fs.lastKnown["/k1"]->count("fresh"), 1u);
  EXPECT_TRUE(fs.dirs.empty());
}

TEST_F(Cache, WalkDetectorNeedsSixteenDirectoriesInTheWindow) {
  testing::fakeReadAhead ra;
  fs.ra = &ra;
  for (int i = 0; i < 15; i++) fs.walkMiss("/a/b/x" + std::to_string(i));
  for (int i = 0; i < 15; i++) fs.walkMiss("/a/b/x" + std::to_string(i));  // repeats: no new record
  {
    std::lock_guard lk(fs.mu);
    EXPECT_EQ(fs.walk.size(), 15u);
  }
  fs.walkMiss("/a/c");  // the sixteenth: common ancestor /a
  ASSERT_TRUE(testing::eventually([&] { return ra.startedRoots().size() == 1; }));
  EXPECT_EQ(ra.startedRoots()[0], "/a");
  std::lock_guard lk(fs.mu);
  EXPECT_TRUE(fs.walk.empty());
}

// The content cache hears of every listed entry that gives way, with what took its place, so
// that content no file has any more goes first; a replacement of an entry no longer listed says
// nothing.
TEST_F(Cache, ReplacedEntriesAreToldToTheContentCache) {
  struct heard : contentUse {
    std::vector<std::pair<std::string, std::string>> calls;  // old hash, new hash or "-"
    void replaced(const Meta& was, const Meta* now) override {
      calls.emplace_back(was.Hash, now ? now->Hash : "-");
    }
  } cu;
  fs.cu = &cu;
  auto with = [](const std::string& path, const std::string& hash) {
    auto m = std::make_shared<Meta>(*entry(path));
    m->Hash = hash;
    return MetaPtr(m);
  };
  auto a1 = with("/d/a", "a1"), a2 = with("/d/a", "a2"), t = with("/d/.a.tmp", "a3");
  {
    std::lock_guard lk(fs.mu);
    fs.installLocked("/d", Listing{{"a", a1}, {".a.tmp", t}});
    fs.lastKnown["/d"] = std::make_shared<Listing>(Listing{{"a", a1}});
  }
  fs.setEntry("/d/a", a2);  // saved again: one word, though two copies held a1
  fs.replaceEntry("/d/a", a1, with("/d/a", "late"));  // a1 is gone already: nothing
  fs.delEntry("/d/.a.tmp");  // the atomic save's rename: first the temporary name goes...
  fs.setEntry("/d/a", with("/d/a", "a3"));  // ...then its content takes the name
  auto a4 = with("/d/a", "a4");
  MetaPtr now;
  {
    std::lock_guard lk(fs.mu);
    now = fs.cachedLocked("/d")->at("a");
  }
  fs.replaceEntry("/d/a", now, a4);  // a landing over what it was based on
  std::vector<std::pair<std::string, std::string>> want = {
      {"a1", "a2"}, {"a3", "-"}, {"a2", "a3"}, {"a3", "a4"}};
  EXPECT_EQ(cu.calls, want);
}

TEST(CacheWalk, OffWithoutTreeReadAhead) {
  Counters cnt;
  API api("http://127.0.0.1:9", "k", "main", "0011223344556677",
          std::make_unique<HttpClient>(HttpOptions::normal()), &cnt);
  FS fs(&api, &cnt, fsOptions{0, {}, {}});
  testing::fakeReadAhead ra;
  fs.ra = &ra;
  for (int i = 0; i < 20; i++) fs.walkMiss("/x" + std::to_string(i));
  std::lock_guard lk(fs.mu);
  EXPECT_TRUE(fs.walk.empty());
}

// A tree read-ahead installs a listing only while gen is what it noted before asking the drive,
// so a local change must raise gen in the same step that applies it: an observer holding mu
// never sees a change applied under the old gen. Otherwise a tree answer from before the change
// could be installed in between, and the change would be lost from the cache.
TEST_F(Cache, ALocalChangeAndItsGenerationMoveInOneStep) {
  constexpr int kChanges = 3000;
  {
    std::lock_guard lk(fs.mu);
    fs.installLocked("/d", Listing{});
  }
  std::atomic<uint64_t> before{0};
  std::atomic<int> at{-1};
  std::atomic<bool> done{false};
  std::atomic<int> seenEarly{0};
  std::thread observer([&] {
    while (!done.load()) {
      while (!fs.mu.try_lock()) {
      }
      const int i = at.load();
      auto l = fs.cachedLocked("/d");
      if (i >= 0 && l && l->count("n" + std::to_string(i)) && fs.gen == before.load()) seenEarly++;
      fs.mu.unlock();
    }
  });
  for (int i = 0; i < kChanges; i++) {
    {
      std::lock_guard lk(fs.mu);
      before.store(fs.gen);
      at.store(i);
    }
    fs.setEntry("/d/n" + std::to_string(i), entry("/d/n" + std::to_string(i)));
  }
  done.store(true);
  observer.join();
  EXPECT_EQ(seenEarly.load(), 0);
}

}  // namespace
}  // namespace lv
