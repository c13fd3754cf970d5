// The server against an independent NFS client: libnfs's library, through its file API and its
// raw RPC calls, against a server over a temporary directory.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

extern "C" {
#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw.h>
#include <nfsc/libnfs-raw-nfs.h>
}

#include <cstring>
#include <fstream>
#include <functional>
#include <set>

#include "base/rand.h"
#include "fixture.h"

// libnfs hands out file handles in this form (not in its public headers).
struct nfs_fh {
  // The raw calls below copy both fields into an nfs_fh3, so their order and types must match what
  // the library returns. The value is plain bytes with its length beside it, not a terminated
  // string.
  int len;
  char* val;
};

namespace lv::nfstest {
namespace {

// Reads the whole file unchanged. A file that cannot be opened gives an empty string rather than
// an error, so a missing file shows up as a failed comparison.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives each test its own server and a client context already mounted on it. TearDown destroys the
// context while srv still exists, because members are destroyed only after TearDown has run.
class LibnfsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    srv.start();
    nfs = nfs_init_context();
    ASSERT_NE(nfs, nullptr);
    // Both ports name the one listener, which serves the MOUNT and the NFS program alike, so the
    // client has no need to ask a port mapper. With the directory cache off, listings come from
    // the server each time.
    std::string url = "nfs://127.0.0.1/?nfsport=" + std::to_string(srv.port) +
                      "&mountport=" + std::to_string(srv.port) +
                      "&version=3&auto-traverse-mounts=0&dircache=0";
    nfs_url* u = nfs_parse_url_dir(nfs, url.c_str());
    ASSERT_NE(u, nullptr) << nfs_get_error(nfs);
    int rc = nfs_mount(nfs, u->server, u->path);
    // The parsed URL is released before the result is checked, because a failing ASSERT returns at
    // once and would leak it.
    nfs_destroy_url(u);
    ASSERT_EQ(rc, 0) << nfs_get_error(nfs);
  }
  void TearDown() override {
    // TearDown also runs when SetUp stopped at an assertion, so the context may still be null
    // here.
    if (nfs) nfs_destroy_context(nfs);
  }

  // Runs one raw call to completion on the mounted connection.
  void raw(const std::function<int(rpc_context*, rpc_cb, void*)>& start,
           const std::function<void(int status, void* data)>& done) {
    // Carries the caller's handler and the completion flag through the library's single void
    // pointer.
    struct State {
      const std::function<void(int, void*)>* done;
      bool finished = false;
    } st{&done};
    rpc_context* rpc = nfs_get_rpc_context(nfs);
    // The lambda captures nothing, since it has to convert to a plain C function pointer.
    // Everything it needs arrives through priv.
    auto cb = [](rpc_context*, int status, void* data, void* priv) {
      auto* s = static_cast<State*>(priv);
      (*s->done)(status, data);
      // Set after the handler has run, so when the loop below ends, the variables the handler
      // fills are ready for the caller.
      s->finished = true;
    };
    // Starting a call only queues it. The request is sent and the answer received by the
    // rpc_service calls in the loop.
    ASSERT_EQ(start(rpc, cb, &st), 0);
    while (!st.finished) {
      // The events are asked for again on each turn, because the connection wants to write while
      // the request is queued and to read once it has been sent.
      pollfd p{rpc_get_fd(rpc), short(rpc_which_events(rpc)), 0};
      // A result of 0 means that 10 seconds passed with no event, and -1 is a poll error. Either
      // one leaves raw, but not the test that called it.
      ASSERT_GE(::poll(&p, 1, 10000), 1) << "no answer";
      ASSERT_EQ(rpc_service(rpc, p.revents), 0);
    }
  }

  // Builds the raw protocol's handle from an open file without copying the bytes. The result
  // points into memory owned by fh, so the file must stay open until the last call that uses the
  // handle has finished.
  nfs_fh3 fh3Of(nfsfh* fh) {
    nfs_fh* h = nfs_get_fh(fh);
    nfs_fh3 out{};
    out.data.data_len = u_int(h->len);
    out.data.data_val = h->val;
    return out;
  }

  ServerFixture srv;
  nfs_context* nfs = nullptr;
};

TEST_F(LibnfsTest, CreateWriteReadBackByteExact) {
  // The odd 123 bytes give a final chunk whose length is no multiple of 4, so XDR has to pad it.
  // With full writes the loop sends three chunks of 1 MiB and one of 123 bytes.
  std::vector<uint8_t> data = randBytes(3 * 1024 * 1024 + 123);
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_creat(nfs, "/data.bin", 0640, &fh), 0) << nfs_get_error(nfs);
  size_t off = 0;
  while (off < data.size()) {
    size_t n = std::min<size_t>(1 << 20, data.size() - off);
    int w = nfs_pwrite(nfs, fh, off, n, data.data() + off);
    // A short write is fine, as the loop goes on from the count returned. Zero has to fail,
    // because the loop would never advance.
    ASSERT_GT(w, 0) << nfs_get_error(nfs);
    off += size_t(w);
  }
  ASSERT_EQ(nfs_fsync(nfs, fh), 0) << nfs_get_error(nfs);
  ASSERT_EQ(nfs_close(nfs, fh), 0);
  std::string onDisk = slurp(srv.dir.path / "data.bin");
  // Checked first, and fatally, since memcmp would read past the end of a shorter file.
  ASSERT_EQ(onDisk.size(), data.size());
  EXPECT_EQ(std::memcmp(data.data(), onDisk.data(), data.size()), 0);

  ASSERT_EQ(nfs_open(nfs, "/data.bin", O_RDONLY, &fh), 0) << nfs_get_error(nfs);
  std::vector<uint8_t> back(data.size() + 10);
  off = 0;
  for (;;) {
    int r = nfs_pread(nfs, fh, off, 1 << 20, back.data() + off);
    ASSERT_GE(r, 0) << nfs_get_error(nfs);
    // The loop stops on the server's end of file and not on the known size, so a server that
    // returned too much or too little is caught by the size check below.
    if (r == 0) break;
    off += size_t(r);
  }
  nfs_close(nfs, fh);
  ASSERT_EQ(off, data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin()));

  struct nfs_stat_64 st {};
  ASSERT_EQ(nfs_stat64(nfs, "/data.bin", &st), 0);
  EXPECT_EQ(st.nfs_size, data.size());
  // The bits 0640 survive the usual umask 022 unchanged, so the mode asked for at creation can be
  // compared exactly.
  EXPECT_EQ(st.nfs_mode & 0777, 0640u);
  EXPECT_TRUE(S_ISREG(st.nfs_mode));
  struct stat local {};
  ::stat((srv.dir.path / "data.bin").c_str(), &local);
  // The file id sent to clients must be the inode number of the file on disk.
  EXPECT_EQ(st.nfs_ino, local.st_ino);
  EXPECT_NE(nfs_stat64(nfs, "/missing", &st), 0);
}

TEST_F(LibnfsTest, ListingsAcrossCookiePages) {
  std::set<std::string> want;
  for (int i = 0; i < 250; i++) {
    std::string n = "file-with-a-longish-name-" + std::to_string(i);
    want.insert(n);
    // The content is the number in decimal, which makes the size predictable from the name: file 7
    // has 1 byte and file 249 has 3.
    std::ofstream(srv.dir.path / n) << i;
  }
  // READDIRPLUS, as libnfs lists directories.
  ::nfsdir* d = nullptr;
  ASSERT_EQ(nfs_opendir(nfs, "/", &d), 0) << nfs_get_error(nfs);
  std::set<std::string> got;
  while (nfsdirent* e = nfs_readdir(nfs, d)) {
    std::string n = e->name;
    if (n == "." || n == "..") continue;
    // A repeated name, for example at a page boundary, fails here. A lost one fails in the
    // comparison with want.
    EXPECT_TRUE(got.insert(n).second) << n;
    // The prefix is 25 characters long, so the rest of the name is the number. This checks that
    // the attributes in the listing belong to the entry they come with.
    EXPECT_EQ(e->size, std::to_string(std::stoi(n.substr(25))).size());
  }
  nfs_closedir(nfs, d);
  EXPECT_EQ(got, want);

  // Plain READDIR, page by page with the cookie and verifier of the previous page.
  nfsfh* root = nullptr;
  ASSERT_EQ(nfs_opendir(nfs, "/", &d), 0);
  nfs_closedir(nfs, d);
  ASSERT_EQ(nfs_open(nfs, "/", O_RDONLY, &root), 0) << nfs_get_error(nfs);
  nfs_fh3 rootFh = fh3Of(root);
  uint64_t cookie = 0;
  char verf[NFS3_COOKIEVERFSIZE] = {};
  std::set<std::string> plain;
  int pages = 0;
  bool eof = false;
  // The limit on pages ends the loop if the server never reports the end, or if a failed call
  // leaves eof unset.
  while (!eof && pages < 1000) {
    pages++;
    READDIR3args args{};
    args.dir = rootFh;
    args.cookie = cookie;
    std::memcpy(args.cookieverf, verf, sizeof verf);
    args.count = 4096;
    raw([&](rpc_context* rpc, rpc_cb cb, void* p) { return rpc_nfs3_readdir_async(rpc, cb, &args, p); },
        [&](int status, void* data) {
          ASSERT_EQ(status, RPC_STATUS_SUCCESS);
          auto* res = static_cast<READDIR3res*>(data);
          ASSERT_EQ(res->status, NFS3_OK);
          auto& ok = res->READDIR3res_u.resok;
          // The decoded result is only good during the callback, so the verifier, the cookie and
          // the names are all copied out here.
          std::memcpy(verf, ok.cookieverf, sizeof verf);
          // libnfs packs entries without regard to alignment: copy each out first.
          for (entry3* p = ok.reply.entries; p;) {
            entry3 e;
            std::memcpy(&e, p, sizeof e);
            p = e.nextentry;
            std::string n = e.name;
            // After the loop this holds the cookie of the page's last entry, from which the next
            // request continues.
            cookie = e.cookie;
            if (n != "." && n != "..") {
              EXPECT_TRUE(plain.insert(n).second) << n;
            }
          }
          eof = ok.reply.eof;
        });
  }
  nfs_close(nfs, root);
  EXPECT_EQ(plain, want);
  // The division rounds up: 250 files fill 35 pages of 7 and leave 5 for a 36th. The entries "."
  // and ".." are not counted against the limit.
  EXPECT_EQ(pages, (250 + 6) / 7);  // 100 + 7 * 512 fits in 4,096, an eighth would not
}

// The steps depend on each other: the file moved out of /dir is the target of the link, and the
// directory must be empty again before its last rmdir.
TEST_F(LibnfsTest, NameOperations) {
  ASSERT_EQ(nfs_mkdir(nfs, "/dir"), 0) << nfs_get_error(nfs);
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_creat(nfs, "/dir/a", 0644, &fh), 0) << nfs_get_error(nfs);
  ASSERT_EQ(nfs_pwrite(nfs, fh, 0, 5, const_cast<char*>("hello")), 5);
  nfs_close(nfs, fh);

  ASSERT_EQ(nfs_rename(nfs, "/dir/a", "/b"), 0) << nfs_get_error(nfs);
  EXPECT_FALSE(std::filesystem::exists(srv.dir.path / "dir" / "a"));
  EXPECT_EQ(slurp(srv.dir.path / "b"), "hello");

  // The target is relative and must be stored as given. Both the client's readlink and the link on
  // disk are compared with the same text.
  ASSERT_EQ(nfs_symlink(nfs, "b", "/link"), 0) << nfs_get_error(nfs);
  char target[64] = {};
  ASSERT_EQ(nfs_readlink(nfs, "/link", target, sizeof target), 0) << nfs_get_error(nfs);
  EXPECT_STREQ(target, "b");
  struct nfs_stat_64 st {};
  // An lstat is needed here, because a plain stat would follow the link and report the regular
  // file b.
  ASSERT_EQ(nfs_lstat64(nfs, "/link", &st), 0);
  EXPECT_TRUE(S_ISLNK(st.nfs_mode));
  EXPECT_EQ(std::filesystem::read_symlink(srv.dir.path / "link"), "b");

  EXPECT_NE(nfs_rmdir(nfs, "/b"), 0);  // not a directory
  ASSERT_EQ(nfs_creat(nfs, "/dir/keep", 0644, &fh), 0);
  nfs_close(nfs, fh);
  EXPECT_NE(nfs_rmdir(nfs, "/dir"), 0);  // not empty
  ASSERT_EQ(nfs_unlink(nfs, "/dir/keep"), 0) << nfs_get_error(nfs);
  ASSERT_EQ(nfs_rmdir(nfs, "/dir"), 0) << nfs_get_error(nfs);
  ASSERT_EQ(nfs_unlink(nfs, "/link"), 0);
  ASSERT_EQ(nfs_unlink(nfs, "/b"), 0);
  EXPECT_TRUE(std::filesystem::is_empty(srv.dir.path));
  EXPECT_NE(nfs_unlink(nfs, "/b"), 0);
}

TEST_F(LibnfsTest, SetAttributes) {
  std::ofstream(srv.dir.path / "f") << "0123456789";
  ASSERT_EQ(nfs_chmod(nfs, "/f", 0600), 0) << nfs_get_error(nfs);
  EXPECT_EQ(std::filesystem::status(srv.dir.path / "f").permissions(), std::filesystem::perms(0600));
  ASSERT_EQ(nfs_truncate(nfs, "/f", 4), 0) << nfs_get_error(nfs);
  EXPECT_EQ(slurp(srv.dir.path / "f"), "0123");
  // The first element is the access time and the second the modification time. They differ so that
  // swapping them would be noticed.
  timeval tv[2] = {{1000000000, 0}, {1200000000, 0}};
  ASSERT_EQ(nfs_utimes(nfs, "/f", tv), 0) << nfs_get_error(nfs);
  struct stat st {};
  ::stat((srv.dir.path / "f").c_str(), &st);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
  EXPECT_EQ(st.st_mtim.tv_sec, 1200000000);
  struct nfs_stat_64 ns {};
  ASSERT_EQ(nfs_stat64(nfs, "/f", &ns), 0);
  EXPECT_EQ(ns.nfs_mtime, 1200000000u);
  EXPECT_EQ(ns.nfs_size, 4u);
}

TEST_F(LibnfsTest, FileSystemInformation) {
  struct statvfs v {};
  ASSERT_EQ(nfs_statvfs(nfs, "/", &v), 0) << nfs_get_error(nfs);
  EXPECT_GT(v.f_blocks, 0u);
  EXPECT_GT(nfs_get_readmax(nfs), 0u);  // from FSINFO at mount
  EXPECT_GT(nfs_get_writemax(nfs), 0u);

  nfsfh* root = nullptr;
  ASSERT_EQ(nfs_open(nfs, "/", O_RDONLY, &root), 0) << nfs_get_error(nfs);
  PATHCONF3args pa{};
  pa.object = fh3Of(root);
  raw([&](rpc_context* rpc, rpc_cb cb, void* p) { return rpc_nfs3_pathconf_async(rpc, cb, &pa, p); },
      [&](int status, void* data) {
        ASSERT_EQ(status, RPC_STATUS_SUCCESS);
        auto* res = static_cast<PATHCONF3res*>(data);
        ASSERT_EQ(res->status, NFS3_OK);
        // A maximum of one link fits a server that refuses LINK, as the procedure tests check.
        EXPECT_EQ(res->PATHCONF3res_u.resok.linkmax, 1u);
        EXPECT_EQ(res->PATHCONF3res_u.resok.name_max, 255u);
        EXPECT_TRUE(res->PATHCONF3res_u.resok.no_trunc);
        EXPECT_TRUE(res->PATHCONF3res_u.resok.case_preserving);
      });
  FSINFO3args fa{};
  fa.fsroot = fh3Of(root);
  raw([&](rpc_context* rpc, rpc_cb cb, void* p) { return rpc_nfs3_fsinfo_async(rpc, cb, &fa, p); },
      [&](int status, void* data) {
        ASSERT_EQ(status, RPC_STATUS_SUCCESS);
        auto* res = static_cast<FSINFO3res*>(data);
        ASSERT_EQ(res->status, NFS3_OK);
        // This is the advertised limit of 1 GiB. A single READ is answered with at most 16 MiB, as
        // ReadCountsAndEof shows.
        EXPECT_EQ(res->FSINFO3res_u.resok.rtmax, 1u << 30);
        EXPECT_EQ(res->FSINFO3res_u.resok.dtpref, 8192u);
        EXPECT_EQ(res->FSINFO3res_u.resok.properties, 0x1Bu);
      });
  nfs_close(nfs, root);
}

// Checks that a write is reported as unstable even when the client asks for FILE_SYNC, and that
// WRITE and COMMIT return the same verifier, the server's ID. A client compares the two to learn
// whether its uncommitted data may have been lost.
TEST_F(LibnfsTest, CommitAnswersTheWriteVerifier) {
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_creat(nfs, "/c", 0644, &fh), 0) << nfs_get_error(nfs);
  char buf[] = "unstable data";
  WRITE3args wa{};
  wa.file = fh3Of(fh);
  // The size includes the terminating zero: 13 characters and one more make 14 bytes. The last
  // check therefore compares the file with a string of explicit length.
  wa.count = sizeof buf;
  wa.stable = FILE_SYNC;
  wa.data.data_len = sizeof buf;
  wa.data.data_val = buf;
  std::string writeVerf;
  raw([&](rpc_context* rpc, rpc_cb cb, void* p) { return rpc_nfs3_write_async(rpc, cb, &wa, p); },
      [&](int status, void* data) {
        ASSERT_EQ(status, RPC_STATUS_SUCCESS);
        auto* res = static_cast<WRITE3res*>(data);
        ASSERT_EQ(res->status, NFS3_OK);
        EXPECT_EQ(res->WRITE3res_u.resok.count, sizeof buf);
        EXPECT_EQ(res->WRITE3res_u.resok.committed, UNSTABLE);
        // Copied with its length, because a verifier is binary and may contain zero bytes. If the
        // callback never ran, the string stays empty and the comparison with the ID fails.
        writeVerf.assign(res->WRITE3res_u.resok.verf, NFS3_WRITEVERFSIZE);
      });
  COMMIT3args ca{};
  ca.file = fh3Of(fh);
  raw([&](rpc_context* rpc, rpc_cb cb, void* p) { return rpc_nfs3_commit_async(rpc, cb, &ca, p); },
      [&](int status, void* data) {
        ASSERT_EQ(status, RPC_STATUS_SUCCESS);
        auto* res = static_cast<COMMIT3res*>(data);
        ASSERT_EQ(res->status, NFS3_OK);
        EXPECT_EQ(std::string(res->COMMIT3res_u.resok.verf, NFS3_WRITEVERFSIZE), writeVerf);
      });
  nfs_close(nfs, fh);
  EXPECT_EQ(writeVerf, std::string(srv.server->ID.begin(), srv.server->ID.end()));
  EXPECT_EQ(slurp(srv.dir.path / "c"), std::string(buf, sizeof buf));
}

}  // namespace
}  // namespace lv::nfstest
