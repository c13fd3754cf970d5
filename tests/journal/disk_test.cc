// The journal on the real file system: directory and file modes, a save in a data file, a restart,
// and a preserved save whose path is too long for a file name.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tests/journal/jfix.h"

namespace lv::test {
namespace {

struct JournalDisk : ::testing::Test {
  std::string dir;
  void SetUp() override {
    char t[] = "/tmp/lv-journal-disk-XXXXXX";
    ASSERT_TRUE(mkdtemp(t));
    dir = t;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::unique_ptr<Journal> open() {
    journalOptions o;
    o.send = false;
    auto j = openJournal(nullptr, dir + "/cache", o);
    EXPECT_TRUE(j.ok()) << j.err().text();
    return j.ok() ? std::move(*j) : nullptr;
  }
  static unsigned mode(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
};

TEST_F(JournalDisk, ModesSaveAndRestart) {
  std::string big(200000, 'q');
  {
    journalSetup o;
    o.files = &osFiles();
    o.dir = dir + "/cache";
    realJournal f(o);
    ASSERT_EQ(f.write("/small", "tiny"), 0);
    ASSERT_EQ(f.write("/big", big), 0);
    EXPECT_EQ(mode(f.j->data(*f.rec("/big"))), 0600u);
  }
  EXPECT_EQ(mode(dir + "/cache/journal"), 0700u);
  EXPECT_EQ(mode(dir + "/cache/journal/d"), 0700u);
  EXPECT_EQ(mode(dir + "/cache/journal/log-1"), 0600u);
  auto j = open();
  auto p = pendingRecs(*j);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0]->mem, "tiny");
  EXPECT_EQ(*j->files.read(j->data(*p[1])), big);
  EXPECT_NE(j->replayNote.find("replayed 2 records from 1 log files: 2 writes pending"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir + "/cache/journal/log-1"));
  EXPECT_TRUE(std::filesystem::exists(dir + "/cache/journal/log-2"));
}

TEST_F(JournalDisk, PreservedSaveOfADeepPathKeepsItsContent) {
  auto j = open();
  ASSERT_TRUE(j);
  std::string path;
  for (int i = 0; i < 40; i++) path += "/" + std::string(90, char('a' + i % 26));
  auto r = std::make_shared<jrec>(w(42, path, "the content"));
  auto k = j->keepRefused(r, "the drive refused it");
  ASSERT_TRUE(k.ok()) << k.err().text();
  const std::string kept = *k;
  std::string name = kept.substr(kept.rfind('/') + 1);
  EXPECT_LE(name.size() + 5, 255u);
  std::ifstream body(kept, std::ios::binary), side(kept + ".json");
  std::string b((std::istreambuf_iterator<char>(body)), {});
  std::string s((std::istreambuf_iterator<char>(side)), {});
  EXPECT_EQ(b, "the content");
  EXPECT_NE(s.find(path), std::string::npos);
  EXPECT_NE(s.find("\"reason\": \"the drive refused it\""), std::string::npos);
  EXPECT_NE(s.find("\"savedAt\": \"1970-01-01T00:00:01Z\""), std::string::npos);
  EXPECT_EQ(mode(kept), 0600u);
  EXPECT_EQ(mode(dir + "/cache/.larkvault-conflicts"), 0700u);
}

}  // namespace
}  // namespace lv::test
