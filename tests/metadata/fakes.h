// Stand-ins for what the file-system core talks to: a scripted feed connection and dialer, the
// mounted tree for notify, the journal's view and the read-ahead.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "metadata/fs.h"
#include "metadata/ws_client.h"

namespace lv::testing {

// Waits up to 20 s for cond; the deadline only stops a broken test from hanging.
inline bool eventually(const std::function<bool()>& cond) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The condition is tested before the deadline, at least once and then about every 2 ms. It runs
  // on the calling thread, so the caller must not hold a lock that cond takes itself.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A connection made of two queues: push fills what read returns, and write records what was sent.
// The feed reads and writes from its own side while the test looks on, so the queues and closed_
// are touched under mu_.
class fakeConn : public wsConn {
 public:
  explicit fakeConn(Error dialErr = {}) : dialErr_(std::move(dialErr)) {}
  Error dial() override { return dialErr_; }
  // Blocks until a message arrives or the connection is closed. Closing wins: messages still
  // queued at that moment are not delivered.
  Result<std::string> read() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !in_.empty(); });
    if (closed_) return Error::msg("closed");
    auto m = std::move(in_.front());
    in_.pop_front();
    return m;
  }
  Error write(std::string text, std::chrono::nanoseconds) override {
    std::lock_guard lk(mu_);
    // A refused write is not recorded, so sent() counts only writes that succeeded.
    if (closed_ || failWrites) return Error::msg("write failed");
    sent_.push_back(text);
    if (answerPings && text == "ping") {
      // The answer goes straight into the read queue, as if the peer had replied, and wakes a
      // waiting read.
      in_.push_back("pong");
      cv_.notify_all();
    }
    return {};
  }
  // Wakes a blocked read, which then returns an error; this is how both the test and the FS end a
  // connection.
  void close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  void push(std::string m) {
    std::lock_guard lk(mu_);
    in_.push_back(std::move(m));
    cv_.notify_all();
  }
  bool closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }
  size_t sent(const std::string& text) {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (auto& s : sent_) n += s == text;
    return n;
  }
  bool delivered() {  // every pushed message was read
    std::lock_guard lk(mu_);
    // Empty means read took the messages, not that the FS has finished acting on them.
    return in_.empty();
  }

  bool answerPings = false;  // set before the connection is handed out
  bool failWrites = false;

 private:
  Error dialErr_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> in_;  // guarded by mu_
  std::vector<std::string> sent_;
  bool closed_ = false;
};

// Hands out connections in order; once the script is used up every dial fails with the
// fallback error (unreachable unless set).
class fakeDialer {
 public:
  void fallback(Error e) {
    std::lock_guard lk(mu_);
    fallback_ = std::move(e);
  }
  void script(std::shared_ptr<fakeConn> c) {
    std::lock_guard lk(mu_);
    next_.push_back(std::move(c));
  }
  // The returned function keeps a pointer to this object, so the dialer must outlive the FS that
  // uses it. The address, headers and limit kept are those of the latest dial.
  wsDialer dialer() {
    return [this](std::string url, headerList h, size_t max) -> std::unique_ptr<wsConn> {
      std::lock_guard lk(mu_);
      url_ = url;
      headers_ = h;
      max_ = max;
      dials_++;
      std::shared_ptr<fakeConn> c;
      // A scripted connection goes first, then the fallback error if one is set, then the
      // unreachable error. Since this is decided at each dial, a test can script a connection
      // while the FS is already retrying.
      if (!next_.empty()) {
        c = next_.front();
        next_.pop_front();
      } else if (fallback_) {
        c = std::make_shared<fakeConn>(fallback_);
      } else {
        // The error carries an unreachable detail rather than a bare message, because the FS
        // treats the two differently: this one turns offline on, while a refused handshake leaves
        // it alone.
        auto d = std::make_shared<unreachable>();
        d->what = "connect: Connection refused";
        c = std::make_shared<fakeConn>(Error::detail(d));
      }
      current_ = c;
      // The FS destroys the proxy when it is done, but the shared connection lives on, so a test
      // can still ask whether it was closed and what was sent.
      return std::make_unique<proxy>(c);
    };
  }
  std::shared_ptr<fakeConn> current() {
    std::lock_guard lk(mu_);
    return current_;
  }
  int dials() {
    std::lock_guard lk(mu_);
    return dials_;
  }
  std::string url() {
    std::lock_guard lk(mu_);
    return url_;
  }
  headerList headers() {
    std::lock_guard lk(mu_);
    return headers_;
  }
  size_t maxMessage() {
    std::lock_guard lk(mu_);
    return max_;
  }

 private:
  // The FS owns what it dials; the test keeps the shared connection.
  struct proxy : wsConn {
    explicit proxy(std::shared_ptr<fakeConn> c) : c(std::move(c)) {}
    Error dial() override { return c->dial(); }
    Result<std::string> read() override { return c->read(); }
    Error write(std::string t, std::chrono::nanoseconds l) override { return c->write(std::move(t), l); }
    void close() override { c->close(); }
    std::shared_ptr<fakeConn> c;
  };
  std::mutex mu_;
  std::deque<std::shared_ptr<fakeConn>> next_;
  std::shared_ptr<fakeConn> current_;
  Error fallback_;
  int dials_ = 0;
  std::string url_;
  headerList headers_;
  size_t max_ = 0;
};

// The mounted tree: inode numbers by (parent, name), and what notify did to them.
class fakeTree : public notifyTarget {
 public:
  // channel decides whether notify may send kernel invalidations or only mark inodes as changed.
  explicit fakeTree(bool channel) : channel_(channel) {}
  void add(uint64_t parent, const std::string& name, uint64_t ino) {
    std::lock_guard lk(mu_);
    kids_[{parent, name}] = ino;
  }
  // Returns 0 for an unknown name, so 0 cannot serve as a real inode number in a test.
  uint64_t child(uint64_t parent, const std::string& name) override {
    std::lock_guard lk(mu_);
    auto it = kids_.find({parent, name});
    return it == kids_.end() ? 0 : it->second;
  }
  void markChanged(uint64_t ino) override { note("changed " + std::to_string(ino)); }
  bool hasChannel() override { return channel_; }
  void invalEntry(uint64_t parent, const std::string& name) override {
    note("entry " + std::to_string(parent) + " " + name);
  }
  void invalInode(uint64_t ino) override { note("inode " + std::to_string(ino)); }
  std::vector<std::string> log() {
    std::lock_guard lk(mu_);
    return log_;
  }

 private:
  // The one place that appends to the log, so its order is the order in which notify made its
  // calls.
  void note(std::string s) {
    std::lock_guard lk(mu_);
    log_.push_back(std::move(s));
  }
  const bool channel_;
  std::mutex mu_;
  std::map<std::pair<uint64_t, std::string>, uint64_t> kids_;
  std::vector<std::string> log_;
};

// The journal's view with a fixed answer set.
class fakeJournal : public journalView {
 public:
  int64_t mark() override { return 7; }
  // Logs each call as directory and generation, such as "/d@7" for generation 7, then lays the
  // prepared entries over the listing, replacing any of the same name.
  void overlay(const std::string& dir, Listing& entries, int64_t gen) override {
    std::lock_guard lk(mu);
    overlays.push_back(dir + "@" + std::to_string(gen));
    if (auto it = add.find(dir); it != add.end()) {
      for (auto& [name, m] : it->second) entries[name] = m;
    }
  }
  bool localDir(const std::string& dir) override {
    std::lock_guard lk(mu);
    return localDirs.count(dir) > 0;
  }
  // A path without a prepared answer gets a default entryAns.
  entryAns pending(const std::string& path) override {
    std::lock_guard lk(mu);
    auto it = pend.find(path);
    if (it == pend.end()) return {};
    return it->second;
  }

  std::mutex mu;
  std::map<std::string, std::map<std::string, MetaPtr>> add;  // dir -> pending entries
  std::set<std::string> localDirs;
  std::map<std::string, entryAns> pend;
  std::vector<std::string> overlays;
};

// Records tree read-aheads; a started root covers everything below it.
class fakeReadAhead : public readAhead {
 public:
  // Keeps the data by path; a later call for the same path replaces the earlier one.
  void keepListed(const Meta& m) override {
    std::lock_guard lk(mu);
    kept[m.Path] = m.Data;
  }
  bool coveredLocked(const std::string& dir) override {
    std::lock_guard lk(mu);
    for (auto& r : roots) {
      // The slash after the root keeps "/a" from covering "/ab". The root itself needs its own
      // test, because "/" plus a slash would match no normal path.
      if (dir == r || r == "/" || dir.rfind(r + "/", 0) == 0) return true;
    }
    return false;
  }
  void fetchTree(const std::string& root) override {
    std::lock_guard lk(mu);
    // roots answers the coverage question and holds each root once; started keeps the order and
    // any repeats, so a test can see a tree fetched twice.
    roots.insert(root);
    started.push_back(root);
  }
  // A null signal tells the caller that there is no tree to wait for.
  std::shared_ptr<doneSignal> treeComingLocked(const std::string&) override { return nullptr; }
  std::vector<std::string> startedRoots() {
    std::lock_guard lk(mu);
    return started;
  }

  std::mutex mu;
  std::set<std::string> roots;
  std::vector<std::string> started;
  std::map<std::string, std::string> kept;
};

// The default id of 1 makes the entry one the drive already has. Pass 0 for an entry that exists
// only locally.
inline MetaPtr entry(const std::string& path, const std::string& kind = "f", int64_t id = 1) {
  auto m = std::make_shared<Meta>();
  m->Path = path;
  m->Kind = kind;
  m->ID = id;
  return m;
}

}  // namespace lv::testing
