/*
 * Answers the status and sync requests from the status.json of a cache directory, and from the
 * control endpoint whose address that file holds under "stats". A plain status overlays the
 * endpoint's fresher answer on the file's map when both name the same journal, then prints the map
 * and two readable lists. A sync instead sends one long request and, on a terminal, runs a second
 * thread that polls the same endpoint and redraws a progress line until the request returns.
 */
#include "app/status_cmd.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/control.h"
#include "base/error.h"
#include "base/fileio.h"
#include "base/format.h"

namespace lv {

namespace {

using std::chrono::steady_clock;

constexpr auto kAskLimit = std::chrono::seconds(2);

// Parsing runs with exceptions off, so broken text yields a discarded value; that, like an array
// or a bare number, becomes an empty object, and callers can look up keys without checking.
nlohmann::json object(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  return j.is_object() ? j : nlohmann::json::object();
}

// The replace handler matters because dump otherwise throws on a string that is not valid UTF-8,
// which a file path may well be.
std::string compact(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string statsAddress(const nlohmann::json& st) {
  auto s = st.find("stats");
  return s != st.end() && s->is_string() ? s->get<std::string>() : std::string();
}

// A missing key and a value of another type both read as 0; a fractional number is cut to its
// whole part.
int64_t intKey(const nlohmann::json& j, const char* key) {
  auto v = j.find(key);
  return v != j.end() && v->is_number() ? v->get<int64_t>() : 0;
}

std::string stringKey(const nlohmann::json& j, const char* key) {
  auto v = j.find(key);
  return v != j.end() && v->is_string() ? v->get<std::string>() : std::string();
}

// The oldest pending changes, with their sizes and how long each has waited.
std::string pendingSection(const nlohmann::json& st) {
  auto list = st.find("pendingPaths");
  if (list == st.end() || !list->is_array() || list->empty()) return "";
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::string out = "\nwaiting to be uploaded (oldest first):\n";
  for (const auto& e : *list) {
    if (!e.is_object()) continue;
    int64_t at = intKey(e, "at");
    // Whole seconds, rounded down: at 1000 and now 3500 give 2. A missing time, or one ahead of
    // this clock, shows as no wait instead of a huge or negative one.
    auto waited = std::chrono::seconds(at > 0 && now > at ? (now - at) / 1000 : 0);
    out += strf("  %s  %s  %s, waiting %s\n", stringKey(e, "path"), stringKey(e, "op"),
                humanBytes(static_cast<double>(intKey(e, "size"))), durationString(waited));
  }
  if (int64_t more = intKey(st, "pendingMore"); more > 0) out += strf("  and %d more\n", more);
  return out;
}

// The saves the drive refused, each with the path it had and where its copy is kept (from the
// description kept next to the copy).
std::string keptSection(const nlohmann::json& st) {
  auto kept = st.find("kept");
  if (kept == st.end() || !kept->is_array() || kept->empty()) return "";
  std::string out = "\nrefused saves, kept in the conflicts folder:\n";
  for (const auto& k : *kept) {
    if (!k.is_string()) continue;
    const std::string copy = k.get<std::string>();
    auto side = readFile(copy + ".json");
    // A sidecar that is missing or unreadable does not hide the save: it is still listed, with "?"
    // for its path.
    nlohmann::json d = side ? object(*side) : nlohmann::json::object();
    std::string path = stringKey(d, "path"), reason = stringKey(d, "reason");
    out += strf("  %s  kept in %s%s\n", path.empty() ? "?" : path, copy,
                reason.empty() ? "" : " (" + reason + ")");
  }
  return out;
}

int printStatus(const std::string& cacheDir, nlohmann::json st) {
  std::string addr = statsAddress(st);
  // Only the shutdown form of the file has "mounted", so its presence means there is no running
  // mount to ask.
  if (!addr.empty() && !st.contains("mounted")) {
    auto a = controlGet(addr, cacheDir, "/status", kAskLimit);
    if (a) {
      nlohmann::json live = object(a->body);
      // The address may by now belong to another mount's endpoint, so its answer counts only if it
      // names the same journal as the file. Otherwise the file's values are printed alone.
      if (!live.empty() && live.contains("journal") && st.contains("journal") &&
          live["journal"] == st["journal"]) {
        // Live values replace the file's, while keys found only in the file stay.
        for (auto& [k, v] : live.items()) st[k] = v;
      }
    }
  }
  std::string out;
  for (auto& [k, v] : st.items()) {
    if (k == "pendingPaths" || k == "pendingMore") continue;  // shown below, one per line
    out += strf("%-14s %s\n", k, compact(v));
  }
  out += pendingSection(st);
  out += keptSection(st);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  return 0;
}

// Redraws one line on standard error (a terminal) while the sync waits.
class progress {
 public:
  progress(std::string addr, std::string cacheDir)
      : addr_(std::move(addr)), cache_(std::move(cacheDir)) {
    // The thread uses the other members at once, so it starts in the constructor body, when all of
    // them are initialized.
    th_ = std::thread([this] { run(); });
  }
  ~progress() {
    {
      // Setting stop_ under mu_ keeps the wakeup from falling between the thread's test of stop_
      // and its wait, which would cost a full second.
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    th_.join();
    // Erased only after the join, so the thread cannot draw the line again; drawn_ needs no lock
    // by then.
    if (drawn_) std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
  }

 private:
  void run() {
    double rate = -1;
    int64_t lastUp = -1;
    auto lastAt = steady_clock::now();
    std::unique_lock<std::mutex> g(mu_);
    while (!stop_) {
      // The requests run without mu_, so the destructor can set stop_ while one is under way; its
      // join still waits for that request to return.
      g.unlock();
      auto st = controlGet(addr_, cache_, "/status", kAskLimit);
      auto sx = controlGet(addr_, cache_, "/stats", kAskLimit);
      auto now = steady_clock::now();
      if (sx && sx->status == 200) {
        nlohmann::json misc = object(sx->body).value("misc", nlohmann::json::object());
        int64_t up = misc.is_object() ? intKey(misc, "bytesUp") : 0;
        double secs = std::chrono::duration<double>(now - lastAt).count();
        // A rate needs two samples, so the first round leaves it at -1. Going from 1000000 to
        // 4000000 bytes in 1.5 seconds gives 2000000 per second; a counter that went down gives 0.
        if (lastUp >= 0 && secs > 0)
          rate = std::max<double>(0, static_cast<double>(up - lastUp) / secs);
        lastUp = up;
        lastAt = now;
      }
      g.lock();
      // The sync may have ended during the requests, and then nothing more should be drawn.
      if (stop_) break;
      if (st && st->status == 200) {
        nlohmann::json m = object(st->body);
        std::string line = syncProgressLine(intKey(m, "pending"), intKey(m, "pendingBytes"), rate);
        std::fprintf(stderr, "\r\033[K%s", line.c_str());
        std::fflush(stderr);
        drawn_ = true;
      }
      cv_.wait_for(g, std::chrono::seconds(1), [&] { return stop_; });
    }
  }

  const std::string addr_, cache_;
  std::mutex mu_;  // guards stop_ and drawn_, and the drawing of the line
  std::condition_variable cv_;
  bool stop_ = false;
  bool drawn_ = false;
  std::thread th_;
};

int runSync(const std::string& cacheDir, const nlohmann::json& st, std::chrono::nanoseconds d) {
  std::string addr = statsAddress(st);
  if (addr.empty()) {
    std::fputs("status has no stats address\n", stderr);
    return 1;
  }
  std::string q;
  // The duration goes into a query string, so every byte outside the unreserved URL characters is
  // written as % and two hex digits: a "+" would become "%2B". The cast to unsigned char is needed
  // because isalnum is undefined for negative values.
  for (char c : durationString(d)) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '.' || c == '-' || c == '_' || c == '~') {
      q += c;
    } else {
      q += strf("%%%02X", u);
    }
  }
  Result<controlAnswer> a = Error();
  {
    // The inner block ends the progress display, and clears its line, before the answer or an
    // error is printed.
    std::optional<progress> p;
    if (::isatty(STDERR_FILENO)) p.emplace(addr, cacheDir);
    // The client waits five seconds longer than the timeout it sends, leaving the endpoint time to
    // report what is left when the drain runs out.
    a = controlGet(addr, cacheDir, "/sync?timeout=" + q, d + std::chrono::seconds(5));
  }
  if (!a) {
    std::fprintf(stderr, "%s\n", a.err().text().c_str());
    return 1;
  }
  std::fwrite(a->body.data(), 1, a->body.size(), stdout);
  std::fflush(stdout);
  // A plain text search is enough, since a JSON number other than zero does not start with 0:
  // "pending":10 does not match. It does rely on the body having no space after the colon.
  return a->body.find("\"pending\":0") != std::string::npos ? 0 : 2;
}

}  // namespace

std::string humanBytes(double n) {
  const char* units[] = {"B", "kB", "MB", "GB", "TB", "PB"};
  int u = 0;
  // Steps are of 1000, not 1024: 1234567 becomes 1234.567, then 1.234567 with u at 2, printed as
  // "1.2 MB". The bound on u keeps it inside the table, so huge values stay in PB.
  while (n >= 1000 && u < 5) {
    n /= 1000;
    u++;
  }
  return u == 0 ? strf("%d B", static_cast<int64_t>(n)) : strf("%.1f %s", n, units[u]);
}

std::string syncProgressLine(int64_t pending, int64_t bytes, double rate) {
  std::string line =
      strf("syncing: %d %s pending (%s)", pending, pending == 1 ? "change" : "changes",
           humanBytes(static_cast<double>(bytes)));
  if (rate >= 0) line += ", uploading at " + humanBytes(rate) + "/s";
  return line;
}

int statusCmd(const std::string& cacheDir, bool sync, std::chrono::nanoseconds drainTimeout) {
  std::string path = cacheDir + "/status.json";
  auto text = readFile(path);
  if (!text) {
    std::fprintf(stderr, "no status in %s: %s\n", cacheDir.c_str(), text.err().text().c_str());
    return 1;
  }
  // A file that does not hold a JSON object becomes an empty map, and a sync then stops with the
  // message about the missing stats address.
  nlohmann::json st = object(*text);
  return sync ? runSync(cacheDir, st, drainTimeout) : printStatus(cacheDir, std::move(st));
}

}  // namespace lv
