// Counted references from stored entries and kept versions to one drive's pieces: every listing
// of a piece in an entry's or a version's piece list counts once. A write transaction gathers
// its changes here and applies them before it commits; a piece whose count reaches zero loses
// its record (and its bytes from the drive's usage) in that same transaction. Its file must go
// only after the commit, and before the writer lock is released, so that no upload of the same
// piece can land between the two: the caller removes freed() then.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tools/localdrive/sqlite.h"

namespace lv::localdrive {

using Pieces = std::vector<std::pair<std::string, int64_t>>;  // (hash, size) in file order

class PieceRefs {
 public:
  void add(const Pieces& p);
  void drop(const Pieces& p);
  // Writes the counts within the caller's transaction on db. False when a piece to be added
  // has no record (it went since the caller looked): nothing may then be committed.
  bool apply(Db& db, int64_t drive);
  const std::vector<std::string>& freed() const { return freed_; }

 private:
  std::map<std::string, int64_t> delta_;
  std::vector<std::string> freed_;
};

// "hash:size,hash:size", the form piece lists are stored in.
std::string piecesText(const Pieces& p);
Pieces parsePieces(const std::string& s);

// Sets every record's count from the entries and versions of the database and removes the
// records nothing refers to (their files are left to ChunkFiles::sweep). For data directories
// made before pieces were counted; runs within the caller's transaction. Answers how many
// records went.
int64_t recountPieces(Db& db);

}  // namespace lv::localdrive
