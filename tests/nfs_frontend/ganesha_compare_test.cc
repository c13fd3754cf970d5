// The NFS route against nfs-ganesha serving a local directory: one table of operations run
// through libnfs against both must end the same way. Statuses are compared as libnfs reports
// them (one error number per NFS status). Skipped when nfs-ganesha is not installed.
#include <fcntl.h>

#include <functional>
#include <optional>

#include "nfs/server/logger.h"
#include "tests/nfs_frontend/ganesha.h"
#include "tests/nfs_frontend/route.h"
#include "tests/testing/localdrive_suite.h"

namespace lv::nfsfetest {
namespace {

namespace fs = std::filesystem;

// Leaves a one-byte file. Only the result of the create is returned, so a failed write does not
// show in the comparison. Without O_EXCL an existing file is no error in itself.
int mkfile(nfs_context* n, const std::string& p) {
  nfsfh* fh = nullptr;
  int r = nfs_create(n, p.c_str(), O_CREAT | O_WRONLY, 0644, &fh);
  if (r == 0) {
    nfs_pwrite(n, fh, 0, 1, const_cast<char*>("x"));
    nfs_close(n, fh);
  }
  return r;
}

// The same create with O_EXCL, so an existing name has to be refused; nothing is written.
int mkfileExcl(nfs_context* n, const std::string& p) {
  nfsfh* fh = nullptr;
  int r = nfs_create(n, p.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644, &fh);
  if (r == 0) nfs_close(n, fh);
  return r;
}

// One row of the table. run makes what the case needs inside d and returns the result of the
// operation under test: 0, or a negative error number from libnfs. Results of the preparing calls
// are mostly dropped, so a failed preparation shows only through that final result.
struct op {
  const char* name;
  std::function<int(nfs_context*, const std::string& d)> run;  // d: the case's directory
  // Where the route answers otherwise by design: its answer.
  std::optional<int> ours = std::nullopt;
};

// The two sides of the usual 255-byte limit on a file name.
const std::string k255(255, 'n'), k256(256, 'n');

// Each row starts in an empty directory of its own, so rows can reuse names such as "a" and "b"
// and do not depend on their order.
const op kOps[] = {
    {"create a new file", [](nfs_context* n, const std::string& d) { return mkfile(n, d + "/f"); }},
    {"exclusive create of an existing file",
     [](nfs_context* n, const std::string& d) {
       // The first create only makes the name exist; its result is ignored and the exclusive one
       // is compared.
       mkfile(n, d + "/f");
       return mkfileExcl(n, d + "/f");
     }},
    {"mkdir", [](nfs_context* n, const std::string& d) { return nfs_mkdir(n, (d + "/x").c_str()); }},
    {"mkdir of an existing name",
     [](nfs_context* n, const std::string& d) {
       // The name is taken by a file here, not by a directory.
       mkfile(n, d + "/f");
       return nfs_mkdir(n, (d + "/f").c_str());
     }},
    {"mkdir under a missing directory",
     [](nfs_context* n, const std::string& d) { return nfs_mkdir(n, (d + "/no/x").c_str()); }},
    {"rename a file over a file",
     [](nfs_context* n, const std::string& d) {
       mkfile(n, d + "/a");
       mkfile(n, d + "/b");
       return nfs_rename(n, (d + "/a").c_str(), (d + "/b").c_str());
     }},
    {"rename a directory over an empty directory",
     [](nfs_context* n, const std::string& d) {
       nfs_mkdir(n, (d + "/a").c_str());
       nfs_mkdir(n, (d + "/b").c_str());
       return nfs_rename(n, (d + "/a").c_str(), (d + "/b").c_str());
     }},
    {"rename a directory over a non-empty directory",
     [](nfs_context* n, const std::string& d) {
       nfs_mkdir(n, (d + "/a").c_str());
       nfs_mkdir(n, (d + "/b").c_str());
       // This file is the only difference from the row before: it makes the target non-empty.
       mkfile(n, d + "/b/f");
       return nfs_rename(n, (d + "/a").c_str(), (d + "/b").c_str());
     }},
    {"rename a missing name",
     [](nfs_context* n, const std::string& d) {
       return nfs_rename(n, (d + "/none").c_str(), (d + "/b").c_str());
     }},
    {"rename a file over a directory",
     [](nfs_context* n, const std::string& d) {
       mkfile(n, d + "/a");
       nfs_mkdir(n, (d + "/b").c_str());
       return nfs_rename(n, (d + "/a").c_str(), (d + "/b").c_str());
     }},
    {"rename a directory over a file",
     [](nfs_context* n, const std::string& d) {
       // The reverse of the row before: the source is the directory and the target the file.
       nfs_mkdir(n, (d + "/a").c_str());
       mkfile(n, d + "/b");
       return nfs_rename(n, (d + "/a").c_str(), (d + "/b").c_str());
     }},
    {"rename a directory into itself",
     [](nfs_context* n, const std::string& d) {
       nfs_mkdir(n, (d + "/a").c_str());
       // The target lies below the source, so carrying it out would cut the directory off from the
       // tree.
       return nfs_rename(n, (d + "/a").c_str(), (d + "/a/b").c_str());
     }},
    {"unlink of a directory",
     [](nfs_context* n, const std::string& d) {
       nfs_mkdir(n, (d + "/a").c_str());
       return nfs_unlink(n, (d + "/a").c_str());
     },
     0},  // REMOVE and RMDIR are one procedure here: the entry's type decides
    {"rmdir of a file",
     [](nfs_context* n, const std::string& d) {
       mkfile(n, d + "/f");
       return nfs_rmdir(n, (d + "/f").c_str());
     }},
    {"rmdir of a non-empty directory",
     [](nfs_context* n, const std::string& d) {
       nfs_mkdir(n, (d + "/a").c_str());
       // The file inside is what should make rmdir refuse.
       mkfile(n, d + "/a/f");
       return nfs_rmdir(n, (d + "/a").c_str());
     }},
    {"rmdir of a missing name",
     [](nfs_context* n, const std::string& d) { return nfs_rmdir(n, (d + "/none").c_str()); }},
    {"unlink of a missing name",
     [](nfs_context* n, const std::string& d) { return nfs_unlink(n, (d + "/none").c_str()); }},
    {"symlink loop: open",
     [](nfs_context* n, const std::string& d) {
       // The targets are relative, so a leads to b and b back to a, and following them never ends
       // at a file.
       nfs_symlink(n, "b", (d + "/a").c_str());
       nfs_symlink(n, "a", (d + "/b").c_str());
       nfsfh* fh = nullptr;
       int r = nfs_open(n, (d + "/a").c_str(), O_RDONLY, &fh);
       if (r == 0) nfs_close(n, fh);
       return r;
     }},
    {"symlink loop: readlink",
     [](nfs_context* n, const std::string& d) {
       // The same loop as above, but readlink reads the link itself without following it, so the
       // loop should not matter.
       nfs_symlink(n, "b", (d + "/a").c_str());
       nfs_symlink(n, "a", (d + "/b").c_str());
       char buf[16] = {};
       int r = nfs_readlink(n, (d + "/a").c_str(), buf, sizeof buf);
       // Comparing statuses alone would miss a wrong target. -1000 is no error number, so a server
       // that returns one differs from a server that returns "b".
       return r == 0 && std::string(buf) != "b" ? -1000 : r;
     }},
    {"symlink over an existing name",
     [](nfs_context* n, const std::string& d) {
       mkfile(n, d + "/f");
       return nfs_symlink(n, "t", (d + "/f").c_str());
     }},
    {"255-byte name", [](nfs_context* n, const std::string& d) { return mkfile(n, d + "/" + k255); }},
    {"256-byte name", [](nfs_context* n, const std::string& d) { return mkfile(n, d + "/" + k256); }},
    {"256-byte directory name",
     [](nfs_context* n, const std::string& d) { return nfs_mkdir(n, (d + "/" + k256).c_str()); }},
    {"stat of a missing name",
     [](nfs_context* n, const std::string& d) {
       nfs_stat_64 st{};
       return nfs_stat64(n, (d + "/none").c_str(), &st);
     }},
};

class GaneshaCompare : public testing::LocalDriveSuite<GaneshaCompare> {};

TEST_F(GaneshaCompare, OperationsEndTheSameWayOnBothServers) {
  // Checked before a ganesha object exists, so a skipped run starts no process and makes no
  // directory.
  if (!ganesha::available()) GTEST_SKIP() << "nfs-ganesha is not installed";
  nfs::SetLevel(nfs::LevelError);
  // Declared before the route's objects, so it is destroyed after them and the reference server
  // runs for the whole test.
  ganesha g;
  ASSERT_FALSE(g.start());
  nfs_context* ref = g.mount();
  ASSERT_NE(ref, nullptr);

  // The random suffix keeps parallel runs apart; the route's mount point and cache directory both
  // lie below it.
  const fs::path tmp = fs::temp_directory_path() / ("lv-nfscmp-" + randHex(4));
  fs::create_directories(tmp / "cache");
  fsopstest::stackOptions so;
  so.node.nfs = true;
  fsopstest::stack st(*drive, so);
  // Supplies the operations the route is given for its mount, and afterwards a libnfs client for
  // that mount point, so both servers are driven through the same library.
  fakeHost host;
  nfsfe::nfsRouteArgs a;
  // A plain pointer: st keeps ownership and has to outlive the route.
  a.f = st.nf.get();
  a.mountPoint = (tmp / "mnt").string();
  a.cacheDir = (tmp / "cache").string();
  a.ops = host.ops();
  auto route = nfsfe::serveNFS(a);
  ASSERT_TRUE(route.ok()) << route.err().text();
  nfs_context* ours = host.client(a.mountPoint);
  ASSERT_NE(ours, nullptr);

  int i = 0;
  for (const op& o : kOps) {
    // The same path, "/case0" for the first row, is made on both servers. These are assertions
    // because a row without its directory would compare nothing useful.
    const std::string d = "/case" + std::to_string(i++);
    ASSERT_EQ(nfs_mkdir(ref, d.c_str()), 0) << nfs_get_error(ref);
    ASSERT_EQ(nfs_mkdir(ours, d.c_str()), 0) << nfs_get_error(ours);
    // The reference runs first and its result is the expectation for the route.
    int want = o.run(ref, d);
    int got = o.run(ours, d);
    // A row's own answer wins over the reference: for the unlink of a directory the route must
    // return 0 whatever nfs-ganesha says. Other rows have no such value and must equal want.
    EXPECT_EQ(got, o.ours.value_or(want)) << o.name << ": route " << nfs_get_error(ours) << " / nfs-ganesha "
                         << nfs_get_error(ref);
  }
  // Released while the reference server is still up, as g stops it only at the end of the scope.
  nfs_destroy_context(ref);
  // The route ends before its cache directory is deleted and before st, whose node layer it uses,
  // is destroyed.
  route.value().reset();
  fs::remove_all(tmp);
}

}  // namespace
}  // namespace lv::nfsfetest
