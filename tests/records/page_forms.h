// A page of drive records as the page reader reads it and as a whole document reads it, in one
// comparable form: a line per entry and the cursor last, or "error" when the page fails.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "drive/json_in.h"
#include "drive/meta.h"
#include "drive/meta_scan.h"

namespace lv::testing_pages {

using nlohmann::json;

// What a page reads as, in one comparable line per entry and the cursor last; "error" when it
// fails.
inline std::string viaScan(const std::string& text) {
  std::string out;
  auto page = scanMetaPage(text, [&](Meta& m, std::string& data) -> Error {
    if (!m.Data.empty()) return Error::msg("data decoded");
    json j = encodeMeta(m);
    j["data"] = data;
    out += j.dump() + "\n";
    return {};
  });
  if (!page) return "error";
  return out + "next " + std::string(page->next.empty() ? "null" : json::parse(page->next).dump());
}

// The same through a whole document and decodeMeta, as pages were read before.
inline std::string viaDocument(const std::string& text) {
  json j = parseWire(text);
  if (j.is_discarded() || !j.is_object()) return "error";
  auto ents = j.find("entries");
  auto nx = j.find("next");
  if (ents != j.end() && !ents->is_null() && !ents->is_array()) return "error";
  if (nx != j.end() && !nx->is_null() && !nx->is_array()) return "error";
  std::string out;
  if (ents != j.end() && ents->is_array()) {
    for (auto& e : *ents) {
      std::string data;
      if (e.is_object()) {
        if (auto d = e.find("data"); d != e.end() && d->is_string()) {
          data = d->get<std::string>();
          e.erase(d);
        }
      }
      auto m = decodeMeta(e);
      if (!m) return "error";
      json k = encodeMeta(*m);
      k["data"] = data;
      out += k.dump() + "\n";
    }
  }
  return out + "next " + std::string(nx == j.end() || nx->is_null() ? "null" : nx->dump());
}

}  // namespace lv::testing_pages
