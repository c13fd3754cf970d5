#include "tests/journal/log_fuzz_entry.h"

#include <cstdlib>
#include <string_view>

#include "journal/frame.h"
#include "journal/journal.h"
#include "tests/journal/sim_files.h"

namespace lv::fuzz {

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

void feedSegment(std::string_view seg) {
  parsedLog pl = parseLog(seg);
  for (auto& r : pl.recs) {
    auto f = encodeRec(r);
    if (!f) {
      // Only a rename's snapshot can come back longer than it was read (its zero keys).
      require(r.Src.has_value());
      continue;
    }
    parsedLog again = parseLog(*f);
    require(again.recs.size() == 1 && again.skipped == 0);
    require(*recJSON(again.recs[0]) == *recJSON(r));
    require(again.recs[0].mem == (r.Mem ? r.mem : std::string()));
  }
  require(pl.skipped >= 0 && pl.skipped <= static_cast<int64_t>(seg.size()));

  test::simFiles sim;
  sim.mkdirAll("/c/journal/d", 0700);
  sim.put("/c/journal/log-1", std::string(seg));
  // Data files for some saves, with the content the first bytes of the input happen to give.
  for (auto& r : pl.recs) {
    if (r.is(op::kWrite) && !r.Mem && r.Seq > 0 && r.Size >= 0 && r.Size < 4096) {
      sim.put("/c/journal/d/" + std::to_string(r.Seq),
              std::string(seg.substr(0, static_cast<size_t>(r.Size))));
    }
  }
  journalOptions o;
  o.files = &sim;
  o.send = false;
  Journal j(nullptr, "/c", o);
  require(!j.replay());
  std::lock_guard<std::mutex> g(j.mu);
  require(j.nextSeqLocked() > 0);  // the counter goes on from what the log held
}

void putU32(std::string& s, uint32_t v) {
  for (int sh = 24; sh >= 0; sh -= 8) s += static_cast<char>(v >> sh);
}

// Each line of the input as the JSON of one well-formed frame, so that arbitrary JSON gets past
// the checksum; a line "M<json>\t<bytes>" carries inline content after its JSON.
std::string framedLines(std::string_view in) {
  std::string seg;
  while (!in.empty()) {
    size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    std::string_view js = line, mem;
    if (!line.empty() && line[0] == 'M') {
      size_t tab = line.find('\t');
      js = line.substr(1, tab == std::string_view::npos ? std::string_view::npos : tab - 1);
      if (tab != std::string_view::npos) mem = line.substr(tab + 1);
    }
    std::string body;
    putU32(body, static_cast<uint32_t>(js.size()));
    body.append(js);
    body.append(mem);
    putU32(seg, static_cast<uint32_t>(body.size()));
    putU32(seg, crc32of(body));
    seg += body;
  }
  return seg;
}

}  // namespace

void feedLog(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  feedSegment(in);
  feedSegment(framedLines(in));
}

}  // namespace lv::fuzz
