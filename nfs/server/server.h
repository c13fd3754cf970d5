// The ONC RPC server for MOUNT version 3 and NFS version 3 on one TCP listener.
// Serve() accepts connections until the listener fails; each connection gets a reading task
// (reads, authorizes, dispatches calls strictly in order) and a writing task, with a queue of one
// reply between them. The Server must outlive Serve(); its destructor ends the connections it
// still serves and waits for their tasks.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <sys/socket.h>

#include "base/error.h"
#include "nfs/server/context.h"
#include "nfs/server/errors.h"
#include "nfs/server/handler.h"
#include "nfs/server/rpc.h"
#include "nfs/server/xdr.h"

namespace lv::nfs {

// A listening socket. Accept() returns an accepted socket descriptor; Close() may be called from
// any thread and wakes a blocked Accept(), which then fails.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual Result<int> Accept() = 0;
  virtual void Close() = 0;
};

class TCPListener : public Listener {
 public:
  // "host:port"; port 0 picks a free port.
  static Result<std::unique_ptr<TCPListener>> listen(const std::string& hostport);
  ~TCPListener() override;
  Result<int> Accept() override;
  void Close() override;
  std::string addr() const;  // "127.0.0.1:PORT" as bound
  uint16_t port() const { return port_; }

 private:
  TCPListener() = default;
  int fd_ = -1;
  int wake_[2] = {-1, -1};  // self-pipe that Close() writes to
  std::string host_;
  uint16_t port_ = 0;
  std::mutex mu_;  // guards closed_
  bool closed_ = false;
};

// One accepted connection.
class Conn {
 public:
  explicit Conn(int fd);
  ~Conn();
  int fd() const { return fd_; }
  const sockaddr_storage& localAddr() const { return local_; }
  const sockaddr_storage& remoteAddr() const { return remote_; }
  std::string remoteString() const;  // "ip:port"
  // Ends both directions; blocked reads and writes return. The descriptor closes with the Conn.
  void shutdown();

 private:
  int fd_;
  sockaddr_storage local_{};
  sockaddr_storage remote_{};
};

class Server;

// One call being served.
struct request {
  uint32_t xid = 0;
  CallHeader Header;
  Reader Body{nullptr, 0};  // the rest of the call's record
};

// The reply being built for one call, from the transaction id on.
class response {
 public:
  Conn* conn = nullptr;
  Server* server = nullptr;
  CtxPtr ctx;
  Writer writer;
  bool responded = false;
  lv::Error err;
  ErrorFormatter errorFmt = basicErrorFormatter;
  request* req = nullptr;

  // Writes a success header first when none is written yet.
  lv::Error Write(std::span<const uint8_t> b);
  lv::Error writeHeader(ResponseCode code);
  // Turns an error into its reply (unless a header is already written).
  void replyError(const lv::Error& e);
  // Forgets a reply begun in place, so an error can still be answered.
  void reset();
};

using HandleFunc = std::function<lv::Error(const CtxPtr&, response&, Handler&)>;

// Fills the dispatch table; a key already present fails with "already registered".
lv::Error RegisterMessageHandler(uint32_t protocol, uint32_t proc, HandleFunc fn);
const HandleFunc* handlerFor(uint32_t protocol, uint32_t proc);
// Registers the MOUNT and NFS procedures once (the Server constructor calls it).
void registerProcedures();

class Server {
 public:
  explicit Server(std::shared_ptr<lv::nfs::Handler> handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::shared_ptr<lv::nfs::Handler> Handler;
  // Write verifier of WRITE and COMMIT replies; filled from the random source by Serve when zero.
  std::array<uint8_t, 8> ID{};
  CtxPtr Context;  // parent of every connection's context; null: never cancelled
  std::function<bool(Conn&, const CallHeader&)> Authorize;
  // Of the calls Authorize refuses, those this answers true for come from a caller without any
  // permission (as a squashed user): NFS GETATTR, FSSTAT, FSINFO and PATHCONF are served,
  // ACCESS grants nothing and every other NFS call is NFS3ERR_ACCES. The rest of the refused
  // calls are AUTH_ERROR / AUTH_TOOWEAK.
  std::function<bool(const CallHeader&)> Anonymous;

  // Runs the accept loop until the listener fails; closes it and returns the failure.
  lv::Error Serve(Listener& l);

  // Serves one already accepted socket on the calling thread (Serve runs this per connection).
  void serveConn(std::shared_ptr<Conn> c);
  // The reading loop of one connection over any byte source; put hands a reply to the writer
  // and returns false once the connection is done.
  void serveCalls(ByteSource& src, Conn& c, const CtxPtr& ctx,
                  const std::function<bool(Bytes&&)>& put);

 private:
  lv::Error handle(request& req, response& w);
  struct Tracker {
    std::mutex mu;  // guards live
    std::condition_variable cv;
    int live = 0;
  };
  std::shared_ptr<Tracker> tracker_ = std::make_shared<Tracker>();
  CtxPtr stop_ = lv::nfs::Context::background();  // cancelled by the destructor
};

}  // namespace lv::nfs
