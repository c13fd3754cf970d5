// What the local drive service keeps on disk: pieces live exactly as long as a stored entry or a
// kept version lists them (also across crashes and in data directories from before pieces were
// counted), and a full disk is answered 507 "ENOSPC" without harm to what is stored.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "tests/testing/localdrive_fixture.h"
#include "tools/localdrive/piece_refs.h"
#include "tools/localdrive/sqlite.h"

namespace lv::testing {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

std::string sha256Hex(const std::string& s) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  static const char* d = "0123456789abcdef";
  std::string h;
  for (int i = 0; i < 32; i++) {
    h += d[md[i] >> 4];
    h += d[md[i] & 15];
  }
  return h;
}

std::string piece(const std::string& tag, size_t n = 3000) {
  std::string s;
  while (s.size() < n) s += tag + ";";
  s.resize(n);
  return s;
}

// Uploads the pieces and saves them as the content of path; answers the save's result.
json saveChunked(const LocalDrive& ld, const std::string& path, const std::vector<std::string>& pieces) {
  json list = json::array();
  size_t total = 0;
  for (const auto& p : pieces) {
    HttpAnswer put = ld.op("PUT", "chunk", {}, p);
    if (put.status != 200) return json{{"status", put.status}, {"body", put.body}};
    list.push_back(json::array({"main/c/" + sha256Hex(p), p.size()}));
    total += p.size();
  }
  json item = {{"op", "commit"}, {"path", path}, {"mtime", 1}, {"f", {{"size", total}, {"chunks", list}}}};
  HttpAnswer a = ld.op("POST", "batch", {}, LocalDrive::batchBody(json::array({item})));
  if (a.status != 200) return json{{"status", a.status}, {"body", a.body}};
  return a.json()["results"][0];
}

int64_t storageBytes(const LocalDrive& ld) {
  return ld.request("GET", "/api/size").json().value("storageBytes", int64_t{-1});
}

// The store as found on disk, next to the counts its entries and versions imply.
struct Store {
  std::map<std::string, int64_t> refs;     // hash -> count in the record
  std::map<std::string, int64_t> listed;   // hash -> listings in entries and versions
  std::set<std::string> files;             // piece files of the drive
};

Store storeOf(const std::string& dataDir) {
  Store st;
  localdrive::Db db;
  EXPECT_FALSE(db.open(dataDir + "/drive.db"));
  {
    localdrive::Stmt s = db.prepare("SELECT hash, refs FROM chunks WHERE drive=1");
    while (s.step()) st.refs[s.str(0)] = s.i64(1);
  }
  for (const char* sql : {"SELECT chunks FROM entries WHERE drive=1 AND kind='f' AND inl=0",
                          "SELECT chunks FROM versions WHERE drive=1 AND inl=0"}) {
    localdrive::Stmt s = db.prepare(sql);
    while (s.step()) {
      for (const auto& [h, n] : localdrive::parsePieces(s.str(0))) st.listed[h]++;
    }
  }
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dataDir + "/chunks/1", ec)) {
    if (e.is_regular_file()) st.files.insert(e.path().filename().string());
  }
  return st;
}

// Every count matches the listings, every listed piece has a record and a file, and no file
// lacks a record. Pieces uploaded and not yet saved (count 0) are allowed.
void expectConsistent(const std::string& dataDir) {
  Store st = storeOf(dataDir);
  for (const auto& [h, n] : st.listed) {
    ASSERT_TRUE(st.refs.count(h)) << "listed piece without a record: " << h;
    EXPECT_EQ(st.refs[h], n) << h;
    EXPECT_TRUE(st.files.count(h)) << "listed piece without a file: " << h;
  }
  for (const auto& [h, n] : st.refs) {
    if (!st.listed.count(h)) {
      EXPECT_EQ(n, 0) << h;
    }
  }
  std::set<std::string> recorded;
  for (const auto& [h, n] : st.refs) recorded.insert(h);
  EXPECT_EQ(st.files, recorded);
}

TEST(PieceLifetime, PiecesGoWithTheLastEntryOrVersionThatListsThem) {
  LocalDrive ld;
  ASSERT_TRUE(ld.start().ok());
  const std::string shared = piece("shared");

  // Saved again and again, a file keeps its current pieces and those of 20 kept versions.
  for (int i = 0; i < 30; i++) {
    json r = saveChunked(ld, "/rewritten", {shared, piece("r" + std::to_string(i))});
    ASSERT_EQ(r["status"], 200) << r.dump();
  }
  EXPECT_EQ(storeOf(ld.dataDir()).files.size(), 1u + 21u);
  expectConsistent(ld.dataDir());

  ASSERT_EQ(saveChunked(ld, "/other", {shared, piece("o")})["status"], 200);
  const int64_t before = storageBytes(ld);
  ASSERT_EQ(ld.op("POST", "rm", {{"path", "/rewritten"}}).status, 200);
  Store st = storeOf(ld.dataDir());
  EXPECT_EQ(st.files, (std::set<std::string>{sha256Hex(shared), sha256Hex(piece("o"))}))
      << "the deleted file's pieces and history went; the shared piece stayed";
  EXPECT_EQ(storageBytes(ld), before - 21 * 3000);
  EXPECT_EQ(ld.op("GET", "read", {{"path", "/other"}}).body, shared + piece("o"));
  expectConsistent(ld.dataDir());

  // A rename over a file releases the replaced file, history and all.
  ASSERT_EQ(saveChunked(ld, "/moved", {piece("m")})["status"], 200);
  ASSERT_EQ(ld.op("POST", "mv", {{"path", "/moved"}, {"to", "/other"}}).status, 200);
  EXPECT_EQ(storeOf(ld.dataDir()).files, (std::set<std::string>{sha256Hex(piece("m"))}));

  // Inline content over a chunked file keeps the old pieces as a version until it ages out.
  std::string small = "tiny";
  json inl = {{"op", "commit"}, {"path", "/other"}, {"mtime", 2}, {"f", {{"len", small.size()}}}};
  for (int i = 0; i < 20; i++) {
    ASSERT_EQ(ld.op("POST", "batch", {}, LocalDrive::batchBody(json::array({inl}), small)).status, 200);
    EXPECT_EQ(storeOf(ld.dataDir()).files.size(), 1u) << i;
  }
  ASSERT_EQ(ld.op("POST", "batch", {}, LocalDrive::batchBody(json::array({inl}), small)).status, 200);
  EXPECT_TRUE(storeOf(ld.dataDir()).files.empty());
  EXPECT_EQ(storageBytes(ld), 4);
  expectConsistent(ld.dataDir());
}

TEST(PieceLifetime, ARemovedPieceIsMissingAgainAndCanBeSentAgain) {
  LocalDrive ld;
  ASSERT_TRUE(ld.start().ok());
  const std::string p = piece("again", 5000);
  ASSERT_EQ(saveChunked(ld, "/a", {p})["status"], 200);
  ASSERT_EQ(ld.op("POST", "rm", {{"path", "/a"}}).status, 200);
  const std::string key = "main/c/" + sha256Hex(p);
  EXPECT_EQ(ld.op("GET", "chunk", {{"k", key}}).status, 404);
  json item = {{"op", "commit"}, {"path", "/b"}, {"mtime", 1},
               {"f", {{"size", p.size()}, {"chunks", json::array({json::array({key, p.size()})})}}}};
  json r = ld.op("POST", "batch", {}, LocalDrive::batchBody(json::array({item}))).json()["results"][0];
  EXPECT_EQ(r["errno"], "EMISSING");
  EXPECT_EQ(r["missing"], json::array({key}));
  EXPECT_EQ(ld.op("PUT", "chunk", {}, p).json()["stored"], true);
  r = ld.op("POST", "batch", {}, LocalDrive::batchBody(json::array({item}))).json()["results"][0];
  EXPECT_EQ(r["status"], 200);
  EXPECT_EQ(ld.op("GET", "read", {{"path", "/b"}}).body, p);
}

TEST(PieceLifetime, CrashesLeaveOnlyOrphansThatTheNextStartRemoves) {
  LocalDrive ld;
  ASSERT_TRUE(ld.start().ok());
  const std::string kept = piece("kept");
  ASSERT_EQ(saveChunked(ld, "/kept", {kept})["status"], 200);

  // A crash between the commit that dropped a piece and the removal of its file.
  const std::string orphan = sha256Hex("never recorded");
  const std::string dir = ld.dataDir() + "/chunks/1/" + orphan.substr(0, 2);
  fs::create_directories(dir);
  std::ofstream(dir + "/" + orphan) << "orphan";
  std::ofstream(ld.dataDir() + "/chunks/1/in-0123456789abcdef.tmp") << "half an upload";

  // Crashes in the middle of a stream of saves.
  for (int round = 0; round < 3; round++) {
    std::atomic<bool> stop{false};
    std::thread writer([&] {
      for (int i = 0; !stop; i++) {
        saveChunked(ld, "/busy", {kept, piece("b" + std::to_string(round) + "-" + std::to_string(i))});
        ld.op("POST", "rm", {{"path", "/busy"}});
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300 + 100 * round));
    ld.kill();
    stop = true;
    writer.join();
    ASSERT_TRUE(ld.start().ok());
    expectConsistent(ld.dataDir());
  }
  EXPECT_FALSE(fs::exists(dir + "/" + orphan));
  EXPECT_FALSE(fs::exists(ld.dataDir() + "/chunks/1/in-0123456789abcdef.tmp"));
  EXPECT_EQ(ld.op("GET", "read", {{"path", "/kept"}}).body, kept);
  HttpAnswer busy = ld.op("GET", "read", {{"path", "/busy"}});
  EXPECT_TRUE(busy.status == 200 || busy.status == 404) << busy.status;
}

TEST(PieceLifetime, DataFromBeforeCountingIsCountedOnStart) {
  LocalDrive ld;
  ASSERT_TRUE(ld.start().ok());
  const std::string a = piece("a"), b = piece("b"), c = piece("c"), loose = piece("loose");
  ASSERT_EQ(saveChunked(ld, "/f", {a, b})["status"], 200);
  ASSERT_EQ(saveChunked(ld, "/f", {a, c})["status"], 200);  // b now only in the history
  ASSERT_EQ(saveChunked(ld, "/g", {a, a})["status"], 200);
  ASSERT_EQ(ld.op("PUT", "chunk", {}, loose).status, 200);
  ld.stop();
  {
    // What an older service left: no counts, and the history of a file it deleted.
    localdrive::Db db;
    ASSERT_FALSE(db.open(ld.dataDir() + "/drive.db"));
    db.exec("ALTER TABLE chunks DROP COLUMN refs");
    db.exec(("INSERT INTO versions(entry, version, drive, path, size, hash, inl, chunks, mtime, "
             "replaced, data) VALUES(999, 1, 1, '/gone', 3000, 'x', 0, '" +
             sha256Hex(loose) + ":3000', 1, 1, NULL)").c_str());
  }
  ASSERT_TRUE(ld.start().ok());
  Store st = storeOf(ld.dataDir());
  EXPECT_EQ(st.refs, (std::map<std::string, int64_t>{
                         {sha256Hex(a), 4}, {sha256Hex(b), 1}, {sha256Hex(c), 1}}));
  EXPECT_FALSE(st.files.count(sha256Hex(loose)));
  expectConsistent(ld.dataDir());
  EXPECT_EQ(storageBytes(ld), 3 * 3000);
  EXPECT_EQ(ld.op("GET", "read", {{"path", "/g"}}).body, a + a);
  ASSERT_EQ(ld.op("POST", "rm", {{"path", "/g"}}).status, 200);
  ASSERT_EQ(ld.op("POST", "rm", {{"path", "/f"}}).status, 200);
  EXPECT_TRUE(storeOf(ld.dataDir()).files.empty());
  EXPECT_EQ(storageBytes(ld), 0);
}

// A small file system of its own for the data directory, unmounted and removed at the end.
class TinyDisk {
 public:
  TinyDisk() {
    std::string tmpl = (fs::temp_directory_path() / "lv-tinydisk-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return;
    dir_ = tmpl;
    if (mount("tmpfs", dir_.c_str(), "tmpfs", 0, "size=6m") == 0) mounted_ = true;
  }
  ~TinyDisk() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
    if (!dir_.empty()) rmdir(dir_.c_str());
  }
  bool ok() const { return mounted_; }
  const std::string& dir() const { return dir_; }

  // Takes every free block.
  void fill() {
    std::ofstream f(dir_ + "/filler", std::ios::binary);
    std::string block(64 << 10, 'f');
    while (f.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
    f.close();
    FILE* g = fopen((dir_ + "/filler").c_str(), "ab");  // the last partial block
    if (g) {
      while (fputc('f', g) != EOF && fflush(g) == 0) {
      }
      fclose(g);
    }
  }
  void free() { unlink((dir_ + "/filler").c_str()); }

 private:
  std::string dir_;
  bool mounted_ = false;
};

TEST(DiskFull, AFullDiskIsEnospcAndNothingStoredIsHarmed) {
  TinyDisk disk;
  if (!disk.ok()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root)";
  LocalDriveOptions o;
  o.dataDir = disk.dir() + "/data";
  {
    LocalDrive ld(o);
    ASSERT_TRUE(ld.start().ok());
    const std::string kept = piece("kept", 100000);
    ASSERT_EQ(saveChunked(ld, "/kept", {kept})["status"], 200);
    ASSERT_EQ(ld.op("PUT", "write", {{"path", "/small"}}, "small").status, 200);
    disk.fill();

    // A piece file that cannot be written.
    HttpAnswer put = ld.op("PUT", "chunk", {}, piece("new", 300000));
    EXPECT_EQ(put.status, 507) << put.body;
    EXPECT_EQ(put.json().value("errno", ""), "ENOSPC");
    EXPECT_EQ(ld.op("PUT", "chunk", {}, kept).json()["stored"], false) << "a piece the drive holds";

    // Database writes that cannot grow its files, alone and as batch items.
    const std::string big(200000, 'x');
    bool full = false;
    std::vector<std::string> refused;
    for (int i = 0; i < 40 && !full; i++) {
      const std::string path = "/inline" + std::to_string(i);
      HttpAnswer w = ld.op("PUT", "write", {{"path", path}}, big + std::to_string(i));
      ASSERT_TRUE(w.status == 200 || w.status == 507) << w.status << " " << w.body;
      if (w.status == 507) {
        EXPECT_EQ(w.json().value("errno", ""), "ENOSPC");
        refused.push_back(path);
        full = true;
      }
    }
    EXPECT_TRUE(full) << "the database never met the full disk";
    json items = json::array({{{"op", "mkdir"}, {"path", "/dir"}},
                              {{"op", "commit"}, {"path", "/b1"}, {"mtime", 1}, {"f", {{"len", big.size()}}}}});
    HttpAnswer b = ld.op("POST", "batch", {}, LocalDrive::batchBody(items, big));
    ASSERT_EQ(b.status, 200) << b.body;
    json r = b.json()["results"];
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1]["status"], 507);
    EXPECT_EQ(r[1]["errno"], "ENOSPC");
    refused.push_back("/b1");

    for (const auto& p : refused) EXPECT_EQ(ld.op("GET", "stat", {{"path", p}}).status, 404) << p;
    EXPECT_EQ(ld.op("GET", "read", {{"path", "/kept"}}).body, kept);
    EXPECT_EQ(ld.op("GET", "read", {{"path", "/small"}}).body, "small");

    // Room again: everything works.
    disk.free();
    EXPECT_EQ(ld.op("PUT", "chunk", {}, piece("new", 300000)).status, 200);
    EXPECT_EQ(ld.op("PUT", "write", {{"path", "/after"}}, big).status, 200);
    EXPECT_EQ(ld.op("GET", "read", {{"path", "/after"}}).body.size(), big.size());
    ld.stop();
    ASSERT_TRUE(ld.start().ok());
    EXPECT_EQ(ld.op("GET", "read", {{"path", "/kept"}}).body, kept);
    ld.stop();
    expectConsistent(o.dataDir);
  }
  fs::remove_all(o.dataDir);
}

}  // namespace
}  // namespace lv::testing
