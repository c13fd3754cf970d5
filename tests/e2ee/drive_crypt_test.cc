/*
 * Checks the drive cipher by round trips, fixed known answers and deliberate damage. Contents,
 * names, hashes and links go through one cipher object built from a 32-byte key, and a cipher with
 * another key must refuse what the first one sealed. Encryption is deterministic throughout, which
 * is why tests can compare encrypted forms directly. Contents can also be opened piecemeal, and
 * that path is held to the same results and the same error as opening in one go.
 */
#include "e2ee/drive_crypt.h"

#include <gtest/gtest.h>

#include <random>

#include "e2ee/codec.h"

namespace lv::e2ee {
namespace {

std::shared_ptr<driveCrypt> cipherFor(uint8_t fill) {
  std::vector<uint8_t> key(32, fill);
  auto c = newDriveCrypt(key);
  // Not ASSERT_TRUE, which needs a function returning void.
  EXPECT_TRUE(c.ok());
  return *c;
}

TEST(DriveCrypt, KeyMustBe32Bytes) {
  std::vector<uint8_t> k16(16, 1);
  EXPECT_EQ(newDriveCrypt(k16).err().text(), "e2ee: drive key must be 32 bytes");
}

// Values computed outside this code (Python hmac/hashlib and the openssl command) for the
// drive key 00 01 .. 1f, pinning the wire format every device of a drive must share.
TEST(DriveCrypt, KnownAnswers) {
  std::vector<uint8_t> key(32);
  for (int i = 0; i < 32; i++) key[i] = static_cast<uint8_t>(i);
  auto c = *newDriveCrypt(key);
  EXPECT_EQ(c->gearTable()[0], 0x0ea8cb77u);
  EXPECT_EQ(c->gearTable()[255], 0x1fd614ceu);
  // 16 bytes in front of the 5 of the name make 21, which base64url turns into 28 characters.
  EXPECT_EQ(c->encName("hello"), "6iDiaAff0kFwuILQqjhUC71G9EtT");
  EXPECT_EQ(c->encHash(std::string(64, 'a')), "5481aca1f821c60d819079b76370acc51c9e66a182b4e8872bade34de6adc23a");
  EXPECT_EQ(hexEncode(c->sealContent("hello")), "6c018751a17c80f9b86e66be05872da446c4dea30d8011cab8868ade5305a032a2");
}

TEST(DriveCrypt, Contents) {
  auto c = cipherFor(1);
  // Empty content stays empty and gets no nonce or tag, so it is not authenticated either.
  EXPECT_EQ(c->sealContent(""), "");
  // Sealing adds 28 bytes, a 12-byte nonce in front and a 16-byte tag at the end: 1 + 28 = 29.
  EXPECT_EQ(c->sealContent("x").size(), 29u);
  EXPECT_EQ(c->sealContent("same bytes"), c->sealContent("same bytes"));
  EXPECT_NE(c->sealContent("same bytes"), c->sealContent("same bytes!"));

  std::string plain(100000, '\0');
  std::mt19937 rng(1);
  for (auto& ch : plain) ch = static_cast<char>(rng());
  std::string sealed = c->sealContent(plain);
  ASSERT_EQ(sealed.size(), plain.size() + 28);
  auto back = c->openContent(sealed);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, plain);
  EXPECT_EQ(*c->openContent(""), "");

  const std::string authErr = "e2ee: content failed authentication";
  // One byte less than nonce and tag need, so there is nothing that could be checked.
  EXPECT_EQ(c->openContent(sealed.substr(0, 27)).err().text(), authErr);
  // The first and last nonce bytes, the first encrypted byte, one in the middle and the last tag
  // byte: damage in any region gives the same error.
  for (size_t pos : {size_t{0}, size_t{11}, size_t{12}, sealed.size() / 2, sealed.size() - 1}) {
    std::string bad = sealed;
    bad[pos] ^= 0x10;
    EXPECT_EQ(c->openContent(bad).err().text(), authErr) << "bit flipped at " << pos;
  }
  EXPECT_EQ(cipherFor(2)->openContent(sealed).err().text(), authErr);
}

// Takes sealed in parts of the given sizes (the last one takes the rest) and finishes; what
// the parts opened on the way must be the start of what finish returns.
Result<std::string> openInParts(const driveCrypt& c, std::string_view sealed,
                                const std::vector<size_t>& parts, bool finishWithRest = false) {
  contentOpener op(c, sealed.size());
  std::string shown;
  size_t at = 0;
  for (size_t n : parts) {
    // A part larger than what is left is cut down to it, so a case may list generous sizes.
    n = std::min(n, sealed.size() - at);
    shown += op.take(at, sealed.substr(at, n));
    at += n;
    // opened() counts the plaintext handed out so far, which may lag behind the sealed bytes
    // taken.
    EXPECT_EQ(op.opened(), shown.size());
  }
  if (!finishWithRest && at < sealed.size()) {
    shown += op.take(at, sealed.substr(at));
    at = sealed.size();
  }
  // finish gets the whole sealed text, not just the rest, whatever the parts already covered.
  auto got = op.finish(sealed);
  // Compared only on success: take hands out text before the tag has been checked, so after a
  // failure that text means nothing.
  if (got.ok()) EXPECT_EQ(std::string_view(*got).substr(0, shown.size()), shown);
  return got;
}

TEST(DriveCrypt, ContentOpenedInParts) {
  auto c = cipherFor(1);
  std::string plain(70000, '\0');
  std::mt19937 rng(2);
  for (auto& ch : plain) ch = static_cast<char>(rng());
  const std::string sealed = c->sealContent(plain);
  const std::string authErr = "e2ee: content failed authentication";

  struct Case {
    const char* name;
    std::vector<size_t> parts;
    bool finishWithRest;
  };
  // The sizes aim at the borders. 1+1+1+5+4 ends exactly at the 12-byte nonce, while 7+6 crosses
  // it and yields one encrypted byte. Stopping 9 bytes before the end and then taking 4 cuts the
  // tag in three.
  const Case cases[] = {
      {"one part", {sealed.size()}, false},
      {"nothing before finish", {}, true},
      {"a part at a time", {1, 1, 1, 5, 4, 1, 15, 1, 16, 17}, false},
      {"nonce split", {7, 6, 65536}, false},
      {"tag split", {sealed.size() - 9, 4}, false},
      {"last 16 held back", {sealed.size() - 16}, true},
      {"finish opens the rest", {40000}, true},
  };
  for (const Case& k : cases) {
    auto got = openInParts(*c, sealed, k.parts, k.finishWithRest);
    ASSERT_TRUE(got.ok()) << k.name;
    EXPECT_EQ(*got, plain) << k.name;
    // size - 17 is the last encrypted byte, right before the 16-byte tag.
    for (size_t pos : {size_t{0}, size_t{11}, size_t{12}, sealed.size() / 2, sealed.size() - 17,
                       sealed.size() - 1}) {
      std::string bad = sealed;
      bad[pos] ^= 0x10;
      EXPECT_EQ(openInParts(*c, bad, k.parts, k.finishWithRest).err().text(), authErr)
          << k.name << ", bit flipped at " << pos;
    }
  }
  EXPECT_EQ(openInParts(*c, sealed.substr(0, 27), {10}).err().text(), authErr);
  EXPECT_EQ(*openInParts(*c, "", {}), "");

  // Starting over forgets the first attempt; a part out of order spoils the whole.
  contentOpener op(*c, 0);
  // The opener was given 0 as its size and still opens everything, so that number is no limit. The
  // second take at offset 0 discards the 5000 bytes of the first.
  op.take(0, std::string_view(sealed).substr(0, 5000));
  op.take(0, std::string_view(sealed).substr(0, 3000));
  op.take(3000, std::string_view(sealed).substr(3000));
  auto again = op.finish(sealed);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, plain);
  contentOpener gap(*c, 0);
  gap.take(0, std::string_view(sealed).substr(0, 5000));
  // Bytes 5000 to 5999 are never taken. finish fails even though it is given the complete,
  // undamaged text.
  gap.take(6000, std::string_view(sealed).substr(6000));
  EXPECT_EQ(gap.finish(sealed).err().text(), authErr);
  // A whole that is not what was taken fails too, though every part taken was sound.
  contentOpener longer(*c, 0);
  longer.take(0, sealed);
  EXPECT_EQ(longer.finish(sealed.substr(0, sealed.size() - 1)).err().text(), authErr);
}

TEST(DriveCrypt, Names) {
  auto c = cipherFor(1);
  // These pass unencrypted in both directions, which keeps path navigation working on encrypted
  // paths.
  for (const char* n : {"", ".", ".."}) {
    EXPECT_EQ(c->encName(n), n);
    EXPECT_EQ(*c->decName(n), n);
  }
  for (std::string n : {std::string("a"), std::string("hello.txt"), std::string(255, 'z'), std::string("\0\xff/x", 4), std::string("...")}) {
    std::string e = c->encName(n);
    // 16 bytes are added to the name: 255 bytes become 271, or 362 characters once encoded.
    EXPECT_EQ(b64urlDecode(e)->size(), 16 + n.size());
    EXPECT_EQ(e, c->encName(n));
    // A slash would split the encrypted name into two path components.
    EXPECT_EQ(e.find('/'), std::string::npos);
    auto d = c->decName(e);
    ASSERT_TRUE(d.ok()) << n;
    EXPECT_EQ(*d, n);
  }
  const std::string nameErr = "e2ee: name was not encrypted with this drive's key";
  std::string e = c->encName("secret");
  EXPECT_EQ(cipherFor(2)->decName(e).err().text(), nameErr);
  EXPECT_EQ(c->decName("not base64!").err().text(), nameErr);
  EXPECT_EQ(c->decName(b64urlEncode(std::string(16, 'a'))).err().text(), nameErr);  // no name bytes
  std::string tampered = *b64urlDecode(e);
  tampered.back() ^= 1;
  EXPECT_EQ(c->decName(b64urlEncode(tampered)).err().text(), nameErr);
}

TEST(DriveCrypt, Paths) {
  auto c = cipherFor(1);
  // Only paths starting with "/" are encrypted; others come back as they are.
  for (const char* p : {"", "/", "relative/path", "x"}) EXPECT_EQ(c->encPath(p), p);

  std::string e = c->encPath("/a//b/");
  // Each component is encrypted by itself and the slashes stay, including doubled and trailing
  // ones.
  EXPECT_EQ(e, "/" + c->encName("a") + "//" + c->encName("b") + "/");
  EXPECT_EQ(*c->decPath(e), "/a//b/");
  EXPECT_EQ(*c->decPath(c->encPath("/dir/./../f")), "/dir/./../f");

  // One component under another key fails the whole path; no partly decrypted path is returned.
  auto bad = c->decPath("/" + c->encName("a") + "/" + cipherFor(3)->encName("b"));
  EXPECT_EQ(bad.err().text(), "e2ee: name was not encrypted with this drive's key");
}

TEST(DriveCrypt, HashesAndChunkKeys) {
  auto c = cipherFor(1);
  std::string h = sha256hex("content");
  std::string e = c->encHash(h);
  EXPECT_EQ(e.size(), 64u);
  EXPECT_NE(e, h);
  EXPECT_EQ(c->decHash(e), h);
  std::string upper = h;
  // The cast to unsigned char matters because std::toupper is undefined for negative values.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(c->encHash(upper), e);
  EXPECT_EQ(c->decHash(c->encHash(upper)), h) << "comes back lowercase";

  // One digit short, a character that is not hex, empty, and two digits too long: whatever is not
  // a 64-digit hash passes through unchanged in both directions.
  for (std::string odd : {h.substr(0, 63), "g" + h.substr(1), std::string(""), h + "00"}) {
    EXPECT_EQ(c->encHash(odd), odd);
    EXPECT_EQ(c->decHash(odd), odd);
  }

  std::string key = "main/c/" + h;
  std::string ek = c->encChunkKey(key);
  // Only the part after the last slash is encrypted, so the prefix stays readable.
  EXPECT_EQ(ek, "main/c/" + e);
  EXPECT_EQ(c->decChunkKey(ek), key);
  EXPECT_EQ(c->encChunkKey(h), e) << "no slash: the whole key is the hash part";
  EXPECT_EQ(c->encChunkKey("main/c/short"), "main/c/short");
}

TEST(DriveCrypt, Links) {
  auto c = cipherFor(1);
  std::string s = c->sealLink("../target");
  EXPECT_EQ(*c->openLink(s), "../target");
  // 12 groups of three bytes give 48 characters and the byte left over gives 2.
  EXPECT_EQ(s.size(), (9 + 28) * 4 / 3 + 1);  // 37 bytes -> 50 characters unpadded
  // Text that is not base64 gives the same error as a failed tag.
  EXPECT_EQ(c->openLink("***").err().text(), "e2ee: content failed authentication");
  EXPECT_EQ(cipherFor(2)->openLink(s).err().text(), "e2ee: content failed authentication");
}

TEST(DriveCrypt, GearTableDependsOnKey) {
  EXPECT_NE(cipherFor(1)->gearTable(), cipherFor(2)->gearTable());
  EXPECT_EQ(cipherFor(1)->gearTable(), cipherFor(1)->gearTable());
}

}  // namespace
}  // namespace lv::e2ee
