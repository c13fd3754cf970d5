/*
 * Serves a byte range of a file from the nearest source that has it: a pending record's memory or
 * data file, then the cache, then the drive. readContent enters readAny, which picks the pending,
 * chunked or inline path; a pending record can lead back into readAny with another entry. Fetches
 * are claimed by key in inflight, so a second reader can wait for the first and then look in the
 * cache again. A fetch may succeed without leaving a cache entry, so the read paths can still
 * answer from the fetched bytes.
 */
#include "content/reads.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/buffer_pool.h"
#include "base/fileio.h"
#include "content/read_ahead.h"
#include "content/verify.h"
#include "drive/api.h"
#include "drive/counters.h"

namespace lv {

namespace {

// A pending rename may name another pending entry as its source; a chain longer than this is a
// loop in the journal's records, not content.
constexpr int kMaxPendingHops = 16;

struct piecePos {
  size_t i = 0;
  int64_t start = 0;
  bool found = false;
};

// Adds up piece sizes until c falls inside one. With pieces of 100 and 50 bytes, c = 120 gives {1,
// 100, true}; c = 100 also lands in piece 1, and c = 150 is not found. An empty piece is never
// chosen.
piecePos findPiece(const Meta& m, int64_t c) {
  int64_t d = 0;
  for (size_t i = 0; i < m.Chunks.size(); i++) {
    int64_t s = m.Chunks[i].Size;
    if (c < d + s) return {i, d, true};
    d += s;
  }
  return {};
}

// Copies answer bytes from off into buf; 0 when off lies beyond the answer.
size_t copyFrom(std::string_view src, int64_t off, std::span<char> buf) {
  if (off < 0 || static_cast<size_t>(off) >= src.size()) return 0;
  // The test above keeps off below src.size(), so this subtraction cannot wrap.
  size_t n = std::min(buf.size(), src.size() - static_cast<size_t>(off));
  std::memcpy(buf.data(), src.data() + off, n);
  return n;
}

// Reads at off until buf is full or the end of the file; empty on an error.
std::optional<size_t> preadFile(const std::string& path, std::span<char> buf, int64_t off) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  readCount r = preadFull(fd, buf, off);
  ::close(fd);
  if (r.err) return std::nullopt;
  return r.n;
}

// Inline wins even when pieces are listed; an entry with neither is read as inline content too.
bool chunked(const Meta& m) { return !m.Inline && !m.Chunks.empty(); }

// Size of block b of a piece of size bytes.
int64_t blockSize(int64_t b, int64_t size) { return std::min(kBlock, size - b * kBlock); }

Error shortPiece(const Meta& m, size_t i) {
  return Error::withErrno(EIO, "piece " + m.Chunks[i].Key + " is shorter than its listed size");
}

}  // namespace

contentReader::contentReader(API* a, DiskCache* c, Counters* n, pendingReads* p)
    : api(a), cache(c), cnt(n), pend(p) {}

// Background tasks capture this and use the cache and inflight, so they must end before any member
// goes.
contentReader::~contentReader() { bg.wait(); }

std::shared_ptr<doneSignal> contentReader::claim(const std::string& key) {
  std::lock_guard lk(imu);
  auto [it, fresh] = inflight.try_emplace(key);
  if (!fresh) return nullptr;
  // try_emplace left a null pointer in the map; it is filled under the same lock, so no other
  // thread can see it.
  it->second = std::make_shared<doneSignal>();
  return it->second;
}

void contentReader::release(const std::string& key, const std::shared_ptr<doneSignal>& f) {
  {
    std::lock_guard lk(imu);
    auto it = inflight.find(key);
    // Only the claim that f stands for is removed. It goes before the signal closes, so a woken
    // reader no longer finds the finished fetch in the map.
    if (it != inflight.end() && it->second == f) inflight.erase(it);
  }
  f->close();
}

bool contentReader::fetching(const std::string& key) {
  std::lock_guard lk(imu);
  return inflight.count(key) > 0;
}

Error contentReader::once(const std::string& key, const std::function<Error()>& f,
                          const std::function<bool()>& ready) {
  std::shared_ptr<doneSignal> other;
  std::shared_ptr<doneSignal> mine;
  {
    std::lock_guard lk(imu);
    auto [it, fresh] = inflight.try_emplace(key);
    if (fresh) {
      it->second = std::make_shared<doneSignal>();
      mine = it->second;
    } else {
      other = it->second;
    }
  }
  if (other) {
    other->wait();
    // A waiter is not given the other fetch's error; it sees only that the content is missing. It
    // then runs f without a claim, so several waiters may fetch at once after a failure.
    if (ready ? ready() : cache->has(key)) return {};
    return f();
  }
  Error e = f();
  release(key, mine);
  return e;
}

Error contentReader::fetchInline(const std::string& path, const Meta& m) {
  std::string name = contentName(m, 0);
  return once(name, [&]() -> Error {
    // The content may have been stored between the caller's miss and this claim.
    if (cache->has(name)) return {};
    Answer a = api->callOn(false, "GET", "read", {{"path", {path}}, {"inlineOnly", {"1"}}});
    if (a.err) return a.err;
    Meta got;
    if (auto pm = parseMeta(a.headers.get("x-meta"))) got = std::move(*pm);
    // The body is checked against the hash sent with it, not m's, so content that changed on the
    // drive is still cached under its new name while this reader gets the error below.
    if (Error e = checkHash(path, got.Hash, a.body)) return e;
    if (!got.Hash.empty()) cache->put("i_" + got.Hash, a.body);
    if (got.Hash != m.Hash) return Error::msg("changed while reading");
    return {};
  });
}

// The length is not compared with the listed size here, and a key without a SHA-256 passes the
// check, so callers must compare the size themselves before caching the bytes.
Result<std::string> contentReader::getPiece(const Meta& m, size_t i) {
  const std::string& key = m.Chunks[i].Key;
  Query q{{"k", {key}}};
  // Sealed bytes never compress: asking would only make the drive try on every piece.
  if (!api->crypt.load()) q["gz"] = {"1"};
  // Hashed while it arrives, so the check is done about when the transfer is.
  bodyHash h(promisedHash(contentName(m, i)), m.Chunks[i].Size > kRangeMin);
  Answer a = api->callOn(true, "GET", "chunk", q, std::nullopt, m.Chunks[i].Size,
                         [&h](size_t at, std::string_view b) { h.take(at, b); });
  if (a.err) return a.err;
  // If the watch did not see the body once and in order, this hashes the complete body instead.
  if (Error e = h.check("piece " + key, a.body)) return e;
  return std::move(a.body);
}

Error contentReader::storePiece(const Meta& m, size_t i, const std::string& name) {
  const std::string& key = m.Chunks[i].Key;
  Query q{{"k", {key}}};
  if (!api->crypt.load()) q["gz"] = {"1"};
  Answer a = api->callOn(true, "GET", "chunk", q, std::nullopt, m.Chunks[i].Size);
  if (a.err) return a.err;
  // Checked slice by slice as it is written: the bytes pass through memory once, not twice.
  hashCheck h(promisedHash(name));
  std::string tmp = cache->stage(name, a.body, [&](std::string_view s) { h.update(s); });
  // Nothing staged: stored meanwhile, or the write failed and a reader fetches it again.
  const int64_t size = static_cast<int64_t>(a.body.size());
  // The length is taken first because the move gives the bytes away, and commit still needs it.
  answerBuffers().give(std::move(a.body));
  // Success therefore does not promise a cache entry: a caller reads the cache again and falls
  // back to getPiece.
  if (tmp.empty()) return {};
  if (Error e = h.check("piece " + key)) {
    cache->discard(tmp);
    return e;
  }
  cache->commit(name, tmp, size);
  return {};
}

Error contentReader::fetchChunk(const Meta& m, size_t i) {
  if (i >= m.Chunks.size()) return Error::msg("chunk not readable");
  std::string name = contentName(m, i);
  // The key is also the cache entry's name, so once needs no ready function here.
  return once(name, [&]() -> Error {
    if (cache->has(name)) return {};
    return storePiece(m, i, name);
  });
}

bool contentReader::fetchAndServe(const MetaPtr& mp, size_t i, std::span<char> part, int64_t at,
                                  readN* out) {
  std::string name = contentName(*mp, i);
  auto f = claim(name);
  if (!f) return false;
  // Another fetch may have finished after the caller's cache check. The claim must be given back,
  // or later readers of this piece would wait for a fetch that never runs.
  if (cache->has(name)) {
    release(name, f);
    return false;
  }
  auto body = getPiece(*mp, i);
  if (!body) {
    release(name, f);
    *out = {0, body.err()};
    return true;
  }
  *out = {copyFrom(*body, at, part), {}};
  // A piece of the wrong length is not cached; the caller gets what part of it there is and
  // reports a short count.
  if (static_cast<int64_t>(body->size()) != mp->Chunks[i].Size) {
    answerBuffers().give(std::move(*body));
    release(name, f);
    return true;
  }
  // The piece stays claimed until it is in the cache: a reader of it meanwhile waits for the
  // write rather than fetching it again.
  auto bytes = std::make_shared<std::string>(std::move(*body));
  bg.go([this, name, f, bytes] {
    cache->put(name, *bytes);
    answerBuffers().give(std::move(*bytes));
    release(name, f);
  });
  return true;
}

void contentReader::fetchChunkAsync(const MetaPtr& m, size_t i) {
  if (i >= m->Chunks.size()) return;
  std::string name = contentName(*m, i);
  if (cache->has(name)) return;
  auto f = claim(name);
  if (!f) return;  // already on its way; a reader that needs it waits in once()
  // The task holds its own reference to the entry, so the piece list outlives the read that
  // started it.
  bg.go([this, m, i, name, f] {
    // An error is dropped here: a reader that needs the piece finds it missing and makes its own
    // fetch.
    if (!cache->has(name)) storePiece(*m, i, name);
    release(name, f);
  });
}

int32_t contentReader::rangeMisses(const std::string& piece) {
  std::lock_guard lk(rmu);
  auto it = rangeMiss.find(piece);
  return it == rangeMiss.end() ? 0 : it->second->load();
}

readN contentReader::readRange(const MetaPtr& mp, size_t i, std::span<char> buf, int64_t off) {
  const Meta& m = *mp;
  if (i >= m.Chunks.size()) return {0, Error::msg("chunk not readable")};
  std::string name = contentName(m, i);
  const int64_t size = m.Chunks[i].Size;
  // Offsets are within the piece, and the range is widened to whole blocks. With off 200000, a
  // 100000-byte buffer and a piece of 350000, start is 131072 and want 300000; end would round up
  // to 393216 but is cut to 350000.
  const int64_t start = off / kBlock * kBlock;
  const int64_t want = off + static_cast<int64_t>(buf.size());
  const int64_t end = std::min(size, (want + kBlock - 1) / kBlock * kBlock);

  auto blocksCached = [&] {
    for (int64_t b = start / kBlock; b * kBlock < end; b++) {
      if (!cache->has(blockName(b, name))) return false;
    }
    return true;
  };
  // The range as this caller fetched it: served from here when the disk would not keep it.
  std::string fetched;
  if (!blocksCached()) {
    cnt->misc("rangeMiss");
    // Only ranges with the same first block and the same end share a fetch; other overlapping
    // ranges are fetched on their own.
    std::string key = "b" + std::to_string(off / kBlock) + "_" + name + "-" + std::to_string(end);
    Error e = once(key, [&]() -> Error {
      Answer a = api->callOn(true, "GET", "chunk",
                             {{"k", {m.Chunks[i].Key}},
                              {"off", {std::to_string(start)}},
                              {"len", {std::to_string(end - start)}}},
                             std::nullopt, size);
      if (a.err) return a.err;
      // A range cannot be checked against the hash of the whole piece, so a wrong length must be
      // refused before its bytes are filed under block names.
      if (static_cast<int64_t>(a.body.size()) != end - start) return Error::msg("short range read");
      std::string_view body = a.body;
      // In the example above 218928 bytes arrive: block 1 gets 131072 and block 2 the remaining
      // 87856, as substr stops at the end.
      for (int64_t p = 0; p < end - start; p += kBlock) {
        cache->put(blockName((start + p) / kBlock, name),
                   body.substr(static_cast<size_t>(p), static_cast<size_t>(kBlock)));
      }
      // Moved only after the loop, because body is a view of these bytes.
      fetched = std::move(a.body);
      return {};
    }, blocksCached);  // the key names no cache entry: a reader that waited checks the blocks
    if (e) return {0, e};
    std::atomic<int32_t>* counter;
    {
      std::lock_guard lk(rmu);
      auto& slot = rangeMiss[name];
      if (!slot) slot = std::make_unique<std::atomic<int32_t>>(0);
      // The pointer stays good after the lock is dropped: entries are not erased, and a rehash
      // does not move the counter itself.
      counter = slot.get();
    }
    // Exactly one caller sees the count reach 3, so the third miss starts the fetch of the whole
    // piece and later ones do not repeat it.
    if (counter->fetch_add(1) + 1 == 3) fetchChunkAsync(mp, i);
  } else {
    cnt->hit("block");
  }

  int64_t p = off;
  // Each turn copies from one block. In the example, block 1 gives 62144 bytes from 68928 on, then
  // block 2 gives 37856 from its start.
  while (p < want && p < size) {
    int64_t b = p / kBlock;
    int64_t in = p % kBlock;
    size_t n = static_cast<size_t>(std::min(kBlock - in, want - p));
    auto got = cache->readAt(blockName(b, name), buf.subspan(static_cast<size_t>(p - off), n), in,
                             blockSize(b, size));
    // Zero bytes count as a miss too, since p would not advance and the loop would not end.
    if (!got || *got == 0) {
      size_t sofar = static_cast<size_t>(p - off);
      std::span<char> rest = buf.subspan(sofar, static_cast<size_t>(std::min(want, size) - p));
      // fetched begins at start, not at the piece's first byte. It is empty when another reader
      // made the fetch or the blocks were already cached.
      if (!fetched.empty()) return {sofar + copyFrom(fetched, p - start, rest), {}};
      if (Error e = fetchChunk(m, i)) return {sofar, e};
      if (auto whole = cache->readAt(name, rest, p, size)) return {sofar + *whole, {}};
      // Not kept either (a full disk): the piece itself answers.
      auto body = getPiece(m, i);
      if (!body) return {sofar, body.err()};
      size_t n = copyFrom(*body, p, rest);
      answerBuffers().give(std::move(*body));
      if (n < rest.size()) return {sofar + n, Error::msg("chunk not readable")};
      return {sofar + n, {}};
    }
    p += static_cast<int64_t>(*got);
  }
  return {static_cast<size_t>(p - off), {}};
}

void contentReader::aheadOf(const MetaPtr& m, size_t i) {
  // Pieces cached or on their way are skipped by fetchChunkAsync, so calling this at every piece
  // mostly adds the one newly in reach.
  for (size_t k = i + 1; k < m->Chunks.size() && k <= i + kSeqAhead; k++) fetchChunkAsync(m, k);
}

void contentReader::pfUse(const std::string& name) {
  if (prefetcher* p = ahead.load()) p->pfUse(name);
}

void contentReader::noteMiss(const std::string& path) {
  if (prefetcher* p = ahead.load()) p->noteMiss(path);
}

readN contentReader::readContent(const std::string& path, const MetaPtr& m, std::span<char> buf,
                                 int64_t off, bool seq) {
  return readAny(path, m, buf, off, seq, 0);
}

readN contentReader::readAny(const std::string& path, const MetaPtr& m, std::span<char> buf,
                             int64_t off, bool seq, int depth) {
  if (!m) return {0, Error::msg("pending content not readable")};
  if (off < 0) return {0, Error::withErrno(EINVAL, "negative read offset")};
  // A read at or past the end is an empty success, which is how the end of the file is told.
  if (off >= m->Size || buf.empty()) return {};
  // Tested before the pieces, because a pending entry's content comes from its record.
  if (m->pr) return readPending(path, m, buf, off, seq, depth);
  if (chunked(*m)) return readChunked(m, buf, off, seq);
  return readInline(path, m, buf, off);
}

// Tries the sources in order: the renamed entry, the record's memory, its data file, then the
// entry the drive returned on upload.
readN contentReader::readPending(const std::string& path, const MetaPtr& m, std::span<char> buf,
                                 int64_t off, bool seq, int depth) {
  if (!pend) return {0, Error::msg("pending content not readable")};
  const jrec& r = *m->pr;
  auto ren = pend->renameSource(r);
  if (ren.isRename) {
    if (!ren.src || depth >= kMaxPendingHops) return {0, Error::msg("renamed content not readable")};
    // An empty path means the rename has finished, so the caller's path is used.
    readN got = readAny(ren.path.empty() ? path : ren.path, ren.src, buf, off, seq, depth + 1);
    if (got.err && !ren.path.empty() && ren.path != path) {
      // The rename may have reached the drive meanwhile: the content is at the new path now.
      readN moved = readAny(path, ren.src, buf, off, seq, depth + 1);
      if (!moved.err) return moved;
    }
    return got;
  }
  if (auto got = pend->readMem(r, buf, off)) {
    cnt->hit("journal");
    return {*got, {}};
  }
  std::string file = pend->dataFile(r);
  if (!file.empty()) {
    // The record's size bounds what it shows, even if the data file is longer.
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), m->Size - off));
    // A file that cannot be read is no error yet: the record may have been uploaded, and the
    // drive's entry is tried next.
    if (auto got = preadFile(file, buf.first(n), off)) {
      cnt->hit("journal");
      return {*got, {}};
    }
  }
  MetaPtr up = pend->uploaded(r);
  if (!up || up->pr || depth >= kMaxPendingHops) return {0, Error::msg("pending content not readable")};
  return readAny(path, up, buf, off, seq, depth + 1);
}

// Serves one piece per turn: c is the position in the file, d the start of its piece, c - d the
// position in the piece. With pieces of 100 and 50 bytes, 40 bytes at 80 come as 20 from piece 0
// at 80 and 20 from piece 1 at 0.
readN contentReader::readChunked(const MetaPtr& mp, std::span<char> buf, int64_t off, bool seq) {
  const Meta& m = *mp;
  const int64_t stop = std::min(m.Size, off + static_cast<int64_t>(buf.size()));
  int64_t c = off;
  size_t total = 0;
  while (c < stop) {
    piecePos pp = findPiece(m, c);
    if (!pp.found) return {total, Error::withErrno(EIO, "pieces end before the file's size")};
    const size_t i = pp.i;
    const int64_t d = pp.start;
    const int64_t pieceEnd = d + m.Chunks[i].Size;
    const int64_t upto = std::min(stop, pieceEnd);
    std::span<char> part = buf.subspan(static_cast<size_t>(c - off), static_cast<size_t>(upto - c));
    std::string name = contentName(m, i);
    pfUse(name);

    if (cache->has(name)) {
      cnt->hit("data");
    } else {
      cnt->misc("dataMiss");
      // A sealed piece opens only whole, so the drive sends all of it for any range: keep it
      // whole in the cache rather than fetch it again for every other block.
      if (!seq && m.Chunks[i].Size > kRangeMin && !fetching(name) && !api->crypt.load()) {
        readN r = readRange(mp, i, part, c - d);
        total += r.n;
        if (r.err) return {total, r.err};
        c += static_cast<int64_t>(r.n);
        if (r.n == 0) break;
        continue;
      }
      readN got;
      if (fetchAndServe(mp, i, part, c - d, &got)) {
        if (got.err) return {total, got.err};
        // Done here because the continue below skips the call made for cached pieces.
        if (seq) aheadOf(mp, i);
        if (got.n < part.size()) return {total + got.n, shortPiece(m, i)};
        total += got.n;
        c += static_cast<int64_t>(got.n);
        continue;
      }
      // Reached when another fetch holds the piece or it has just been cached: once waits or
      // returns at once, and the cache read below answers.
      if (Error e = fetchChunk(m, i)) return {total, e};
    }

    if (seq) aheadOf(mp, i);

    size_t n = 0;
    if (auto got = cache->readAt(name, part, c - d, m.Chunks[i].Size)) {
      n = *got;
    } else {
      // Gone or damaged: the cache dropped it; what is fetched now takes its place.
      auto body = getPiece(m, i);
      if (!body) return {total, body.err()};
      // Bytes of another length than listed still answer this read but do not become an entry.
      if (static_cast<int64_t>(body->size()) == m.Chunks[i].Size) cache->put(name, *body);
      n = copyFrom(*body, c - d, part);
      answerBuffers().give(std::move(*body));
    }
    // Never an early end: the reader would take it for the end of the file.
    if (n < part.size()) return {total + n, shortPiece(m, i)};
    total += n;
    c += static_cast<int64_t>(n);
  }
  return {total, {}};
}

readN contentReader::readInline(const std::string& path, const MetaPtr& mp, std::span<char> buf,
                                int64_t off) {
  const Meta& m = *mp;
  std::string name = contentName(m, 0);
  pfUse(name);
  if (auto got = cache->readAt(name, buf, off, m.Size)) {
    cnt->hit("data");
    return {*got, {}};
  }
  cnt->misc("dataMiss");
  noteMiss(path);
  if (Error e = fetchInline(path, m)) return {0, e};
  // The fetch can succeed although the cache kept nothing, so a miss here leads to a direct
  // request.
  if (auto got = cache->readAt(name, buf, off, m.Size)) return {*got, {}};

  Answer a = api->callOn(false, "GET", "read", {{"path", {path}}, {"inlineOnly", {"1"}}});
  if (a.err) return {0, a.err};
  Meta got;
  if (auto pm = parseMeta(a.headers.get("x-meta"))) got = std::move(*pm);
  // These bytes go straight to the reader, so they must be the version m describes.
  if (got.Hash != m.Hash) return {0, Error::msg("changed while reading")};
  if (Error e = checkHash(path, got.Hash, a.body)) return {0, e};
  size_t n = copyFrom(a.body, off, buf);
  // A short answer is an error unless the file ends there: for a size of 100, a 50-byte buffer at
  // 80 needs only 20 bytes.
  if (static_cast<int64_t>(n) < std::min<int64_t>(static_cast<int64_t>(buf.size()), m.Size - off)) {
    return {n, Error::withErrno(EIO, "content of " + path + " is shorter than its size")};
  }
  return {n, {}};
}

}  // namespace lv
