#include "drive/http_client.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "base/buffer_pool.h"
#include "base/log.h"
#include "drive/h2_transport.h"

namespace lv {

namespace {

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The result points into the caller's bytes, so it has to be copied before they go away. CR and LF
// are cut only at the back, where a header line carries them.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

void globalInit() {
  // curl_global_init has to come before other libcurl use. Clients constructed at the same time
  // wait here for the one call.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::string HttpHeaders::get(std::string_view name) const {
  for (auto& [k, v] : fields_) {
    if (sameName(k, name)) return v;
  }
  return "";
}

bool HttpHeaders::has(std::string_view name) const {
  for (auto& f : fields_) {
    if (sameName(f.first, name)) return true;
  }
  return false;
}

void HttpHeaders::set(std::string_view name, std::string value) {
  // The old fields go first and the new one is appended, so a replaced field moves to the end of
  // the order.
  std::erase_if(fields_, [&](auto& f) { return sameName(f.first, name); });
  fields_.emplace_back(std::string(name), std::move(value));
}

void HttpHeaders::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

HttpOptions HttpOptions::normal() {
  HttpOptions o;
  o.ioThreads = 4;
  return o;
}

HttpOptions HttpOptions::bulk() {
  HttpOptions o;
  o.http2 = false;
  // One thread receiving every piece saturates near 3 GB/s, in the kernel's copies and the
  // faults of fresh answer buffers: the pieces read ahead arrive side by side.
  o.ioThreads = 4;
  o.maxIdle = 24;
  o.maxPerHost = 24;
  o.answers = &answerBuffers();
  o.connectTimeoutMs = 0;
  o.tlsTimeoutMs = 0;
  o.headerTimeoutMs = 0;
  o.totalTimeoutMs = 300000;
  o.pingIntervalMs = 0;
  o.pingTimeoutMs = 0;
  return o;
}

struct HttpClient::Transfer {
  const HttpRequest* req = nullptr;  // the caller waits in send(), so it outlives the transfer
  CURL* easy = nullptr;
  curl_slist* hdrs = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {0};
  HttpResponse resp;
  bool headersDone = false;
  std::chrono::steady_clock::time_point started;
  Error err;
  size_t maxBody = 0, maxHeaders = 0, headerBytes = 0;
  bufferPool* pool = nullptr;  // where the body buffer comes from; null: a fresh one
  std::string over;  // why the answer was cut off: it passed one of its bounds
  // Body bytes that came once resp.body could not grow in place while its caller reads it;
  // joined to it when the transfer is over.
  std::string spill;

  std::mutex mu;  // guards finished, shown, shownAt
  std::condition_variable cv;
  bool finished = false;
  size_t shown = 0;                // body bytes the caller may read (req->onBody) ...
  const char* shownAt = nullptr;   // ... there; resp.body never moves once some are shown

  void finish(Error e) {
    // err is stored before finished is set, so the lock publishes it together with resp. Error
    // texts that use req must be built before this call, since the sender may return and destroy
    // the request right after it.
    err = std::move(e);
    std::lock_guard<std::mutex> g(mu);
    finished = true;
    cv.notify_all();
  }
};

namespace {

// Room reserved up front for an answer of announced length: a piece grown by doubling is
// copied twice over on the I/O thread that all transfers share. A larger announcement is not
// believed beyond this.
constexpr curl_off_t kReserveMax = 64 << 20;

// The caller of a watched transfer is woken at the first bytes, then once this much more of
// the body is there: often enough to overlap with the transfer, seldom enough that wake-ups
// stay cheap.
constexpr size_t kShowStep = 64 << 10;

size_t onBody(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<HttpClient::Transfer*>(ud);
  std::string& body = t->resp.body;
  const size_t k = size * n;
  if (body.size() + t->spill.size() + k > t->maxBody) {
    t->over = strf("answer body larger than %d bytes", t->maxBody);
    return 0;  // libcurl ends the transfer
  }
  if (body.empty()) {
    curl_off_t len = -1;
    if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK &&
        len > 0) {
      const size_t want = static_cast<size_t>(std::min(len, kReserveMax));
      if (t->pool && want >= t->pool->minBytes_) {
        body = t->pool->take(want);
      } else {
        body.reserve(want);
      }
    }
  }
  // Once the caller reads the body, it must not move: what does not fit waits aside.
  if (!t->spill.empty() || (t->shownAt && body.size() + k > body.capacity())) {
    t->spill.append(p, k);
    return k;
  }
  body.append(p, k);
  if (t->req->onBody && t->resp.status == 200) {
    std::lock_guard<std::mutex> g(t->mu);
    if (t->shown == 0 || body.size() - t->shown >= kShowStep) {
      t->shown = body.size();
      t->shownAt = body.data();
      t->cv.notify_all();
    }
  }
  return k;
}

size_t onHeader(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<HttpClient::Transfer*>(ud);
  std::string_view line(p, size * n);
  // libcurl passes one complete header line per call. The sum is not reset when a new answer
  // begins, so interim answers count towards the same bound.
  t->headerBytes += line.size();
  if (t->headerBytes > t->maxHeaders) {
    t->over = strf("answer headers larger than %d bytes", t->maxHeaders);
    return 0;
  }
  if (line.starts_with("HTTP/")) {
    // A new answer begins (an interim 1xx answer may come first): forget the earlier fields.
    t->resp.headers.clear();
    auto sp = line.find(' ');
    // In "HTTP/1.1 200 OK" the first space is at index 8, and the three characters after it give
    // 200. A line without a space gives 0.
    t->resp.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  if (trim(line).empty()) {
    // The blank line after a 1xx answer does not count, so the header time limit keeps running
    // until the final answer. headersDone keeps a later blank line from moving headersAt.
    if (t->resp.status >= 200 && !t->headersDone) {
      t->headersDone = true;
      t->resp.headersAt = std::chrono::steady_clock::now();
    }
    return size * n;
  }
  // Only the first colon splits, so a value such as a URL keeps its own colons. A line without a
  // colon is dropped.
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->resp.headers.add(std::string(trim(line.substr(0, colon))),
                        std::string(trim(line.substr(colon + 1))));
  }
  return size * n;
}

// SSL_CERT_FILE and SSL_CERT_DIR replace the built-in trust locations, as they do for OpenSSL.
void setTrust(CURL* e) {
  if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) curl_easy_setopt(e, CURLOPT_CAINFO, f);
  if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) curl_easy_setopt(e, CURLOPT_CAPATH, d);
}

}  // namespace

HttpClient::HttpClient(HttpOptions opt) : opt_(opt) {
  globalInit();
  int n = opt_.ioThreads < 1 ? 1 : opt_.ioThreads;
  // The connection limit is split so the client as a whole keeps to it. The idle limit is not:
  // a thread that keeps fewer idle connections than it has requests in flight closes and opens
  // HTTP/1.1 connections all the time, and requests in flight are bounded by the caller anyway.
  long idle = opt_.maxIdle;
  // With 4 threads, a limit of 24 gives each 6, and a limit of 3 gives each 1 rather than 0, which
  // libcurl would take as unlimited.
  long perHost = opt_.maxPerHost > 0 ? std::max(1L, opt_.maxPerHost / n) : 0;
  for (int i = 0; i < n; i++) {
    auto l = std::make_unique<ioLoop>();
    CURLM* m = curl_multi_init();
    if (!m) fatalf("http client: curl_multi_init failed");
    curl_multi_setopt(m, CURLMOPT_PIPELINING, opt_.http2 ? CURLPIPE_MULTIPLEX : CURLPIPE_NOTHING);
    curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, idle);
    if (perHost > 0) curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, perHost);
    l->multi = m;
    loops_.push_back(std::move(l));
  }
  for (auto& l : loops_) {
    ioLoop* lp = l.get();
    lp->thread = std::thread([this, lp] { run(*lp); });
  }
  if (opt_.http2) h2_ = std::make_unique<H2Transport>(opt_, &opened_);
}

HttpClient::~HttpClient() {
  // Goes first, while opened_, which it counts into, still exists.
  h2_.reset();
  for (auto& l : loops_) {
    {
      std::lock_guard<std::mutex> g(l->mu);
      l->stop = true;
    }
    // All loops are told to stop before the first join, so they wind down side by side. The wakeup
    // ends a poll that could otherwise last up to a second.
    curl_multi_wakeup(static_cast<CURLM*>(l->multi));
  }
  for (auto& l : loops_) {
    l->thread.join();
    // Only after the join: by then run() has removed and freed its easy handles, which must happen
    // before the multi handle is freed.
    curl_multi_cleanup(static_cast<CURLM*>(l->multi));
  }
}

Error silenceError(std::string text) {
  return Error::detail(std::make_shared<answerSilence>(std::move(text)));
}

Result<HttpResponse> HttpClient::send(const HttpRequest& req) {
  if (h2_ && req.url.size() >= 8 && strncasecmp(req.url.data(), "https://", 8) == 0) {
    // Nothing back: the server does not speak HTTP/2, so the request goes the HTTP/1.1 way.
    if (auto r = h2_->send(req)) {
      if (*r && (*r)->status == 200 && req.onBody) req.onBody(0, (*r)->body);
      return std::move(*r);
    }
  }
  auto t = std::make_shared<Transfer>();
  t->req = &req;
  ioLoop& l = *loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()];
  bool wake;
  {
    std::lock_guard<std::mutex> g(l.mu);
    if (l.stop) return Error::msg("http client closed");
    l.pending.push_back(t);
    wake = l.polling;
    l.polling = false;  // one wakeup is enough until the loop polls again
  }
  if (wake) curl_multi_wakeup(static_cast<CURLM*>(l.multi));
  std::unique_lock<std::mutex> g(t->mu);
  size_t seen = 0;
  for (;;) {
    t->cv.wait(g, [&] { return t->finished || t->shown > seen; });
    if (t->finished) break;
    const char* at = t->shownAt;
    const size_t upto = t->shown;
    g.unlock();
    req.onBody(seen, std::string_view(at + seen, upto - seen));
    seen = upto;
    g.lock();
  }
  g.unlock();
  // The I/O thread is done with t.
  if (t->err) return t->err;
  HttpResponse& resp = t->resp;
  resp.body += t->spill;
  if (req.onBody && resp.status == 200 && resp.body.size() > seen) {
    req.onBody(seen, std::string_view(resp.body).substr(seen));
  }
  return std::move(resp);
}

void HttpClient::run(ioLoop& l) {
  auto* m = static_cast<CURLM*>(l.multi);
  std::vector<CURL*> spare;  // finished easy handles, reset and reused
  std::map<CURL*, std::shared_ptr<Transfer>> active;

  auto start = [&](const std::shared_ptr<Transfer>& t) {
    CURL* e;
    if (!spare.empty()) {
      e = spare.back();
      spare.pop_back();
      curl_easy_reset(e);
    } else {
      e = curl_easy_init();
    }
    if (!e) {
      t->finish(Error::msg("http client: curl_easy_init failed"));
      return;
    }
    const HttpRequest& r = *t->req;
    t->easy = e;
    t->maxBody = bodyLimit(r);
    t->maxHeaders = opt_.maxHeaders;
    t->pool = opt_.answers;
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    // A declared length over the bound is refused before any byte of it is read.
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t->maxBody));
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                     opt_.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    if (opt_.http2) curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, opt_.idleSeconds);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, opt_.connectTimeoutMs);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, opt_.totalTimeoutMs);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, opt_.keepAliveSeconds);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, opt_.keepAliveSeconds);
    setTrust(e);

    if (r.method == "GET" && !r.body) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      // Never a null pointer: libcurl would read the body from a callback instead.
      std::string_view b = r.body ? *r.body : std::string_view();
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, b.empty() ? "" : b.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
      if (r.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    curl_slist* h = nullptr;
    for (auto& [k, v] : r.headers.fields()) {
      h = curl_slist_append(h, (k + ": " + v).c_str());
    }
    // No form type for raw bodies, and no 100-continue round trip before large ones.
    if (!r.headers.has("Content-Type")) h = curl_slist_append(h, "Content-Type:");
    h = curl_slist_append(h, "Expect:");
    t->hdrs = h;
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, h);
    t->started = std::chrono::steady_clock::now();
    CURLMcode mc = curl_multi_add_handle(m, e);
    if (mc != CURLM_OK) {
      curl_slist_free_all(h);
      t->hdrs = nullptr;
      spare.push_back(e);
      t->finish(Error::msg(strf("%s %s: %s", r.method, r.url, curl_multi_strerror(mc))));
      return;
    }
    active[e] = t;
  };

  auto end = [&](CURL* e, Error err) {
    auto it = active.find(e);
    if (it == active.end()) return;
    std::shared_ptr<Transfer> t = it->second;
    active.erase(it);
    curl_multi_remove_handle(m, e);
    curl_slist_free_all(t->hdrs);
    t->hdrs = nullptr;
    if (!err) {
      long code = 0;
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
      t->resp.status = static_cast<int>(code);
      long ver = 0;
      curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &ver);
      t->resp.httpVersion = ver == CURL_HTTP_VERSION_2_0 ? 20 : ver == CURL_HTTP_VERSION_1_0 ? 10 : 11;
      if (!t->headersDone) t->resp.headersAt = std::chrono::steady_clock::now();
    }
    long made = 0;
    curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &made);
    opened_ += made;
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
    spare.push_back(e);
    t->finish(std::move(err));
  };

  auto transportError = [](Transfer& t, CURLcode rc) {
    std::string detail = t.errbuf[0] ? std::string(t.errbuf) : curl_easy_strerror(rc);
    if (!t.over.empty()) {
      detail = t.over;
    } else if (rc == CURLE_FILESIZE_EXCEEDED) {
      detail = strf("answer body larger than %d bytes", t.maxBody);
    } else if (rc == CURLE_OUT_OF_MEMORY && !t.headersDone) {
      // libcurl's own limit on one header line ends the exchange this way.
      detail = "answer header too large (" + detail + ")";
    }
    return Error::msg(strf("%s %s: %s", t.req->method, t.req->url, detail));
  };

  auto lastDeadlineCheck = std::chrono::steady_clock::now();
  for (;;) {
    std::deque<std::shared_ptr<Transfer>> todo;
    bool stopping;
    {
      std::lock_guard<std::mutex> g(l.mu);
      todo.swap(l.pending);
      stopping = l.stop;
    }
    if (stopping) {
      for (auto& t : todo) t->finish(Error::msg("http client closed"));
      while (!active.empty()) end(active.begin()->first, Error::msg("http client closed"));
      break;
    }
    for (auto& t : todo) start(t);

    int running = 0;
    curl_multi_perform(m, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* e = msg->easy_handle;
      CURLcode rc = msg->data.result;
      auto it = active.find(e);
      if (it == active.end()) continue;
      end(e, rc == CURLE_OK ? Error() : transportError(*it->second, rc));
    }

    auto now = std::chrono::steady_clock::now();
    if (opt_.headerTimeoutMs > 0 && now - lastDeadlineCheck >= std::chrono::milliseconds(100)) {
      lastDeadlineCheck = now;
      auto limit = std::chrono::milliseconds(opt_.headerTimeoutMs);
      std::vector<CURL*> late;
      for (auto& [e, t] : active) {
        if (!t->headersDone && now - t->started > limit) late.push_back(e);
      }
      for (CURL* e : late) {
        Transfer& t = *active[e];
        end(e, silenceError(strf("%s %s: timeout awaiting answer headers (%v)", t.req->method,
                                 t.req->url, limit)));
      }
    }
    {
      std::lock_guard<std::mutex> g(l.mu);
      if (!l.pending.empty() || l.stop) continue;
      l.polling = true;
    }
    int timeout = active.empty() ? 1000 : 100;
    curl_multi_poll(m, nullptr, 0, timeout, nullptr);
    std::lock_guard<std::mutex> g(l.mu);
    l.polling = false;
  }
  for (CURL* e : spare) curl_easy_cleanup(e);
}

}  // namespace lv
