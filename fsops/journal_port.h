// The write-back journal as the node layer sees it: the entry points of the name operations, the
// pending-change questions and the waits. present() false means write-back is off; the node
// layer then takes its direct paths, and noJournal answers every question the way an empty
// journal would (nothing pending, waits return at once, cancel drops nothing).
//
// Errors are local error numbers. Implementations may block in the waits; they never call back
// into a node's operations.
#pragma once

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include "drive/meta.h"
#include "metadata/listing.h"

namespace lv {

class node;

struct nodeJournal {
  virtual ~nodeJournal() = default;
  virtual bool present() const = 0;

  // --- pending changes ---
  // The entry a pending record shows for path; found false when nothing is pending there.
  virtual entryAns pending(const std::string& path) = 0;
  // Changes are pending at or below dir.
  virtual bool hasUnder(const std::string& dir) = 0;
  // Drops changes to path not sent yet; *local: what it dropped was a file that existed only
  // locally. An error when the drop could not be recorded (nothing was dropped).
  virtual int cancel(const std::string& path, bool* local) = 0;
  // The sequence number of the journal record holding m's content (m.pr), 0 for none.
  virtual int64_t pendingSeq(const Meta& m) = 0;

  // --- waits (return at once when nothing is pending) ---
  virtual void waitPath(const std::string& path) = 0;
  virtual void waitUnder(const std::string& dir) = 0;
  virtual void waitDeps(const std::string& from, const std::string& to) = 0;
  // The version-control repository path lies in, or "" (lock-file barriers).
  virtual std::string gitRepo(const std::string& path) = 0;

  // --- entry points; each answers 0 or an error number ---
  virtual int mkdir(const std::string& path, uint32_t mode, uint32_t pid, MetaPtr* out) = 0;
  virtual int symlink(const std::string& path, const std::string& target, MetaPtr* out) = 0;
  // gone: the entry the delete removes, as the caller looked it up.
  virtual int unlink(const std::string& path, const Meta& gone, uint32_t pid) = 0;
  virtual int rename(const std::string& from, const std::string& to, const MetaPtr& entry,
                     bool barrier, uint32_t pid, MetaPtr* out) = 0;
  // Moves a queued write of a never-uploaded file to `to`, over the entry there (null for
  // none); *moved says whether it did.
  virtual int moveLocal(const std::string& from, const std::string& to, const MetaPtr& over,
                        bool* moved) = 0;
  virtual int rmdir(const std::string& dir, const Meta& gone) = 0;
  // Cancels the creation of dir while it has not left the journal; true when it did.
  virtual bool rmdirLocal(const std::string& dir) = 0;

  // --- files ---
  // Takes the staged content of n (its mu held by the caller) as the save of path; 0 or EIO.
  virtual int write(node& n, const std::string& path) = 0;
  // An attribute change of a file nobody writes: mode when set, mtime and atime when not 0
  // (milliseconds). *out is the entry with the new attributes.
  virtual int attr(const std::string& path, const MetaPtr& cur, std::optional<uint32_t> mode,
                   int64_t mtime, int64_t atime, MetaPtr* out) = 0;
  // Makes everything logged so far durable; 0 or an error number.
  virtual int sync() = 0;
};

// Write-back off. The entry points are never reached (callers ask present() first); should one
// be, it fails rather than pretend the change was recorded.
struct noJournal final : nodeJournal {
  bool present() const override { return false; }
  entryAns pending(const std::string&) override { return {}; }
  bool hasUnder(const std::string&) override { return false; }
  int cancel(const std::string&, bool* local) override {
    *local = false;
    return 0;
  }
  int64_t pendingSeq(const Meta&) override { return 0; }
  void waitPath(const std::string&) override {}
  void waitUnder(const std::string&) override {}
  void waitDeps(const std::string&, const std::string&) override {}
  std::string gitRepo(const std::string&) override { return {}; }
  int mkdir(const std::string&, uint32_t, uint32_t, MetaPtr*) override { return EIO; }
  int symlink(const std::string&, const std::string&, MetaPtr*) override { return EIO; }
  int unlink(const std::string&, const Meta&, uint32_t) override { return EIO; }
  int rename(const std::string&, const std::string&, const MetaPtr&, bool, uint32_t,
             MetaPtr*) override {
    return EIO;
  }
  int moveLocal(const std::string&, const std::string&, const MetaPtr&, bool* moved) override {
    *moved = false;
    return 0;
  }
  int rmdir(const std::string&, const Meta&) override { return EIO; }
  bool rmdirLocal(const std::string&) override { return false; }
  int write(node&, const std::string&) override { return EIO; }
  int attr(const std::string&, const MetaPtr&, std::optional<uint32_t>, int64_t, int64_t,
           MetaPtr*) override {
    return EIO;
  }
  int sync() override { return 0; }
};

}  // namespace lv
