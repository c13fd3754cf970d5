// Which earlier changes a barrier record waits for: lock-file renames wait for their directory,
// renames inside a git repository for its references and objects, directory removals for
// everything below. Pure functions.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace lv {

struct jrec;

// p equals d, or lies below it. Everything is under "/": a lock-file barrier in the root waits
// for every earlier change rather than for none.
bool under(std::string_view p, std::string_view d);
// The repository a path lies in: up to and including "/.git", the part before the last "/refs/"
// (a bare repository), a parent ending in ".git"; "" when none.
std::string gitRepo(std::string_view p);
// p lies in repo and is one of its references or objects (HEAD files, packed-refs, shallow).
bool gitRefOrObject(std::string_view repo, std::string_view p);
// The earlier records a barrier waits for; empty when it waits for none. The predicate keeps
// copies of what it needs, not the record.
std::function<bool(const jrec&)> barrierDep(const jrec& rec);

}  // namespace lv
