// jrec: one journal record. The persistent fields (upper camel case) are what a log frame carries
// as JSON; the rest lives only in memory while the journal owns the record. A record is shared by
// pointer (jrecPtr) between the journal's queues, the entries it shows (Meta::pr) and the tasks
// that send it; every in-memory field is guarded by the journal mutex (Journal::mu) once the
// record has been inserted.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "drive/meta.h"
#include "fsops/cdc.h"  // kInlineMax, sha256Hex (the form of Sha)
#include "fsops/resplit.h"

namespace lv {

class doneSignal;
struct bItem;

// Operation codes. kMv, kAmend, kWithdraw and kDone only ever serve the log.
namespace op {
inline constexpr std::string_view kWrite = "w";
inline constexpr std::string_view kMv = "mv";
inline constexpr std::string_view kMvd = "mvd";
inline constexpr std::string_view kRm = "rm";
inline constexpr std::string_view kRd = "rd";
inline constexpr std::string_view kMd = "md";
inline constexpr std::string_view kSl = "sl";
inline constexpr std::string_view kAt = "at";
inline constexpr std::string_view kAmend = "a";
inline constexpr std::string_view kWithdraw = "x";
inline constexpr std::string_view kDone = "done";
}  // namespace op

// Record states.
enum : int { kQueued = 0, kInFlight = 1, kFinished = 2, kDropped = 3 };

inline constexpr int64_t kShaMax = 64LL << 20;          // larger contents carry no checksum
inline constexpr int64_t kSeqMax = 1LL << 53;           // readers refuse larger seq and ref

struct jrec {
  // --- persistent, in the order they are serialised ---
  int64_t Seq = 0;
  std::string Op;
  std::string Path;  // for a rename the new path
  int64_t Ref = 0;
  int64_t Base = 0;
  int64_t Size = 0;
  // Lowercase hex SHA-256; empty above kShaMax, and for a large content a stage hands over
  // again (see moveStage).
  std::string Sha;
  std::optional<uint32_t> Mode;
  int64_t Mtime = 0;
  int64_t ID = 0;
  uint64_t Ino = 0;
  int64_t At = 0;
  bool Mem = false;  // the content travels inside the frame (`mem`)
  std::string From;
  bool Bar = false;
  std::optional<Meta> Src;
  int64_t Atime = 0;
  int64_t Ctime = 0;
  std::string Target;

  // --- in memory only ---
  MetaPtr srcM;
  int64_t linger = 0;
  std::string mem;
  int state = kQueued;
  bool urgent = false;
  bool hot = false;
  std::vector<std::shared_ptr<jrec>> deps;
  int pin = 0;
  // Entry points logging a move or withdrawal of this queued record; it is not sent meanwhile.
  int moving = 0;
  // The seq of the local move that gave an unsent save its path (0: never moved). Creations of
  // its new directories made before the move are earlier than the save for ordering.
  int64_t movedAt = 0;
  std::shared_ptr<bItem> bi;
  const jrec* parkedOn = nullptr;  // the unfinished record this one waits for to be sent
  int64_t lingerUntil = 0;         // a lingering save's time to be looked at again
  uint32_t pid = 0;
  std::function<bool(const jrec&)> dep;
  bool force = false;
  bool replay = false;
  bool tried = false;  // an earlier try got no answer it could read, so it may have landed
  std::shared_ptr<doneSignal> done;
  MetaPtr meta;
  MetaPtr up;
  // Shared by the entries that show a save kept in a data file (dataHolds).
  std::weak_ptr<void> hold;
  // For a save whose data file is a stage's handed-over file: earlier contents its upload may
  // cut it from, and where the pieces it cuts are kept for the next save.
  std::shared_ptr<const pieceHint> pieces;

  bool is(std::string_view o) const { return Op == o; }
  // What the drive shows may be this record's own earlier try (before a restart, or unanswered).
  bool mayHaveLanded() const { return replay || tried; }
};
using jrecPtr = std::shared_ptr<jrec>;

// The record's persistent fields as one JSON object, keys in declaration order, zero values
// left out (but "seq" and "op" always). Fails only for text that is not valid UTF-8, which JSON
// cannot carry without changing it.
Result<std::string> recJSON(const jrec& r);
// Reads a record back; unknown keys are ignored, a known key of the wrong type is an error.
Result<jrec> parseRec(std::string_view json);

}  // namespace lv
