#include "drive/gzip_body.h"

#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>
#include <zlib.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace lv {

namespace {

// ISA-L's fast level: on data that does not compress it runs at memory speed where zlib's
// fastest level crawls at tens of MB/s, and a piece upload attempts gzip on every body.
constexpr int kLevel = 1;

// Bodies from this size are cut into parts compressed side by side, each a run of deflate
// blocks of one gzip stream: a piece would otherwise wait for a whole pass of one core before
// it is sent.
constexpr size_t kPartsFrom = 256 << 10;
constexpr size_t kParts = 4;
constexpr size_t kKeptScratch = 4 << 20;  // larger scratch outputs are not kept between calls

// One compressor state per thread, sized once: the stream and its hash tables are large.
struct gzipper {
  isal_zstream z;
  std::unique_ptr<uint8_t[]> level{new uint8_t[ISAL_DEF_LVL1_DEFAULT]};
  std::string out;  // scratch output, kept between calls

  // Compresses in into out; false when the stream does not fit in cap bytes. A part of a
  // stream (gzip false) is raw deflate, ended by a flush to a byte boundary unless it is last.
  bool run(std::string_view in, size_t cap, bool gzip = true, bool last = true) {
    isal_deflate_init(&z);
    z.level = kLevel;
    z.level_buf = level.get();
    z.level_buf_size = ISAL_DEF_LVL1_DEFAULT;
    z.gzip_flag = gzip ? IGZIP_GZIP : IGZIP_DEFLATE;
    z.end_of_stream = last ? 1 : 0;
    z.flush = last ? NO_FLUSH : SYNC_FLUSH;
    if (in.size() > UINT32_MAX || cap > UINT32_MAX) return false;  // not a body we send
    if (out.size() < cap) out.resize(cap);
    z.next_in = reinterpret_cast<uint8_t*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uint32_t>(in.size());
    z.next_out = reinterpret_cast<uint8_t*>(out.data());
    z.avail_out = static_cast<uint32_t>(cap);
    // A full output buffer stops the stream short of its end.
    if (isal_deflate(&z) != COMP_OK) return false;
    if (last) return z.internal_state.state == ZSTATE_END;
    return z.avail_in == 0 && z.avail_out > 0 && z.internal_state.state == ZSTATE_NEW_HDR;
  }

  void trim() {
    if (out.size() > kKeptScratch) std::string().swap(out);
  }
};

// On the heap: a thread that never compresses pays nothing for it.
gzipper& local() {
  thread_local std::unique_ptr<gzipper> g;
  if (!g) g = std::make_unique<gzipper>();
  return *g;
}

// Threads kept for the parts of large bodies. A caller runs queued parts itself while its own
// are not done, so parts finish even when every thread is busy or none could be started.
class partWorkers {
 public:
  void run(std::vector<std::function<void()>>& parts) {
    struct latch {
      std::mutex mu;
      std::condition_variable cv;
      size_t left;
    };
    auto l = std::make_shared<latch>();
    l->left = parts.size() - 1;
    {
      std::lock_guard g(mu_);
      for (size_t i = 1; i < parts.size(); i++) {
        jobs_.push_back([l, fn = std::move(parts[i])] {
          fn();
          std::lock_guard lg(l->mu);
          if (--l->left == 0) l->cv.notify_all();
        });
      }
      while (threads_ < kParts - 1) {
        try {
          std::thread([this] { work(); }).detach();
        } catch (const std::system_error&) {
          break;
        }
        threads_++;
      }
    }
    cv_.notify_all();
    parts[0]();
    while (runOne()) {
    }
    std::unique_lock lg(l->mu);
    l->cv.wait(lg, [&] { return l->left == 0; });
  }

 private:
  bool runOne() {
    std::function<void()> fn;
    {
      std::lock_guard g(mu_);
      if (jobs_.empty()) return false;
      fn = std::move(jobs_.front());
      jobs_.pop_front();
    }
    fn();
    return true;
  }

  void work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock g(mu_);
        cv_.wait(g, [&] { return !jobs_.empty(); });
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
      fn();
    }
  }

  std::mutex mu_;  // guards jobs_ and threads_
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t threads_ = 0;
};

// Never destroyed: its threads wait for work until the process ends.
partWorkers& workers() {
  static auto* w = new partWorkers();
  return *w;
}

void putLE32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; i++) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The gzip stream of body made of parts compressed at once, when it is shorter than limit.
std::optional<std::string> compressInParts(std::string_view body, size_t limit) {
  if (body.size() > UINT32_MAX) return std::nullopt;
  const size_t each = body.size() / kParts;
  struct part {
    std::string_view in;
    std::string out;
    uint32_t crc = 0;
    bool ok = false;
  };
  std::vector<part> ps(kParts);
  std::vector<std::function<void()>> jobs;
  for (size_t i = 0; i < kParts; i++) {
    part& p = ps[i];
    p.in = body.substr(i * each, i + 1 == kParts ? std::string_view::npos : each);
    const bool last = i + 1 == kParts;
    jobs.push_back([&p, last, limit] {
      p.crc = crc32_gzip_refl(0, reinterpret_cast<const uint8_t*>(p.in.data()), p.in.size());
      gzipper& g = local();
      // Stored blocks bound the growth of data that does not compress.
      const size_t cap = std::min(limit, p.in.size() + p.in.size() / 64 + 1024);
      p.ok = g.run(p.in, cap, false, last);
      if (p.ok) p.out.assign(g.out.data(), g.z.total_out);
      g.trim();
    });
  }
  workers().run(jobs);
  constexpr size_t kHeader = 10, kTrailer = 8;
  size_t total = kHeader + kTrailer;
  for (const part& p : ps) {
    if (!p.ok) return std::nullopt;
    total += p.out.size();
  }
  if (total >= limit) return std::nullopt;
  std::string out;
  out.reserve(total);
  out.append("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", kHeader);
  uLong crc = crc32(0L, Z_NULL, 0);
  for (const part& p : ps) {
    out += p.out;
    crc = crc32_combine(crc, p.crc, static_cast<z_off_t>(p.in.size()));
  }
  putLE32(out, static_cast<uint32_t>(crc));
  putLE32(out, static_cast<uint32_t>(body.size()));
  return out;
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
  if (body.size() >= kPartsFrom) return compressInParts(body, limit);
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
