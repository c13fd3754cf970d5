// The journal as the layers below it see it: the node layer's entry points and waits, the
// file-system core's view of pending changes, and the content reader's access to pending bytes.
// One port per journal; it only forwards, so it is as thread-safe as the journal.
#pragma once

#include "content/reads.h"
#include "fsops/journal_port.h"
#include "metadata/seams.h"

namespace lv {

class Journal;

class journalPort final : public nodeJournal, public journalView, public pendingReads {
 public:
  explicit journalPort(Journal* j) : j_(j) {}

  // nodeJournal and journalView
  entryAns pending(const std::string& path) override;
  bool hasUnder(const std::string& dir) override;
  int cancel(const std::string& path, bool* local) override;
  int64_t pendingSeq(const Meta& m) override;
  void waitPath(const std::string& path) override;
  void waitUnder(const std::string& dir) override;
  void waitUnderLanded(const std::string& dir) override;
  void waitDeps(const std::string& from, const std::string& to) override;
  std::string gitRepo(const std::string& path) override;
  int mkdir(const std::string& path, uint32_t mode, uint32_t pid, MetaPtr* out) override;
  int symlink(const std::string& path, const std::string& target, MetaPtr* out) override;
  int unlink(const std::string& path, const Meta& gone, uint32_t pid) override;
  int rename(const std::string& from, const std::string& to, const MetaPtr& entry, bool barrier,
             uint32_t pid, MetaPtr* out) override;
  int moveLocal(const std::string& from, const std::string& to, const MetaPtr& over,
                bool* moved) override;
  int rmdir(const std::string& dir, const Meta& gone) override;
  bool rmdirLocal(const std::string& dir) override;
  int write(node& n, const std::string& path, bool durable) override;
  int attr(const std::string& path, const MetaPtr& cur, std::optional<uint32_t> mode,
           int64_t mtime, int64_t atime, MetaPtr* out) override;
  int sync() override;

  // journalView
  int64_t mark() override;
  void overlay(const std::string& dir, Listing& entries, int64_t gen) override;
  bool localDir(const std::string& dir) override;
  bool madeHere(const std::string& dir) override;

  // pendingReads
  renameSrc renameSource(const jrec& r) override;
  std::optional<size_t> readMem(const jrec& r, std::span<char> buf, int64_t off) override;
  std::string dataFile(const jrec& r) override;
  MetaPtr uploaded(const jrec& r) override;

 private:
  Journal* const j_;
};

}  // namespace lv
