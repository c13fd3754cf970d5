// HandleTable: the open file and directory handles the raw interface has given out. Each handle id
// is a 64-bit number never given out twice in the life of the table; it maps to the node, the node
// layer's FileHandle and, for directories, the listing the handle reads from.
//
// Thread-safe; its mutex is a leaf. An entry stays usable by requests already holding it after it
// was taken out of the table.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "fusebridge/node.h"

namespace lv::fusebridge {

struct OpenFile {
  std::shared_ptr<Node> node;
  std::shared_ptr<FileHandle> h;  // may be null
  bool dir = false;

  // Directory handles: the listing read so far, so that offsets stay valid across requests.
  std::mutex mu;  // guards loaded, entries
  bool loaded = false;
  std::vector<DirEntry> entries;
};

class HandleTable {
 public:
  uint64_t add(std::shared_ptr<OpenFile> f);
  std::shared_ptr<OpenFile> get(uint64_t fh) const;
  std::shared_ptr<OpenFile> take(uint64_t fh);
  size_t size() const;

 private:
  mutable std::mutex mu_;  // guards next_, open_
  uint64_t next_ = 1;
  std::unordered_map<uint64_t, std::shared_ptr<OpenFile>> open_;
};

}  // namespace lv::fusebridge
