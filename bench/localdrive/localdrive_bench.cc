// Throughput of the local drive service on loopback: "stat" and "list" requests per second and
// chunk GET and PUT MB/s, each with the same parallelism, next to libcurl reading the same chunk
// files straight from disk (file://) and nginx serving them statically (sendfile, as many worker
// processes as the service has threads) in the same run: a client's cold read should be
// bounded by the client, not by this service.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/rand.h"
#include "tests/testing/localdrive_fixture.h"

namespace {

using lv::testing::LocalDrive;
using json = nlohmann::json;

constexpr int kParallel = 16;
constexpr int kServiceThreads = 4;  // the service's default

size_t sink(char*, size_t sz, size_t n, void* ud) {
  *static_cast<size_t*>(ud) += sz * n;
  return sz * n;
}

struct Run {
  double secs = 0;
  size_t bytes = 0;
  int requests = 0;
  int failures = 0;
};

// Runs `total` requests, `parallel` at a time, over kept-alive connections. url(i) names the
// i-th request; a non-empty body makes it a PUT.
Run drive(int total, int parallel, const std::function<std::string(int)>& url,
          const std::string& key, const std::function<const std::string*(int)>& body = {}) {
  CURLM* m = curl_multi_init();
  curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(parallel));
  std::vector<CURL*> easy(parallel);
  std::vector<size_t> got(parallel, 0);
  curl_slist* hdr = curl_slist_append(nullptr, ("x-key: " + key).c_str());
  hdr = curl_slist_append(hdr, "Expect:");
  // As the mount asks for pieces (with "gz"); the stream is counted as it comes.
  hdr = curl_slist_append(hdr, "Accept-Encoding: gzip");
  int next = 0, done = 0;
  Run r;
  auto start = [&](int slot) {
    CURL* e = easy[slot];
    curl_easy_setopt(e, CURLOPT_URL, url(next).c_str());
    const std::string* b = body ? body(next) : nullptr;
    if (b) {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PUT");
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, b->data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b->size()));
      r.bytes += b->size();
    }
    curl_easy_setopt(e, CURLOPT_PRIVATE, reinterpret_cast<void*>(static_cast<intptr_t>(slot)));
    curl_multi_add_handle(m, e);
    next++;
  };
  for (int i = 0; i < parallel; i++) {
    easy[i] = curl_easy_init();
    curl_easy_setopt(easy[i], CURLOPT_HTTPHEADER, hdr);
    curl_easy_setopt(easy[i], CURLOPT_WRITEFUNCTION, sink);
    curl_easy_setopt(easy[i], CURLOPT_WRITEDATA, &got[i]);
    curl_easy_setopt(easy[i], CURLOPT_NOPROXY, "*");
  }
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < parallel && next < total; i++) start(i);
  while (done < total) {
    int running = 0;
    curl_multi_perform(m, &running);
    int q = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &q)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* e = msg->easy_handle;
      long code = 0;
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
      if (msg->data.result != CURLE_OK || (code != 200 && code != 0)) r.failures++;
      char* p = nullptr;
      curl_easy_getinfo(e, CURLINFO_PRIVATE, &p);
      int slot = static_cast<int>(reinterpret_cast<intptr_t>(p));
      curl_multi_remove_handle(m, e);
      done++;
      if (next < total) start(slot);
    }
    if (done < total) curl_multi_poll(m, nullptr, 0, 100, nullptr);
  }
  r.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.requests = total;
  if (!body) {
    for (size_t g : got) r.bytes += g;
  }
  for (CURL* e : easy) curl_easy_cleanup(e);
  curl_slist_free_all(hdr);
  curl_multi_cleanup(m);
  return r;
}

std::string q(const std::string& s) { return LocalDrive::escape(s); }

extern "C" char** environ;

// nginx serving a directory over plain HTTP/1.1 with sendfile, in the foreground, until
// destroyed.
class StaticNginx {
 public:
  StaticNginx(const std::string& root, int workers) {
    char tmpl[] = "/tmp/lv-bench-nginx-XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    port_ = freePort();
    // The chunk files are the service's (mode 0700): nginx's workers read them as its user.
    std::ofstream(dir_ + "/nginx.conf") << "daemon off;\n"
        << (geteuid() == 0 ? "user root;\n" : "") << "worker_processes " << workers
        << ";\npid " << dir_ << "/nginx.pid;\nerror_log " << dir_ << "/error.log warn;\n"
        << "events { worker_connections 1024; }\nhttp {\n  access_log off;\n"
        << "  client_body_temp_path " << dir_ << "/body;\n  proxy_temp_path " << dir_
        << "/proxy;\n  fastcgi_temp_path " << dir_ << "/fcgi;\n  uwsgi_temp_path " << dir_
        << "/uwsgi;\n  scgi_temp_path " << dir_ << "/scgi;\n  sendfile on;\n  tcp_nopush on;\n"
        << "  keepalive_requests 1000000;\n  server {\n    listen 127.0.0.1:" << port_
        << ";\n    root " << root << ";\n  }\n}\n";
    std::vector<std::string> args = {"nginx", "-e", dir_ + "/error.log", "-p", dir_, "-c",
                                     dir_ + "/nginx.conf"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "nginx", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    for (int i = 0; pid_ > 0 && i < 200 && !answers(); i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ~StaticNginx() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  bool ok() const { return pid_ > 0 && answers(); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  static int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t sl = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &sl);
    close(fd);
    return ntohs(sa.sin_port);
  }
  bool answers() const {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port_));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
  }
  std::string dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  lv::testing::LocalDriveOptions o;
  o.keys = {"bench-key"};
  o.admin = false;
  LocalDrive ld(o);
  if (lv::Error e = ld.start()) {
    fprintf(stderr, "%s\n", e.text().c_str());
    return 1;
  }
  // A directory of 100 small files for "list", one file for "stat".
  json items = json::array({{{"op", "mkdir"}, {"path", "/bench"}}});
  std::string data;
  for (int i = 0; i < 100; i++) {
    items.push_back({{"op", "commit"}, {"path", "/bench/f" + std::to_string(i)}, {"mtime", 1},
                     {"f", {{"len", 100}}}});
    data += std::string(100, 'a' + i % 26);
  }
  ld.op("POST", "batch", {}, LocalDrive::batchBody(items, data));

  // 64 pieces of 1 MiB: PUT them, then GET them back, then read their files directly.
  constexpr int kChunks = 64;
  constexpr size_t kChunkSize = 1 << 20;
  std::vector<std::string> pieces(kChunks);
  for (auto& p : pieces) {
    auto b = lv::randBytes(kChunkSize);
    p.assign(reinterpret_cast<const char*>(b.data()), b.size());
  }
  const std::string base = ld.baseUrl() + "/d/main/";
  Run put = drive(kChunks, kParallel, [&](int) { return base + "chunk?"; }, ld.key(),
                  [&](int i) { return &pieces[i]; });
  std::vector<std::string> keys;
  for (const auto& p : pieces) {
    auto a = ld.op("PUT", "chunk", {}, p);
    keys.push_back(a.json()["key"].get<std::string>());
  }

  const int rounds = 8;  // each piece fetched this many times
  Run get = drive(kChunks * rounds, kParallel,
                  [&](int i) { return base + "chunk?gz=1&k=" + q(keys[i % kChunks]); }, ld.key());
  // The same bytes read by libcurl from the chunk files themselves.
  std::vector<std::string> files;
  for (const auto& k : keys) {
    std::string hex = k.substr(k.rfind('/') + 1);
    files.push_back("file://" + ld.dataDir() + "/chunks/1/" + hex.substr(0, 2) + "/" + hex);
  }
  Run ref = drive(kChunks * rounds, kParallel, [&](int i) { return files[i % kChunks]; }, ld.key());
  // And by nginx, from the same files.
  StaticNginx nginx(ld.dataDir() + "/chunks", kServiceThreads);
  if (!nginx.ok()) {
    fprintf(stderr, "nginx did not start\n");
    return 1;
  }
  Run ngx = drive(kChunks * rounds, kParallel, [&](int i) {
    std::string hex = keys[i % kChunks].substr(keys[i % kChunks].rfind('/') + 1);
    return nginx.base() + "/1/" + hex.substr(0, 2) + "/" + hex;
  }, ld.key());

  Run stat = drive(20000, kParallel, [&](int) { return base + "stat?path=%2Fbench%2Ff7"; }, ld.key());
  Run list = drive(4000, kParallel, [&](int) { return base + "list?path=%2Fbench&data=1&limit=10000"; },
                   ld.key());

  auto mbps = [](const Run& r) { return r.bytes / r.secs / 1e6; };
  auto rps = [](const Run& r) { return r.requests / r.secs; };
  printf("parallel %d; failures: put %d get %d ref %d nginx %d stat %d list %d\n", kParallel,
         put.failures, get.failures, ref.failures, ngx.failures, stat.failures, list.failures);
  printf("chunk PUT   %8.1f MB/s\n", mbps(put));
  printf("chunk GET   %8.1f MB/s\n", mbps(get));
  printf("file:// ref %8.1f MB/s (libcurl reading the chunk files)\n", mbps(ref));
  printf("nginx       %8.1f MB/s (serving the chunk files, %d workers)\n", mbps(ngx),
         kServiceThreads);
  printf("stat        %8.0f req/s\n", rps(stat));
  printf("list (100)  %8.0f req/s\n", rps(list));
  // Ratios: GET and PUT against the file:// reading of the same bytes in this run; stat and
  // list against the request rates a mount needs from its drive (20,000 and 2,000 per second).
  printf("localdrive_chunk_get ratio=%.2f target=0.25\n", mbps(get) / mbps(ref));
  printf("localdrive_chunk_get_vs_nginx ratio=%.2f target=0.80\n", mbps(get) / mbps(ngx));
  printf("localdrive_chunk_put ratio=%.2f target=0.10\n", mbps(put) / mbps(ref));
  printf("localdrive_stat ratio=%.2f target=1.00\n", rps(stat) / 20000.0);
  printf("localdrive_list ratio=%.2f target=1.00\n", rps(list) / 2000.0);
  ld.stop();
  return 0;
}
