#include "tests/answers_fuzz/answers_entry.h"

#include <string_view>

#include "drive/api_err.h"
#include "drive/batcher.h"
#include "drive/meta.h"
#include "e2ee/e2ee_api.h"
#include "metadata/event.h"
#include "tests/records/page_forms.h"

namespace lv::fuzz {
namespace {

const driveCrypt& cipher() {
  static const std::shared_ptr<driveCrypt> c = *newDriveCrypt(std::vector<uint8_t>(32, 0x5a));
  return *c;
}

}  // namespace

void feedDriveAnswer(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto m = parseMeta(in); m.ok()) {
    // A decoded entry must survive its own encoding.
    auto again = decodeMeta(encodeMeta(*m));
    if (!again.ok() || again->Path != m->Path || again->Chunks != m->Chunks || again->Data != m->Data) {
      __builtin_trap();
    }
  }
  // A page read straight from its text reads as its document does; a page naming its entries
  // or cursor twice, or with a NUL, is refused by the first only.
  if (in.find('\0') == std::string_view::npos) {
    std::string text(in);
    std::string scanned = testing_pages::viaScan(text);
    if (scanned != testing_pages::viaDocument(text) &&
        !(scanned == "error" && text.find("\"entries\"") != text.rfind("\"entries\"")) &&
        !(scanned == "error" && text.find("\"next\"") != text.rfind("\"next\""))) {
      __builtin_trap();
    }
  }
  // The first byte picks how many results the batch answer must hold.
  size_t items = size ? static_cast<uint8_t>(in[0]) % 8 : 0;
  (void)decodeBatchAnswer(in, items);
  (void)parseErrorAnswer(in);
  (void)decodeFeedMessage(in);
  // On an encrypted drive the translation reads every answer before the decoders do.
  (void)e2ee::response(cipher(), std::string(in));
}

}  // namespace lv::fuzz
