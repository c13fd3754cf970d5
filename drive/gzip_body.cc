#include "drive/gzip_body.h"

#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <cstdint>
#include <memory>

namespace lv {

namespace {

// ISA-L's fast level: on data that does not compress it runs at memory speed where zlib's
// fastest level crawls at tens of MB/s, and a piece upload attempts gzip on every body.
constexpr int kLevel = 1;

// One compressor state per thread, sized once: the stream and its hash tables are large.
struct gzipper {
  isal_zstream z;
  std::unique_ptr<uint8_t[]> level{new uint8_t[ISAL_DEF_LVL1_DEFAULT]};
  std::string out;  // scratch output, kept between calls

  // Compresses in into out; false when the stream does not fit in cap bytes.
  bool run(std::string_view in, size_t cap) {
    isal_deflate_init(&z);
    z.level = kLevel;
    z.level_buf = level.get();
    z.level_buf_size = ISAL_DEF_LVL1_DEFAULT;
    z.gzip_flag = IGZIP_GZIP;
    z.end_of_stream = 1;
    z.flush = NO_FLUSH;
    if (in.size() > UINT32_MAX || cap > UINT32_MAX) return false;  // not a body we send
    if (out.size() < cap) out.resize(cap);
    z.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uint32_t>(in.size());
    z.next_out = reinterpret_cast<uint8_t*>(out.data());
    z.avail_out = static_cast<uint32_t>(cap);
    // A full output buffer stops the stream short of its end.
    return isal_deflate(&z) == COMP_OK && z.internal_state.state == ZSTATE_END;
  }
};

// On the heap: a thread that never compresses pays nothing for it.
gzipper& local() {
  thread_local std::unique_ptr<gzipper> g;
  if (!g) g = std::make_unique<gzipper>();
  return *g;
}

}  // namespace

std::string gzipFast(std::string_view in) {
  gzipper& g = local();
  // Stored blocks bound the growth of data that does not compress.
  const size_t cap = in.size() + in.size() / 64 + 1024;
  if (!g.run(in, cap)) return {};
  return std::string(g.out.data(), g.z.total_out);
}

std::optional<std::string> compressBody(std::string_view body) {
  if (body.size() < kGzipMinBody) return std::nullopt;
  // Only a stream shorter than nine tenths is kept: compressing stops once it cannot be.
  const size_t limit = body.size() * 9 / 10;
  gzipper& g = local();
  if (!g.run(body, limit - 1)) return std::nullopt;
  return std::string(g.out.data(), g.z.total_out);
}

std::optional<std::string> gunzip(std::string_view in, size_t max) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&z);
      return std::nullopt;
    }
    if (out.size() + (sizeof buf - z.avail_out) > max) {
      inflateEnd(&z);
      return std::nullopt;
    }
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc != Z_STREAM_END && (z.avail_in > 0 || z.avail_out == 0));
  inflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace lv
