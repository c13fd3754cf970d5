/*
 * Nets reference changes per hash in memory, then writes them to the chunks table in one pass,
 * deleting rows that fall to zero and lowering the drive's usage by their sizes. add() and drop()
 * touch only delta_; apply() writes it out and fills freed_. The stored text form is what
 * recountPieces() parses to rebuild the counts from scratch.
 */
#include "tools/localdrive/piece_refs.h"

namespace lv::localdrive {

void PieceRefs::add(const Pieces& p) {
  for (const auto& [h, n] : p) delta_[h]++;
}

void PieceRefs::drop(const Pieces& p) {
  for (const auto& [h, n] : p) delta_[h]--;
}

bool PieceRefs::apply(Db& db, int64_t drive) {
  int64_t freedBytes = 0;
  for (const auto& [h, n] : delta_) {
    // A piece dropped and added again in one transaction nets to 0, so its record is left alone
    // and not freed.
    if (n == 0) continue;
    Stmt s = db.prepare(
        "UPDATE chunks SET refs = refs + ? WHERE drive=? AND hash=? RETURNING refs, size");
    s.bind(1, n).bind(2, drive).bind(3, h);
    if (!s.step()) {
      if (n > 0) return false;
      continue;  // a record that was never there cannot lose a reference
    }
    const int64_t refs = s.i64(0), size = s.i64(1);
    while (s.step()) {
    }
    if (refs > 0) continue;
    Stmt del = db.prepare("DELETE FROM chunks WHERE drive=? AND hash=?");
    del.bind(1, drive).bind(2, h).exec();
    freed_.push_back(h);
    freedBytes += size;
  }
  if (freedBytes > 0) {
    Stmt u = db.prepare("UPDATE drives SET used = used - ? WHERE id=?");
    u.bind(1, freedBytes).bind(2, drive).exec();
  }
  return true;
}

std::string piecesText(const Pieces& p) {
  std::string s;
  for (const auto& [h, n] : p) {
    if (!s.empty()) s += ',';
    s += h + ":" + std::to_string(n);
  }
  return s;
}

Pieces parsePieces(const std::string& s) {
  Pieces out;
  size_t i = 0;
  while (i < s.size()) {
    size_t comma = s.find(',', i);
    if (comma == std::string::npos) comma = s.size();
    size_t colon = s.find(':', i);
    if (colon != std::string::npos && colon < comma) {
      // For "a:5,b:7" the first round has colon 1 and comma 3 and yields ("a", 5); the next starts
      // at 4.
      out.emplace_back(s.substr(i, colon - i), std::stoll(s.substr(colon + 1, comma - colon - 1)));
    }
    i = comma + 1;
  }
  return out;
}

int64_t recountPieces(Db& db) {
  std::map<std::pair<int64_t, std::string>, int64_t> counts;
  for (const char* sql : {"SELECT drive, chunks FROM entries WHERE kind='f' AND inl=0",
                          "SELECT drive, chunks FROM versions WHERE inl=0"}) {
    Stmt s = db.prepare(sql);
    while (s.step()) {
      const int64_t drive = s.i64(0);
      for (const auto& [h, n] : parsePieces(s.str(1))) counts[{drive, h}]++;
    }
  }
  db.exec("UPDATE chunks SET refs = 0");
  for (const auto& [k, n] : counts) {
    Stmt s = db.prepare("UPDATE chunks SET refs=? WHERE drive=? AND hash=?");
    s.bind(1, n).bind(2, k.first).bind(3, k.second).exec();
  }
  // Has to run before the DELETE, as it sums the sizes of the rows about to go.
  db.exec(
      "UPDATE drives SET used = used - "
      "(SELECT COALESCE(SUM(size), 0) FROM chunks WHERE chunks.drive = drives.id AND refs = 0)");
  Stmt del = db.prepare("DELETE FROM chunks WHERE refs = 0");
  return del.exec();
}

}  // namespace lv::localdrive
