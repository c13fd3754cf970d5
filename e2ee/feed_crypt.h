// The change feed's side of an encrypted drive (metadata's feedCrypt): events are decrypted with
// the cipher in use, and a "rekey" event starts a reload of the drive key in its own task so the
// feed keeps reading meanwhile. Lives as long as the FS that holds it; the API must outlive it.
#pragma once

#include "drive/api.h"
#include "metadata/seams.h"

namespace lv {

class e2eeFeed final : public feedCrypt {
 public:
  explicit e2eeFeed(API& api) : api_(api) {}
  void rekey() override;
  bool decEvent(event& ev) override;

 private:
  API& api_;
};

}  // namespace lv
