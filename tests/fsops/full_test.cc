// A full drive and a full local disk through the node operations: programs see "No space left on
// device", not an I/O error, and nothing is left half made.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/log.h"
#include "tests/fsops/content_gen.h"
#include "tests/fsops/stack.h"
#include "tests/testing/localdrive_suite.h"

namespace lv {
namespace {

using fsopstest::mkdirs;
using fsopstest::randomBytes;
using fsopstest::stack;
using fsopstest::stackOptions;
using fsopstest::statOn;
using testing::Fault;

// A tmpfs of `bytes` over dir while alive.
class smallDisk {
 public:
  smallDisk(const std::string& dir, size_t bytes) : dir_(dir) {
    std::filesystem::create_directories(dir);
    // The result is kept, not raised, because mounting needs privileges the test may lack; callers
    // check ok() and skip. Whatever dir already held is hidden, not deleted, while the tmpfs lies
    // over it.
    ok_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + std::to_string(bytes)).c_str()) == 0;
  }
  ~smallDisk() {
    // MNT_DETACH takes the tmpfs out of the tree even while something still has files open in it,
    // as a running stack may.
    if (ok_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  smallDisk(const smallDisk&) = delete;
  smallDisk& operator=(const smallDisk&) = delete;
  bool ok() const { return ok_; }
  // Counts the direct entries of the directory only; it does not descend.
  size_t files() const {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir_)) n++;
    return n;
  }

 private:
  std::string dir_;
  bool ok_ = false;
};

class FullTest : public testing::LocalDriveSuite<FullTest> {
 public:
  static testing::LocalDriveOptions suiteOptions() { return testing::helperAndMountKeys(); }

 protected:
  void SetUp() override {
    ASSERT_NE(drive, nullptr);
    // The drive is shared by the tests of the suite, so a random directory per test keeps their
    // names apart.
    top = "/t" + randHex(4);
    mkdirs(*drive, {top});
  }
  void TearDown() override { drive->clearFaults(); }
  std::unique_ptr<stack> mount(bool feed = true) {
    stackOptions o;
    o.key = "mount-key";
    o.feed = feed;
    return std::make_unique<stack>(*drive, o);
  }
  // Creates name in dir, writes content and closes it: the first error number.
  static int save(stack& s, uint64_t dir, const std::string& name, const std::string& content) {
    fusebridge::EntryParam e;
    fusebridge::OpenOut o;
    // A failed create leaves no handle behind, so this returns before anything needs a release.
    if (int r = s.raw->create(s.ctx, dir, name, O_WRONLY | O_CREAT, 0644, &e, &o)) return r;
    size_t n = 0;
    int r = s.raw->write(s.ctx, e.ino, o.fh, 0, content.data(), content.size(), &n);
    // Flush and release run even when the write failed, so the handle is given back on every path.
    // An error from the write wins over one from flush, because it happened first.
    const int f = s.raw->flush(s.ctx, e.ino, o.fh);
    s.raw->release(s.ctx, e.ino, o.fh);
    return r ? r : f;
  }

  std::string top;
};

TEST_F(FullTest, AFullDriveIsNoSpaceLeftForEveryChange) {
  auto s = mount(false);
  const uint64_t t = s->walk(top);
  ASSERT_NE(t, 0u);
  struct Case {
    const char* what;
    const char* op;  // the drive operation refused
    std::function<int()> change;
  } cases[] = {
      {"small save", "batch", [&] { return save(*s, t, "small", "u\n"); }},
      {"chunked save", "chunk", [&] { return save(*s, t, "big", randomBytes(200'000)); }},
      {"mkdir", "batch",
       [&] {
         fusebridge::EntryParam e;
         return s->raw->mkdir(s->ctx, t, "dir", 0755, &e);
       }},
      {"symlink", "symlink",
       [&] {
         fusebridge::EntryParam e;
         return s->raw->symlink(s->ctx, t, "target", "link", &e);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case refuses just the operation its change depends on, and the fault is lifted before
    // the next case so that refusals do not mix.
    ASSERT_FALSE(drive->setFault({.op = c.op, .status = 507, .errnoName = "ENOSPC", .count = -1}));
    // For the two saves the refusal may surface at create, write or flush; save returns the first
    // error, so one comparison covers them all.
    EXPECT_EQ(c.change(), ENOSPC);
    ASSERT_FALSE(drive->clearFaults());
  }
  EXPECT_EQ(save(*s, t, "small", "u\n"), 0);  // room again
  EXPECT_EQ(statOn(*drive, top + "/small").Size, 2);
}

TEST_F(FullTest, AFullStageDiskIsNoSpaceLeftAtOpenAndWrite) {
  auto s = mount();
  const uint64_t t = s->walk(top);
  ASSERT_NE(t, 0u);
  // 3 << 20 is 3,145,728 bytes, six times the 524,288 bytes of the small disk below, so a full
  // copy cannot fit. This first save must come before that disk is mounted.
  const std::string big = randomBytes(3 << 20);
  ASSERT_EQ(save(*s, t, "big", big), 0);

  // Declared after the stack, so it is unmounted before the stack is destroyed.
  smallDisk disk((s->dir / "stage").string(), 512 << 10);
  if (!disk.ok()) GTEST_SKIP() << "cannot mount a tmpfs here";
  LogCapture log;

  // Opening for writing copies the file into the stage.
  const uint64_t b = s->walk(top + "/big");
  fusebridge::OpenOut o;
  EXPECT_EQ(s->raw->open(s->ctx, b, O_WRONLY, &o), ENOSPC);
  EXPECT_EQ(log.countContaining("open " + top + "/big: stage: write: No space left on device"), 1);
  // The copy that ran out of room must have been removed, or the partial file would go on using up
  // the stage.
  EXPECT_EQ(disk.files(), 0u);

  // Writing past what memory holds spills into the stage.
  EXPECT_EQ(save(*s, t, "new", big), ENOSPC);
  EXPECT_EQ(disk.files(), 0u);

  // Neither failed attempt may have touched the stored file: the old bytes still read back through
  // the mount, and the drive still reports the old size.
  EXPECT_EQ(s->read(b), big);
  EXPECT_EQ(statOn(*drive, top + "/big").Size, static_cast<int64_t>(big.size()));
}

}  // namespace
}  // namespace lv
