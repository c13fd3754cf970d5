// The mount program with -nfs-serve against the local drive service, mounted by libnfs from what
// it prints: serving without the system mount, admission, restarts and crashes.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>

#include "app/control.h"
#include "base/rand.h"
#include "nfs/server/errors.h"
#include "nfs/server/xdr.h"
#include "tests/nfs_server/fixture.h"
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
  nfstest::RpcClient c(port);
  nfs::Writer w;
  w.u32(++c.xid);
  w.u32(0);
  w.u32(2);
  w.u32(prog);
  w.u32(3);
  w.u32(proc);
  nfs::Writer cred;
  cred.u32(1);
  cred.string("test");
  cred.u32(::getuid());
  cred.u32(::getgid());
  cred.u32(0);
  w.u32(1);
  w.opaque(cred.bytes());
  w.u32(0);
  w.u32(0);
  w.raw(args.bytes());
  c.send(nfstest::RpcClient::record(w.bytes()));
  return c.read();
}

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
  if (!r) return {0xffffffffu, {}};
  std::vector<uint32_t> words;
  for (size_t at = 4; at + 4 <= r->body.size(); at += 4) words.push_back(be32(r->body, at));
  return {r->status(), words};
}

// The handle that follows the status of a MNT or LOOKUP reply; empty on failure.
std::vector<uint8_t> replyHandle(const std::optional<nfstest::Reply>& r) {
  if (!r || r->status() != 0) return {};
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
    m.reset();
    fs::remove_all(dir);
  }
  void start(std::vector<std::string> extra = {}) {
    if (!m) m = std::make_unique<servedMount>(dir, drive->baseUrl(), drive->key(), extra);
    Error e = m->start();
    ASSERT_FALSE(e) << e.text();
    nfs_stat_64 st{};
    if (nfs_stat64(nfs(), top.c_str(), &st) != 0) {
      ASSERT_EQ(nfs_mkdir(nfs(), top.c_str()), 0) << nfs_get_error(nfs());
    }
  }
  nfs_context* nfs() { return m->nfs(); }
  std::string p(const std::string& rel) { return top + "/" + rel; }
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
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 0);
  EXPECT_NE(WEXITSTATUS(status), 127);
  EXPECT_NE(m->err().find("(uid 65534, known true)"), std::string::npos) << m->err();

  EXPECT_EQ(m->stop(), 0) << m->err();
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
  if (HasFatalFailure()) return;
  EXPECT_EQ(getattr(port(), up).first, nfs::NFS3_OK) << "uploaded, then restarted";
  nfs::Writer create;  // CREATE UNCHECKED, no attributes
  create.opaque(handle(""));
  create.string("new");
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
}

// NFS has no FORGET: what the client no longer uses is let go after the idle release, removed
// entries at once, and the id file is compacted as its table shrinks, while the client's
// handles keep working.
TEST_F(ServeTest, NodesAndIdsFollowTheLiveTree) {
  auto made = seedTree(*drive, top + "/t", 20, 99);
  ASSERT_TRUE(made) << made.err().text();
  ASSERT_EQ(*made, 2000);
  start();
  if (HasFatalFailure()) return;
  const auto early = handle("t/d7/f3");
  ASSERT_FALSE(early.empty());
  for (int walk = 0; walk < 3; walk++) {
    ASSERT_EQ(walkTree(nfs(), p("t")), 2000) << "walk " << walk << ": " << nfs_get_error(nfs());
  }
  EXPECT_GE(figure("nfsIds"), 2000);
  // Idle, only the path to what the client holds open stays (here nothing).
  EXPECT_LE(figureFallsTo("nodes", 10), 10) << m->err();
  EXPECT_EQ(getattr(port(), early).first, nfs::NFS3_OK) << "a handle of a let-go node";
  EXPECT_GE(figure("nfsIds"), 2000) << "what lives keeps its id";

  ASSERT_TRUE(removeTree(nfs(), p("t"))) << nfs_get_error(nfs());
  EXPECT_LE(figure("nfsIds"), 10);
  EXPECT_LE(figure("nodes"), 30) << "removed nodes go at once";
  const std::string ids = readAll(m->cache() + "/nfs-ids");
  EXPECT_LE(std::count(ids.begin(), ids.end(), '\n'), 2 * 10 + 1024) << "the id file compacted";
  EXPECT_EQ(getattr(port(), early).first, nfs::NFS3ERR_STALE);
  EXPECT_EQ(m->stop(), 0) << m->err();
}

}  // namespace
}  // namespace lv::nfsfetest
