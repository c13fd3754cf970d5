/*
 * Runs the drive service as a forked child and talks to it with a new libcurl handle for each
 * request. start() builds the argument list, reads the real address from the child's standard
 * error and leaves a thread copying the rest of that stream; stop() and kill() undo this, with
 * kill() doing the final joining and closing. request() is the one path to the network: op() adds
 * the drive path and escaping, while the admin methods send no key. base_ stays empty until the
 * first successful start(), so requests need that call before them.
 */
#include "tests/testing/localdrive_fixture.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "tests/testing/parent_bound.h"


namespace lv::testing {
namespace {

std::string binaryPath() {
  const char* dir = std::getenv("LV_BINARY_DIR");
  std::string base = dir ? dir : ".";
  return base + "/tools/localdrive/larkvault-localdrive";
}

// Several LocalDrive objects may be built in one process, so the once_flag makes them share a
// single global libcurl setup.
void curlInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl may deliver a body in several pieces, so each is appended. Returning a number other than
// the bytes offered would make it abort the transfer.
size_t onBody(char* p, size_t sz, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, sz * n);
  return sz * n;
}

size_t onHeader(char* p, size_t sz, size_t n, void* ud) {
  auto* h = static_cast<std::map<std::string, std::string>*>(ud);
  std::string line(p, sz * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(0, 1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.pop_back();
    (*h)[name] = v;
  }
  return sz * n;
}

}  // namespace

// With exceptions turned off, a body that does not parse gives a discarded value, for which
// is_object() is false; requests() tests for that.
nlohmann::json HttpAnswer::json() const {
  return nlohmann::json::parse(body, nullptr, false);
}

// The lookup is exact, so the caller passes the name in lower case. An absent header and an empty
// one both give an empty string.
std::string HttpAnswer::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

// Prepares the key and the directory but starts no process. A key "abc=docs" leaves key_ as "abc";
// without '=', find() gives npos and the whole key is kept. mkdtemp() writes the final name over
// the X's, so it needs a writable string.
LocalDrive::LocalDrive(LocalDriveOptions opts) : opts_(std::move(opts)) {
  curlInitOnce();
  if (opts_.keys.empty()) opts_.keys.push_back("test-key");
  key_ = opts_.keys[0].substr(0, opts_.keys[0].find('='));
  if (opts_.dataDir.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "lv-localdrive-XXXXXX").string();
    if (char* d = mkdtemp(tmpl.data())) {
      dataDir_ = d;
      ownDataDir_ = true;
    }
  } else {
    dataDir_ = opts_.dataDir;
  }
}

// The service has to be gone before its directory is removed, or it could still write there. The
// error_code overload keeps a failed removal from throwing out of the destructor.
LocalDrive::~LocalDrive() {
  stop();
  if (ownDataDir_) {
    std::error_code ec;
    std::filesystem::remove_all(dataDir_, ec);
  }
}

// True from the fork until the child is reaped here, so a service that crashed by itself still
// counts as running until stop() or kill().
bool LocalDrive::running() const { return pid_ > 0; }

std::string LocalDrive::wsUrl() const { return "ws://127.0.0.1:" + std::to_string(port_); }

// port_ is 0 before the first start, which lets the kernel choose a free port; afterwards it holds
// the chosen one, so a later start asks for the same.
Error LocalDrive::start() {
  if (pid_ > 0) return Error::msg("localdrive: already running");
  std::vector<std::string> args = {binaryPath(), "-listen",
                                   "127.0.0.1:" + std::to_string(port_), "-data", dataDir_};
  for (const auto& k : opts_.keys) {
    args.push_back("-key");
    args.push_back(k);
  }
  if (opts_.admin) args.push_back("-admin");
  for (const auto& a : opts_.extraArgs) args.push_back(a);
  // argv points into the strings of args, so args must not change from here until the exec.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  // Close-on-exec drops both pipe ends in the service, while the dup2() copy on descriptor 2 does
  // not inherit the flag and survives. It also keeps other programs the test executes from holding
  // the write end open.
  if (pipe2(fds, O_CLOEXEC) != 0) return Error::sys(errno, "localdrive: pipe");
  const pid_t self = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    testing::boundToParent(self, SIGKILL);
    dup2(fds[1], 2);
    execv(argv[0], argv.data());
    // Reached only when execv() fails. _exit() skips the exit handlers and buffered output copied
    // from the test process.
    _exit(127);
  }
  // errno is saved first because close() may overwrite it.
  const int rc = pid < 0 ? errno : 0;
  // While the parent held a write end, reading would never report end of file after the child's
  // death.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return Error::sys(rc, "localdrive: start " + args[0]);
  }
  pid_ = pid;

  // Read stderr until the "listening on" line, at most 20 s.
  std::string seen;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  const std::string marker = "listening on http://";
  std::string::size_type at = std::string::npos;
  // The marker alone is not enough: a read may end in the middle of the address, so the loop also
  // waits for the newline after it.
  while (at == std::string::npos || seen.find('\n', at) == std::string::npos) {
    // The time left is worked out anew each round, so a service that keeps printing other lines
    // cannot stretch the limit.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[4096];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    seen.append(buf, static_cast<size_t>(n));
    at = seen.find(marker);
  }
  // errFd_ and drain_ are not set yet, so the pipe is closed here and kill() only has to end and
  // reap the child.
  if (at == std::string::npos || seen.find('\n', at) == std::string::npos) {
    close(fds[0]);
    kill();
    return Error::msg("localdrive: did not start: " + seen);
  }
  std::string hostPort = seen.substr(at + marker.size(), seen.find('\n', at) - at - marker.size());
  port_ = std::atoi(hostPort.substr(hostPort.rfind(':') + 1).c_str());
  base_ = "http://" + hostPort;
  fputs(seen.c_str(), stderr);
  errFd_ = fds[0];
  int fd = errFd_;
  // Without a reader the pipe would fill and the service would block while logging. The thread
  // gets the descriptor by value, so it touches no member, and it ends at end of file.
  drain_ = new std::thread([fd] {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      fwrite(buf, 1, static_cast<size_t>(n), stderr);
    }
  });
  return {};
}

// WNOWAIT leaves the child waitable, so the waitpid() calls in stop() and kill() can still reap
// it. When the child is still running, waitid() succeeds with si_pid at 0, hence the comparison.
void LocalDrive::reportEarlyEnd() const {
  siginfo_t si{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOHANG | WNOWAIT) != 0 ||
      si.si_pid != pid_) {
    return;
  }
  if (si.si_code == CLD_EXITED) {
    std::fprintf(stderr, "localdrive: the service (pid %d) had ended, exit status %d\n",
                 pid_, si.si_status);
  } else {
    std::fprintf(stderr, "localdrive: the service (pid %d) had been killed by signal %d (%s)\n",
                 pid_, si.si_status, strsignal(si.si_status));
  }
}

// The report comes before SIGTERM, since afterwards an end caused by this signal would look like
// an early one. The loop polls 1000 times at 10 ms; a negative waitpid() result also ends it, as
// there is then no child to wait for.
void LocalDrive::stop() {
  if (pid_ <= 0) return;
  reportEarlyEnd();
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 1000; i++) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_ || r < 0) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill();  // the process if it is still there, and the stderr drain
}

// Also cleans up when pid_ is already -1. The order matters: the child's end closes the pipe's
// write side, which lets the drain thread finish, and only after the join is the descriptor
// closed, so its number cannot be reused under a running read.
void LocalDrive::kill() {
  if (pid_ > 0) {
    reportEarlyEnd();
    ::kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  if (drain_) {
    auto* t = static_cast<std::thread*>(drain_);
    t->join();
    delete t;
    drain_ = nullptr;
  }
  if (errFd_ >= 0) close(errFd_);
  errFd_ = -1;
}

Error LocalDrive::restart() {
  stop();
  return start();
}

// The loop variable is unsigned so that bytes from 0x80 up index the hex table correctly. "/a b"
// becomes "%2Fa%20b".
std::string LocalDrive::escape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The length counts the bytes of the dumped header, not the data. An empty array dumps to 12
// bytes, giving the prefix 00 00 00 0C.
std::string LocalDrive::batchBody(const nlohmann::json& items, const std::string& data) {
  std::string hdr = nlohmann::json{{"items", items}}.dump();
  std::string out;
  uint32_t n = static_cast<uint32_t>(hdr.size());
  out += static_cast<char>(n >> 24);
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  out += hdr;
  out += data;
  return out;
}

// Keeps its handle and buffers local and only reads members, which is what lets several threads
// call it at once. On a transport error status stays 0, though body may already hold part of an
// answer.
HttpAnswer LocalDrive::request(const std::string& method, const std::string& target,
                               const std::string& body,
                               const std::map<std::string, std::string>& headers,
                               bool auth) const {
  HttpAnswer a;
  CURL* c = curl_easy_init();
  if (!c) {
    a.error = "curl_easy_init failed";
    return a;
  }
  std::string url = base_ + target;
  curl_slist* hl = nullptr;
  if (auth) {
    std::string h = (key_.rfind("lvpt_", 0) == 0 ? "Authorization: Bearer " : "x-key: ") + key_;
    hl = curl_slist_append(hl, h.c_str());
  }
  for (const auto& [k, v] : headers) hl = curl_slist_append(hl, (k + ": " + v).c_str());
  // A header name with nothing after the colon removes libcurl's own Expect header, which could
  // otherwise make a larger upload wait for an interim answer.
  hl = curl_slist_append(hl, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);
  // Ignores proxy settings from the environment, so loopback requests go straight to the service.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  // Methods other than GET send a body even when it is empty. libcurl does not copy it, so it must
  // outlive the transfer; the explicit size lets batch data contain zero bytes.
  if (method != "GET" || !body.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &a.headers);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    a.error = curl_easy_strerror(rc);
  } else {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &a.status);
  }
  curl_slist_free_all(hl);
  curl_easy_cleanup(c);
  return a;
}

// Only query names and values are escaped; drive and opWord enter the path as given.
HttpAnswer LocalDrive::op(const std::string& method, const std::string& opWord,
                          const std::map<std::string, std::string>& query,
                          const std::string& body, const std::string& drive,
                          const std::map<std::string, std::string>& headers) const {
  std::string q;
  for (const auto& [k, v] : query) {
    if (!q.empty()) q += '&';
    q += escape(k) + "=" + escape(v);
  }
  return request(method, "/d/" + drive + "/" + opWord + "?" + q, body, headers);
}

// A null body is sent as no bytes rather than the text "null", which is how clearFaults() sends
// its DELETE. Any status but 200 becomes an error.
Error LocalDrive::adminCall(const std::string& method, const std::string& target,
                            const nlohmann::json& body) const {
  HttpAnswer a = request(method, target, body.is_null() ? std::string() : body.dump(), {}, false);
  if (!a.error.empty()) return Error::msg("localdrive admin: " + a.error);
  if (a.status != 200) {
    return Error::msg("localdrive admin: " + target + ": " + std::to_string(a.status) + " " +
                      a.body);
  }
  return {};
}

// Fields left at their defaults are mostly omitted. answerBody is optional, so an empty
// replacement body can be told from none.
Error LocalDrive::setFault(const Fault& f) {
  nlohmann::json j = {{"op", f.op}, {"count", f.count}};
  if (f.status) j["status"] = f.status;
  if (!f.errnoName.empty()) j["errno"] = f.errnoName;
  if (f.retryAfter > 0) j["retry_after"] = f.retryAfter;
  if (!f.retryAfterHeader.empty()) j["retry_after_header"] = f.retryAfterHeader;
  if (f.delayMs) j["delay_ms"] = f.delayMs;
  if (f.resultsShort) j["results_short"] = true;
  if (f.answerBody) j["answer_body"] = *f.answerBody;
  if (f.answerBytes) j["answer_bytes"] = f.answerBytes;
  if (f.headerBytes) j["header_bytes"] = f.headerBytes;
  if (f.answerGzip) j["answer_gzip"] = true;
  return adminCall("POST", "/_admin/fault", j);
}

Error LocalDrive::clearFaults() { return adminCall("DELETE", "/_admin/fault", nullptr); }

Result<nlohmann::json> LocalDrive::requests(bool reset) const {
  HttpAnswer a = request("GET", reset ? "/_admin/requests?reset=1" : "/_admin/requests", {}, {},
                         false);
  // A transport failure leaves status at 0, so this check catches it too.
  if (a.status != 200) return Error::msg("localdrive admin: requests: " + a.error + a.body);
  nlohmann::json j = a.json();
  if (!j.is_object()) return Error::msg("localdrive admin: requests: not JSON");
  return j;
}

// An operation without a count gives 0. contains() comes first because indexing a const JSON
// object needs an existing key.
int64_t LocalDrive::requestCount(const std::string& opWord) const {
  auto r = requests();
  if (!r) return -1;
  const auto& counts = (*r)["counts"];
  if (!counts.contains(opWord)) return 0;
  return counts[opWord].get<int64_t>();
}

Error LocalDrive::resetRequests() {
  auto r = requests(true);
  return r ? Error() : r.err();
}

Error LocalDrive::feed(const std::string& action) {
  // nlohmann reads a braced list of string-led pairs as an object, here {"action": action}.
  return adminCall("POST", "/_admin/feed", {{"action", action}});
}

Error LocalDrive::sendEvent(const std::string& drive, const nlohmann::json& event) {
  return adminCall("POST", "/_admin/feed", {{"action", "event"}, {"drive", drive}, {"event", event}});
}

Error LocalDrive::setE2ee(const std::string& drive, const nlohmann::json& settings) {
  return adminCall("PUT", "/_admin/e2ee/" + drive, settings);
}

Error LocalDrive::rekey(const std::string& drive) {
  return adminCall("POST", "/_admin/e2ee/" + drive + "/rekey", nlohmann::json::object());
}

Error LocalDrive::forceAnswer(const std::string& drive, const std::string& path,
                              const std::string& answer) {
  return adminCall("POST", "/_admin/force",
                   {{"drive", drive}, {"path", path}, {"answer", answer}});
}

Error LocalDrive::setQuota(const std::string& drive, int64_t bytes) {
  return adminCall("PUT", "/_admin/quota/" + drive, {{"limit", bytes}});
}

}  // namespace lv::testing
