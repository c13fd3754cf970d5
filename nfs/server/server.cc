/*
 * Accepts TCP connections and answers the RPC calls on them, with two threads for each connection.
 * The reading thread decodes a call, runs its handler from the dispatch table and collects the
 * reply in a response; SlotQueue then sends it at once or leaves it to the writing thread. Calls
 * of a connection run one at a time, so replies keep their order. A cancelled context ties the
 * ends together: it closes the queue and shuts the socket down, which wakes both threads. The
 * server's destructor cancels all connections and waits for their threads.
 */
#include "nfs/server/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "base/rand.h"
#include "nfs/server/logger.h"

namespace lv::nfs {

namespace {

// ---- dispatch table ----

std::map<std::pair<uint32_t, uint32_t>, HandleFunc>& table() {
  // Allocated once and not freed, so lookups stay valid while static objects are destroyed at
  // exit. There is no lock: registration must be finished before calls are served.
  static auto* t = new std::map<std::pair<uint32_t, uint32_t>, HandleFunc>();
  return *t;
}

// ---- buffered socket reads ----

class SocketSource : public ByteSource {
 public:
  explicit SocketSource(int fd) : fd_(fd) {}
  // May return fewer bytes than asked for; 0 means the peer has ended its stream. Small reads,
  // such as header fields, are served from the 4096-byte buffer without a system call each.
  Result<size_t> readSome(uint8_t* p, size_t n) override {
    if (pos_ == len_) {
      // Large reads skip the buffer.
      if (n >= sizeof buf_) return sysRead(p, n);
      auto r = sysRead(buf_, sizeof buf_);
      if (!r) return r.err();
      pos_ = 0;
      len_ = *r;
      // Both positions are 0 here, so the buffer counts as empty and a later call asks the socket
      // again.
      if (len_ == 0) return size_t(0);
    }
    size_t k = std::min(n, len_ - pos_);
    std::memcpy(p, buf_ + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  Result<size_t> sysRead(uint8_t* p, size_t n) {
    for (;;) {
      ssize_t r = ::read(fd_, p, n);
      if (r >= 0) return size_t(r);
      // A signal interrupted the read before any data came; that is no failure of the connection.
      if (errno == EINTR) continue;
      return Error::sys(errno, "read");
    }
  }
  int fd_;
  uint8_t buf_[4096];
  size_t pos_ = 0, len_ = 0;
};

// Sends both parts in order and returns only when all is written or an error occurs. Either part
// may be empty, as the mark is once it has gone out.
Error writeAll(int fd, std::span<const uint8_t> a, std::span<const uint8_t> b) {
  iovec iov[2] = {{const_cast<uint8_t*>(a.data()), a.size()},
                  {const_cast<uint8_t*>(b.data()), b.size()}};
  int idx = 0;
  while (idx < 2) {
    if (iov[idx].iov_len == 0) {
      idx++;
      continue;
    }
    ssize_t n = ::writev(fd, iov + idx, 2 - idx);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::sys(errno, "write");
    }
    size_t left = size_t(n);
    // Steps past what the kernel took. With 4 and 100 bytes to send and 50 written, the first part
    // is done, 46 bytes come off the second and 54 remain for the next round.
    while (idx < 2 && left >= iov[idx].iov_len) {
      left -= iov[idx].iov_len;
      iov[idx].iov_len = 0;
      idx++;
    }
    if (idx < 2) {
      iov[idx].iov_base = static_cast<uint8_t*>(iov[idx].iov_base) + left;
      iov[idx].iov_len -= left;
    }
  }
  return {};
}

// A reply with its record mark, and how much of the two has gone out.
struct framedReply {
  Bytes body;
  // Counts across mark and body together: 10 means the mark and the first 6 bytes of the body are
  // out.
  size_t sent = 0;
  uint8_t mark[4] = {};
  explicit framedReply(Bytes b) : body(std::move(b)) {
    // The top bit says this fragment ends the record, and the other 31 bits hold the length, so a
    // body of 24 bytes gives 0x80000018. The length must stay below 2^31.
    const uint32_t len = uint32_t(body.size()) | kLastFragment;
    mark[0] = uint8_t(len >> 24);
    mark[1] = uint8_t(len >> 16);
    mark[2] = uint8_t(len >> 8);
    mark[3] = uint8_t(len);
  }
  // The parts not sent yet.
  std::span<const uint8_t> markLeft() const {
    return sent < 4 ? std::span<const uint8_t>(mark + sent, 4 - sent) : std::span<const uint8_t>();
  }
  std::span<const uint8_t> bodyLeft() const {
    const size_t skip = sent > 4 ? sent - 4 : 0;
    return std::span<const uint8_t>(body.data() + skip, body.size() - skip);
  }
};

// The queue of one finished reply between the reading and the writing task. The reading task
// sends a reply itself when nothing is queued or being sent and the socket takes it whole at
// once: a wake-up of the writing task costs more than the send. The writing task sends the rest.
class SlotQueue {
 public:
  explicit SlotQueue(int fd) : fd_(fd) {}
  // Sends r or queues what the socket did not take, waiting for room; false once closed.
  bool put(Bytes r) {
    framedReply f(std::move(r));
    std::unique_lock<std::mutex> l(mu_);
    // A direct send is allowed only with no other reply queued or under way; otherwise the bytes
    // of two replies would mix on the stream.
    if (!closed_ && !slot_ && !sending_) {
      // Claims the socket before the lock is released, so close() is not held up by the system
      // call and the writing task stays off the socket.
      sending_ = true;
      l.unlock();
      // These point into f, including the mark stored inside it, so f must not be moved before
      // sendmsg has returned.
      iovec iov[2] = {{const_cast<uint8_t*>(f.mark), 4},
                      {const_cast<uint8_t*>(f.body.data()), f.body.size()}};
      msghdr m{};
      m.msg_iov = iov;
      m.msg_iovlen = 2;
      ssize_t n;
      do {
        n = ::sendmsg(fd_, &m, MSG_DONTWAIT | MSG_NOSIGNAL);
      } while (n < 0 && errno == EINTR);
      // A partial send is remembered: of 4 + 1000 bytes with 300 taken, the writing task later
      // sends the last 704 of the body.
      if (n > 0) f.sent = size_t(n);
      l.lock();
      sending_ = false;
      cv_.notify_all();
      // A failure other than a full socket shows again to the writing task.
      if (f.sent == 4 + f.body.size()) return !closed_;
    }
    // Waits until the previous reply is fully sent, so a client that does not read its replies
    // also stops its further calls from being read.
    cv_.wait(l, [&] { return closed_ || (!slot_ && !sending_); });
    if (closed_) return false;
    slot_.emplace(std::move(f));
    cv_.notify_all();
    return true;
  }
  // Waits for a reply to send; nullopt once closed. done() follows its send.
  std::optional<framedReply> take() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return closed_ || (slot_ && !sending_); });
    if (closed_) return std::nullopt;
    auto r = std::move(slot_);
    // A moved-from optional still holds a value; without the reset the slot would look occupied
    // for good.
    slot_.reset();
    // Stays set until done(), which keeps put() from sending directly while the writing task is in
    // the middle of a reply.
    sending_ = true;
    return r;
  }
  void done() {
    std::lock_guard<std::mutex> l(mu_);
    sending_ = false;
    cv_.notify_all();
  }
  // Final, and wakes waiters on both sides. take() tests closed_ first, so a reply still in the
  // slot is not sent.
  void close() {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  const int fd_;
  std::mutex mu_;  // guards slot_, sending_, closed_
  std::condition_variable cv_;
  std::optional<framedReply> slot_;
  bool sending_ = false;  // a task is sending a reply
  bool closed_ = false;
};

// Accept failures worth waiting out rather than ending the server on.
bool isTimeout(int e) {
  // Running out of descriptors (EMFILE, ENFILE), for example, passes when other connections close.
  // Serve retries these after a growing pause.
  return e == EAGAIN || e == EWOULDBLOCK || e == ETIMEDOUT || e == EMFILE || e == ENFILE ||
         e == ENOBUFS || e == ENOMEM;
}

// Failures that concern only the connection being accepted (it was reset before we took it).
bool isConnectionLevel(int e) {
  return e == ECONNABORTED || e == EINTR || e == EPROTO || e == ENETDOWN || e == ENOPROTOOPT ||
         e == EHOSTDOWN || e == ENONET || e == EHOSTUNREACH || e == ENETUNREACH;
}

}  // namespace

// ---- listener ----

Result<std::unique_ptr<TCPListener>> TCPListener::listen(const std::string& hostport) {
  // Splits at the last colon. An empty host, as in ":2049", means all IPv4 addresses.
  auto colon = hostport.rfind(':');
  if (colon == std::string::npos) return Error::msg(strf("listen %q: missing port", hostport));
  std::string host = hostport.substr(0, colon);
  std::string port = hostport.substr(colon + 1);
  if (host.empty()) host = "0.0.0.0";
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return Error::msg(strf("listen %q: %s", hostport, gai_strerror(rc)));
  }
  // Owned from here on, so each error return below closes the descriptors opened so far through
  // the destructor.
  std::unique_ptr<TCPListener> l(new TCPListener());
  l->fd_ = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l->fd_ < 0) {
    freeaddrinfo(res);
    return Error::sys(errno, "socket");
  }
  int one = 1;
  ::setsockopt(l->fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc = ::bind(l->fd_, res->ai_addr, res->ai_addrlen);
  freeaddrinfo(res);
  if (rc != 0) return Error::sys(errno, "listen " + hostport);
  if (::listen(l->fd_, 128) != 0) return Error::sys(errno, "listen " + hostport);
  // Close() writes to this pipe to wake an Accept() that is blocked in poll.
  if (::pipe2(l->wake_, O_CLOEXEC) != 0) return Error::sys(errno, "pipe");
  // Asks the kernel for the bound address: with port 0 in the request, this is where the chosen
  // port becomes known.
  sockaddr_in sa{};
  socklen_t sl = sizeof sa;
  ::getsockname(l->fd_, reinterpret_cast<sockaddr*>(&sa), &sl);
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof buf);
  l->host_ = buf;
  l->port_ = ntohs(sa.sin_port);
  return l;
}

TCPListener::~TCPListener() {
  if (fd_ >= 0) ::close(fd_);
  for (int f : wake_) {
    if (f >= 0) ::close(f);
  }
}

std::string TCPListener::addr() const { return host_ + ":" + std::to_string(port_); }

// Waits for a connection or for Close(). The returned descriptor belongs to the caller, and errors
// keep their errno because Serve decides by it whether to go on.
Result<int> TCPListener::Accept() {
  pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  for (;;) {
    {
      std::lock_guard<std::mutex> l(mu_);
      // EBADF is in neither of Serve's retry lists, so a closed listener ends its loop.
      if (closed_) return Error::withErrno(EBADF, "accept: use of closed listener");
    }
    int rc = ::poll(p, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return Error::sys(errno, "accept");
    }
    // The byte is left in the pipe, so it stays readable and wakes every other waiting Accept() as
    // well.
    if (p[1].revents) continue;  // Close() was called: report it above
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    return Error::sys(errno, "accept");
  }
}

// Can be called repeatedly and from another thread. The descriptors stay open until the
// destructor, so a thread in poll cannot meet a number that has been reused.
void TCPListener::Close() {
  std::lock_guard<std::mutex> l(mu_);
  if (closed_) return;
  closed_ = true;
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_[1], &b, 1);
}

// ---- connection ----

Conn::Conn(int fd) : fd_(fd) {
  socklen_t l = sizeof local_;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local_), &l);
  l = sizeof remote_;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote_), &l);
  // Turns off the delay that gathers small segments; a short reply would otherwise sometimes wait
  // for an acknowledgement.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Conn::~Conn() { ::close(fd_); }

// Ends blocked reads and writes but keeps the descriptor, which is closed only when the last owner
// of the Conn lets go.
void Conn::shutdown() { ::shutdown(fd_, SHUT_RDWR); }

std::string Conn::remoteString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (remote_.ss_family == AF_INET) {
    auto* s = reinterpret_cast<const sockaddr_in*>(&remote_);
    ::inet_ntop(AF_INET, &s->sin_addr, buf, sizeof buf);
    return strf("%s:%d", buf, ntohs(s->sin_port));
  }
  if (remote_.ss_family == AF_INET6) {
    auto* s = reinterpret_cast<const sockaddr_in6*>(&remote_);
    ::inet_ntop(AF_INET6, &s->sin6_addr, buf, sizeof buf);
    return strf("[%s]:%d", buf, ntohs(s->sin6_port));
  }
  return "?";
}

// ---- response ----

lv::Error response::writeHeader(ResponseCode code) {
  // A response has one header. A second call fails rather than putting a header in the middle of
  // the reply.
  if (responded) return lv::Error::msg("response already started");
  responded = true;
  writer.u32(req ? req->xid : 0);
  writer.u32(1);  // REPLY
  // A denied call has no verifier: the reject reason follows directly, and replyError then appends
  // the formatter's details.
  if (code == ResponseCode::AuthError || code == ResponseCode::RPCMismatch) {
    writer.u32(1);  // MSG_DENIED
    writer.u32(code == ResponseCode::AuthError ? 1 : 0);
    return {};
  }
  // An accepted header is six words, 24 bytes: xid, REPLY, MSG_ACCEPTED, an empty verifier of two
  // words, and the status.
  writer.u32(0);  // MSG_ACCEPTED
  writer.u32(0);  // verifier AUTH_NONE
  writer.u32(0);
  uint32_t stat = 0;
  switch (code) {
    case ResponseCode::Success: stat = 0; break;
    case ResponseCode::ProgUnavailable: stat = 1; break;
    case ResponseCode::ProcUnavailable: stat = 3; break;
    case ResponseCode::GarbageArgs: stat = 4; break;
    default: stat = 5; break;
  }
  writer.u32(stat);
  return {};
}

// Collects bytes in memory and sends nothing. The first call puts a success header in front, even
// for an empty b, which is all that the NULL procedure does.
lv::Error response::Write(std::span<const uint8_t> b) {
  if (!responded) {
    if (lv::Error e = writeHeader(ResponseCode::Success)) return e;
  }
  writer.raw(b);
  return {};
}

void response::replyError(const lv::Error& e) {
  if (ctx && ctx->cancelled()) return;
  // The first error is the one kept; once a reply has started, a later one changes no bytes.
  if (!err) err = e;
  if (responded) return;
  auto r = errorFmt ? errorFmt(e) : basicErrorFormatter(e);
  writeHeader(r->Code());
  writer.raw(r->MarshalBinary());
}

// Lets a procedure that has started its reply go back to an error reply. errorFmt and err are
// kept.
void response::reset() {
  writer.bytes().clear();
  responded = false;
}

// ---- dispatch ----

lv::Error RegisterMessageHandler(uint32_t protocol, uint32_t proc, HandleFunc fn) {
  // emplace does not replace an existing entry, so the first registration stays in force.
  auto [it, added] = table().emplace(std::make_pair(protocol, proc), std::move(fn));
  if (!added) return lv::Error::msg("already registered");
  return {};
}

// The pointer stays valid when more handlers are registered, as map nodes do not move.
const HandleFunc* handlerFor(uint32_t protocol, uint32_t proc) {
  auto it = table().find({protocol, proc});
  return it == table().end() ? nullptr : &it->second;
}

// ---- server ----

Server::Server(std::shared_ptr<lv::nfs::Handler> handler) : Handler(std::move(handler)) {
  registerProcedures();
}

Server::~Server() {
  // Connection contexts derive from stop_, so this ends them all. The wait is needed because their
  // threads still use this object.
  stop_->cancel();
  std::unique_lock<std::mutex> l(tracker_->mu);
  tracker_->cv.wait(l, [&] { return tracker_->live == 0; });
}

lv::Error Server::Serve(Listener& l) {
  // Clients see this ID as the write verifier. It is fixed before the first connection and must
  // not change while serving, or clients would resend data for no reason.
  if (ID == std::array<uint8_t, 8>{}) {
    randFill(ID.data(), ID.size());  // ends the process if the source fails
  }
  auto delay = std::chrono::milliseconds(0);
  lv::Error result;
  for (;;) {
    auto fd = l.Accept();
    if (!fd) {
      int e = fd.err().errnum();
      if (isConnectionLevel(e)) continue;
      if (isTimeout(e)) {
        // Pauses of 5, 10, 20 and so on up to 640 ms, then 1 s each; a successful accept starts
        // over.
        delay = delay.count() == 0 ? std::chrono::milliseconds(5) : delay * 2;
        if (delay > std::chrono::seconds(1)) delay = std::chrono::seconds(1);
        std::this_thread::sleep_for(delay);
        continue;
      }
      result = fd.err();
      break;
    }
    delay = std::chrono::milliseconds(0);
    auto c = std::make_shared<Conn>(*fd);
    {
      std::lock_guard<std::mutex> g(tracker_->mu);
      // Counted before the thread starts, so the destructor cannot see zero while a connection is
      // about to begin.
      tracker_->live++;
    }
    // The thread is detached and holds its own reference to the tracker: once live reaches zero
    // the Server may be gone, while the lock and the condition variable are still in use.
    std::thread([this, c, tr = tracker_] {
      serveConn(c);
      std::lock_guard<std::mutex> g(tr->mu);
      tr->live--;
      tr->cv.notify_all();
    }).detach();
  }
  l.Close();
  return result;
}

void Server::serveConn(std::shared_ptr<Conn> c) {
  CtxPtr ctx = lv::nfs::Context::withCancel(stop_);
  int cb2 = 0;
  if (Context) {
    // A weak reference, so a callback registered on the server-wide Context does not keep a
    // finished connection's context alive.
    std::weak_ptr<lv::nfs::Context> weak = ctx;
    cb2 = Context->onCancel([weak] {
      if (auto p = weak.lock()) p->cancel();
    });
  }
  SlotQueue q(c->fd());
  // Both steps are needed: closing the queue wakes waits in put() and take(), and the shutdown
  // wakes a thread blocked on the socket.
  ctx->onCancel([&q, c] {
    q.close();
    c->shutdown();
  });
  std::thread writer([&q, c, ctx] {
    while (auto reply = q.take()) {
      lv::Error e = writeAll(c->fd(), reply->markLeft(), reply->bodyLeft());
      // Called after a failed send too, since sending_ must not stay set. The cancel that follows
      // also stops the reading side.
      q.done();
      if (e) {
        ctx->cancel();
        return;
      }
    }
  });

  SocketSource src(c->fd());
  serveCalls(src, *c, ctx, [&q](Bytes&& r) { return q.put(std::move(r)); });
  // Has to come before the join, or the writing thread would wait in take() for ever. The join in
  // turn keeps q alive for as long as that thread uses it.
  ctx->cancel();
  writer.join();
  if (Context) Context->removeCallback(cb2);
}

void Server::serveCalls(ByteSource& src, Conn& c, const CtxPtr& ctx,
                        const std::function<bool(Bytes&&)>& put) {
  for (;;) {
    request req;
    auto cs = readCallStart(src, req.Body);
    if (!cs) return;  // end of input, a framing or read error: the connection ends
    req.xid = cs->xid;
    req.Header = std::move(cs->header);
    Log().Tracef("request: %v", describeCall(req.xid, req.Header));
    response w;
    w.conn = &c;
    w.server = this;
    w.ctx = ctx;
    w.req = &req;
    // An error here means the stream can no longer be followed. A failed procedure is not one: it
    // has become a reply already.
    if (lv::Error e = handle(req, w)) {
      Log().Errorf("error handling req: %v", e);
      return;
    }
    if (ctx->cancelled() || !put(std::move(w.writer.bytes()))) {
      Log().Errorf("error sending response: %v", lv::Error::msg("context canceled"));
      return;
    }
  }
}

namespace {

// An NFS call of a caller without permissions: true when it is served as any other.
bool anonymousCall(request& req, response& w) {
  enum : uint32_t { GETATTR = 1, ACCESS = 4, FSSTAT = 18, FSINFO = 19, PATHCONF = 20 };
  const uint32_t proc = req.Header.Proc;
  // True leaves the response untouched and the normal handler runs; false means the reply is
  // already written.
  if (proc == GETATTR || proc == FSSTAT || proc == FSINFO || proc == PATHCONF) return true;
  if (proc == ACCESS) {
    Writer out;
    out.u32(NFS3_OK);
    out.boolean(false);  // no attributes
    out.u32(0);          // nothing granted
    w.Write(out.bytes());
    return false;
  }
  // Each failure carries the empty form of the procedure's attributes: none, post-operation
  // attributes (4 bytes), wcc data (8), both (12, LINK) or two wcc data (16, RENAME).
  static const uint8_t kBody[22] = {0, 0, 8, 4, 4, 4, 4, 8, 8, 8, 8, 8, 8, 8, 16, 12, 4, 4, 4, 4, 4, 8};
  w.errorFmt = errFormatterWithBody(std::vector<uint8_t>(proc < 22 ? kBody[proc] : 0, 0));
  w.replyError(statusError(NFS3ERR_ACCES));
  return false;
}

}  // namespace

lv::Error Server::handle(request& req, response& w) {
  // Without an Authorize function every call is accepted. The NULL procedure is not offered to
  // Anonymous, so a refusal there shows as an authentication error.
  if (Authorize && !Authorize(*w.conn, req.Header)) {
    const bool anonymous = Anonymous && req.Header.Prog == kProgNFS && req.Header.Proc != 0 &&
                           Anonymous(req.Header);
    if (!anonymous || !anonymousCall(req, w)) {
      // The unread arguments must leave the stream before the next call, or its record mark would
      // be read from the middle of this one.
      if (lv::Error e = req.Body.drain()) return e;
      if (!anonymous) w.replyError(lv::Error::detail(std::make_shared<AuthError>(AUTH_TOOWEAK)));
      return {};
    }
  }
  const HandleFunc* fn = handlerFor(req.Header.Prog, req.Header.Proc);
  if (!fn) {
    Log().Errorf("No handler for %d.%d", req.Header.Prog, req.Header.Proc);
    if (lv::Error e = req.Body.drain()) return e;
    w.replyError(lv::Error::detail(std::make_shared<ResponseCodeProcUnavailableError>()));
    return {};
  }
  lv::Error e = refineStatus((*fn)(w.ctx, w, *Handler));
  // Procedures may leave arguments unread, as COMMIT does. End of input is tolerated so the
  // finished reply can still go out; other read errors end the connection.
  if (lv::Error d = req.Body.drain(); d && !isEndOfInput(d)) return d;
  if (e && !w.responded) w.replyError(e);
  // Last resort for a handler that neither wrote nor failed, so the client gets an answer instead
  // of waiting.
  if (!w.responded) {
    Log().Errorf("Handler did not indicate response status via writing or erroring");
    w.replyError(lv::Error::detail(std::make_shared<ResponseCodeSystemError>()));
  }
  return {};
}

}  // namespace lv::nfs
