// The mount program with -nfs-serve against the local drive service, mounted by libnfs from what
// it prints: serving without the system mount, admission, restarts and crashes.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>

#include "app/control.h"
#include "base/rand.h"
#include "nfs/server/errors.h"
#include "nfs/server/xdr.h"
#include "tests/nfs_server/fixture.h"
#include "tests/nfs_frontend/ganesha.h"
#include "tests/nfs_frontend/nfs_io.h"
#include "tests/nfs_frontend/served.h"
#include "tests/nfs_frontend/tree_walk.h"
#include "tests/testing/localdrive_suite.h"

namespace lv::nfsfetest {
namespace {

namespace fs = std::filesystem;

// A call as the owner's client sends it (AUTH_SYS with this process's uid).
std::optional<nfstest::Reply> call(uint16_t port, uint32_t proc, const nfs::Writer& args,
                                   uint32_t prog = nfs::kProgNFS) {
  // Opens a new connection for each call and closes it on return, so the result depends on no
  // earlier call. An empty result means that no complete reply arrived.
  nfstest::RpcClient c(port);
  nfs::Writer w;
  w.u32(++c.xid);
  // Message type 0 marks a call, and RPC version 2 follows it. The protocol version 3 written
  // below fits both programs used here, NFS and MOUNT.
  w.u32(0);
  w.u32(2);
  w.u32(prog);
  w.u32(3);
  w.u32(proc);
  // The credential goes over the wire as one opaque with its own length, so it is built apart: a
  // stamp, the machine name, the uid and gid, and a count of zero further groups.
  nfs::Writer cred;
  cred.u32(1);
  cred.string("test");
  cred.u32(::getuid());
  cred.u32(::getgid());
  cred.u32(0);
  w.u32(1);
  w.opaque(cred.bytes());
  // An empty AUTH_NONE verifier, flavor then length; the procedure's arguments must follow it
  // directly.
  w.u32(0);
  w.u32(0);
  w.raw(args.bytes());
  c.send(nfstest::RpcClient::record(w.bytes()));
  return c.read();
}

// Reads past the end give 0xffffffff instead of touching memory, and callers rely on that value
// failing their own checks.
uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  return at + 4 <= b.size() ? uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 |
                                  uint32_t(b[at + 2]) << 8 | b[at + 3]
                            : 0xffffffffu;
}

// GETATTR of a raw handle: the status and, on success, the fattr3 words (type, mode, nlink...).
std::pair<uint32_t, std::vector<uint32_t>> getattr(uint16_t port, const std::vector<uint8_t>& fh) {
  nfs::Writer a;
  a.opaque(fh);
  auto r = call(port, 1, a);
  // No reply is reported as 0xffffffff, which is no NFS status, so a lost connection can't pass
  // for an answer such as NFS3ERR_STALE.
  if (!r) return {0xffffffffu, {}};
  std::vector<uint32_t> words;
  // Starts at 4 to skip the status, so words[0] is the type (body bytes 4 to 7) and words[1] the
  // mode.
  for (size_t at = 4; at + 4 <= r->body.size(); at += 4) words.push_back(be32(r->body, at));
  return {r->status(), words};
}

// The handle that follows the status of a MNT or LOOKUP reply; empty on failure.
std::vector<uint8_t> replyHandle(const std::optional<nfstest::Reply>& r) {
  if (!r || r->status() != 0) return {};
  // The length sits at byte 4 and the handle at byte 8; NFSv3 allows 64 bytes at most. A missing
  // length reads as 0xffffffff, and the n > 64 test must come first because 8 + n would wrap to 7
  // in 32 bits.
  const uint32_t n = be32(r->body, 4);
  if (n > 64 || r->body.size() < 8 + n) return {};
  return {r->body.begin() + 8, r->body.begin() + 8 + n};
}

class ServeTest : public testing::LocalDriveSuite<ServeTest> {
 protected:
  void SetUp() override {
    dir = (fs::temp_directory_path() / ("lv-nfsserve-" + randHex(6))).string();
    fs::create_directories(dir);
    top = "/s-" + randHex(4);
  }
  void TearDown() override {
    // Dropping the mount first ends a program that is still running, so nothing uses the cache
    // when its directory is deleted.
    m.reset();
    fs::remove_all(dir);
  }
  void start(std::vector<std::string> extra = {}) {
    // Made only once per test: a later start() reuses the same cache directory, which is what
    // makes it a restart. For the same reason, extra flags count only on the first call.
    if (!m) m = std::make_unique<servedMount>(dir, drive->baseUrl(), drive->key(), extra);
    Error e = m->start();
    ASSERT_FALSE(e) << e.text();
    nfs_stat_64 st{};
    // The top folder is missing on the first start only; after a restart it is already there and
    // must not be made again.
    if (nfs_stat64(nfs(), top.c_str(), &st) != 0) {
      ASSERT_EQ(nfs_mkdir(nfs(), top.c_str()), 0) << nfs_get_error(nfs());
    }
  }
  nfs_context* nfs() { return m->nfs(); }
  std::string p(const std::string& rel) { return top + "/" + rel; }
  // Asks the drive service directly, bypassing NFS. Another status comes back as text such as
  // "<404>", so a failed comparison shows it.
  std::string onDrive(const std::string& rel) {
    auto a = drive->op("GET", "read", {{"path", p(rel)}});
    return a.status == 200 ? a.body : "<" + std::to_string(a.status) + ">";
  }
  void put(const std::string& rel, const std::string& content) {
    ASSERT_TRUE(nfsfetest::nfsPut(nfs(), p(rel), content, false));
  }
  std::string get(const std::string& rel) { return nfsfetest::nfsGet(nfs(), p(rel)); }

  // The handle of rel as a client gets it: MNT of the export, then LOOKUP by LOOKUP.
  std::vector<uint8_t> handle(const std::string& rel) {
    const std::string& a = m->address();
    const size_t from = std::string("nfs://127.0.0.1").size();
    nfs::Writer mnt;
    mnt.string(a.substr(from, a.find('?') - from));
    auto h = replyHandle(call(port(), 1, mnt, nfs::kProgMount));
    std::string path = p(rel);
    size_t at = 1;
    while (!h.empty() && at < path.size()) {
      size_t end = path.find('/', at);
      if (end == std::string::npos) end = path.size();
      nfs::Writer l;
      l.opaque(h);
      l.string(path.substr(at, end - at));
      h = replyHandle(call(port(), 3, l));
      at = end + 1;
    }
    return h;
  }
  uint16_t port() { return static_cast<uint16_t>(std::stoi(readAll(m->cache() + "/nfs-port"))); }
  // A figure of the running program's "/stats"; -1 when it cannot be read.
  int64_t figure(const std::string& key) {
    auto a = controlGet("unix:" + m->cache() + "/control.sock", m->cache(), "/stats",
                        std::chrono::seconds(10));
    if (!a || a->status != 200) return -1;
    auto j = nlohmann::json::parse(a->body, nullptr, false);
    return j.is_object() && j.contains(key) ? j[key].get<int64_t>() : -1;
  }
  // Waits until the figure is at most limit (the reaper's idle release); its last value.
  int64_t figureFallsTo(const std::string& key, int64_t limit) {
    int64_t v = figure(key);
    for (int i = 0; i < 300 && (v < 0 || v > limit); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      v = figure(key);
    }
    return v;
  }

  std::string dir, top;
  std::unique_ptr<servedMount> m;
};

TEST_F(ServeTest, ServesTheExportWithoutMountingUntilSigterm) {
  start();
  const std::string port = readAll(m->cache() + "/nfs-port");
  ASSERT_FALSE(port.empty());
  // Drops the file's last character, which is not part of the number; the patterns below need the
  // bare digits.
  const std::string P = port.substr(0, port.size() - 1);
  std::smatch sm;
  ASSERT_TRUE(std::regex_match(m->address(), sm,
                               std::regex("nfs://127\\.0\\.0\\.1(/[0-9a-f]{24}/Drive)\\?version=3"
                                          "&nfsport=" + P + "&mountport=" + P)))
      << m->address();
  const std::string exp = sm[1];
  EXPECT_TRUE(m->command().starts_with("/bin/mount -t nfs -o vers=3,tcp,port=" + P +
                                       ",mountport=" + P + ","))
      << m->command();
  EXPECT_TRUE(m->command().ends_with(" 127.0.0.1:" + exp + " " + m->mountPoint()))
      << m->command();
  EXPECT_FALSE(fs::exists(m->mountPoint())) << "nothing is mounted, nothing made";

  ASSERT_EQ(nfs_mkdir(nfs(), p("d").c_str()), 0) << nfs_get_error(nfs());
  put("d/a.txt", "served, not mounted");
  EXPECT_EQ(get("d/a.txt"), "served, not mounted");

  // Admission is that of the mounted route: another user's client is refused at accept.
  pid_t pid = fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
          "/usr/bin/nfs-ls", m->address().c_str(), nullptr);
    // Reached only if the exec failed. The check against 127 below keeps a missing tool from
    // passing for a refusal.
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
  EXPECT_NE(WEXITSTATUS(status), 127);
  // Ties the failure to the server's own admission decision, as the client could have failed for
  // other reasons.
  EXPECT_NE(m->err().find("(uid 65534, known true)"), std::string::npos) << m->err();

  EXPECT_EQ(m->stop(), 0) << m->err();
  // Read only after stop() has waited for the exit, so the upload must be complete by then.
  EXPECT_EQ(onDrive("d/a.txt"), "served, not mounted") << m->err();
}

TEST_F(ServeTest, HandlesOfLiveFilesWorkAfterARestartOrACrash) {
  start();
  put("up", "uploaded before the restart");
  const auto up = handle("up");
  ASSERT_FALSE(up.empty());
  ASSERT_EQ(m->stop(), 0) << m->err();  // everything uploaded on the way out
  ASSERT_EQ(onDrive("up"), "uploaded before the restart");

  start();
  // A failed ASSERT inside start() returns from start() alone, so the test has to stop itself
  // here.
  if (HasFatalFailure()) return;
  EXPECT_EQ(getattr(port(), up).first, nfs::NFS3_OK) << "uploaded, then restarted";
  nfs::Writer create;  // CREATE UNCHECKED, no attributes
  create.opaque(handle(""));
  create.string("new");
  // Seven zero words: the create mode, then six "don't set" markers for mode, uid, gid, size,
  // atime and mtime.
  for (int i = 0; i < 7; i++) create.u32(0);
  auto made = call(port(), 8, create);
  ASSERT_TRUE(made);
  ASSERT_EQ(made->status(), nfs::NFS3_OK);
  const auto fresh = handle("new");
  ASSERT_FALSE(fresh.empty());
  m->kill();  // before a byte was written or the file closed
  m->unmountClient();

  start();
  if (HasFatalFailure()) return;
  // Both handles were obtained from earlier processes and are sent as they are, without a new
  // LOOKUP of the files, so the restarted server must resolve them itself.
  EXPECT_EQ(getattr(port(), up).first, nfs::NFS3_OK) << "after a crash";
  EXPECT_EQ(getattr(port(), fresh).first, nfs::NFS3_OK) << "created, then killed";
  nfs_stat_64 st{};
  ASSERT_EQ(nfs_stat64(nfs(), p("new").c_str(), &st), 0) << nfs_get_error(nfs());
  EXPECT_EQ(st.nfs_size, 0u);
  EXPECT_EQ(get("up"), "uploaded before the restart");
  // Handles of what is gone are stale, as before.
  ASSERT_EQ(nfs_unlink(nfs(), p("up").c_str()), 0) << nfs_get_error(nfs());
  EXPECT_EQ(getattr(port(), up).first, nfs::NFS3ERR_STALE);
  EXPECT_EQ(m->stop(), 0) << m->err();
}

TEST_F(ServeTest, AttributesReadBackAsSet) {
  start();
  put("f", "x");
  struct timeval tv[2] = {{1000000000, 0}, {1200000000, 0}};
  ASSERT_EQ(nfs_utimes(nfs(), p("f").c_str(), tv), 0) << nfs_get_error(nfs());
  nfs_stat_64 st{};
  ASSERT_EQ(nfs_stat64(nfs(), p("f").c_str(), &st), 0);
  EXPECT_EQ(st.nfs_atime, 1000000000u);
  EXPECT_EQ(st.nfs_mtime, 1200000000u);
  // The same while the file has writes not yet saved: the times last past the save.
  nfsfh* fh = nullptr;
  ASSERT_EQ(nfs_open(nfs(), p("f").c_str(), O_WRONLY, &fh), 0) << nfs_get_error(nfs());
  ASSERT_EQ(nfs_pwrite(nfs(), fh, 1, 2, const_cast<char*>("yz")), 2);
  struct timeval tv2[2] = {{1100000000, 0}, {1300000000, 0}};
  ASSERT_EQ(nfs_utimes(nfs(), p("f").c_str(), tv2), 0) << nfs_get_error(nfs());
  ASSERT_EQ(nfs_stat64(nfs(), p("f").c_str(), &st), 0);
  EXPECT_EQ(st.nfs_atime, 1100000000u) << "unsaved writes";
  EXPECT_EQ(st.nfs_mtime, 1300000000u) << "unsaved writes";
  ASSERT_EQ(nfs_fsync(nfs(), fh), 0) << nfs_get_error(nfs());
  nfs_close(nfs(), fh);
  ASSERT_EQ(nfs_stat64(nfs(), p("f").c_str(), &st), 0);
  EXPECT_EQ(st.nfs_size, 3u);
  EXPECT_EQ(st.nfs_atime, 1100000000u) << "saved";
  EXPECT_EQ(st.nfs_mtime, 1300000000u) << "saved";

  // The mode word holds only permission bits; the type travels on its own.
  ASSERT_EQ(nfs_mkdir(nfs(), p("d").c_str()), 0);
  ASSERT_EQ(nfs_mkdir(nfs(), p("d/sub").c_str()), 0);
  for (const char* rel : {"d", "f"}) {
    auto [status, attr] = getattr(port(), handle(rel));
    ASSERT_EQ(status, nfs::NFS3_OK) << rel;
    ASSERT_GE(attr.size(), 3u);
    EXPECT_EQ(attr[1] & ~07777u, 0u) << rel << std::hex << " mode " << attr[1];
  }
  // A directory counts its subdirectories, as ext4 does.
  ASSERT_EQ(nfs_stat64(nfs(), p("d").c_str(), &st), 0);
  EXPECT_EQ(st.nfs_nlink, 3u) << m->err();
  ASSERT_EQ(nfs_mkdir(nfs(), p("d/sub2").c_str()), 0);
  ASSERT_EQ(nfs_stat64(nfs(), p("d").c_str(), &st), 0);
  EXPECT_EQ(st.nfs_nlink, 4u);
  ASSERT_EQ(nfs_rmdir(nfs(), p("d/sub").c_str()), 0);
  ASSERT_EQ(nfs_stat64(nfs(), p("d").c_str(), &st), 0);
  EXPECT_EQ(st.nfs_nlink, 3u);
  EXPECT_EQ(m->stop(), 0) << m->err();
  start();  // the drive has the times too
  if (HasFatalFailure()) return;
  ASSERT_EQ(nfs_stat64(nfs(), p("f").c_str(), &st), 0);
  EXPECT_EQ(st.nfs_atime, 1100000000u) << "after a restart";
  EXPECT_EQ(st.nfs_mtime, 1300000000u) << "after a restart";
  EXPECT_EQ(m->stop(), 0) << m->err();
}

// NFS has no FORGET: what the client no longer uses is let go after the idle release, removed
// entries at once, and the id file is compacted as its table shrinks, while the client's
// handles keep working.
TEST_F(ServeTest, NodesAndIdsFollowTheLiveTree) {
  auto made = seedTree(*drive, top + "/t", 10, 99);
  ASSERT_TRUE(made) << made.err().text();
  ASSERT_EQ(*made, 1000);
  start();
  if (HasFatalFailure()) return;
  const auto early = handle("t/d7/f3");
  ASSERT_FALSE(early.empty());
  int64_t after[3] = {};
  for (int walk = 0; walk < 3; walk++) {
    ASSERT_EQ(walkTree(nfs(), p("t")), 1000) << "walk " << walk << ": " << nfs_get_error(nfs());
    after[walk] = figure("nodes");
  }
  EXPECT_LE(after[2], after[0] * 3 / 2) << "walking again holds no more";
  EXPECT_GE(figure("nfsIds"), 1000);
  // Idle, only the path to what the client holds open stays (here nothing).
  EXPECT_LE(figureFallsTo("nodes", 10), 10) << m->err();
  EXPECT_EQ(getattr(port(), early).first, nfs::NFS3_OK) << "a handle of a let-go node";
  EXPECT_GE(figure("nfsIds"), 1000) << "what lives keeps its id";

  ASSERT_TRUE(removeTree(nfs(), p("t"))) << nfs_get_error(nfs());
  EXPECT_LE(figure("nfsIds"), 10);
  EXPECT_LE(figure("nodes"), 30) << "removed nodes go at once";
  const std::string ids = readAll(m->cache() + "/nfs-ids");
  EXPECT_LE(std::count(ids.begin(), ids.end(), '\n'), 2 * 10 + 1024) << "the id file compacted";
  EXPECT_EQ(getattr(port(), early).first, nfs::NFS3ERR_STALE);
  EXPECT_EQ(m->stop(), 0) << m->err();
}

// What the drive cannot hold is refused with the status nfs-ganesha over ext4 gives when it
// refuses the same kind of call (to a user who is not root, where ganesha would otherwise do it).
TEST_F(ServeTest, LimitsOfTheDriveAreRefusedAsNfsGaneshaRefuses) {
  if (!ganesha::available()) GTEST_SKIP() << "nfs-ganesha is not installed";
  ganesha g;
  ASSERT_FALSE(g.start());
  nfs_context* root = g.mount();
  nfs_context* user = g.mount(65534);
  ASSERT_TRUE(root && user);
  ASSERT_EQ(nfs_mkdir(root, "/nr"), 0);
  ASSERT_EQ(nfs_chown(root, "/nr", 65534, 65534), 0);
  ASSERT_EQ(nfs_mkdir(root, "/priv"), 0);
  ASSERT_EQ(nfs_chmod(root, "/priv", 0700), 0);
  ASSERT_TRUE(nfsPut(user, "/nr/own", "x", false));
  ASSERT_TRUE(nfsPut(root, "/nr/roots", "x", false));

  start();
  if (HasFatalFailure()) return;
  put("own", "x");
  nfs_context* other = nfs_init_context();  // the owner's connection, another user's calls
  nfs_set_uid(other, 4242);
  nfs_set_gid(other, 4242);
  nfs_url* u = nfs_parse_url_dir(other, (m->address() + "&auto-traverse-mounts=0").c_str());
  ASSERT_NE(u, nullptr);
  const int mounted = nfs_mount(other, u->server, u->path);
  nfs_destroy_url(u);
  std::string deep = top;
  while (deep.size() <= 4096) deep += "/" + std::string(200, 'd');
  std::string below;
  for (size_t at = top.size() + 1; at < deep.size(); at = deep.find('/', at) + 1) {
    const std::string dir = deep.substr(0, deep.find('/', at));
    if (dir.size() > 4096) break;
    ASSERT_EQ(nfs_mkdir(nfs(), dir.c_str()), 0) << dir.size() << ": " << nfs_get_error(nfs());
  }
  nfs_stat_64 st{};

  struct limit {
    const char* name;
    std::function<int()> ganesha, route;  // libnfs answers: 0 or minus the error number
  };
  const limit limits[] = {
      {"chown to another owner", [&] { return nfs_chown(user, "/nr/own", 0, 0); },
       [&] { return nfs_chown(nfs(), p("own").c_str(), 12345, 12345); }},
      {"chown to another group", [&] { return nfs_chown(user, "/nr/own", 65534, 0); },
       [&] { return nfs_chown(nfs(), p("own").c_str(), getuid(), 12345); }},
      {"mknod of a character device",
       [&] { return nfs_mknod(user, "/nr/c", S_IFCHR | 0644, makedev(1, 3)); },
       [&] { return nfs_mknod(nfs(), p("c").c_str(), S_IFCHR | 0644, makedev(1, 3)); }},
      {"mknod of a FIFO (ganesha: a device)",
       [&] { return nfs_mknod(user, "/nr/c", S_IFCHR | 0644, makedev(1, 3)); },
       [&] { return nfs_mknod(nfs(), p("p").c_str(), S_IFIFO | 0644, 0); }},
      {"mknod of a socket (ganesha: a device)",
       [&] { return nfs_mknod(user, "/nr/c", S_IFCHR | 0644, makedev(1, 3)); },
       [&] { return nfs_mknod(nfs(), p("s").c_str(), S_IFSOCK | 0644, 0); }},
      // nfs-ganesha over ext4 links whatever a user asks (a directory is NFS3ERR_BADTYPE); a
      // file system without links refuses with EPERM, which it answers as for a chown.
      {"hard link (ganesha: EPERM, from a chown)",
       [&] { return nfs_chown(user, "/nr/own", 0, 0); },
       [&] { return nfs_link(nfs(), p("own").c_str(), p("l").c_str()); }},
      {"set-user-id mode (ganesha: on another user's file)",
       [&] { return nfs_chmod(user, "/nr/roots", 04755); },
       [&] { return nfs_chmod(nfs(), p("own").c_str(), 04755); }},
      {"set-group-id mode", [&] { return nfs_chmod(user, "/nr/roots", 02755); },
       [&] { return nfs_chmod(nfs(), p("own").c_str(), 02755); }},
      {"sticky mode", [&] { return nfs_chmod(user, "/nr/roots", 01755); },
       [&] { return nfs_chmod(nfs(), p("own").c_str(), 01755); }},
      {"a path over 4,096 bytes (ganesha: a name over 255)",
       [&] { return nfs_mkdir(user, ("/nr/" + std::string(256, 'n')).c_str()); },
       [&] { return nfs_mkdir(nfs(), deep.c_str()); }},
      {"another user's lookup (ganesha: in a 0700 directory)",
       [&] { return nfs_stat64(user, "/priv/x", &st); },
       [&] { return mounted ? mounted : nfs_stat64(other, p("own").c_str(), &st); }},
      {"another user's create (ganesha: in a 0700 directory)",
       [&] { return nfs_mkdir(user, "/priv/x"); },
       [&] { return mounted ? mounted : nfs_mkdir(other, p("x").c_str()); }},
  };
  for (const limit& l : limits) {
    const int want = l.ganesha();
    ASSERT_NE(want, 0) << l.name << ": nfs-ganesha did not refuse";
    EXPECT_EQ(l.route(), want) << l.name << ": " << nfs_get_error(nfs()) << " / "
                               << nfs_get_error(user);
  }
  // What changes nothing still passes, and the refusals changed nothing.
  EXPECT_EQ(nfs_chown(nfs(), p("own").c_str(), getuid(), getgid()), 0);
  EXPECT_EQ(nfs_chmod(nfs(), p("own").c_str(), 0700), 0);
  ASSERT_EQ(nfs_stat64(nfs(), p("own").c_str(), &st), 0);
  EXPECT_EQ(st.nfs_mode & 07777, 0700u);
  EXPECT_EQ(st.nfs_uid, getuid());
  for (const char* gone : {"c", "p", "s", "l", "x"}) {
    EXPECT_NE(nfs_stat64(nfs(), p(gone).c_str(), &st), 0) << gone;
  }
  // Another user sees the root's attributes (and so mounts), is granted nothing.
  EXPECT_EQ(mounted, 0) << nfs_get_error(other);
  if (mounted == 0) {
    EXPECT_EQ(nfs_stat64(other, "/", &st), 0) << nfs_get_error(other);
    EXPECT_NE(nfs_access(other, "/", R_OK), 0);
  }
  nfs_destroy_context(other);
  nfs_destroy_context(user);
  nfs_destroy_context(root);
  EXPECT_EQ(m->stop(), 0) << m->err();
}

}  // namespace
}  // namespace lv::nfsfetest
