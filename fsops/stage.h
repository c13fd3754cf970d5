// stageFile: the local staging buffer of a file being written, owned by its node. The content
// lives in memory up to 1 MiB; a stage that needs more moves once into a spill file ("w-" and a
// random suffix) in the stage directory and works there in place from then on. Closing (or
// destroying) the stage deletes the spill file: nothing of a stage outlives it.
//
// Every call is made with the owning node's mutex held. ReadAt alone may also run on several
// threads at once while the owner keeps that mutex (the upload of the content reads it so).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "fsops/cdc.h"
#include "fsops/presplit.h"
#include "fsops/resplit.h"

namespace lv {

inline constexpr int64_t kStageMemMax = 1 << 20;  // largest in-memory stage
inline constexpr int64_t kPresplitFrom = 16 << 20;  // a spill file this long is cut while written

// What Stat tells: the spill file's own size and time, or those of the memory content.
struct stageInfo {
  int64_t size = 0;
  std::chrono::system_clock::time_point mtime;
  Error err;
};

class stageFile final : public readerAt {
 public:
  explicit stageFile(std::string dir) : dir(std::move(dir)) {}
  ~stageFile() override { Close(); }
  stageFile(const stageFile&) = delete;
  stageFile& operator=(const stageFile&) = delete;

  // Moves the content into a spill file when there is none yet and `needed` is above 1 MiB.
  // On failure the stage stays in memory.
  Error spill(int64_t needed);
  // Fewer bytes than asked, with an end-of-file error, at the end.
  ioN ReadAt(std::span<char> buf, int64_t off) override;
  // Grows the content with zero bytes up to off as needed.
  ioN WriteAt(std::string_view b, int64_t off);
  // Shortens or grows (with zero bytes).
  Error Truncate(int64_t size);
  int64_t Size() const;  // 0 when the spill file cannot be read
  std::chrono::system_clock::time_point ModTime() const;
  stageInfo Stat() const;
  // Hands the whole content to w in order, in pieces of at most 1 MiB; w's error stops it.
  Error CopyTo(const std::function<Error(std::string_view)>& w) const;
  // Deletes the spill file and forgets the memory content.
  void Close();
  // Moves the spill file to `to` (the same file system), first flushing it when sync is set,
  // so that its content need not be copied. The stage goes on reading that file; its next
  // change first copies the content into a spill file of its own, and Close leaves `to` alone.
  // Only for a spilled stage; on failure nothing has moved. move (when set) does the rename, for
  // a caller whose files go through a layer of its own; the flush then is the caller's too.
  Error handOver(const std::string& to, bool sync,
                 const std::function<Error(const std::string& from, const std::string& to)>&
                     move = nullptr);
  // The one who took the content handed over as `path` may later let that file go: take
  // then moves it to `to` and answers true once it is no one's but the stage's. The stage's
  // next change asks the files it handed over last, newest first, and rewrites in the one it
  // gets only the ranges that changed since, instead of copying the whole content. take is
  // dropped with the file's turn (a few hand-overs later) and by Close.
  void offer(const std::string& path, std::function<bool(const std::string& to)> take);
  // What the save of the content handed over last may cut it from: the pieces of the contents
  // handed over before (once their uploads have cut them) with the ranges changed since each,
  // and those cut ahead while it was written. Null before the first hand-over.
  std::shared_ptr<const pieceHint> handedPieces() const { return hint_; }
  // The stage has handed content over before.
  bool handedOver() const { return hint_ != nullptr; }
  // Bytes copied to make a private file after a hand-over, over the stage's life.
  int64_t copied() const { return copied_; }

  bool spilled() const { return fd_ >= 0; }
  // cdcSplitG of the first size bytes, taking the pieces already cut with g while the content
  // was written (see presplitter) and splitting only the rest; *cut (when set) gets the length
  // of that rest.
  Result<std::vector<cdcPiece>> split(int64_t size, const gearTable& g, int64_t* cut = nullptr);
  // Where the pieces cut ahead end (0 when none are).
  int64_t presplitKnownEnd() const { return ps_ ? ps_->knownEnd() : 0; }
  const std::string& spillPath() const { return path_; }

  const std::string dir;  // where a spill file goes
  std::string mem;        // the content while in memory; empty once spilled
  std::chrono::system_clock::time_point mtime = std::chrono::system_clock::now();
  // The table the drive's saves cut with; set, a large spill file is cut while it is written.
  std::optional<gearTable> presplitGear;

 private:
  // Makes room for n bytes in mem: a new buffer of the larger of n and twice the old capacity.
  void grow(size_t n);

  // Before a change of a handed-over spill file: a private copy to work on.
  Error unshare();
  // Makes fd (a file at p with the content) the stage's own in place of the shared one.
  Error takeFile(int fd, const std::string& p);
  // [from, to) may now differ from the files handed over.
  void changed(int64_t from, int64_t to);

  int fd_ = -1;       // the spill file, once made; kept until Close
  std::string path_;  // its name
  bool shared_ = false;  // the file was handed over: read it, never change or delete it
  std::unique_ptr<presplitter> ps_;  // reads fd_: ended before fd_ closes
  // Files handed over last, newest last: where the content may differ from each (sorted,
  // disjoint [from, to) ranges; lost: too many to track), and how to get it back.
  struct handed {
    std::string path;
    std::vector<std::pair<int64_t, int64_t>> ranges;
    bool lost = false;
    std::function<bool(const std::string& to)> take;
    std::shared_ptr<pieceMemo> memo;  // its pieces, once its save's upload has cut them
  };
  std::vector<handed> hist_;
  // unshare's cheap way: h's file, taken back to p, with the changed ranges rewritten.
  Error reuseFile(const std::string& p, const handed& h);
  int64_t copied_ = 0;
  std::shared_ptr<const pieceHint> hint_;
};

}  // namespace lv
