// presplitter: cuts a large stage's spill file into pieces while the file is still being written,
// so that the save at close finds most of its pieces cut and hashed. A piece's cut depends only
// on its own bytes once the 4 MiB after its start are there, so a piece stays good until a write
// or a truncation reaches into it; those drop it and every later one, and the worker starts again
// from the last good piece. What is not known yet is split at the save as usual.
//
// The stage reports each change after it is in the file (wrote/truncated), with the owning node's
// mutex held; known() may be called at any time. The file descriptor must stay open until the
// presplitter is destroyed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "fsops/cdc.h"

namespace lv {

class presplitter {
 public:
  // Starts the worker over fd, whose content is size bytes long now.
  presplitter(int fd, int64_t size, const gearTable& g);
  ~presplitter();  // stops the worker and waits for it
  presplitter(const presplitter&) = delete;
  presplitter& operator=(const presplitter&) = delete;

  // Bytes [off, end) were written.
  void wrote(int64_t off, int64_t end);
  // The content is now size bytes long.
  void truncated(int64_t size);

  // Stops cutting ahead, without waiting for a round in progress; changes still drop the pieces
  // they reach.
  void quit();

  // The pieces known from offset 0 on, in order; the rest of the content starts where the last
  // one ends. Empty when g is not the table the pieces were cut with.
  std::vector<cdcPiece> known(const gearTable& g) const;
  // Where the known pieces end.
  int64_t knownEnd() const;

  // Content needed beyond the known pieces before a round of cutting starts.
  static constexpr int64_t kRound = 16 << 20;
  // A round reads at most this much.
  static constexpr int64_t kRoundMax = 64 << 20;
  // Helper threads of a round: few, so that the writes it runs behind keep their speed.
  static constexpr int kHelpers = 2;

 private:
  void run();
  // Drops the pieces that reach past off.
  void changedFrom(int64_t off);  // mu_ held

  const int fd_;
  const gearTable gear_;
  std::thread worker_;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool stop_ = false;
  int64_t size_;                 // the content's length as reported
  int64_t frontier_ = 0;         // bytes below it may be under the worker's eyes
  uint64_t gen_ = 0;             // raised by every change below frontier_
  std::vector<cdcPiece> pieces_;  // known pieces, from 0 to start_
  int64_t start_ = 0;
};

}  // namespace lv
