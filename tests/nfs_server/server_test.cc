// The RPC layer over raw sockets (framing, dispatch, authorization) and the procedures' own
// decisions (limits, cookies, verifier, statuses), against a server over a temporary directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/log.h"
#include "fixture.h"
#include "nfs/server/errors.h"
#include "nfs/server/logger.h"

namespace lv::nfstest {
namespace {

using namespace lv::nfs;

// Truncates a file that is already there. The stream is a temporary, so it is flushed and closed
// at the end of the statement and the server sees the whole content as soon as this returns.
void writeFile(const std::filesystem::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}

// Gives each test a server of its own, already serving when the body begins. Tests that must set
// hooks or swap the handler before serving use plain TEST with a local ServerFixture and call
// start() themselves.
class RpcTest : public ::testing::Test {
 protected:
  void SetUp() override { srv.start(); }
  ServerFixture srv;
};

// ---- framing ----

TEST_F(RpcTest, NullCallsAndFraming) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool answered;
  };
  // A call without credentials or arguments is ten 4-byte words, so 40 bytes is the shortest
  // complete call and the 39-byte copy below lacks just the last byte of its header.
  auto null40 = RpcClient::callBytes(7, kProgNFS, 3, 0, {});
  ASSERT_EQ(null40.size(), 40u);
  std::vector<uint8_t> short39(null40.begin(), null40.end() - 1);
  auto notCall = null40;
  // Words are big-endian, so byte 7 is the low byte of the second word, the one after the
  // transaction id; setting it to 1 turns CALL into REPLY.
  notCall[7] = 1;  // message type REPLY
  Case cases[] = {
      {"40-byte call", RpcClient::record(null40), true},
      {"39-byte call", RpcClient::record(short39), false},
      {"no last-fragment bit", RpcClient::record(null40, false), false},
      {"not a call", RpcClient::record(notCall), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own connection, since a refused frame ends the one it came on and would
    // spoil the cases after it.
    RpcClient cl(srv.port);
    cl.send(c.bytes);
    auto r = cl.read();
    EXPECT_EQ(r.has_value(), c.answered);
    if (r) {
      EXPECT_EQ(r->xid, 7u);
      EXPECT_EQ(r->replyStat, 0u);
      EXPECT_EQ(r->stat, 0u);
    }
    // A refused frame ends the connection: nothing more is answered on it.
    if (!c.answered) {
      EXPECT_FALSE(cl.read().has_value());
    }
  }
}

TEST_F(RpcTest, DispatchIgnoresVersionsAndRefusesUnknownProcedures) {
  struct Case {
    uint32_t prog, vers, proc, rpcvers, acceptStat;
  };
  // The last column is the accept status: 0 for success, 3 for an unavailable procedure. NFS
  // version 2 and RPC version 3 still get 0, and program 100000 gets the same 3 as an unknown
  // procedure of a known program, not a status of its own.
  Case cases[] = {
      {kProgNFS, 3, 0, 2, 0},     {kProgNFS, 2, 0, 2, 0},    {kProgNFS, 3, 0, 3, 0},
      {kProgMount, 3, 0, 2, 0},   {kProgMount, 3, 5, 2, 3},  {kProgMount, 3, 2, 2, 3},
      {kProgMount, 3, 4, 2, 3},   {100000, 2, 0, 2, 3},      {kProgNFS, 3, 22, 2, 3},
  };
  // All cases share one connection, so this also checks that a call answered with status 3 leaves
  // the connection usable for the next one.
  RpcClient cl(srv.port);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.prog << "." << c.proc << " v" << c.vers);
    cl.send(RpcClient::record(RpcClient::callBytes(++cl.xid, c.prog, c.vers, c.proc, {}, c.rpcvers)));
    auto r = cl.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->xid, cl.xid);
    EXPECT_EQ(r->replyStat, 0u);
    EXPECT_EQ(r->stat, c.acceptStat);
  }
}

TEST_F(RpcTest, BackToBackCallsAndUnreadArguments) {
  RpcClient cl(srv.port);
  // NULL with 12 bytes of arguments nobody reads, then a GETATTR of the root, in one write.
  std::vector<uint8_t> junk(12, 0xab);
  // The server has to drop whatever a procedure leaves unread up to the end of its record. If it
  // did not, the 12 junk bytes here, or the 8 bytes after the FSINFO handle below, would be taken
  // for the start of the next record.
  Writer ga;
  ga.opaque(srv.rootHandle());
  auto a = RpcClient::record(RpcClient::callBytes(1, kProgNFS, 3, 0, junk));
  auto b = RpcClient::record(RpcClient::callBytes(2, kProgNFS, 3, 1, ga.bytes()));
  // A FSINFO whose handle is followed by unread bytes.
  Writer fi;
  fi.opaque(srv.rootHandle());
  fi.u64(0xdeadbeef);
  auto c = RpcClient::record(RpcClient::callBytes(3, kProgNFS, 3, 19, fi.bytes()));
  a.insert(a.end(), b.begin(), b.end());
  a.insert(a.end(), c.begin(), c.end());
  cl.send(a);
  // Replies are expected in the order of the calls. Only the second and third have an NFS status
  // to check; NULL returns no body.
  for (uint32_t x = 1; x <= 3; x++) {
    auto r = cl.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->xid, x);
    EXPECT_EQ(r->stat, 0u);
    if (x > 1) {
      EXPECT_EQ(r->status(), NFS3_OK);
    }
  }
}

TEST(RpcAuthorize, AnonymousCallersSeeAttributesAndAreGrantedNothing) {
  ServerFixture srv;
  // Authorize turns down everything but procedure 0, while Anonymous accepts every caller, so the
  // calls below take the anonymous path instead of being denied at the RPC level. Both hooks are
  // set before start(), so no call is served without them.
  srv.server->Authorize = [](Conn&, const CallHeader& h) { return h.Proc == 0; };
  srv.server->Anonymous = [](const CallHeader&) { return true; };
  srv.start();
  RpcClient cl(srv.port);
  Writer ga;
  ga.opaque(srv.rootHandle());
  auto r = cl.nfs(1, ga);  // GETATTR: served
  ASSERT_TRUE(r);
  EXPECT_EQ(r->replyStat, 0u);
  EXPECT_EQ(r->status(), NFS3_OK);
  Writer acc;
  acc.opaque(srv.rootHandle());
  // Asks for all six access bits. The expected 12 zero bytes are three words: status OK, no
  // attributes following, and an access mask of 0.
  acc.u32(0x3f);
  r = cl.nfs(4, acc);  // ACCESS: nothing granted
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), NFS3_OK);
  EXPECT_EQ(r->body, (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  // Everything else: NFS3ERR_ACCES with the empty form of the procedure's attributes.
  struct refused {
    uint32_t proc;
    size_t body;
  };
  // Sizes follow from the empty forms: absent attributes take one word (4 bytes) and an absent
  // before/after pair takes two (8). RENAME has two pairs, hence 16; LINK has attributes and one
  // pair, hence 12. The status word comes on top, so RENAME's body is 20 bytes.
  for (auto [proc, body] : {refused{3, 4}, refused{7, 8}, refused{9, 8}, refused{14, 16},
                            refused{15, 12}, refused{17, 4}, refused{21, 8}}) {
    Writer w;
    // Only the handle is sent, even to procedures that take names or data as well, so the refusal
    // has to come before the remaining arguments are decoded.
    w.opaque(srv.rootHandle());
    r = cl.nfs(proc, w);
    ASSERT_TRUE(r) << proc;
    EXPECT_EQ(r->replyStat, 0u) << proc;
    EXPECT_EQ(r->status(), NFS3ERR_ACCES) << proc;
    ASSERT_EQ(r->body.size(), 4 + body) << proc;
    EXPECT_EQ(std::vector<uint8_t>(r->body.begin() + 4, r->body.end()),
              std::vector<uint8_t>(body, 0)) << proc;
  }
}

TEST(RpcAuthorize, RefusedCallsGetAuthTooWeak) {
  ServerFixture srv;
  // The same Authorize as in the test above but with no Anonymous hook set: the refusal is now a
  // denied RPC reply rather than an NFS status.
  srv.server->Authorize = [](Conn&, const CallHeader& h) { return h.Proc == 0; };
  srv.start();
  RpcClient cl(srv.port);
  Writer ga;
  ga.opaque(srv.rootHandle());
  auto r = cl.nfs(1, ga);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->replyStat, 1u);  // MSG_DENIED
  EXPECT_EQ(r->stat, 1u);       // AUTH_ERROR
  EXPECT_EQ(r->status(), AUTH_TOOWEAK);
  // Sent on the same connection: a denied call does not close it, and NULL still passes Authorize.
  r = cl.nfs(0, Writer());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->replyStat, 0u);
}

TEST(RpcServer, VerifierIsRandomPerServer) {
  ServerFixture a, b;
  a.start();
  b.start();
  RpcClient ca(a.port), cb(b.port);
  // A round trip to each server comes first, so that both are already serving when their IDs are
  // read.
  ca.nfs(0, Writer());
  cb.nfs(0, Writer());
  EXPECT_NE(a.server->ID, (std::array<uint8_t, 8>{}));
  EXPECT_NE(a.server->ID, b.server->ID);
}

TEST(RpcServer, RegisterRefusesDuplicates) {
  // Fills the handler table, so the attempt below meets a taken slot. The null handler must not
  // replace the registered one, which the lookup after it checks.
  registerProcedures();
  EXPECT_EQ(RegisterMessageHandler(kProgNFS, 1, nullptr).text(), "already registered");
  EXPECT_NE(handlerFor(kProgNFS, 1), nullptr);
  EXPECT_EQ(handlerFor(kProgMount, 5), nullptr);
}

// Accept failures that report a timeout are waited out; others end Serve.
TEST(RpcServer, AcceptBackOff) {
  // The first three accepts fail with EAGAIN and the fourth with EINVAL. Serve has to retry after
  // each of the three and return on the fourth, which makes exactly 4 calls.
  struct FlakyListener : Listener {
    int calls = 0;
    bool closed = false;
    Result<int> Accept() override {
      if (++calls <= 3) return Error::withErrno(EAGAIN, "accept: timeout");
      return Error::withErrno(EINVAL, "accept: broken");
    }
    void Close() override { closed = true; }
  } l;
  ServerFixture srv;
  // start() is not used here: Serve runs on the test's own thread and returns only because the
  // listener finally fails for good. It also has to close the listener on its way out.
  Error e = srv.server->Serve(l);
  EXPECT_EQ(l.calls, 4);
  EXPECT_TRUE(l.closed);
  EXPECT_EQ(e.errnum(), EINVAL);
}

// ---- errors ----

TEST(NfsErrors, RefineStatus) {
  struct Case {
    const char* name;
    Error in;
    int64_t want;  // -1: no status, the system-error reply
  };
  // An errno inside a status error replaces the broader status, as EACCES does for IO, but STALE
  // is kept whatever it wraps. A bare errno gets a status when it has a mapping, even through
  // wrap(); EBUSY and a plain message have none and end as the system-error reply.
  Case cases[] = {
      {"EACCES inside IO", statusError(NFS3ERR_IO, Error::sys(EACCES, "x")), NFS3ERR_ACCES},
      {"EACCES inside STALE", statusError(NFS3ERR_STALE, Error::sys(EACCES, "x")), NFS3ERR_STALE},
      {"plain ENOSPC", Error::sys(ENOSPC, "x").wrap("ctx"), NFS3ERR_NOSPC},
      {"EEXIST inside ACCES", statusError(NFS3ERR_ACCES, Error::sys(EEXIST, "x")), NFS3ERR_EXIST},
      {"EBUSY without status", Error::sys(EBUSY, "x"), -1},
      {"plain message", Error::msg("x"), -1},
      {"ENOTEMPTY inside SERVERFAULT", statusError(NFS3ERR_SERVERFAULT, Error::sys(ENOTEMPTY, "x")),
       NFS3ERR_NOTEMPTY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Error out = refineStatus(c.in);
    EXPECT_EQ(statusOf(out), c.want);
    auto r = basicErrorFormatter(out);
    EXPECT_EQ(r->Code(), c.want < 0 ? ResponseCode::SystemError : ResponseCode::Success);
  }
  // No error in must give no error out, so a success passed through is not turned into a failure.
  EXPECT_FALSE(refineStatus(Error()));
}

TEST(NfsErrors, StatusFromWriteError) {
  EXPECT_EQ(statusFromWriteError(Error()), NFS3_OK);
  EXPECT_EQ(statusFromWriteError(Error::sys(ENOSPC, "w")), NFS3ERR_NOSPC);
  EXPECT_EQ(statusFromWriteError(Error::sys(EDQUOT, "w")), NFS3ERR_DQUOT);
  EXPECT_EQ(statusFromWriteError(Error::sys(EFBIG, "w")), NFS3ERR_FBIG);
  // EACCES becomes IO on this path, whereas refineStatus turns it into ACCES; the two mappings are
  // not interchangeable.
  EXPECT_EQ(statusFromWriteError(Error::sys(EACCES, "w")), NFS3ERR_IO);
  EXPECT_EQ(statusFromWriteError(Error::msg("w")), NFS3ERR_IO);
}

TEST(NfsErrors, StatusErrorTextAndBody) {
  Error e = statusError(NFS3ERR_NOENT, Error::sys(ENOENT, "lstat /x"));
  EXPECT_EQ(e.text(), "NFS3ERR_NOENT: lstat /x: No such file or directory");
  EXPECT_EQ(errnoOf(e), ENOENT);
  // The formatter writes the status as a big-endian word, 2 for NOENT, and then the given body
  // unchanged: 4 + 8 = 12 bytes.
  auto r = errFormatterWithBody(std::vector<uint8_t>(8, 0))(e);
  EXPECT_EQ(r->MarshalBinary(), (std::vector<uint8_t>{0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(NfsLogger, ParseLevel) {
  EXPECT_EQ(*ParseLevel("trace"), LevelTrace);
  EXPECT_EQ(*ParseLevel("warn"), LevelWarn);
  EXPECT_EQ(ParseLevel("loud").err().text(), "invalid log level \"loud\"");
  LogCapture cap;
  DefaultLogger l;
  l.SetLevel(LevelWarn);
  l.Errorf("a %d", 1);
  l.Warnf("b");
  l.Tracef("c");
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{"[ERROR] a 1", "[WARN] b"}));
}

// ---- procedures ----

class ProcTest : public RpcTest {
 protected:
  // Sends one call on the shared connection. A missing reply is recorded as a failure and an empty
  // Reply is returned, so callers can go on without testing an optional.
  Reply nfs(uint32_t proc, const Writer& args) {
    auto r = cl.nfs(proc, args);
    EXPECT_TRUE(r);
    return r ? *r : Reply{};
  }
  Writer dirop(const std::vector<uint8_t>& dir, const std::string& name) {
    Writer w;
    w.opaque(dir);
    w.string(name);
    return w;
  }
  // Writes "do not set" flags for the settable attributes, which go on the wire as mode, uid, gid,
  // size, atime, mtime. To set one of them, callers split the six: for a size, noAttrs(w, 3), then
  // 1 and the value, then noAttrs(w, 2).
  static void noAttrs(Writer& w, int fields = 6) {
    for (int i = 0; i < fields; i++) w.u32(0);
  }
  Reply read(const std::string& name, uint64_t off, uint32_t count) {
    Writer w;
    w.opaque(srv.handleOf({name}));
    w.u64(off);
    w.u32(count);
    return nfs(6, w);
  }
  // Constructed after the base's srv but before SetUp() calls start(), so the fixture's
  // constructor must already have fixed the port.
  RpcClient cl{srv.port};
};

TEST_F(ProcTest, ReadCountsAndEof) {
  int fd = ::open((srv.dir.path / "big").c_str(), O_CREAT | O_WRONLY, 0644);
  // ftruncate gives the file its 30 MiB without writing them. The three bytes put at offset 10 let
  // the test tell real file data from a buffer of zeros.
  ASSERT_EQ(::ftruncate(fd, 30 << 20), 0);
  ::pwrite(fd, "xyz", 3, 10);
  ::close(fd);
  fd = ::open((srv.dir.path / "mid").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_EQ(::ftruncate(fd, 20 << 20), 0);
  ::close(fd);
  writeFile(srv.dir.path / "small", "0123456789");
  struct Case {
    const char* file;
    uint64_t off;
    uint32_t count;
    uint32_t wantN;
    bool wantEof;
  };
  // eof depends on where the returned bytes end, not on the count asked for. small 4+6 ends at
  // byte 10, the file's size, so eof; 4+5 ends at 9, so none. In the last row the 16 MiB cap cuts
  // the request, yet 4 + 16 = 20 MiB is just the end of the file, so eof is set.
  Case cases[] = {
      {"small", 0, 100, 10, true},       {"small", 4, 6, 6, true},
      {"small", 4, 5, 5, false},         {"small", 10, 5, 0, true},
      {"small", 99, 5, 0, true},         {"big", 0, 20 << 20, 16 << 20, false},
      // 30 MiB asked of a 20 MiB file: the cap leaves 4 MiB unread, so no eof.
      {"mid", 0, 30 << 20, 16 << 20, false},
      {"mid", 4 << 20, 30 << 20, 16 << 20, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.file << " " << c.off << "+" << c.count);
    Reply r = read(c.file, c.off, c.count);
    ASSERT_EQ(r.status(), NFS3_OK);
    BodyReader b(r.body);
    b.u32();
    EXPECT_TRUE(b.postOp());
    EXPECT_EQ(b.u32(), c.wantN);
    EXPECT_EQ(b.u32(), c.wantEof ? 1u : 0u);
    auto data = b.opaque();
    EXPECT_EQ(data.size(), c.wantN);
    if (std::string(c.file) == "small" && c.wantN) {
      EXPECT_EQ(std::string(data.begin(), data.end()), std::string("0123456789").substr(c.off, c.wantN));
    }
    if (std::string(c.file) == "big") {
      EXPECT_EQ(std::string(data.begin() + 10, data.begin() + 13), "xyz");
    }
  }
}

TEST_F(ProcTest, WriteIsUnstableWithTheServerVerifier) {
  writeFile(srv.dir.path / "f", "");
  std::filesystem::create_directory(srv.dir.path / "d");
  auto write = [&](const std::string& name, uint32_t stable, const std::string& data) {
    Writer w;
    w.opaque(srv.handleOf({name}));
    w.u64(0);
    w.u32(uint32_t(data.size()));
    w.u32(stable);
    w.string(data);
    return nfs(7, w);
  };
  Reply r = write("f", 2 /* FILE_SYNC */, "hello");
  ASSERT_EQ(r.status(), NFS3_OK);
  BodyReader b(r.body);
  b.u32();
  b.wcc();
  EXPECT_EQ(b.u32(), 5u);
  EXPECT_EQ(b.u32(), 0u);  // UNSTABLE
  auto verf = b.fixed(8);
  EXPECT_EQ(verf, std::vector<uint8_t>(srv.server->ID.begin(), srv.server->ID.end()));

  Writer c;
  c.opaque(srv.handleOf({"f"}));
  c.u64(0);
  c.u32(0);
  Reply cr = nfs(21, c);
  ASSERT_EQ(cr.status(), NFS3_OK);
  BodyReader cb(cr.body);
  cb.u32();
  cb.wcc();
  // COMMIT has to return the same verifier as WRITE: a client compares the two, and a difference
  // tells it to send its uncommitted data again.
  EXPECT_EQ(cb.fixed(8), verf);

  EXPECT_EQ(write("d", 0, "x").status(), NFS3ERR_INVAL);
  EXPECT_EQ(write("f", 3, "x").status(), NFS3ERR_INVAL);
  Reply zero = write("f", 0, "");
  ASSERT_EQ(zero.status(), NFS3_OK);
  // Even a write of no bytes returns the full form: status 4, before-attributes 4 + 24,
  // after-attributes 4 + 84, count 4, stability 4, verifier 8, in all 136 bytes.
  EXPECT_EQ(zero.body.size(), 4u + 4 + 24 + 4 + 84 + 4 + 4 + 8);
  // handleOf gives a handle for a path that does not exist, so the failure comes from the file
  // system as NOENT and not from the handle lookup as STALE.
  EXPECT_EQ(write("missing", 0, "x").status(), NFS3ERR_NOENT);
}

TEST_F(ProcTest, CreateModes) {
  writeFile(srv.dir.path / "exists", "content");
  // how is 0 for unchecked, 1 for guarded and 2 for exclusive. An exclusive create carries an
  // 8-byte verifier in place of the attributes, so the arguments differ in shape as well as in
  // value.
  auto create = [&](const std::string& name, uint32_t how, bool withSize = false) {
    Writer w = dirop(srv.rootHandle(), name);
    w.u32(how);
    if (how == 2) {
      w.u64(42);
    } else {
      noAttrs(w, 3);
      if (withSize) {
        w.u32(1);
        w.u64(0);
      } else {
        w.u32(0);
      }
      noAttrs(w, 2);
    }
    return nfs(8, w).status();
  };
  EXPECT_EQ(create("exists", 1), NFS3ERR_EXIST);
  EXPECT_EQ(create("exists", 2), NFS3ERR_EXIST);
  // Unchecked keeps the data unless the attributes carry a size.
  EXPECT_EQ(create("exists", 0), NFS3_OK);
  EXPECT_EQ(std::filesystem::file_size(srv.dir.path / "exists"), 7u);
  EXPECT_EQ(create("exists", 0, true), NFS3_OK);
  EXPECT_EQ(std::filesystem::file_size(srv.dir.path / "exists"), 0u);
  EXPECT_EQ(create("new", 2), NFS3_OK);
  EXPECT_TRUE(std::filesystem::exists(srv.dir.path / "new"));
  EXPECT_EQ(create("g", 1), NFS3_OK);
  // An unknown mode is refused as unsupported. The names after it fail each in its own way: 256
  // characters is one over the limit of 255, ".." counts as existing, and a slash is invalid.
  EXPECT_EQ(create("h", 7), NFS3ERR_NOTSUPP);
  EXPECT_EQ(create(std::string(256, 'n'), 0), NFS3ERR_NAMETOOLONG);
  EXPECT_EQ(create("..", 0), NFS3ERR_EXIST);
  EXPECT_EQ(create("a/b", 0), NFS3ERR_INVAL);
}

TEST_F(ProcTest, NamesAndDirectories) {
  writeFile(srv.dir.path / "file", "x");
  std::string longName(256, 'n');
  auto root = srv.rootHandle();
  auto mkdir = [&](const std::string& name, bool mode) {
    Writer w = dirop(root, name);
    if (mode) {
      w.u32(1);
      w.u32(0700);
      noAttrs(w, 5);
    } else {
      noAttrs(w);
    }
    return nfs(9, w).status();
  };
  EXPECT_EQ(mkdir(".", false), NFS3ERR_EXIST);
  EXPECT_EQ(mkdir(longName, false), NFS3ERR_NAMETOOLONG);
  ::umask(0);
  // The server runs in this process, so the umask cleared above applies to it too and the
  // permissions seen are the ones it asked for: 0755 when the call carries no mode, 0700 when it
  // does.
  EXPECT_EQ(mkdir("d1", false), NFS3_OK);
  EXPECT_EQ(std::filesystem::status(srv.dir.path / "d1").permissions(),
            std::filesystem::perms(0755));
  EXPECT_EQ(mkdir("d2", true), NFS3_OK);
  EXPECT_EQ(std::filesystem::status(srv.dir.path / "d2").permissions(),
            std::filesystem::perms(0700));
  EXPECT_EQ(mkdir("d1", false), NFS3ERR_EXIST);

  Writer lu = dirop(root, "..");
  EXPECT_EQ(nfs(3, lu).status(), NFS3ERR_ACCES);
  Reply dot = nfs(3, dirop(root, "."));
  ASSERT_EQ(dot.status(), NFS3_OK);
  EXPECT_EQ(BodyReader(dot.body).u32(), 0u);
  BodyReader db(dot.body);
  db.u32();
  EXPECT_EQ(db.opaque(), root);
  // LOOKUP answers NOENT for an overlong name, where the calls that create, remove or rename
  // answer NAMETOOLONG.
  EXPECT_EQ(nfs(3, dirop(root, longName)).status(), NFS3ERR_NOENT);
  EXPECT_EQ(nfs(3, dirop(srv.handleOf({"file"}), "x")).status(), NFS3ERR_NOTDIR);
  EXPECT_EQ(nfs(12, dirop(root, longName)).status(), NFS3ERR_NAMETOOLONG);
  EXPECT_EQ(nfs(12, dirop(root, "..")).status(), NFS3ERR_INVAL);
  EXPECT_EQ(nfs(12, dirop(root, "nothing")).status(), NFS3ERR_NOENT);
  EXPECT_EQ(nfs(13, dirop(root, "file")).status(), NFS3ERR_NOTDIR);
  EXPECT_TRUE(std::filesystem::exists(srv.dir.path / "file"));
  EXPECT_EQ(nfs(13, dirop(root, "d2")).status(), NFS3_OK);
  EXPECT_FALSE(std::filesystem::exists(srv.dir.path / "d2"));

  Writer sym = dirop(root, longName);
  noAttrs(sym);
  sym.string("t");
  EXPECT_EQ(nfs(10, sym).status(), NFS3ERR_NAMETOOLONG);
  Writer ren = dirop(root, "file");
  ren.opaque(root);
  ren.string(longName);
  EXPECT_EQ(nfs(14, ren).status(), NFS3ERR_NAMETOOLONG);
  Writer link;
  link.opaque(srv.handleOf({"file"}));
  link.opaque(root);
  link.string("hard");
  EXPECT_EQ(nfs(15, link).status(), NFS3ERR_PERM);
  // The length is checked before hard links are refused: the same call with a short name gave PERM
  // just above.
  Writer link2;
  link2.opaque(srv.handleOf({"file"}));
  link2.opaque(root);
  link2.string(longName);
  EXPECT_EQ(nfs(15, link2).status(), NFS3ERR_NAMETOOLONG);
  // Only the node type follows the name, with no attributes, so the refusal must not depend on
  // decoding the rest.
  Writer mknod = dirop(root, "fifo");
  mknod.u32(7);
  EXPECT_EQ(nfs(11, mknod).status(), NFS3ERR_PERM);

  Writer stale;
  stale.opaque(std::vector<uint8_t>{1, 2, 3});
  EXPECT_EQ(nfs(1, stale).status(), NFS3ERR_STALE);
  Writer bad;
  bad.u32(70000);  // handle longer than any allowed
  EXPECT_EQ(nfs(4, bad).status(), NFS3ERR_INVAL);
}

TEST_F(ProcTest, SetAttr) {
  writeFile(srv.dir.path / "f", "abcdef");
  std::filesystem::permissions(srv.dir.path / "f", std::filesystem::perms(0644));
  std::filesystem::create_symlink("f", srv.dir.path / "link");
  struct stat st {};
  ::lstat((srv.dir.path / "f").c_str(), &st);
  auto& cnt = srv.handler->counter;
  // fill writes the six attribute fields. A negative guardNs sends no guard; otherwise the guard
  // is the ctime seconds in st with these nanoseconds. st is captured by reference, so it has to
  // be refreshed with lstat before each guarded call.
  auto setattr = [&](const std::string& name, auto fill, int guardNs = -1) {
    Writer w;
    w.opaque(srv.handleOf({name}));
    fill(w);
    if (guardNs < 0) {
      w.u32(0);
    } else {
      w.u32(1);
      w.u32(uint32_t(st.st_ctim.tv_sec));
      w.u32(uint32_t(guardNs));
    }
    return nfs(2, w).status();
  };
  auto mode = [](uint32_t m) {
    return [m](Writer& w) {
      w.u32(1);
      w.u32(m);
      noAttrs(w, 5);
    };
  };
  // The file already has mode 0644, so the call succeeds without a chmod reaching the handler.
  // Tests of the counters below build on this count of 0.
  EXPECT_EQ(setattr("f", mode(0644)), NFS3_OK);
  EXPECT_EQ(cnt.chmods, 0);
  // Set-id and sticky bits reach the file system, which holds them here.
  EXPECT_EQ(setattr("f", mode(04600)), NFS3_OK);
  EXPECT_EQ(cnt.chmods, 1);
  EXPECT_EQ(std::filesystem::status(srv.dir.path / "f").permissions(), std::filesystem::perms(04600));
  ASSERT_EQ(::chmod((srv.dir.path / "f").c_str(), 0600), 0);

  ::lstat((srv.dir.path / "f").c_str(), &st);
  // Off by one nanosecond, so the guard fails and nothing changes, which lets the next call use
  // the same ctime. The modulo keeps the value in range: 999999999 becomes 0.
  EXPECT_EQ(setattr("f", mode(0640), int(st.st_ctim.tv_nsec + 1) % 1000000000), NFS3ERR_NOT_SYNC);
  EXPECT_EQ(setattr("f", mode(0640), int(st.st_ctim.tv_nsec)), NFS3_OK);

  auto size = [](uint64_t s) {
    return [s](Writer& w) {
      noAttrs(w, 3);
      w.u32(1);
      w.u64(s);
      noAttrs(w, 2);
    };
  };
  EXPECT_EQ(setattr("f", size(2)), NFS3_OK);
  EXPECT_EQ(std::filesystem::file_size(srv.dir.path / "f"), 2u);
  // A size set on the symlink is refused rather than applied to the file it points to.
  EXPECT_EQ(setattr("link", size(0)), NFS3ERR_NOTSUPP);

  ::lstat((srv.dir.path / "f").c_str(), &st);
  auto times = [&](uint32_t how) {
    // how 2 sends the client's own times, atime before mtime, and how 1 asks for the server's
    // clock and carries no value. st was read again above because the truncation moved mtime;
    // sending those same times back must not cause a chtimes.
    return [&st, how](Writer& w) {
      noAttrs(w, 4);
      for (const timespec* t : {&st.st_atim, &st.st_mtim}) {
        w.u32(how);
        if (how == 2) {
          w.u32(uint32_t(t->tv_sec));
          w.u32(uint32_t(t->tv_nsec));
        }
      }
    };
  };
  EXPECT_EQ(setattr("f", times(2)), NFS3_OK);
  EXPECT_EQ(cnt.chtimes, 0);
  EXPECT_EQ(setattr("f", times(1)), NFS3_OK);
  EXPECT_EQ(cnt.chtimes, 1);
  EXPECT_EQ(setattr("missing", mode(0600)), NFS3ERR_NOENT);
}

TEST_F(ProcTest, ReadDirPagesAndCookies) {
  // All names are 5 characters long, e1000 to e1299, so their sorted order is also their numeric
  // order.
  for (int i = 0; i < 300; i++) writeFile(srv.dir.path / ("e" + std::to_string(1000 + i)), "");
  auto readdir = [&](uint64_t cookie, uint64_t verf, uint32_t count) {
    Writer w;
    w.opaque(srv.rootHandle());
    w.u64(cookie);
    w.u64(verf);
    w.u32(count);
    return nfs(16, w);
  };
  struct Page {
    std::vector<std::string> names;
    uint64_t lastCookie = 0, verf = 0;
    bool eof = false;
  };
  // Each entry is preceded by a 1 and the list ends with a 0, after which comes the eof flag. With
  // plus, every entry also has optional attributes and an optional handle, which must be consumed
  // to stay aligned with the next entry.
  auto parse = [](const Reply& r, bool plus) {
    Page p;
    BodyReader b(r.body);
    b.u32();
    b.postOp();
    p.verf = b.u64();
    while (b.u32()) {
      b.u64();
      p.names.push_back(b.str());
      p.lastCookie = b.u64();
      if (plus) {
        b.postOp();
        if (b.u32()) b.opaque();
      }
    }
    p.eof = b.u32();
    return p;
  };
  EXPECT_EQ(readdir(0, 0, 1023).status(), NFS3ERR_TOOSMALL);
  Reply first = readdir(0, 0, 8192);
  ASSERT_EQ(first.status(), NFS3_OK);
  Page p = parse(first, false);
  ASSERT_EQ(p.names.size(), 17u);
  EXPECT_EQ(p.names[0], ".");
  EXPECT_EQ(p.names[1], "..");
  EXPECT_EQ(p.names[2], "e1000");
  EXPECT_EQ(p.lastCookie, 16u);
  EXPECT_FALSE(p.eof);

  // Walk all pages; every name once, in order.
  std::vector<std::string> all(p.names.begin() + 2, p.names.end());
  uint64_t cookie = p.lastCookie, verf = p.verf;
  // The bound keeps a server that never reports eof from hanging the test. Each call resumes after
  // the last cookie and repeats the first page's verifier, which holds while the directory is
  // unchanged.
  for (int pages = 0; pages < 100; pages++) {
    Page q = parse(readdir(cookie, verf, 8192), false);
    all.insert(all.end(), q.names.begin(), q.names.end());
    cookie = q.lastCookie;
    if (q.eof) break;
  }
  ASSERT_EQ(all.size(), 300u);
  for (int i = 0; i < 300; i++) EXPECT_EQ(all[size_t(i)], "e" + std::to_string(1000 + i));

  writeFile(srv.dir.path / "added", "");
  // The new file changes the directory's verifier, so the old one is refused. A verifier of 0
  // skips that check, and the same cookie is then accepted.
  EXPECT_EQ(readdir(p.lastCookie, p.verf, 8192).status(), NFS3ERR_BAD_COOKIE);
  EXPECT_EQ(readdir(p.lastCookie, 0, 8192).status(), NFS3_OK);
  Page past = parse(readdir(5000, 0, 8192), false);
  EXPECT_TRUE(past.names.empty());
  EXPECT_TRUE(past.eof);

  auto plus = [&](uint64_t cookie, uint32_t dircount, uint32_t maxcount) {
    Writer w;
    w.opaque(srv.rootHandle());
    w.u64(cookie);
    w.u64(0);
    w.u32(dircount);
    w.u32(maxcount);
    return nfs(17, w);
  };
  EXPECT_EQ(plus(0, 511, 8192).status(), NFS3ERR_TOOSMALL);
  EXPECT_EQ(plus(0, 512, 4095).status(), NFS3ERR_TOOSMALL);
  Reply pr = plus(0, 512, 65536);
  ASSERT_EQ(pr.status(), NFS3_OK);
  Page pp = parse(pr, true);
  // Names of 5 bytes cost 25 each against dircount 512: 20 entries fit.
  EXPECT_EQ(pp.names.size(), 2u + 20);
}

TEST(ProcHandleLimit, ReadDirStopsAtHalfTheHandleLimit) {
  ServerFixture srv;
  // The limit of 3 handles needs a new handler, and the server is rebuilt because the fixture's
  // first one was made with the old handler. Both happen before start().
  srv.handler = std::make_shared<CountingHandler>(srv.fs, 3);
  srv.server = std::make_unique<Server>(srv.handler);
  srv.start();
  for (int i = 0; i < 5; i++) writeFile(srv.dir.path / ("n" + std::to_string(i)), "");
  RpcClient cl(srv.port);
  std::vector<std::string> names;
  uint64_t cookie = 0;
  // Seven entries, dots included, fit in 20 rounds even at one per page, so running out of rounds
  // means that the listing stopped advancing.
  for (int round = 0; round < 20; round++) {
    Writer w;
    // Asked for anew each round, so the test does not rely on an earlier handle still being held
    // under the small limit.
    w.opaque(srv.handler->ToHandle(*srv.fs, {}));
    w.u64(cookie);
    w.u64(0);
    w.u32(8192);
    auto r = cl.nfs(16, w);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status(), NFS3_OK);
    BodyReader b(r->body);
    b.u32();
    b.postOp();
    b.u64();
    while (b.u32()) {
      b.u64();
      std::string n = b.str();
      cookie = b.u64();
      if (n != "." && n != "..") names.push_back(n);
    }
    if (b.u32()) break;
  }
  // Continuing after ".." alone still reaches every entry.
  EXPECT_EQ(names, (std::vector<std::string>{"n0", "n1", "n2", "n3", "n4"}));
}

TEST_F(ProcTest, MountProcedures) {
  Writer mnt;
  mnt.string("/");
  auto r = cl.call(kProgMount, 1, mnt);
  ASSERT_TRUE(r);
  BodyReader b(r->body);
  EXPECT_EQ(b.u32(), MNT3_OK);
  EXPECT_EQ(b.opaque(), srv.rootHandle());
  EXPECT_EQ(b.u32(), 2u);
  Writer other;
  other.string("/elsewhere");
  r = cl.call(kProgMount, 1, other);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status(), MNT3ERR_NOENT);
  Writer um;
  um.string("/anything");
  r = cl.call(kProgMount, 3, um);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stat, 0u);
  EXPECT_TRUE(r->body.empty());
  Writer badPath;
  badPath.u32(70000);
  r = cl.call(kProgMount, 1, badPath);
  ASSERT_TRUE(r);
  // The same overlong length that NFS ACCESS answers with an INVAL status fails here at the RPC
  // level, with no mount status.
  EXPECT_EQ(r->stat, 5u);  // SYSTEM_ERR
}

TEST_F(ProcTest, FileSystemValues) {
  Writer h;
  h.opaque(srv.rootHandle());
  Reply fi = nfs(19, h);
  ASSERT_EQ(fi.status(), NFS3_OK);
  BodyReader b(fi.body);
  b.u32();
  EXPECT_TRUE(b.postOp());
  // In order: largest, preferred and multiple for reads, the same three for writes, then the
  // preferred READDIR size. After them come the largest file size, the time step of 0 s and 1 ns,
  // and the property bits.
  uint32_t want[] = {1u << 30, 1u << 30, 4096, 1u << 30, 1u << 30, 4096, 8192};
  for (uint32_t v : want) EXPECT_EQ(b.u32(), v);
  EXPECT_EQ(b.u64(), uint64_t(1) << 62);
  EXPECT_EQ(b.u32(), 0u);
  EXPECT_EQ(b.u32(), 1u);
  EXPECT_EQ(b.u32(), 0x1Bu);

  Reply pc = nfs(20, h);
  BodyReader p(pc.body);
  p.u32();
  p.postOp();
  // One link per file, names up to 255 with longer ones refused rather than cut, chown not
  // restricted, and case that matters and is preserved.
  for (uint32_t v : {1u, 255u, 1u, 0u, 0u, 1u}) EXPECT_EQ(p.u32(), v);

  Reply fs = nfs(18, h);
  ASSERT_EQ(fs.status(), NFS3_OK);
  BodyReader f(fs.body);
  f.u32();
  f.postOp();
  EXPECT_GT(f.u64(), 0u);  // total bytes of the real file system
}

}  // namespace
}  // namespace lv::nfstest
