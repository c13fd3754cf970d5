// A page of drive records read straight from its JSON text, with no document in between: a tree
// page carries ten thousand entries, and building a document of them costs more than the page's
// whole walk. The results are those of parseWire and decodeMeta: members absent or null keep
// their zero value, unknown members are skipped, and text that is no JSON, nests deeper than
// kJsonDepthMax, or has a member of the wrong type fails the page. So does anything after the
// page's value, a NUL too (where the document reader stops reading).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "drive/meta.h"

namespace lv {

struct metaPage {
  // The page's "next" member as JSON text (its cursor), empty when it is absent or null.
  std::string_view next;
};

// Reads {"entries": [Meta...], ...}. each sees every entry in order, with its "data" member
// still as the page carries it (Base64 text) and m.Data empty; an error it returns ends the
// scan with that error. A page whose "entries" is neither an array nor null, whose "next" is
// neither an array nor null, or that names either twice, fails.
Result<metaPage> scanMetaPage(std::string_view text,
                              const std::function<Error(Meta& m, std::string& data)>& each);

}  // namespace lv
