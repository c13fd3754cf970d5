// The scheduler alone: what one pass starts, what waits for what, and when a pass must run again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "journal/sched.h"

namespace lv {
namespace {

struct fixture {
  scheduler s;
  int64_t seq = 0;
  int64_t now = 1'000'000;

  // A record filed now; saves dated long ago, so that they do not linger.
  jrecPtr file(std::string op, std::string path, std::string from = "", bool bar = false) {
    auto r = std::make_shared<jrec>();
    r->Seq = ++seq;
    r->Op = std::move(op);
    r->Path = std::move(path);
    r->From = std::move(from);
    r->Bar = bar;
    r->At = 0;
    r->replay = true;  // never promoted at filing: only the ordinary pass starts it
    s.file(r, now);
    s.promoteNew(r, now);
    return r;
  }
  // "op path" of what one pass starts.
  std::vector<std::string> pass(int64_t* next = nullptr) {
    std::vector<std::string> out;
    int64_t n = s.pass(now, [&](const jrecPtr& r) { out.push_back(r->Op + " " + r->Path); });
    if (next) *next = n;
    return out;
  }
  using v = std::vector<std::string>;
};

TEST(Scheduler, WhatWaitsGoesOnceWhatItWaitsForHasEnded) {
  fixture f;
  auto md = f.file("md", "/d");
  f.file("w", "/d/f");
  auto first = f.file("w", "/a");
  f.file("w", "/a");
  EXPECT_EQ(f.pass(), (fixture::v{"md /d", "w /a"}));
  EXPECT_EQ(f.pass(), fixture::v{});  // nothing ended, nothing more goes
  f.s.released(*md);
  f.s.end(md, kFinished);
  EXPECT_EQ(f.pass(), fixture::v{"w /d/f"});
  f.s.released(*first);
  f.s.end(first, kFinished);
  EXPECT_EQ(f.pass(), fixture::v{"w /a"});
  EXPECT_EQ(f.s.count(), 2);
  EXPECT_EQ(f.s.inFlight(), 2u);
}

TEST(Scheduler, ABarrierWaitsForWhatItDependsOn) {
  fixture f;
  auto ref = f.file("w", "/r/.git/refs/heads/main");
  f.file("mvd", "/r/.git/HEAD", "/r/.git/HEAD.lock", true);
  auto pass = f.pass();
  ASSERT_EQ(pass.size(), 1u) << "the barrier went with what it waits for";
  EXPECT_EQ(pass[0], "w /r/.git/refs/heads/main");
  f.s.released(*ref);
  f.s.end(ref, kFinished);
  EXPECT_EQ(f.pass(), fixture::v{"mvd /r/.git/HEAD"});
}

TEST(Scheduler, AMovedSaveIsJudgedByItsNewDirectories) {
  fixture f;
  f.file("md", "/x");
  auto save = f.file("w", "/x/s");
  EXPECT_EQ(f.pass(), fixture::v{"md /x"});
  save->Path = "/y/s";
  ASSERT_TRUE(f.s.moveAlone(save, "/x/s"));
  EXPECT_EQ(f.pass(), fixture::v{"w /y/s"});
}

TEST(Scheduler, APassSaysWhenTheClockLetsARecordGo) {
  fixture f;
  auto r = f.file("w", "/late");
  r->At = f.now;  // it lingers now
  int64_t next = 0;
  EXPECT_EQ(f.pass(&next), fixture::v{});
  EXPECT_EQ(next, f.now + r->linger);
  f.now = next;
  EXPECT_EQ(f.pass(&next), fixture::v{"w /late"});
  EXPECT_EQ(next, INT64_MAX);
  f.s.holdUntil(false, f.now + 5'000);
  EXPECT_EQ(f.s.pass(f.now, [](const jrecPtr&) {}), f.now + 5'000);
}

}  // namespace
}  // namespace lv
