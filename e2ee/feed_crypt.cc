#include "e2ee/feed_crypt.h"

#include <thread>

#include "e2ee/api_keys.h"
#include "e2ee/e2ee_api.h"

namespace lv {

void e2eeFeed::rekey() {
  std::shared_ptr<const driveCrypt> old = api_.crypt.load();
  if (!old) return;
  // reloadE2EE logs its outcome; a failure leaves the old key, and the next request refused
  // with "EE2EEKEY" tries again.
  std::thread([this, old] {
    (void)reloadE2EE(api_, old);
    if (api_.crypt.load() != old && rekeyed_) rekeyed_();
  }).detach();
}

bool e2eeFeed::decEvent(event& ev) {
  std::shared_ptr<const driveCrypt> c = api_.crypt.load();
  if (!c) return true;
  return e2ee::decEvent(*c, ev);
}

}  // namespace lv
