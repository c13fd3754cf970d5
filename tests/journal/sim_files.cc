/*
 * Simulates a disk in memory that can fail or lose power at a chosen step. Each file has its
 * written and its flushed bytes, and each directory its current and its flushed names, so that
 * flushing a file and flushing its directory are separate duties. Operations that change the disk
 * first call the hook without the main lock, then take it and pass through stepLocked, which
 * counts the step and may fail it or crash the disk. After a crash, steps and reads return EIO
 * until reboot goes back to the flushed state.
 */
#include "tests/journal/sim_files.h"

#include <cerrno>

namespace lv::test {

namespace {

// Expects an absolute path: /a/b gives /a, and /a gives the root.
std::string parentOf(const std::string& p) {
  size_t i = p.rfind('/');
  return i == 0 ? "/" : p.substr(0, i);
}

}  // namespace

// Holds the inode itself, as an open descriptor does, so writes still reach the file after it is
// renamed or removed. Faults and the trace go on using the name it was created under.
class simOut final : public fileOut {
 public:
  simOut(simFiles* fs, std::string path, std::shared_ptr<simFiles::inode> n)
      : fs_(fs), path_(std::move(path)), n_(std::move(n)) {}
  Error write(std::string_view b) override {
    fs_->before("write", path_);
    std::lock_guard<std::mutex> g(fs_->mu_);
    const simFiles::fault* f = nullptr;
    Error e = fs_->stepLocked("write", path_, &f);
    if (e) {
      // A failing write can leave its first bytes behind, as on a full disk. Only an injected
      // fault sets f, so a write stopped by a crash adds nothing.
      if (f && f->partial) n_->data.append(b.substr(0, std::min(f->partial, b.size())));
      return e;
    }
    n_->data.append(b);
    return {};
  }
  Error sync() override {
    fs_->before("sync", path_);
    std::lock_guard<std::mutex> g(fs_->mu_);
    if (Error e = fs_->stepLocked("sync", path_, nullptr)) return e;
    // Flushes the bytes but not the name: a new file is still lost at reboot unless its directory
    // is flushed with syncDir.
    n_->durable = n_->data;
    return {};
  }
  Error close() override { return {}; }

 private:
  simFiles* fs_;
  std::string path_;
  std::shared_ptr<simFiles::inode> n_;
};

// Reads see what was written, flushed or not; they are no steps.
class simIn final : public fileIn {
 public:
  simIn(simFiles* fs, std::string path, std::shared_ptr<simFiles::inode> n)
      : fs_(fs), path_(std::move(path)), n_(std::move(n)) {}
  Result<size_t> readAt(std::span<char> buf, int64_t off) override {
    std::lock_guard<std::mutex> g(fs_->mu_);
    if (fs_->crashed_) return Error::sys(EIO, "read " + path_);
    const std::string& d = n_->data;
    if (off >= static_cast<int64_t>(d.size())) return size_t{0};
    size_t n = std::min(buf.size(), d.size() - static_cast<size_t>(off));
    d.copy(buf.data(), n, static_cast<size_t>(off));
    return n;
  }

 private:
  simFiles* fs_;
  std::string path_;
  std::shared_ptr<simFiles::inode> n_;
};

// The caller holds mu_. A step that crashes is counted but not traced, while one that fails by a
// fault is both. The pointer given through hit leads into faults_ and is good only under the same
// lock.
Error simFiles::stepLocked(const std::string& kind, const std::string& path, const fault** hit) {
  if (crashed_) return Error::sys(EIO, kind + " " + path);
  steps_++;
  // Zero means no crash is planned. Steps are counted on across reboots, so a later crash point
  // has to be set relative to steps().
  if ((crashAt_ && steps_ >= crashAt_) || (crashWhen_ && crashWhen_(kind + " " + path))) {
    crashed_ = true;
    crashStep_ = kind + " " + path;
    return Error::sys(EIO, kind + " " + path);
  }
  trace_.push_back(kind + " " + path);
  for (auto& f : faults_) {
    // A fault with times at zero is spent, a positive one counts down and a negative one strikes
    // for good. The first match ends the search.
    if (f.times == 0 || f.kind != kind || path.find(f.within) == std::string::npos) continue;
    if (f.times > 0) f.times--;
    if (hit) *hit = &f;
    return Error::sys(f.err, kind + " " + path);
  }
  return {};
}

simFiles::dirNode* simFiles::dirOfLocked(const std::string& path, std::string* name) {
  auto it = dirs_.find(parentOf(path));
  if (it == dirs_.end()) return nullptr;
  *name = path.substr(path.rfind('/') + 1);
  return &it->second;
}

std::shared_ptr<simFiles::inode> simFiles::findLocked(const std::string& path) const {
  auto it = dirs_.find(parentOf(path));
  if (it == dirs_.end()) return nullptr;
  auto f = it->second.cur.find(path.substr(path.rfind('/') + 1));
  return f == it->second.cur.end() ? nullptr : f->second;
}

Error simFiles::mkdirAll(const std::string& dir, uint32_t) {
  before("mkdir", dir);
  std::lock_guard<std::mutex> g(mu_);
  // An existing directory costs no step, so neither a fault nor a planned crash can strike here.
  if (dirs_.count(dir)) return {};
  if (Error e = stepLocked("mkdir", dir, nullptr)) return e;
  // Adds every prefix: /a/b enters /a and /a/b. Directories outlive a reboot without syncDir,
  // since reboot does not remove them.
  for (size_t i = 1; i <= dir.size(); i++) {
    if (i == dir.size() || dir[i] == '/') dirs_[dir.substr(0, i)];
  }
  return {};
}

Result<std::vector<std::string>> simFiles::list(const std::string& dir) {
  std::lock_guard<std::mutex> g(mu_);
  if (crashed_) return Error::sys(EIO, "open " + dir);
  auto it = dirs_.find(dir);
  if (it == dirs_.end()) return Error::sys(ENOENT, "open " + dir);
  std::vector<std::string> out;
  for (auto& [n, _] : it->second.cur) out.push_back(n);
  for (auto& [p, _] : dirs_) {
    // Takes direct children only: for /c, the directory /c/j gives j, while /c/j/d is passed over
    // because of its further slash.
    if (p.size() > dir.size() + 1 && p.compare(0, dir.size(), dir) == 0 && p[dir.size()] == '/' &&
        p.find('/', dir.size() + 1) == std::string::npos) {
      out.push_back(p.substr(dir.size() + 1));
    }
  }
  return out;
}

Result<std::string> simFiles::read(const std::string& path) {
  std::lock_guard<std::mutex> g(mu_);
  if (crashed_) return Error::sys(EIO, "read " + path);
  auto n = findLocked(path);
  if (!n) return Error::sys(ENOENT, "open " + path);
  return n->data;
}

Result<int64_t> simFiles::size(const std::string& path) {
  std::lock_guard<std::mutex> g(mu_);
  if (crashed_) return Error::sys(EIO, "stat " + path);
  auto n = findLocked(path);
  if (!n) return Error::sys(ENOENT, "stat " + path);
  return static_cast<int64_t>(n->data.size());
}

Result<std::unique_ptr<fileIn>> simFiles::open(const std::string& path) {
  std::lock_guard<std::mutex> g(mu_);
  if (crashed_) return Error::sys(EIO, "open " + path);
  auto n = findLocked(path);
  if (!n) return Error::sys(ENOENT, "open " + path);
  return std::unique_ptr<fileIn>(new simIn(this, path, std::move(n)));
}

Result<std::unique_ptr<fileOut>> simFiles::create(const std::string& path) {
  before("create", path);
  std::lock_guard<std::mutex> g(mu_);
  if (Error e = stepLocked("create", path, nullptr)) return e;
  std::string name;
  dirNode* d = dirOfLocked(path, &name);
  if (!d) return Error::sys(ENOENT, "open " + path);
  auto& slot = d->cur[name];
  if (slot) {
    // Truncating keeps the inode and its flushed bytes, so the old content can come back after a
    // crash until the new one is flushed.
    slot->data.clear();
  } else {
    slot = std::make_shared<inode>();
  }
  return std::unique_ptr<fileOut>(new simOut(this, path, slot));
}

Error simFiles::syncFile(const std::string& path) {
  before("syncFile", path);
  std::lock_guard<std::mutex> g(mu_);
  if (Error e = stepLocked("syncFile", path, nullptr)) return e;
  auto n = findLocked(path);
  if (!n) return Error::sys(ENOENT, "open " + path);
  n->durable = n->data;
  return {};
}

Error simFiles::syncDir(const std::string& dir) {
  before("syncDir", dir);
  std::lock_guard<std::mutex> g(mu_);
  if (Error e = stepLocked("syncDir", dir, nullptr)) return e;
  auto it = dirs_.find(dir);
  if (it == dirs_.end()) return Error::sys(ENOENT, "open " + dir);
  // Additions, renames and removals become durable together here.
  it->second.durable = it->second.cur;
  return {};
}

Error simFiles::rename(const std::string& from, const std::string& to) {
  before("rename", from);
  std::lock_guard<std::mutex> g(mu_);
  if (Error e = stepLocked("rename", from, nullptr)) return e;
  std::string fn, tn;
  dirNode* fd = dirOfLocked(from, &fn);
  dirNode* td = dirOfLocked(to, &tn);
  if (!fd || !td || !fd->cur.count(fn)) return Error::sys(ENOENT, "rename " + from);
  // Between two directories both need a syncDir. After a reboot, flushing only the source loses
  // the file, and flushing only the target leaves it under both names.
  auto n = fd->cur[fn];
  fd->cur.erase(fn);
  td->cur[tn] = n;
  return {};
}

Error simFiles::remove(const std::string& path) {
  before("remove", path);
  std::lock_guard<std::mutex> g(mu_);
  if (Error e = stepLocked("remove", path, nullptr)) return e;
  std::string name;
  dirNode* d = dirOfLocked(path, &name);
  // Only the current name goes. Without a syncDir a flushed name is back after a reboot.
  if (!d || !d->cur.erase(name)) return Error::sys(ENOENT, "remove " + path);
  return {};
}

void simFiles::failOn(std::string kind, std::string within, int err, int times, size_t partial) {
  std::lock_guard<std::mutex> g(mu_);
  faults_.push_back({std::move(kind), std::move(within), err, times, partial});
}

void simFiles::onStep(std::function<void(const std::string&, const std::string&)> f) {
  std::lock_guard<std::mutex> g(hookMu_);
  onStep_ = std::move(f);
}

// The hook is copied under its own mutex and called with no lock held, so it may call this object
// or block without a deadlock.
void simFiles::before(const std::string& kind, const std::string& path) {
  std::function<void(const std::string&, const std::string&)> f;
  {
    std::lock_guard<std::mutex> g(hookMu_);
    f = onStep_;
  }
  if (f) f(kind, path);
}

void simFiles::clearFaults() {
  std::lock_guard<std::mutex> g(mu_);
  faults_.clear();
}

void simFiles::crashAt(int64_t step) {
  std::lock_guard<std::mutex> g(mu_);
  crashAt_ = step;
}

void simFiles::crashWhen(std::function<bool(const std::string&)> pick) {
  // The function runs inside stepLocked with mu_ held, so it must not call back into this object.
  // It is given the kind and the path with a space between.
  std::lock_guard<std::mutex> g(mu_);
  crashWhen_ = std::move(pick);
}

void simFiles::reboot(uint64_t seed) {
  std::lock_guard<std::mutex> g(mu_);
  crashWhen_ = nullptr;
  std::mt19937_64 rng(seed);
  for (auto& [p, d] : dirs_) {
    // Files whose names were never flushed vanish here, and removed ones whose removal was not
    // flushed return.
    d.cur = d.durable;
    for (auto& [n, f] : d.cur) {
      std::string keep = f->durable;
      // What the kernel wrote back before the cut: some prefix of the unflushed tail.
      if (f->data.size() > keep.size() && f->data.compare(0, keep.size(), keep) == 0) {
        size_t tail = f->data.size() - keep.size();
        keep.append(f->data, f->durable.size(), rng() % (tail + 1));
      }
      f->data = keep;
      f->durable = keep;
    }
  }
  crashed_ = false;
  // Injected faults, the hook, the step count and the trace stay as they were.
  crashAt_ = 0;
}

// Copies the files, the directories and whether the disk has crashed, but no faults, hook, planned
// crash, step count or trace.
std::unique_ptr<simFiles> simFiles::clone() const {
  auto c = std::make_unique<simFiles>();
  std::lock_guard<std::mutex> g(mu_);
  std::map<const inode*, std::shared_ptr<inode>> copies;  // a file in cur and durable stays one
  auto copy = [&](const std::shared_ptr<inode>& n) {
    auto& slot = copies[n.get()];
    // Were one file copied twice, a later flush through its current name would not reach the copy
    // that a reboot restores.
    if (!slot) slot = std::make_shared<inode>(*n);
    return slot;
  };
  for (auto& [p, d] : dirs_) {
    auto& cd = c->dirs_[p];
    for (auto& [n, f] : d.cur) cd.cur[n] = copy(f);
    for (auto& [n, f] : d.durable) cd.durable[n] = copy(f);
  }
  c->crashed_ = crashed_;
  return c;
}

int64_t simFiles::steps() const {
  std::lock_guard<std::mutex> g(mu_);
  return steps_;
}

bool simFiles::crashed() const {
  std::lock_guard<std::mutex> g(mu_);
  return crashed_;
}

std::vector<std::string> simFiles::trace() const {
  std::lock_guard<std::mutex> g(mu_);
  return trace_;
}

std::string simFiles::crashStep() const {
  std::lock_guard<std::mutex> g(mu_);
  return crashStep_;
}

bool simFiles::exists(const std::string& path) const {
  std::lock_guard<std::mutex> g(mu_);
  return findLocked(path) != nullptr || dirs_.count(path);
}

std::string simFiles::content(const std::string& path) const {
  std::lock_guard<std::mutex> g(mu_);
  auto n = findLocked(path);
  // A missing file and an empty one look the same here, so use exists to tell them apart.
  return n ? n->data : std::string();
}

void simFiles::put(const std::string& path, std::string bytes) {
  std::lock_guard<std::mutex> g(mu_);
  std::string name;
  dirNode* d = dirOfLocked(path, &name);
  // Without a known parent directory nothing is stored and nothing is reported.
  if (!d) return;
  auto n = std::make_shared<inode>();
  n->data = n->durable = std::move(bytes);
  // Entered in both views with its bytes flushed, so the file survives a reboot, and no step is
  // counted.
  d->cur[name] = n;
  d->durable[name] = n;
}

}  // namespace lv::test
