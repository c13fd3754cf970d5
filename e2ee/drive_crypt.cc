/*
 * Encrypts and decrypts a drive's content, names, chunk hashes and links with keys derived from
 * one 32-byte drive key. driveCrypt::create() derives them all up front; the const methods then
 * only read them and work in per-thread cipher contexts or copies of a keyed MAC. Nonces and IVs
 * come from a MAC of the plaintext or are fixed, so equal input gives equal output under one drive
 * key. contentOpener reads the same layout as openContent() but in parts, and its text counts only
 * once finish() has checked the tag. Bad data returns an error, whereas a failure of OpenSSL
 * itself aborts the process.
 */
#include "e2ee/drive_crypt.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/buffer_pool.h"
#include "e2ee/codec.h"
#include "e2ee/digest.h"

namespace lv::e2ee {
namespace {

// Goes into every key derivation: change one byte and all keys come out different, so nothing
// encrypted before can be read.
constexpr std::string_view kSalt = "pqjunhcwa-b7fz-k2";
static_assert(kSalt.size() == 17);

[[noreturn]] void cryptoFailure(const char* what) {
  // Only reachable when OpenSSL itself is broken (allocation failure, missing provider).
  std::fprintf(stderr, "openssl: %s failed\n", what);
  std::abort();
}

template <class T>
T* fetched(T* p, const char* name) {
  if (!p) cryptoFailure(name);
  return p;
}

// Fetched once per process and kept, since a fetch is a provider lookup too slow to repeat for
// each call.
const EVP_CIPHER* aesGcm() {
  static const EVP_CIPHER* c = fetched(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr), "AES-256-GCM");
  return c;
}
const EVP_CIPHER* aesCtr() {
  static const EVP_CIPHER* c = fetched(EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr), "AES-256-CTR");
  return c;
}
const EVP_CIPHER* aesCbc() {
  static const EVP_CIPHER* c = fetched(EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr), "AES-256-CBC");
  return c;
}
EVP_MAC* hmacAlg() {
  static EVP_MAC* m = fetched(EVP_MAC_fetch(nullptr, "HMAC", nullptr), "HMAC");
  return m;
}

// One cipher context per thread and cipher: re-keying a context is cheap, allocating one is not.
enum CtxSlot { kGcmCtx, kCtrCtx, kCbcCtx, kSlots };
// A caller must be done with the context before anything else on this thread asks for the same
// slot, because the next init replaces its key and state.
EVP_CIPHER_CTX* threadCipherCtx(CtxSlot s) {
  struct Holder {
    EVP_CIPHER_CTX* c[kSlots] = {};
    ~Holder() {
      for (auto* p : c) EVP_CIPHER_CTX_free(p);
    }
  };
  thread_local Holder h;
  if (!h.c[s] && !(h.c[s] = EVP_CIPHER_CTX_new())) cryptoFailure("cipher context");
  return h.c[s];
}

// Runs data through an initialised context in pieces that fit its int lengths.
void update(EVP_CIPHER_CTX* c, const uint8_t* in, size_t n, uint8_t* out) {
  while (n > 0) {
    int step = n > (1u << 30) ? (1 << 30) : static_cast<int>(n);
    int len = 0;
    // The modes used here give back as many bytes as they take, CBC because its padding is off, so
    // any other length is a failure.
    if (EVP_CipherUpdate(c, out, &len, in, step) != 1 || len != step) cryptoFailure("cipher update");
    in += step;
    out += step;
    n -= static_cast<size_t>(step);
  }
}

// Extracts with kSalt and expands with info, so each label gives its own key from the same drive
// key. HKDF with SHA-256 yields at most 255 * 32 = 8160 bytes; the largest request here is 1024.
void hkdf(std::span<const uint8_t> ikm, std::string_view info, uint8_t* out, size_t n) {
  static EVP_KDF* kdf = fetched(EVP_KDF_fetch(nullptr, "HKDF", nullptr), "HKDF");
  EVP_KDF_CTX* k = EVP_KDF_CTX_new(kdf);
  if (!k) cryptoFailure("HKDF context");
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm.data()), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(kSalt.data()), kSalt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
      OSSL_PARAM_construct_end()};
  int ok = EVP_KDF_derive(k, out, n, params);
  EVP_KDF_CTX_free(k);
  if (ok != 1) cryptoFailure("HKDF");
}

EVP_MAC_CTX* keyedHmac(std::span<const uint8_t> key) {
  EVP_MAC_CTX* m = EVP_MAC_CTX_new(hmacAlg());
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_end()};
  if (!m || EVP_MAC_init(m, key.data(), key.size(), params) != 1) cryptoFailure("HMAC init");
  return m;
}

// Ends the MAC, so a context that is to be used again has to be copied first.
void macFinish(EVP_MAC_CTX* m, std::string_view data, uint8_t out[32]) {
  size_t len = 0;
  if (EVP_MAC_update(m, reinterpret_cast<const uint8_t*>(data.data()), data.size()) != 1 ||
      EVP_MAC_final(m, out, &len, 32) != 1 || len != 32) {
    cryptoFailure("HMAC");
  }
}

const uint8_t* u8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint8_t* u8(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }

const Error& contentAuthError() {
  static const Error e = Error::msg("e2ee: content failed authentication");
  return e;
}
const Error& nameError() {
  static const Error e = Error::msg("e2ee: name was not encrypted with this drive's key");
  return e;
}

}  // namespace

std::array<uint8_t, 32> hmac256(std::span<const uint8_t> key, std::string_view data) {
  std::array<uint8_t, 32> out;
  EVP_MAC_CTX* m = keyedHmac(key);
  macFinish(m, data, out.data());
  EVP_MAC_CTX_free(m);
  return out;
}

std::string sha256hex(std::string_view data) {
  uint8_t d[32];
  sha256({bytesOf(data)}, d);
  return hexEncode(std::span<const uint8_t>(d, 32));
}

gcm::~gcm() { OPENSSL_cleanse(key.data(), key.size()); }

// Appends ciphertext and tag to out and keeps what is already there, which lets sealContent() put
// the nonce in front. With 12 bytes in out and 5 of plain, out grows to 33: ciphertext at 12 to
// 16, tag at 17 to 32. plain must not point into out, since the resize may move it.
void gcm::seal(const uint8_t nonce[12], std::string_view aad, std::string_view plain, std::string& out) const {
  size_t at = out.size();
  out.resize(at + plain.size() + 16);
  EVP_CIPHER_CTX* c = threadCipherCtx(kGcmCtx);
  int len = 0;
  if (EVP_EncryptInit_ex2(c, aesGcm(), key.data(), nonce, nullptr) != 1 ||
      EVP_EncryptUpdate(c, nullptr, &len, u8(aad), static_cast<int>(aad.size())) != 1) {
    cryptoFailure("AES-GCM init");
  }
  update(c, u8(plain), plain.size(), u8(out) + at);
  if (EVP_EncryptFinal_ex(c, u8(out) + at + plain.size(), &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, u8(out) + at + plain.size()) != 1) {
    cryptoFailure("AES-GCM seal");
  }
}

bool gcm::open(const uint8_t nonce[12], std::string_view aad, std::string_view sealed, std::string& out) const {
  if (sealed.size() < 16) return false;
  size_t n = sealed.size() - 16;
  out.resize(n);
  EVP_CIPHER_CTX* c = threadCipherCtx(kGcmCtx);
  int len = 0;
  if (EVP_DecryptInit_ex2(c, aesGcm(), key.data(), nonce, nullptr) != 1 ||
      EVP_DecryptUpdate(c, nullptr, &len, u8(aad), static_cast<int>(aad.size())) != 1) {
    cryptoFailure("AES-GCM init");
  }
  update(c, u8(sealed), n, u8(out));
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(u8(sealed)) + n) != 1) {
    cryptoFailure("AES-GCM tag");
  }
  // The bytes were decrypted before the tag was checked, so on a mismatch they are wiped rather
  // than left with the caller.
  if (EVP_DecryptFinal_ex(c, u8(out) + n, &len) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    out.clear();
    return false;
  }
  return true;
}

}  // namespace lv::e2ee

namespace lv {
using namespace e2ee;

// A keyed HMAC state; each use works on a copy, so the template stays untouched and shareable.
struct driveCrypt::MacTemplate {
  EVP_MAC_CTX* ctx;
  explicit MacTemplate(std::span<const uint8_t> key) : ctx(keyedHmac(key)) {}
  ~MacTemplate() { EVP_MAC_CTX_free(ctx); }
  void mac(std::string_view data, uint8_t out[32]) const {
    // The copy carries the keyed state, which spares the key setup and lets several threads use
    // one template at once.
    EVP_MAC_CTX* c = EVP_MAC_CTX_dup(ctx);
    if (!c) cryptoFailure("HMAC copy");
    macFinish(c, data, out);
    EVP_MAC_CTX_free(c);
  }
};

Result<std::shared_ptr<driveCrypt>> driveCrypt::create(std::span<const uint8_t> driveKey) {
  if (driveKey.size() != 32) return Error::msg("e2ee: drive key must be 32 bytes");
  std::shared_ptr<driveCrypt> c(new driveCrypt());
  // The labels are part of the stored format: renaming one changes its key and makes existing data
  // of that kind unreadable.
  hkdf(driveKey, "content-enc", c->content.key.data(), 32);
  hkdf(driveKey, "content-iv", c->contentIV.data(), 32);
  hkdf(driveKey, "name-enc", c->name.data(), 32);
  hkdf(driveKey, "name-iv", c->nameIV.data(), 32);
  hkdf(driveKey, "hash-enc", c->hash.data(), 32);
  uint8_t g[1024];
  hkdf(driveKey, "cdc-gear", g, sizeof g);
  for (int i = 0; i < 256; i++) {
    // Each entry is four bytes, high byte first, so 01 02 03 04 becomes 0x01020304 on any machine.
    c->gear[i] = (uint32_t{g[4 * i]} << 24) | (uint32_t{g[4 * i + 1]} << 16) |
                 (uint32_t{g[4 * i + 2]} << 8) | g[4 * i + 3];
  }
  OPENSSL_cleanse(g, sizeof g);
  // The templates take in their keys here, so contentIV and nameIV must be derived by now.
  c->contentMac = std::make_unique<MacTemplate>(c->contentIV);
  c->nameMac = std::make_unique<MacTemplate>(c->nameIV);
  return c;
}

// The content key is not in this list because gcm's destructor wipes it.
driveCrypt::~driveCrypt() {
  OPENSSL_cleanse(contentIV.data(), 32);
  OPENSSL_cleanse(name.data(), 32);
  OPENSSL_cleanse(nameIV.data(), 32);
  OPENSSL_cleanse(hash.data(), 32);
  OPENSSL_cleanse(gear.data(), sizeof gear);
}

// The layout is nonce (12), ciphertext, tag (16), so 5 bytes become 33. The nonce is the start of
// the plaintext's MAC: equal content seals to equal bytes, and different content gets a different
// nonce unless the shortened MACs collide. Empty content stays empty, as openContent() expects.
std::string driveCrypt::sealContent(std::string_view p) const {
  std::string out;
  if (p.empty()) return out;
  uint8_t mac[32];
  contentMac->mac(p, mac);
  out.reserve(12 + p.size() + 16);
  out.assign(reinterpret_cast<const char*>(mac), 12);
  content.seal(mac, kContentLabel, p, out);
  return out;
}

Result<std::string> driveCrypt::openContent(std::string_view s) const {
  if (s.empty()) return std::string();
  if (s.size() < 28) return contentAuthError();
  std::string out;
  if (!content.open(u8(s), kContentLabel, s.substr(12), out)) return contentAuthError();
  return out;
}

// Decryption spans several take() calls, so it needs a context of its own: the thread's shared one
// could be re-keyed between two parts. clearSize only sizes the buffer and is no limit.
contentOpener::contentOpener(const driveCrypt& c, size_t clearSize) : c_(c), clearSize_(clearSize) {
  ctx_ = EVP_CIPHER_CTX_new();
  if (!ctx_) cryptoFailure("cipher context");
}

contentOpener::~contentOpener() {
  OPENSSL_cleanse(clear_.data(), clear_.size());
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_));
}

void contentOpener::restart() {
  OPENSSL_cleanse(clear_.data(), clear_.size());
  clear_.clear();
  if (clear_.capacity() < clearSize_) clear_ = answerBuffers().take(clearSize_);
  seen_ = nonceLen_ = heldLen_ = 0;
  broken_ = false;
}

// Takes the sealed bytes at offset `at` and returns the text they complete, which may be none.
// Parts must follow each other without gap or overlap; a part at 0 starts over. The text is not
// yet authenticated, and the view lasts only until the next call, because clear_ may move as it
// grows.
std::string_view contentOpener::take(size_t at, std::string_view s) {
  if (at == 0) restart();
  if (broken_ || at != seen_) {
    broken_ = true;
    return {};
  }
  seen_ += s.size();
  auto* c = static_cast<EVP_CIPHER_CTX*>(ctx_);
  // The nonce itself may arrive split over parts; decryption can be set up only when all 12 bytes
  // are in.
  if (nonceLen_ < 12) {
    size_t k = std::min(12 - nonceLen_, s.size());
    std::memcpy(nonce_ + nonceLen_, s.data(), k);
    nonceLen_ += k;
    s.remove_prefix(k);
    if (nonceLen_ < 12) return {};
    int len = 0;
    if (EVP_DecryptInit_ex2(c, aesGcm(), c_.content.key.data(), nonce_, nullptr) != 1 ||
        EVP_DecryptUpdate(c, nullptr, &len, u8(kContentLabel), static_cast<int>(kContentLabel.size())) != 1) {
      cryptoFailure("AES-GCM init");
    }
  }
  // All but the last 16 bytes taken can be opened now: those may be the tag.
  if (heldLen_ + s.size() <= 16) {
    std::memcpy(held_ + heldLen_, s.data(), s.size());
    heldLen_ += s.size();
    return {};
  }
  // With 16 bytes held and 5 arriving, n is 5: five held bytes are opened, the other 11 stay and
  // the 5 new ones join them. With 100 arriving, all 16 held bytes and the first 84 new ones are
  // opened, and the last 16 are kept.
  const size_t n = heldLen_ + s.size() - 16;
  const size_t from = clear_.size();
  clear_.resize(from + n);
  uint8_t* out = u8(clear_) + from;
  const size_t fromHeld = std::min(heldLen_, n);
  update(c, held_, fromHeld, out);
  update(c, u8(s), n - fromHeld, out + fromHeld);
  // Built aside because the kept bytes move to the front of held_, where source and target can
  // overlap.
  uint8_t keep[16];
  const size_t keptHeld = heldLen_ - fromHeld;
  std::memcpy(keep, held_ + fromHeld, keptHeld);
  std::memcpy(keep + keptHeld, s.data() + (n - fromHeld), 16 - keptHeld);
  std::memcpy(held_, keep, 16);
  heldLen_ = 16;
  return std::string_view(clear_).substr(from);
}

// whole is the complete sealed text, including what take() has already seen; only the rest is
// decrypted, so with no earlier part it does all the work. The part already taken is checked by
// its length alone here, and the tag vouches for the bytes take() was given.
Result<std::string> contentOpener::finish(std::string_view whole) {
  if (whole.empty() && seen_ == 0) return std::string();
  if (whole.size() < 28 || broken_ || seen_ > whole.size()) return contentAuthError();
  if (seen_ < whole.size()) take(seen_, whole.substr(seen_));
  if (broken_ || heldLen_ != 16) return contentAuthError();
  auto* c = static_cast<EVP_CIPHER_CTX*>(ctx_);
  int len = 0;
  uint8_t none[16];
  if (EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, held_) != 1) cryptoFailure("AES-GCM tag");
  if (EVP_DecryptFinal_ex(c, none, &len) != 1) {
    // Wipes the text that failed the check; broken_ must be set after it, because restart() clears
    // the flag.
    restart();
    broken_ = true;
    return contentAuthError();
  }
  broken_ = true;  // finished: a later part starts over or is refused
  return std::move(clear_);
}

// Counter mode XORs the data with a key stream, so this one routine both encrypts and decrypts.
std::string driveCrypt::ctr(const uint8_t iv[16], std::string_view data) const {
  std::string out(data.size(), '\0');
  EVP_CIPHER_CTX* c = threadCipherCtx(kCtrCtx);
  if (EVP_EncryptInit_ex2(c, aesCtr(), name.data(), iv, nullptr) != 1) cryptoFailure("AES-CTR init");
  update(c, u8(data), data.size(), u8(out));
  return out;
}

// These have a meaning of their own in paths and stay readable. No encrypted name looks like them:
// 17 raw bytes, the fewest possible, already make 23 characters.
static bool passesThrough(std::string_view n) { return n.empty() || n == "." || n == ".."; }

std::string driveCrypt::encName(std::string_view n) const {
  if (passesThrough(n)) return std::string(n);
  uint8_t mac[32];
  nameMac->mac(n, mac);
  // The IV is the first 16 bytes of the name's MAC and travels in front: a 3-byte name gives 19
  // raw bytes and 26 characters. The same name thus encrypts alike each time, so it can be looked
  // up by its encrypted form.
  std::string raw(reinterpret_cast<const char*>(mac), 16);
  raw += ctr(mac, n);
  return b64urlEncode(raw);
}

Result<std::string> driveCrypt::decName(std::string_view s) const {
  if (passesThrough(s)) return std::string(s);
  auto raw = b64urlDecode(s);
  if (!raw.ok() || raw->size() <= 16) return nameError();
  const uint8_t* iv = u8(*raw);
  std::string n = ctr(iv, std::string_view(*raw).substr(16));
  uint8_t mac[32];
  nameMac->mac(n, mac);
  // The IV doubles as the check: a wrong key or an altered byte gives a name whose MAC no longer
  // matches it. The comparison takes the same time wherever the bytes differ.
  if (CRYPTO_memcmp(mac, iv, 16) != 0) return nameError();
  return n;
}

// Encrypts each component by itself and keeps the slashes, so the depth and a shared parent
// survive. "/a//b/" has the components "a", "", "b" and "", and the empty ones come out empty. A
// path without a leading slash is returned as it is.
std::string driveCrypt::encPath(std::string_view p) const {
  if (p.empty() || p == "/" || p.front() != '/') return std::string(p);
  std::string out;
  out.reserve(p.size() * 2 + 24);
  size_t start = 1;
  while (true) {
    size_t end = p.find('/', start);
    std::string_view comp = p.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    out += '/';
    out += encName(comp);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

Result<std::string> driveCrypt::decPath(std::string_view p) const {
  if (p.empty() || p == "/" || p.front() != '/') return std::string(p);
  std::string out;
  out.reserve(p.size());
  size_t start = 1;
  while (true) {
    size_t end = p.find('/', start);
    std::string_view comp = p.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    auto n = decName(comp);
    // One component that does not decrypt fails the whole path; no partial path is returned.
    if (!n.ok()) return n.err();
    out += '/';
    out += *n;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// Two-block AES-CBC with a zero IV over a 32-byte digest; anything else passes unchanged.
std::string driveCrypt::hashCbc(std::string_view h, bool encrypt) const {
  std::string raw;
  // The digest must be 64 hexadecimal digits, in either case; the result is in lower case.
  if (h.size() != 64 || !hexDecode(h, &raw)) return std::string(h);
  static const uint8_t zeroIV[16] = {};
  std::string out(32, '\0');
  EVP_CIPHER_CTX* c = threadCipherCtx(kCbcCtx);
  // With padding on, encryption would add a 16-byte block and the 32-byte digest would no longer
  // map to 32 bytes.
  if (EVP_CipherInit_ex2(c, aesCbc(), hash.data(), zeroIV, encrypt ? 1 : 0, nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(c, 0) != 1) {
    cryptoFailure("AES-CBC init");
  }
  update(c, u8(raw), 32, u8(out));
  return hexEncode(out);
}

std::string driveCrypt::encHash(std::string_view h) const { return hashCbc(h, true); }
std::string driveCrypt::decHash(std::string_view h) const { return hashCbc(h, false); }

// Only what follows the last slash is encrypted, and the prefix stays: "a/b/" plus a digest keeps
// "a/b/". Without a slash the whole key is taken as the digest, and a tail that is no digest
// passes unchanged.
std::string driveCrypt::encChunkKey(std::string_view k) const {
  size_t slash = k.rfind('/');
  size_t cut = slash == std::string_view::npos ? 0 : slash + 1;
  return std::string(k.substr(0, cut)) + encHash(k.substr(cut));
}

std::string driveCrypt::decChunkKey(std::string_view k) const {
  size_t slash = k.rfind('/');
  size_t cut = slash == std::string_view::npos ? 0 : slash + 1;
  return std::string(k.substr(0, cut)) + decHash(k.substr(cut));
}

std::string driveCrypt::sealLink(std::string_view t) const { return b64urlEncode(sealContent(t)); }

Result<std::string> driveCrypt::openLink(std::string_view b) const {
  auto raw = b64urlDecode(b);
  // Bad Base64 gets the same error as a failed tag, so callers have one case to handle.
  if (!raw.ok()) return contentAuthError();
  return openContent(*raw);
}

}  // namespace lv
