// An in-memory file system for the journal's tests. It records every mutating call (a step), can
// fail chosen calls with an errno, and can crash at a chosen step: from then on every call fails
// with EIO and changes nothing, until reboot() applies what a power cut leaves behind: file
// contents as of their last flush, plus a random prefix of what was written since (a torn tail),
// and directory entries as of their directory's last flush. Directories themselves never vanish.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "journal/files.h"

namespace lv::test {

class simFiles final : public fileLayer {
 public:
  // --- fileLayer ---
  Error mkdirAll(const std::string& dir, uint32_t mode) override;
  Result<std::vector<std::string>> list(const std::string& dir) override;
  Result<std::string> read(const std::string& path) override;
  Result<int64_t> size(const std::string& path) override;
  Result<std::unique_ptr<fileIn>> open(const std::string& path) override;
  Result<std::unique_ptr<fileOut>> create(const std::string& path) override;
  Error syncFile(const std::string& path) override;
  Error syncDir(const std::string& dir) override;
  Error rename(const std::string& from, const std::string& to) override;
  Error remove(const std::string& path) override;

  // --- control ---
  // Calls of kind ("mkdir", "create", "write", "sync", "syncFile", "syncDir", "rename",
  // "remove") on a path containing `within` fail with err, `times` times (-1: always). A failed
  // write first writes `partial` bytes when that is set.
  void failOn(std::string kind, std::string within, int err, int times = -1,
              size_t partial = 0);
  void clearFaults();
  // Runs before every mutating call, without the file system's lock (tests block calls in it).
  void onStep(std::function<void(const std::string& kind, const std::string& path)> f);
  // The step-th mutating call (1-based) and everything after it fail; 0: never.
  void crashAt(int64_t step);
  // The first mutating call ("kind path") pick answers true for, and everything after it, fail.
  // pick runs with the file system's lock held.
  void crashWhen(std::function<bool(const std::string& step)> pick);
  void reboot(uint64_t seed);
  // A disk holding what this one holds now, durable or not, with no faults, hook or trace.
  std::unique_ptr<simFiles> clone() const;
  int64_t steps() const;
  bool crashed() const;
  std::vector<std::string> trace() const;  // "kind path" per step that went through
  std::string crashStep() const;           // "kind path" of the step the crash stopped

  // Test access that counts no step and ignores faults.
  bool exists(const std::string& path) const;
  std::string content(const std::string& path) const;
  void put(const std::string& path, std::string bytes);  // written and durable

 private:
  friend class simOut;
  friend class simIn;
  struct inode {
    std::string data;
    std::string durable;
  };
  struct dirNode {
    std::map<std::string, std::shared_ptr<inode>> cur, durable;
  };
  struct fault {
    std::string kind, within;
    int err;
    int times;
    size_t partial;
  };

  void before(const std::string& kind, const std::string& path);
  // Counts a step; the error that stops it (a crash or an injected fault).
  Error stepLocked(const std::string& kind, const std::string& path, const fault** hit);
  dirNode* dirOfLocked(const std::string& path, std::string* name);
  std::shared_ptr<inode> findLocked(const std::string& path) const;

  mutable std::mutex mu_;  // guards everything below
  std::map<std::string, dirNode> dirs_;
  std::vector<fault> faults_;
  int64_t steps_ = 0;
  int64_t crashAt_ = 0;
  std::function<bool(const std::string&)> crashWhen_;
  bool crashed_ = false;
  std::string crashStep_;
  std::vector<std::string> trace_;
  std::mutex hookMu_;  // guards onStep_, which runs without it
  std::function<void(const std::string&, const std::string&)> onStep_;
};

}  // namespace lv::test
