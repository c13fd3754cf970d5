#include "drive/h2_transport.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "drive/dns_cache.h"
#include "drive/h2_call.h"
#include "drive/h2_conn.h"
#include "drive/https_target.h"
#include "drive/tls_conn.h"

namespace lv {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Re-sends of a request the peer never processed. Under a server that ends every connection
// after a few streams, one request can lose the race for a new connection many times in a row
// on a busy machine; the bound only stops a server that refuses everything.
constexpr int kMaxRequeues = 32;
constexpr int kConnsPerOrigin = 4;  // per I/O thread, when the client sets no limit
constexpr auto kDeadlineTick = milliseconds(50);

struct IoLoop {
  int efd = -1;
  std::mutex mu;  // guards pending, stop, polling
  std::deque<std::shared_ptr<h2Call>> pending;
  bool stop = false;
  bool polling = false;  // the thread is (about to be) blocked in poll and needs a wakeup
  std::thread thread;
  // Used by the loop's thread only.
  h2ConnEnv env;  // resends onto this loop
  std::vector<std::unique_ptr<h2Conn>> conns;
  std::deque<std::shared_ptr<h2Call>> retry;
};

}  // namespace

struct H2Transport::Impl {
  HttpOptions opt;
  std::atomic<int64_t>* opened;
  tlsContext tls;  // loaded by the first request, shared by every connection
  dnsCache dns;
  size_t connsPerOrigin = kConnsPerOrigin;
  std::vector<std::unique_ptr<IoLoop>> loops;
  std::atomic<uint64_t> next{0};

  std::mutex h1Mu;  // guards http1Only
  std::set<std::string> http1Only;

  Impl(const HttpOptions& o, std::atomic<int64_t>* op);
  ~Impl();

  bool isHttp1Only(const std::string& origin) {
    std::lock_guard<std::mutex> g(h1Mu);
    return http1Only.count(origin) > 0;
  }
  void run(IoLoop& l);
  void dispatch(IoLoop& l, const std::shared_ptr<h2Call>& c);
  void housekeep(IoLoop& l, Clock::time_point now, bool deadlines);
  void requeue(IoLoop& l, const std::shared_ptr<h2Call>& call, const std::string& why);
  // The round's poll: the loop's wakeup and each open connection; the timeout is the next due.
  int wait(IoLoop& l, Clock::time_point lastDeadlines, std::vector<pollfd>& pfds,
           std::vector<h2Conn*>& polled);
  void stopLoop(IoLoop& l, std::deque<std::shared_ptr<h2Call>>& todo);
};

H2Transport::Impl::Impl(const HttpOptions& o, std::atomic<int64_t>* op) : opt(o), opened(op) {
  int n = opt.ioThreads < 1 ? 1 : opt.ioThreads;
  if (opt.maxPerHost > 0) connsPerOrigin = static_cast<size_t>(std::max(1L, opt.maxPerHost / n));
  for (int i = 0; i < n; i++) {
    auto l = std::make_unique<IoLoop>();
    l->efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (l->efd < 0) fatalf("http/2 transport: %v", Error::sys(errno, "eventfd"));
    IoLoop* lp = l.get();
    l->env.opt = &opt;
    l->env.tls = &tls;
    l->env.opened = opened;
    l->env.http1Only = [this](const std::string& origin) {
      std::lock_guard<std::mutex> g(h1Mu);
      http1Only.insert(origin);
    };
    l->env.resend = [this, lp](const std::shared_ptr<h2Call>& call, const std::string& why) {
      requeue(*lp, call, why);
    };
    loops.push_back(std::move(l));
  }
  for (auto& l : loops) {
    IoLoop* lp = l.get();
    lp->thread = std::thread([this, lp] { run(*lp); });
  }
}

H2Transport::Impl::~Impl() {
  for (auto& l : loops) {
    {
      std::lock_guard<std::mutex> g(l->mu);
      l->stop = true;
    }
    uint64_t one = 1;
    (void)!write(l->efd, &one, sizeof one);
  }
  for (auto& l : loops) {
    l->thread.join();
    ::close(l->efd);
  }
}

// The least loaded connection of the origin with room; a new one while the origin has fewer
// than its share; else the least loaded, where nghttp2 holds the stream until the peer allows it.
void H2Transport::Impl::dispatch(IoLoop& l, const std::shared_ptr<h2Call>& call) {
  h2Conn* best = nullptr;
  h2Conn* least = nullptr;
  size_t live = 0;
  for (auto& cp : l.conns) {
    h2Conn& c = *cp;
    if (c.state() == h2Conn::Closed || c.draining() || c.origin() != call->target.origin) continue;
    live++;
    if (!least || c.load() < least->load()) least = &c;
    if (c.load() < c.room() && (!best || c.load() < best->load())) best = &c;
  }
  if (!best && live < connsPerOrigin) {
    l.conns.push_back(std::make_unique<h2Conn>(l.env, call->target, call->addrs));
    h2Conn& c = *l.conns.back();
    c.add(call);
    c.connect();
    return;
  }
  (best ? best : least)->add(call);
}

void H2Transport::Impl::requeue(IoLoop& l, const std::shared_ptr<h2Call>& call, const std::string& why) {
  if (++call->requeues > kMaxRequeues) {
    call->finish(call->fail(why));
    return;
  }
  call->resp = HttpResponse();
  call->headersDone = false;
  l.retry.push_back(call);
}

void H2Transport::Impl::housekeep(IoLoop& l, Clock::time_point now, bool deadlines) {
  size_t idle = 0;
  for (auto& c : l.conns) {
    c->tick(now, deadlines);
    if (c->idle()) idle++;
  }
  // Too many idle connections: the ones idle longest go first.
  while (opt.maxIdle >= 0 && idle > static_cast<size_t>(opt.maxIdle)) {
    h2Conn* oldest = nullptr;
    for (auto& cp : l.conns) {
      if (cp->idle() && (!oldest || cp->idleSince() < oldest->idleSince())) oldest = cp.get();
    }
    if (!oldest) break;
    oldest->close("idle", false);
    idle--;
  }
}

void H2Transport::Impl::stopLoop(IoLoop& l, std::deque<std::shared_ptr<h2Call>>& todo) {
  for (auto& call : todo) call->finish(Error::msg("http client closed"));
  for (auto& call : l.retry) call->finish(Error::msg("http client closed"));
  l.retry.clear();
  for (auto& c : l.conns) c->shutdown();
  l.conns.clear();
}

int H2Transport::Impl::wait(IoLoop& l, Clock::time_point lastDeadlines, std::vector<pollfd>& pfds,
                            std::vector<h2Conn*>& polled) {
  pfds.clear();
  polled.clear();
  pfds.push_back({l.efd, POLLIN, 0});
  auto due = Clock::time_point::max();
  bool calls = false;
  for (auto& cp : l.conns) {
    h2Conn& c = *cp;
    if (c.state() == h2Conn::Closed) continue;
    pfds.push_back({c.fd(), c.pollEvents(), 0});
    polled.push_back(&c);
    due = std::min(due, c.due());
    if (c.busy()) calls = true;
  }
  if (calls) due = std::min(due, lastDeadlines + kDeadlineTick);
  int timeout = -1;
  if (due != Clock::time_point::max()) {
    auto ms = std::chrono::duration_cast<milliseconds>(due - Clock::now()).count() + 1;
    timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, 1000));
  }
  {
    std::lock_guard<std::mutex> g(l.mu);
    if (!l.pending.empty() || l.stop) return 0;
    l.polling = true;
  }
  int n = poll(pfds.data(), pfds.size(), timeout);
  {
    std::lock_guard<std::mutex> g(l.mu);
    l.polling = false;
  }
  return n;
}

void H2Transport::Impl::run(IoLoop& l) {
  auto lastDeadlines = Clock::now();
  std::vector<pollfd> pfds;
  std::vector<h2Conn*> polled;
  for (;;) {
    std::deque<std::shared_ptr<h2Call>> todo;
    bool stopping;
    {
      std::lock_guard<std::mutex> g(l.mu);
      todo.swap(l.pending);
      stopping = l.stop;
    }
    if (stopping) {
      stopLoop(l, todo);
      break;
    }
    for (auto& call : todo) dispatch(l, call);
    while (!l.retry.empty()) {
      auto retry = std::move(l.retry);
      l.retry.clear();
      for (auto& call : retry) dispatch(l, call);
    }

    auto now = Clock::now();
    bool deadlines = now - lastDeadlines >= kDeadlineTick;
    if (deadlines) lastDeadlines = now;
    housekeep(l, now, deadlines);
    for (auto& c : l.conns) c->flush();
    if (!l.retry.empty()) continue;  // a connection failed while writing: send those again
    std::erase_if(l.conns, [](const std::unique_ptr<h2Conn>& c) { return c->state() == h2Conn::Closed; });

    // Sleep until I/O, a wakeup, or the next thing due.
    if (wait(l, lastDeadlines, pfds, polled) <= 0) continue;
    if (pfds[0].revents) {
      uint64_t v;
      (void)!read(l.efd, &v, sizeof v);
    }
    for (size_t i = 0; i < polled.size(); i++) {
      if (short re = pfds[i + 1].revents) polled[i]->onEvents(re);
    }
  }
}

H2Transport::H2Transport(const HttpOptions& opt, std::atomic<int64_t>* opened)
    : impl_(std::make_unique<Impl>(opt, opened)) {}

H2Transport::~H2Transport() = default;

std::optional<Result<HttpResponse>> H2Transport::send(const HttpRequest& req) {
  auto t = parseHttpsUrl(req.url);
  if (!t) return Result<HttpResponse>(Error::msg(strf("%s %s: %s", req.method, req.url, t.err().text())));
  if (impl_->isHttp1Only(t->origin)) return std::nullopt;
  impl_->tls.load();
  auto call = std::make_shared<h2Call>();
  call->req = &req;
  call->maxBody = req.maxBody ? req.maxBody : impl_->opt.maxBody;
  call->maxHeaders = impl_->opt.maxHeaders;
  call->started = Clock::now();
  auto addrs = impl_->dns.resolve(t->host, t->port);
  if (!addrs) return Result<HttpResponse>(call->fail(addrs.err().text()));
  call->target = std::move(*t);
  call->addrs = std::move(*addrs);
  IoLoop& l = *impl_->loops[impl_->next.fetch_add(1, std::memory_order_relaxed) % impl_->loops.size()];
  bool wake;
  {
    std::lock_guard<std::mutex> g(l.mu);
    if (l.stop) return Result<HttpResponse>(Error::msg("http client closed"));
    l.pending.push_back(call);
    wake = l.polling;
    l.polling = false;  // one wakeup is enough until the loop polls again
  }
  if (wake) {
    uint64_t one = 1;
    (void)!write(l.efd, &one, sizeof one);
  }
  call->wait();
  if (call->noH2) return std::nullopt;
  if (call->err) return Result<HttpResponse>(call->err);
  return Result<HttpResponse>(std::move(call->resp));
}

}  // namespace lv
