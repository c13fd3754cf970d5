// Writing files on the drive mounted for real through the kernel's FUSE device (no write-back):
// the usual tools, partial rewrites of large files, exclusive creates and lock files, and a
// random-operation exerciser checked against a copy in memory; on a plain and on an end-to-end
// encrypted drive. Needs root and /dev/fuse.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "tests/fsops/content_gen.h"
#include "tests/fsops/fuse_stack_test.h"

namespace lv {
namespace {

using fsopstest::q;
using fsopstest::randomBytes;
using fsopstest::ran;
using fsopstest::sh;
using fsopstest::slurp;
using fsopstest::spit;
using fsopstest::statOn;

class WriteFuseTest : public fsopstest::fuseStackTest<WriteFuseTest> {};

// Separate suites, so each has a service of its own.
INSTANTIATE_TEST_SUITE_P(Plain, WriteFuseTest, ::testing::Values(fsopstest::driveKind::plain), fsopstest::kindName);
INSTANTIATE_TEST_SUITE_P(Encrypted, WriteFuseTest, ::testing::Values(fsopstest::driveKind::encrypted),
                         fsopstest::kindName);

TEST_P(WriteFuseTest, CopiesTruncatesAndAppends) {
  // The large file is 9437184 + 123 = 9437307 bytes, so its length is no round number of
  // mebibytes.
  const std::string small = randomBytes(1000), large = randomBytes((9 << 20) + 123);
  spit(local + "/small", small);
  spit(local + "/large", large);
  ASSERT_EQ(sh("cp " + q(local + "/small") + " " + q(local + "/large") + " " + q(p(""))).status,
            0);
  EXPECT_EQ(sh("cmp " + q(local + "/large") + " " + q(p("large"))).status, 0);
  EXPECT_EQ(slurp(p("small")), small);
  EXPECT_EQ(onDrive("small"), small);
  EXPECT_EQ(onDrive("large"), large);

  // Both truncates name a path with no descriptor of the test's open, and the drive is read
  // straight afterwards, so the new size must be saved by the time the command ends.
  ASSERT_EQ(sh("truncate -s 100 " + q(p("large"))).status, 0);
  EXPECT_EQ(onDrive("large"), large.substr(0, 100));
  // The append must land at the size left by the truncate: 100 bytes plus 4 make 104.
  ASSERT_EQ(sh("printf tail >> " + q(p("large"))).status, 0);
  EXPECT_EQ(slurp(p("large")), large.substr(0, 100) + "tail");
  EXPECT_EQ(onDrive("large"), large.substr(0, 100) + "tail");
  ASSERT_EQ(sh("truncate -s 0 " + q(p("small"))).status, 0);
  EXPECT_EQ(onDrive("small"), "");
  EXPECT_EQ(sh("stat -c %s " + q(p("small"))).out, "0\n");
}

TEST_P(WriteFuseTest, AnEditInTheMiddleUploadsOnlyThePiecesItTouches) {
  const std::string big = randomBytes(16 << 20);
  spit(local + "/big", big);
  ASSERT_EQ(sh("cp " + q(local + "/big") + " " + q(p("big"))).status, 0);
  // The counters run on through the stack's life, so the cost of the edit is measured as a
  // difference from these values.
  const int64_t before = s->misc("chunkBytesStored"), ups = s->misc("chunksUploaded");
  EXPECT_EQ(before, int64_t(big.size()));
  // seek counts blocks of bs=1, so the edit starts at byte 8388608, the middle of the file.
  // Without conv=notrunc dd would cut the file off there before writing.
  ASSERT_EQ(sh("printf 'an edit' | dd of=" + q(p("big")) +
               " bs=1 seek=8388608 conv=notrunc status=none")
                .status,
            0);
  std::string want = big;
  want.replace(8388608, 7, "an edit");
  EXPECT_EQ(onDrive("big"), want);
  const int64_t stored = s->misc("chunkBytesStored") - before;
  std::printf("chunkBytesStored for a 7-byte edit of a 16 MiB file: %lld\n", (long long)stored);
  EXPECT_GT(stored, 0);
  // The edit may touch a border between pieces or move one, so two pieces of the largest size are
  // allowed, far below the 16 MiB of a full upload.
  EXPECT_LE(stored, 2 * int64_t(kCdcMax));
  EXPECT_LE(s->misc("chunksUploaded") - ups, 2);
}

TEST_P(WriteFuseTest, ExclusiveCreatesAndLockFiles) {
  // With set -C the shell refuses to overwrite an existing file and creates a new one with O_EXCL,
  // which is how the exclusive create reaches the mount.
  ASSERT_EQ(sh("set -C; echo one > " + q(p("x"))).status, 0);
  auto again = sh("set -C; echo two > " + q(p("x")));
  EXPECT_NE(again.status, 0);
  EXPECT_NE(again.out.find("exists"), std::string::npos) << again.out;
  EXPECT_EQ(onDrive("x"), "one\n");

  // A program that takes a lock, writes the new content there and renames it into place.
  const std::string take = "set -C; echo new > " + q(p("config.lock")) + " && mv " +
                           q(p("config.lock")) + " " + q(p("config"));
  ASSERT_EQ(sh(take).status, 0);
  EXPECT_EQ(onDrive("config"), "new\n");
  EXPECT_EQ(statOn(*helper, "/" + top + "/config.lock").ID, 0);
  // While another client holds the lock, taking it fails.
  fsopstest::saveFile(*helper, "/" + top + "/config.lock", "held elsewhere");
  auto busy = sh("set -C; echo newer > " + q(p("config.lock")));
  EXPECT_NE(busy.status, 0) << busy.out;
  EXPECT_EQ(onDrive("config.lock"), "held elsewhere");
}

// fsx in miniature: random writes, truncates, reads and reopen cycles on one file, every read
// checked against a copy kept in memory.
TEST_P(WriteFuseTest, RandomOperationsMatchACopyInMemory) {
  constexpr int kOps = 20000;
  constexpr size_t kMaxSize = 192 << 10;  // stages stay in memory; saves go inline and chunked
  const std::string path = p("fsx");
  // The fixed seed makes every run draw the same operations, so an operation number in a failure
  // can be reached again. Adding or removing a draw changes all that follow.
  std::mt19937_64 rng(0x5eed);
  // Gives 0 to n - 1, and 0 for n = 0, where the remainder would be undefined.
  auto pick = [&](size_t n) { return n ? static_cast<size_t>(rng() % n) : 0; };
  std::string model;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  int mismatches = 0, reopens = 0;
  std::string buf;
  // The loop stops at the first mismatch, since later differences would only follow from it. Of
  // 100 draws about 40 write, 35 read, 12 truncate, 3 sync, 7 check the size and 3 reopen.
  for (int op = 0; op < kOps && mismatches == 0; op++) {
    const size_t kind = pick(100);
    if (kind < 40) {  // write, possibly past the end
      // An offset may lie up to 4095 bytes past the end: with 1000 bytes in the file it reaches
      // 5095 and leaves a hole. It stays below kMaxSize, so at least one byte fits and the length
      // below cannot pass the limit.
      const size_t off = pick(std::min(kMaxSize, model.size() + 4096));
      const size_t len = 1 + pick(std::min<size_t>(kMaxSize - off, 16384));
      std::string b(len, '\0');
      for (auto& ch : b) ch = static_cast<char>(rng());
      ASSERT_EQ(::pwrite(fd, b.data(), len, static_cast<off_t>(off)), ssize_t(len)) << op;
      // resize fills the gap with zeros, as the file system must for a hole.
      if (model.size() < off + len) model.resize(off + len);
      model.replace(off, len, b);
    } else if (kind < 75) {  // read, possibly across the end
      const size_t off = pick(model.size() + 100);
      const size_t len = 1 + pick(20000);
      buf.assign(len, '\0');
      const ssize_t n = ::pread(fd, buf.data(), len, static_cast<off_t>(off));
      // With 1000 bytes in the file, 50 bytes asked at 990 give 10, and a read at 1050 gives 0.
      const size_t want = off >= model.size() ? 0 : std::min(len, model.size() - off);
      // The count is compared first, and the offset is capped at the model's size because compare
      // throws for a position past the end.
      if (n != ssize_t(want) || buf.compare(0, want, model, std::min(off, model.size()), want)) {
        ADD_FAILURE() << "op " << op << ": read " << len << " at " << off << " gave " << n
                      << ", want " << want;
        mismatches++;
      }
    } else if (kind < 87) {  // truncate, shorter or longer
      const size_t size = pick(kMaxSize);
      ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0) << op;
      model.resize(size);
    } else if (kind < 90) {  // sync
      ASSERT_EQ(::fsync(fd), 0) << op;
    } else if (kind < 97) {  // size
      struct stat st;
      ASSERT_EQ(::fstat(fd, &st), 0);
      if (st.st_size != off_t(model.size())) {
        ADD_FAILURE() << "op " << op << ": size " << st.st_size << ", want " << model.size();
        mismatches++;
      }
    } else {  // close, then reopen: the save goes to the drive and comes back
      // The kernel flushes the file within close, so a failed save shows up as this call's result.
      ASSERT_EQ(::close(fd), 0) << op;
      reopens++;
      if (pick(2)) {
        const std::string all = slurp(path);
        if (all != model) {
          ADD_FAILURE() << "op " << op << ": whole file differs after reopen";
          mismatches++;
        }
      }
      // Opened without O_TRUNC, so the operations that follow work on the content that was saved.
      fd = ::open(path.c_str(), O_RDWR);
      ASSERT_GE(fd, 0) << strerror(errno);
    }
  }
  ASSERT_EQ(::close(fd), 0);
  EXPECT_EQ(mismatches, 0);
  // About 3 in 100 of 20000 operations reopen, some 600 in all, so 100 leaves ample room while
  // proving that the save path was used.
  EXPECT_GT(reopens, 100);
  EXPECT_EQ(slurp(path), model);
  EXPECT_EQ(onDrive("fsx"), model);
}

}  // namespace
}  // namespace lv
