// Translation of requests and answers on an encrypted drive: the request frame hands each
// request here and runs the returned answer translator on each successful answer.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "drive/crypt_hook.h"
#include "drive/query.h"
#include "e2ee/drive_crypt.h"

namespace lv {

// Never changes the caller's query or body.
Result<TranslatedRequest> e2eeRequest(const driveCrypt& c, const std::function<std::string()>& chunkPrefix,
                                      std::string_view method, std::string_view op, const Query& q,
                                      std::optional<std::string_view> body);

}  // namespace lv
