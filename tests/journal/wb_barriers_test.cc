// Which earlier records a barrier waits for: lock-file renames, renames inside git repositories
// and directory removals.
#include <gtest/gtest.h>

#include "journal/barriers.h"
#include "journal/jrec.h"

namespace lv {
namespace {

jrec rec(std::string op, std::string path, std::string from = "") {
  jrec r;
  r.Op = std::move(op);
  r.Path = std::move(path);
  r.From = std::move(from);
  return r;
}

TEST(Barriers, GitRepositories) {
  const struct {
    const char* path;
    const char* repo;
  } cases[] = {
      {"/r/.git/refs/heads/dev.lock", "/r/.git"},
      {"/r/.git/HEAD", "/r/.git"},
      {"/srv/bare.git/refs/heads/x", "/srv/bare.git"},
      {"/srv/bare.git/packed-refs", "/srv/bare.git"},
      {"/w/x.lock", ""},
      {"/r/src/a.c", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(gitRepo(c.path), c.repo) << c.path;
  EXPECT_TRUE(gitRefOrObject("/r/.git", "/r/.git/objects/ab/cdef"));
  EXPECT_TRUE(gitRefOrObject("/r/.git", "/r/.git/refs/heads/main"));
  EXPECT_TRUE(gitRefOrObject("/r/.git", "/r/.git/ORIG_HEAD"));
  EXPECT_TRUE(gitRefOrObject("/r/.git", "/r/.git/packed-refs"));
  EXPECT_TRUE(gitRefOrObject("/r/.git", "/r/.git/shallow"));
  EXPECT_FALSE(gitRefOrObject("/r/.git", "/r/.git/index"));
  EXPECT_FALSE(gitRefOrObject("/r/.git", "/r/src/HEAD"));
}

TEST(Barriers, WhatEachBarrierWaitsFor) {
  const struct {
    jrec barrier;
    jrec earlier;
    bool waits;
  } cases[] = {
      // A lock file renamed into place waits for its directory.
      {rec("mvd", "/w/x", "/w/x.lock"), rec("w", "/w/y"), true},
      {rec("mvd", "/w/x", "/w/x.lock"), rec("w", "/w/sub/z"), true},
      {rec("mvd", "/w/x", "/w/x.lock"), rec("mvd", "/v/z", "/w/q"), true},
      {rec("mvd", "/w/x", "/w/x.lock"), rec("w", "/v/y"), false},
      // A branch update waits for the repository's references and objects only.
      {rec("mvd", "/r/.git/refs/heads/dev", "/r/.git/refs/heads/dev.lock"),
       rec("w", "/r/.git/objects/12/3456"), true},
      {rec("mvd", "/r/.git/refs/heads/dev", "/r/.git/refs/heads/dev.lock"),
       rec("w", "/r/.git/HEAD"), true},
      {rec("mvd", "/r/.git/refs/heads/dev", "/r/.git/refs/heads/dev.lock"),
       rec("w", "/r/.git/packed-refs"), true},
      {rec("mvd", "/r/.git/refs/heads/dev", "/r/.git/refs/heads/dev.lock"),
       rec("w", "/r/src/a.c"), false},
      // Removing a directory waits for everything below it.
      {rec("rd", "/d"), rec("w", "/d/f"), true},
      {rec("rd", "/d"), rec("rm", "/d/e/g"), true},
      {rec("rd", "/d"), rec("w", "/dd/f"), false},
      // A lock file in the root waits for everything.
      {rec("mvd", "/x", "/x.lock"), rec("w", "/a/b"), true},
  };
  for (const auto& c : cases) {
    auto dep = barrierDep(c.barrier);
    ASSERT_TRUE(dep) << c.barrier.From << " -> " << c.barrier.Path;
    EXPECT_EQ(dep(c.earlier), c.waits)
        << c.barrier.Op << " " << c.barrier.Path << " / " << c.earlier.Op << " " << c.earlier.Path;
  }
  // The repository's config waits for nothing; ordinary records are no barriers.
  EXPECT_FALSE(barrierDep(rec("mvd", "/r/.git/config", "/r/.git/config.lock")));
  EXPECT_FALSE(barrierDep(rec("w", "/r/a")));
}

}  // namespace
}  // namespace lv
