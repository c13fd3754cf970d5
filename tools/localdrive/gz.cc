#include "tools/localdrive/gz.h"

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <cstdint>
#include <memory>

namespace lv::localdrive {

bool gunzip(const std::string& in, size_t limit, std::string* out) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return false;
  out->clear();
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char buf[65536];
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out->append(buf, sizeof buf - z.avail_out);
    if (out->size() > limit) {
      rc = Z_BUF_ERROR;
      break;
    }
    if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) {
      rc = Z_DATA_ERROR;  // input ended inside the stream
      break;
    }
  }
  bool ok = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return ok;
}

namespace {

// ISA-L's fast level: zlib's fastest level runs at tens of MB/s on pieces that do not
// compress, which bounded every client's cold read by this service's processor.
struct Deflater {
  isal_zstream z;
  std::unique_ptr<uint8_t[]> level{new uint8_t[ISAL_DEF_LVL1_DEFAULT]};

  // False when the stream does not fit in cap bytes (it stops there).
  bool run(const std::string& in, size_t cap, std::string* out) {
    if (in.size() > UINT32_MAX || cap > UINT32_MAX) return false;
    isal_deflate_init(&z);
    z.level = 1;
    z.level_buf = level.get();
    z.level_buf_size = ISAL_DEF_LVL1_DEFAULT;
    z.gzip_flag = IGZIP_GZIP;
    z.end_of_stream = 1;
    z.flush = NO_FLUSH;
    out->resize(cap);
    z.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uint32_t>(in.size());
    z.next_out = reinterpret_cast<uint8_t*>(out->data());
    z.avail_out = static_cast<uint32_t>(cap);
    const bool ok = isal_deflate(&z) == COMP_OK && z.internal_state.state == ZSTATE_END;
    out->resize(ok ? z.total_out : 0);
    return ok;
  }
};

Deflater& local() {
  thread_local std::unique_ptr<Deflater> d;
  if (!d) d = std::make_unique<Deflater>();
  return *d;
}

}  // namespace

std::string gzipFast(const std::string& in) {
  std::string out;
  // Stored blocks bound the growth of data that does not compress.
  local().run(in, in.size() + in.size() / 64 + 1024, &out);
  return out;
}

bool gzipIfSmaller(const std::string& in, std::string* out) {
  // Most pieces are compressed or random media: a sample from the start tells those at a
  // sixteenth of the cost of trying the whole piece.
  constexpr size_t kSample = 64 << 10;
  if (in.size() > 4 * kSample) {
    const std::string head = in.substr(0, kSample);
    if (!local().run(head, head.size() / 10 * 9 - 1, out)) return false;
  }
  const size_t cap = in.size() / 10 * 9;
  return cap > 0 && local().run(in, cap - 1, out);
}

}  // namespace lv::localdrive
