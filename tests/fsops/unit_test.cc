// The parts of the node layer that need no drive: inode numbers, attributes, the link policy and
// the usage cache.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>

#include "base/log.h"
#include "drive/api_err.h"
#include "fsops/nodefs.h"
#include "fsops/usage.h"

namespace lv {
namespace {

// Checks the pure rules of the node layer and the timing of the usage cache, with no drive behind
// them. linkInside and fileType are called directly; ino, fill and view run on a nodeFS built with
// empty dependencies, so these tests must keep to calls that need none. The usage cache fetches in
// the background through a lambda that counts its calls, so the tests call idle() before they read
// a count or expect a fetched value.
TEST(LinkInside, JudgesTheTargetTextAlone) {
  // What counts is how deep the link lies. From "/a/l" one ".." reaches the root and a second
  // leaves it; from "/a/b/l" two are fine, and "." and empty parts change nothing. A ".." after a
  // name is refused, as in "d/../x", because d could itself be a link and the text does not tell
  // where it leads.
  struct Case {
    const char* link;
    const char* target;
    bool inside;
  } cases[] = {
      {"/a/l", "../x", true},     {"/a/l", "../../x", false}, {"/a/l", "/etc/x", false},
      {"/a/l", "d/../x", false},  {"/a/l", "", false},        {"/l", "x", true},
      {"/l", "../x", false},      {"/a/b/l", "../../x", true}, {"/a/b/l", "./.././/../y", true},
      {"/a/l", "x/y/z", true},    {"/a/l", "..", true},       {"/a/l", "x/..", false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(linkInside(c.link, c.target), c.inside) << c.link << " -> " << c.target;
  }
  // The length is given so that the string keeps its zero byte; without it the target would be
  // "x", which is inside.
  EXPECT_FALSE(linkInside("/a/l", std::string("x\0y", 3)));
}

TEST(FileType, FromKind) {
  EXPECT_EQ(fileType("d"), S_IFDIR);
  EXPECT_EQ(fileType("l"), S_IFLNK);
  EXPECT_EQ(fileType("p"), S_IFIFO);
  EXPECT_EQ(fileType("s"), S_IFSOCK);
  EXPECT_EQ(fileType("c"), S_IFCHR);
  EXPECT_EQ(fileType("b"), S_IFBLK);
  EXPECT_EQ(fileType("f"), S_IFREG);
  EXPECT_EQ(fileType("zz"), S_IFREG);
  EXPECT_EQ(fileType(""), S_IFREG);
}

class NodeFSTest : public ::testing::Test {
 protected:
  // The dependencies are all empty. The two ids are picked up again in the checks of fill.
  std::unique_ptr<nodeFS> fs(bool allLinks = false) {
    nodeOptions o;
    o.uid = 501;
    o.gid = 20;
    o.allLinks = allLinks;
    return std::make_unique<nodeFS>(nodeDeps{}, o);
  }
};

// An entry with an id has inode id + 1, so 41 gives 42, and 1 is left for the root with its id 0.
// An alias set for the id goes before that, and a temporary number is used when there is no id.
TEST_F(NodeFSTest, InodeNumbersFollowIdsAliasesAndTemporaryNumbers) {
  auto f = fs();
  Meta m;
  EXPECT_EQ(f->ino(m), 1u);  // the root's synthetic entry
  m.ID = 41;
  EXPECT_EQ(f->ino(m), 42u);
  const uint64_t tmp = nodeFS::tmpIno();
  // Temporary numbers have the bit kTmpInoBit set and no higher one, which keeps them apart from
  // id + 1 for ids below that bit.
  EXPECT_GE(tmp, kTmpInoBit);
  EXPECT_LT(tmp, kTmpInoBit << 1);
  Meta local;
  local.tmpIno = tmp;
  EXPECT_EQ(f->ino(local), tmp);
  f->setAlias(41, tmp);  // the local entry was saved and got id 41
  EXPECT_EQ(f->ino(m), tmp);
  m.tmpIno = 77;  // a temporary number only counts without an id
  EXPECT_EQ(f->ino(m), tmp);
  EXPECT_NE(nodeFS::tmpIno(), nodeFS::tmpIno());
}

TEST_F(NodeFSTest, FillTurnsEntriesIntoAttributes) {
  auto f = fs();
  Meta file;
  file.ID = 9;
  file.Kind = "f";
  file.Mode = 0640;
  // Blocks are 512 bytes and rounded up: 1024 bytes would fill 2, so 1025 need 3.
  file.Size = 1025;
  // Times are in milliseconds: 1500 becomes 1 s and 500,000,000 ns. Atime is not set here, and the
  // access time then follows Mtime.
  file.Mtime = 1500;
  file.Ctime = 1000;  // below Mtime: the modification time wins
  auto a = f->fill(file);
  EXPECT_EQ(a.ino, 10u);
  EXPECT_EQ(a.mode, S_IFREG | 0640u);
  EXPECT_EQ(a.size, 1025u);
  EXPECT_EQ(a.blocks, 3u);
  EXPECT_EQ(a.blksize, 4096u);
  EXPECT_EQ(a.nlink, 1u);
  EXPECT_EQ(a.mtime.tv_sec, 1);
  EXPECT_EQ(a.mtime.tv_nsec, 500'000'000);
  EXPECT_EQ(a.atime.tv_sec, 1);
  EXPECT_EQ(a.atime.tv_nsec, 500'000'000);
  EXPECT_EQ(a.ctime.tv_sec, 1);
  EXPECT_EQ(a.ctime.tv_nsec, 500'000'000);
  EXPECT_EQ(a.uid, 501u);
  EXPECT_EQ(a.gid, 20u);

  file.Atime = 2000;
  file.Ctime = 3001;
  // An entry that is gone but still known reports no links.
  file.gone = true;
  file.Mode = 0;
  a = f->fill(file);
  EXPECT_EQ(a.atime.tv_sec, 2);
  EXPECT_EQ(a.ctime.tv_sec, 3);
  EXPECT_EQ(a.ctime.tv_nsec, 1'000'000);
  EXPECT_EQ(a.nlink, 0u);
  EXPECT_EQ(a.mode, unsigned(S_IFREG));  // zero permission bits stay zero

  Meta dir;
  dir.ID = 3;
  dir.Kind = "d";
  dir.Mode = 0755;
  dir.Size = 100;
  a = f->fill(dir);
  EXPECT_EQ(a.mode, S_IFDIR | 0755u);
  EXPECT_EQ(a.nlink, 2u);
  EXPECT_EQ(a.size, 4096u);
  EXPECT_EQ(a.blocks, 1u);  // from Size, not from the reported 4096

  Meta dev;
  dev.ID = 5;
  dev.Kind = "c";
  // For a device, Size carries the device number: 0x0102 is 258 and shows up in rdev, while size
  // and blocks are 0.
  dev.Size = 0x0102;
  a = f->fill(dev);
  EXPECT_EQ(a.mode & S_IFMT, unsigned(S_IFCHR));
  EXPECT_EQ(a.rdev, 258u);
  EXPECT_EQ(a.size, 0u);
  EXPECT_EQ(a.blocks, 0u);

  Meta odd;
  odd.ID = 6;
  odd.Kind = "x";
  // 017777 has one bit above the 12 permission bits. It has to be cut off, or it would mix with
  // the file type.
  odd.Mode = 017777;  // only the low 12 bits count
  EXPECT_EQ(f->fill(odd).mode, S_IFREG | 07777u);
}

// The fixed id 12 makes the inode 13 in the checks below. Unless own is set, the link counts as
// made with another key.
MetaPtr link(const std::string& path, const std::string& target, bool own = false) {
  auto m = std::make_shared<Meta>();
  m->ID = 12;
  m->Path = path;
  m->Kind = "l";
  m->Mode = 0777;
  m->Data = target;
  m->Own = own;
  return m;
}

TEST_F(NodeFSTest, LinkPolicyShowsLinksLeavingTheDriveAsFilesAndLogsOnce) {
  auto f = fs();
  LogCapture logs;
  auto in = f->view("/a/l", link("/a/l", "../x"));
  ASSERT_EQ(in.err, 0);
  EXPECT_EQ(in.m->Kind, "l");

  // The same link seen three times is shown as a file each time but logged once. Its size is that
  // of the target text, 6 for "/etc/x".
  for (int i = 0; i < 3; i++) {
    auto out = f->view("/a/l", link("/a/l", "/etc/x"));
    ASSERT_EQ(out.err, 0);
    EXPECT_EQ(out.m->Kind, "f");
    EXPECT_EQ(out.m->Mode, 0444u);
    EXPECT_EQ(out.m->Size, 6);
    EXPECT_EQ(out.m->Data, "/etc/x");
    EXPECT_TRUE(out.m->linkFile);
    EXPECT_EQ(f->ino(*out.m), 13u);  // the same inode as the link
  }
  EXPECT_EQ(logs.count("link /a/l -> \"/etc/x\" points outside the drive and was made with "
                       "another key; shown as a read-only file (-symlinks=all shows it as a link)"),
            1);
  f->view("/a/l", link("/a/l", "../../x"));  // another target: logged again
  EXPECT_EQ(logs.countContaining("points outside the drive"), 2);

  EXPECT_EQ(f->view("/a/l", link("/a/l", "/etc/x", true)).m->Kind, "l");  // made with our key
  auto all = fs(true);
  EXPECT_EQ(all->view("/a/l", link("/a/l", "/etc/x")).m->Kind, "l");

  Meta file;
  file.Kind = "f";
  auto same = std::make_shared<const Meta>(file);
  // Compares pointers: the very same object comes back, not a copy.
  EXPECT_EQ(f->view("/f", same).m, same);  // other kinds pass unchanged
}

TEST(UsageCache, FetchesInTheBackgroundAtMostOncePerInterval) {
  std::atomic<int> calls{0};
  usageCache u(std::chrono::hours(1));
  auto ok = [&]() -> Result<Usage> {
    calls++;
    return Usage{8192, 16384};
  };
  // The first get finds nothing stored and starts a fetch; the second, within the hour, answers
  // from the stored values.
  usageAns a = u.get(ok);
  EXPECT_FALSE(a.have);  // never waits for the fetch
  u.idle();
  a = u.get(ok);
  // Waits again so that a second fetch, if one had been started, would be seen in calls.
  u.idle();
  EXPECT_TRUE(a.have);
  EXPECT_EQ(a.used, 8192u);
  EXPECT_EQ(a.limit, 16384u);
  EXPECT_EQ(calls.load(), 1);
}

TEST(UsageCache, ErrorsKeepValuesAndRefusalsStopAsking) {
  struct Case {
    Error err;
    bool denied;
  } cases[] = {
      {refusal(404, ""), true},
      {refusal(403, ""), true},
      {refusal(500, ""), false},
      {Error::msg("connection refused"), false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.err.text());
    std::atomic<int> calls{0};
    // With an interval of zero every get is due, so the number of calls depends on the refusal
    // alone.
    usageCache u(std::chrono::nanoseconds(0));  // always due
    u.get([&]() -> Result<Usage> { calls++; return Usage{1, 2}; });
    u.idle();
    u.get([&]() -> Result<Usage> { calls++; return c.err; });
    u.idle();
    // Returns the values of the first fetch although the second failed. After a 403 or 404 no
    // further fetch starts, so calls stays at 2; after other errors this get asks again and makes
    // it 3.
    usageAns a = u.get([&]() -> Result<Usage> { calls++; return c.err; });
    u.idle();
    EXPECT_TRUE(a.have);
    EXPECT_EQ(a.limit, 2u);
    EXPECT_EQ(u.deniedForGood(), c.denied);
    EXPECT_EQ(calls.load(), c.denied ? 2 : 3);
  }
}

}  // namespace
}  // namespace lv
