// larkvault-localdrive: the drive service on this machine, for trying the mount and for tests.
//
//   larkvault-localdrive -listen HOST:PORT -data DIR -key KEY [-key KEY2 ...] [-admin]
//                        [-quota BYTES] [-threads N] [-list-page N] [-tree-page N]

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/log.h"
#include "tools/localdrive/admin.h"
#include "tools/localdrive/drive_api.h"
#include "tools/localdrive/drives.h"
#include "tools/localdrive/server.h"

namespace {

// Being noreturn, it lets callers treat a failed check as the end of the program, with no return
// after it. Exit status 2 marks a command line error.
[[noreturn]] void usage(const std::string& why) {
  fprintf(stderr,
          "larkvault-localdrive: %s\n"
          "usage: larkvault-localdrive -listen HOST:PORT -data DIR -key KEY [-key KEY2 ...] "
          "[-admin] [-quota BYTES] [-threads N] [-list-page N] [-tree-page N]\n"
          "  KEY may be KEY=DRIVE to make DRIVE the key's own drive (default \"main\")\n",
          why.c_str());
  exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace lv::localdrive;
  std::string listen, data;
  std::vector<ApiKey> keys;
  bool admin = false;
  // 2^40 bytes, or 1 TiB, unless -quota replaces it.
  int64_t quota = int64_t{1} << 40;
  int threads = 4;
  int64_t listPage = 10000, treePage = 10000;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Drops one dash, so "--data" and "-data" match the same branch below.
    if (a.rfind("--", 0) == 0) a = a.substr(1);
    // Takes the following argument and advances i past it, so the loop does not read the value as
    // a flag. Call it just once per flag.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "-listen") {
      listen = value();
    } else if (a == "-data") {
      data = value();
    } else if (a == "-key") {
      ApiKey k;
      if (!parseApiKey(value(), &k)) usage("bad -key value");
      keys.push_back(k);
    } else if (a == "-admin") {
      admin = true;
    } else if (a == "-quota") {
      // v is a named variable because end points into its buffer and is read after the call.
      std::string v = value();
      char* end = nullptr;
      quota = strtoll(v.c_str(), &end, 10);
      // The empty check is needed since strtoll leaves end at the terminator for "", which would
      // pass as 0.
      if (v.empty() || *end || quota < 0) usage("bad -quota value");
    } else if (a == "-threads") {
      threads = atoi(value().c_str());
      // atoi gives 0 for text without a leading number, and the lower bound rejects that.
      if (threads < 1 || threads > 256) usage("bad -threads value");
    } else if (a == "-list-page") {
      listPage = atoll(value().c_str());
      if (listPage < 1 || listPage > 10000) usage("bad -list-page value");
    } else if (a == "-tree-page") {
      treePage = atoll(value().c_str());
      if (treePage < 1 || treePage > 10000) usage("bad -tree-page value");
    } else {
      usage("unknown flag " + a);
    }
  }
  if (listen.empty() || data.empty() || keys.empty()) usage("-listen, -data and -key are needed");
  // The last colon separates the port, so an IPv6 host keeps its own: "[::1]:8080" splits into
  // "[::1]" and "8080", and the brackets are then stripped.
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) usage("-listen wants HOST:PORT");
  ServerOptions so;
  so.host = listen.substr(0, colon);
  if (so.host.size() > 2 && so.host.front() == '[' && so.host.back() == ']') {
    so.host = so.host.substr(1, so.host.size() - 2);
  }
  char* end = nullptr;
  long port = strtol(listen.c_str() + colon + 1, &end, 10);
  // The range is checked while port is still a long, before the narrowing to int. Trailing text
  // such as "80x" leaves *end nonzero and is refused.
  if (*end || port < 0 || port > 65535) usage("bad port in -listen");
  so.port = static_cast<int>(port);
  so.threads = threads;
  so.admin = admin;

  // The shared objects are declared before api and adm, so they are destroyed after them. The
  // drives must open before serve starts.
  Drives drives;
  if (lv::Error e = drives.open(data, quota)) lv::fatalf("localdrive: %v", e);
  FeedHub hub;
  Faults faults;
  RequestLog log;
  DriveApi api(drives, hub, faults, log, keys);
  api.listPageMax = listPage;
  api.treePageMax = treePage;
  Admin adm(drives, hub, faults, log);
  if (lv::Error e = serve(so, api, &adm, hub)) lv::fatalf("localdrive: %v", e);
  return 0;
}
