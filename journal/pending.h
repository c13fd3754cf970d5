// pendingIndex: what the pending records make the file system look like before the drive has
// them. It is the one owner of the overlay's maps: the record that gives a path its new state,
// the one that takes a path away, unfinished attribute changes of paths shown by the drive's
// entries, which directories hold pending records at or below them, and the records that landed
// recently (a listing fetched meanwhile must not bring back the state before them). Records enter
// with show, leave with ended, and a queued save changes its path with moved; every operation
// keeps the maps consistent with one another.
//
// Not thread-safe: every call is made with the journal mutex (Journal::mu) held. It never calls
// out, so the caller may hold it while the FS's mutex is held too (overlay).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "journal/jrec.h"
#include "metadata/listing.h"

namespace lv {

// Attribute changes of a path that have not reached the drive yet, to lay over an entry the drive
// answered before they land.
struct attrPatch {
  std::optional<uint32_t> mode;
  int64_t mtime = 0, atime = 0, ctime = 0;
  void apply(Meta& m) const {
    if (mode) m.Mode = *mode;
    if (mtime) m.Mtime = mtime;
    if (atime) m.Atime = atime;
    if (ctime) m.Ctime = ctime;
  }
};

// A temporary inode number for an entry the drive has not numbered yet.
uint64_t freshIno();
// A directory's temporary inode number, the same for the life of the process (setDirIno: the
// one its creation shows).
uint64_t dirIno(const std::string& path);
void setDirIno(const std::string& path, uint64_t ino);

class pendingIndex {
 public:
  // rec (just filed) shows its change. Answers the queued saves it replaces, which the caller
  // drops: they will never be sent.
  std::vector<jrecPtr> show(const jrecPtr& rec);
  // rec finished (landed: it reached the drive) or was dropped: it shows nothing any more.
  void ended(const jrecPtr& rec, bool landed);
  // The queued save `save`, shown at `from`, has taken its new path (save->Path): answers the
  // saves that replaces, as show does.
  std::vector<jrecPtr> moved(const jrecPtr& save, const std::string& from);

  // The record that gives path its new state, or that takes it away; null when none.
  jrecPtr shownAt(const std::string& path) const;
  jrecPtr goneAt(const std::string& path) const;
  // What path looks like: the pending entry, a directory that holds pending records, ENOENT for
  // a path taken away; {} (not decided) when nothing pending touches it.
  entryAns lookup(const std::string& path) const;
  // dir holds pending records at or below it.
  bool hasUnder(const std::string& dir) const;
  // A pending directory creation shows dir.
  bool madeHere(const std::string& dir) const;
  // What the unfinished "at" records of path change, oldest first.
  attrPatch attrsOf(const std::string& path) const;

  // The landing generation: a listing fetched after it was read is brought up to date by
  // overlay with it.
  int64_t mark() const { return finGen_; }
  void overlay(const std::string& dir, Listing& entries, int64_t gen) const;

  // An entry for a directory shown only because pending records lie below it; its inode number
  // stays the same for the life of the process.
  static MetaPtr localDirEntry(const std::string& path);
  // What the Data of the entry a landed record leaves keeps: a link's target (the record's own,
  // or the one shown before, when the drive's answer has none), nothing for the rest. Without
  // it readlink would read the path from the drive, which may still hold another file.
  static void landedData(Meta& m, const jrec& r, const Meta* shown);

 private:
  // A record that landed recently.
  struct landed {
    int64_t gen = 0;  // the landing generation
    int64_t at = 0;   // ms since the epoch
    jrecPtr r;
  };

  void supersede(const std::string& p, const jrecPtr& rec, std::vector<jrecPtr>& dropped);
  void showAt(const jrecPtr& rec);
  void unshowAt(const std::string& p, const jrecPtr& rec);
  void addKids(const std::string& path, int delta);
  void goneSet(const std::string& p, const jrecPtr& rec);
  void goneErase(const std::string& p, const jrecPtr& rec);
  void attrErase(const jrecPtr& rec);
  void noteLanded(const jrecPtr& rec);

  pathMap<jrecPtr> pend_;               // the record that gives a path its new state
  pathMap<jrecPtr> gone_;               // the record that takes a path away
  pathMap<pathMap<int>> goneIn_;        // gone_, by parent directory and name
  // Unfinished attribute changes of paths without a pending entry, oldest first, by parent
  // directory and name: a listing fetched before they land must still show them.
  pathMap<pathMap<std::vector<jrecPtr>>> attrIn_;
  pathMap<pathMap<int>> kids_;          // per directory: child names with pending records below
  pathMap<pathMap<landed>> landedIn_;   // by parent directory and name
  int64_t finGen_ = 0;
};

}  // namespace lv
