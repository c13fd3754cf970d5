// The record's JSON form and the frame format, including segments a crash or a bad disk leaves.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "journal/frame.h"

namespace lv {
namespace {

// Gives every JSON member something to write: each field holds a non-zero value except Mode, which
// is optional and so is present even at 0. A field added to the record needs a value here too, or
// the key list in the next test won't show it.
jrec fullRec() {
  jrec r;
  r.Seq = 42;
  r.Op = "mvd";
  r.Path = "/docs/new name.txt";
  r.Ref = 7;
  r.Base = 3;
  r.Size = 1234;
  r.Sha = std::string(64, 'a');
  r.Mode = 0;
  r.Mtime = 1700000000123;
  r.ID = 99;
  // Bit 52 is set, so the value passes 32 bits and would lose its top if it were read back through
  // a narrower integer.
  r.Ino = (1ULL << 52) | 12345;
  r.At = 1700000000456;
  r.Mem = true;
  // The quotes and the newline force the writer to escape, and the reader to undo it, on the round
  // trip.
  r.From = "/docs/old \"quoted\"\n";
  r.Bar = true;
  Meta m;
  m.ID = 99;
  m.Path = "/docs/old";
  m.Kind = "f";
  m.Version = 3;
  m.Chunks = {{"k/c/ab", 10}};
  r.Src = m;
  r.Atime = 5;
  r.Ctime = 6;
  r.Target = "../t";
  return r;
}

TEST(JournalRecord, JsonKeysInOrderAndRoundTrip) {
  jrec r = fullRec();
  auto js = recJSON(r);
  ASSERT_TRUE(js.ok()) << js.err().text();
  // The ordered variant keeps members as they stood in the text; plain nlohmann::json sorts its
  // keys, which would hide a change in the written order.
  auto j = nlohmann::ordered_json::parse(*js);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"seq", "op", "path", "ref", "base", "size", "sha",
                                            "mode", "mtime", "id", "ino", "at", "mem", "from",
                                            "bar", "src", "atime", "ctime", "target"}));
  auto back = parseRec(*js);
  ASSERT_TRUE(back.ok()) << back.err().text();
  EXPECT_EQ(back->Seq, 42);
  EXPECT_EQ(back->Op, "mvd");
  EXPECT_EQ(back->Path, r.Path);
  EXPECT_EQ(back->Ref, 7);
  EXPECT_EQ(back->Base, 3);
  EXPECT_EQ(back->Size, 1234);
  EXPECT_EQ(back->Sha, r.Sha);
  ASSERT_TRUE(back->Mode.has_value());  // present although 0
  EXPECT_EQ(*back->Mode, 0u);
  EXPECT_EQ(back->Mtime, r.Mtime);
  EXPECT_EQ(back->ID, 99);
  EXPECT_EQ(back->Ino, r.Ino);
  EXPECT_EQ(back->At, r.At);
  EXPECT_TRUE(back->Mem);
  EXPECT_EQ(back->From, r.From);
  EXPECT_TRUE(back->Bar);
  ASSERT_TRUE(back->Src.has_value());
  EXPECT_EQ(back->Src->Path, "/docs/old");
  EXPECT_EQ(back->Src->Chunks, r.Src->Chunks);
  EXPECT_EQ(back->Atime, 5);
  EXPECT_EQ(back->Ctime, 6);
  EXPECT_EQ(back->Target, "../t");
}

// seq and op are written whatever they hold, here seq 0; the rest go out only when set. Mode is
// left out because it is an unset optional, not because it is zero.
TEST(JournalRecord, ZeroValuesLeftOut) {
  jrec r;
  r.Seq = 0;
  r.Op = "done";
  r.Ref = 3;
  EXPECT_EQ(*recJSON(r), R"({"seq":0,"op":"done","ref":3})");
}

TEST(JournalRecord, ReaderCases) {
  struct tc {
    const char* name;
    std::string json;
    bool ok;
  };
  // The number limits come in pairs. seq takes 9007199254740992 (2^53), while a ref one above it
  // is refused. 18446744073709551615 (2^64-1) fits ino, which is unsigned, but not seq. mode
  // 4294967296 is 2^32, one more than its 32 bits hold.
  std::vector<tc> cases = {
      {"unknown keys ignored", R"({"seq":1,"op":"w","zz":[1,{"a":2}],"path":"/a"})", true},
      {"unknown op parses", R"({"seq":1,"op":"frob"})", true},
      {"null members keep zero", R"({"seq":1,"op":"w","path":null,"mode":null})", true},
      {"exponent-free big ino", R"({"seq":1,"op":"w","ino":18446744073709551615})", true},
      {"no seq", R"({"op":"w"})", false},
      {"no op", R"({"seq":1})", false},
      {"op not a string", R"({"seq":1,"op":5})", false},
      {"seq a string", R"({"seq":"1","op":"w"})", false},
      {"seq a float", R"({"seq":1.5,"op":"w"})", false},
      {"seq beyond int64", R"({"seq":18446744073709551615,"op":"w"})", false},
      {"negative ino", R"({"seq":1,"op":"w","ino":-1})", false},
      {"negative seq", R"({"seq":-1,"op":"w"})", false},
      {"seq that would overflow the counter", R"({"seq":9223372036854775807,"op":"w"})", false},
      {"ref that would overflow the counter", R"({"seq":1,"op":"x","ref":9007199254740993})", false},
      {"largest seq", R"({"seq":9007199254740992,"op":"w"})", true},
      {"mode beyond uint32", R"({"seq":1,"op":"w","mode":4294967296})", false},
      {"mem not a bool", R"({"seq":1,"op":"w","mem":1})", false},
      {"src not an object", R"({"seq":1,"op":"mvd","src":[]})", false},
      {"an array", R"([1,2])", false},
      {"truncated", R"({"seq":1,"op":"w")", false},
      {"not UTF-8", "{\"seq\":1,\"op\":\"w\",\"path\":\"/\xff\"}", false},
      {"empty", "", false},
  };
  for (auto& c : cases) {
    auto r = parseRec(c.json);
    EXPECT_EQ(r.ok(), c.ok) << c.name;
  }
  // The case list only shows that a null mode parses; this shows it stays unset instead of
  // becoming a mode of 0, which would be a real value.
  EXPECT_FALSE(parseRec(R"({"seq":1,"op":"w","mode":null})")->Mode.has_value());
}

TEST(JournalRecord, NamesThatAreNotUtf8AreRefusedNotChanged) {
  jrec r;
  r.Seq = 1;
  r.Op = "w";
  // Four ways to break UTF-8: a byte that never occurs in it, an overlong spelling of '/', an
  // encoded surrogate half, and a three-byte sequence cut after two.
  for (std::string bad : {std::string("/a\xff"), std::string("/\xc0\xaf"),
                          std::string("/\xed\xa0\x80"), std::string("/\xe2\x82")}) {
    r.Path = bad;
    auto js = recJSON(r);
    ASSERT_FALSE(js.ok());
    EXPECT_EQ(js.err().errnum(), EILSEQ);
    EXPECT_FALSE(encodeRec(r).ok());
  }
  // Valid UTF-8 of two and four bytes, mixed with control characters, a quote and a backslash: all
  // of it must come back byte for byte.
  r.Path = "/caf\xc3\xa9/\xf0\x9f\x98\x80\x01\n\t\r\b\f\x1f\"\\";
  auto js = recJSON(r);
  auto back = parseRec(*js);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Path, r.Path);
  // Written again, a record read back never grows: its frame stays within the reader's limit.
  std::string spelled = R"({"seq":1,"op":"w","path":"/\u000a\u0009\u00e9\/","mem":false})";
  auto rec = parseRec(spelled);
  ASSERT_TRUE(rec.ok());
  EXPECT_LT(recJSON(*rec)->size(), spelled.size());
}

jrec saveRec(int64_t seq, std::string mem) {
  jrec r;
  r.Seq = seq;
  r.Op = "w";
  r.Path = "/f" + std::to_string(seq);
  r.Size = static_cast<int64_t>(mem.size());
  r.Sha = sha256Hex(mem);
  r.Mem = true;
  // Moved last: Size and Sha above are computed from the content, and after the move they would
  // describe whatever the moved-from string holds.
  r.mem = std::move(mem);
  return r;
}

std::string frameOf(const jrec& r) {
  auto f = encodeRec(r);
  EXPECT_TRUE(f.ok());
  return *f;
}

TEST(JournalFrame, Layout) {
  jrec r = saveRec(1, "hello");
  std::string f = frameOf(r);
  std::string js = *recJSON(r);
  // Big-endian. Each char goes through uint8_t first, because a signed char of 0x80 or more would
  // sign-extend and fill the higher bytes with ones.
  auto u32 = [&](size_t at) {
    return uint32_t(uint8_t(f[at])) << 24 | uint32_t(uint8_t(f[at + 1])) << 16 |
           uint32_t(uint8_t(f[at + 2])) << 8 | uint32_t(uint8_t(f[at + 3]));
  };
  ASSERT_EQ(f.size(), 12 + js.size() + 5);
  // The length counts from byte 8: the 4-byte JSON length, the JSON and the content. A whole frame
  // is therefore this value plus 8.
  EXPECT_EQ(u32(0), 4 + js.size() + 5);
  // The checksum covers the JSON length field as well, but not the frame length in front of it.
  EXPECT_EQ(u32(4), crc32of(std::string_view(f).substr(8)));
  EXPECT_EQ(u32(8), js.size());
  EXPECT_EQ(f.substr(12, js.size()), js);
  EXPECT_EQ(f.substr(12 + js.size()), "hello");
  // The IEEE polynomial, as zlib and Ethernet compute it.
  EXPECT_EQ(crc32of("123456789"), 0xCBF43926u);
}

TEST(JournalFrame, WithoutMemTheContentIsNotCarried) {
  jrec r = saveRec(1, "hello");
  r.Mem = false;
  auto pl = parseLog(frameOf(r));
  ASSERT_EQ(pl.recs.size(), 1u);
  EXPECT_TRUE(pl.recs[0].mem.empty());
}

TEST(JournalFrame, TooLongForAReaderIsRefused) {
  jrec r;
  r.Seq = 1;
  r.Op = "mvd";
  Meta m;
  // Each key is 44 bytes, so the keys alone come to 2,640,000 bytes. The encoder has to refuse
  // this itself, since a frame over the reader's limit would be skipped at replay.
  for (int i = 0; i < 60000; i++) m.Chunks.push_back({"k/c/" + std::string(40, 'a'), 1});
  r.Src = m;
  auto f = encodeRec(r);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.err().errnum(), EFBIG);
}

// Overwrites four bytes in place, big-endian like the frame's own fields; s must already reach at
// + 4.
void putU32(std::string& s, size_t at, uint32_t v) {
  s[at] = char(v >> 24);
  s[at + 1] = char(v >> 16);
  s[at + 2] = char(v >> 8);
  s[at + 3] = char(v);
}

// Re-checksums a frame after its body was changed, so only the body's own check can fail.
std::string reseal(std::string f) {
  putU32(f, 4, crc32of(std::string_view(f).substr(8)));
  return f;
}

TEST(JournalFrame, MalformedSegments) {
  const std::string a = frameOf(saveRec(1, "first")), b = frameOf(saveRec(2, "second")),
                    c = frameOf(saveRec(3, std::string(300, 'c')));
  // Resealed, so the checksum matches and only the bound on the JSON length can reject the frame.
  auto bodyJ = [&](std::string f, uint32_t j) {
    putU32(f, 8, j);
    return reseal(f);
  };
  // A frame with correct lengths and checksum around any JSON text and no content, so a refusal
  // can come only from parsing the JSON. For {"seq": that is 12 + 7 = 19 bytes skipped.
  auto withJson = [&](const std::string& js) {
    std::string f(12, '\0');
    f += js;
    putU32(f, 0, uint32_t(4 + js.size()));
    putU32(f, 8, uint32_t(js.size()));
    return reseal(f);
  };
  std::string flipped = b;
  flipped[b.size() / 2] ^= 0x40;
  // A save whose content is itself a piece of a log (a copy of a segment, say): a delete and a
  // save, then more bytes. damage changes the frame after it is sealed.
  auto holder = [&](void (*damage)(std::string&)) {
    jrec rm;
    rm.Seq = 90;
    rm.Op = "rm";
    rm.Path = "/precious";
    // Both inner frames are intact, so a reader that hunted for the next good frame byte by byte
    // would find them and replay a delete of /precious that was never logged.
    std::string inner = frameOf(rm) + frameOf(saveRec(91, "planted")) + std::string(40, 'z');
    std::string f = frameOf(saveRec(9, inner));
    if (damage) damage(f);
    return f;
  };
  std::string hugeL = b;
  putU32(hugeL, 0, 0xFFFFFFF0u);
  // Only a length and a zero checksum, 8 bytes with no body; the reader must step over just these
  // and still find c.
  std::string limitL = std::string(8, '\0');
  putU32(limitL, 0, kFrameMax + 1);
  struct tc {
    const char* name;
    std::string seg;
    std::vector<int64_t> seqs;  // records kept, in order
    int64_t skipped;
  };
  // skipped counts the bytes that belong to no kept frame. The damage in holder changes bytes in
  // place, so holder(nullptr).size() is also the damaged frame's length, and seqs 90 and 91 must
  // never show up.
  std::vector<tc> cases = {
      {"empty", "", {}, 0},
      {"three good frames", a + b + c, {1, 2, 3}, 0},
      {"torn last frame", a + b + c.substr(0, c.size() - 7), {1, 2}, int64_t(c.size() - 7)},
      {"torn inside the header", a + c.substr(0, 5), {1}, 5},
      {"flipped byte in the middle frame", a + flipped + c, {1, 3}, int64_t(b.size())},
      {"length far beyond the segment", a + hugeL + c, {1, 3}, int64_t(b.size())},
      {"length just beyond the reader's limit", a + limitL + c, {1, 3}, 8},
      {"length below 4", a + std::string("\0\0\0\3\0\0\0\0", 8) + c, {1, 3}, 8},
      {"json length beyond the frame", a + bodyJ(b, 0x7FFFFFFF) + c, {1, 3}, int64_t(b.size())},
      {"garbage json", a + withJson("{\"seq\":") + c, {1, 3}, int64_t(12 + 7)},
      {"json of the wrong shape", withJson("[\"seq\",1]") + c, {3}, int64_t(12 + 9)},
      {"garbage between frames", a + "xxxxxxxxxxxxxxxxxxxxx" + b, {1, 2}, 21},
      {"zeros after the frames (preallocated tail)", a + b + std::string(4096, '\0'), {1, 2},
       4096},
      {"a frame inside a torn frame's bytes", a + c.substr(0, 40) + b, {1, 2}, 40},
      {"frames inside the content of a frame with a damaged content byte",
       a + holder([](std::string& f) { f[f.size() - 3] ^= 1; }) + c, {1, 3},
       int64_t(holder(nullptr).size())},
      {"frames inside the content of a frame whose JSON is damaged",
       a + holder([](std::string& f) { f[13] = 'x'; }) + c, {1, 3},
       int64_t(holder(nullptr).size())},
      {"frames inside the content of a frame whose length is damaged",
       a + holder([](std::string& f) { putU32(f, 0, 5000); }) + c, {1, 3},
       int64_t(holder(nullptr).size())},
      {"frames inside the content of a torn last frame",
       a + holder(nullptr).substr(0, holder(nullptr).size() - 5), {1},
       int64_t(holder(nullptr).size() - 5)},
      {"frames inside the content of a torn frame, appends after it",
       a + holder(nullptr).substr(0, holder(nullptr).size() - 5) + b, {1, 2},
       int64_t(holder(nullptr).size() - 5)},
  };
  for (auto& t : cases) {
    parsedLog pl = parseLog(t.seg);
    std::vector<int64_t> seqs;
    for (auto& r : pl.recs) seqs.push_back(r.Seq);
    EXPECT_EQ(seqs, t.seqs) << t.name;
    EXPECT_EQ(pl.skipped, t.skipped) << t.name;
    for (auto& r : pl.recs) {
      // Every record expected here is a save that carries its content, so Size must match what was
      // cut out of the frame.
      EXPECT_EQ(r.mem.size(), size_t(r.Size)) << t.name;
    }
  }
}

TEST(JournalFrame, MemWithJsonFillingTheFrameGivesEmptyContent) {
  jrec r = saveRec(5, "");
  // Size says 3 but the frame ends right after the JSON. The record is still kept, with empty
  // content, so a user of parsed records can't take Size as the length of mem.
  r.Size = 3;
  std::string f = frameOf(r);
  auto pl = parseLog(f);
  ASSERT_EQ(pl.recs.size(), 1u);
  EXPECT_TRUE(pl.recs[0].Mem);
  EXPECT_TRUE(pl.recs[0].mem.empty());
}

}  // namespace
}  // namespace lv
