// A real FUSE mount of the in-memory tree, driven through the kernel. Needs /dev/fuse (and root or
// fusermount3); skipped when the device cannot be used.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "fusebridge/mount.h"
#include "tests/fusebridge/memfs.h"

namespace lv::fusebridge {
namespace {

using testing::MemFS;

// Opening the device tests more than its presence: it also fails when permission is missing. A
// non-root user needs the fusermount3 helper too.
bool fuseUsable() {
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return geteuid() == 0 || access("/usr/bin/fusermount3", X_OK) == 0;
}

// A file that cannot be opened also gives "", so compare with non-empty content to prove that a
// read worked.
std::string readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Returns names sorted, with "." and ".." included, so that tests can compare whole listings. A
// directory that cannot be opened gives an empty list, which differs from an empty directory's two
// entries.
std::vector<std::string> list(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) out.push_back(e->d_name);
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// The mountinfo line of a mount point, "" when it is not mounted.
std::string mountinfo(const std::string& dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string id, parent, dev, root, point;
    // The mount point is the fifth field of a mountinfo line, so the four before it are read only
    // to be skipped.
    ls >> id >> parent >> dev >> root >> point;
    if (point == dir) return line;
  }
  return "";
}

// Mounts a fresh MemFS on a temporary directory for each test. Requests run from the kernel
// through srv_, raw_ and tree_ to the nodes of fs_, and each layer uses the one below it. Setup
// therefore builds from the bottom up and teardown goes from the top down.
class MountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fuseUsable()) GTEST_SKIP() << "/dev/fuse is not usable here";
    char tmpl[] = "/tmp/lv-fusebridge-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // The inode number needs 63 bits, so any narrowing to 32 bits on the way to stat would show.
    auto docs = fs_.add(nullptr, "docs", S_IFDIR | 0755, "", 0x7000000000000001ull);
    fs_.add(docs.get(), "hello.txt", S_IFREG | 0644, "hello, world\n");
    fs_.add(nullptr, "locked", S_IFREG | 0, "secret");  // mode 0 stays 0
    tree_ = std::make_unique<InodeTree>(fs_.rootNode());
    // The last two values are the uid and gid that every object should report, chosen to differ
    // from the usual owner of a test process.
    raw_ = std::make_unique<RawFS>(*tree_, RawOptions{0.2, 0.2, 0.2, 4321, 8765});
    // The drive name contains a comma and a real mount option on purpose, to check that it is not
    // split.
    auto s = FuseServer::mount(*raw_, dir_, routeOptions("test,allow_other", false, false));
    ASSERT_TRUE(s.ok()) << s.err().text();
    srv_ = std::move(s.value());
  }
  // Runs after a skipped or failed SetUp as well, when some pointers are still null and dir_ may
  // be empty. The server goes first because it uses the other two, and because rmdir cannot remove
  // a directory that is still a mount point.
  void TearDown() override {
    srv_.reset();
    raw_.reset();
    tree_.reset();
    if (!dir_.empty()) rmdir(dir_.c_str());
  }
  std::string p(const std::string& rel) { return dir_ + "/" + rel; }

  MemFS fs_;
  std::unique_ptr<InodeTree> tree_;
  std::unique_ptr<RawFS> raw_;
  std::unique_ptr<FuseServer> srv_;
  std::string dir_;
};

// One pass through a mount's whole life: options, attributes, reading, writing, renaming, links,
// removal, notifications and unmounting. Later steps use the files that earlier ones made, so
// their order matters.
TEST_F(MountTest, ServesTheTreeThroughTheKernel) {
  std::string info = mountinfo(dir_);
  ASSERT_FALSE(info.empty());
  EXPECT_NE(info.find("fuse.larkvault"), std::string::npos) << info;
  // The comma in the drive name is part of the name, not another mount option.
  EXPECT_NE(info.find("larkvault:test,allow_other"), std::string::npos) << info;
  EXPECT_NE(info.find("nosuid"), std::string::npos) << info;
  EXPECT_NE(info.find("nodev"), std::string::npos) << info;
  EXPECT_NE(info.find("default_permissions"), std::string::npos) << info;
  // In mountinfo " - " ends a variable number of optional fields. Skipping its 3 characters leaves
  // the type, the source and the superblock options.
  std::istringstream tail(info.substr(info.find(" - ") + 3));
  std::string fstype, source, superOpts;
  tail >> fstype >> source >> superOpts;
  EXPECT_EQ(source, "larkvault:test,allow_other");
  // The text allow_other does occur in the source, so the option field has to be checked on its
  // own.
  EXPECT_EQ(superOpts.find("allow_other"), std::string::npos) << superOpts;

  struct stat st;
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, 1u);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 8765u);

  EXPECT_EQ(list(dir_), (std::vector<std::string>{".", "..", "docs", "locked"}));
  ASSERT_EQ(stat(p("docs").c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, 0x7000000000000001ull);
  ASSERT_EQ(lstat(p("locked").c_str(), &st), 0);
  // Compares the whole mode, so permission bits added to a file that has none would fail here.
  EXPECT_EQ(st.st_mode, mode_t{S_IFREG});
  EXPECT_EQ(readFile(p("docs/hello.txt")), "hello, world\n");

  // Write a new file, then read it back through the kernel and from the tree.
  int fd = ::open(p("docs/new.txt").c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0640);
  ASSERT_GE(fd, 0) << strerror(errno);
  ASSERT_EQ(::write(fd, "fresh bytes", 11), 11);
  ASSERT_EQ(::close(fd), 0);
  EXPECT_EQ(readFile(p("docs/new.txt")), "fresh bytes");
  ASSERT_EQ(stat(p("docs/new.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 11);
  // Masks out the bits that were asked for and expects nothing to remain. A mode of 0600 gives 0,
  // whereas 0666 would leave 0026.
  EXPECT_EQ(st.st_mode & 0777 & ~0640u, 0u);  // the umask may only take bits away

  ASSERT_EQ(mkdir(p("docs/sub").c_str(), 0755), 0);
  ASSERT_EQ(rename(p("docs/new.txt").c_str(), p("docs/sub/moved.txt").c_str()), 0);
  EXPECT_EQ(access(p("docs/new.txt").c_str(), F_OK), -1);
  EXPECT_EQ(readFile(p("docs/sub/moved.txt")), "fresh bytes");
  ASSERT_EQ(stat(p("docs/sub/moved.txt").c_str(), &st), 0);
  // Finding the node by its number and asking for its path shows that the bridge's own tree
  // followed the rename, not just the node layer.
  auto moved = tree_->find(st.st_ino);
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->path(), "docs/sub/moved.txt");

  ASSERT_EQ(symlink("../hello.txt", p("docs/sub/ln").c_str()), 0);
  char target[64];
  ssize_t n = readlink(p("docs/sub/ln").c_str(), target, sizeof target);
  ASSERT_EQ(n, 12);
  // readlink adds no terminating zero, so the string is built from the returned length.
  EXPECT_EQ(std::string(target, n), "../hello.txt");
  // The link lies in docs/sub, so ".." leads to docs and the target is docs/hello.txt.
  EXPECT_EQ(readFile(p("docs/sub/ln")), "hello, world\n");

  ASSERT_EQ(truncate(p("docs/sub/moved.txt").c_str(), 5), 0);
  EXPECT_EQ(readFile(p("docs/sub/moved.txt")), "fresh");
  // Both entries must go before the directory, since the node layer refuses to remove one that
  // still has children.
  EXPECT_EQ(unlink(p("docs/sub/moved.txt").c_str()), 0);
  EXPECT_EQ(unlink(p("docs/sub/ln").c_str()), 0);
  EXPECT_EQ(rmdir(p("docs/sub").c_str()), 0);
  EXPECT_EQ(list(p("docs")), (std::vector<std::string>{".", "..", "hello.txt"}));

  struct statvfs sv;
  ASSERT_EQ(statvfs(dir_.c_str(), &sv), 0);
  EXPECT_EQ(sv.f_blocks, 1000u);
  EXPECT_EQ(sv.f_bsize, 4096u);

  EXPECT_TRUE(tree_->hasKernel());
  EXPECT_EQ(tree_->notifyEntry(tree_->walk("docs")->ino(), "hello.txt"), 0);
  EXPECT_EQ(tree_->notifyInode(tree_->walk("docs")->ino()), 0);
  // Telling the kernel about a name it has not cached counts as success.
  EXPECT_EQ(tree_->notifyEntry(1, "never-seen"), 0);

  // A busy mount refuses to go and keeps serving.
  fd = ::open(p("docs/hello.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  Error e = srv_->unmount();
  EXPECT_TRUE(e) << "unmount of a busy mount must fail";
  EXPECT_EQ(e.errnum(), EBUSY) << e.text();
  EXPECT_TRUE(srv_->serving());
  EXPECT_EQ(readFile(p("docs/hello.txt")), "hello, world\n");
  ::close(fd);

  // With the file closed, the same call now succeeds. After wait returns, the server, the mount
  // table and the tree must all show that the mount is gone.
  Error u = srv_->unmount();
  ASSERT_FALSE(u) << u.text();
  srv_->wait();
  EXPECT_FALSE(srv_->serving());
  EXPECT_TRUE(mountinfo(dir_).empty());
  EXPECT_FALSE(tree_->hasKernel());
}

TEST_F(MountTest, WaitReturnsAfterAnOutsideUnmount) {
  // The four entries are ".", "..", "docs" and "locked". The helper closes its directory again, so
  // it does not keep the mount busy.
  ASSERT_EQ(list(dir_).size(), 4u);
  std::string cmd = "fusermount3 -u '" + dir_ + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // Must return by itself, although this server was not asked to unmount.
  srv_->wait();
  EXPECT_FALSE(srv_->serving());
  EXPECT_TRUE(mountinfo(dir_).empty());
}

// The kernel's FUSE control file system, through which a connection can be ended.
bool fusectlMounted() {
  std::ifstream in("/proc/mounts");
  std::string line;
  while (std::getline(in, line)) {
    // The spaces on both sides make this match a whole field, not part of a longer word.
    if (line.find(" fusectl ") != std::string::npos) return true;
  }
  return false;
}

TEST_F(MountTest, DroppingTheServerEndsServingEvenWithFilesOpen) {
  // Without the control file system the server would wait for the file to be closed: a test that
  // only hangs.
  if (!fusectlMounted()) GTEST_SKIP() << "fusectl is not mounted";
  int fd = ::open(p("docs/hello.txt").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  srv_.reset();  // must not wait for the file to be closed
  EXPECT_TRUE(mountinfo(dir_).empty());
  char c;
  // The file is still open here, but its connection has ended, so the read fails instead of
  // waiting for an answer.
  EXPECT_EQ(::read(fd, &c, 1), -1);
  ::close(fd);
}

// The kernel's connection number of the mount at dir, 0 when it cannot be read.
unsigned connectionAt(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return 0;
  return (major(st.st_dev) << 20) | minor(st.st_dev);
}

// A server still busy with a request after its connection ended and its mount went: the kernel
// gives that connection's number to the next mount, of this process or another. Ending its own
// connection must leave that mount alone.
TEST_F(MountTest, EndingItsConnectionLeavesTheMountThatTookItsNumberAlone) {
  if (!fusectlMounted()) GTEST_SKIP() << "fusectl is not mounted";
  const unsigned conn = connectionAt(dir_);
  ASSERT_NE(conn, 0u);
  fs_.lookupGate.hold("held");
  struct opener {
    MemFS& fs;
    ~opener() { fs.lookupGate.open(); }
  } opens{fs_};
  std::thread asker([&] {
    struct stat st;
    ::stat(p("held").c_str(), &st);
  });
  fs_.lookupGate.awaitHeld();
  std::ofstream("/sys/fs/fuse/connections/" + std::to_string(conn) + "/abort") << "1";
  asker.join();
  ASSERT_TRUE(srv_->serving());
  ASSERT_EQ(std::system(("fusermount3 -u '" + dir_ + "'").c_str()), 0);

  // New mounts take the lowest free numbers: one of a few gets ours, unless another process's
  // mount was quicker.
  struct other {
    MemFS fs;
    std::string dir;
    std::unique_ptr<InodeTree> tree;
    std::unique_ptr<RawFS> raw;
    std::unique_ptr<FuseServer> srv;
    ~other() {
      srv.reset();
      raw.reset();
      tree.reset();
      if (dir.empty()) return;
      if (!mountinfo(dir).empty()) ::umount2(dir.c_str(), MNT_DETACH);  // one whose server ended
      rmdir(dir.c_str());
    }
  };
  std::vector<std::unique_ptr<other>> others;
  other* taker = nullptr;
  for (int i = 0; i < 32 && !taker; i++) {
    auto o = std::make_unique<other>();
    char tmpl[] = "/tmp/lv-fusebridge-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    o->dir = tmpl;
    o->tree = std::make_unique<InodeTree>(o->fs.rootNode());
    o->raw = std::make_unique<RawFS>(*o->tree, RawOptions{0.2, 0.2, 0.2, 4321, 8765});
    auto s = FuseServer::mount(*o->raw, o->dir, routeOptions("other", false, false));
    ASSERT_TRUE(s.ok()) << s.err().text();
    o->srv = std::move(s.value());
    if (connectionAt(o->dir) == conn) taker = o.get();
    others.push_back(std::move(o));
  }
  if (!taker) GTEST_SKIP() << "connection " << conn << " went to another process's mount";

  // Gone from its mount point: the server ends its connection.
  EXPECT_FALSE(srv_->unmount());
  EXPECT_EQ(list(taker->dir), (std::vector<std::string>{".", ".."}));
  EXPECT_TRUE(taker->srv->serving());
  fs_.lookupGate.open();
  srv_->wait();
}

}  // namespace
}  // namespace lv::fusebridge
