// driveCrypt: everything derived from one drive key, and the deterministic transformations an
// encrypted drive applies to contents, names, paths, content hashes, chunk keys and link
// targets. Immutable once built (epoch is set before it is shared), so any number of requests
// may use one concurrently; a re-key builds a new one. Holds secrets and wipes them on destruction.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace lv::e2ee {

// Additional data of every sealed content and link target; the same on every device of a drive.
inline constexpr std::string_view kContentLabel = "larkvault e2ee content v1";
static_assert(kContentLabel.size() == 25);

// HMAC-SHA256.
std::array<uint8_t, 32> hmac256(std::span<const uint8_t> key, std::string_view data);
// SHA-256 as 64 lowercase hexadecimal digits.
std::string sha256hex(std::string_view data);

// AES-256-GCM with the standard 12-byte nonce and 16-byte tag appended to the ciphertext.
struct gcm {
  std::array<uint8_t, 32> key{};
  ~gcm();
  // out receives ciphertext || tag.
  void seal(const uint8_t nonce[12], std::string_view aad, std::string_view plain, std::string& out) const;
  // false when authentication fails; out then holds nothing useful.
  bool open(const uint8_t nonce[12], std::string_view aad, std::string_view sealed, std::string& out) const;
};

}  // namespace lv::e2ee

namespace lv {

struct driveCrypt {
 public:
  static Result<std::shared_ptr<driveCrypt>> create(std::span<const uint8_t> driveKey);

  driveCrypt(const driveCrypt&) = delete;
  driveCrypt& operator=(const driveCrypt&) = delete;
  ~driveCrypt();

  std::string sealContent(std::string_view plain) const;
  Result<std::string> openContent(std::string_view sealed) const;

  // data XOR the AES-256-CTR stream of the name key, counter block starting at iv.
  std::string ctr(const uint8_t iv[16], std::string_view data) const;

  std::string encName(std::string_view name) const;
  Result<std::string> decName(std::string_view enc) const;
  std::string encPath(std::string_view path) const;
  Result<std::string> decPath(std::string_view enc) const;

  std::string encHash(std::string_view hexDigest) const;
  std::string decHash(std::string_view enc) const;
  std::string encChunkKey(std::string_view key) const;
  std::string decChunkKey(std::string_view enc) const;

  std::string sealLink(std::string_view target) const;
  Result<std::string> openLink(std::string_view sealed) const;

  // Keyed gear table for content-defined chunking on this drive.
  const std::array<uint32_t, 256>& gearTable() const { return gear; }

  int64_t epoch = 0;  // number of the drive key; set once before the cipher is shared

 private:
  friend class contentOpener;
  driveCrypt() = default;
  struct MacTemplate;

  e2ee::gcm content;
  std::array<uint8_t, 32> contentIV{};
  std::array<uint8_t, 32> name{};
  std::array<uint8_t, 32> nameIV{};
  std::array<uint8_t, 32> hash{};
  std::array<uint32_t, 256> gear{};
  std::unique_ptr<MacTemplate> contentMac, nameMac;  // keyed HMAC states, copied per use

  std::string hashCbc(std::string_view hexDigest, bool encrypt) const;
};

// openContent of a sealed content that arrives in parts, so that opening it runs alongside the
// transfer. What each part opens is known at once but proves nothing: only finish checks the
// tag. One thread at a time; the cipher must outlive it.
class contentOpener {
 public:
  // clearSize: the clear size expected, 0 when unknown; only room is made for it.
  contentOpener(const driveCrypt& c, size_t clearSize);
  ~contentOpener();
  contentOpener(const contentOpener&) = delete;
  contentOpener& operator=(const contentOpener&) = delete;

  // The sealed bytes from offset at on; at 0 starts over. Returns the clear bytes they opened,
  // valid until the next call, unauthenticated.
  std::string_view take(size_t at, std::string_view sealed);
  // Clear bytes opened so far since the start.
  size_t opened() const { return clear_.size(); }
  // whole: the sealed content, of which every part taken was the start. Opens the rest and
  // checks the tag over all of it; the clear content, or the error of openContent.
  Result<std::string> finish(std::string_view whole);

 private:
  void restart();

  const driveCrypt& c_;
  void* ctx_ = nullptr;  // EVP_CIPHER_CTX
  size_t clearSize_;
  size_t seen_ = 0;       // sealed bytes taken
  bool broken_ = false;   // a part came out of order: nothing it opens can be finished
  uint8_t nonce_[12] = {};
  size_t nonceLen_ = 0;
  uint8_t held_[16] = {};  // the last sealed bytes taken, which may be the tag
  size_t heldLen_ = 0;
  std::string clear_;
};

// The drive key must be 32 bytes, else "e2ee: drive key must be 32 bytes".
inline Result<std::shared_ptr<driveCrypt>> newDriveCrypt(std::span<const uint8_t> driveKey) {
  return driveCrypt::create(driveKey);
}

}  // namespace lv
