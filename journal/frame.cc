#include "journal/frame.h"

#include <cerrno>
#include <optional>
#include <unordered_map>
#include <vector>

#include <zlib.h>

namespace lv {

namespace {

void putU32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v >> 24);
  p[1] = static_cast<char>(v >> 16);
  p[2] = static_cast<char>(v >> 8);
  p[3] = static_cast<char>(v);
}

uint32_t getU32(const char* p) {
  auto b = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(p[i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

}  // namespace

uint32_t crc32of(std::string_view b) {
  uLong c = crc32(0L, Z_NULL, 0);
  // zlib takes a uInt length; segments are read whole, so feed it in slices.
  while (!b.empty()) {
    size_t n = std::min<size_t>(b.size(), 1u << 30);
    c = crc32(c, reinterpret_cast<const Bytef*>(b.data()), static_cast<uInt>(n));
    b.remove_prefix(n);
  }
  return static_cast<uint32_t>(c);
}

Result<std::string> encodeRec(const jrec& r) {
  auto js = recJSON(r);
  if (!js) return js.err();
  size_t m = r.Mem ? r.mem.size() : 0;
  size_t l = 4 + js->size() + m;
  if (l > kFrameMax) {
    return Error::withErrno(EFBIG, "journal record " + std::to_string(r.Seq) + " is " +
                                       std::to_string(l) + " bytes, more than a log frame holds");
  }
  std::string f(8 + l, '\0');
  putU32(f.data(), static_cast<uint32_t>(l));
  putU32(f.data() + 8, static_cast<uint32_t>(js->size()));
  f.replace(12, js->size(), *js);
  if (m) f.replace(12 + js->size(), m, r.mem);
  putU32(f.data() + 4, crc32of(std::string_view(f).substr(8)));
  return f;
}

namespace {

// The frame checks of one segment, remembered: a damaged region makes the scan look at the same
// positions more than once.
struct scanner {
  std::string_view seg;
  std::unordered_map<size_t, size_t> good;  // position -> length of the good frame there (0: none)
  std::unordered_map<size_t, size_t> ends;  // position -> end of the run of good frames from it

  // Length of the good frame at i, 0 when there is none.
  size_t frameAt(size_t i, jrec* out = nullptr) {
    const size_t n = seg.size();
    if (n - i < 12) return 0;
    const uint32_t l = getU32(seg.data() + i);
    if (l < 4 || l > kFrameMax || l > n - i - 8) return 0;  // cheap: not worth remembering
    if (!out) {
      if (auto it = good.find(i); it != good.end()) return it->second;
    }
    size_t len = 0;
    {
      if (getU32(seg.data() + i + 4) == crc32of(seg.substr(i + 8, l))) {
        uint32_t jl = getU32(seg.data() + i + 8);
        if (jl <= l - 4) {
          auto rec = parseRec(seg.substr(i + 12, jl));
          if (rec) {
            len = 8 + static_cast<size_t>(l);
            if (out) {
              if (rec->Mem) rec->mem.assign(seg.substr(i + 12 + jl, l - 4 - jl));
              *out = std::move(*rec);
            }
          }
        }
      }
    }
    good[i] = len;
    return len;
  }

  // Where the frame at i ends by its own header, when the header says: by its JSON when that
  // still reads as a record (the length of its inline content is its size), else by L.
  std::optional<size_t> extentOf(size_t i) {
    const size_t n = seg.size();
    if (n - i < 8) return std::nullopt;
    if (n - i >= 12) {
      uint32_t jl = getU32(seg.data() + i + 8);
      if (jl >= 2 && jl <= kFrameMax && jl <= n - i - 12 && seg[i + 12] == '{') {
        auto rec = parseRec(seg.substr(i + 12, jl));
        if (rec && rec->Size >= 0 && (!rec->Mem || rec->Size <= int64_t(kFrameMax))) {
          return i + 12 + jl + static_cast<size_t>(rec->Mem ? rec->Size : 0);
        }
      }
    }
    uint32_t l = getU32(seg.data() + i);
    if (l < 4 || l > kFrameMax) return std::nullopt;
    return i + 8 + static_cast<size_t>(l);
  }

  // End of the run of good frames that starts at i.
  size_t runEnd(size_t i) {
    std::vector<size_t> path;
    size_t p = i;
    for (;;) {
      if (auto it = ends.find(p); it != ends.end()) {
        p = it->second;
        break;
      }
      size_t len = p < seg.size() ? frameAt(p) : 0;
      if (len == 0) break;
      path.push_back(p);
      p += len;
    }
    for (size_t q : path) ends[q] = p;
    return p;
  }

  // Whether the run of good frames from p passes a frame boundary at e.
  bool runMeets(size_t p, size_t e) {
    while (p < e) {
      size_t len = frameAt(p);
      if (len == 0) return false;
      p += len;
    }
    return p == e;
  }
};

}  // namespace

parsedLog parseLog(std::string_view seg) {
  parsedLog out;
  scanner sc{seg, {}, {}};
  size_t i = 0;
  const size_t n = seg.size();
  // i is where a frame should begin (the start, or the end of a frame): only there does a
  // header mean anything. Inside a damaged region a length is just bytes.
  bool edge = true;
  auto skip = [&](size_t to, bool toEdge) {
    out.skipped += static_cast<int64_t>(to - i);
    i = to;
    edge = toEdge;
  };
  size_t good = 0;  // end of the last good frame
  while (i < n) {
    if (n - i < 8) {
      skip(n, false);
      break;
    }
    jrec rec;
    if (size_t len = sc.frameAt(i, &rec)) {
      out.recs.push_back(std::move(rec));
      i += len;
      good = i;
      edge = true;
      continue;
    }
    // A bad frame. Its inline content may hold anything, frames too: those must never be read
    // as records. When its header still says where it ends, and a good frame (or the end of
    // the segment) is there, the whole frame goes.
    std::optional<size_t> e = edge ? sc.extentOf(i) : std::nullopt;
    if (!e || *e <= i + 8) {
      skip(i + 1, false);  // no length to trust: resynchronise byte by byte
      continue;
    }
    if (*e == n || (*e < n && sc.frameAt(*e))) {
      skip(*e, true);
      continue;
    }
    // Not confirmed: the frame was torn (a failed write, later appends after it), or its length
    // is damaged. Good frames inside its extent are real when their run goes on to the end of
    // the segment or to a torn last frame without meeting the extent's end; a run that meets
    // the extent's end exactly is content of this frame.
    const size_t lim = std::min(*e, n);
    size_t p = i + 1;
    bool real = false;
    while (!real) {
      while (p < lim && n - p >= 12 && sc.frameAt(p) == 0) p++;
      if (p >= lim || n - p < 12) break;
      const size_t end = sc.runEnd(p);
      const bool toEnd = end == n || (n - end >= 8 && [&] {
                           auto te = sc.extentOf(end);
                           return te && *te > n;
                         }());
      real = toEnd && !(*e < n && sc.runMeets(p, *e));
      if (!real) p = end;
    }
    skip(real ? p : lim, real);
  }
  // A cut write leaves the start of a frame: a header whose length runs past the end.
  const size_t rest = n - good;
  if (rest > 0 && (rest < 8 || [&] {
        auto e = sc.extentOf(good);
        return e && *e > n;
      }())) {
    out.tail = static_cast<int64_t>(rest);
  }
  return out;
}

}  // namespace lv
