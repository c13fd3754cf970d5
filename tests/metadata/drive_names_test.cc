// Listings whose names no drive should send: a one-answer HTTP server stands in for the drive, so
// the answer can hold what the local drive service would never store.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "base/log.h"
#include "drive/api.h"
#include "metadata/fs.h"

namespace lv {
namespace {

// Answers every request on a loopback port with 200 and the same body, then closes.
class cannedServer {
 public:
  // Binds port 0 so the kernel picks a free one, then reads it back with getsockname, which lets
  // tests run side by side. If any step fails, port_ stays 0 and no thread is started.
  explicit cannedServer(std::string body) : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    port_ = ntohs(a.sin_port);
    // Started last: the thread uses fd_ and body_, and since the socket already listens, a client
    // may connect before the first accept.
    thread_ = std::thread([this] { run(); });
  }
  // Shutting the listening socket down wakes a thread blocked in accept, which then returns from
  // run() and can be joined. A server whose setup failed has no thread to join.
  ~cannedServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // Serves one connection at a time. The request is read only to the blank line that ends its
  // headers and is not looked at, so every URL gets the same answer.
  void run() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      const std::string ans = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                              "\r\nConnection: close\r\n\r\n" + body_;
      // write may take only part of the answer, so the loop goes on from where it stopped. A
      // client that hangs up ends it early.
      for (size_t at = 0; at < ans.size();) {
        const ssize_t n = ::write(c, ans.data() + at, ans.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }

  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct listed {
  int err = 0;
  std::vector<std::string> names;
};

// Runs one listing through the real API and FS. Locals are destroyed in reverse order, so the FS
// goes first, then the API it points to, and the server last.
listed listFrom(const std::string& body, const std::string& dir) {
  cannedServer srv(body);
  Counters cnt;
  API api(srv.url(), "key", "main", "cid", std::make_unique<HttpClient>(HttpOptions::normal()),
          &cnt);
  FS fs(&api, &cnt);
  listAns l = fs.listing(dir);
  listed out;
  out.err = l.err;
  if (l.entries) {
    for (auto& [name, m] : *l.entries) out.names.push_back(name);
  }
  return out;
}

TEST(DriveNames, EntriesThatAreNoNameOfTheDirectoryAreDroppedWithALogLine) {
  LogCapture log;
  const std::string body = R"({"entries": [
      {"path": "/d/ok", "kind": "f"},
      {"path": "/d/caf\u00e9", "kind": "f"},
      {"path": "/d", "kind": "d"},
      {"path": "/d/", "kind": "f"},
      {"path": "/d/..", "kind": "d"},
      {"path": "/d/.", "kind": "d"},
      {"path": "/e/elsewhere", "kind": "f"},
      {"path": "/d/a/b", "kind": "f"},
      {"path": "/d/nul\u0000inside", "kind": "f"},
      {"path": "d/relative", "kind": "f"},
      {"path": "", "kind": "f"}
  ]})";
  listed l = listFrom(body, "/d");
  ASSERT_EQ(l.err, 0);
  EXPECT_EQ(l.names, (std::vector<std::string>{"caf\xc3\xa9", "ok"}));
  EXPECT_EQ(log.count("list /d: dropped 9 entries that cannot be served here, the first \"/d\""),
            1);
}

// The cases fail at different points: a byte that is not UTF-8, an escape that is no character, a
// value of the wrong type and a text without its end. All must surface as EIO.
TEST(DriveNames, AnswersThatAreNotJsonTextAreErrorsNotCrashes) {
  struct Case {
    const char* what;
    std::string body;
  } cases[] = {
      {"latin-1 in a string", "{\"entries\": [{\"path\": \"/caf\xe9\"}]}"},
      {"a lone surrogate", R"({"entries": [{"path": "/\ud800"}]})"},
      {"a path that is a number", R"({"entries": [{"path": 7}]})"},
      {"cut short", R"({"entries": [{"path": "/a")"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    listed l = listFrom(c.body, "/");
    EXPECT_EQ(l.err, EIO);
  }
}

}  // namespace
}  // namespace lv
