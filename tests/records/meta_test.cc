/*
 * Checks the JSON form of file metadata in both directions: single chunks first, then whole
 * entries through encodeMeta and parseMeta. Encoding must write a fixed set of members and leave
 * local state out, and decoding must refuse wrong types while accepting nulls and unknown members.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "drive/meta.h"

namespace lv {
namespace {

using nlohmann::json;

TEST(Chunk, ArrayForm) {
  auto ok = decodeChunk(json::parse(R"(["k1", 10])"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->Key, "k1");
  EXPECT_EQ(ok->Size, 10);

  // Elements after the size are ignored, so a longer array still decodes.
  auto extra = decodeChunk(json::parse(R"(["k1", 10, true])"));
  ASSERT_TRUE(extra.ok());
  EXPECT_EQ(extra->Size, 10);

  for (const char* bad : {R"(["k1"])", R"({"key":"k1"})", R"([10, "k1"])", R"(["k1", "10"])",
                          R"(["k1", 1.5])", R"([])", R"("k1")"}) {
    EXPECT_FALSE(decodeChunk(json::parse(bad)).ok()) << bad;
  }
  EXPECT_EQ(encodeChunk({"main/c/ab", 5}).dump(), R"(["main/c/ab",5])");
}

TEST(Meta, BadChunkFailsTheWholeEntry) {
  // The first chunk is valid; the second lacks its size, and that alone rejects the entry instead
  // of dropping one chunk.
  auto m = parseMeta(R"({"id":1,"path":"/a","chunks":[["k",1],["k2"]]})");
  EXPECT_FALSE(m.ok());
}

TEST(Meta, EncodeWritesFixedMembersAndOmitsEmptyOnes) {
  Meta m;
  m.ID = 3;
  m.Path = "/x";
  m.Kind = "f";
  // tmpIno, gone and linkFile are set here to prove that they stay out of the JSON even when they
  // hold values.
  m.tmpIno = (1ULL << 52) | 5;
  m.gone = true;
  m.linkFile = true;
  json j = encodeMeta(m);
  for (const char* k : {"id", "path", "kind", "mode", "size", "version", "chunks", "hash", "inline",
                        "mtime", "ctime", "atime"}) {
    EXPECT_TRUE(j.contains(k)) << k;
  }
  for (const char* k : {"data", "errno", "parent", "own", "merged", "saved", "overwrote", "tmpIno",
                        "gone", "pr", "linkFile"}) {
    EXPECT_FALSE(j.contains(k)) << k;
  }
  // The exact count catches a member that neither list names.
  EXPECT_EQ(j.size(), 12u);
}

TEST(Meta, RoundTripsEveryWireMember) {
  Meta m;
  m.ID = 9007199254740993;  // beyond a double's exact range
  m.Path = "/d/f";
  m.Kind = "l";
  m.Mode = 0755;
  m.Size = 12;
  m.Version = 4;
  m.Chunks = {{"main/c/aa", 7}, {"main/c/bb", 5}};
  m.Hash = "h";
  m.Inline = true;
  m.Mtime = 1700000000123;
  m.Ctime = 1700000000456;
  m.Atime = 1;
  // The explicit length keeps the leading NUL, which would otherwise end the string at once.
  m.Data = std::string("\0bin\xff", 5);
  m.Errno = "EEXIST";
  m.Parent = "/d";
  m.Own = true;
  m.Merged = true;
  m.Saved = 3;
  m.Overwrote = 2;
  auto back = parseMeta(encodeMeta(m).dump());
  ASSERT_TRUE(back.ok()) << back.err().text();
  EXPECT_EQ(back->ID, m.ID);
  EXPECT_EQ(back->Mode, m.Mode);
  EXPECT_EQ(back->Chunks, m.Chunks);
  EXPECT_EQ(back->Data, m.Data);
  EXPECT_EQ(back->Errno, "EEXIST");
  EXPECT_EQ(back->Parent, "/d");
  EXPECT_TRUE(back->Own && back->Merged && back->Inline);
  EXPECT_EQ(back->Saved, 3);
  EXPECT_EQ(back->Overwrote, 2);
  // Data travels as base64, since a byte like 0xff is not valid UTF-8 and could not stand in a
  // JSON string.
  EXPECT_EQ(encodeMeta(m)["data"], "AGJpbv8=");
}

TEST(Meta, DecodeErrors) {
  // 4294967296 is 2^32, one past the largest 32-bit mode.
  for (const char* bad : {R"([])", R"({"id":"1"})", R"({"mode":-1})", R"({"mode":4294967296})",
                          R"({"inline":1})", R"({"data":"***"})", R"({"chunks":{}})",
                          R"({"id":1.5})", R"({"path":5})", "not json"}) {
    EXPECT_FALSE(parseMeta(bad).ok()) << bad;
  }
  // A null counts as an absent member and leaves the default; with no kind given, the entry is a
  // file.
  auto nulls = parseMeta(R"({"id":null,"chunks":null,"data":null,"extra":[1,2]})");
  ASSERT_TRUE(nulls.ok());
  EXPECT_EQ(nulls->ID, 0);
  EXPECT_TRUE(nulls->isFile());
}

TEST(Meta, KindsOtherThanKnownAreFiles) {
  Meta m;
  for (const char* k : {"", "f", "x"}) {
    m.Kind = k;
    EXPECT_TRUE(m.isFile()) << k;
  }
  for (const char* k : {"d", "l", "p", "s", "c", "b"}) {
    m.Kind = k;
    EXPECT_FALSE(m.isFile()) << k;
  }
}

}  // namespace
}  // namespace lv
