// writeBack: the write mode with a journal. A change is recorded in the journal, which makes it
// durable here and sends it later; the operation returns once it is recorded. Lock files, and an
// exclusive create with -excl-async off, take writeThrough's flows once the journal's changes
// they depend on have reached the drive.
#pragma once

#include "fsops/journal_port.h"
#include "fsops/write_through.h"

namespace lv {

class writeBack final : public writeThrough {
 public:
  // j must outlive this.
  writeBack(nodeFS& f, nodeJournal& j) : writeThrough(f), j_(j) {}

  int mkdir(const std::string& p, uint32_t mode, uint32_t pid, MetaPtr* out) override;
  int rmdir(const std::string& d) override;
  int unlink(node& dir, std::string_view name, const std::string& p, uint32_t pid) override;
  int rename(renameArgs r) override;
  int symlink(const std::string& p, const std::string& target, MetaPtr* out) override;
  void settle(const std::string& p) override;

  bool exclusiveDirect() const override;
  int save(node& n, const std::string& p, bool durable) override;
  int fsync(node& n) override;
  int attr(const std::string& p, const attrChange& a, MetaPtr* out) override;
  int64_t pendingSeq(const Meta& m) override { return j_.pendingSeq(m); }

 private:
  // The rename of a symbolic git reference (HEAD.lock onto HEAD holding "ref: ..."): no barrier.
  bool symref(const std::string& from, const std::string& to, const MetaPtr& m);

  nodeJournal& j_;
};

}  // namespace lv
