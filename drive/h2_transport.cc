/*
 * Sends HTTP/2 requests over TLS connections that are shared by origin and owned by a few I/O
 * threads. send parses the URL, resolves the host on the caller's thread, queues a Call on one
 * loop and waits until it is finished. The loop connects, submits, reads and flushes, and
 * nghttp2's callbacks fill in the Call's answer. A loop's connections and retries are touched only
 * by its own thread and need no lock, while the address and HTTP/1.1 caches are shared under
 * originsMu. An empty result from send means the origin did not choose HTTP/2 and the request must
 * go another way.
 */
#include "drive/h2_transport.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "drive/gzip_body.h"

namespace lv {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Re-sends of a request the peer never processed. Under a server that ends every connection
// after a few streams, one request can lose the race for a new connection many times in a row
// on a busy machine; the bound only stops a server that refuses everything.
constexpr int kMaxRequeues = 32;
constexpr int kConnsPerOrigin = 4;       // per I/O thread, when the client sets no limit
// Receive windows offered to the server: eight streams can each have a full 8 MiB on the way
// before the connection's 64 MiB becomes the limit.
constexpr int32_t kStreamWindow = 8 << 20;
constexpr int32_t kConnWindow = 64 << 20;
constexpr size_t kWriteChunk = 64 << 10;
constexpr auto kDnsTtl = std::chrono::seconds(60);
// Time limits of calls are checked at most once per tick, so a timeout can fire about 50 ms late.
constexpr auto kDeadlineTick = milliseconds(50);

struct Target {
  std::string host;       // lower case, no brackets
  std::string port;       // decimal
  std::string authority;  // host[:port] as written in the URL
  std::string path;       // path and query, "/" at least
  std::string origin;     // host:port, the key connections are shared by
  bool ip = false;        // host is an address literal: no SNI, the certificate names the IP
};

Result<Target> parseTarget(const std::string& url) {
  if (url.size() < 8 || strncasecmp(url.data(), "https://", 8) != 0)
    return Error::msg("not an https URL");
  std::string_view rest(url);
  rest.remove_prefix(8);
  size_t end = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (size_t h = tail.find('#'); h != std::string_view::npos) tail = tail.substr(0, h);
  if (auth.empty() || auth.find('@') != std::string_view::npos) return Error::msg("bad host in URL");
  std::string_view host = auth, port;
  if (auth.front() == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return Error::msg("bad host in URL");
    host = auth.substr(1, close - 1);
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Error::msg("bad host in URL");
      port = after.substr(1);
    }
  } else if (size_t c = auth.rfind(':'); c != std::string_view::npos) {
    host = auth.substr(0, c);
    port = auth.substr(c + 1);
  }
  if (host.empty()) return Error::msg("bad host in URL");
  Target t;
  if (!port.empty()) {
    // Five digits at most keep stoi within int; a value such as 65536 passes here and fails the
    // range check.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return Error::msg("bad port in URL");
    int p = std::stoi(std::string(port));
    if (p < 1 || p > 65535) return Error::msg("bad port in URL");
    t.port = std::to_string(p);
  } else {
    t.port = "443";
  }
  // Lower case lets differently written names share one origin, and with it connections, addresses
  // and the HTTP/1.1 mark.
  t.host.resize(host.size());
  std::transform(host.begin(), host.end(), t.host.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
  });
  unsigned char buf[sizeof(in6_addr)];
  t.ip = inet_pton(AF_INET, t.host.c_str(), buf) == 1 || inet_pton(AF_INET6, t.host.c_str(), buf) == 1;
  t.authority = std::string(auth);
  t.path = tail.empty() ? "/" : tail.front() == '?' ? "/" + std::string(tail) : std::string(tail);
  t.origin = t.host + ":" + t.port;
  return t;
}

struct Addr {
  sockaddr_storage sa;
  socklen_t len;
};
using AddrList = std::vector<Addr>;

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Fields that describe one HTTP/1.1 hop and are forbidden on HTTP/2 (RFC 9113, 8.2.2), and
// those the transport sets itself.
bool dropped(std::string_view n) {
  for (const char* d : {"connection", "keep-alive", "proxy-connection", "transfer-encoding",
                        "upgrade", "te", "host", "content-length", "expect"}) {
    if (sameName(n, d)) return true;
  }
  return false;
}

bool fieldOk(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

// A socket BIO that sends with MSG_NOSIGNAL: a peer gone away must be an error, not a SIGPIPE
// that ends the process (OpenSSL's own socket BIO uses write()).
int bioFd(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

// The method table is made once and shared by all connections. The BIO holds the descriptor
// without owning it: there is no destroy callback, so Impl::close has to close the socket itself
// after SSL_free.
BIO_METHOD* socketBio() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "lv socket");
    BIO_meth_set_write(bm, [](BIO* b, const char* d, int n) -> int {
      BIO_clear_retry_flags(b);
      ssize_t w = ::send(bioFd(b), d, static_cast<size_t>(n), MSG_NOSIGNAL);
      // A full socket or an interrupted call is marked as a retry, which SSL_get_error then
      // reports as WANT_WRITE. Without the mark it would look like a broken connection.
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
      return static_cast<int>(w);
    });
    BIO_meth_set_read(bm, [](BIO* b, char* d, int n) -> int {
      BIO_clear_retry_flags(b);
      ssize_t r = ::recv(bioFd(b), d, static_cast<size_t>(n), 0);
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
      return static_cast<int>(r);
    });
    // OpenSSL flushes the BIO during the handshake and takes 0 for a failure, so flush answers 1
    // although nothing is buffered here.
    BIO_meth_set_ctrl(bm, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
    BIO_meth_set_create(bm, [](BIO* b) -> int {
      BIO_set_init(b, 1);
      return 1;
    });
    return bm;
  }();
  return m;
}

std::string sslErrorText() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "connection closed by the server";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// One exchange, shared by the waiting caller and the loop that works on it. finish publishes the
// result: resp and err are written before finished is set under mu, and the caller reads them only
// after it has seen finished. From then on req may be gone, so text from fail has to be built
// before finish runs, and nothing may read req afterwards.
struct Call {
  const HttpRequest* req = nullptr;  // the caller waits in send(), so it outlives the call
  Target target;
  std::shared_ptr<const AddrList> addrs;
  Clock::time_point started;
  int requeues = 0;
  HttpResponse resp;
  bool headersDone = false;
  size_t maxBody = 0, maxHeaders = 0, headerBytes = 0;
  std::string over;  // why the answer was cut off: it passed one of its bounds
  bool noH2 = false;  // the origin answered without HTTP/2: the caller sends it another way
  Error err;

  std::mutex mu;  // guards finished
  std::condition_variable cv;
  bool finished = false;

  Error fail(std::string_view why) const {
    return Error::msg(strf("%s %s: %s", req->method, req->url, std::string(why)));
  }
  void finish(Error e) {
    err = std::move(e);
    std::lock_guard<std::mutex> g(mu);
    finished = true;
    cv.notify_all();
  }
};

struct IoLoop;
struct Conn;

// nghttp2 keeps the address of this object as the stream's user data and body source. It must
// therefore stay in place until the stream is closed or the session deleted; the unique_ptr in
// Conn::streams sees to that.
struct Stream {
  std::shared_ptr<Call> call;  // empty once the call ended early and only the close is awaited
  int32_t id = -1;
  size_t bodyOff = 0;
  bool sent = false;  // its request headers went to the peer
};

// Goes from Connecting through Handshaking to Ready, and can reach Closed from each of these.
// Calls gather in waiting until tlsUp submits them as streams. A closed Conn stays in the loop's
// list until run sweeps it out, so code that walks conns has to pass over it.
struct Conn {
  enum State { Connecting, Handshaking, Ready, Closed } state = Connecting;
  H2Transport::Impl* impl = nullptr;
  IoLoop* loop = nullptr;
  Target target;
  std::shared_ptr<const AddrList> addrs;
  size_t nextAddr = 0;
  std::string lastConnectErr;
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  nghttp2_session* h2 = nullptr;
  bool hsWantsWrite = false;
  bool wantsWrite = false;  // TLS could not take all output: poll for writability
  bool closing = false;     // being torn down: callbacks change nothing
  // Frames taken from nghttp2 but not yet written; the bytes from outOff on are still to go to
  // TLS.
  std::string out;
  size_t outOff = 0;
  std::vector<std::shared_ptr<Call>> waiting;  // until the connection is ready
  std::unordered_map<int32_t, std::unique_ptr<Stream>> streams;
  Clock::time_point connectDeadline = Clock::time_point::max();
  Clock::time_point lastRecv, pingSent, idleSince;
  bool pingOut = false;
  bool settingsSeen = false;  // the server's first SETTINGS arrived
  bool draining = false;  // GOAWAY received: no new streams here
  uint32_t goawayRecvCode = 0, goawaySentCode = 0;
  bool goawayRecv = false, goawaySent = false;

  size_t load() const { return state == Ready ? streams.size() : waiting.size(); }
  size_t room() const {
    // Until the server's SETTINGS name its limit, assume a usual one: nghttp2 holds the streams.
    if (state != Ready || !settingsSeen) return 100;
    uint32_t m = nghttp2_session_get_remote_settings(h2, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
    // A very large limit is cut to 1000 streams, past which dispatch looks for another connection.
    return std::min<uint32_t>(m, 1000);
  }
};

struct IoLoop {
  int efd = -1;
  std::mutex mu;  // guards pending, stop, polling
  std::deque<std::shared_ptr<Call>> pending;
  bool stop = false;
  bool polling = false;  // the thread is (about to be) blocked in poll and needs a wakeup
  std::thread thread;
  // Used by the loop's thread only.
  std::vector<std::unique_ptr<Conn>> conns;
  std::deque<std::shared_ptr<Call>> retry;
};

}  // namespace

struct H2Transport::Impl {
  HttpOptions opt;
  std::atomic<int64_t>* opened;
  nghttp2_session_callbacks* cbs = nullptr;  // shared by every session; read-only once made
  nghttp2_option* h2opt = nullptr;           // likewise
  size_t connsPerOrigin = kConnsPerOrigin;
  std::vector<std::unique_ptr<IoLoop>> loops;
  std::atomic<uint64_t> next{0};

  std::mutex originsMu;  // guards http1Only, dns
  std::set<std::string> http1Only;
  std::map<std::string, std::pair<std::shared_ptr<const AddrList>, Clock::time_point>> dns;

  Impl(const HttpOptions& o, std::atomic<int64_t>* op);
  ~Impl();

  bool isHttp1Only(const std::string& origin) {
    std::lock_guard<std::mutex> g(originsMu);
    return http1Only.count(origin) > 0;
  }
  Result<std::shared_ptr<const AddrList>> resolve(const Target& t);

  void run(IoLoop& l);
  void dispatch(IoLoop& l, const std::shared_ptr<Call>& c);
  void startConnect(Conn& c);
  void finishConnect(Conn& c);
  void handshake(Conn& c);
  void tlsUp(Conn& c);
  void submit(Conn& c, const std::shared_ptr<Call>& call);
  void readFrom(Conn& c);
  void flush(Conn& c);
  void housekeep(IoLoop& l, Clock::time_point now, bool deadlines);
  // Ends the connection: calls whose request never reached the peer are sent again when
  // `requeueUnsent`, the others fail with `why`.
  void close(Conn& c, const std::string& why, bool requeueUnsent);
  void requeue(IoLoop& l, const std::shared_ptr<Call>& call, const std::string& why);
  void streamClosed(Conn& c, Stream& s, uint32_t code);
  void finishStream(Conn& c, Stream& s, Error e);
};

namespace {

Stream* streamOf(nghttp2_session* s, int32_t id) {
  return static_cast<Stream*>(nghttp2_session_get_stream_user_data(s, id));
}

// Copies the next piece of the request body into nghttp2's buffer. Once the call has ended, the
// caller has left send and the body may be gone, so a stream without a call is reset instead of
// read. A body of 100 bytes asked for in pieces of 64 gives 64 bytes, then 36 with the EOF flag.
ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                 nghttp2_data_source* src, void*) {
  auto* st = static_cast<Stream*>(src->ptr);
  if (!st->call) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  const std::optional<std::string_view>& b = st->call->req->body;
  size_t size = b ? b->size() : 0;
  size_t n = std::min(len, size - st->bodyOff);
  if (n > 0) std::memcpy(buf, b->data() + st->bodyOff, n);
  st->bodyOff += n;
  if (st->bodyOff == size) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int onBeginHeaders(nghttp2_session* s, const nghttp2_frame* f, void*) {
  if (f->hd.type != NGHTTP2_HEADERS) return 0;
  Stream* st = streamOf(s, f->hd.stream_id);
  // A new answer block (an interim 1xx answer may come first): forget the earlier fields.
  if (st && st->call && !st->call->headersDone) st->call->resp.headers.clear();
  return 0;
}

int onHeader(nghttp2_session* s, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
             const uint8_t* value, size_t valuelen, uint8_t, void*) {
  if (f->hd.type != NGHTTP2_HEADERS) return 0;
  Stream* st = streamOf(s, f->hd.stream_id);
  if (!st || !st->call || st->call->headersDone) return 0;  // trailers are not kept
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  // The count runs on across interim answers, so their fields use up the same bound although
  // onBeginHeaders drops them.
  st->call->headerBytes += namelen + valuelen;
  if (st->call->headerBytes > st->call->maxHeaders) {
    st->call->over = strf("answer headers larger than %d bytes", st->call->maxHeaders);
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // the stream is reset
  }
  if (n == ":status") {
    int code = 0;
    for (char c : v) code = c >= '0' && c <= '9' ? code * 10 + (c - '0') : code;
    st->call->resp.status = code;
  } else if (!n.starts_with(':')) {
    st->call->resp.headers.add(std::string(n), std::string(v));
  }
  return 0;
}

int onData(nghttp2_session* s, uint8_t, int32_t id, const uint8_t* data, size_t len, void*) {
  Stream* st = streamOf(s, id);
  if (!st || !st->call) return 0;
  Call& c = *st->call;
  // A compressed body is bounded again once decoded.
  if (c.resp.body.size() + len > c.maxBody) {
    c.over = strf("answer body larger than %d bytes", c.maxBody);
    // This only queues the reset. The call ends when nghttp2 closes the stream and streamClosed
    // finds the reason in over.
    nghttp2_submit_rst_stream(s, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    return 0;
  }
  c.resp.body.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int onFrameRecv(nghttp2_session* s, const nghttp2_frame* f, void* ud) {
  auto* c = static_cast<Conn*>(ud);
  switch (f->hd.type) {
    case NGHTTP2_HEADERS: {
      Stream* st = streamOf(s, f->hd.stream_id);
      // Runs after all fields of the block were delivered. A 1xx block leaves headersDone false,
      // so the next block still counts as the answer's headers, not as trailers, and the header
      // timeout goes on.
      if (st && st->call && !st->call->headersDone && st->call->resp.status >= 200) {
        st->call->headersDone = true;
        st->call->resp.headersAt = Clock::now();
      }
      break;
    }
    case NGHTTP2_PING:
      if (f->hd.flags & NGHTTP2_FLAG_ACK) c->pingOut = false;
      break;
    case NGHTTP2_SETTINGS:
      if (!(f->hd.flags & NGHTTP2_FLAG_ACK)) c->settingsSeen = true;
      break;
    case NGHTTP2_GOAWAY:
      // Only keeps new calls away; open streams carry on. Those above the GOAWAY's last stream are
      // closed by nghttp2 as refused, and streamClosed sends their calls again.
      c->draining = true;
      c->goawayRecv = true;
      c->goawayRecvCode = f->goaway.error_code;
      break;
    default:
      break;
  }
  return 0;
}

int onFrameSend(nghttp2_session* s, const nghttp2_frame* f, void* ud) {
  auto* c = static_cast<Conn*>(ud);
  if (f->hd.type == NGHTTP2_HEADERS) {
    // Set when nghttp2 hands out the frame, before TLS has written it. The flag thus errs towards
    // sent: when the connection is lost, such a call fails rather than risk being carried out
    // twice.
    if (Stream* st = streamOf(s, f->hd.stream_id)) st->sent = true;
  } else if (f->hd.type == NGHTTP2_GOAWAY) {
    c->goawaySent = true;
    c->goawaySentCode = f->goaway.error_code;
  }
  return 0;
}

int onStreamClose(nghttp2_session* s, int32_t id, uint32_t code, void* ud) {
  auto* c = static_cast<Conn*>(ud);
  Stream* st = streamOf(s, id);
  // streamClosed erases from c->streams, which would break the loop in close that walks the same
  // map, so nothing is done once closing is set.
  if (st && !c->closing) c->impl->streamClosed(*c, *st, code);
  return 0;
}

void setSockOpts(int fd, const HttpOptions& opt) {
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (opt.keepAliveSeconds > 0) {
    int secs = static_cast<int>(opt.keepAliveSeconds);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
}

bool isGzip(const HttpHeaders& h) {
  std::string ce = h.get("content-encoding");
  auto b = ce.find_first_not_of(" \t"), e = ce.find_last_not_of(" \t");
  if (b == std::string::npos) return false;
  std::string_view v(ce.data() + b, e - b + 1);
  return sameName(v, "gzip") || sameName(v, "x-gzip");
}

}  // namespace

H2Transport::Impl::Impl(const HttpOptions& o, std::atomic<int64_t>* op) : opt(o), opened(op) {
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrameRecv);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, onFrameSend);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onStreamClose);
  // One stream until the server's SETTINGS name its limit: requests beyond a low limit would be
  // refused, and a new connection with many callers waiting would overshoot it every time.
  // nghttp2 holds the others and sends them the moment the SETTINGS arrive.
  nghttp2_option_new(&h2opt);
  nghttp2_option_set_peer_max_concurrent_streams(h2opt, 1);
  int n = opt.ioThreads < 1 ? 1 : opt.ioThreads;
  // The limit per host is divided among the threads, with at least one connection each: 10 over 4
  // threads gives 2 per loop, and 2 over 4 gives 1.
  if (opt.maxPerHost > 0) connsPerOrigin = static_cast<size_t>(std::max(1L, opt.maxPerHost / n));
  for (int i = 0; i < n; i++) {
    auto l = std::make_unique<IoLoop>();
    l->efd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (l->efd < 0) fatalf("http/2 transport: %v", Error::sys(errno, "eventfd"));
    loops.push_back(std::move(l));
  }
  for (auto& l : loops) {
    IoLoop* lp = l.get();
    lp->thread = std::thread([this, lp] { run(*lp); });
  }
}

// Every loop is told to stop before the first join, so they wind down side by side. h2opt and cbs
// are freed last because a loop may use them for a new session until its thread has ended.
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
  nghttp2_option_del(h2opt);
  nghttp2_session_callbacks_del(cbs);
}

// Runs on the caller's thread, so a slow lookup does not hold up a loop. originsMu is not held
// during getaddrinfo: two callers may look up the same origin, and the later result replaces the
// earlier one, while calls that hold the old list keep it alive. Failures are not cached. The key
// includes the port because the stored addresses contain it.
Result<std::shared_ptr<const AddrList>> H2Transport::Impl::resolve(const Target& t) {
  auto now = Clock::now();
  {
    std::lock_guard<std::mutex> g(originsMu);
    auto it = dns.find(t.origin);
    if (it != dns.end() && it->second.second > now) return it->second.first;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(t.host.c_str(), t.port.c_str(), &hints, &res);
  if (rc != 0) return Error::msg(strf("resolve %s: %s", t.host, gai_strerror(rc)));
  auto list = std::make_shared<AddrList>();
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Addr ad{};
    std::memcpy(&ad.sa, a->ai_addr, a->ai_addrlen);
    ad.len = a->ai_addrlen;
    list->push_back(ad);
  }
  freeaddrinfo(res);
  if (list->empty()) return Error::msg(strf("resolve %s: no address", t.host));
  std::lock_guard<std::mutex> g(originsMu);
  dns[t.origin] = {list, now + kDnsTtl};
  return std::shared_ptr<const AddrList>(list);
}

// Takes the least loaded connection that has room, opens another while fewer than connsPerOrigin
// are live, and otherwise adds to the least loaded one. With room for 100 streams, a second
// connection is opened only when the first holds 100 calls. Draining connections are not counted,
// so a GOAWAY makes place for a replacement.
void H2Transport::Impl::dispatch(IoLoop& l, const std::shared_ptr<Call>& call) {
  Conn* best = nullptr;
  Conn* least = nullptr;
  size_t live = 0;
  for (auto& cp : l.conns) {
    Conn& c = *cp;
    if (c.state == Conn::Closed || c.draining || c.target.origin != call->target.origin) continue;
    live++;
    if (!least || c.load() < least->load()) least = &c;
    if (c.load() < c.room() && (!best || c.load() < best->load())) best = &c;
  }
  if (!best && live < connsPerOrigin) {
    auto c = std::make_unique<Conn>();
    c->impl = this;
    c->loop = &l;
    c->target = call->target;
    c->addrs = call->addrs;
    best = c.get();
    l.conns.push_back(std::move(c));
    // Has to come before startConnect, which can fail at once and then fails the calls it finds in
    // waiting.
    best->waiting.push_back(call);
    startConnect(*best);
    return;
  }
  // Every connection is full: nghttp2 holds the stream until the peer allows it.
  if (!best) best = least;
  if (best->state == Conn::Ready) {
    submit(*best, call);
  } else {
    best->waiting.push_back(call);
  }
}

// Tries the addresses in turn until one accepts or begins a connection; finishConnect calls it
// again when an attempt fails later. nextAddr and connectDeadline are kept between these calls, so
// each address gets one try and a single time limit covers them all.
void H2Transport::Impl::startConnect(Conn& c) {
  if (c.connectDeadline == Clock::time_point::max() && opt.connectTimeoutMs > 0)
    c.connectDeadline = Clock::now() + milliseconds(opt.connectTimeoutMs);
  while (c.nextAddr < c.addrs->size()) {
    const Addr& a = (*c.addrs)[c.nextAddr++];
    int fd = socket(a.sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      c.lastConnectErr = Error::sys(errno, "socket").text();
      continue;
    }
    setSockOpts(fd, opt);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&a.sa), a.len) == 0 || errno == EINPROGRESS) {
      c.fd = fd;
      c.state = Conn::Connecting;
      return;
    }
    c.lastConnectErr = Error::sys(errno, "connect").text();
    ::close(fd);
  }
  close(c, c.lastConnectErr.empty() ? "connect: no address" : c.lastConnectErr, false);
}

void H2Transport::Impl::finishConnect(Conn& c) {
  int err = 0;
  socklen_t len = sizeof err;
  // After a non-blocking connect, a writable socket only says that the attempt is over; SO_ERROR
  // tells how it ended.
  if (getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) {
    c.lastConnectErr = Error::sys(err, "connect").text();
    ::close(c.fd);
    c.fd = -1;
    startConnect(c);
    return;
  }
  opened->fetch_add(1);
  // The handshake has a time limit of its own, counted from the TCP connection.
  c.connectDeadline = opt.tlsTimeoutMs > 0 ? Clock::now() + milliseconds(opt.tlsTimeoutMs)
                                           : Clock::time_point::max();
  c.ctx = SSL_CTX_new(TLS_client_method());
  if (!c.ctx) {
    close(c, "TLS: " + sslErrorText(), false);
    return;
  }
  SSL_CTX_set_min_proto_version(c.ctx, TLS1_2_VERSION);
  // Read at each connection, so SSL_CERT_FILE and SSL_CERT_DIR act as they do for the curl path.
  SSL_CTX_set_default_verify_paths(c.ctx);
  // A certificate that does not lead to a trusted root, or does not name the host or address set
  // below, makes the handshake fail.
  SSL_CTX_set_verify(c.ctx, SSL_VERIFY_PEER, nullptr);
  // The wire form of ALPN puts a length byte before each name, 12 bytes in all, so the literal's
  // closing NUL is left out.
  static const unsigned char alpn[] = "\x02h2\x08http/1.1";
  SSL_CTX_set_alpn_protos(c.ctx, alpn, sizeof alpn - 1);
  c.ssl = SSL_new(c.ctx);
  if (!c.ssl) {
    close(c, "TLS: " + sslErrorText(), false);
    return;
  }
  BIO* bio = BIO_new(socketBio());
  if (!bio) {
    close(c, "TLS: " + sslErrorText(), false);
    return;
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(c.fd)));
  SSL_set_bio(c.ssl, bio, bio);
  // Partial writes let flush move outOff forward as soon as some data is taken. The second flag
  // allows a repeated write to pass the same bytes from another address.
  SSL_set_mode(c.ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  X509_VERIFY_PARAM* vp = SSL_get0_param(c.ssl);
  X509_VERIFY_PARAM_set_hostflags(vp, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (c.target.ip) {
    X509_VERIFY_PARAM_set1_ip_asc(vp, c.target.host.c_str());
  } else {
    SSL_set_tlsext_host_name(c.ssl, c.target.host.c_str());
    X509_VERIFY_PARAM_set1_host(vp, c.target.host.c_str(), 0);
  }
  SSL_set_connect_state(c.ssl);
  c.state = Conn::Handshaking;
  handshake(c);
}

// Called once by finishConnect, then each time poll reports the awaited event. hsWantsWrite tells
// run which event that is; polling for the wrong one would stall the handshake until its deadline.
// A failure here closes the connection and does not go on to the next address. The certificate
// result is examined first because it names the cause more exactly than the error queue.
void H2Transport::Impl::handshake(Conn& c) {
  ERR_clear_error();
  int rc = SSL_connect(c.ssl);
  if (rc == 1) {
    tlsUp(c);
    return;
  }
  int e = SSL_get_error(c.ssl, rc);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    c.hsWantsWrite = e == SSL_ERROR_WANT_WRITE;
    return;
  }
  long vr = SSL_get_verify_result(c.ssl);
  if (vr != X509_V_OK) {
    close(c, strf("TLS handshake: certificate verify failed: %s", X509_verify_cert_error_string(vr)),
          false);
  } else {
    close(c, "TLS handshake: " + sslErrorText(), false);
  }
}

void H2Transport::Impl::tlsUp(Conn& c) {
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(c.ssl, &proto, &len);
  if (std::string_view(reinterpret_cast<const char*>(proto), proto ? len : 0) != "h2") {
    {
      std::lock_guard<std::mutex> g(originsMu);
      // The mark stays for the life of the transport, so later sends to this origin return empty
      // without connecting.
      http1Only.insert(c.target.origin);
    }
    // These calls end without an error but with noH2 set. waiting must be emptied before close,
    // which would finish the same calls again as failures.
    for (auto& call : c.waiting) {
      call->noH2 = true;
      call->finish(Error());
    }
    c.waiting.clear();
    close(c, "server does not speak HTTP/2", false);
    return;
  }
  c.connectDeadline = Clock::time_point::max();
  if (nghttp2_session_client_new2(&c.h2, cbs, &c, h2opt) != 0) {
    close(c, "HTTP/2 session could not be made", false);
    return;
  }
  nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                 {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}};
  nghttp2_submit_settings(c.h2, NGHTTP2_FLAG_NONE, iv, sizeof iv / sizeof iv[0]);
  // Stream 0 stands for the connection, whose window SETTINGS cannot change, hence the separate
  // call.
  nghttp2_session_set_local_window_size(c.h2, NGHTTP2_FLAG_NONE, 0, kConnWindow);
  c.state = Conn::Ready;
  c.lastRecv = c.idleSince = Clock::now();
  auto waiting = std::move(c.waiting);
  c.waiting.clear();
  for (auto& call : waiting) submit(c, call);
}

// Builds the header list and queues the stream; nothing reaches the socket before flush. HTTP/2
// wants the pseudo fields first and names in lower case. Fields that dropped names are left out
// silently, while an empty name, a leading colon, or a CR, LF or NUL fails this call alone and
// leaves the connection in use.
void H2Transport::Impl::submit(Conn& c, const std::shared_ptr<Call>& call) {
  const HttpRequest& r = *call->req;
  std::vector<std::pair<std::string, std::string>> f;
  f.reserve(r.headers.fields().size() + 7);
  f.emplace_back(":method", r.method);
  f.emplace_back(":scheme", "https");
  f.emplace_back(":authority", call->target.authority);
  f.emplace_back(":path", call->target.path);
  bool enc = false;
  for (auto& [k, v] : r.headers.fields()) {
    if (dropped(k)) continue;
    if (k.empty() || k.front() == ':' || !fieldOk(k) || !fieldOk(v)) {
      call->finish(call->fail(strf("invalid request header %q", k)));
      return;
    }
    std::string n(k);
    for (char& ch : n) ch = ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch;
    if (n == "accept-encoding") enc = true;
    f.emplace_back(std::move(n), v);
  }
  // A caller that sets accept-encoding keeps its own value; finishStream decodes a gzip answer in
  // either case.
  if (!enc) f.emplace_back("accept-encoding", "gzip");
  size_t bodySize = r.body ? r.body->size() : 0;
  // POST, PUT and PATCH state a length of 0 even without a body, while a GET without one sends no
  // content-length.
  bool withBody = r.body || r.method == "POST" || r.method == "PUT" || r.method == "PATCH";
  if (withBody) f.emplace_back("content-length", std::to_string(bodySize));
  std::vector<nghttp2_nv> nv;
  nv.reserve(f.size());
  // nv points into the strings of f, so f must not change until nghttp2_submit_request has copied
  // them.
  for (auto& [k, v] : f) {
    nv.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()),
                  k.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  auto st = std::make_unique<Stream>();
  st->call = call;
  nghttp2_data_provider prd{};
  prd.source.ptr = st.get();
  prd.read_callback = readBody;
  int32_t id = nghttp2_submit_request(c.h2, nullptr, nv.data(), nv.size(),
                                      bodySize > 0 ? &prd : nullptr, st.get());
  if (id < 0) {
    call->finish(call->fail(strf("HTTP/2: %s", nghttp2_strerror(id))));
    return;
  }
  st->id = id;
  c.streams.emplace(id, std::move(st));
}

// Takes the call off the stream first, so the later close of the stream finds nothing left to
// finish. over is checked even when the stream ended cleanly, because the server may complete it
// before the reset goes out. maxBody applies twice: onData holds the compressed bytes to it and
// gunzip the decoded ones, so a small answer that expands past the bound fails too.
void H2Transport::Impl::finishStream(Conn&, Stream& s, Error e) {
  std::shared_ptr<Call> call = std::move(s.call);
  s.call.reset();
  if (!call) return;
  if (!e && !call->over.empty()) e = call->fail(call->over);
  if (!e) {
    call->resp.httpVersion = 20;
    if (isGzip(call->resp.headers) && !call->resp.body.empty()) {
      auto plain = gunzip(call->resp.body, call->maxBody);
      if (!plain) {
        e = call->fail(strf("answer body: bad gzip data or more than %d bytes", call->maxBody));
      } else {
        call->resp.body = std::move(*plain);
      }
    }
  }
  call->finish(std::move(e));
}

void H2Transport::Impl::streamClosed(Conn& c, Stream& s, uint32_t code) {
  // Copied because the erase below destroys s, and with it s.id.
  int32_t id = s.id;
  if (s.call) {
    std::shared_ptr<Call> call = s.call;
    if (code == NGHTTP2_NO_ERROR && call->headersDone) {
      finishStream(c, s, Error());
    } else if (code == NGHTTP2_REFUSED_STREAM && !call->headersDone) {
      // Refused, or above a GOAWAY's last stream: the peer never processed it.
      s.call.reset();
      requeue(*c.loop, call, "stream refused by the server");
    } else if (code == NGHTTP2_NO_ERROR) {
      finishStream(c, s, call->fail("stream ended before the answer headers"));
    } else if (!call->over.empty()) {
      finishStream(c, s, call->fail(call->over));
    } else {
      finishStream(c, s, call->fail(strf("stream reset (%s)", nghttp2_http2_strerror(code))));
    }
  }
  c.streams.erase(id);
  if (c.streams.empty()) c.idleSince = Clock::now();
}

// The call goes to the retry list and not straight to dispatch, because this runs inside nghttp2
// callbacks and while close walks its streams. A call may be sent again 32 times; the 33rd attempt
// to requeue fails it. started is kept, so the time limits span all tries.
void H2Transport::Impl::requeue(IoLoop& l, const std::shared_ptr<Call>& call, const std::string& why) {
  if (++call->requeues > kMaxRequeues) {
    call->finish(call->fail(why));
    return;
  }
  call->resp = HttpResponse();
  call->headersDone = false;
  l.retry.push_back(call);
}

// Does nothing on a connection already closed. Calls in waiting fail whatever requeueUnsent says;
// it matters only for streams whose headers were not handed out. The session is deleted before the
// streams it points to, and the socket is closed after the TLS object that uses it. The Conn
// itself stays allocated, since callers up the stack still hold it.
void H2Transport::Impl::close(Conn& c, const std::string& why, bool requeueUnsent) {
  if (c.state == Conn::Closed) return;
  c.closing = true;
  for (auto& call : c.waiting) call->finish(call->fail(why));
  c.waiting.clear();
  for (auto& [id, st] : c.streams) {
    if (!st->call) continue;
    if (requeueUnsent && !st->sent) {
      requeue(*c.loop, st->call, why);
    } else {
      st->call->finish(st->call->fail(why));
    }
    st->call.reset();
  }
  if (c.h2) nghttp2_session_del(c.h2);
  c.h2 = nullptr;
  c.streams.clear();
  if (c.ssl) SSL_free(c.ssl);
  c.ssl = nullptr;
  if (c.ctx) SSL_CTX_free(c.ctx);
  c.ctx = nullptr;
  if (c.fd >= 0) ::close(c.fd);
  c.fd = -1;
  c.state = Conn::Closed;
}

void H2Transport::Impl::readFrom(Conn& c) {
  uint8_t buf[65536];
  // Reads until TLS has nothing more to give: OpenSSL can hold decrypted bytes that poll on the
  // socket would not report.
  for (;;) {
    // The error queue belongs to the thread and SSL_get_error consults it, so an entry left by
    // another connection would be blamed on this one.
    ERR_clear_error();
    int n = SSL_read(c.ssl, buf, sizeof buf);
    if (n > 0) {
      // Any frame (even part of one) shows the peer alive: the silence clock starts again.
      c.lastRecv = Clock::now();
      ssize_t rv = nghttp2_session_mem_recv(c.h2, buf, static_cast<size_t>(n));
      if (rv < 0) {
        close(c, strf("HTTP/2: %s", nghttp2_strerror(static_cast<int>(rv))), false);
        return;
      }
      continue;
    }
    int e = SSL_get_error(c.ssl, n);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
    unsigned long top = ERR_peek_error();
    // Three forms of an ended connection: a proper TLS close, a socket failure with no TLS error
    // queued, and OpenSSL's own error for an end without the TLS close message.
    bool eof = e == SSL_ERROR_ZERO_RETURN || (e == SSL_ERROR_SYSCALL && top == 0) ||
               (e == SSL_ERROR_SSL && ERR_GET_REASON(top) == SSL_R_UNEXPECTED_EOF_WHILE_READING);
    std::string why = eof ? "connection closed by the server" : "TLS read: " + sslErrorText();
    if (c.goawayRecv && c.goawayRecvCode != NGHTTP2_NO_ERROR)
      why += strf(" (GOAWAY %s)", nghttp2_http2_strerror(c.goawayRecvCode));
    close(c, why, true);
    return;
  }
}

// Alternates between collecting frames and writing them. out is refilled only after all of it was
// written, because TLS expects a repeated write to offer the same bytes again. kWriteChunk is a
// mark, not a hard limit: with 60 KiB collected, a further 16 KiB frame is still added and makes
// 76 KiB. wantsWrite makes run poll for writability when the socket is full.
void H2Transport::Impl::flush(Conn& c) {
  if (c.state != Conn::Ready) return;
  c.wantsWrite = false;
  for (;;) {
    if (c.outOff == c.out.size()) {
      c.out.clear();
      c.outOff = 0;
      while (c.out.size() < kWriteChunk) {
        const uint8_t* d = nullptr;
        ssize_t n = nghttp2_session_mem_send(c.h2, &d);
        if (n < 0) {
          close(c, strf("HTTP/2: %s", nghttp2_strerror(static_cast<int>(n))), false);
          return;
        }
        if (n == 0) break;
        c.out.append(reinterpret_cast<const char*>(d), static_cast<size_t>(n));
      }
      if (c.out.empty()) break;
    }
    ERR_clear_error();
    int w = SSL_write(c.ssl, c.out.data() + c.outOff, static_cast<int>(c.out.size() - c.outOff));
    if (w > 0) {
      c.outOff += static_cast<size_t>(w);
      continue;
    }
    int e = SSL_get_error(c.ssl, w);
    if (e == SSL_ERROR_WANT_WRITE) {
      c.wantsWrite = true;
      return;
    }
    if (e == SSL_ERROR_WANT_READ) return;
    close(c, "TLS write: " + sslErrorText(), true);
    return;
  }
  // nghttp2 wants neither direction once the session is over, for example when a GOAWAY was
  // exchanged and no stream is left. The GOAWAY codes noted by the frame callbacks supply the
  // reason.
  if (!nghttp2_session_want_read(c.h2) && !nghttp2_session_want_write(c.h2)) {
    std::string why = "HTTP/2 connection ended";
    if (c.goawaySent && c.goawaySentCode != NGHTTP2_NO_ERROR) {
      why = strf("HTTP/2 protocol error from the server (%s)", nghttp2_http2_strerror(c.goawaySentCode));
    } else if (c.goawayRecv) {
      why = strf("server ended the connection (GOAWAY %s)", nghttp2_http2_strerror(c.goawayRecvCode));
    }
    close(c, why, true);
  }
}

void H2Transport::Impl::housekeep(IoLoop& l, Clock::time_point now, bool deadlines) {
  auto headerLimit = milliseconds(opt.headerTimeoutMs);
  auto totalLimit = milliseconds(opt.totalTimeoutMs);
  // Both limits count from started, which send sets before the host lookup, so the lookup and the
  // connection setup use them up as well. The header limit ends with the final answer's headers,
  // while the total limit runs on through the body.
  auto late = [&](Call& call) -> Error {
    if (opt.headerTimeoutMs > 0 && !call.headersDone && now - call.started > headerLimit)
      return call.fail(strf("timeout awaiting answer headers (%v)", headerLimit));
    if (opt.totalTimeoutMs > 0 && now - call.started > totalLimit)
      return call.fail(strf("timeout: exchange not done within %v", totalLimit));
    return Error();
  };
  size_t idle = 0;
  for (auto& cp : l.conns) {
    Conn& c = *cp;
    if (c.state == Conn::Closed) continue;
    if (deadlines) {
      std::erase_if(c.waiting, [&](const std::shared_ptr<Call>& call) {
        Error e = late(*call);
        if (!e) return false;
        call->finish(std::move(e));
        return true;
      });
      for (auto& [id, st] : c.streams) {
        if (!st->call) continue;
        if (Error e = late(*st->call)) {
          // The caller is released now, but the stream stays in the map without a call, and still
          // counts as load, until nghttp2 has sent the reset and closes it. The map therefore does
          // not change during this walk.
          finishStream(c, *st, std::move(e));
          nghttp2_submit_rst_stream(c.h2, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        }
      }
    }
    if (c.state != Conn::Ready) {
      if (now >= c.connectDeadline) {
        close(c, c.state == Conn::Handshaking
                     ? strf("TLS handshake timeout (%v)", milliseconds(opt.tlsTimeoutMs))
                     : strf("connect timeout (%v)", milliseconds(opt.connectTimeoutMs)),
              false);
      }
      continue;
    }
    if (opt.pingIntervalMs > 0) {
      if (c.pingOut && opt.pingTimeoutMs > 0 && now - c.pingSent >= milliseconds(opt.pingTimeoutMs)) {
        close(c, strf("HTTP/2 health ping unanswered for %v; connection closed",
                      milliseconds(opt.pingTimeoutMs)), true);
        continue;
      }
      // Sent only after silence: with an interval of 30 s and a timeout of 15 s, a dead peer is
      // noticed about 45 s after its last byte.
      if (!c.pingOut && now - c.lastRecv >= milliseconds(opt.pingIntervalMs)) {
        nghttp2_submit_ping(c.h2, NGHTTP2_FLAG_NONE, nullptr);
        c.pingOut = true;
        c.pingSent = now;
      }
    }
    if (c.streams.empty()) {
      if (c.draining || now - c.idleSince >= std::chrono::seconds(opt.idleSeconds)) {
        close(c, "idle", false);
        continue;
      }
      idle++;
    }
  }
  // Too many idle connections: the ones idle longest go first.
  while (opt.maxIdle >= 0 && idle > static_cast<size_t>(opt.maxIdle)) {
    Conn* oldest = nullptr;
    for (auto& cp : l.conns) {
      if (cp->state == Conn::Ready && cp->streams.empty() &&
          (!oldest || cp->idleSince < oldest->idleSince))
        oldest = cp.get();
    }
    if (!oldest) break;
    close(*oldest, "idle", false);
    idle--;
  }
}

// Each turn takes over new calls, dispatches them and the retries, checks time limits, flushes,
// sweeps closed connections and then polls. flush has to follow dispatch and housekeep because
// these only queue frames. Frames queued while events are handled at the end of a turn go out in
// the next one, before the thread sleeps again.
void H2Transport::Impl::run(IoLoop& l) {
  auto lastDeadlines = Clock::now();
  std::vector<pollfd> pfds;
  std::vector<Conn*> polled;
  for (;;) {
    std::deque<std::shared_ptr<Call>> todo;
    bool stopping;
    {
      std::lock_guard<std::mutex> g(l.mu);
      todo.swap(l.pending);
      // Read under the same lock as the swap. send refuses calls once stop is set, so none can
      // enter pending after this last turn has emptied it.
      stopping = l.stop;
    }
    if (stopping) {
      for (auto& call : todo) call->finish(Error::msg("http client closed"));
      for (auto& call : l.retry) call->finish(Error::msg("http client closed"));
      l.retry.clear();
      for (auto& c : l.conns) {
        // Fail the calls with the plain text callers expect, not prefixed by the URL.
        c->closing = true;
        for (auto& call : c->waiting) call->finish(Error::msg("http client closed"));
        c->waiting.clear();
        for (auto& [id, st] : c->streams) {
          if (st->call) st->call->finish(Error::msg("http client closed"));
          st->call.reset();
        }
        close(*c, "http client closed", false);
      }
      l.conns.clear();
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
    for (auto& c : l.conns) flush(*c);
    if (!l.retry.empty()) continue;  // a connection failed while writing: send those again
    // Conns are deleted only here, where no function further up still uses one; polled, which
    // holds plain pointers to them, is filled again below.
    std::erase_if(l.conns, [](const std::unique_ptr<Conn>& c) { return c->state == Conn::Closed; });

    // Sleep until I/O, a wakeup, or the next thing due.
    pfds.clear();
    polled.clear();
    pfds.push_back({l.efd, POLLIN, 0});
    auto due = Clock::time_point::max();
    bool streams = false;
    for (auto& cp : l.conns) {
      Conn& c = *cp;
      short ev = 0;
      switch (c.state) {
        case Conn::Connecting: ev = POLLOUT; break;
        case Conn::Handshaking: ev = c.hsWantsWrite ? POLLOUT : POLLIN; break;
        case Conn::Ready: ev = POLLIN | (c.wantsWrite ? POLLOUT : 0); break;
        case Conn::Closed: continue;
      }
      pfds.push_back({c.fd, ev, 0});
      polled.push_back(&c);
      due = std::min(due, c.connectDeadline);
      if (!c.waiting.empty() || !c.streams.empty()) streams = true;
      if (c.state == Conn::Ready) {
        if (opt.pingIntervalMs > 0 && !c.pingOut) {
          due = std::min(due, c.lastRecv + milliseconds(opt.pingIntervalMs));
        } else if (opt.pingIntervalMs > 0 && opt.pingTimeoutMs > 0) {
          due = std::min(due, c.pingSent + milliseconds(opt.pingTimeoutMs));
        }
        if (c.streams.empty()) due = std::min(due, c.idleSince + std::chrono::seconds(opt.idleSeconds));
      }
    }
    if (streams) due = std::min(due, lastDeadlines + kDeadlineTick);
    int timeout = -1;
    if (due != Clock::time_point::max()) {
      // The extra millisecond rounds up: with 12.4 ms left, poll waits 13 and does not wake just
      // too early and spin.
      auto ms = std::chrono::duration_cast<milliseconds>(due - Clock::now()).count() + 1;
      timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, 1000));
    }
    {
      std::lock_guard<std::mutex> g(l.mu);
      // The check and the setting of polling share one lock. A sender has either queued its call
      // before, and the loop skips poll, or it sees polling and writes to efd. Otherwise a call
      // could lie in pending until the timeout.
      if (!l.pending.empty() || l.stop) continue;
      l.polling = true;
    }
    int n = poll(pfds.data(), pfds.size(), timeout);
    {
      std::lock_guard<std::mutex> g(l.mu);
      l.polling = false;
    }
    if (n <= 0) continue;
    if (pfds[0].revents) {
      uint64_t v;
      (void)!read(l.efd, &v, sizeof v);
    }
    // Slot 0 of pfds is the eventfd, so polled[i] belongs to pfds[i + 1].
    for (size_t i = 0; i < polled.size(); i++) {
      short re = pfds[i + 1].revents;
      if (!re) continue;
      Conn& c = *polled[i];
      switch (c.state) {
        case Conn::Connecting: finishConnect(c); break;
        case Conn::Handshaking: handshake(c); break;
        case Conn::Ready:
          // Errors and hang-ups are read as well, so that SSL_read meets the failure and the
          // connection is closed with its cause.
          if (re & (POLLIN | POLLERR | POLLHUP)) readFrom(c);
          break;
        case Conn::Closed: break;
      }
    }
  }
}

H2Transport::H2Transport(const HttpOptions& opt, std::atomic<int64_t>* opened)
    : impl_(std::make_unique<Impl>(opt, opened)) {}

H2Transport::~H2Transport() = default;

// Blocks until a loop has finished the call. An empty result comes either from an origin already
// marked or from this call's own handshake; in both cases the request was not submitted on that
// connection, so the caller can send it another way.
std::optional<Result<HttpResponse>> H2Transport::send(const HttpRequest& req) {
  auto t = parseTarget(req.url);
  if (!t) return Result<HttpResponse>(Error::msg(strf("%s %s: %s", req.method, req.url, t.err().text())));
  if (impl_->isHttp1Only(t->origin)) return std::nullopt;
  auto call = std::make_shared<Call>();
  call->req = &req;
  call->maxBody = req.maxBody ? req.maxBody : impl_->opt.maxBody;
  call->maxHeaders = impl_->opt.maxHeaders;
  call->started = Clock::now();
  auto addrs = impl_->resolve(*t);
  if (!addrs) return Result<HttpResponse>(call->fail(addrs.err().text()));
  call->target = std::move(*t);
  call->addrs = std::move(*addrs);
  // Loops are used in turn and do not share connections, so one origin can have connections on
  // several threads.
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
  {
    std::unique_lock<std::mutex> g(call->mu);
    call->cv.wait(g, [&] { return call->finished; });
  }
  if (call->noH2) return std::nullopt;
  if (call->err) return Result<HttpResponse>(call->err);
  return Result<HttpResponse>(std::move(call->resp));
}

}  // namespace lv
