/*
 * Exercises the file helpers on real files: bounded reads, the ways of writing a whole file,
 * staged replacement, and positioned reads and writes on a raw descriptor. The fixture makes a new
 * temporary directory before a test and removes it afterwards, so the tests can reuse short names
 * such as "f". Failures are mostly told apart by errno, and after a refused write the old contents
 * are read back to show they survived.
 */
#include "base/fileio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace lv {
namespace {

namespace fs = std::filesystem;

class FileIO : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array, not a pointer
    // to a literal.
    char t[] = "/tmp/lv-fileio-XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    dir = t;
  }
  void TearDown() override { fs::remove_all(dir); }

  std::string at(const std::string& name) const { return dir + "/" + name; }
  std::string contents(const std::string& name) const {
    auto r = readFile(at(name));
    EXPECT_TRUE(r.ok()) << r.err().text();
    return r.ok() ? *r : "";
  }
  mode_t modeOf(const std::string& name) const {
    struct stat st{};
    EXPECT_EQ(::stat(at(name).c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  std::string dir;
};

TEST_F(FileIO, ReadsWholeFilesAndStopsOrFailsAtTheLimit) {
  // Larger than one read, so the loop has to go on.
  std::string big(200'000, 'x');
  // One odd byte shows up blocks that are lost or out of order. At index 123,456 it is also the
  // last byte of the 123,457-byte head read below.
  big[123'456] = 'y';
  ASSERT_TRUE(writeFile(at("big"), big).ok());
  EXPECT_EQ(contents("big"), big);

  EXPECT_TRUE(readFile(at("big"), big.size()).ok());
  // A limit equal to the size passes; one byte less is an error, not a shortened result.
  auto over = readFile(at("big"), big.size() - 1);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.err().errnum(), EFBIG);

  auto head = readHead(at("big"), 123'457);
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(*head, big.substr(0, 123'457));

  auto missing = readFile(at("none"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.err().errnum(), ENOENT);
  EXPECT_EQ(missing.err().text().find("open " + at("none") + ": "), 0u);
}

TEST_F(FileIO, EachWayOfWritingLeavesTheFileItPromises) {
  // This mask would cut 0644 and 0640 down to 0600, so the mode check below passes only if the
  // requested mode is set in spite of it.
  const mode_t oldMask = ::umask(0077);
  struct tc {
    const char* what;
    writeHow how;
    bool existing;  // the file is there before
    bool ok;
  };
  for (const tc& c : std::initializer_list<tc>{
           {"in place, new", {}, false, true},
           {"in place, over a file", {.mode = 0644}, true, true},
           {"fresh, new", {.way = fileWrite::fresh, .durable = true}, false, true},
           {"fresh, over a file", {.way = fileWrite::fresh}, true, false},
           {"replace, new", {.way = fileWrite::replace, .mode = 0640}, false, true},
           {"replace, over a file", {.way = fileWrite::replace, .durable = true}, true, true},
       }) {
    SCOPED_TRACE(c.what);
    fs::remove(at("f"));
    if (c.existing) {
      ASSERT_TRUE(writeFile(at("f"), "old contents").ok());
    }
    Error e = writeFile(at("f"), "new", c.how);
    EXPECT_EQ(e.ok(), c.ok) << e.text();
    EXPECT_EQ(contents("f"), c.ok ? "new" : "old contents");
    if (c.ok) {
      EXPECT_EQ(modeOf("f"), c.how.mode);
    } else {
      EXPECT_EQ(e.errnum(), EEXIST);
    }
    EXPECT_FALSE(fs::exists(at("f.tmp")));
  }
  ::umask(oldMask);
}

TEST_F(FileIO, NeitherFreshNorReplaceWritesThroughALink) {
  ASSERT_TRUE(writeFile(at("target"), "kept").ok());
  ASSERT_EQ(::symlink(at("target").c_str(), at("link").c_str()), 0);
  EXPECT_FALSE(writeFile(at("link"), "x", {.way = fileWrite::fresh}).ok());
  // A replacement is built under the name f.tmp, so a link waiting there must make it fail, not
  // lead it to the target.
  ASSERT_EQ(::symlink(at("target").c_str(), at("f.tmp").c_str()), 0);
  EXPECT_FALSE(writeFile(at("f"), "x", {.way = fileWrite::replace}).ok());
  EXPECT_EQ(contents("target"), "kept");
}

TEST_F(FileIO, AReplacementLeftUncommittedChangesNothing) {
  ASSERT_TRUE(writeFile(at("f"), "old").ok());
  {
    // Leaving this scope without a commit drops the replacement and its temporary file.
    auto r = fileReplacement::open(at("f"));
    ASSERT_TRUE(r.ok()) << r.err().text();
    ASSERT_TRUE(r->write("half of the new").ok());
  }
  EXPECT_EQ(contents("f"), "old");
  EXPECT_FALSE(fs::exists(at("f.tmp")));

  auto r = fileReplacement::open(at("f"));
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->write("new, ").ok());
  ASSERT_TRUE(r->write("in two pieces").ok());
  ASSERT_TRUE(r->commit(true).ok());
  EXPECT_EQ(contents("f"), "new, in two pieces");
  EXPECT_FALSE(r->write("more").ok());

  auto nowhere = writeFile(at("no/such/dir/f"), "x", {.way = fileWrite::replace});
  EXPECT_EQ(nowhere.errnum(), ENOENT);
}

TEST_F(FileIO, PositionedLoopsMoveEveryByteAndReportTheEnd) {
  int fd = ::open(at("p").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Written back to front: "world" at 6, then the six bytes of "hello " at 0, which only offsets
  // can put right.
  ASSERT_TRUE(pwriteAll(fd, "world", 6).ok());
  ASSERT_TRUE(pwriteAll(fd, "hello ", 0).ok());
  std::string buf(8, '\0');
  // The file has 11 bytes, so 8 from offset 3 fill the buffer exactly; from offset 6 only 5
  // remain.
  readCount r = preadFull(fd, buf, 3);
  EXPECT_TRUE(r.err.ok());
  EXPECT_EQ(buf.substr(0, r.n), "lo world");
  r = preadFull(fd, buf, 6);
  EXPECT_TRUE(r.err.ok());  // the end of the file is not an error, only a short count
  EXPECT_EQ(buf.substr(0, r.n), "world");
  ::close(fd);

  r = preadFull(fd, buf, 0, "closed");
  EXPECT_EQ(r.err.errnum(), EBADF);
  EXPECT_EQ(r.err.text().find("read closed: "), 0u);
  EXPECT_EQ(writeAll(fd, "x", "closed").errnum(), EBADF);
}

}  // namespace
}  // namespace lv
