#include "journal/frame.h"

#include <cerrno>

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

parsedLog parseLog(std::string_view seg) {
  parsedLog out;
  size_t i = 0;
  const size_t n = seg.size();
  while (i < n) {
    if (n - i < 8) {
      out.skipped += static_cast<int64_t>(n - i);
      break;
    }
    uint32_t l = getU32(seg.data() + i);
    bool good = l >= 4 && l <= kFrameMax && l <= n - i - 8;
    if (good) good = getU32(seg.data() + i + 4) == crc32of(seg.substr(i + 8, l));
    uint32_t jl = good ? getU32(seg.data() + i + 8) : 0;
    if (good) good = jl <= l - 4;
    if (good) {
      auto rec = parseRec(seg.substr(i + 12, jl));
      if (rec) {
        if (rec->Mem) rec->mem.assign(seg.substr(i + 12 + jl, l - 4 - jl));
        out.recs.push_back(std::move(*rec));
        i += 8 + static_cast<size_t>(l);
        continue;
      }
    }
    out.skipped++;
    i++;
  }
  return out;
}

}  // namespace lv
