// Writing files through the raw interface against the local drive service, without write-back:
// the stage, creates (ordinary, exclusive, lock files), saves inline and in pieces, the
// missing-piece exchange, truncates and attribute changes.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/log.h"
#include "fsops/resplit.h"
#include "fsops/stage.h"
#include "tests/fsops/content_gen.h"
#include "tests/fsops/stack.h"
#include "tests/testing/localdrive_suite.h"

namespace lv {
namespace {

using fsopstest::fourMiBPieces;
using fsopstest::mkdirs;
using fsopstest::randomBytes;
using fsopstest::saveFile;
using fsopstest::stack;
using fsopstest::stackOptions;
using fsopstest::statOn;

// Tests staged writing at two levels. The Stage cases drive a stageFile in a scratch directory
// directly; the WriteTest cases go through the raw interface of a mounted stack and then ask the
// drive itself what it holds. Written bytes gather in the stage, flush sends them as batch and
// chunk requests, and release gives up the handle. Expected request counts depend on order:
// counters are reset after the set-up steps and read before a helper sends requests of its own.
std::vector<std::string> spillFiles(const std::string& dir) {
  std::vector<std::string> out;
  // A directory that cannot be opened gives an empty list, the same result as one without spill
  // files.
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      // Spill files are recognised only by the prefix "w-", so files under other names in the same
      // directory are not counted.
      if (std::string_view(e->d_name).substr(0, 2) == "w-") out.push_back(e->d_name);
    }
    closedir(d);
  }
  return out;
}

TEST(Stage, GrowsWithZerosAndSpillsPastOneMebibyte) {
  const std::string dir = std::filesystem::temp_directory_path() / ("lv-stage-" + randHex(4));
  std::filesystem::create_directories(dir);
  {
    stageFile s(dir);
    // Ten bytes at offset 5 leave a gap of five, which must read as zeros: 5 + 10 = 15 bytes in
    // all.
    ASSERT_FALSE(s.WriteAt("0123456789", 5).err);
    EXPECT_EQ(s.Size(), 15);
    EXPECT_EQ(s.mem, std::string(5, '\0') + "0123456789");

    // The limit is inclusive: exactly kStageMemMax bytes stay in memory, and one more byte at
    // offset kStageMemMax brings the spill file.
    ASSERT_FALSE(s.Truncate(kStageMemMax));
    EXPECT_FALSE(s.spilled());
    EXPECT_TRUE(spillFiles(dir).empty());
    ASSERT_FALSE(s.WriteAt("x", kStageMemMax).err);
    EXPECT_TRUE(s.spilled());
    ASSERT_EQ(spillFiles(dir).size(), 1u);
    EXPECT_EQ(s.Size(), kStageMemMax + 1);

    char buf[20];
    ioN r = s.ReadAt(std::span<char>(buf, 20), 0);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(std::string(buf, 15), std::string(5, '\0') + "0123456789");
    // The read starts on the last byte, so 20 are asked for and one comes back. The end of file is
    // reported together with that byte, not by a further call, so n counts even when err is set.
    r = s.ReadAt(std::span<char>(buf, 20), kStageMemMax);
    EXPECT_EQ(r.n, 1u);
    EXPECT_TRUE(isEof(r.err));
    EXPECT_EQ(buf[0], 'x');

    // Shrinking works on the spilled content too; the three bytes left come from the zero gap at
    // the start.
    ASSERT_FALSE(s.Truncate(3));
    EXPECT_EQ(s.Size(), 3);
    std::string all;
    // The content may arrive in several parts, so the callback appends; an empty Error tells
    // CopyTo to go on.
    ASSERT_FALSE(s.CopyTo([&](std::string_view b) {
      all += b;
      return Error();
    }));
    EXPECT_EQ(all, std::string(3, '\0'));
  }
  EXPECT_TRUE(spillFiles(dir).empty());  // gone with the stage
  std::filesystem::remove_all(dir);
}

// A spill file handed over keeps its content however the stage changes afterwards, and the
// stage keeps reading what it holds.
TEST(Stage, AHandedOverSpillFileIsNeverChangedByTheStage) {
  const std::string dir = std::filesystem::temp_directory_path() / ("lv-stage-" + randHex(4));
  std::filesystem::create_directories(dir);
  auto slurp = [](const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Twice the memory limit, so the first write already spills and there is a file to hand over.
  const std::string body = randomBytes(2 * kStageMemMax);
  struct step {
    const char* name;
    std::function<Error(stageFile&)> change;  // null: none
    std::string after;                        // the stage's content afterwards
  };
  const std::vector<step> steps = {
      {"no change", nullptr, body},
      {"write", [](stageFile& s) { return s.WriteAt("zz", 10).err; },
       body.substr(0, 10) + "zz" + body.substr(12)},
      {"truncate", [](stageFile& s) { return s.Truncate(5); }, body.substr(0, 5)},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    const std::string to = dir + "/handed-" + randHex(4);
    {
      // The inner scope ends the stage before the last checks, which must hold once it is gone.
      stageFile s(dir);
      ASSERT_FALSE(s.WriteAt(body, 0).err);
      ASSERT_TRUE(s.spilled());
      ASSERT_FALSE(s.handOver(to, true));
      EXPECT_TRUE(s.handOver(to, false)) << "handed over twice";
      // The file has left its spill name: the copy at "handed-..." lacks the "w-" prefix and is
      // not counted here.
      EXPECT_TRUE(spillFiles(dir).empty());
      // A change after the handover must land in a new spill file, since the old one now belongs
      // to the receiver. This holds even for the truncate to 5 bytes, which would fit in memory.
      if (st.change) {
        ASSERT_FALSE(st.change(s));
        EXPECT_EQ(spillFiles(dir).size(), 1u);  // a copy of its own
      }
      std::string all;
      ASSERT_FALSE(s.CopyTo([&](std::string_view b) {
        all += b;
        return Error();
      }));
      EXPECT_EQ(all, st.after);
    }
    // The handed-over file outlives the stage and still has the full original body, whichever step
    // ran.
    EXPECT_EQ(slurp(to), body);
    EXPECT_TRUE(spillFiles(dir).empty());
  }
  stageFile mem(dir);
  ASSERT_FALSE(mem.WriteAt("abc", 0).err);
  EXPECT_TRUE(mem.handOver(dir + "/x", false)) << "a stage in memory has no file to hand over";
  std::filesystem::remove_all(dir);
}

TEST(Stage, AFailedSpillKeepsTheContentInMemory) {
  // The directory does not exist, so small writes succeed in memory and the failure shows only
  // when a spill file is needed.
  stageFile s("/nonexistent-dir/really-not-there");
  ASSERT_FALSE(s.WriteAt("abc", 0).err);
  // Offset kStageMemMax forces a spill, which fails. The stage must not be left half grown: it
  // still holds "abc", with no zeros added up to the offset.
  ioN w = s.WriteAt("y", kStageMemMax);
  EXPECT_TRUE(w.err);
  EXPECT_FALSE(s.spilled());
  EXPECT_EQ(s.mem, "abc");
}

// Gives each test a fresh directory on the drive and a stack of its own, with helpers that return
// error numbers as the raw interface does, 0 for success.
class WriteTest : public testing::LocalDriveSuite<WriteTest> {
 public:
  static testing::LocalDriveOptions suiteOptions() { return testing::helperAndMountKeys(); }

 protected:
  void SetUp() override {
    top = "/t" + randHex(4);
    mkdirs(*drive, {top});
    stackOptions o;
    o.key = "mount-key";
    s = std::make_unique<stack>(*drive, o);
    // Creates take the parent's number, not its path, so the directory is looked up once here; 0
    // would mean it was not found.
    dirIno = s->walk(top);
    ASSERT_NE(dirIno, 0u);
    // Making and looking up the directory sends requests too; from here the counters show only
    // what the test causes.
    drive->resetRequests();
  }
  void TearDown() override {
    // Faults are cleared before the stack goes, so that nothing it sends on the way down meets
    // one.
    drive->clearFaults();
    s.reset();
  }

  // The result of a create or open; ino and fh are of use only while err is 0.
  struct opened {
    uint64_t ino = 0;
    uint64_t fh = 0;
    int err = 0;
  };
  opened create(const std::string& name, int flags = O_WRONLY | O_CREAT, uint32_t mode = 0644) {
    fusebridge::EntryParam e;
    fusebridge::OpenOut o;
    opened r;
    r.err = s->raw->create(s->ctx, dirIno, name, flags, mode, &e, &o);
    r.ino = e.ino;
    r.fh = o.fh;
    return r;
  }
  opened open(const std::string& name, int flags) {
    opened r;
    // A failed lookup ends here with its error, and no handle is opened that would need a release.
    r.ino = s->walk(top + "/" + name, &r.err);
    if (r.err) return r;
    fusebridge::OpenOut o;
    r.err = s->raw->open(s->ctx, r.ino, flags, &o);
    r.fh = o.fh;
    return r;
  }
  int write(const opened& f, const std::string& b, int64_t off = 0) {
    size_t n = 0;
    return s->raw->write(s->ctx, f.ino, f.fh, off, b.data(), b.size(), &n);
  }
  // Flush comes first because it does the save and its error is what a program sees from close.
  // The handle is released even when the save failed, so a test that wants to try again must call
  // flush itself and keep the handle.
  int close(const opened& f) {
    int e = s->raw->flush(s->ctx, f.ino, f.fh);
    s->raw->release(s->ctx, f.ino, f.fh);
    return e;
  }
  // Creates name, writes content and closes it; the close's error.
  int save(const std::string& name, const std::string& content, int flags = O_WRONLY | O_CREAT) {
    opened f = create(name, flags);
    if (f.err) return f.err;
    if (int e = write(f, content)) return e;
    return close(f);
  }
  int64_t req(const std::string& op) { return drive->requestCount(op); }
  // Asks the drive directly, past the mount and its stage, so unsaved bytes do not show. A failure
  // gives its status in brackets, such as "<404>", which cannot be mistaken for an empty file. It
  // sends a "read" request itself, so check that counter first.
  std::string onDrive(const std::string& name) {
    auto a = drive->op("GET", "read", {{"path", top + "/" + name}});
    return a.status == 200 ? a.body : "<" + std::to_string(a.status) + ">";
  }

  std::unique_ptr<stack> s;
  std::string top;
  uint64_t dirIno = 0;
};

TEST_F(WriteTest, ACreateSendsNothingUntilTheCloseSavesIt) {
  opened f = create("new");
  ASSERT_EQ(f.err, 0);
  // Nothing has been sent, so the number cannot come from the drive; the bit marks it as made
  // locally.
  EXPECT_NE(f.ino & kTmpInoBit, 0u);
  ASSERT_EQ(write(f, "0123456789", 5), 0);
  for (const char* op : {"batch", "write", "chunk", "attr"}) EXPECT_EQ(req(op), 0) << op;
  EXPECT_EQ(s->read(f.ino), std::string(5, '\0') + "0123456789");  // from the stage
  ASSERT_EQ(close(f), 0);
  EXPECT_EQ(req("batch"), 1);
  EXPECT_EQ(onDrive("new"), std::string(5, '\0') + "0123456789");
  const Meta m = statOn(*drive, top + "/new");
  EXPECT_EQ(m.Mode, 0644u);
  EXPECT_GT(m.Ctime, 0);

  // The temporary number stays the file's number.
  EXPECT_EQ(s->walk(top + "/new"), f.ino);
  EXPECT_EQ(s->attr(f.ino).ino, f.ino);
  EXPECT_EQ(s->attr(f.ino).size, 15u);
}

TEST_F(WriteTest, InlineUpToSixtyFourKibibytesThenOnePiece) {
  // The two sizes straddle the limit: 65536 bytes still travel inside the save, 65537 need a piece
  // of their own.
  const std::string small = randomBytes(65536), big = randomBytes(65537);
  ASSERT_EQ(save("inline", small), 0);
  EXPECT_EQ(req("chunk"), 0);
  EXPECT_EQ(req("batch"), 1);
  EXPECT_TRUE(statOn(*drive, top + "/inline").Inline);

  drive->resetRequests();
  ASSERT_EQ(save("piece", big), 0);
  EXPECT_EQ(req("chunk"), 1);  // the piece first, without asking
  EXPECT_EQ(req("batch"), 1);  // then one save
  const Meta m = statOn(*drive, top + "/piece");
  EXPECT_FALSE(m.Inline);
  ASSERT_EQ(m.Chunks.size(), 1u);
  EXPECT_EQ(m.Chunks[0].Size, 65537);
  EXPECT_EQ(onDrive("piece"), big);
  EXPECT_EQ(s->misc("chunksInFile"), 1);

  // Read back from the content cache, without a download.
  drive->resetRequests();
  EXPECT_EQ(s->read(s->walk(top + "/piece")), big);
  EXPECT_EQ(req("chunk"), 0);
}

TEST_F(WriteTest, OnlyThePiecesTheDriveLacksAreSent) {
  // Cuts fall at multiples of kCdcMax, so the substrings stored below are exactly pieces 0, 2 and
  // 4 of the file.
  const std::string content = fourMiBPieces(5);
  // Another client already stored three of the five pieces.
  for (int i : {0, 2, 4}) {
    auto a = drive->op("PUT", "chunk", {}, content.substr(size_t(i) * kCdcMax, kCdcMax));
    ASSERT_EQ(a.status, 200) << a.body;
  }
  drive->resetRequests();
  ASSERT_EQ(save("five", content), 0);
  // Pieces 1 and 3 are missing, which makes two uploads of kCdcMax bytes each.
  EXPECT_EQ(req("chunk"), 2);
  EXPECT_EQ(req("batch"), 2);  // asked, then saved
  EXPECT_EQ(s->misc("chunksUploaded"), 2);
  EXPECT_EQ(s->misc("chunkBytesStored"), 2 * int64_t(kCdcMax));
  EXPECT_EQ(s->misc("chunksInFile"), 5);
  EXPECT_EQ(statOn(*drive, top + "/five").Chunks.size(), 5u);

  // The same content again: one request, nothing uploaded.
  drive->resetRequests();
  ASSERT_EQ(save("again", content), 0);
  EXPECT_EQ(req("chunk"), 0);
  EXPECT_EQ(req("batch"), 1);
  // Still 5 after a second file of five pieces, not 10: this figure does not add up over saves.
  EXPECT_EQ(s->misc("chunksInFile"), 5);
}

// A content cut from an earlier one sends the pieces that are new to it before its one save; a
// drive that lacks more (the earlier content never reached it) asks for the rest, which go next.
TEST_F(WriteTest, PiecesNewToAContentGoFirstAndTheDriveAsksForTheRest) {
  const std::string before = fourMiBPieces(5);
  std::string now = before;
  now.replace(size_t(2) * kCdcMax + 5, 3, "new");  // only the third piece changes
  // The range is half open: three bytes written at offset 5 of the third piece give 5 up to, but
  // not including, 8.
  const byteRanges changed = {{2 * int64_t(kCdcMax) + 5, 2 * int64_t(kCdcMax) + 8}};
  struct tc {
    std::string name;
    std::vector<int> held;  // pieces of the earlier content the drive holds
    int64_t chunks, batches;
  };
  // Piece 2 is new in both cases and goes first. In the second the drive holds only 0 and 3, so
  // the first batch reports 1 and 4 missing: 1 + 2 = 3 chunks, and a second batch to save.
  const std::vector<tc> cases = {
      {"the drive holds the earlier content", {0, 1, 2, 3, 4}, 1, 1},
      {"the drive lacks two earlier pieces", {0, 3}, 3, 2},
  };
  for (size_t k = 0; k < cases.size(); k++) {
    const tc& c = cases[k];
    SCOPED_TRACE(c.name);
    // Pieces of a content of this case alone, so that the cases do not share what they hold.
    std::string b = before, n = now;
    // Changing the first byte of each piece makes every piece differ between cases. Both contents
    // get the same byte, so they still differ only in the changed range.
    for (int i = 0; i < 5; i++) b[size_t(i) * kCdcMax] = n[size_t(i) * kCdcMax] = char('a' + k);
    auto m = std::make_shared<pieceMemo>();
    {
      // Builds the record a former save would leave: the pieces of the earlier content, its size,
      // and the gear they were cut with.
      bytesReader br(b);
      auto l = std::make_shared<pieceList>();
      l->gear = defaultGear();
      l->size = static_cast<int64_t>(b.size());
      l->pieces = *cdcSplitG(br, l->size, defaultGear());
      m->set(std::move(l));
    }
    for (int i : c.held) {
      auto a = drive->op("PUT", "chunk", {}, b.substr(size_t(i) * kCdcMax, kCdcMax));
      ASSERT_EQ(a.status, 200) << a.body;
    }
    drive->resetRequests();
    // Pairs the earlier content's piece list with the ranges changed since; pieces outside those
    // ranges can be taken as known.
    pieceHint h{std::make_shared<pieceMemo>(), {{m, changed}}};
    nlohmann::json hdr = {{"op", "commit"}, {"path", top + "/db" + std::to_string(k)},
                          {"mtime", 1700000000000}};
    bytesReader r(n);
    // Called directly, without a stage or handle, so that the hint can be given by hand.
    auto got = s->nf->uploadChunked(top + "/db" + std::to_string(k), hdr, r,
                                    static_cast<int64_t>(n.size()), true, nullptr, &h);
    ASSERT_TRUE(got.ok()) << got.err().text();
    EXPECT_EQ(req("chunk"), c.chunks);
    EXPECT_EQ(req("batch"), c.batches);
    EXPECT_EQ(onDrive("db" + std::to_string(k)), n);
  }
}

// Cache files of pieces are written while the pieces travel: a refused piece leaves nothing in
// the cache, neither an entry nor a half-made file.
TEST_F(WriteTest, OnlyPiecesTheDriveTookAreCached) {
  // Counts regular files at any depth, whatever their names, so a half-made file shows up even
  // when the cache has no entry for it.
  auto cacheFiles = [&] {
    size_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(s->cache->dir)) {
      n += e.is_regular_file();
    }
    return n;
  };
  const std::string content = fourMiBPieces(3);
  testing::Fault refuse;
  refuse.op = "chunk";
  refuse.status = 403;
  refuse.errnoName = "EACCES";
  // No limit on the count: the refusal lasts until clearFaults, so each of the three pieces meets
  // it.
  refuse.count = -1;
  ASSERT_FALSE(drive->setFault(refuse));
  opened f = create("refused");
  ASSERT_EQ(write(f, content), 0);
  // Only a flush, not close: the handle and its stage must survive the failure for the second
  // attempt.
  EXPECT_NE(s->raw->flush(s->ctx, f.ino, f.fh), 0);
  EXPECT_EQ(s->cache->entryCount(), 0u);
  EXPECT_EQ(cacheFiles(), 0u);

  ASSERT_FALSE(drive->clearFaults());
  ASSERT_EQ(s->raw->flush(s->ctx, f.ino, f.fh), 0);
  s->raw->release(s->ctx, f.ino, f.fh);
  EXPECT_EQ(s->cache->entryCount(), 3u);
  EXPECT_EQ(cacheFiles(), 3u);
  drive->resetRequests();
  EXPECT_EQ(s->read(s->walk(top + "/refused")), content);
  EXPECT_EQ(req("chunk"), 0);
}

TEST_F(WriteTest, AFileChangedDuringTheUploadStaysDirty) {
  const std::string content = fourMiBPieces(2);
  opened f = create("moving");
  ASSERT_EQ(write(f, content), 0);
  // Two full pieces are well past the memory limit, so the content is in a spill file the thread
  // can reach by path.
  auto spills = spillFiles(s->nf->opt.stage);
  ASSERT_EQ(spills.size(), 1u);
  // The first save waits; meanwhile the spill file changes under the upload.
  testing::Fault slow;
  slow.op = "batch";
  slow.delayMs = 400;
  ASSERT_FALSE(drive->resetRequests());
  ASSERT_FALSE(drive->setFault(slow));
  // Flush blocks this thread, so the change needs another. It waits for the batch request, because
  // an earlier write would simply become part of the upload.
  std::thread change([&] {
    fsopstest::waitFor([&] { return req("batch") >= 1; });  // the save is at the drive, held by the delay
    // Opening for both reading and writing keeps the content; for writing alone, the stream would
    // empty the file first.
    std::fstream out(s->nf->opt.stage + "/" + spills[0], std::ios::in | std::ios::out);
    out.seekp(100);
    out.write("changed", 7);
  });
  LogCapture log;
  // The change is noticed before the save counts as done: the caller gets an error, and the drive
  // has no file of that name.
  EXPECT_EQ(s->raw->flush(s->ctx, f.ino, f.fh), EIO);
  change.join();
  EXPECT_EQ(log.countContaining("file changed during upload"), 1);
  EXPECT_EQ(statOn(*drive, top + "/moving").ID, 0);
  // Still dirty: the next flush saves what the stage holds now.
  ASSERT_EQ(s->raw->flush(s->ctx, f.ino, f.fh), 0);
  std::string want = content;
  want.replace(100, 7, "changed");
  EXPECT_EQ(onDrive("moving"), want);
  s->raw->release(s->ctx, f.ino, f.fh);
}

TEST_F(WriteTest, AnExclusiveCreateIsSavedOnlyIfTheNameIsStillFree) {
  EXPECT_EQ(save("excl", "mine", O_WRONLY | O_CREAT | O_EXCL), 0);
  EXPECT_EQ(onDrive("excl"), "mine");
  EXPECT_EQ(create("excl", O_WRONLY | O_CREAT | O_EXCL).err, EEXIST);

  // The name is free at this point and the create sends nothing, so the clash can only come out
  // when the close saves.
  opened f = create("race", O_WRONLY | O_CREAT | O_EXCL);
  ASSERT_EQ(f.err, 0);
  ASSERT_EQ(write(f, "mine"), 0);
  saveFile(*drive, top + "/race", "theirs");  // another client wins the name
  EXPECT_EQ(close(f), EEXIST);
  EXPECT_EQ(onDrive("race"), "theirs");
}

TEST_F(WriteTest, LockFilesAreMadeOnTheDriveAtOnce) {
  opened l = create("repo.lock", O_WRONLY | O_CREAT | O_EXCL);
  ASSERT_EQ(l.err, 0);
  // An ordinary create sends nothing until the close; a lock file must be visible to other clients
  // at once, so the create itself makes it, empty.
  EXPECT_EQ(req("write"), 1);
  EXPECT_EQ(statOn(*drive, top + "/repo.lock").Size, 0);
  ASSERT_EQ(write(l, "held"), 0);
  ASSERT_EQ(close(l), 0);
  EXPECT_EQ(onDrive("repo.lock"), "held");

  // Another client holds the next lock: the drive says so.
  saveFile(*drive, top + "/other.lock", "theirs");
  EXPECT_EQ(create("other.lock", O_WRONLY | O_CREAT | O_EXCL).err, EEXIST);
}

TEST_F(WriteTest, TheSpillFileComesPastOneMebibyteAndGoesAtTheLastClose) {
  opened f = create("spill");
  ASSERT_EQ(write(f, std::string(kStageMemMax, 'a')), 0);
  EXPECT_TRUE(spillFiles(s->nf->opt.stage).empty());
  ASSERT_EQ(write(f, "b", kStageMemMax), 0);
  EXPECT_EQ(spillFiles(s->nf->opt.stage).size(), 1u);
  ASSERT_EQ(close(f), 0);
  EXPECT_TRUE(spillFiles(s->nf->opt.stage).empty());
  EXPECT_EQ(onDrive("spill"), std::string(kStageMemMax, 'a') + "b");
}

TEST_F(WriteTest, SizesUpToSixtyFourGibibytes) {
  opened f = create("huge");
  ASSERT_EQ(f.err, 0);
  // One byte at kFileMax - 1 makes the size exactly kFileMax, which is allowed; two bytes there
  // would end one past it.
  EXPECT_EQ(write(f, "z", kFileMax - 1), 0);
  EXPECT_EQ(write(f, "zz", kFileMax - 1), EFBIG);
  fusebridge::SetattrIn in;
  in.valid = fusebridge::kSetSize;
  in.size = uint64_t(kFileMax) + 1;
  fusebridge::AttrOut a;
  EXPECT_EQ(s->raw->setattr(s->ctx, f.ino, in, &a), EFBIG);
  // Removed while open: never saved.
  ASSERT_EQ(s->raw->unlink(s->ctx, dirIno, "huge"), 0);
  EXPECT_EQ(close(f), 0);
  EXPECT_EQ(req("batch"), 0);
  EXPECT_EQ(req("chunk"), 0);
}

TEST_F(WriteTest, OpeningForWritingLoadsTheContentAndReadsSeeTheStage) {
  saveFile(*drive, top + "/f", "hello world");
  // Even a handle that only writes needs the old content: five bytes are replaced and " world"
  // must survive the save.
  opened w = open("f", O_WRONLY);
  ASSERT_EQ(w.err, 0);
  ASSERT_EQ(write(w, "HELLO"), 0);
  EXPECT_EQ(s->read(w.ino), "HELLO world");  // another handle reads the staged bytes
  EXPECT_EQ(onDrive("f"), "hello world");
  ASSERT_EQ(close(w), 0);
  EXPECT_EQ(onDrive("f"), "HELLO world");

  opened t = open("f", O_WRONLY | O_TRUNC);
  ASSERT_EQ(write(t, "new"), 0);
  ASSERT_EQ(close(t), 0);
  EXPECT_EQ(onDrive("f"), "new");
}

TEST_F(WriteTest, TruncatesOfClosedFilesAreSavedAtOnce) {
  // Too large for listings to carry: only a download could give the content.
  saveFile(*drive, top + "/t", std::string(200000, 'q'));
  saveFile(*drive, top + "/z", std::string(200000, 'q'));
  fusebridge::SetattrIn in;
  in.valid = fusebridge::kSetSize;
  fusebridge::AttrOut a;
  in.size = 10;  // the content is loaded first
  ASSERT_EQ(s->raw->setattr(s->ctx, s->walk(top + "/t"), in, &a), 0);
  EXPECT_EQ(a.attr.size, 10u);
  // Counted before onDrive, which sends a "read" of its own.
  EXPECT_EQ(req("read"), 1);
  EXPECT_EQ(onDrive("t"), std::string(10, 'q'));
  // Looked up before the reset, so that requests of the lookup are not taken for those of the
  // truncate.
  const uint64_t z = s->walk(top + "/z");
  drive->resetRequests();
  in.size = 0;  // nothing to load
  ASSERT_EQ(s->raw->setattr(s->ctx, z, in, &a), 0);
  EXPECT_EQ(req("read"), 0);
  EXPECT_EQ(req("chunk"), 0);
  EXPECT_EQ(req("batch"), 1);
  EXPECT_EQ(onDrive("z"), "");
}

TEST_F(WriteTest, ModeChangesWaitForTheSaveOfUnsavedWrites) {
  opened f = create("m", O_WRONLY | O_CREAT, 0600);
  ASSERT_EQ(write(f, "x"), 0);
  fusebridge::SetattrIn in;
  in.valid = fusebridge::kSetMode | fusebridge::kSetUid;
  in.mode = 0640;
  in.uid = 12345;  // owners are ignored
  fusebridge::AttrOut a;
  ASSERT_EQ(s->raw->setattr(s->ctx, f.ino, in, &a), 0);
  EXPECT_EQ(a.attr.mode & 07777, 0640u);
  // The file has unsaved writes, so the new mode is shown locally and travels with the save at the
  // close.
  EXPECT_EQ(req("attr"), 0);
  ASSERT_EQ(close(f), 0);
  EXPECT_EQ(statOn(*drive, top + "/m").Mode, 0640u);

  in.valid = fusebridge::kSetMode;
  in.mode = 0604;  // closed: sent at once
  // The number from the create still works after the save and the close.
  ASSERT_EQ(s->raw->setattr(s->ctx, f.ino, in, &a), 0);
  EXPECT_EQ(req("attr"), 1);
  EXPECT_EQ(statOn(*drive, top + "/m").Mode, 0604u);
}

TEST_F(WriteTest, ExtendedAttributesAreNeverThere) {
  ASSERT_EQ(save("x", "1"), 0);
  std::string v;
  EXPECT_EQ(s->raw->getxattr(s->ctx, s->walk(top + "/x"), "user.a", &v), ENODATA);
}

}  // namespace
}  // namespace lv
