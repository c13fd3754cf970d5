// The adapter on its own over the node layer and the local drive service: kept handles, their
// idle release, read handles per version, releases on rename, the permission mask.
#include <fcntl.h>
#include <sys/stat.h>

#include <thread>

#include "base/log.h"
#include "nfs/frontend/nfs_fs.h"
#include "tests/fsops/stack.h"
#include "tests/testing/localdrive_suite.h"

namespace lv::nfsfetest {
namespace {

using namespace std::chrono_literals;
using fsopstest::waitFor;

// Drives the NFS adapter through its path-based calls over a node stack and the local drive
// service, and checks both what the adapter answers and what reached the drive. SetUp makes a
// fresh random directory and the stack; a test calls make() itself, so that it can put files on
// the drive first. Writes stay in a kept handle for a while, so read() through the adapter and
// onDrive() past it tell a buffered write from a saved one. What happens on a timer or arrives
// from another client is polled with waitFor.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class AdapterTest : public testing::LocalDriveSuite<AdapterTest> {
 protected:
  void SetUp() override {
    top = "/a-" + randHex(4);
    fsopstest::mkdirs(*drive, {top});
    fsopstest::stackOptions o;
    o.node.nfs = true;
    st = std::make_unique<fsopstest::stack>(*drive, o);
  }
  // The adapter is built on a reference to the stack's node layer, so it has to go before the
  // stack.
  void TearDown() override {
    x.reset();
    st.reset();
  }
  // The short intervals bring idle releases and trace reports within the tests' waits.
  void make(uint32_t mask = nfsfe::kPermMaskOwner, bool trace = false) {
    nfsfe::nfsOptions no;
    no.traceEvery = 300ms;
    no.permMask = mask;
    no.reapEvery = 100ms;
    x = std::make_shared<nfsfe::nfsFS>(*st->nf, no);
    if (trace) x->traceReads();
  }
  // Asks the drive directly, past the adapter. A failed read comes back as its status, such as
  // "<404>", so a comparison fails with a readable value.
  std::string onDrive(const std::string& rel) {
    auto a = drive->op("GET", "read", {{"path", top + "/" + rel}});
    return a.status == 200 ? a.body : "<" + std::to_string(a.status) + ">";
  }
  // Returns at most 64 bytes, so test contents must be shorter. An open error comes back as text
  // in angle brackets.
  std::string read(const std::string& path) {
    auto f = x->Open(path);
    if (!f) return "<" + f.err().text() + ">";
    std::string out(64, '\0');
    auto r = (*f)->ReadAt({reinterpret_cast<uint8_t*>(out.data()), out.size()}, 0);
    out.resize(r.n);
    (*f)->Close();
    return out;
  }

  std::string top;
  std::unique_ptr<fsopstest::stack> st;
  std::shared_ptr<nfsfe::nfsFS> x;
};

TEST_F(AdapterTest, WritesShareOneHandleUntilItGoesIdle) {
  make();
  const std::string p = top + "/w";
  auto f = x->Create(p);
  ASSERT_TRUE(f.ok()) << f.err().text();
  (*f)->Close();  // kept: NFS has no close
  EXPECT_EQ(x->WriteAt(p, bytes("abc"), 0).n, 3u);
  EXPECT_EQ(x->WriteAt(p, bytes("def"), 3).n, 3u);
  EXPECT_EQ(x->kept(), 1u);
  EXPECT_EQ(read(p), "abcdef");  // through the write handle: not saved yet
  EXPECT_EQ(x->kept(), 1u);
  EXPECT_NE(onDrive("w"), "abcdef");
  ASSERT_TRUE(waitFor([&] { return x->kept() == 0; }, 6000));
  // The release (and its save) follows the handle's leaving the table.
  EXPECT_TRUE(waitFor([&] { return onDrive("w") == "abcdef"; }, 5000));
  EXPECT_FALSE(x->Commit(p));  // no kept handle: nothing to do
}

TEST_F(AdapterTest, AReadHandleIsKeptPerVersion) {
  fsopstest::saveFile(*drive, top + "/r", "one");
  make();
  const std::string p = top + "/r";
  EXPECT_EQ(read(p), "one");
  EXPECT_EQ(read(p), "one");
  EXPECT_EQ(x->kept(), 1u);
  // Two reads, one open on the node: the second read reused the kept handle.
  EXPECT_EQ(st->nf->tree().opens(x->walk(p)->id), 1u);
  fsopstest::saveFile(*drive, p, "second", 1700000001000);  // another client changes it
  // The other client's change arrives with a delay, so each try opens the file again until the new
  // version shows.
  ASSERT_TRUE(waitFor([&] { return read(p) == "second"; }));
  EXPECT_EQ(x->kept(), 1u);
  EXPECT_EQ(st->nf->tree().opens(x->walk(p)->id), 1u) << "the old read handle was released";
}

TEST_F(AdapterTest, RenamesAndRemovesReleaseTheHandlesBelow) {
  make();
  ASSERT_FALSE(x->MkdirAll(top + "/d", 0755));
  ASSERT_FALSE(x->MkdirAll(top + "/d", 0755));  // exists: nothing to do
  EXPECT_EQ(x->MkdirAll(top + "/none/x", 0755).errnum(), ENOENT);
  // WriteAt does not create a file; Create has to come first.
  for (auto n : {"/d/a", "/d/b"}) ASSERT_EQ(x->WriteAt(top + n, bytes("x"), 0).err.errnum(), ENOENT);
  for (auto n : {"/d/a", "/d/b"}) {
    auto f = x->Create(top + n);
    ASSERT_TRUE(f.ok());
    // Each file's content is its own old path, four bytes, so it can be recognised after the
    // rename.
    ASSERT_EQ(x->WriteAt(top + n, bytes(n), 0).n, 4u);
  }
  EXPECT_EQ(x->kept(), 2u);
  ASSERT_FALSE(x->Rename(top + "/d", top + "/e"));
  EXPECT_EQ(x->kept(), 0u);
  EXPECT_EQ(onDrive("e/a"), "/d/a");  // released: saved under the new name
  EXPECT_EQ(x->ids().path(x->walk(top + "/e/a")->a.ino).value_or(""), top + "/e/a");
  ASSERT_EQ(x->WriteAt(top + "/e/a", bytes("y"), 0).n, 1u);
  const uint64_t ino = x->walk(top + "/e/a")->a.ino;
  ASSERT_FALSE(x->Remove(top + "/e/a"));
  EXPECT_EQ(x->kept(), 0u);
  EXPECT_FALSE(x->ids().path(ino));
  auto excl = x->OpenFile(top + "/e/b", O_RDWR | O_CREAT | O_EXCL, 0644);
  EXPECT_EQ(excl.err().errnum(), EEXIST);
}

TEST_F(AdapterTest, PermissionBitsThroughTheMask) {
  fsopstest::saveFile(*drive, top + "/m", "x");  // mode 0644 on the drive
  make();
  auto s = x->Lstat(top + "/m");
  ASSERT_TRUE(s.ok());
  // 0644 under the owner mask loses the group and other bits, which leaves 0600.
  EXPECT_EQ((*s)->Mode(), 0600u);
  EXPECT_EQ((*s)->Name(), "m");
  EXPECT_EQ(x->Lchown(top + "/m", 1, 1).errnum(), EPERM) << "no owners but the mount's";
  EXPECT_FALSE(x->Lchown(top + "/m", x->caller().uid, x->caller().gid));
  EXPECT_EQ(x->Chmod(top + "/m", 04600).errnum(), EPERM) << "no set-id bits";
  x.reset();
  make(nfsfe::kPermMaskAll);
  s = x->Lstat(top + "/m");
  EXPECT_EQ((*s)->Mode(), 0644u);
  auto d = x->Lstat(top);
  EXPECT_TRUE((*d)->IsDir());
  EXPECT_EQ(x->Join({"a", "", "b"}), "a/b");
  auto list = x->ReadDir(top);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0]->Name(), "m");
  EXPECT_EQ(x->ReadDir(top + "/m").err().errnum(), ENOTDIR);
}

TEST_F(AdapterTest, TracedReadsAreLoggedPerPath) {
  fsopstest::saveFile(*drive, top + "/t", "0123456789");
  LogCapture log;
  make(nfsfe::kPermMaskOwner, true);
  auto f = x->Open(top + "/t");
  ASSERT_TRUE(f.ok());
  uint8_t buf[4];
  (*f)->ReadAt(buf, 2);
  (*f)->ReadAt(buf, 0);
  // Bytes 2 to 5 and then 0 to 3 are read: 8 bytes in total, and the furthest end is 6 although
  // the later read ended at 4.
  const std::string line = "read " + top + "/t: 8 bytes, up to offset 6";
  ASSERT_TRUE(waitFor([&] { return log.count(line) == 1; }, 3000));
  // Longer than two trace intervals of 300 ms, so a table that kept its entries would log the line
  // again.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(log.count(line), 1) << "the table is emptied after each report";
  EXPECT_EQ(st->misc("nfsReadBytes"), 8);
}

}  // namespace
}  // namespace lv::nfsfetest
