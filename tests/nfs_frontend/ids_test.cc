// Paths, quoted names, the id table with its file, sessions and signed handles, and the
// per-call credential check.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/rand.h"
#include "nfs/frontend/name_quote.h"
#include "nfs/frontend/nfs_ids.h"
#include "nfs/frontend/paths.h"
#include "nfs/server/xdr.h"

namespace lv::nfsfe {
namespace {

namespace fs = std::filesystem;

// Feeds tables of inputs and hand-made files to the parts of the NFS route that need no server,
// and compares exact results, down to the bytes on disk. Tests that need a file work in a tmpDir,
// look at it with slurp and plant contents with spit. Id files are written through one nfsIDs and
// loaded into another, which shows what survives a restart; open() on the loaded table then shows
// the compaction. Credential tests build AUTH_SYS bodies with authSys and cut them short to find
// the least that is accepted.
struct tmpDir {
  fs::path p = fs::temp_directory_path() / ("lv-nfsids-" + randHex(6));
  tmpDir() { fs::create_directories(p); }
  ~tmpDir() { fs::remove_all(p); }
  std::string file(const std::string& n) const { return (p / n).string(); }
};

// A missing file also reads as an empty string, so a test that needs the file to exist must check
// that separately.
std::string slurp(const std::string& f) {
  std::ifstream in(f, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the whole content, and the stream is closed on return, so a load that follows sees all
// of it.
void spit(const std::string& f, const std::string& s) {
  std::ofstream(f, std::ios::binary) << s;
}

TEST(Paths, CleanAndJoin) {
  struct {
    std::string in, clean;
  } cases[] = {{"", "/"},         {"/", "/"},         {"a", "/a"},           {"//a//b/", "/a/b"},
               {"/a/./b", "/a/b"}, {"/a/../b", "/b"}, {"/../..", "/"},        {"a/b/..", "/a"}};
  // cleanPath roots every result: "a" becomes "/a", and ".." at the top stays at "/".
  for (auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.clean) << c.in;
  EXPECT_EQ(joinParts({}), "");
  EXPECT_EQ(joinParts({"", ""}), "");
  // Unlike cleanPath, joinParts keeps a relative path relative. It drops empty parts and still
  // resolves "..".
  EXPECT_EQ(joinParts({"a", "", "b"}), "a/b");
  EXPECT_EQ(joinParts({"/", "a"}), "/a");
  EXPECT_EQ(joinParts({"a", "..", "b"}), "b");
  EXPECT_EQ(components("/a/b"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(components("/").empty());
  EXPECT_EQ(dirOf("/a"), "/");
  EXPECT_EQ(dirOf("/a/b"), "/a");
  EXPECT_EQ(baseOf("/a/b"), "b");
}

TEST(QuotedNames, EscapesAndRoundTrips) {
  struct {
    std::string raw, quoted;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a b", "\"a b\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {std::string("\0", 1), "\"\\x00\""},
      {"\xff\xfe", "\"\\xff\\xfe\""},
      {"\xc3\xa9t\xc3\xa9", "\"\xc3\xa9t\xc3\xa9\""},           // printable UTF-8 stays
      {"\xc2\x85", "\"\\u0085\""},                                // a C1 control
      {"\xe2\x80\x8b", "\"\\u200b\""},                            // zero-width space
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},                    // a tag character
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},                    // a surrogate is not UTF-8
      {"\xc0\xaf", "\"\\xc0\\xaf\""},                             // overlong
  };
  for (auto& c : cases) {
    EXPECT_EQ(quoteName(c.raw), c.quoted);
    auto back = unquoteName(c.quoted);
    ASSERT_TRUE(back) << c.quoted;
    EXPECT_EQ(*back, c.raw) << c.quoted;
  }
  // Every byte value, alone and in pairs, survives.
  for (int a = 0; a < 256; a++) {
    // The second bytes include the lowest and highest continuation byte, a lead byte and 0xff, so
    // the pairs form valid, cut and impossible sequences. 0xc3 0x80 is one valid character, 0xc3
    // 0x41 is not.
    for (int b : {0, 0x41, 0x80, 0xbf, 0xc3, 0xff}) {
      std::string s{char(a), char(b)};
      auto back = unquoteName(quoteName(s));
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, s);
    }
  }
  // Among the refused are a surrogate, a code point past 0x10ffff, a closing quote that is itself
  // escaped, and a raw newline, which would break the one-line entries of the id file.
  for (std::string bad : {"", "\"", "noquotes", "\"a\"b\"", "\"\\q\"", "\"\\x4\"", "\"\\u12\"",
                          "\"\\ud800\"", "\"\\U00110000\"", "\"tail\\\"", "\"a\nb\""}) {
    EXPECT_FALSE(unquoteName(bad)) << bad;
  }
}

TEST(IdTable, PathsNotesAndForgets) {
  nfsIDs ids;
  ids.note(10, 1, "a");
  ids.note(11, 10, "b");
  ids.note(0, 1, "zero");
  ids.note(1, 1, "root");
  // Numbers 0 and 1 take no entry: the root is implied, and path(1) answers "/" without one.
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids.path(11).value_or(""), "/a/b");
  EXPECT_EQ(ids.path(10).value_or(""), "/a");
  EXPECT_EQ(ids.path(1).value_or(""), "/");
  EXPECT_FALSE(ids.path(12));
  // A second note for the same number replaces its parent and name. Number 11 now hangs from the
  // root, so forgetting 10 below does not touch it.
  ids.note(11, 1, "c");  // renamed
  EXPECT_EQ(ids.path(11).value_or(""), "/c");
  ids.forget(10);
  EXPECT_FALSE(ids.path(10));
  // A loop never resolves.
  ids.note(20, 21, "x");
  ids.note(21, 20, "y");
  EXPECT_FALSE(ids.path(20));
}

TEST(IdTable, DeepChainStopsAt4097Names) {
  nfsIDs ids;
  // Numbers 2 to 4098 form one chain below the root, so 4098 has a path of 4097 names and still
  // resolves. The next one, 4099, would need 4098 names and does not.
  for (uint64_t i = 2; i < 2 + 4097; i++) ids.note(i, i == 2 ? 1 : i - 1, "d");
  EXPECT_TRUE(ids.path(2 + 4096));
  ids.note(2 + 4097, 2 + 4096, "d");
  EXPECT_FALSE(ids.path(2 + 4097));
}

TEST(IdTable, FileAppendsLoadsAndCompacts) {
  tmpDir d;
  const std::string f = d.file("nfs-ids");
  {
    nfsIDs ids;
    ASSERT_FALSE(ids.open(f));
    EXPECT_EQ(slurp(f), "");
    struct stat st{};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ids.note(10, 1, "a dir");
    ids.note(10, 1, "a dir");  // unchanged: no line
    ids.note(11, 10, "n\"\n\xff");
    ids.note(12, 1, "gone");
    ids.forget(12);
    ids.forget(99);  // unknown: no line
    // A line holds number, parent and quoted name. Forgetting appends a line with parent 0 and an
    // empty name, which cancels the earlier one on loading.
    EXPECT_EQ(slurp(f), "10 1 \"a dir\"\n11 10 \"n\\\"\\n\\xff\"\n12 1 \"gone\"\n12 0 \"\"\n");
  }
  nfsIDs again;
  // load() fills the table from the file; the rewriting is left to open() below.
  again.load(f);
  EXPECT_EQ(again.path(11).value_or(""), "/a dir/n\"\n\xff");
  EXPECT_FALSE(again.path(12));
  ASSERT_FALSE(again.open(f));
  // Compacted: one line per entry, no forgotten ones.
  std::string c = slurp(f);
  EXPECT_EQ(std::count(c.begin(), c.end(), '\n'), 2);
  EXPECT_EQ(c.find("gone"), std::string::npos);
  EXPECT_FALSE(fs::exists(f + ".tmp"));
}

TEST(IdTable, TheFileFollowsTheTableAsItShrinks) {
  tmpDir d;
  const std::string f = d.file("nfs-ids");
  nfsIDs ids;
  ASSERT_FALSE(ids.open(f));
  for (uint64_t i = 2; i < 3002; i++) ids.note(i, 1, "n" + std::to_string(i));
  // Appending alone would end at 3000 + 2900 = 5900 lines for 100 entries. The limit forces a
  // rewrite by the 1342nd forget at the latest: 4342 lines would then stand against 2 * 1658 +
  // 1024 = 4340.
  for (uint64_t i = 2; i < 2902; i++) {
    ids.forget(i);
    // Never more than twice the lines the table needs, and 1,024 over.
    ASSERT_LE(ids.fileLines(), 2 * ids.size() + 1024) << i;
  }
  EXPECT_EQ(ids.size(), 100u);
  const std::string c = slurp(f);
  EXPECT_EQ(size_t(std::count(c.begin(), c.end(), '\n')), ids.fileLines());
  EXPECT_LT(ids.fileLines(), 1200u);
  ids.note(3002, 1, "after");  // appends go on to the rewritten file
  nfsIDs again;
  again.load(f);
  // The 100 entries left plus the one noted after the last rewrite.
  EXPECT_EQ(again.size(), 101u);
  EXPECT_EQ(again.path(2950).value_or(""), "/n2950");
  EXPECT_EQ(again.path(3002).value_or(""), "/after");
  EXPECT_FALSE(again.path(5));
}

TEST(IdTable, AliasesLiveAsLongAsTheirInode) {
  tmpDir d;
  const std::string f = d.file("nfs-ids");
  // A number with bit 52 set, 4503599627370503, which also shows that large values pass through
  // the file unchanged.
  const uint64_t tmp = (uint64_t(1) << 52) | 7;
  {
    nfsIDs ids;
    ASSERT_FALSE(ids.open(f));
    ids.note(tmp, 1, "made here");
    ids.alias(tmp, 41);
    ids.alias(tmp, 41);  // unchanged: no line
    ids.note(20, 1, "removed");
    ids.alias(20, 19);
    // The single forget line drops the alias of 20 along with its location.
    ids.forget(20);
    ids.alias(30, 29);  // no location: kept out of aliases() and the compacted file
    EXPECT_EQ(slurp(f), std::to_string(tmp) + " 1 \"made here\"\n" + std::to_string(tmp) +
                            " = 41\n20 1 \"removed\"\n20 = 19\n20 0 \"\"\n30 = 29\n");
    // The pairs are the other way round from the file: the line "tmp = 41" comes out as {41, tmp}.
    EXPECT_EQ(ids.aliases(), (std::vector<std::pair<int64_t, uint64_t>>{{41, tmp}}));
  }
  nfsIDs again;
  again.load(f);
  EXPECT_EQ(again.aliases(), (std::vector<std::pair<int64_t, uint64_t>>{{41, tmp}}));
  ASSERT_FALSE(again.open(f));
  EXPECT_EQ(slurp(f), std::to_string(tmp) + " 1 \"made here\"\n" + std::to_string(tmp) + " = 41\n");
  // An alias line is nothing an id line could be, and the other way round.
  EXPECT_FALSE(parseIdLine("5 = 4"));
  EXPECT_FALSE(parseAliasLine("5 1 \"a\""));
  // The root's number cannot have an alias, and 0 cannot be the target of one.
  EXPECT_FALSE(parseAliasLine("1 = 4"));
  EXPECT_FALSE(parseAliasLine("5 = 0"));
}

TEST(IdTable, LoadSkipsMalformedLines) {
  tmpDir d;
  const std::string f = d.file("nfs-ids");
  spit(f, "10 1 \"a\"\n"
          "11 1 unquoted\n"
          "12 1 \"bad\\q\"\n"
          "x 1 \"a\"\n"
          "13 -1 \"a\"\n"
          "14 1\n"
          "\n"
          "15 1 \"b\"\n"
          "1 1 \"root\"\n"
          "15 0 \"\"\n"
          "16 10 \"last without newline\"");
  nfsIDs ids;
  ids.load(f);
  // Entries 10 and 16 remain. 15 was well formed but is cancelled by its later line with parent 0,
  // the root line is ignored, and the last line counts although no newline ends it.
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids.path(10).value_or(""), "/a");
  EXPECT_EQ(ids.path(16).value_or(""), "/a/last without newline");
  ids.load(d.file("missing"));  // nothing to do
  EXPECT_EQ(ids.size(), 2u);
}

TEST(IdTable, OverlongLineEndsTheReading) {
  tmpDir d;
  const std::string f = d.file("nfs-ids");
  // The name alone is 1 MiB. A malformed line is skipped, but one this long stops the load, so the
  // valid entry 12 after it is never read while 10 before it stays.
  spit(f, "10 1 \"a\"\n11 1 \"" + std::string(1 << 20, 'x') + "\"\n12 1 \"b\"\n");
  nfsIDs ids;
  ids.load(f);
  EXPECT_TRUE(ids.path(10));
  EXPECT_FALSE(ids.path(11));
  EXPECT_FALSE(ids.path(12));
}

TEST(Session, ExportNames) {
  struct {
    std::string mount, name;
  } cases[] = {{"/Users/me/Drive", "Drive"}, {"/", "larkVault"},       {"/x/ a b ", "a b"},
               {"/x/.", "x"},                {"/x/  ", "larkVault"},   {"rel/dir/", "dir"},
               {"/x/a\rb", "larkVault"},     {"/x/a\nb", "larkVault"}};
  // The name is the last component with the spaces around it trimmed. The root, a blank name and a
  // name with a line break fall back to a fixed default.
  for (auto& c : cases) EXPECT_EQ(nfsExportName(c.mount), c.name) << c.mount;
  nfsSession s = newNFSSession(501, "/Users/me/Drive");
  EXPECT_EQ(s.owner, 501u);
  // A slash, 24 random hex digits, a slash and the five letters of "Drive", so the second slash is
  // at index 25.
  ASSERT_EQ(s.exportPath.size(), 1 + 24 + 1 + 5);
  EXPECT_EQ(s.exportPath.substr(25), "/Drive");
  EXPECT_EQ(s.exportPath.find_first_not_of("/0123456789abcdefDrive"), std::string::npos);
  EXPECT_NE(newNFSSession(501, "/a").secret, s.secret);
}

TEST(Session, SaveLoadAndBadFiles) {
  tmpDir d;
  const std::string f = d.file("nfs-session");
  nfsSession s = newNFSSession(7, "/m/Drive");
  ASSERT_FALSE(s.save(f));
  struct stat st{};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string line = slurp(f);
  // 64 hex digits of the secret, a space, the export path and a newline.
  EXPECT_EQ(line.size(), 64 + 1 + s.exportPath.size() + 1);
  auto back = loadNFSSession(f, 9);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->secret, s.secret);
  EXPECT_EQ(back->exportPath, s.exportPath);
  // The owner is not read from the file: saved as 7, it is 9 here because the caller said so.
  EXPECT_EQ(back->owner, 9u);
  spit(f, "  " + line + "\n\n");  // white space around is fine
  EXPECT_TRUE(loadNFSSession(f, 9));
  const std::string hex = line.substr(0, 64);
  // In turn: too few digits, no space, a path without its leading slash, no path, a digit that is
  // not hex, and an empty file.
  for (std::string bad : {hex.substr(0, 62) + " /x", hex + "/x", hex + " x", hex + " ",
                          hex.substr(0, 63) + "g /x", std::string()}) {
    spit(f, bad);
    EXPECT_FALSE(loadNFSSession(f, 9)) << bad;
  }
  EXPECT_FALSE(loadNFSSession(d.file("missing"), 9));
}

TEST(Session, SignAndCheck) {
  nfsSession s = newNFSSession(1, "/m");
  std::vector<uint8_t> body(12, 0);
  body[0] = 0x69;
  body[11] = 42;
  auto h = s.sign(body);
  // The 12 bytes of the body plus 16 of signature.
  ASSERT_EQ(h.size(), 28u);
  auto ok = s.check(h);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, body);
  // Flips each of the 224 bits in turn, so a change in the body is caught as well as one in the
  // signature.
  for (size_t i = 0; i < h.size(); i++) {
    for (int bit = 0; bit < 8; bit++) {
      auto f = h;
      f[i] ^= uint8_t(1 << bit);
      EXPECT_FALSE(s.check(f)) << i << ":" << bit;
    }
  }
  EXPECT_FALSE(s.check(std::vector<uint8_t>(h.begin(), h.begin() + 16)));
  EXPECT_FALSE(newNFSSession(1, "/m").check(h));  // another session's key
}

// Lays out the credential in its wire order: stamp, machine name, uid, gid, group count. The name
// is padded to a multiple of four, so 9 bytes take 12 after their length word.
std::vector<uint8_t> authSys(uint32_t uid, size_t nameLen) {
  nfs::Writer w;
  w.u32(12345);                        // stamp
  w.opaque(std::vector<uint8_t>(nameLen, 'h'));
  w.u32(uid);
  w.u32(20);
  w.u32(0);                            // no extra groups
  return {w.bytes().begin(), w.bytes().end()};
}

TEST(Session, Authorize) {
  nfsSession s;
  s.owner = 501;
  auto call = [&](uint32_t prog, uint32_t proc, uint32_t flavor, std::vector<uint8_t> body) {
    nfs::CallHeader h;
    h.Prog = prog;
    h.Proc = proc;
    h.Cred.Flavor = flavor;
    h.Cred.Body = std::move(body);
    return s.authorize(h);
  };
  EXPECT_TRUE(call(nfs::kProgNFS, 0, 0, {}));          // NULL with AUTH_NONE
  EXPECT_TRUE(call(nfs::kProgMount, 1, 0, {}));        // MNT with AUTH_NONE
  EXPECT_FALSE(call(nfs::kProgNFS, 1, 0, {}));         // GETATTR with AUTH_NONE
  EXPECT_TRUE(call(nfs::kProgNFS, 1, 1, authSys(501, 9)));
  // Root is accepted beside the owner.
  EXPECT_TRUE(call(nfs::kProgNFS, 1, 1, authSys(0, 9)));
  EXPECT_FALSE(call(nfs::kProgNFS, 1, 1, authSys(502, 9)));
  // 255 bytes is the longest machine name accepted; one more is refused even for the owner.
  EXPECT_TRUE(call(nfs::kProgNFS, 1, 1, authSys(501, 255)));
  EXPECT_FALSE(call(nfs::kProgNFS, 1, 1, authSys(501, 256)));
  EXPECT_FALSE(call(nfs::kProgNFS, 1, 6, authSys(501, 9)));  // RPCSEC_GSS
  auto shortBody = authSys(501, 9);
  // Stamp, length word, padded name and then 3 of the 4 bytes of the uid, so the parse fails
  // inside the uid.
  shortBody.resize(4 + 4 + 12 + 3);
  EXPECT_FALSE(call(nfs::kProgNFS, 1, 1, shortBody));
  EXPECT_FALSE(call(nfs::kProgNFS, 1, 1, {0, 0, 0, 0, 0, 0}));
  // The uid right after the padded name, nothing else needed.
  auto minimal = authSys(501, 3);
  // Stamp, length word, a 3-byte name padded to 4, then uid and gid: 20 bytes, which cuts off the
  // group count.
  minimal.resize(4 + 4 + 4 + 8);
  EXPECT_TRUE(call(nfs::kProgNFS, 1, 1, minimal));

  // Of the refused, a well-formed AUTH_SYS of another user is served without permissions.
  auto anonymous = [&](uint32_t flavor, std::vector<uint8_t> body) {
    nfs::CallHeader h;
    h.Prog = nfs::kProgNFS;
    h.Proc = 1;
    h.Cred.Flavor = flavor;
    h.Cred.Body = std::move(body);
    return s.anonymous(h);
  };
  EXPECT_TRUE(anonymous(1, authSys(502, 9)));
  // The owner and root pass authorize(), so they do not count as anonymous.
  EXPECT_FALSE(anonymous(1, authSys(501, 9)));
  EXPECT_FALSE(anonymous(1, authSys(0, 9)));
  EXPECT_FALSE(anonymous(0, {}));
  // A credential that does not parse is neither authorized nor anonymous, so it is not served at
  // all.
  EXPECT_FALSE(anonymous(1, authSys(502, 256)));
  EXPECT_FALSE(anonymous(1, shortBody));
}

}  // namespace
}  // namespace lv::nfsfe
