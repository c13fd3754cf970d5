#include "e2ee/e2ee_api.h"

namespace lv {

// The translation itself comes with its own change; until then an encrypted drive refuses to
// send anything rather than leak clear names and contents.
Result<TranslatedRequest> e2eeRequest(const driveCrypt&, const std::function<std::string()>&, std::string_view,
                                      std::string_view, const Query&, std::optional<std::string_view>) {
  return Error::msg("e2ee: request translation is not available in this build");
}

}  // namespace lv
