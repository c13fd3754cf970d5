// Stand-ins for ordering and admission: records are kept in sequence order and counted, and
// nothing is sent. Replaced by the ordering, barrier and admission code.
#include "journal/journal.h"
#include "metadata/fs.h"

namespace lv {

void Journal::insert(const jrecPtr& r) {
  size_t i = order.size();
  while (i > head && order[i - 1]->Seq > r->Seq) i--;
  order.insert(order.begin() + static_cast<std::ptrdiff_t>(i), r);
  count++;
  if (r->is(op::kWrite)) {
    bytes += r->Size;
    if (r->Mem) memB += static_cast<int64_t>(r->mem.size());
  }
  cond.notify_all();
}

void Journal::finishLocked(const jrecPtr& r, int st) {
  if (r->state == kFinished || r->state == kDropped) return;
  r->state = st;
  count--;
  if (r->is(op::kWrite)) {
    bytes -= r->Size;
    if (r->Mem) memB -= static_cast<int64_t>(r->mem.size());
  }
  if (r->done) r->done->close();
  r->meta.reset();  // the entry points back at the record (Meta::pr): break the cycle
  while (head < order.size() && order[head]->state >= kFinished) order[head++].reset();
  cond.notify_all();
}

void Journal::run() {
  std::unique_lock<std::mutex> g(mu);
  cond.wait(g, [&] { return stopping.load(); });
}

}  // namespace lv
