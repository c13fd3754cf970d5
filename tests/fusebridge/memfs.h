// A small in-memory node layer for the bridge's tests: objects with arbitrary 64-bit inode
// numbers, files with content, directories, links and special files, all under one mutex.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "fusebridge/node.h"
#include "fusebridge/tree.h"

namespace lv::fusebridge::testing {

struct MemObj {
  uint64_t ino = 0;
  uint32_t mode = 0;  // type and permission bits
  std::string data;   // file content or link target
  uint64_t rdev = 0;
  timespec mtime{};
  std::map<std::string, std::shared_ptr<MemObj>> kids;
};

class MemFS;

class MemHandle : public FileHandle {
 public:
  explicit MemHandle(bool write) : write(write) {}
  const bool write;
};

class MemNode : public Node {
 public:
  MemNode(MemFS* fs, std::shared_ptr<MemObj> obj);
  ~MemNode() override;

  int Lookup(const Context& c, std::string_view name, EntryOut* out) override;
  int Getattr(const Context& c, FileHandle* h, AttrOut* out) override;
  int Setattr(const Context& c, FileHandle* h, const SetattrIn& in, AttrOut* out) override;
  int Open(const Context& c, int flags, OpenOut* out) override;
  int Create(const Context& c, std::string_view name, int flags, uint32_t mode, EntryOut* entry,
             OpenOut* out) override;
  int Read(const Context& c, FileHandle* h, char* buf, size_t size, int64_t off,
           size_t* n) override;
  int Write(const Context& c, FileHandle* h, const char* data, size_t size, int64_t off,
            size_t* n) override;
  int Release(const Context& c, FileHandle* h) override;
  int Mkdir(const Context& c, std::string_view name, uint32_t mode, EntryOut* out) override;
  int Mknod(const Context& c, std::string_view name, uint32_t mode, uint64_t rdev,
            EntryOut* out) override;
  int Symlink(const Context& c, std::string_view target, std::string_view name,
              EntryOut* out) override;
  int Readlink(const Context& c, std::string* target) override;
  int Unlink(const Context& c, std::string_view name) override;
  int Rmdir(const Context& c, std::string_view name) override;
  int Rename(const Context& c, std::string_view name, Node* newParent, std::string_view newName,
             uint32_t flags) override;
  int Readdir(const Context& c, FileHandle* h, std::vector<DirEntry>* out) override;
  int Statfs(const Context& c, StatfsOut* out) override;

  const std::shared_ptr<MemObj> obj;

 private:
  int entry(const std::shared_ptr<MemObj>& o, EntryOut* out);
  int make(std::string_view name, uint32_t mode, std::string data, uint64_t rdev, EntryOut* out);
  MemFS* fs_;
};

class MemFS {
 public:
  MemFS();
  std::shared_ptr<MemNode> rootNode();

  // Adds an object under the directory object dir (nullptr: the root).
  std::shared_ptr<MemObj> add(MemObj* dir, const std::string& name, uint32_t mode,
                              std::string data = "", uint64_t ino = 0);

  std::mutex mu;  // guards every MemObj
  std::shared_ptr<MemObj> root;
  uint64_t nextIno = (uint64_t{1} << 52) | 7;  // temporary-style numbers for new objects
  std::atomic<int> nodesAlive{0};
  std::atomic<int> releases{0};
  // When set, Lookup answers success without a node (a broken node layer).
  std::atomic<bool> answerWithoutNode{false};

  // Lookups of one name wait until the gate opens: a request the server is still busy with.
  struct gate {
    void hold(const std::string& n);
    void awaitHeld();  // until a lookup waits at the gate
    void open();
    void pass(std::string_view n);  // called by Lookup
   private:
    std::mutex mu;  // guards the fields below
    std::condition_variable cv;
    std::string name;  // empty: nothing is held
    bool held = false, opened = false;
  } lookupGate;
};

}  // namespace lv::fusebridge::testing
