/*
 * Keeps drives of files in one SQLite database: small contents sit inside the rows, larger ones
 * are lists of pieces stored as files in the same data directory. Reads borrow one of a few reader
 * connections, while changes take wmu_ and run in a transaction on wdb_. Calls that change entries
 * collect piece references in a PieceRefs, apply them inside the transaction, and unlink freed
 * files only after the commit. Calls such as create, mv and save then announce an event. open has
 * to succeed first, and a chunked save needs its pieces put beforehand, or it answers EMISSING
 * with those that lack a record.
 */
#include "tools/localdrive/drives.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include "base/log.h"
#include "tools/localdrive/paths.h"
#include "tools/localdrive/piece_refs.h"

namespace lv::localdrive {
namespace {

// Reads that can run side by side; with all of them leased, a further read waits in lease().
constexpr int kReaders = 4;

// Wall-clock time, which can step backwards, so the order of file states is taken from version
// numbers and not from these stamps.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string hexOf(const unsigned char* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// The order must match the column numbers in rowEntry and rowData. load, list and tree spell out
// the same list, so a new column has to be added in all of these places.
constexpr const char* kCols =
    "id, parent, name, kind, mode, size, version, hash, inl, chunks, mtime, ctime, atime, owner, "
    "data";

// Leaves e.data empty on purpose; callers that want the content call rowData on the same row
// before the next step.
Entry rowEntry(Stmt& s) {
  Entry e;
  e.id = s.i64(0);
  e.parent = s.str(1);
  e.name = s.str(2);
  e.kind = s.str(3);
  e.mode = static_cast<uint32_t>(s.i64(4));
  e.size = s.i64(5);
  e.version = s.i64(6);
  e.hash = s.str(7);
  e.inl = s.i64(8) != 0;
  e.chunks = parsePieces(s.str(9));
  e.mtime = s.i64(10);
  e.ctime = s.i64(11);
  e.atime = s.i64(12);
  e.owner = s.str(13);
  return e;
}

// Column 14 (data) is read only where wanted: SQLite loads large blobs lazily.
void rowData(Stmt& s, Entry* e) { e->data = s.str(14); }

// Looks an entry up by its parent and name, the pair under which a path is stored. With withData
// false, e->data stays empty, so such an entry must not be handed to updateEntry, which would
// write the empty content back.
bool load(Db& db, int64_t drive, const std::string& path, Entry* e, bool withData = true) {
  std::string parent, name;
  splitPath(path, &parent, &name);
  Stmt s = db.prepare(
      "SELECT id, parent, name, kind, mode, size, version, hash, inl, chunks, mtime, ctime, "
      "atime, owner, data FROM entries WHERE drive=? AND parent=? AND name=?");
  s.bind(1, drive).bind(2, parent).bind(3, name);
  if (!s.step()) return false;
  *e = rowEntry(s);
  if (withData) rowData(s, e);
  return true;
}

// The caller sets the version and the other fields first; the new row id is written back to e->id,
// which save relies on to tell a stored entry from a new one.
void insertEntry(Db& db, int64_t drive, Entry* e) {
  Stmt s = db.prepare(
      "INSERT INTO entries(drive, parent, name, kind, mode, size, version, hash, inl, chunks, "
      "mtime, ctime, atime, owner, data) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
  s.bind(1, drive).bind(2, e->parent).bind(3, e->name).bind(4, e->kind)
      .bind(5, static_cast<int64_t>(e->mode)).bind(6, e->size).bind(7, e->version)
      .bind(8, e->hash).bind(9, static_cast<int64_t>(e->inl)).bind(10, piecesText(e->chunks))
      .bind(11, e->mtime).bind(12, e->ctime).bind(13, e->atime).bind(14, e->owner)
      .bindBlob(15, e->data);
  s.exec();
  e->id = db.lastId();
}

// Rewrites the row found by e.id, content included, so the entry must have been loaded with its
// data. The drive and the id never change, which is what lets the history follow an entry through
// a rename.
void updateEntry(Db& db, const Entry& e) {
  Stmt s = db.prepare(
      "UPDATE entries SET parent=?, name=?, kind=?, mode=?, size=?, version=?, hash=?, inl=?, "
      "chunks=?, mtime=?, ctime=?, atime=?, owner=?, data=? WHERE id=?");
  s.bind(1, e.parent).bind(2, e.name).bind(3, e.kind).bind(4, static_cast<int64_t>(e.mode))
      .bind(5, e.size).bind(6, e.version).bind(7, e.hash).bind(8, static_cast<int64_t>(e.inl))
      .bind(9, piecesText(e.chunks)).bind(10, e.mtime).bind(11, e.ctime).bind(12, e.atime)
      .bind(13, e.owner).bindBlob(14, e.data).bind(15, e.id);
  s.exec();
}

void deleteEntry(Db& db, int64_t id) {
  Stmt s = db.prepare("DELETE FROM entries WHERE id=?");
  s.bind(1, id).exec();
}

// Keeps a replaced file state in the history (the newest kHistoryKeep per entry).
void keepVersion(Db& db, int64_t drive, const Entry& e, int64_t version, PieceRefs& refs) {
  {
    // INSERT OR REPLACE below would silently discard a row with the same entry and version, so the
    // pieces that row lists are given up first.
    Stmt old = db.prepare("SELECT chunks FROM versions WHERE entry=? AND version=?");
    old.bind(1, e.id).bind(2, version);
    if (old.step()) refs.drop(parsePieces(old.str(0)));
  }
  // The history row is a listing of its own: it holds a reference to each piece independently of
  // the entry's current listing.
  refs.add(e.chunks);
  {
    Stmt s = db.prepare(
        "INSERT OR REPLACE INTO versions(entry, version, drive, path, size, hash, inl, chunks, "
        "mtime, replaced, data) VALUES(?,?,?,?,?,?,?,?,?,?,?)");
    s.bind(1, e.id).bind(2, version).bind(3, drive).bind(4, e.path()).bind(5, e.size)
        .bind(6, e.hash).bind(7, static_cast<int64_t>(e.inl)).bind(8, piecesText(e.chunks))
        .bind(9, e.mtime).bind(10, nowMs()).bindBlob(11, e.data);
    s.exec();
  }
  // Collects the pieces of the rows about to be pruned. It must run before the DELETE and use the
  // same condition, or the reference counts would drift from what the table lists.
  Stmt old = db.prepare(
      "SELECT chunks FROM versions WHERE entry=?1 AND version NOT IN "
      "(SELECT version FROM versions WHERE entry=?1 ORDER BY version DESC LIMIT ?2)");
  old.bind(1, e.id).bind(2, static_cast<int64_t>(kHistoryKeep));
  while (old.step()) refs.drop(parsePieces(old.str(0)));
  Stmt p = db.prepare(
      "DELETE FROM versions WHERE entry=?1 AND version NOT IN "
      "(SELECT version FROM versions WHERE entry=?1 ORDER BY version DESC LIMIT ?2)");
  p.bind(1, e.id).bind(2, static_cast<int64_t>(kHistoryKeep)).exec();
}

// Removes an entry with its history: nothing can reach the history of an entry that is gone.
void removeEntry(Db& db, const Entry& e, PieceRefs& refs) {
  // Drops the entry's own listing, then that of each history row, before the rows go. The table
  // declares no foreign keys, so nothing else would remove the history. Adjusting the used bytes
  // is left to the caller.
  refs.drop(e.chunks);
  Stmt old = db.prepare("SELECT chunks FROM versions WHERE entry=?");
  old.bind(1, e.id);
  while (old.step()) refs.drop(parsePieces(old.str(0)));
  Stmt v = db.prepare("DELETE FROM versions WHERE entry=?");
  v.bind(1, e.id).exec();
  deleteEntry(db, e.id);
}

// True when the drive has a record of that piece.
bool recorded(Db& db, int64_t drive, const std::string& hex) {
  Stmt s = db.prepare("SELECT 1 FROM chunks WHERE drive=? AND hash=?");
  s.bind(1, drive).bind(2, hex);
  return s.step();
}

// Fetches the inline content an entry had at a given version, as the base for a merge. False when
// that version has been pruned, was never kept, or was stored as pieces.
bool historyData(Db& db, int64_t entry, int64_t version, std::string* data) {
  Stmt s = db.prepare("SELECT inl, data FROM versions WHERE entry=? AND version=?");
  s.bind(1, entry).bind(2, version);
  if (!s.step() || s.i64(0) == 0) return false;
  *data = s.str(1);
  return true;
}

// Takes a signed change, so a removal passes a negative delta. It must run in the same transaction
// as the change it accounts for, or a rollback would leave the total off.
void addUsed(Db& db, int64_t drive, int64_t delta) {
  if (delta == 0) return;
  Stmt s = db.prepare("UPDATE drives SET used = used + ? WHERE id=?");
  s.bind(1, delta).bind(2, drive).exec();
}

int64_t usedOf(Db& db, int64_t drive) {
  Stmt s = db.prepare("SELECT used FROM drives WHERE id=?");
  s.bind(1, drive);
  return s.step() ? s.i64(0) : 0;
}

// What an entry itself adds to the drive's used bytes. Chunked files give 0 because putStaged
// counts their pieces when they are stored; links and device nodes give 0 as well, so a device
// number kept in size is not charged.
int64_t inlineBytes(const Entry& e) { return e.kind == "f" && e.inl ? e.size : 0; }

// Checks that path's parent exists and is a directory.
Outcome parentOk(Db& db, int64_t drive, const std::string& path) {
  // The root has no parent to check, and this is also what refuses to create or save at "/".
  if (path == "/") return Outcome::fail(400, "EINVAL");
  std::string parent, name;
  splitPath(path, &parent, &name);
  Entry p;
  if (!load(db, drive, parent, &p, false)) return Outcome::fail(404, "ENOENT");
  if (p.kind != "d") return Outcome::fail(409, "ENOTDIR");
  return {};
}

// UNIQUE(drive, parent, name) keeps one entry per path and serves the lookups and ordered
// listings. A quota of -1 means the server default. refs counts the listings of a piece in entries
// and in versions together, so a piece used only by an old version still counts as used.
const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS drives(
  id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT UNIQUE NOT NULL,
  seq INTEGER NOT NULL DEFAULT 1, used INTEGER NOT NULL DEFAULT 0,
  quota INTEGER NOT NULL DEFAULT -1, e2ee TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS entries(
  id INTEGER PRIMARY KEY AUTOINCREMENT, drive INTEGER NOT NULL, parent TEXT NOT NULL,
  name TEXT NOT NULL, kind TEXT NOT NULL, mode INTEGER NOT NULL, size INTEGER NOT NULL,
  version INTEGER NOT NULL, hash TEXT NOT NULL, inl INTEGER NOT NULL, chunks TEXT NOT NULL,
  mtime INTEGER NOT NULL, ctime INTEGER NOT NULL, atime INTEGER NOT NULL,
  owner TEXT NOT NULL, data BLOB,
  UNIQUE(drive, parent, name));
CREATE TABLE IF NOT EXISTS versions(
  entry INTEGER NOT NULL, version INTEGER NOT NULL, drive INTEGER NOT NULL, path TEXT NOT NULL,
  size INTEGER NOT NULL, hash TEXT NOT NULL, inl INTEGER NOT NULL, chunks TEXT NOT NULL,
  mtime INTEGER NOT NULL, replaced INTEGER NOT NULL, data BLOB,
  PRIMARY KEY(entry, version));
CREATE TABLE IF NOT EXISTS chunks(
  drive INTEGER NOT NULL, hash TEXT NOT NULL, size INTEGER NOT NULL,
  refs INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(drive, hash)) WITHOUT ROWID;
)";

}  // namespace

std::string Entry::path() const { return joinPath(parent, name); }

// Holds a reader's mutex for as long as it lives, so the connection serves one thread at a time.
// Statements made from db must be declared after the lease, so that they are destroyed before the
// lock goes. A thread holding one should not take a second: it could end up waiting for itself.
class Drives::ReadLease {
 public:
  ReadLease(ReadConn& c) : lk_(c.mu), db(c.db) {}
  std::unique_lock<std::mutex> lk_;
  Db& db;
};

// The counter moves the starting reader on with each call, which spreads the load. With 4 readers
// and start 6, it tries 2, 3, 0, 1 and, if all are busy, waits on 2.
Drives::ReadLease Drives::lease() {
  // Try each reader without waiting, then wait on one.
  unsigned start = nextReader_.fetch_add(1);
  for (unsigned i = 0; i < readers_.size(); i++) {
    ReadConn& c = *readers_[(start + i) % readers_.size()];
    if (c.mu.try_lock()) {
      c.mu.unlock();
      return ReadLease(c);  // may race with another taker; then it simply waits
    }
  }
  return ReadLease(*readers_[start % readers_.size()]);
}

// The order matters: the schema must exist before pieces are counted, the counts before unrecorded
// files are swept, and the sweep has to come before any upload can be staged. Reader connections
// open after the schema is in place.
Error Drives::open(const std::string& dataDir, int64_t defaultQuota) {
  dataDir_ = dataDir;
  defaultQuota_ = defaultQuota;
  if (::mkdir(dataDir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error::sys(errno, "mkdir " + dataDir);
  }
  if (Error e = files_.init(dataDir)) return e;
  std::string file = dataDir + "/drive.db";
  if (Error e = wdb_.open(file)) return e;
  try {
    // True when there is nothing to count: the refs column is already there, or there is no chunks
    // table yet because the database is new. Only a table without the column leaves it false. Both
    // queries have to run before kSchema, which would create the table and hide the difference.
    bool counted = true;
    {
      // The inner block ends both statements before the schema is changed.
      Stmt s = wdb_.prepare("SELECT 1 FROM pragma_table_info('chunks') WHERE name='refs'");
      Stmt t = wdb_.prepare("SELECT 1 FROM sqlite_master WHERE name='chunks'");
      counted = s.step() || !t.step();
    }
    wdb_.exec(kSchema);
    if (!counted) {
      // A data directory from before pieces were counted: count them once, in one
      // transaction, so a crash here leaves the old state to count again.
      Tx tx(wdb_);
      wdb_.exec("ALTER TABLE chunks ADD COLUMN refs INTEGER NOT NULL DEFAULT 0");
      // History of entries that no longer exist is deleted before counting; otherwise its pieces
      // would be counted as used with nothing left to release them.
      wdb_.exec("DELETE FROM versions WHERE entry NOT IN (SELECT id FROM entries)");
      int64_t gone = recountPieces(wdb_);
      tx.commit();
      logf("counted the references of every piece; %d pieces that nothing lists dropped", gone);
    }
    // Files whose record went (removal interrupted by a crash, uploads cut short) are
    // orphans now that nothing is in flight.
    int swept = files_.sweep([&](int64_t drive, std::string_view hex) {
      return recorded(wdb_, drive, std::string(hex));
    });
    if (swept > 0) logf("removed %d piece files that nothing refers to", swept);
  } catch (const SqlError& e) {
    return Error::msg("sqlite: schema: " + e.text);
  }
  for (int i = 0; i < kReaders; i++) {
    auto c = std::make_unique<ReadConn>();
    if (Error e = c->db.open(file)) return e;
    readers_.push_back(std::move(c));
  }
  // Creates the drive on first start. It needs the schema and takes wmu_ itself, so it must not be
  // called with that lock held.
  if (!drive("main")) return Error::msg("cannot create the drive \"main\"");
  try {
    // Stops the writer connection from checkpointing as part of a commit; the thread started below
    // does that work instead, so a save does not pay for it.
    wdb_.exec("PRAGMA wal_autocheckpoint=0");
  } catch (const SqlError& e) {
    return Error::msg("sqlite: " + e.text);
  }
  ckThread_ = std::thread([this, file] { checkpoints(file); });
  return {};
}

// The thread is not joinable when open failed before starting it. The flag is set under ckMu_, so
// the wait cannot miss the notification between testing the flag and going to sleep.
Drives::~Drives() {
  if (!ckThread_.joinable()) return;
  {
    std::lock_guard lk(ckMu_);
    ckStop_ = true;
  }
  ckWake_.notify_all();
  ckThread_.join();
}

// Runs on a connection of its own, so it needs neither wmu_ nor a reader. It wakes every 500 ms or
// when the destructor signals; a stop that arrives during the wait still gets one last checkpoint
// before the loop ends.
void Drives::checkpoints(std::string file) {
  Db db;
  if (Error e = db.open(file)) {
    logf("checkpoints: %v", e);
    return;
  }
  std::unique_lock lk(ckMu_);
  while (!ckStop_) {
    ckWake_.wait_for(lk, std::chrono::milliseconds(500), [&] { return ckStop_; });
    // Released during the checkpoint so that the destructor can set the stop flag without waiting
    // for the disk.
    lk.unlock();
    try {
      // Passive: never waits for, nor blocks, readers and the writer.
      db.exec("PRAGMA wal_checkpoint(PASSIVE)");
    } catch (const SqlError& e) {
      logf("checkpoint: %s", e.text);
    }
    lk.lock();
  }
}

// Builds an immutable snapshot of the drive's settings, or null when there is no such row.
// Settings that are empty or do not parse to an object leave DriveInfo at its defaults, since
// parse is told not to throw.
std::shared_ptr<const DriveInfo> Drives::loadDrive(Db& db, const std::string& name) {
  Stmt s = db.prepare("SELECT id, e2ee FROM drives WHERE name=?");
  s.bind(1, name);
  if (!s.step()) return nullptr;
  auto d = std::make_shared<DriveInfo>();
  d->id = s.i64(0);
  d->name = name;
  std::string e2ee = s.str(1);
  if (!e2ee.empty()) {
    auto j = nlohmann::json::parse(e2ee, nullptr, false);
    if (j.is_object()) {
      d->encrypted = j.value("enabled", false);
      d->epoch = j.value("epoch", int64_t{0});
      d->serverHolds = j.value("server_holds", false);
      if (j.contains("envelopes") && j["envelopes"].is_object()) d->envelopes = j["envelopes"];
    }
  }
  return d;
}

// Looks up a drive and creates it when it does not exist, so asking for a name has a lasting
// effect. Later calls are answered from infos_. Two threads may both miss the cache; wmu_ then
// lets one create the row and the other find it. Null means an SQL error, which is logged.
std::shared_ptr<const DriveInfo> Drives::drive(const std::string& name) {
  {
    std::lock_guard<std::mutex> lk(infoMu_);
    auto it = infos_.find(name);
    if (it != infos_.end()) return it->second;
  }
  std::shared_ptr<const DriveInfo> d;
  try {
    std::lock_guard<std::mutex> wl(wmu_);
    d = loadDrive(wdb_, name);
    if (!d) {
      Tx tx(wdb_);
      {
        Stmt s = wdb_.prepare("INSERT INTO drives(name) VALUES(?)");
        s.bind(1, name).exec();
      }
      int64_t id = wdb_.lastId();
      // The root is an ordinary directory row whose parent and name are empty. It is written in
      // the same transaction as the drive, so a drive without a root is never committed.
      Entry root;
      root.kind = "d";
      root.mode = 0755;
      root.version = nextVersion(wdb_, id);
      root.mtime = root.ctime = nowMs();
      insertEntry(wdb_, id, &root);
      tx.commit();
      d = loadDrive(wdb_, name);
      logf("drive %q created", name);
    }
  } catch (const SqlError& e) {
    logf("drive %q: %v", name, e.text);
    return nullptr;
  }
  std::lock_guard<std::mutex> lk(infoMu_);
  infos_[name] = d;
  return d;
}

// Versions are numbered per drive, not per file: a new drive has seq 1, so its root gets 2 and the
// next change 3, whichever entry it touches. Called inside the caller's transaction, so a rollback
// gives the number back. Returns 0 if the drive has no row.
int64_t Drives::nextVersion(Db& db, int64_t drive) {
  Stmt s = db.prepare("UPDATE drives SET seq = seq + 1 WHERE id=? RETURNING seq");
  s.bind(1, drive);
  int64_t v = s.step() ? s.i64(0) : 0;
  // Steps the statement to its end, so that it is not left open with a row pending.
  while (s.step()) {
  }
  return v;
}

// A negative stored quota stands for the default given to open, so a changed default reaches those
// drives too; 0 is a real limit.
int64_t Drives::limitOf(Db& db, int64_t drive) {
  Stmt s = db.prepare("SELECT quota FROM drives WHERE id=?");
  s.bind(1, drive);
  int64_t q = s.step() ? s.i64(0) : -1;
  return q < 0 ? defaultQuota_ : q;
}

// Runs after the commit with wmu_ still held, so events arrive in commit order. The callback must
// therefore not call back into anything that takes wmu_, which would deadlock.
void Drives::announce(int64_t drive, const std::vector<Event>& ev) {
  if (change_ && !ev.empty()) change_(drive, ev);
}

Outcome Drives::stat(const DriveInfo& d, const std::string& path) {
  auto l = lease();
  Outcome o;
  if (!load(l.db, d.id, path, &o.e)) return Outcome::fail(404, "ENOENT");
  return o;
}

// Pages by name: cursor is the last name already seen, and an empty one starts at the beginning.
// One row more than limit is fetched just to learn whether another page exists; next stays empty
// on the last page. out must come in empty and limit be at least 1.
Outcome Drives::list(const DriveInfo& d, const std::string& path, const std::string& cursor,
                     int limit, std::vector<Entry>* out, std::string* next) {
  auto l = lease();
  Entry dir;
  if (!load(l.db, d.id, path, &dir, false)) return Outcome::fail(404, "ENOENT");
  if (dir.kind != "d") return Outcome::fail(409, "ENOTDIR");
  Stmt s = l.db.prepare(
      "SELECT id, parent, name, kind, mode, size, version, hash, inl, chunks, mtime, ctime, "
      "atime, owner, data FROM entries WHERE drive=? AND parent=? AND name>? "
      "ORDER BY name LIMIT ?");
  s.bind(1, d.id).bind(2, path).bind(3, cursor).bind(4, static_cast<int64_t>(limit) + 1);
  next->clear();
  while (s.step()) {
    if (static_cast<int>(out->size()) == limit) {
      *next = out->back().name;
      break;
    }
    out->push_back(rowEntry(s));
    Entry& e = out->back();
    // Links and small inline files carry their content in the listing, which saves the client a
    // read for each; for others the blob is not fetched.
    if (e.kind == "l" || (e.kind == "f" && e.inl && e.size <= kListDataMax)) rowData(s, &e);
  }
  return {};
}

Outcome Drives::tree(const DriveInfo& d, const std::string& root,
                     const std::optional<std::pair<std::string, std::string>>& after, int limit,
                     std::vector<Entry>* out, std::vector<std::string>* next) {
  auto l = lease();
  Entry dir;
  if (!load(l.db, d.id, root, &dir, false)) return Outcome::fail(404, "ENOENT");
  if (dir.kind != "d") return Outcome::fail(409, "ENOTDIR");
  // Parents of the subtree lie in [root, root + "0"): "0" follows "/" in byte order. Names
  // that merely begin with root's name ("/a-b" for "/a") fall in that range too and are
  // filtered out by the prefix test.
  std::string lo = root == "/" ? "/" : root;
  std::string hi = root == "/" ? "0" : root + "0";
  std::string ap = after ? after->first : std::string();
  std::string an = after ? after->second : std::string();
  // A resume point before the subtree is moved to its start. The name is cleared as well, since it
  // belonged to another parent and would skip entries here.
  if (ap < lo) {
    ap = lo;
    an.clear();
  }
  std::string rootSlash = root == "/" ? "/" : root + "/";
  // Continues strictly after the pair (ap, an). After ("/a/b", "m") come the names above "m" in
  // "/a/b", then everything in later parents. The sort must stay parent, then name, to match that
  // test; it means a directory's children come together, not depth first.
  Stmt s = l.db.prepare(
      "SELECT id, parent, name, kind, mode, size, version, hash, inl, chunks, mtime, ctime, "
      "atime, owner, data FROM entries WHERE drive=?1 AND parent>=?2 AND parent<?3 "
      "AND (parent>?2 OR name>?4) AND (parent=?5 OR substr(parent,1,length(?6))=?6) "
      "ORDER BY parent, name LIMIT ?7");
  s.bind(1, d.id).bind(2, ap).bind(3, hi).bind(4, an).bind(5, root).bind(6, rootSlash)
      .bind(7, static_cast<int64_t>(limit) + 1);
  next->clear();
  int64_t dataBytes = 0;
  while (s.step()) {
    // The size test comes before a row is added, so a page may pass 4 MiB by the data of its last
    // entry, and the first entry always fits. The resume point is the last entry returned, not the
    // one just fetched.
    if (static_cast<int>(out->size()) == limit || dataBytes > (4 << 20)) {
      *next = {out->back().parent, out->back().name};
      break;
    }
    out->push_back(rowEntry(s));
    Entry& e = out->back();
    if (e.kind == "l" || (e.kind == "f" && e.inl && e.size <= kListDataMax)) {
      rowData(s, &e);
      dataBytes += static_cast<int64_t>(e.data.size());
    }
  }
  return {};
}

// Fills content from the row for links and inline files, or by joining the pieces in order. With
// inlineOnly, a chunked file still returns its entry but content is left untouched, so the caller
// has to look at the entry to tell.
Outcome Drives::read(const DriveInfo& d, const std::string& path, bool inlineOnly,
                     int64_t maxBytes, std::string* content) {
  // A piece can go between loading the entry and reading it, when the file is saved again
  // meanwhile; the entry is then loaded afresh.
  for (int attempt = 0;; attempt++) {
    Outcome o;
    {
      // The lease ends with this block, so a long read of piece files does not occupy a reader
      // connection.
      auto l = lease();
      if (!load(l.db, d.id, path, &o.e)) return Outcome::fail(404, "ENOENT");
    }
    Entry& e = o.e;
    if (e.kind == "d") return Outcome::fail(409, "EISDIR");
    bool again = false;
    if (e.kind == "l" || (e.kind == "f" && e.inl)) {
      *content = e.data;
    } else if (e.kind == "f" && !inlineOnly) {
      if (e.size > maxBytes) return Outcome::fail(400, "EINVAL");
      content->clear();
      for (const auto& [h, n] : e.chunks) {
        std::string part;
        if (Error err = files_.read(d.id, h, 0, static_cast<uint64_t>(n), &part)) {
          // Retries on attempts 0, 1 and 2; a piece still absent on the fourth try is reported as
          // EIO. Other read errors are not retried.
          if (err.errnum() == ENOENT && attempt < 3) {
            again = true;
            break;
          }
          logf("read %s: %v", path, err);
          return Outcome::fail(500, "EIO");
        }
        *content += part;
      }
    }
    if (again) continue;
    e.data.clear();
    return o;
  }
}

// Returns the inline files among paths and silently skips the rest, so callers match results by
// path and not by position. It stops at the first file that would pass maxBytes, but the first one
// is returned whatever its size, so a caller asking again for the remainder makes progress.
void Drives::readMany(const DriveInfo& d, const std::vector<std::string>& paths,
                      int64_t maxBytes, std::vector<Entry>* out) {
  auto l = lease();
  int64_t total = 0;
  for (const auto& p : paths) {
    Entry e;
    // The row is first loaded without its content, so that a file over the budget costs no blob
    // read.
    if (!load(l.db, d.id, p, &e, false) || e.kind != "f" || !e.inl) continue;
    if (total > 0 && total + e.size > maxBytes) break;
    load(l.db, d.id, p, &e, true);
    total += e.size;
    out->push_back(std::move(e));
  }
}

// The shared path of mkdir, symlink and mknod, which fill in the entry and leave the version and
// the checks to this method. It never replaces: an existing path of any kind gives EEXIST.
Outcome Drives::create(const DriveInfo& d, Entry e, const std::string& type) {
  std::lock_guard<std::mutex> wl(wmu_);
  // Declared after the lock, so on an early return the rollback happens before wmu_ is released.
  // The other writing methods depend on the same order.
  Tx tx(wdb_);
  std::string path = e.path();
  Outcome po = parentOk(wdb_, d.id, path);
  if (!po.ok()) return po;
  Entry cur;
  if (load(wdb_, d.id, path, &cur, false)) return Outcome::fail(409, "EEXIST");
  e.version = nextVersion(wdb_, d.id);
  insertEntry(wdb_, d.id, &e);
  tx.commit();
  announce(d.id, {{type, path, "", e.kind == "d"}});
  Outcome o;
  o.e = std::move(e);
  return o;
}

Outcome Drives::mkdir(const DriveInfo& d, const std::string& path, std::optional<uint32_t> mode,
                      const std::string& owner) {
  Entry e;
  splitPath(path, &e.parent, &e.name);
  e.kind = "d";
  e.mode = mode.value_or(0755);
  e.mtime = e.ctime = nowMs();
  e.owner = owner;
  return create(d, std::move(e), "mkdir");
}

Outcome Drives::symlink(const DriveInfo& d, const std::string& path, const std::string& target,
                        std::optional<int64_t> mtime, std::optional<int64_t> ctime,
                        const std::string& owner) {
  Entry e;
  splitPath(path, &e.parent, &e.name);
  e.kind = "l";
  e.mode = 0777;
  // The target is kept as the link's content, with size and hash computed from it, so that reads
  // and listings treat it like inline data.
  e.data = target;
  e.size = static_cast<int64_t>(target.size());
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(target.data(), target.size(), md, &n, EVP_sha256(), nullptr);
  e.hash = hexOf(md, 32);
  int64_t now = nowMs();
  e.mtime = mtime.value_or(now);
  e.ctime = ctime.value_or(now);
  e.owner = owner;
  return create(d, std::move(e), "symlink");
}

Outcome Drives::mknod(const DriveInfo& d, const std::string& path, const std::string& kind,
                      std::optional<uint32_t> mode, int64_t rdev, const std::string& owner) {
  Entry e;
  splitPath(path, &e.parent, &e.name);
  e.kind = kind;
  e.mode = mode.value_or(0644);
  // For character and block devices the size column holds the device number; other kinds store 0.
  e.size = (kind == "c" || kind == "b") ? rdev : 0;
  e.mtime = e.ctime = nowMs();
  e.owner = owner;
  return create(d, std::move(e), "mknod");
}

// Changes only the fields that are given, except ctime, which moves to now by default. The version
// stays as it is, so a client that has the file open can still save against the version it read
// after a chmod.
Outcome Drives::attr(const DriveInfo& d, const std::string& path, std::optional<uint32_t> mode,
                     std::optional<int64_t> mtime, std::optional<int64_t> atime,
                     std::optional<int64_t> ctime) {
  std::lock_guard<std::mutex> wl(wmu_);
  Tx tx(wdb_);
  Outcome o;
  Entry& e = o.e;
  // Loaded with the content because updateEntry writes the data column too.
  if (!load(wdb_, d.id, path, &e)) return Outcome::fail(404, "ENOENT");
  if (mode) e.mode = *mode;
  if (mtime) e.mtime = *mtime;
  if (atime) e.atime = *atime;
  e.ctime = ctime.value_or(nowMs());
  updateEntry(wdb_, e);
  tx.commit();
  announce(d.id, {{"attr", path, "", e.kind == "d"}});
  if (e.kind == "f" && (!e.inl || e.size > kListDataMax)) e.data.clear();
  return o;
}

Outcome Drives::rm(const DriveInfo& d, const std::string& path, bool dir) {
  if (path == "/") return Outcome::fail(400, "EINVAL");
  std::lock_guard<std::mutex> wl(wmu_);
  Tx tx(wdb_);
  Outcome o;
  Entry& e = o.e;
  if (!load(wdb_, d.id, path, &e, false)) return Outcome::fail(404, "ENOENT");
  if (dir && e.kind != "d") return Outcome::fail(409, "ENOTDIR");
  if (!dir && e.kind == "d") return Outcome::fail(409, "EISDIR");
  if (dir) {
    // Children name their directory by its full path, so one row with this parent is enough to
    // show that it is not empty.
    Stmt s = wdb_.prepare("SELECT 1 FROM entries WHERE drive=? AND parent=? LIMIT 1");
    s.bind(1, d.id).bind(2, path);
    if (s.step()) return Outcome::fail(409, "ENOTEMPTY");
  }
  PieceRefs refs;
  removeEntry(wdb_, e, refs);
  addUsed(wdb_, d.id, -inlineBytes(e));
  refs.apply(wdb_, d.id);
  tx.commit();
  // Files go only after the commit: unlinking earlier would lose content if the transaction rolled
  // back. A crash in between leaves unrecorded files, which the sweep in open removes.
  release(d.id, refs);
  announce(d.id, {{"delete", path, "", dir}});
  return o;
}

// Renames by rewriting the parent and name of the same row, so the id, version and history stay
// with the entry. An existing target is replaced if the kinds agree and, for a directory, if it is
// empty; its history goes with it.
Outcome Drives::mv(const DriveInfo& d, const std::string& from, const std::string& to,
                   std::optional<int64_t> ctime) {
  if (from == "/" || to == "/") return Outcome::fail(400, "EINVAL");
  std::lock_guard<std::mutex> wl(wmu_);
  Tx tx(wdb_);
  Outcome o;
  Entry& e = o.e;
  if (!load(wdb_, d.id, from, &e)) return Outcome::fail(404, "ENOENT");
  if (from == to) return o;
  bool isDir = e.kind == "d";
  // Moving a directory to a place beneath itself would cut its subtree off from the root.
  if (isDir && atOrBelow(to, from)) return Outcome::fail(400, "EINVAL");
  Outcome po = parentOk(wdb_, d.id, to);
  if (!po.ok()) return po;
  PieceRefs refs;
  Entry dst;
  if (load(wdb_, d.id, to, &dst)) {
    if (isDir && dst.kind != "d") return Outcome::fail(409, "ENOTDIR");
    if (!isDir && dst.kind == "d") return Outcome::fail(409, "EISDIR");
    if (dst.kind == "d") {
      Stmt s = wdb_.prepare("SELECT 1 FROM entries WHERE drive=? AND parent=? LIMIT 1");
      s.bind(1, d.id).bind(2, to);
      if (s.step()) return Outcome::fail(409, "ENOTEMPTY");
    }
    // The target has to go before the update below, as the table allows one entry per parent and
    // name.
    removeEntry(wdb_, dst, refs);
    addUsed(wdb_, d.id, -inlineBytes(dst));
  }
  splitPath(to, &e.parent, &e.name);
  e.ctime = ctime.value_or(nowMs());
  updateEntry(wdb_, e);
  if (isDir) {
    // Moves the descendants by swapping the front of their stored parent path. Renaming "/a" to
    // "/x/b" turns the parent "/a/c" into "/x/b" plus "/c". Comparing with the slash included
    // keeps "/ab" out.
    Stmt s = wdb_.prepare(
        "UPDATE entries SET parent = ?1 || substr(parent, length(?2) + 1) "
        "WHERE drive=?3 AND (parent=?2 OR substr(parent, 1, length(?2) + 1) = ?2 || '/')");
    s.bind(1, to).bind(2, from).bind(3, d.id).exec();
  }
  refs.apply(wdb_, d.id);
  tx.commit();
  release(d.id, refs);
  announce(d.id, {{"rename", from, to, isDir}});
  if (e.kind == "f" && (!e.inl || e.size > kListDataMax)) e.data.clear();
  return o;
}

namespace {

// Three-way merge of inline contents: a side that kept the base yields the other side; two
// sides that only appended to the base yield the base, their additions, then ours.
std::optional<std::string> merge3(const std::string& base, const std::string& theirs,
                                  const std::string& ours) {
  // With base "a", theirs "ab" and ours "ac", both sides only appended, so the result is "abc". If
  // either side changed or removed something from the base, there is no result and the save is
  // treated as a conflict.
  if (ours == base) return theirs;
  if (theirs == base) return ours;
  if (theirs.compare(0, base.size(), base) == 0 && ours.compare(0, base.size(), base) == 0 &&
      theirs.size() > base.size() && ours.size() > base.size()) {
    return theirs + ours.substr(base.size());
  }
  return std::nullopt;
}

std::string sha256Hex(const std::string& s) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  return hexOf(md, 32);
}

}  // namespace

// Works in stages: check that the pieces are recorded, settle the hash, then under wmu_ decide
// between a plain save, a merge, a replacement and a conflict, and write. The slow parts come
// before the lock. Failures after that point return without a commit, so nothing of the save
// remains.
Outcome Drives::save(const DriveInfo& d, const SaveArgs& a) {
  // Pieces first, outside the writer lock, so that a save that lacks some costs the writer
  // nothing; the transaction checks again, since a piece may go in between.
  if (!a.inl) {
    Outcome miss;
    auto l = lease();
    // One read transaction for the whole list, so that all the pieces are judged against the same
    // state.
    ReadTx rt(l.db);
    for (const auto& [h, n] : a.chunks) {
      Stmt s = l.db.prepare("SELECT size FROM chunks WHERE drive=? AND hash=?");
      s.bind(1, d.id).bind(2, h);
      if (!s.step()) {
        bool dup = false;
        // A file may list the same piece several times; it is reported once so that the client
        // uploads it once.
        for (const auto& m : miss.missing) dup = dup || m == h;
        if (!dup) miss.missing.push_back(h);
      } else if (s.i64(0) != n) {
        // The piece is recorded with another length than the client claims, so the sizes in its
        // list cannot be relied on.
        return Outcome::fail(400, "EINVAL");
      }
    }
    if (!miss.missing.empty()) {
      miss.status = 409;
      miss.err = "EMISSING";
      return miss;
    }
  }
  std::string hash = a.hash;
  if (!a.inl && hash.empty()) {
    // The whole content's SHA-256 (as for inline content) while it is small enough to read
    // at save time; beyond that the identity of the piece list.
    if (!d.encrypted && a.size <= (64 << 20)) {
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
      bool ok = true;
      std::string gone;
      for (const auto& [h, n] : a.chunks) {
        std::string part;
        Error err = files_.read(d.id, h, 0, static_cast<uint64_t>(n), &part);
        if (err && err.errnum() == ENOENT) gone = h;
        if (err || static_cast<int64_t>(part.size()) != n) {
          if (err) logf("save %s: %v", a.path, err);
          ok = false;
          break;
        }
        EVP_DigestUpdate(ctx, part.data(), part.size());
      }
      unsigned char md[32];
      unsigned int mdn = 0;
      EVP_DigestFinal_ex(ctx, md, &mdn);
      EVP_MD_CTX_free(ctx);
      if (!gone.empty()) {
        // Removed since the check above (the last file that held it went).
        Outcome miss = Outcome::fail(409, "EMISSING");
        miss.missing.push_back(gone);
        return miss;
      }
      if (!ok) return Outcome::fail(500, "EIO");
      hash = hexOf(md, 32);
    } else {
      // The prefix separates this from a hash of content. It depends on the order and sizes of the
      // pieces, and applyRekey must build it the same way.
      hash = sha256Hex("chunks:" + piecesText(a.chunks));
    }
  }

  std::lock_guard<std::mutex> wl(wmu_);
  Tx tx(wdb_);
  Outcome po = parentOk(wdb_, d.id, a.path);
  if (!po.ok()) return po;
  Entry cur;
  bool exists = load(wdb_, d.id, a.path, &cur);
  if (exists && cur.kind == "d") return Outcome::fail(409, "EISDIR");
  int64_t curVersion = exists ? cur.version : 0;
  // No ifVersion means an unconditional save. A missing file counts as version 0, so ifVersion 0
  // holds exactly when nothing is there, and a base of 5 fails if the file has since been deleted.
  bool holds = !a.ifVersion || *a.ifVersion == curVersion;
  // A stale base whose content the drive already has loses nothing; "must not exist" (0)
  // stays strict, since exclusive creates (lock files) depend on it.
  bool sameContent = a.ifVersion && *a.ifVersion > 0 && exists && cur.kind == "f" &&
                     cur.hash == hash && cur.size ==
                     (a.inl ? static_cast<int64_t>(a.data.size()) : a.size);
  std::optional<std::string> merged;
  int64_t overwrote = 0;
  if (!holds && !sameContent) {
    int64_t base = *a.ifVersion;
    std::string baseData;
    // A merge needs both sides inline, an unencrypted drive, and the client's base version still
    // in the history. When one of these is lacking, or the result exceeds kInlineMergeMax, the
    // save falls through to the conflict handling below.
    if (a.merge && base > 0 && exists && cur.kind == "f" && cur.inl && a.inl && !d.encrypted &&
        historyData(wdb_, cur.id, base, &baseData)) {
      merged = merge3(baseData, cur.data, a.data);
      if (merged && static_cast<int64_t>(merged->size()) > kInlineMergeMax) merged.reset();
    }
    if (!merged) {
      // Without replace the stale save is refused; with it, the version being overwritten is
      // reported back. That version remains in the history if it was a file.
      if (!a.replace) return Outcome::fail(409, base == 0 ? "EEXIST" : "ECONFLICT");
      overwrote = curVersion;
    }
  }

  // Takes the answer planted by forceNext for this path, at most once. It is used up here even if
  // the quota check below refuses the save. infoMu_ is taken inside wmu_, so code holding infoMu_
  // must never wait for wmu_.
  std::string forced;
  {
    std::lock_guard<std::mutex> lk(infoMu_);
    auto it = forced_.find({d.id, a.path});
    if (it != forced_.end()) {
      forced = it->second;
      forced_.erase(it);
    }
  }
  if (forced == "overwrote" && overwrote == 0) overwrote = curVersion > 0 ? curVersion : 1;

  int64_t now = nowMs();
  Entry e;
  if (exists && cur.kind == "f") {
    // Saving over a file keeps its id, owner, mode and atime unless the arguments set them.
    // Replacing a link or device starts a fresh entry with id 0 instead.
    e = cur;
  } else {
    splitPath(a.path, &e.parent, &e.name);
    e.owner = a.owner;
  }
  e.kind = "f";
  if (a.mode) e.mode = *a.mode;
  e.inl = a.inl;
  e.data = a.inl ? a.data : std::string();
  e.size = a.inl ? static_cast<int64_t>(a.data.size()) : a.size;
  e.chunks = a.inl ? decltype(e.chunks)() : a.chunks;
  e.hash = hash;
  e.mtime = a.mtime.value_or(now);
  e.ctime = a.ctime.value_or(now);
  if (a.atime) e.atime = *a.atime;

  // The change in inline bytes. Going from 10 to 15 bytes gives 5; if a merge makes it 18, the
  // next line adds 18 - 15, for 8 in all. Pieces were already charged when they were put.
  int64_t delta = inlineBytes(e) - (exists ? inlineBytes(cur) : 0);
  if (merged) delta += static_cast<int64_t>(merged->size()) - e.size;
  // Checked only when the drive would grow, so a file can still be shortened on a drive that is
  // over its limit.
  if (delta > 0 && usedOf(wdb_, d.id) + delta > limitOf(wdb_, d.id)) {
    return Outcome::fail(429, "EQUOTA");
  }

  Outcome o;
  PieceRefs refs;
  if (exists && cur.kind == "f") {
    // Adds the history row's reference before the entry's is dropped, so the pieces of the old
    // state end up with the same count.
    keepVersion(wdb_, d.id, cur, cur.version, refs);
    refs.drop(cur.chunks);  // the entry's own listing; the state lives on as a version
  }
  // A link or device at this path must be gone before the new file can be inserted under the same
  // parent and name.
  if (exists && cur.kind != "f") removeEntry(wdb_, cur, refs);
  e.version = nextVersion(wdb_, d.id);
  if (merged || forced == "merged") {
    // This save's own state goes to the history under the version it produced; the merged
    // state becomes current under a newer one.
    o.merged = true;
    o.saved = e.version;
    // A new file needs its row id before keepVersion can file a history row under it.
    if (e.id == 0) insertEntry(wdb_, d.id, &e);
    keepVersion(wdb_, d.id, e, e.version, refs);
    if (merged) {
      e.data = *merged;
      e.size = static_cast<int64_t>(merged->size());
      e.hash = sha256Hex(*merged);
    }
    // Every merged save therefore uses two versions: o.saved for what the client sent, and this
    // one for what is current.
    e.version = nextVersion(wdb_, d.id);
    e.mtime = std::max(e.mtime, now);
  }
  if (e.id == 0) {
    insertEntry(wdb_, d.id, &e);
  } else {
    updateEntry(wdb_, e);
  }
  refs.add(e.chunks);
  addUsed(wdb_, d.id, delta);
  // Applying fails when a listed piece has lost its record since the first check. The missing ones
  // are looked up here so that the client can put them and save again.
  if (!refs.apply(wdb_, d.id)) {
    Outcome miss = Outcome::fail(409, "EMISSING");
    for (const auto& [h, n] : e.chunks) {
      bool dup = false;
      for (const auto& m : miss.missing) dup = dup || m == h;
      if (!dup && !recorded(wdb_, d.id, h)) miss.missing.push_back(h);
    }
    return miss;  // rolls back
  }
  tx.commit();
  release(d.id, refs);
  announce(d.id, {{"write", a.path, "", false}});
  o.overwrote = overwrote;
  o.e = std::move(e);
  if (!o.e.inl || o.e.size > kListDataMax) o.e.data.clear();
  return o;
}

// Returns -1 for a piece without a record, so that a recorded piece of 0 bytes can be told apart
// from a missing one.
int64_t Drives::chunkSize(const DriveInfo& d, const std::string& hex) {
  auto l = lease();
  Stmt s = l.db.prepare("SELECT size FROM chunks WHERE drive=? AND hash=?");
  s.bind(1, d.id).bind(2, hex);
  return s.step() ? s.i64(0) : -1;
}

namespace {

Outcome fileFailure(const std::string& hex, const Error& e) {
  logf("chunk %s: %v", hex, e);
  if (e.errnum() == ENOSPC || e.errnum() == EDQUOT) return Outcome::fail(507, "ENOSPC");
  return Outcome::fail(500, "EIO");
}

}  // namespace

// Writes the bytes to a staged file without holding wmu_, then lets putStaged record it. A piece
// already recorded succeeds at once with stored left false.
Outcome Drives::putChunk(const DriveInfo& d, const std::string& hex, const std::string& bytes,
                         bool* stored) {
  *stored = false;
  if (chunkSize(d, hex) >= 0) return {};
  auto st = files_.stage(d.id, hex, bytes);
  if (!st) return fileFailure(hex, st.err());
  return putStaged(d, *st, static_cast<int64_t>(bytes.size()), stored);
}

// Takes over the staged file: it is discarded when the piece turns out to be recorded or does not
// fit the quota, and otherwise moved into place. The check before the lock spares the writer; the
// one inside the transaction decides, since another upload may have finished in between.
Outcome Drives::putStaged(const DriveInfo& d, const ChunkFiles::Staged& st, int64_t n,
                          bool* stored) {
  *stored = false;
  if (chunkSize(d, st.hex) >= 0) {
    files_.discard(st);
    return {};
  }
  // The file goes into place under the writer lock, in the transaction that records it: a
  // removal of the same piece (which holds the lock from its commit to the unlink) can then
  // never unlink a file that a record made after it names.
  std::lock_guard<std::mutex> wl(wmu_);
  bool placed = false;
  try {
    Tx tx(wdb_);
    if (recorded(wdb_, d.id, st.hex)) {
      files_.discard(st);
      return {};
    }
    if (usedOf(wdb_, d.id) + n > limitOf(wdb_, d.id)) {
      files_.discard(st);
      return Outcome::fail(429, "EQUOTA");
    }
    if (Error e = files_.commit(d.id, st)) return fileFailure(st.hex, e);
    placed = true;
    // Starts with no references: the piece counts against the quota at once, and a save that lists
    // it raises the count.
    Stmt s = wdb_.prepare("INSERT INTO chunks(drive, hash, size, refs) VALUES(?,?,?,0)");
    s.bind(1, d.id).bind(2, st.hex).bind(3, n).exec();
    addUsed(wdb_, d.id, n);
    tx.commit();
  } catch (const SqlError&) {
    // No record names the file, and none can appear while the lock is held.
    if (placed) {
      files_.remove(d.id, st.hex);
    } else {
      files_.discard(st);
    }
    throw;
  }
  *stored = true;
  return {};
}

// Call it after the commit and with wmu_ still held; otherwise an upload of the same piece could
// record a file that is then unlinked. A failed removal is only logged, as the sweep in open picks
// the file up later.
void Drives::release(int64_t drive, const PieceRefs& refs) {
  for (const auto& h : refs.freed()) {
    if (Error e = files_.remove(drive, h)) logf("chunk %s: %v", h, e);
  }
}

std::pair<int64_t, int64_t> Drives::usage(const DriveInfo& d) {
  // Needs the lock because it reads through the writer connection; the two numbers then belong to
  // the same moment.
  std::lock_guard<std::mutex> wl(wmu_);
  return {usedOf(wdb_, d.id), limitOf(wdb_, d.id)};
}

// A negative limit puts the drive back on the default. The drive is created if it does not exist,
// and looked up before locking because drive() takes wmu_ itself.
Error Drives::setQuota(const std::string& name, int64_t limit) {
  auto d = drive(name);
  if (!d) return Error::msg("no drive");
  std::lock_guard<std::mutex> wl(wmu_);
  try {
    Stmt s = wdb_.prepare("UPDATE drives SET quota=? WHERE id=?");
    s.bind(1, limit).bind(2, d->id).exec();
  } catch (const SqlError& e) {
    return Error::msg("sqlite: " + e.text);
  }
  return {};
}

Error Drives::setE2ee(const std::string& name, const nlohmann::json& settings) {
  auto d = drive(name);
  if (!d) return Error::msg("no drive");
  std::shared_ptr<const DriveInfo> fresh;
  {
    std::lock_guard<std::mutex> wl(wmu_);
    try {
      Stmt s = wdb_.prepare("UPDATE drives SET e2ee=? WHERE id=?");
      s.bind(1, settings.dump()).bind(2, d->id).exec();
      // Read back from the row so that the cached snapshot is what a restart would load. Threads
      // holding the old DriveInfo keep it unchanged until they ask again.
      fresh = loadDrive(wdb_, name);
    } catch (const SqlError& e) {
      return Error::msg("sqlite: " + e.text);
    }
  }
  std::lock_guard<std::mutex> lk(infoMu_);
  infos_[name] = fresh;
  return {};
}

bool underRekeyMarker(const Entry& e) {
  // Matches the marker, its direct children and anything deeper. Testing for the slash after the
  // prefix means that a marker "/m" covers "/m/x" but not "/mx".
  const std::string_view m = kRekeyMarker;
  return (e.parent == "/" && e.name == m.substr(1)) || e.parent == m ||
         (e.parent.size() > m.size() && e.parent.compare(0, m.size(), m) == 0 && e.parent[m.size()] == '/');
}

// Walks a drive in id order, with after as the last id seen. Ids do not change on rename, so a
// walk in several calls neither skips nor repeats an entry that moves meanwhile. The first entry
// is returned even if it alone exceeds maxBytes.
std::vector<Entry> Drives::entriesAfter(const DriveInfo& d, int64_t after, int limit, int64_t maxBytes) {
  auto l = lease();
  Stmt s = l.db.prepare((std::string("SELECT ") + kCols + " FROM entries WHERE drive=? AND id>? ORDER BY id LIMIT ?").c_str());
  s.bind(1, d.id).bind(2, after).bind(3, static_cast<int64_t>(limit));
  std::vector<Entry> out;
  int64_t bytes = 0;
  while (s.step()) {
    Entry e = rowEntry(s);
    rowData(s, &e);
    if (!out.empty() && bytes + static_cast<int64_t>(e.data.size()) > maxBytes) break;
    bytes += static_cast<int64_t>(e.data.size());
    out.push_back(std::move(e));
  }
  return out;
}

Error Drives::readChunk(const DriveInfo& d, const std::string& hex, std::string* out) {
  int64_t n = chunkSize(d, hex);
  if (n < 0) return Error::sys(ENOENT, "no piece " + hex);
  return files_.read(d.id, hex, 0, static_cast<uint64_t>(n), out);
}

// Rewrites names, contents and the drive's settings in one transaction, with the gate held alone
// throughout. moves must cover the entries other than the root and those under the marker, as they
// are now. On ECONFLICT stale lists entries that changed or are not covered; on EMISSING, those
// whose new pieces lack a record. Neither leaves a change. stale must come in empty.
Outcome Drives::applyRekey(const DriveInfo& d, const std::map<int64_t, RekeyMove>& moves,
                           const nlohmann::json& settings, std::vector<int64_t>* stale) {
  EpochGate::Alone alone(gate_);
  std::shared_ptr<const DriveInfo> fresh;
  PieceRefs refs;
  {
    std::lock_guard<std::mutex> wl(wmu_);
    Tx tx(wdb_);
    std::vector<Entry> all;
    {
      Stmt s = wdb_.prepare((std::string("SELECT ") + kCols + " FROM entries WHERE drive=?").c_str());
      s.bind(1, d.id);
      while (s.step()) {
        Entry e = rowEntry(s);
        if (e.name.empty() || underRekeyMarker(e)) continue;
        rowData(s, &e);
        auto m = moves.find(e.id);
        // A save changes the version and a rename the parent or name, so either one makes a
        // prepared move stale. A changed mode or mtime does not, and is kept, since the entry is
        // taken from the current row.
        if (m == moves.end() || m->second.version != e.version || m->second.parent != e.parent ||
            m->second.name != e.name) {
          stale->push_back(e.id);
        }
        all.push_back(std::move(e));
      }
    }
    if (!stale->empty()) return Outcome::fail(409, "ECONFLICT");
    for (Entry& e : all) {
      const RekeyMove& m = moves.at(e.id);
      // An entry marked keep stays exactly as it is, history included.
      if (m.keep) continue;
      if (m.drop) {
        removeEntry(wdb_, e, refs);
        addUsed(wdb_, d.id, -inlineBytes(e));
        continue;
      }
      // Only this row is moved. Entries below a directory have moves of their own, unlike in mv,
      // which rewrites the whole subtree.
      e.parent = m.toParent;
      e.name = m.toName;
      if (e.kind == "l" || (e.kind == "f" && e.inl)) e.data = m.data;
      if (e.kind == "f" && e.inl) e.hash = m.hash;
      if (e.kind == "f" && !e.inl) {
        refs.drop(e.chunks);
        e.chunks = m.chunks;
        refs.add(e.chunks);
        e.hash = sha256Hex("chunks:" + piecesText(e.chunks));  // as a save computes it
      }
      // A rewritten entry loses its history, so the pieces listed there are released with it. The
      // version itself is left unchanged.
      Stmt old = wdb_.prepare("SELECT chunks FROM versions WHERE entry=?");
      old.bind(1, e.id);
      while (old.step()) refs.drop(parsePieces(old.str(0)));
      Stmt v = wdb_.prepare("DELETE FROM versions WHERE entry=?");
      v.bind(1, e.id).exec();
      updateEntry(wdb_, e);
    }
    Stmt st = wdb_.prepare("UPDATE drives SET e2ee=? WHERE id=?");
    st.bind(1, settings.dump()).bind(2, d.id).exec();
    if (!refs.apply(wdb_, d.id)) {
      for (const Entry& e : all) {
        for (const auto& [h, n] : moves.at(e.id).chunks) {
          if (!recorded(wdb_, d.id, h)) {
            stale->push_back(e.id);
            break;
          }
        }
      }
      return Outcome::fail(409, "EMISSING");  // rolls back
    }
    tx.commit();
    release(d.id, refs);
    // Loaded under wmu_, so it holds the settings just committed; it is put in the cache after
    // that lock is released.
    fresh = loadDrive(wdb_, d.name);
  }
  std::lock_guard<std::mutex> lk(infoMu_);
  infos_[d.name] = fresh;
  return {};
}

// Plants an answer for the next save of this path; a second call before that save replaces the
// first. save acts on "merged" and "overwrote", and any other word is used up without effect.
void Drives::forceNext(int64_t drive, const std::string& path, const std::string& answer) {
  std::lock_guard<std::mutex> lk(infoMu_);
  forced_[{drive, path}] = answer;
}

}  // namespace lv::localdrive
