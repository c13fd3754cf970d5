// The NFS route end to end: libnfs against serveNFS over the node layer and the local drive
// service (write-through), with the system's mount command and mount list played by fakeHost.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "nfs/frontend/paths.h"
#include "nfs/server/errors.h"
#include "nfs/server/xdr.h"
#include "tests/nfs_frontend/nfs_io.h"
#include "tests/nfs_frontend/route.h"
#include "tests/nfs_server/fixture.h"
#include "tests/testing/localdrive_suite.h"

namespace lv::nfsfetest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fsopstest::statOn;
using fsopstest::waitFor;

// A file that cannot be opened reads as an empty string, so callers compare with text that is not
// empty or search for something in it.
std::string slurp(const std::string& f) {
  std::ifstream in(f, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The parts are built late: SetUp makes only the directories and the host, and serve() adds the
// node stack and the route. A test can therefore set host hooks or place files in the cache before
// start(), and crash() followed by start() meets the same cache directory and mount list.
class RouteTest : public testing::LocalDriveSuite<RouteTest> {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("lv-nfsroute-" + randHex(6));
    cache = (dir / "cache").string();
    // Only a name at this point: neither Drive nor its parent is created here, though a started
    // route has a 0700 directory there.
    mnt = (dir / "mnt" / "Drive").string();
    fs::create_directories(cache);
    top = "/t-" + randHex(4);
    fsopstest::mkdirs(*drive, {top});
    host = std::make_unique<fakeHost>();
  }
  void TearDown() override {
    // The order matters: the route holds a bare pointer to the node layer in st and callbacks that
    // capture host, so it goes first, then the stack, then the host with its libnfs contexts. The
    // files go last.
    route.reset();
    st.reset();
    host.reset();
    fs::remove_all(dir);
  }

  // Needs st, which serve() makes sure of. The times are kept short for the tests: the mount list
  // is watched every 200 ms, and an unlisted mount request is held for 200 ms.
  nfsfe::nfsRouteArgs args() {
    nfsfe::nfsRouteArgs a;
    a.f = st->nf.get();
    a.mountPoint = mnt;
    a.cacheDir = cache;
    a.ttl = 1s;
    a.ops = host->ops();
    a.watchEvery = 200ms;
    a.gateHold = 200ms;
    return a;
  }
  // Returns the result unjudged, for tests that expect the mount to fail. The stack is built on
  // first use and again after crash(), which clears it.
  Result<std::unique_ptr<nfsfe::nfsRoute>> serve() {
    if (!st) {
      fsopstest::stackOptions o;
      o.node.nfs = true;
      st = std::make_unique<fsopstest::stack>(*drive, o);
    }
    return nfsfe::serveNFS(args());
  }
  // A failed ASSERT leaves only this helper, not the test that called it. The last check also
  // covers a resumed mount, where the client is the one left over from the earlier run.
  void start() {
    auto r = serve();
    ASSERT_TRUE(r.ok()) << r.err().text();
    route = std::move(*r);
    ASSERT_NE(nfs(), nullptr);
  }
  // The process ends while the kernel's mount stays in place.
  void crash() {
    // No unmount command is run and host is untouched, so its mount entry and its connected client
    // outlive the route, as a kernel mount would.
    route.reset();
    st.reset();
  }
  // The context belongs to host and is destroyed by an unmount, so a pointer taken earlier must
  // not be used after one.
  nfs_context* nfs() { return host->client(mnt); }
  std::string p(const std::string& rel) { return top + "/" + rel; }
  // Asks the drive service itself, past the mount, so it shows what has really been saved. A
  // failure turns into text such as "<404>", which then shows up in the failed comparison.
  std::string onDrive(const std::string& rel) {
    auto a = drive->op("GET", "read", {{"path", p(rel)}});
    return a.status == 200 ? a.body : "<" + std::to_string(a.status) + ">";
  }
  // Commits before the close, so a test may compare onDrive() right afterwards without waiting.
  void put(const std::string& rel, const std::string& content) {
    ASSERT_TRUE(nfsfetest::nfsPut(nfs(), p(rel), content, true));
  }
  std::string get(const std::string& rel) { return nfsfetest::nfsGet(nfs(), p(rel)); }
  // Takes the handle straight from the handler in this process, with no LOOKUP on the wire. An
  // empty list of parts, as some tests pass to ToHandle, gives the handle of the export's root.
  std::vector<uint8_t> handle(const std::string& rel) {
    std::vector<std::string> parts;
    for (auto& c : nfsfe::components(p(rel))) parts.push_back(c);
    return route->handler().ToHandle(route->fs(), parts);
  }

  fs::path dir;
  std::string cache, mnt, top;
  // Members are destroyed in reverse order, so declaring host, st and route this way round gives
  // the same order as TearDown.
  std::unique_ptr<fakeHost> host;
  std::unique_ptr<fsopstest::stack> st;
  std::unique_ptr<nfsfe::nfsRoute> route;
};

// ---- raw calls with a chosen credential ----

std::vector<uint8_t> authSys(uint32_t uid) {
  // The AUTH_SYS body in wire order: stamp, machine name, uid, gid, number of further groups. The
  // gid repeats the uid, so 4242 is sent as user 4242, group 4242 and no other groups.
  nfs::Writer w;
  w.u32(1);
  w.string("test");
  w.u32(uid);
  w.u32(uid);
  w.u32(0);
  return {w.bytes().begin(), w.bytes().end()};
}

// Builds the RPC header by hand, because libnfs would choose the credential itself. After the xid
// come 0 for a call, RPC version 2, the program, its version 3 (right for both NFS and MOUNT) and
// the procedure. One call is sent and its reply read before the next, so a connection can be used
// for several.
std::optional<nfstest::Reply> call(nfstest::RpcClient& c, uint32_t prog, uint32_t proc,
                                   const nfs::Writer& args, bool sys, uint32_t uid = 0) {
  nfs::Writer w;
  w.u32(++c.xid);
  w.u32(0);
  w.u32(2);
  w.u32(prog);
  w.u32(3);
  w.u32(proc);
  if (sys) {
    w.u32(1);
    w.opaque(authSys(uid));
  } else {
    // AUTH_NONE is flavor 0 with a body of length 0; uid plays no part here.
    w.u32(0);
    w.u32(0);
  }
  // The verifier is empty with either credential: flavor 0, length 0.
  w.u32(0);
  w.u32(0);
  w.raw(args.bytes());
  c.send(nfstest::RpcClient::record(w.bytes()));
  return c.read();
}

// Opens a new connection for each call and sends uid 0, the default of call(). No reply gives
// 0xffffffff, which is not an NFS status, so it cannot pass for NFS3_OK or NFS3ERR_STALE.
uint32_t getattr(uint16_t port, const std::vector<uint8_t>& fh) {
  nfstest::RpcClient c(port);
  nfs::Writer a;
  a.opaque(fh);
  auto r = call(c, nfs::kProgNFS, 1, a, true);
  return r ? r->status() : 0xffffffffu;
}

TEST_F(RouteTest, MountsWithTheSessionExportAndWritesItsFiles) {
  start();
  EXPECT_EQ(host->mounts, 1);
  EXPECT_FALSE(route->resumed());
  auto sess = nfsfe::loadNFSSession(cache + "/nfs-session", 0);
  ASSERT_TRUE(sess);
  EXPECT_TRUE(sess->exportPath.ends_with("/Drive"));
  // The port is saved as decimal digits and a newline; a restart reads it to listen where the
  // client still expects the server.
  EXPECT_EQ(slurp(cache + "/nfs-port"), std::to_string(route->port()) + "\n");
  struct stat sb{};
  ASSERT_EQ(::stat(mnt.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
  // The session file holds the export path that a mount has to name, so no other user may read it.
  for (auto f : {"/nfs-port", "/nfs-session", "/nfs-ids"}) {
    ASSERT_EQ(::stat((cache + f).c_str(), &sb), 0) << f;
    EXPECT_EQ(sb.st_mode & 0777, 0600u) << f;
  }
}

TEST_F(RouteTest, NameAndAttributeOperationsReachTheDrive) {
  start();
  nfs_context* n = nfs();
  ASSERT_EQ(nfs_mkdir(n, p("d").c_str()), 0) << nfs_get_error(n);
  EXPECT_EQ(statOn(*drive, p("d")).Kind, "d");
  put("d/a.txt", "hello over nfs");
  EXPECT_EQ(onDrive("d/a.txt"), "hello over nfs");
  EXPECT_EQ(get("d/a.txt"), "hello over nfs");

  ASSERT_EQ(nfs_rename(n, p("d/a.txt").c_str(), p("d/b.txt").c_str()), 0) << nfs_get_error(n);
  // An ID of 0 means the drive has no entry at that path.
  EXPECT_EQ(statOn(*drive, p("d/a.txt")).ID, 0);
  EXPECT_EQ(onDrive("d/b.txt"), "hello over nfs");

  ASSERT_EQ(nfs_symlink(n, "b.txt", p("d/link").c_str()), 0) << nfs_get_error(n);
  Meta l = statOn(*drive, p("d/link"));
  EXPECT_EQ(l.Kind, "l");
  // The target is stored as it was given, relative and unresolved.
  EXPECT_EQ(l.Data, "b.txt");
  char target[256] = {};
  ASSERT_EQ(nfs_readlink(n, p("d/link").c_str(), target, sizeof target), 0);
  EXPECT_STREQ(target, "b.txt");

  ASSERT_EQ(nfs_chmod(n, p("d/b.txt").c_str(), 0755), 0) << nfs_get_error(n);
  // The change is awaited, not demanded at once: the reply to the client may come before the drive
  // shows the new attributes. The truncate and the times below are treated the same way.
  EXPECT_TRUE(waitFor([&] { return statOn(*drive, p("d/b.txt")).Mode == 0755u; }, 6000));
  ASSERT_EQ(nfs_truncate(n, p("d/b.txt").c_str(), 5), 0) << nfs_get_error(n);
  EXPECT_TRUE(waitFor([&] { return onDrive("d/b.txt") == "hello"; }, 6000)) << onDrive("d/b.txt");
  timeval tv[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(nfs_utimes(n, p("d/b.txt").c_str(), tv), 0) << nfs_get_error(n);
  // The drive counts in milliseconds, so 1600000000 seconds become 1600000000000.
  EXPECT_TRUE(waitFor([&] { return statOn(*drive, p("d/b.txt")).Mtime == 1600000000000; }, 6000));

  // Permission bits of group and other read as zero by default.
  nfs_stat_64 sb{};
  ASSERT_EQ(nfs_stat64(n, p("d").c_str(), &sb), 0);
  EXPECT_EQ(sb.nfs_mode & 0777, 0700u);
  EXPECT_TRUE(S_ISDIR(sb.nfs_mode));

  struct nfsdir* d = nullptr;
  ASSERT_EQ(nfs_opendir(n, p("d").c_str(), &d), 0);
  std::set<std::string> names;
  while (nfsdirent* e = nfs_readdir(n, d)) names.insert(e->name);
  nfs_closedir(n, d);
  // Comparing sets leaves the order of the listing open.
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "b.txt", "link"}));

  EXPECT_NE(nfs_rmdir(n, p("d").c_str()), 0);  // not empty
  ASSERT_EQ(nfs_unlink(n, p("d/b.txt").c_str()), 0) << nfs_get_error(n);
  ASSERT_EQ(nfs_unlink(n, p("d/link").c_str()), 0) << nfs_get_error(n);
  EXPECT_EQ(statOn(*drive, p("d/b.txt")).ID, 0);
  ASSERT_EQ(nfs_rmdir(n, p("d").c_str()), 0) << nfs_get_error(n);
  EXPECT_EQ(statOn(*drive, p("d")).ID, 0);
}

TEST_F(RouteTest, CommitPersistsAtOnceAndAnIdleFileIsSavedAfterThreeSeconds) {
  start();
  nfs_context* n = nfs();
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_creat(n, p("c").c_str(), 0644, &fh), 0) << nfs_get_error(n);
  ASSERT_EQ(nfs_pwrite(n, fh, 0, 6, const_cast<char*>("commit")), 6);
  ASSERT_EQ(nfs_fsync(n, fh), 0) << nfs_get_error(n);
  // Read without waiting: once the commit is answered the content must be on the drive, even
  // though the file is still open.
  EXPECT_EQ(onDrive("c"), "commit");
  nfs_close(n, fh);

  // NFS version 3 has no open or close on the wire, so the server can tell that a file is finished
  // with only from a commit or from a time without use.
  ASSERT_EQ(nfs_creat(n, p("idle").c_str(), 0644, &fh), 0) << nfs_get_error(n);
  ASSERT_EQ(nfs_pwrite(n, fh, 0, 5, const_cast<char*>("first")), 5);
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(nfs_pwrite(n, fh, 5, 6, const_cast<char*>("second")), 6);  // the same write handle
  // Reads see what was written before any save.
  char buf[32] = {};
  // Asks for 32 bytes and gets the 11 that exist: 5 from "first" and 6 from "second", written at
  // offset 5.
  ASSERT_EQ(nfs_pread(n, fh, 0, sizeof buf, buf), 11);
  EXPECT_EQ(std::string(buf, 11), "firstsecond");
  // The file stays open (libnfs commits at close): only the idle release saves it.
  const auto last = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1500ms);
  // By now about 2.5 s have passed since the first write and 1.5 s since the second, so neither
  // write may have caused a save yet.
  EXPECT_NE(onDrive("idle"), "firstsecond") << "saved before the handle went idle";
  ASSERT_TRUE(waitFor([&] { return onDrive("idle") == "firstsecond"; }, 8000));
  const auto after = std::chrono::steady_clock::now() - last;
  // Shows that the second write restarted the idle time. Counted from the first write, 1 s
  // earlier, the save would come about 2 s after the clock was started and fail this check.
  EXPECT_GE(after, 3s);
  // The write handle must be let go as well, although the client still has the file open.
  EXPECT_TRUE(waitFor([&] { return route->fs().kept() == 0; }, 3000));
  nfs_close(n, fh);
}

TEST_F(RouteTest, HandlesSurviveARestartOnTheSameCacheDirectory) {
  // A file the drive already has: its inode number comes from its drive id, the same in every
  // process (a file created by this process keeps its temporary number only until it ends).
  fsopstest::saveFile(*drive, p("keep"), "kept content");
  start();
  nfs_context* n = nfs();
  nfsfh* fh = nullptr;
  // Opened before the restart and read again after it, so the client has to present its old handle
  // to the new server.
  ASSERT_EQ(nfs_open(n, p("keep").c_str(), O_RDONLY, &fh), 0) << nfs_get_error(n);
  const auto fileHandle = handle("keep");
  const auto rootHandle = route->handler().ToHandle(route->fs(), {});
  const uint16_t port = route->port();

  // Cache directory and mount list both survive, and the new route needs both to resume: the saved
  // session for its handles, the listed mount to know that a client still depends on them.
  crash();
  start();
  EXPECT_TRUE(route->resumed());
  EXPECT_EQ(route->port(), port);
  EXPECT_EQ(host->mounts, 1) << "a resumed mount runs no mount command";
  EXPECT_EQ(route->handler().ToHandle(route->fs(), {}), rootHandle);
  EXPECT_EQ(getattr(port, fileHandle), nfs::NFS3_OK);
  {
    // A raw READ (procedure 6) with the old handle: offset 0, at most 64 bytes.
    nfstest::RpcClient c(port);
    nfs::Writer a;
    a.opaque(fileHandle);
    a.u64(0);
    a.u32(64);
    auto r = call(c, nfs::kProgNFS, 6, a, true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status(), nfs::NFS3_OK);
  }
  // The client keeps its handle through the restart.
  char buf[64] = {};
  // The same libnfs context reconnects by itself, since libnfsMount sets autoreconnect to -1. This
  // works only because the port stayed the same.
  int got = nfs_pread(n, fh, 0, sizeof buf, buf);
  ASSERT_EQ(got, 12) << nfs_get_error(n);
  EXPECT_EQ(std::string(buf, 12), "kept content");
  nfs_close(n, fh);
  EXPECT_EQ(getattr(port, fileHandle), nfs::NFS3_OK);

  // After the mount went away a new session starts: old handles are stale.
  host->unmountedOutside(mnt);
  // Returns once the watcher has seen the mount gone. The unmount destroyed the context behind n,
  // so from here on only raw calls are made.
  route->wait();
  crash();
  start();
  EXPECT_FALSE(route->resumed());
  EXPECT_NE(route->handler().ToHandle(route->fs(), {}), rootHandle);
  // Uses the new route's port, which need not be the old one.
  EXPECT_EQ(getattr(route->port(), fileHandle), nfs::NFS3ERR_STALE);
  EXPECT_EQ(slurp(cache + "/nfs-ids").find("keep"), std::string::npos) << "rewritten empty";
}

TEST_F(RouteTest, AlteredOrForeignHandlesAreStale) {
  start();
  put("f", "x");
  auto h = handle("f");
  // 12 bytes of body and 16 of signature; the last check below signs the first 12 anew to make a
  // foreign handle.
  ASSERT_EQ(h.size(), 28u);
  EXPECT_EQ(h[0], 0x69);
  EXPECT_EQ(getattr(route->port(), h), nfs::NFS3_OK);
  // Flips one bit at a time, on both sides of the border: 0 and 11 are the ends of the body, 12
  // and 27 the ends of the signature.
  for (size_t i : {0, 3, 4, 11, 12, 27}) {
    auto f = h;
    f[i] ^= 1;
    EXPECT_EQ(getattr(route->port(), f), nfs::NFS3ERR_STALE) << i;
  }
  auto longer = h;
  longer.push_back(0);
  // The length must match exactly; a valid handle with one byte added is refused too.
  EXPECT_EQ(getattr(route->port(), longer), nfs::NFS3ERR_STALE);
  std::vector<uint8_t> body(h.begin(), h.begin() + 12);
  // The body is the same, but signed by a fresh session, so only the signature can give it away.
  EXPECT_EQ(getattr(route->port(), nfsfe::newNFSSession(0, mnt).sign(body)), nfs::NFS3ERR_STALE);
  // Renamed by this mount: the handle follows; removed: stale.
  ASSERT_EQ(nfs_rename(nfs(), p("f").c_str(), p("g").c_str()), 0);
  // The handle stands for the file and not for its path, so it outlives the new name.
  EXPECT_EQ(getattr(route->port(), h), nfs::NFS3_OK);
  ASSERT_EQ(nfs_unlink(nfs(), p("g").c_str()), 0);
  EXPECT_EQ(getattr(route->port(), h), nfs::NFS3ERR_STALE);
}

TEST_F(RouteTest, AnotherUsersConnectionIsRefusedAtAccept) {
  start();
  LogCapture log;
  auto sess = nfsfe::loadNFSSession(cache + "/nfs-session", 0);
  ASSERT_TRUE(sess);
  const std::string url = exportUrl(route->port(), sess->exportPath);
  // The client must run as another user, which needs a process of its own. If the exec fails the
  // child leaves by _exit, so it neither runs on into the tests nor flushes the parent's buffers a
  // second time.
  pid_t pid = fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
          "/usr/bin/nfs-ls", url.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
  // 127 means that setpriv could not be started, which must not count as a refusal.
  EXPECT_NE(WEXITSTATUS(status), 127);
  EXPECT_GE(log.countContaining("(uid 65534, known true)"), 1);
  EXPECT_GE(log.countContaining("mount-diag: refused peer client="), 1);
  // The owner's own mount still works.
  EXPECT_EQ(get("missing"), "<open failed>");
  put("still", "fine");
}

TEST_F(RouteTest, AWrongExportPathIsRefused) {
  start();
  LogCapture log;
  auto sess = nfsfe::loadNFSSession(cache + "/nfs-session", 0);
  std::string wrong = sess->exportPath;
  // Changes the last letter only: the path ends in "Drive", and 'e' (0x65) becomes 'd' (0x64),
  // giving "Drivd". A near match of the same length must fail as well.
  wrong.back() ^= 1;
  std::string err;
  nfs_context* c = libnfsMount(route->port(), wrong, &err);
  EXPECT_EQ(c, nullptr);
  if (c) nfs_destroy_context(c);
  EXPECT_EQ(log.count(strf("nfs: refused a mount of %q", wrong)), 1);
  c = libnfsMount(route->port(), sess->exportPath, &err);  // a listed owner may mount any time
  EXPECT_NE(c, nullptr) << err;
  if (c) nfs_destroy_context(c);
}

TEST_F(RouteTest, AuthNoneOnlyForNullAndMount) {
  start();
  auto sess = nfsfe::loadNFSSession(cache + "/nfs-session", 0);
  // All calls share one connection, which shows that the credential is judged call by call and
  // that a refusal does not spoil the connection.
  nfstest::RpcClient c(route->port());
  ASSERT_TRUE(c.connected);
  nfs::Writer none;
  auto r = call(c, nfs::kProgNFS, 0, none, false);  // NULL
  ASSERT_TRUE(r);
  EXPECT_EQ(r->replyStat, 0u);
  nfs::Writer mnt;
  mnt.string(sess->exportPath);
  r = call(c, nfs::kProgMount, 1, mnt, false);  // MNT
  ASSERT_TRUE(r);
  ASSERT_EQ(r->replyStat, 0u);
  EXPECT_EQ(r->status(), nfs::MNT3_OK);
  nfs::Writer ga;
  ga.opaque(route->handler().ToHandle(route->fs(), {}));
  r = call(c, nfs::kProgNFS, 1, ga, false);  // GETATTR
  ASSERT_TRUE(r);
  EXPECT_EQ(r->replyStat, 1u);  // denied:
  EXPECT_EQ(r->stat, 1u);       // AUTH_ERROR
  EXPECT_EQ(r->status(), 5u);   // AUTH_TOOWEAK
  // Another user's uid is a caller without permissions: attributes, nothing more.
  r = call(c, nfs::kProgNFS, 1, ga, true, 4242);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->replyStat, 0u);
  EXPECT_EQ(r->status(), nfs::NFS3_OK);
  nfs::Writer lu;
  lu.opaque(route->handler().ToHandle(route->fs(), {}));
  lu.string("x");
  r = call(c, nfs::kProgNFS, 3, lu, true, 4242);  // LOOKUP
  ASSERT_TRUE(r);
  EXPECT_EQ(r->replyStat, 0u);
  // There is no "x" in the root, yet the answer is ACCES: permission is checked before the name,
  // so the caller does not learn whether it exists.
  EXPECT_EQ(r->status(), nfs::NFS3ERR_ACCES);
  r = call(c, nfs::kProgNFS, 3, lu, false);  // AUTH_NONE stays refused
  ASSERT_TRUE(r);
  EXPECT_EQ(r->replyStat, 1u);
  r = call(c, nfs::kProgNFS, 1, ga, true, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->replyStat, 0u);
  EXPECT_EQ(r->status(), nfs::NFS3_OK);
}

TEST_F(RouteTest, UnlistedConnectionsMountOnlyThroughTheGate) {
  // Set before start(), because the connection of the mount command already has to be looked up
  // this way.
  host->peer = unlistedPeer;
  LogCapture log;
  start();  // our mount command's connection is admitted after the hold
  EXPECT_EQ(log.count("mount-diag: admitted unlisted mount (first unlisted mount request of this "
                      "attempt)"),
            1);
  EXPECT_GE(log.countContaining("mount-diag: accepted unlisted peer client="), 1);
  put("u", "unlisted but ours");
  // Outside our mount command an unlisted mount is refused.
  auto sess = nfsfe::loadNFSSession(cache + "/nfs-session", 0);
  std::string err;
  nfs_context* c = libnfsMount(route->port(), sess->exportPath, &err);
  EXPECT_EQ(c, nullptr);
  if (c) nfs_destroy_context(c);
  EXPECT_EQ(log.count("mount-diag: refused unlisted mount (no mount_nfs of ours is running)"), 1);

  // Two connections asking in one attempt burn the session: every handle is stale.
  auto h = handle("u");
  EXPECT_EQ(getattr(route->port(), h), nfs::NFS3_OK);
  // Whichever asks first is held, and sees the burn when its hold ends.
  route->gate().begin();
  nfsfe::mountGate::verdict first;
  // admit() blocks during the hold, so the first request needs its own thread. Either one may
  // arrive first: the later one burns the session and is refused at once, the earlier one is
  // refused when its hold ends. Reading first is allowed only after the join.
  std::thread t([&] { first = route->gate().admit(1); });
  EXPECT_FALSE(route->gate().admit(2).admitted);
  t.join();
  EXPECT_FALSE(first.admitted);
  route->gate().end();
  EXPECT_TRUE(route->gate().isBurned());
  // The burn also reaches handles that were valid a moment ago.
  EXPECT_EQ(getattr(route->port(), h), nfs::NFS3ERR_STALE);
}

TEST_F(RouteTest, ASecondUnlistedMountDuringOurCommandAbortsTheMount) {
  host->peer = unlistedPeer;
  std::vector<nfs_context*> made;
  // Replaces the libnfs mount in fakeHost::run, so host neither lists these contexts nor frees
  // them; they belong to the test. The command reports success, which leaves the burned session as
  // the only reason to abort.
  host->onMount = [&](uint16_t port, const std::string& exp) -> platform::cmdResult {
    std::string err;
    made.push_back(libnfsMount(port, exp, &err));  // admitted after the hold
    made.push_back(libnfsMount(port, exp, &err));  // the second one burns the session
    return {};
  };
  LogCapture log;
  auto r = serve();
  // Freed before the first ASSERT, since a failure there would leave the test early. A refused
  // mount is stored as null.
  for (auto* c : made) {
    if (c) nfs_destroy_context(c);
  }
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.err().text(),
            "nfs mount aborted: a second unlisted connection asked to mount in one attempt: "
            "session burned");
  ASSERT_EQ(made.size(), 2u);
  EXPECT_NE(made[0], nullptr);
  EXPECT_EQ(made[1], nullptr);
  EXPECT_EQ(log.count("mount-diag: refused unlisted mount (a second unlisted connection asked to "
                      "mount in one attempt: session burned)"),
            1);
  // Although the command claimed success, the aborted route takes the mount down again.
  EXPECT_EQ(host->umounts, 1);
}

TEST_F(RouteTest, AFailedMountCommandIsReported) {
  host->onMount = [](uint16_t, const std::string&) -> platform::cmdResult {
    // The spaces and the newline around the output must be gone from the reported error, which
    // joins the exit status and the trimmed text with a colon.
    return {Error::msg("exit status 32"), "  mount: nfs not here \n"};
  };
  auto r = serve();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.err().text().starts_with("mount_nfs: exit status 32: mount: nfs not here"))
      << r.err().text();
}

TEST_F(RouteTest, TheWatcherNoticesAnUnmountFromOutside) {
  start();
  put("w", "before");
  LogCapture log;
  host->unmountedOutside(mnt);
  const auto t0 = std::chrono::steady_clock::now();
  route->wait();
  // With a check every 200 ms, 3 s leave ample room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_EQ(log.count(mnt + " was unmounted"), 1);
  // The listener closed by our own stop is no news ("accept: use of closed listener").
  EXPECT_EQ(log.countContaining("nfs server: "), 0);
}

TEST_F(RouteTest, UnmountRunsTheCommandAndEndsTheWait) {
  start();
  // The join below returns only if unmount() ends the wait. It holds as well when the thread gets
  // to wait() after the unmount is over.
  std::thread waiter([&] { route->wait(); });
  EXPECT_FALSE(route->unmount());
  waiter.join();
  EXPECT_EQ(host->umounts, 1);
}

TEST_F(RouteTest, ABusySavedPortLeadsToAFreshOne) {
  // Port 0 lets the system pick a free one. The listener stays open to the end of the test, so the
  // saved port is taken when the route tries it.
  auto busy = nfs::TCPListener::listen("127.0.0.1:0");
  ASSERT_TRUE(busy.ok());
  {
    std::ofstream(cache + "/nfs-port") << (*busy)->port() << "\n";
  }
  // The temporary stream closes at the end of the statement, so the file is complete before
  // start(), which has to remove it.
  std::ofstream(cache + "/nfs-handles") << "old";
  start();
  EXPECT_NE(route->port(), (*busy)->port());
  EXPECT_EQ(slurp(cache + "/nfs-port"), std::to_string(route->port()) + "\n");
  EXPECT_FALSE(fs::exists(cache + "/nfs-handles"));
}

}  // namespace
}  // namespace lv::nfsfetest

namespace lv::nfsfetest {
namespace {

bool kernelHasNFS() {
  std::ifstream in("/proc/filesystems");
  std::string line;
  while (std::getline(in, line)) {
    // The tab makes the match exact: "nodev\tnfs" counts, while "nodev\tnfs4" and "nodev\tnfsd" do
    // not. If the file cannot be read the answer is no.
    if (line.ends_with("\tnfs")) return true;
  }
  return false;
}

// Without an NFS client in the kernel the default route says what to do instead.
TEST_F(RouteTest, TheMountProgramExplainsAMissingNFSClient) {
  if (kernelHasNFS()) GTEST_SKIP() << "this kernel has an NFS client";
  const char* bin = std::getenv("LV_BINARY_DIR");
  ASSERT_NE(bin, nullptr);
  const std::string prog = std::string(bin) + "/app/larkvault-mount";
  const std::string errFile = (dir / "stderr").string();
  pid_t pid = fork();
  if (pid == 0) {
    // Sends the program's stderr to a file, which the parent reads after the exit.
    int fd = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    // Set after the fork, so the variables reach the program but not the test process.
    setenv("DRIVE_URL", drive->baseUrl().c_str(), 1);
    setenv("DRIVE_KEY", drive->key().c_str(), 1);
    execl(prog.c_str(), prog.c_str(), "-writeback=false", "-mount", mnt.c_str(), "-cache",
          cache.c_str(), nullptr);
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // The program's own failure; 127 would mean it was never started.
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::string err = slurp(errFile);
  EXPECT_NE(err.find("mount: mount_nfs: "), std::string::npos) << err;
  EXPECT_NE(err.find("this kernel has no NFS client; mount through FUSE with -nfs=false"),
            std::string::npos)
      << err;
  // A mount that never was leaves no record for -status and -sync to find.
  const fs::path records = "/tmp/larkvault-" + std::to_string(getuid()) + "-mounts";
  std::error_code ec;
  // With ec given, a missing records directory makes an empty loop and no exception. mnt contains
  // a random part, so records of other mounts do not match it.
  for (const auto& e : fs::directory_iterator(records, ec)) {
    EXPECT_EQ(slurp(e.path().string()).find(mnt), std::string::npos) << e.path();
  }
}

}  // namespace
}  // namespace lv::nfsfetest
