// The change feed's side of an encrypted drive (metadata's feedCrypt): events are decrypted with
// the cipher in use, and a "rekey" event starts a reload of the drive key in its own task so the
// feed keeps reading meanwhile. Lives as long as the FS that holds it; the API must outlive it.
#pragma once

#include <functional>

#include "drive/api.h"
#include "metadata/seams.h"

namespace lv {

class e2eeFeed final : public feedCrypt {
 public:
  // rekeyed runs in the reload's task once a new key is in use: events sealed under it that
  // arrived before could not be read and were dropped, so what they changed is unknown.
  e2eeFeed(API& api, std::function<void()> rekeyed) : api_(api), rekeyed_(std::move(rekeyed)) {}
  void rekey() override;
  bool decEvent(event& ev) override;

 private:
  API& api_;
  const std::function<void()> rekeyed_;
};

}  // namespace lv
