// The mount table as the kernel writes it, and what clearStaleMount does with each kind of mount
// on the directory. The mounts need root; they are skipped without it.
#include "platform/linux/stale_mount.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/rand.h"
#include "platform/linux/tables.h"

namespace lv {
namespace {

TEST(MountInfo, ParsesPointsAndTypesWithEscapes) {
  const std::string text =
      "22 1 0:21 / /proc rw,nosuid shared:12 - proc proc rw\n"
      "97 29 0:52 / /tmp/a\\040b rw,nosuid,nodev,relatime shared:51 master:1 - fuse.larkvault "
      "larkvault:main rw,user_id=0,group_id=0\n"
      "98 29 0:53 / /tmp/back\\134slash rw - tmpfs tmpfs rw\n"
      "garbage\n"
      "99 29 0:54 / /tmp/no-separator rw tmpfs tmpfs rw\n";
  auto got = platform::linuxos::parseMountinfo(text);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].on, "/proc");
  EXPECT_EQ(got[0].fstype, "proc");
  EXPECT_EQ(got[1].on, "/tmp/a b");
  EXPECT_EQ(got[1].fstype, "fuse.larkvault");
  EXPECT_EQ(got[2].on, "/tmp/back\\slash");
}

TEST(StaleMount, NothingMountedOrAnotherFileSystem) {
  const auto dir = std::filesystem::temp_directory_path() / ("lv-stale-" + randHex(4));
  std::filesystem::create_directories(dir / "mnt");
  const std::string mnt = (dir / "mnt").string();
  // Also through a path that is not the kernel's own spelling of it.
  for (const std::string& d : {mnt, mnt + "/", (dir / "mnt" / ".." / "mnt").string()}) {
    auto r = clearStaleMount(d, "fuse.larkvault");
    ASSERT_TRUE(r.ok()) << r.err().text();
    EXPECT_EQ(*r, staleResult::none);
  }
  if (geteuid() == 0 && ::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=1m") == 0) {
    auto r = clearStaleMount(mnt + "/", "fuse.larkvault");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.err().text(), "mount point " + mnt + "/ already holds a tmpfs file system");
    ::umount2(mnt.c_str(), 0);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace lv
