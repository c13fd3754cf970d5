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

}  // namespace

void feedLog(const uint8_t* data, size_t size) {
  std::string_view seg(reinterpret_cast<const char*>(data), size);
  parsedLog pl = parseLog(seg);
  int64_t used = 0;
  for (auto& r : pl.recs) {
    auto f = encodeRec(r);
    if (!f) continue;  // a record of the reader's limit plus re-escaping can outgrow it
    used += static_cast<int64_t>(f->size());
    parsedLog again = parseLog(*f);
    require(again.recs.size() == 1 && again.skipped == 0);
    require(*recJSON(again.recs[0]) == *recJSON(r));
    require(again.recs[0].mem == (r.Mem ? r.mem : std::string()));
  }
  require(pl.skipped >= 0 && pl.skipped <= static_cast<int64_t>(size));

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
}

}  // namespace lv::fuzz
