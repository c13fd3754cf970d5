// Translation of requests and answers on an encrypted drive: the request frame hands each
// request here and runs the returned answer translator on each successful answer, so that every
// layer above the frame sees clear paths, hashes, chunk keys, sizes and contents. Pure
// transformations on their arguments and one immutable driveCrypt; any thread may call them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "drive/crypt_hook.h"
#include "drive/query.h"
#include "e2ee/drive_crypt.h"
#include "metadata/event.h"

namespace lv {

// Never changes the caller's query or body.
Result<TranslatedRequest> e2eeRequest(const driveCrypt& c, const std::function<std::string()>& chunkPrefix,
                                      std::string_view method, std::string_view op, const Query& q,
                                      std::optional<std::string_view> body);

namespace e2ee {

// Sealed contents are this much longer than their clear form (nonce and tag).
inline constexpr int64_t kSealOverhead = 28;

// The cause an entry carries when its path does not decrypt; lists leave such entries out.
bool otherKey(const Error& e);

// The default answer translator: JSON bodies walked, anything else unchanged.
Result<std::string> response(const driveCrypt& c, const std::string& body);
Result<nlohmann::json> walkAny(const driveCrypt& c, nlohmann::json v);
Error walk(const driveCrypt& c, nlohmann::json& o);
Error entry(const driveCrypt& c, nlohmann::json& o);
void encChunks(const driveCrypt& c, nlohmann::json& f);
Result<std::string> batchBody(const driveCrypt& c, std::string_view body);
int64_t toInt(const nlohmann::json& v);

// Clear paths in place; false drops the event.
bool decEvent(const driveCrypt& c, event& e);

}  // namespace e2ee
}  // namespace lv
