// Checks content fetched from the drive against the hash that names it, before it is cached or
// handed to a reader: a piece is named by the SHA-256 of its bytes (the end of its key), an inline
// content by its Hash. A damaged answer must never become a cache entry, which would be trusted
// for good.
//
// The check works on clear bytes and clear hashes. On an encrypted drive the request frame's
// answer translator (drive/crypt_hook.h) has already opened the content and the keys and hashes
// in Meta are the clear ones, so the same check applies there unchanged.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/sha256.h"

namespace lv {

// 64 lowercase hexadecimal digits, the form of a SHA-256 the drive names content by.
bool isSha256Hex(std::string_view s);

// Fails with "content of %s does not match its hash" (what, the expected hash) when want is a
// SHA-256 and data's differs; a want of another form names nothing checkable and passes.
Error checkHash(std::string_view what, std::string_view want, std::string_view data);

// The SHA-256 check of a content that passes by in slices: update with each slice in order,
// then check. With a want that is no SHA-256 it does nothing and passes.
class hashCheck {
 public:
  explicit hashCheck(std::string_view want);
  hashCheck(const hashCheck&) = delete;
  hashCheck& operator=(const hashCheck&) = delete;
  void update(std::string_view slice);
  // As checkHash, for the slices seen.
  Error check(std::string_view what);

 private:
  std::string want_;
  std::optional<sha256Stream> h_;  // empty when nothing is checked
};

// hashCheck over a body shown while it arrives (as API::callOn's watch shows it). When what it
// saw is not the whole body once, in order, the check reads the body itself instead.
class bodyHash {
 public:
  // apart: the hashing runs on a thread of its own, alongside the caller's work; worth it for
  // large bodies only.
  bodyHash(std::string_view want, bool apart);
  ~bodyHash();
  bodyHash(const bodyHash&) = delete;
  bodyHash& operator=(const bodyHash&) = delete;
  void take(size_t at, std::string_view bytes);
  // As checkHash of body.
  Error check(std::string_view what, std::string_view body);

  struct worker;  // internal

 private:
  static std::unique_ptr<worker> takeWorker();
  static void giveWorker(std::unique_ptr<worker> w);

  std::string want_;
  hashCheck h_;                 // used when there is no worker
  std::unique_ptr<worker> w_;   // null: hashed on the caller's thread
  size_t next_ = 0;             // bytes seen
  bool gap_ = false;            // seen out of order, or twice: the check reads the body
};

// The hash a cache name promises for its content: the hex part of a "c_" or "i_" name; empty for
// block names, which cover only part of a piece.
std::string_view promisedHash(std::string_view cacheName);

}  // namespace lv
