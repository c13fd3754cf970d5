// A directory listing as the directory cache keeps it: last path component -> shared entry.
// An entry inside a listing is replaced, never modified in place.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "drive/meta.h"

namespace lv {

// Lookups by std::string_view need no temporary string.
struct strHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <class V>
using pathMap = std::unordered_map<std::string, V, strHash, std::equal_to<>>;

using Listing = pathMap<MetaPtr>;
// A snapshot handed out by the cache; it never changes after it is handed out.
using ListingPtr = std::shared_ptr<const Listing>;

// The answer about one path: the entry, or an error number; `found` says whether the source
// that answered knew the path at all (used by the journal's and the last-known views).
struct entryAns {
  MetaPtr m;
  int err = 0;
  bool found = false;
};

// A listing or an error number.
struct listAns {
  ListingPtr entries;
  int err = 0;
};

}  // namespace lv
