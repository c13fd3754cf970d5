// Names through the node operations against the local drive service: every operation that makes a
// name refuses the ones the drive cannot hold, at once and without leaving anything behind, and
// takes those at the limits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "metadata/paths.h"
#include "tests/fsops/stack.h"
#include "tests/testing/localdrive_suite.h"

namespace lv {
namespace {

using fsopstest::mkdirs;
using fsopstest::saveFile;
using fsopstest::stack;
using fsopstest::stackOptions;
using fsopstest::statOn;

// Calls the raw node operations directly, with no kernel in between, so names such as "a/b" and
// "..", which a kernel would split or resolve itself, arrive as they are. Results are checked
// twice: in the stack's own listing and on the drive through onDrive() and statOn().
class NamesTest : public testing::LocalDriveSuite<NamesTest> {
 public:
  static testing::LocalDriveOptions suiteOptions() { return testing::helperAndMountKeys(); }

 protected:
  void SetUp() override {
    ASSERT_NE(drive, nullptr);
    top = "/t" + randHex(4);
    mkdirs(*drive, {top});
  }
  void TearDown() override { drive->clearFaults(); }
  // Every call builds a new stack on the same drive, so a second one in a test starts without what
  // the first has cached.
  std::unique_ptr<stack> mount(stackOptions o = {}) {
    o.key = "mount-key";
    return std::make_unique<stack>(*drive, o);
  }
  // The names the drive lists in dir.
  std::vector<std::string> onDrive(const std::string& dir) {
    auto a = drive->op("GET", "list", {{"path", dir}});
    std::vector<std::string> out;
    const auto j = a.json();
    // A failed listing becomes one entry such as "<404>", which equals no expected list and puts
    // the status in the failure message.
    if (!j.contains("entries")) return {"<" + std::to_string(a.status) + ">"};
    for (auto& e : j["entries"]) out.push_back(baseName(e["path"].get<std::string>()));
    std::sort(out.begin(), out.end());
    return out;
  }

  // Each operation that makes the name `name` in directory dir; the error number it answered.
  struct maker {
    const char* op;
    std::function<int(stack&, uint64_t dir, const std::string& name)> make;
  };
  // The rename maker needs a file "src" in the directory and moves it away when it succeeds. It
  // comes last, and a caller that goes on using src has to put it back.
  static std::vector<maker> makers() {
    return {
        {"create",
         [](stack& s, uint64_t d, const std::string& n) {
           fusebridge::EntryParam e;
           fusebridge::OpenOut o;
           int r = s.raw->create(s.ctx, d, n, O_WRONLY | O_CREAT, 0644, &e, &o);
           // A refused create has opened no handle, so there is nothing to flush or release.
           if (r) return r;
           size_t w = 0;
           s.raw->write(s.ctx, e.ino, o.fh, 0, "u\n", 2, &w);
           // The flush result is the answer, since that is where a failure to store the data
           // shows, as close does for a program. The handle is released whatever the flush
           // returned.
           r = s.raw->flush(s.ctx, e.ino, o.fh);
           s.raw->release(s.ctx, e.ino, o.fh);
           return r;
         }},
        {"mkdir",
         [](stack& s, uint64_t d, const std::string& n) {
           fusebridge::EntryParam e;
           int r = s.raw->mkdir(s.ctx, d, n, 0755, &e);
           // Finishes pending directory batches, so that the caller's look at the drive finds the
           // outcome settled.
           s.batcher->drainDirs();
           return r;
         }},
        {"mknod",
         [](stack& s, uint64_t d, const std::string& n) {
           fusebridge::EntryParam e;
           // A FIFO is used because device nodes need the allowDev option and regular files are
           // refused by mknod, as NodeTest shows.
           return s.raw->mknod(s.ctx, d, n, S_IFIFO | 0600, 0, &e);
         }},
        {"symlink",
         [](stack& s, uint64_t d, const std::string& n) {
           fusebridge::EntryParam e;
           return s.raw->symlink(s.ctx, d, "target", n, &e);
         }},
        {"rename",
         [](stack& s, uint64_t d, const std::string& n) {
           return s.raw->rename(s.ctx, d, "src", d, n, 0);
         }},
    };
  }

  std::string top;
};

TEST_F(NamesTest, NamesTheDriveCannotHoldAreRefusedByEveryOperationAndLeaveNothing) {
  saveFile(*drive, top + "/src", "source\n");
  auto s = mount();
  const uint64_t t = s->walk(top);
  ASSERT_NE(t, 0u);
  // The first five are invalid UTF-8 or too long in different ways: bytes that never occur in
  // UTF-8, an overlong encoding of a slash, an encoded surrogate, a three-byte sequence cut after
  // two, and a name one byte past 255.
  struct bad {
    std::string name;
    int want;
  } names[] = {
      {"\xff\xfe", EILSEQ},         {"a\xc0\xaf", EILSEQ},          {"\xed\xa0\x80", EILSEQ},
      {"x\xe6\x97", EILSEQ},        {std::string(256, 'n'), ENAMETOOLONG},
      {std::string(1024, 'n'), ENAMETOOLONG},
      {"..", EINVAL},               {"a/b", EINVAL},
  };
  for (const auto& m : makers()) {
    for (const auto& b : names) {
      SCOPED_TRACE(std::string(m.op) + " " + b.name.substr(0, 16));
      EXPECT_EQ(m.make(*s, t, b.name), b.want);
      fusebridge::EntryParam e;
      const int look = s->raw->lookup(s->ctx, t, b.name, &e);
      // Looking up a name that is not UTF-8 says ENOENT, since no such entry can exist. The other
      // bad names get the same number from lookup as from the operations that make names.
      EXPECT_EQ(look, b.want == EILSEQ ? ENOENT : b.want);
      // Checked after every attempt, so a leftover is reported with the operation and name that
      // caused it. It also shows that a refused rename kept its source.
      EXPECT_EQ(s->names(t), std::vector<std::string>{"src"});
    }
  }
  EXPECT_EQ(onDrive(top), std::vector<std::string>{"src"});
  EXPECT_EQ(s->read(s->walk(top + "/src")), "source\n");

  // Still serving after all of it.
  fusebridge::EntryParam e;
  EXPECT_EQ(s->raw->mkdir(s->ctx, t, "after", 0755, &e), 0);
  s->batcher->drainDirs();
  EXPECT_EQ(statOn(*drive, top + "/after").Kind, "d");
}

TEST_F(NamesTest, NamesUpTo255BytesAndPathsUpTo4096BytesAreTakenAndNoLonger) {
  // 16 directories of 250 bytes below top leave room for a name of about 70 bytes.
  std::vector<std::string> chain;
  std::string deep = top;
  for (int i = 0; i < 16; i++) {
    deep += "/" + std::string(249, 'a' + i) + std::to_string(i % 10);
    chain.push_back(deep);
  }
  // Each level adds 251 bytes, 4016 for all sixteen, so room is 79 less the length of top. The 1
  // is the slash before the last name.
  const size_t room = 4096 - deep.size() - 1;
  ASSERT_GT(room, 10u);
  mkdirs(*drive, chain);
  saveFile(*drive, deep + "/src", "source\n");
  // The rename maker runs in both directories, so each needs a src of its own.
  saveFile(*drive, top + "/src", "top source\n");
  auto s = mount();
  const uint64_t d = s->walk(deep);
  ASSERT_NE(d, 0u);
  const uint64_t t = s->walk(top);
  int i = 0;
  for (const auto& m : makers()) {
    SCOPED_TRACE(m.op);
    const std::string tag = std::to_string(i++);
    const std::string fits = tag + std::string(room - tag.size(), 'f');  // a path of 4096 bytes
    const std::string over = tag + std::string(room + 1 - tag.size(), 'o');
    // The overlong name is tried first: a rename that is refused leaves src there for the one that
    // fits.
    EXPECT_EQ(m.make(*s, d, over), ENAMETOOLONG);
    EXPECT_EQ(m.make(*s, d, fits), 0);
    // statOn gives ID 0 when there is nothing at the path.
    EXPECT_NE(statOn(*drive, deep + "/" + fits).ID, 0);
    if (std::string(m.op) == "rename") {  // put the source back
      // Needed for the count after the loop. The src in top is not put back, because rename is the
      // last maker and nothing there uses it again.
      ASSERT_EQ(s->raw->rename(s->ctx, d, fits, d, "src", 0), 0);
    }
    // A name of 255 bytes is a name; one of 256 is not.
    const std::string n255 = tag + std::string(255 - tag.size(), 'n');
    EXPECT_EQ(m.make(*s, t, n255 + "n"), ENAMETOOLONG);
    EXPECT_EQ(m.make(*s, t, n255), 0);
    EXPECT_NE(statOn(*drive, top + "/" + n255).ID, 0);
  }
  auto local = s->names(d);
  EXPECT_EQ(local.size(), 5u);  // four made there, the source put back
  // The names listed locally have to respect the limit as well, not only the answers of the
  // operations.
  for (const auto& n : local) EXPECT_LE(deep.size() + 1 + n.size(), 4096u) << n.size();
}

TEST_F(NamesTest, ADirectoryIsNotRenamedSoThatAPathBelowItGrowsPast4096Bytes) {
  std::vector<std::string> chain = {top + "/d"};
  std::string deep = chain[0];
  for (int i = 0; i < 16; i++) {
    deep += "/" + std::string(250, 'a' + i);
    chain.push_back(deep);
  }
  mkdirs(*drive, chain);
  // Fills the path to exactly 4096 bytes, so one more byte in any directory above it is too many:
  // renaming "d" to "dd" would make it 4097.
  const std::string file = deep + "/" + std::string(4096 - deep.size() - 1, 'f');
  ASSERT_EQ(file.size(), 4096u);
  saveFile(*drive, file, "deep\n");
  auto s = mount();
  ASSERT_NE(s->walk(file), 0u);  // the listings down to it are cached
  const uint64_t t = s->walk(top);
  EXPECT_EQ(s->raw->rename(s->ctx, t, "d", t, "dd", 0), ENAMETOOLONG);
  // The refused rename left the file at its old path with the five bytes of "deep\n".
  EXPECT_EQ(statOn(*drive, file).Size, 5);
  ASSERT_EQ(s->raw->rename(s->ctx, t, "d", t, "e", 0), 0);  // as long: fits
  // Cuts off top and "/d", two bytes after top, and puts "/e" in their place; the rest of the path
  // is unchanged.
  const std::string moved = top + "/e" + file.substr(top.size() + 2);
  EXPECT_EQ(s->read(s->walk(moved)), "deep\n");
}

TEST_F(NamesTest, LinkTargetsAreBytesUpTo4096) {
  auto s = mount();
  const uint64_t t = s->walk(top);
  fusebridge::EntryParam e;
  // Not valid UTF-8, which is refused in a name but has to survive in a target byte for byte.
  const std::string odd = "../\xff\xfe/x";
  ASSERT_EQ(s->raw->symlink(s->ctx, t, odd, "odd", &e), 0);
  // A full 4096 bytes can be tested only at this level: through a system call PATH_MAX includes
  // the terminating NUL, so the kernel takes at most 4095.
  const std::string longest(4096, 't');
  ASSERT_EQ(s->raw->symlink(s->ctx, t, longest, "long", &e), 0);
  EXPECT_EQ(s->raw->symlink(s->ctx, t, longest + "t", "longer", &e), ENAMETOOLONG);
  // ENOENT, not merely an error from symlink, shows that no entry was made for the refused target.
  EXPECT_EQ(s->raw->lookup(s->ctx, t, "longer", &e), ENOENT);

  // A mount that reads them back from the drive.
  auto again = mount();
  std::string got;
  ASSERT_EQ(again->raw->readlink(again->ctx, again->walk(top + "/odd"), &got), 0);
  EXPECT_EQ(got, odd);
  ASSERT_EQ(again->raw->readlink(again->ctx, again->walk(top + "/long"), &got), 0);
  EXPECT_EQ(got, longest);
}

}  // namespace
}  // namespace lv
