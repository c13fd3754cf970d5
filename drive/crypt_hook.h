// The seam between the request frame and end-to-end encryption. The frame knows the cipher state
// only as an opaque driveCrypt held in API::crypt; the encryption code supplies the operations on
// it through one cryptOps object, set in API::e2ee before the cipher is first published.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "drive/http_client.h"
#include "drive/query.h"

namespace lv {

class API;
struct driveCrypt;  // the cipher state of an encrypted drive; immutable once published

// Runs on a status-200 answer; may rewrite the body and the headers in place.
using AnswerTranslator = std::function<Error(std::string& body, HttpHeaders& headers)>;

// Takes a 200 answer's body as it arrives (see HttpRequest::onBody) and hands what it has opened
// of it so far to clear, unauthenticated: answer still has the last word on the whole body.
// expect: the clear size the caller expects, 0 when unknown.
using AnswerStream = std::function<void(size_t at, std::string_view bytes, size_t expect,
                                        const BodyWatch& clear)>;

struct TranslatedRequest {
  Query query;
  std::optional<std::string> body;  // absent when the request has none
  AnswerTranslator answer;          // may be empty: the answer goes through as it came
  AnswerStream stream;              // may be empty: nothing is opened before the body is whole
};

class cryptOps {
 public:
  virtual ~cryptOps() = default;
  // The drive key's epoch, sent in "x-e2ee".
  virtual int64_t epoch(const driveCrypt& c) const = 0;
  // Rewrites one request for the drive; must not change the caller's query or body.
  virtual Result<TranslatedRequest> request(const driveCrypt& c,
                                            const std::function<std::string()>& chunkPrefix,
                                            std::string_view method, std::string_view op,
                                            const Query& q,
                                            std::optional<std::string_view> body) const = 0;
  // Loads the drive key again after the drive refused old's epoch; success means API::crypt now
  // holds a newer cipher (or another request already replaced old).
  virtual Error reload(API& api, const std::shared_ptr<const driveCrypt>& old) const = 0;
};

}  // namespace lv
