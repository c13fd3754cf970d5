// dataHolds: when the data file of a dropped save goes. Entries that show a pending save
// (Meta::pr) read its data file by path: an open file handle keeps the entry its open saw, and
// a read in progress holds one too. The journal hands out Meta::pr as a pointer that shares
// ownership with a hold of the save; the file of a dropped save goes as soon as the save is
// dropped and no such entry is left, whichever comes last. A landed save's file is the
// sender's: readers of a landed save fall back to the drive's entry.
// Thread-safe; its own mutex is a leaf, so entries may go under any lock.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "journal/files.h"
#include "journal/jrec.h"

namespace lv {

class dataHolds {
 public:
  // A file goes through later (when set): the journal removes it once the record that dropped
  // its save is durable.
  explicit dataHolds(fileLayer& files, std::function<void(const std::string&)> later = nullptr);
  ~dataHolds();  // holds still out then remove nothing
  dataHolds(const dataHolds&) = delete;
  dataHolds& operator=(const dataHolds&) = delete;

  // Meta::pr for an entry that shows rec, a save whose content is in the data file at path.
  // With the journal mutex held (rec's in-memory fields).
  jrecPtr shown(const jrecPtr& rec, const std::string& path);
  // rec was dropped: its data file at path goes now, or when the last entry showing it goes.
  // With the journal mutex held.
  void dropped(const jrec& rec, const std::string& path);
  // From now on files go at once, not through later.
  void removeNow();
  // A stage's claim on the data file of rec, a save whose content it handed over: while the
  // claim lives, the file of the save once landed stays for take (and goes with the claim).
  // With the journal mutex held.
  std::shared_ptr<void> claim(const jrecPtr& rec, const std::string& path);
  // rec landed and its "done" is in the log (the claimant flushes the log before it changes a
  // file it took): false when its file may go once the log is flushed; true when a claim keeps
  // it. Any lock or none.
  bool landed(const jrec& rec);
  // The claimed file of rec is the claimant's from now on (nobody removes it) when the journal
  // has let it go (landed, or dropped with no entry left showing it but the claim). With the
  // journal mutex held (no entry can come while it is checked).
  bool take(const jrec& rec);

  struct ctx;

 private:
  std::shared_ptr<ctx> ctx_;
};

}  // namespace lv
