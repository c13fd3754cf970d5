/*
 * Re-encrypts a drive's entries from one key to another through the service's admin calls, while
 * mounts may go on writing. Each pass of run() lists the entries, has moveOf() build a record for
 * those not yet staged as they now stand, sends the records in pages through stage() and then asks
 * for the commit. piece() stores file pieces under their new hashes before the record naming them
 * is staged. Entries the commit reports as stale are forgotten and redone in the next pass; what
 * is staged, stored or translated is remembered between passes.
 */
#include "tools/e2ee-keys/drive_move.h"

#include <map>
#include <set>

#include "base/base64.h"
#include "base/format.h"
#include "base/log.h"

namespace lv::e2eekeys {
namespace {

using nlohmann::json;

// A page is sent when either limit is reached. The check follows the append, so the last record
// may carry a page past the byte limit. Records without data count 256 bytes each, so 500 of them
// come to 128000 and the item limit applies first.
constexpr size_t kStageItems = 500;
constexpr size_t kStageBytes = 4 << 20;

// An entry as it was listed. All three fields must still match for a later pass to skip it.
struct staged {
  int64_t version = 0;
  std::string parent, name;
};

// Holds references to the caller's callback, keys and options, so those must outlive it;
// moveDrive() keeps it for a single call.
class mover {
 public:
  mover(const AdminCall& admin, const std::string& drive, const driveCrypt& from, const driveCrypt& to,
        const MoveOptions& o)
      : admin_(admin), base_("/_admin/e2ee/" + drive + "/"), from_(from), to_(to), o_(o) {}

  Result<MoveResult> run(int64_t toEpoch, const json& settings);

 private:
  // Counts piece uploads and stage posts, each just before it happens. With stopAfter at 2, two
  // writes go through and the third returns the error; a negative value sets no limit.
  Error step() {
    if (o_.stopAfter >= 0 && steps_++ >= o_.stopAfter) return Error::msg("stopped after the step limit");
    return {};
  }
  Result<json> call(const std::string& method, const std::string& what, const std::string& body, int* status);
  Result<std::vector<json>> entries(int64_t* epoch);
  Result<json> moveOf(const json& e);
  Error piece(const std::string& oldHex, const std::string& clearHex, const std::string& newHex);
  Error stage(json& items, size_t& bytes);

  const AdminCall& admin_;
  const std::string base_;
  const driveCrypt& from_;
  const driveCrypt& to_;
  const MoveOptions& o_;
  int64_t steps_ = 0;
  int64_t unreadable_ = 0;
  std::map<int64_t, staged> staged_;     // what the service holds staged, as it was read
  // Joins staged_ only once the service has accepted the page.
  std::map<int64_t, staged> pending_;    // in the page being staged
  std::set<std::string> stored_;         // new piece hashes the drive has
  // An empty optional records a parent that does not open under the old key, so the failed attempt
  // is not repeated for its other children.
  std::map<std::string, std::optional<std::string>> parents_;  // old encrypted parent -> new
};

// Hands 404 and 409 back through status because they can be ordinary answers: a probe that finds
// nothing, or a commit refused over stale entries. Other statuses except 200 become errors.
Result<json> mover::call(const std::string& method, const std::string& what, const std::string& body, int* status) {
  auto r = admin_(method, base_ + what, body);
  if (!r) return r.err();
  *status = r->status;
  if (r->status != 200 && r->status != 409 && r->status != 404) {
    return Error::msg(strf("%s %s: drive service answered %d: %s", method, base_ + what, r->status,
                           r->body.substr(0, 200)));
  }
  // A body that does not begin as an object counts as an empty one, so callers can judge by status
  // alone.
  if (r->body.empty() || r->body[0] != '{') return json::object();
  auto j = json::parse(r->body, nullptr, false);
  if (!j.is_object()) return Error::msg(strf("%s %s: the answer is not a JSON object", method, base_ + what));
  return j;
}

// Follows the "next" cursor, passing it back as "after". The listing ends when the cursor does not
// advance, which includes an absent one read as 0, so it cannot loop on the same page. epoch ends
// up as the last page's value.
Result<std::vector<json>> mover::entries(int64_t* epoch) {
  std::vector<json> out;
  int64_t after = 0;
  for (;;) {
    int st = 0;
    auto j = call("GET", strf("entries?after=%d", after), "", &st);
    if (!j) return j.err();
    if (st != 200) return Error::msg(strf("listing the drive's entries: answered %d", st));
    *epoch = j->value("epoch", int64_t{0});
    for (auto& e : (*j)["entries"]) out.push_back(std::move(e));
    int64_t next = j->value("next", int64_t{0});
    if (next <= after) return out;
    after = next;
  }
}

// Tries the cheapest way first: the set of known pieces, then a probe of the service, and only
// then a download, re-encryption and upload. Files sharing a piece therefore upload it once.
Error mover::piece(const std::string& oldHex, const std::string& clearHex, const std::string& newHex) {
  if (stored_.count(newHex)) return {};
  int st = 0;
  auto probe = call("GET", "chunk?probe=1&h=" + newHex, "", &st);
  if (!probe) return probe.err();
  if (st == 200) {
    stored_.insert(newHex);
    return {};
  }
  // Calls admin_ directly because the answer is encrypted bytes; call() would try to parse them as
  // JSON if they happened to start with '{'.
  auto raw = admin_("GET", base_ + "chunk?h=" + oldHex, "");
  if (!raw) return raw.err();
  if (raw->status != 200) return Error::msg(strf("piece %s: drive service answered %d", oldHex, raw->status));
  auto clear = from_.openContent(raw->body);
  if (!clear) return clear.err().wrap("piece " + oldHex);
  // The decrypted bytes must hash to the clear hash taken from the old name, or wrong content
  // would be stored under the new one.
  if (e2ee::sha256hex(*clear) != clearHex) return Error::msg("piece " + oldHex + ": content does not match its key");
  if (Error e = step()) return e;
  auto put = call("PUT", "chunk?h=" + newHex, to_.sealContent(*clear), &st);
  if (!put) return put.err();
  if (st != 200) return Error::msg(strf("storing piece %s: drive service answered %d", newHex, st));
  stored_.insert(newHex);
  return {};
}

// Returns the record to stage for one entry. Content that does not open under the old key still
// gives a record, flagged by keep(), while a failed request or bad Base64 is an error that ends
// the run. Kinds other than "l" and "f" get only a new parent and name.
Result<json> mover::moveOf(const json& e) {
  const std::string parent = e.value("parent", std::string()), name = e.value("name", std::string());
  const std::string kind = e.value("kind", std::string());
  json m = {{"id", e.value("id", int64_t{0})}, {"version", e.value("version", int64_t{0})},
            {"parent", parent}, {"name", name}};
  // m is captured by reference, so the flagged record also carries whatever new names were set
  // before the failure.
  auto keep = [&](const std::string& why) {
    logf("re-key: %s (%s): %s%s%s", o_.dropUnreadable ? "removing" : "left as it is", why, parent,
         parent == "/" ? "" : "/", name);
    unreadable_++;
    m[o_.dropUnreadable ? "drop" : "keep"] = true;
    return m;
  };
  auto p = parents_.find(parent);
  // Siblings share a parent, so each path is translated once. The root is not encrypted and maps
  // to itself.
  if (p == parents_.end()) {
    std::optional<std::string> np;
    if (parent == "/") {
      np = "/";
    } else if (auto c = from_.decPath(parent)) {
      np = to_.encPath(*c);
    }
    p = parents_.emplace(parent, np).first;
  }
  auto clearName = from_.decName(name);
  if (!p->second || !clearName) return keep("its name does not open under the old key");
  m["to_parent"] = *p->second;
  m["to_name"] = to_.encName(*clearName);
  auto data = base64Decode(e.value("data", std::string()));
  if (!data) return Error::msg("entry " + name + ": data is not Base64");
  if (kind == "l") {
    auto t = from_.openLink(*data);
    if (!t) return keep("its target does not open under the old key");
    m["data"] = base64Encode(to_.sealLink(*t));
  } else if (kind == "f" && e.value("inline", false)) {
    auto c = from_.openContent(*data);
    if (!c) return keep("its content does not open under the old key");
    m["data"] = base64Encode(to_.sealContent(*c));
    // The hash is made again from the clear content, since its encrypted form depends on the key.
    m["hash"] = to_.encHash(e2ee::sha256hex(*c));
  } else if (kind == "f") {
    json chunks = json::array();
    for (const auto& c : e["chunks"]) {
      const std::string h = c.at(0).get<std::string>();
      const std::string clearHex = from_.decHash(h), nh = to_.encHash(clearHex);
      if (Error err = piece(h, clearHex, nh)) {
        // Only a failed decryption marks the entry as unreadable; other errors end the run. The
        // test goes by wording, so this text must stay in step with the decryption error.
        if (err.text().find("failed authentication") != std::string::npos) return keep(err.text());
        return err;
      }
      // Only the hash is replaced; the second element is carried over unchanged.
      chunks.push_back({nh, c.at(1)});
    }
    m["chunks"] = chunks;
  }
  return m;
}

// An empty page sends nothing and uses no step. On success it empties items and resets bytes, so
// the caller can go on filling the same variables.
Error mover::stage(json& items, size_t& bytes) {
  if (items.empty()) return {};
  if (Error e = step()) return e;
  int st = 0;
  auto r = call("POST", "stage", json{{"items", items}}.dump(), &st);
  if (!r) return r.err();
  if (st != 200) return Error::msg(strf("staging moves: drive service answered %d: %s", st, r->dump()));
  for (auto& [id, s] : pending_) staged_[id] = std::move(s);
  pending_.clear();
  items = json::array();
  bytes = 0;
  return {};
}

// Each pass lists the drive afresh, so changes made during the previous one are seen. Only a 409
// from the commit leads to another pass.
Result<MoveResult> mover::run(int64_t toEpoch, const json& settings) {
  for (int pass = 0; pass < o_.maxPasses; pass++) {
    int64_t epoch = 0;
    auto all = entries(&epoch);
    if (!all) return all.err();
    MoveResult res;
    res.entries = static_cast<int64_t>(all->size());
    // The drive is already at the wanted epoch, so nothing is moved and only the entry count is
    // filled in.
    if (epoch >= toEpoch) {
      res.switchedBefore = true;
      return res;
    }
    unreadable_ = 0;
    int64_t done = 0;
    json items = json::array();
    size_t bytes = 0;
    for (const json& e : *all) {
      const int64_t id = e.value("id", int64_t{0});
      const staged now{e.value("version", int64_t{0}), e.value("parent", std::string()),
                       e.value("name", std::string())};
      // Already staged and unchanged: it still counts as done, so the progress figure can reach
      // the total.
      if (auto s = staged_.find(id); s != staged_.end() && s->second.version == now.version &&
                                     s->second.parent == now.parent && s->second.name == now.name) {
        done++;
        continue;
      }
      auto m = moveOf(e);
      if (!m) return m.err();
      // The 256 allows for the record's other fields: 4000 characters of Base64 data count as
      // 4256. Pieces were uploaded separately and add nothing.
      bytes += m->value("data", std::string()).size() + 256;
      items.push_back(std::move(*m));
      pending_[id] = now;
      done++;
      if (items.size() >= kStageItems || bytes >= kStageBytes) {
        if (Error err = stage(items, bytes)) return err;
        if (o_.progress) o_.progress(done, res.entries);
      }
    }
    if (Error err = stage(items, bytes)) return err;
    if (o_.progress) o_.progress(done, res.entries);
    int st = 0;
    auto mark = call("PUT", "progress", json{{"epoch", toEpoch}, {"done", done}, {"total", res.entries}}.dump(), &st);
    if (!mark) return mark.err();
    auto c = call("POST", "commit", json{{"settings", settings}}.dump(), &st);
    if (!c) return c.err();
    if (st == 200) {
      res.unreadable = unreadable_;
      return res;
    }
    if (st != 409) return Error::msg(strf("switching to the new key: drive service answered %d", st));
    // Changed, made or moved since they were read (mounts kept writing under the old key):
    // those are read again, and the switch is tried once more.
    for (const auto& id : (*c)["stale"]) staged_.erase(id.get<int64_t>());
    // The set of stored pieces no longer holds, so it is emptied and piece() probes again for the
    // entries moved in the next pass.
    if (c->value("errno", std::string()) == "EMISSING") stored_.clear();
  }
  return Error::msg(strf("the drive kept changing through %d passes; run the re-key again to finish it",
                         o_.maxPasses));
}

}  // namespace

Result<MoveResult> moveDrive(const AdminCall& admin, const std::string& drive, const driveCrypt& from,
                             const driveCrypt& to, int64_t toEpoch, const json& settings, const MoveOptions& o) {
  mover m(admin, drive, from, to, o);
  return m.run(toEpoch, settings);
}

}  // namespace lv::e2eekeys
