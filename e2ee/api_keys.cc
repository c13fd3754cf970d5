/*
 * Connects an API object to the end-to-end encryption code. hostOf() wraps the API's HTTP fetch,
 * chunk prefix, cipher slot and reload state in an e2eeHost, which loadE2EE() and reloadE2EE()
 * pass on. The request frame comes back through e2eeOps, whose methods forward to e2eeRequest()
 * and reloadE2EE().
 */
#include "e2ee/api_keys.h"

#include "e2ee/e2ee_api.h"
#include "e2ee/load.h"

namespace lv {
namespace {

// The callbacks and pointers refer to api itself, so the host must not outlive it.
e2eeHost hostOf(API& api) {
  e2eeHost h;
  h.fetch = [&api](const std::string& fp) -> Result<e2eeAnswer> {
    HttpRequest req;
    req.url = api.base + "/api/e2ee?fp=" + fp + "&" + api.driveQuery();
    setAuth(req.headers, api.key);
    auto r = api.hc->send(req);
    // Only a failed send is an error here; an answer of any HTTP status goes back for the caller
    // to judge.
    if (!r) return r.err();
    return e2eeAnswer{r->status, std::move(r->body)};
  };
  h.chunkPrefix = [&api] { return api.chunkPrefix(); };
  h.current = [&api] { return api.crypt.load(); };
  h.publish = [&api](std::shared_ptr<const driveCrypt> c) { api.crypt.store(std::move(c)); };
  h.keyFile = &api.keyFile;
  h.reload = &api.reload;
  return h;
}

class e2eeOps final : public cryptOps {
 public:
  int64_t epoch(const driveCrypt& c) const override { return c.epoch; }
  Result<TranslatedRequest> request(const driveCrypt& c, const std::function<std::string()>& chunkPrefix,
                                    std::string_view method, std::string_view op, const Query& q,
                                    std::optional<std::string_view> body) const override {
    return e2eeRequest(c, chunkPrefix, method, op, q, body);
  }
  Error reload(API& api, const std::shared_ptr<const driveCrypt>& old) const override {
    return reloadE2EE(api, old);
  }
};

const e2eeOps kOps;

}  // namespace

Error loadE2EE(API& api, const std::optional<std::string>& keyFile, bool* keylessEncrypted) {
  api.e2ee = &kOps;  // before any cipher is published, as the frame requires
  e2eeHost h = hostOf(api);
  h.keylessEncrypted = keylessEncrypted;
  return loadE2EE(h, keyFile);
}

Error reloadE2EE(API& api, const std::shared_ptr<const driveCrypt>& old) {
  return reloadE2EE(hostOf(api), old);
}

}  // namespace lv
