// writeThrough: the write mode without a journal. Every change goes to the drive at once and the
// drive's answer is the operation's answer. Its flows are also the ones writeBack takes for lock
// files, which is why they are open to a subclass.
#pragma once

#include "fsops/write_mode.h"

namespace lv {

class nodeFS;

class writeThrough : public writeMode {
 public:
  explicit writeThrough(nodeFS& f) : f_(f) {}

  int mkdir(const std::string& p, uint32_t mode, uint32_t pid, MetaPtr* out) override;
  int rmdir(const std::string& d) override;
  int unlink(node& dir, std::string_view name, const std::string& p, uint32_t pid) override;
  int rename(renameArgs r) override;
  int symlink(const std::string& p, const std::string& target, MetaPtr* out) override;
  void settle(const std::string&) override {}

  bool exclusiveDirect() const override { return true; }
  int save(node& n, const std::string& p, bool durable) override;
  int fsync(node& n) override;
  int attr(const std::string& p, const attrChange& a, MetaPtr* out) override;
  int64_t pendingSeq(const Meta&) override { return 0; }

 protected:
  // 0 when nothing is at p, EEXIST when something is, else the lookup's error.
  int absent(const std::string& p);
  // Removes p on the drive when it has a drive id there. onlyLocal: what the journal just
  // dropped at p existed only here, so p missing counts as removed.
  int unlinkOnDrive(node& dir, std::string_view name, const std::string& p, bool onlyLocal);
  // Moves r.src on the drive ("mv"), or only in the cache when the drive has no such entry.
  int moveOnDrive(const renameArgs& r);
  // The directory cache after a rename: m is at r.to and nothing at r.from.
  void showMoved(const renameArgs& r, const MetaPtr& m);

  nodeFS& f_;
};

}  // namespace lv
