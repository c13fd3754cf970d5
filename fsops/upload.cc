// Saving content to the drive: the chunked save with its missing-piece exchange, and the direct
// save of a node's stage.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "content/disk_cache.h"
#include "drive/api.h"
#include "drive/api_err.h"
#include "drive/batcher.h"
#include "drive/json_in.h"
#include "e2ee/drive_crypt.h"
#include "fsops/node.h"
#include "fsops/resplit.h"

namespace lv {

namespace {

int64_t toMs(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The cache name of a piece: "c_" and the last component of its key.
std::string pieceName(const std::string& key) {
  const size_t at = key.rfind('/');
  return "c_" + (at == std::string::npos ? key : key.substr(at + 1));
}

// Runs fn on a thread of its own, or right here when no thread can be had.
std::future<void> aside(std::function<void()> fn) {
  try {
    return std::async(std::launch::async, fn);
  } catch (const std::system_error&) {
    fn();
    return {};
  }
}

// A save whose answer never arrived may still have reached the drive, and an exclusive one
// sent again is then refused as if the name were taken by someone else. Either way the drive's
// entry is this save when it holds exactly this content ("f" of the save header).
bool holdsSave(const Meta& m, const nlohmann::json& f, const std::string& inlineHash) {
  if (!m.isFile() || m.ID == 0) return false;
  if (f.contains("len")) {
    return m.Size == f["len"].get<int64_t>() && !m.Hash.empty() && m.Hash == inlineHash;
  }
  const auto& chunks = f["chunks"];
  if (m.Size != f["size"].get<int64_t>() || m.Chunks.size() != chunks.size()) return false;
  for (size_t i = 0; i < chunks.size(); i++) {
    if (encodeChunk(m.Chunks[i]) != chunks[i]) return false;
  }
  return true;
}

bool answerUnknown(const Error& err, bool excl) {
  const apiErr* e = asApiErr(err);
  if (!e) return true;
  return excl && e->errnoName == "EEXIST";
}

}  // namespace

Result<MetaPtr> nodeFS::uploadChunked(const std::string& path, nlohmann::json& hdr, readerAt& r,
                                      int64_t size, bool urgent, stageFile* stage,
                                      const pieceHint* hint) {
  // The cipher stays alive for the whole save even if the drive is re-keyed meanwhile.
  std::shared_ptr<const driveCrypt> dc = api->crypt.load();
  const gearTable& gear = dc ? dc->gearTable() : defaultGear();
  const auto t0 = std::chrono::steady_clock::now();
  int64_t cut = size;
  std::optional<std::vector<size_t>> fresh;
  auto split =
      stage ? stage->split(size, gear, &cut) : splitWith(r, size, gear, hint, &cut, &fresh);
  if (!split.ok()) return split.err();
  cnt->misc("chunkBytesCut", cut);
  cnt->misc("ms_chunking", std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - t0)
                               .count());
  const std::vector<cdcPiece>& pieces = *split;

  const std::string prefix = api->chunkPrefix();
  nlohmann::json list = nlohmann::json::array();
  std::unordered_map<std::string, size_t> byKey;  // equal pieces share one key
  std::vector<std::string> keys;
  for (size_t i = 0; i < pieces.size(); i++) {
    std::string key = prefix + "/c/" + pieces[i].Hash;
    list.push_back(encodeChunk({key, pieces[i].Len}));
    byKey.emplace(key, i);
    keys.push_back(std::move(key));
  }
  hdr["f"] = {{"size", size}, {"chunks", std::move(list)}};

  std::vector<std::string> missing;
  // A content cut from an earlier one: the drive lacks its new pieces but by chance, so they go
  // first and a single save follows; whatever else the drive lacks goes after its answer.
  bool guessed = false;
  if (pieces.size() == 1) {
    missing = keys;
  } else if (fresh && !fresh->empty()) {
    std::unordered_set<std::string> seen;
    for (size_t i : *fresh) {
      if (seen.insert(keys[i]).second) missing.push_back(keys[i]);
    }
    guessed = true;
  } else {
    auto first = batch->doItem(hdr, "");
    if (first.ok()) return first;
    const apiErr* e = asApiErr(first.err());
    if (!e || e->errnoName != "EMISSING") return first.err();
    missing = e->missing;
  }
  cnt->misc("chunksInFile", static_cast<int64_t>(pieces.size()));

  // Pieces are named under the drive key in use when they are sent; a save sent after a re-key
  // names them under the new one, and the drive asks for them again. One more round sends them.
  std::shared_ptr<const driveCrypt> sentWith = dc;
  bool rekeyed = false;
  for (;;) {
    std::vector<const cdcPiece*> want;
    for (const auto& k : missing) {
      auto it = byKey.find(k);
      if (it == byKey.end()) return Error::msg(strf("drive asked for unknown chunk %s", k));
      want.push_back(&pieces[it->second]);
    }
    // Sends one piece and checks the drive's answer.
    auto sendPiece = [&](const std::string& key, std::string_view b) -> Error {
      Answer a = api->callOn(true, "PUT", "chunk", Query{}, b);
      if (a.err) return a.err;
      auto j = parseWire(a.body);
      if (!j.is_object() || !j.contains("key") || !j["key"].is_string()) {
        return Error::msg("chunk: answer without a key");
      }
      const std::string got = j["key"].get<std::string>();
      if (got != key) return Error::msg(strf("drive stored chunk as %q, want %q", got, key));
      // A "stored" that is not a boolean counts as false rather than throwing on this thread.
      if (auto st = j.find("stored"); st != j.end() && st->is_boolean() && st->get<bool>()) {
        cnt->misc("chunkBytesStored", static_cast<int64_t>(b.size()));
      }
      return {};
    };
    // Reads a piece into buf: how many bytes it has, or why it cannot be sent.
    struct ready {
      size_t n = 0;
      Error err;
    };
    auto prepare = [&](size_t i, char* buf) -> ready {
      const cdcPiece& p = *want[i];
      if (!urgent) api->holdBulk();
      ioN x = r.ReadAt(std::span<char>(buf, static_cast<size_t>(p.Len)), p.Off);
      if (x.err && !isEof(x.err)) return {0, x.err};
      return {x.n, {}};
    };
    // Sends a read piece while checking that it is still the piece that was split. The drive
    // names what it stores by the bytes it got, so bytes that changed are never taken for the
    // piece: the check decides only whether this save may go on. The cache file is written
    // meanwhile and becomes the entry only once the drive has the piece and the check held.
    auto upload = [&](size_t i, std::string_view b) -> Error {
      const std::string& key = missing[i];
      const std::string name = cache ? pieceName(key) : std::string();
      std::string tmp;
      std::future<void> staged;
      if (cache) staged = aside([&] { tmp = cache->stage(name, b); });
      bool same = false;
      std::future<void> checked = aside([&] { same = sha256Hex(b) == want[i]->Hash; });
      Error e = sendPiece(key, b);
      if (checked.valid()) checked.wait();
      if (staged.valid()) staged.wait();
      if (!same) e = Error::msg("file changed during upload");
      if (e) {
        if (cache) cache->discard(tmp);
        return e;
      }
      cnt->misc("chunksUploaded");
      cnt->misc("chunkBytesUp", want[i]->Len);
      if (!tmp.empty()) cache->commit(name, tmp, static_cast<int64_t>(b.size()));
      return {};
    };
    size_t maxLen = 0;
    for (const cdcPiece* p : want) maxLen = std::max(maxLen, static_cast<size_t>(p->Len));
    std::vector<Error> errs(missing.size());
    std::atomic<size_t> next{0};
    // With a piece for every task each task takes one at a time; with more pieces than tasks, a
    // task reads its next piece while this one travels (taken at once, it would leave a task that
    // started a moment later without one).
    const size_t n = std::min(kPieceUploads, missing.size());
    const bool readAhead = missing.size() > n;
    auto work = [&] {
      // A piece is hashed, sent and cached from its buffer, never copied or zero-filled first.
      std::unique_ptr<char[]> cur(new char[maxLen]);
      std::unique_ptr<char[]> spare(readAhead ? new char[maxLen] : nullptr);
      size_t i = next++;
      if (i >= missing.size()) return;
      ready got = prepare(i, cur.get());
      for (;;) {
        const size_t j = readAhead ? next++ : missing.size();
        ready ahead;
        std::future<void> reading;
        if (j < missing.size()) reading = aside([&, j] { ahead = prepare(j, spare.get()); });
        errs[i] = got.err ? got.err : upload(i, std::string_view(cur.get(), got.n));
        if (reading.valid()) reading.wait();
        if (!readAhead) {
          i = next++;
          if (i >= missing.size()) return;
          got = prepare(i, cur.get());
          continue;
        }
        if (j >= missing.size()) return;
        got = std::move(ahead);
        i = j;
        std::swap(cur, spare);
      }
    };
    std::vector<std::thread> ts;
    for (size_t i = 1; i < n; i++) ts.emplace_back(work);
    work();
    for (auto& t : ts) t.join();
    for (const Error& e : errs) {
      if (e) return e;
    }
    Result<MetaPtr> done = batch->doItem(hdr, "");
    if (done.ok()) return done;
    const apiErr* again = asApiErr(done.err());
    if (!again || again->errnoName != "EMISSING") return done;
    if (guessed) {
      guessed = false;
      missing = again->missing;
      continue;
    }
    std::shared_ptr<const driveCrypt> now = api->crypt.load();
    if (rekeyed || now == sentWith) return done;
    rekeyed = true;
    sentWith = now;
    missing = again->missing;
  }
}

void nodeFS::endUrgent() {
  if (api->urgent.fetch_sub(1) == 1) batch->kick();
}

int node::upload() {
  if (!dirty || !stage) return 0;
  const std::string p = drivePath();
  if (neverSaved(p)) {
    dirty = false;
    return 0;
  }
  const stageInfo st = stage->Stat();
  if (st.err) return EIO;
  const int64_t size = st.size;
  const uint64_t n = ino();
  const bool tmp = created && (n & kTmpInoBit) != 0;
  nlohmann::json h = {{"op", "commit"}, {"path", p}};
  if (pendMode) h["mode"] = *pendMode;
  if (pendMtime) h["mtime"] = *pendMtime;
  if (pendAtime) h["atime"] = *pendAtime;
  if (excl) h["ifVersion"] = 0;
  if (created && n > (uint64_t(1) << 48) - 1) h["ino"] = n;
  h["ctime"] = std::max(toMs(st.mtime), pendCtime);

  Result<MetaPtr> r = Error::msg("no answer");
  std::string inlineHash;
  auto landed = [&] {
    if (r.ok() || !h.contains("f") || !answerUnknown(r.err(), excl)) return;
    auto now = f->api->meta("GET", "stat", Query{{"path", {p}}});
    if (now.ok() && holdsSave(*now, h["f"], inlineHash)) {
      auto m = std::make_shared<Meta>(std::move(*now));
      m->Data.clear();  // listings carry no content either
      r = MetaPtr(std::move(m));
    }
  };
  if (size > kInlineMax) {
    f->api->urgent++;
    r = f->uploadChunked(p, h, *stage, size, true, stage.get());
    f->endUrgent();
    landed();
    if (!r.ok()) {
      logf("upload %s: %v", p, r.err());
      return toErrno(r.err());
    }
  } else {
    std::string b(static_cast<size_t>(size), '\0');
    ioN x = stage->ReadAt(std::span<char>(b.data(), b.size()), 0);
    if (x.err && !isEof(x.err)) return EIO;
    b.resize(x.n);
    h["f"] = {{"len", b.size()}};
    inlineHash = sha256Hex(b);
    r = f->batch->doItem(h, b);
    landed();
    if (!r.ok()) return toErrno(r.err());
    if (f->cache) f->cache->put("i_" + inlineHash, b);
  }
  MetaPtr m = *r;
  if (!m) return EIO;
  f->md->setEntry(p, m);
  dirty = created = excl = false;
  pendMode.reset();
  pendMtime.reset();
  pendAtime.reset();
  pendCtime = 0;
  lastVer = m->Version;
  if (tmp) f->setAlias(m->ID, n);
  meta = m;
  // The content is ours: a later look at this version is no change made elsewhere.
  if (m->isFile()) lastKey = contentKey(*m, f->mode().pendingSeq(*m));
  dropAttrs();
  return 0;
}

}  // namespace lv
