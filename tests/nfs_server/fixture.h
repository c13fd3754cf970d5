// Test fixture: an NFS server over a temporary directory on a loopback port, and a raw RPC
// client that frames calls by hand.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "nfs/server/server.h"
#include "nfs/server/xdr.h"
#include "tools/nfs-serve-dir/dir_fs.h"

namespace lv::nfstest {

// Counts attribute changes and lets tests shrink the handle limit.
class CountingHandler : public nfsdir::DirHandler {
 public:
  using DirHandler::DirHandler;
  // Counts each call, then passes it on to inner and returns its result, so the served files
  // really change. inner is null until Change() has set it.
  struct Counter : nfs::Changer {
    nfs::Changer* inner = nullptr;
    // Atomic because the server works on other threads while a test reads the counts.
    std::atomic<int> chmods{0}, chowns{0}, chtimes{0};
    Error Chmod(const std::string& p, uint32_t m) override {
      chmods++;
      return inner->Chmod(p, m);
    }
    Error Lchown(const std::string& p, uint32_t u, uint32_t g) override {
      chowns++;
      return inner->Lchown(p, u, g);
    }
    Error Chtimes(const std::string& p, nfs::Time a, nfs::Time m) override {
      chtimes++;
      return inner->Chtimes(p, a, m);
    }
  } counter;
  nfs::Changer* Change(nfs::FileSystem& fs) override {
    // Points the one counter at the base class's changer on each request. The counts are not
    // reset, so they add up over the handler's life.
    counter.inner = DirHandler::Change(fs);
    return &counter;
  }
};

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    // mkdtemp overwrites the six X's in place, so it needs a writable string.
    std::string t = (std::filesystem::temp_directory_path() / "lv-nfs-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() {
    // The error_code overload reports failure without throwing, which a destructor must not do.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// The constructor already listens, but nothing is served until start(), so a test can adjust the
// handler or server first.
class ServerFixture {
 public:
  ServerFixture() {
    fs = *nfsdir::DirFS::open(dir.path.string());
    handler = std::make_shared<CountingHandler>(fs);
    server = std::make_unique<nfs::Server>(handler);
    // Port 0 lets the kernel pick a free port, which is read back for clients.
    listener = std::move(*nfs::TCPListener::listen("127.0.0.1:0"));
    port = listener->port();
  }
  void start() {
    thread = std::thread([this] { server->Serve(*listener); });
  }
  ~ServerFixture() {
    // Closing the listener has to come before the join, since the thread stays in Serve() until
    // then. The server is released only once that thread has ended; joinable() covers a test that
    // never called start().
    listener->Close();
    if (thread.joinable()) thread.join();
    server.reset();
  }
  std::vector<uint8_t> rootHandle() { return handler->ToHandle(*fs, {}); }
  std::vector<uint8_t> handleOf(const std::vector<std::string>& p) {
    return handler->ToHandle(*fs, p);
  }

  // Declared first and so destroyed last, after the objects that work on the directory.
  TempDir dir;
  std::shared_ptr<nfsdir::DirFS> fs;
  std::shared_ptr<CountingHandler> handler;
  std::unique_ptr<nfs::Server> server;
  std::unique_ptr<nfs::TCPListener> listener;
  uint16_t port = 0;
  std::thread thread;
};

// One parsed reply.
struct Reply {
  uint32_t xid = 0;
  uint32_t replyStat = 0;  // 0 accepted, 1 denied
  uint32_t stat = 0;       // accept_stat or reject_stat
  std::vector<uint8_t> body;  // after the header
  // For accepted replies of NFS procedures: the nfsstat3.
  uint32_t status() const {
    return body.size() >= 4 ? (uint32_t(body[0]) << 24 | uint32_t(body[1]) << 16 |
                               uint32_t(body[2]) << 8 | body[3])
                            : 0xffffffff;
  }
};

class RpcClient {
 public:
  explicit RpcClient(uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    // A read that waits longer than ten seconds fails, so read() also gives nullopt for a server
    // that stays silent.
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RpcClient() { ::close(fd); }

  // Builds the bare call message without its record mark, which record() adds. The versions are
  // parameters so that tests can send unsupported ones.
  static std::vector<uint8_t> callBytes(uint32_t xid, uint32_t prog, uint32_t vers, uint32_t proc,
                                        std::span<const uint8_t> args, uint32_t rpcvers = 2) {
    nfs::Writer w;
    w.u32(xid);
    w.u32(0);
    w.u32(rpcvers);
    w.u32(prog);
    w.u32(vers);
    w.u32(proc);
    w.u32(0);  // AUTH_NONE credential
    w.u32(0);
    w.u32(0);  // verifier
    w.u32(0);
    w.raw(args);
    return {w.bytes().begin(), w.bytes().end()};
  }
  static std::vector<uint8_t> record(std::span<const uint8_t> payload, bool last = true) {
    nfs::Writer w;
    // The top bit marks the last fragment and the other 31 hold the length: 40 bytes give
    // 0x80000028, or 0x28 with last false.
    w.u32(uint32_t(payload.size()) | (last ? 0x80000000u : 0));
    w.raw(payload);
    return {w.bytes().begin(), w.bytes().end()};
  }

  void send(const std::vector<uint8_t>& b) {
    size_t off = 0;
    while (off < b.size()) {
      ssize_t n = ::write(fd, b.data() + off, b.size() - off);
      // A write error is not reported here; the caller notices it by the missing reply.
      if (n <= 0) return;
      off += size_t(n);
    }
  }
  // Reads one reply record; nullopt when the server closed the connection.
  std::optional<Reply> read() {
    uint8_t mark[4];
    if (!readFull(mark, 4)) return std::nullopt;
    // The mask removes the last-fragment bit; a reply is expected to fit in one fragment.
    uint32_t len = (uint32_t(mark[0]) << 24 | uint32_t(mark[1]) << 16 | uint32_t(mark[2]) << 8 |
                    mark[3]) & 0x7fffffff;
    std::vector<uint8_t> b(len);
    if (!readFull(b.data(), len)) return std::nullopt;
    nfs::MemorySource src(b);
    nfs::Reader r(&src, len);
    Reply rep;
    rep.xid = *r.u32();
    r.u32();  // REPLY
    rep.replyStat = *r.u32();
    // Only accepted replies carry a verifier, a flavor and an opaque of up to 400 bytes, ahead of
    // their status. In a denied one the status follows at once.
    if (rep.replyStat == 0) {
      r.u32();
      r.opaque(400);
    }
    rep.stat = *r.u32();
    // The body is whatever the header left unread. With an empty verifier the header takes 24
    // bytes, so a 28-byte record leaves a 4-byte body.
    rep.body.assign(b.end() - long(r.remaining()), b.end());
    return rep;
  }
  std::optional<Reply> call(uint32_t prog, uint32_t proc, const nfs::Writer& args,
                            uint32_t vers = 3) {
    // The xid is raised before use, so the first call on a connection carries 101.
    send(record(callBytes(++xid, prog, vers, proc, args.bytes())));
    return read();
  }
  std::optional<Reply> nfs(uint32_t proc, const nfs::Writer& args) {
    return call(nfs::kProgNFS, proc, args);
  }

  int fd = -1;
  bool connected = false;
  uint32_t xid = 100;

 private:
  // TCP may deliver a record in pieces, so this loops until n bytes are there. End of stream, an
  // error and the timeout all give false.
  bool readFull(uint8_t* p, size_t n) {
    size_t got = 0;
    while (got < n) {
      ssize_t k = ::read(fd, p + got, n - got);
      if (k <= 0) return false;
      got += size_t(k);
    }
    return true;
  }
};

// Reads the XDR fields of a reply body.
struct BodyReader {
  // Fields must be read in wire order, and each must be present, as the results are dereferenced
  // unchecked.
  explicit BodyReader(const std::vector<uint8_t>& b) : src(b), r(&src, b.size()) {}
  uint32_t u32() { return *r.u32(); }
  uint64_t u64() { return *r.u64(); }
  std::vector<uint8_t> opaque() { return *r.opaque(1 << 30); }
  std::string str() { return *r.string(1 << 30); }
  std::vector<uint8_t> fixed(size_t n) { return *r.fixed(n); }
  // Skips a post_op_attr; returns whether attributes were present.
  bool postOp() {
    if (!u32()) return false;
    // A fattr3 always takes 84 bytes: five 4-byte words, five 8-byte fields and three 8-byte
    // times.
    fixed(84);
    return true;
  }
  void wcc() {
    // The attributes from before the operation are shorter, 24 bytes: size, mtime and ctime. The
    // full ones from after it follow.
    if (u32()) fixed(24);
    postOp();
  }
  // Must stay declared before r, which is built with its address.
  nfs::MemorySource src;
  nfs::Reader r;
};

}  // namespace lv::nfstest
