// Throughput of the local drive service on loopback: "stat" and "list" requests per second and
// chunk GET and PUT MB/s, each with the same parallelism, next to libcurl reading the same chunk
// files straight from disk (file://) in the same run, the ceiling for moving those bytes.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/rand.h"
#include "tests/testing/localdrive_fixture.h"

namespace {

using lv::testing::LocalDrive;
using json = nlohmann::json;

constexpr int kParallel = 16;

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
                  [&](int i) { return base + "chunk?k=" + q(keys[i % kChunks]); }, ld.key());
  // The same bytes read by libcurl from the chunk files themselves.
  std::vector<std::string> files;
  for (const auto& k : keys) {
    std::string hex = k.substr(k.rfind('/') + 1);
    files.push_back("file://" + ld.dataDir() + "/chunks/1/" + hex.substr(0, 2) + "/" + hex);
  }
  Run ref = drive(kChunks * rounds, kParallel, [&](int i) { return files[i % kChunks]; }, ld.key());

  Run stat = drive(20000, kParallel, [&](int) { return base + "stat?path=%2Fbench%2Ff7"; }, ld.key());
  Run list = drive(4000, kParallel, [&](int) { return base + "list?path=%2Fbench&data=1&limit=10000"; },
                   ld.key());

  auto mbps = [](const Run& r) { return r.bytes / r.secs / 1e6; };
  auto rps = [](const Run& r) { return r.requests / r.secs; };
  printf("parallel %d; failures: put %d get %d ref %d stat %d list %d\n", kParallel, put.failures,
         get.failures, ref.failures, stat.failures, list.failures);
  printf("chunk PUT   %8.1f MB/s\n", mbps(put));
  printf("chunk GET   %8.1f MB/s\n", mbps(get));
  printf("file:// ref %8.1f MB/s (libcurl reading the chunk files)\n", mbps(ref));
  printf("stat        %8.0f req/s\n", rps(stat));
  printf("list (100)  %8.0f req/s\n", rps(list));
  // Ratios: GET and PUT against the file:// reading of the same bytes in this run; stat and
  // list against the request rates a mount needs from its drive (20,000 and 2,000 per second).
  printf("localdrive_chunk_get ratio=%.2f target=0.25\n", mbps(get) / mbps(ref));
  printf("localdrive_chunk_put ratio=%.2f target=0.10\n", mbps(put) / mbps(ref));
  printf("localdrive_stat ratio=%.2f target=1.00\n", rps(stat) / 20000.0);
  printf("localdrive_list ratio=%.2f target=1.00\n", rps(list) / 2000.0);
  ld.stop();
  return 0;
}
