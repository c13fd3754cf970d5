// One change announced by the drive's change feed, and the decoding of a feed message.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace lv {

struct event {
  std::string Type;  // "rename", "delete", "subtree", "rekey", or any other kind of change
  std::string Path;  // the changed entry; for "rename" the old path
  std::string To;    // for "rename" the new path
  bool Dir = false;  // the renamed entry is a directory
  std::string C;     // client id of the client that made the change
};

// A message that is empty or does not begin with "[" is one event; any other an array of events.
// Absent or null members keep their zero value and unknown members are ignored; anything else
// that is not an event (bad JSON, a wrong member type, an element that is no object) fails the
// whole message.
Result<std::vector<event>> decodeFeedMessage(std::string_view msg);

}  // namespace lv
