// Cutting a content again from the pieces of an earlier one. A cut depends only on the bytes
// since the previous cut (at most 4 MiB of them), so an earlier piece whose bytes did not change
// and which starts where a new piece starts is that new piece again, hash and all. Only the
// pieces around the changed ranges are read, cut and hashed; once a new cut falls on an earlier
// one past a change, the earlier pieces are taken as they are up to the next change.
//
// The changes must be in place (a database rewriting pages, a file growing or shrinking at its
// end): offsets in the earlier and the new content are the same.
//
// A save keeps the piece list of its content in a pieceMemo once its upload has cut it; the
// stage that handed the content over tells the next save which earlier contents it may start
// from and where it differs from each (pieceHint).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "fsops/cdc.h"

namespace lv {

// Sorted, disjoint [from, to) ranges of a content.
using byteRanges = std::vector<std::pair<int64_t, int64_t>>;

// The pieces of one content, cut with one gear table.
struct pieceList {
  gearTable gear{};
  // The content's length. A piece ending there may have been cut by the end; any other piece by
  // its own bytes. kHeadOnly: none of the pieces was cut by the end (a head cut ahead).
  int64_t size = 0;
  std::vector<cdcPiece> pieces;  // in order from offset 0, no gaps; may end before size
};
inline constexpr int64_t kHeadOnly = INT64_MAX;

// The piece list of one content, once an upload has cut it. Thread-safe; its mutex is a leaf.
class pieceMemo {
 public:
  void set(std::shared_ptr<const pieceList> l);
  std::shared_ptr<const pieceList> get() const;
  // Takes the cutting of the content on: false when it is cut, or being cut, already.
  bool claim();
  // Ends a claim; l (when set) is the list.
  void release(std::shared_ptr<const pieceList> l);
  // The list, once a cut in progress has ended; null when there is none.
  std::shared_ptr<const pieceList> await() const;

 private:
  mutable std::mutex mu_;  // guards l_, cutting_
  mutable std::condition_variable cv_;
  std::shared_ptr<const pieceList> l_;
  bool cutting_ = false;
};

// An earlier content and where the content at hand may differ from it.
struct pieceBasis {
  std::shared_ptr<pieceMemo> memo;
  byteRanges changed;
  // The pieces are of this same content, cut ahead while it was written: none of them need be
  // on the drive.
  bool ahead = false;
};

// What a save knows before its upload cuts its content: where its own pieces are kept, and
// the earlier contents it may start from.
struct pieceHint {
  std::shared_ptr<pieceMemo> own;
  std::vector<pieceBasis> from;
};

// The pieces of the size bytes of r, given old, the pieces of a content that differs from r's
// only within changed (a change of length counts as changed between the two lengths either way).
// *cut (when set) gets the number of bytes read and hashed.
Result<std::vector<cdcPiece>> cdcResplitG(readerAt& r, int64_t size, const gearTable& g,
                                          const pieceList& old, const byteRanges& changed,
                                          int64_t* cut = nullptr);

// How many bytes of a content of size bytes cdcResplitG would take from old unread, at most.
int64_t reusableBytes(const pieceList& old, const byteRanges& changed, int64_t size);

// cdcSplitG, starting from the hint's earlier content that keeps the most bytes when it keeps
// at least half of them; the result is kept in hint->own. *cut as for cdcResplitG. *fresh (when
// set) gets, when an earlier content (not one cut ahead) was started from, the indexes of the
// pieces it does not have: what the drive most likely lacks.
// When the hint's own pieces are already there (cutAhead), they are the result.
Result<std::vector<cdcPiece>> splitWith(readerAt& r, int64_t size, const gearTable& g,
                                        const pieceHint* hint, int64_t* cut = nullptr,
                                        std::optional<std::vector<size_t>>* fresh = nullptr);

// The pieces of the content cut from the hint's earlier content that keeps the most, for a save
// waiting to be sent; null when none keeps at least half of the bytes or hint.own is there
// already. The caller keeps them in hint.own once it knows r did not change meanwhile. *cut as
// for cdcResplitG.
std::shared_ptr<const pieceList> cutAhead(readerAt& r, int64_t size, const gearTable& g,
                                          const pieceHint& hint, int64_t* cut = nullptr);

}  // namespace lv
