// The operating-system parsers on byte fixtures: the macOS TCP connection list, the macOS mount
// list, Linux's /proc/net/tcp and mountinfo; the mount options; the mount gate.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "nfs/frontend/peer.h"
#include "nfs/frontend/serve.h"
#include "platform/darwin/pcblist.h"
#include "platform/linux/tables.h"

namespace lv::platform {
namespace {

// Builds a connection list as the macOS kernel frames it: words in host order, ports in network
// order, records 8-byte aligned.
struct pcbList {
  // The helpers hand out offsets and not pointers, because the next record may move the buffer.
  std::vector<uint8_t> b;
  // Being at offset 0, this first record gets a length but no kind.
  pcbList() { rec(0, 24); }  // the generation header
  void word(size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }
  size_t rec(uint32_t kind, uint32_t len) {
    size_t at = b.size();
    // The buffer grows by the rounded length while the length word keeps the exact one. A 60-byte
    // record says 60 and the next starts 64 bytes on, so a reader has to round up as well.
    b.resize(at + ((len + 7) & ~7u), 0);
    word(at, len);
    if (at) word(at + 4, kind);
    return at;
  }
  // Puts the foreign port at offset 16 and the local one at 18, high byte first: 40000 is 0x9C40,
  // stored as 9C 40. A record shorter than 20 bytes has no room for them and gets none.
  void conn(uint16_t local, uint16_t foreign, uint32_t len = 128) {
    size_t at = rec(darwin::kKindInpcb, len);
    if (len >= 20) {
      b[at + 16] = uint8_t(foreign >> 8), b[at + 17] = uint8_t(foreign);
      b[at + 18] = uint8_t(local >> 8), b[at + 19] = uint8_t(local);
    }
  }
  // The uid is at offset 64. A 60-byte record takes 64 bytes of buffer, so writing it there would
  // run past the end.
  void sock(uint32_t uid, uint32_t len = 208) {
    size_t at = rec(darwin::kKindSocket, len);
    if (len >= 68) word(at + 64, uid);
  }
  void other() { rec(0x20, 40); }
};

TEST(PcbList, FindsTheClientEndAndItsOwner) {
  pcbList l;
  l.conn(80, 5000);
  l.sock(0);
  l.conn(2049, 40000);  // the server end of ours
  l.sock(0);
  l.conn(40000, 2049);  // the client end
  l.other();            // other kinds between leave the match standing
  l.sock(501);
  l.conn(9, 9);
  l.sock(7);
  // The ports are given as client, then server, so the wanted record has 40000 as local and 2049
  // as foreign port. Its owner is the next socket record.
  auto s = darwin::scanPCBList(l.b, 40000, 2049);
  EXPECT_EQ(s.state, peerListed);
  EXPECT_EQ(s.uid, 501u);
  // Four connections were added, but the scan ends at the owner of the match, so the 9/9 pair and
  // uid 7 are not counted.
  EXPECT_EQ(s.endpoints, 3);
  EXPECT_EQ(s.owners, 3);
  EXPECT_EQ(s.serverSide, 1);
  EXPECT_FALSE(s.badFrame);
  EXPECT_EQ(s.text(), "state=listed bytes=" + std::to_string(l.b.size()) +
                          " endpoint_records=3 owner_records=3 server_side_pairs=1 "
                          "framing_anomaly=false");
}

TEST(PcbList, ServerSideOnlyIsUnlisted) {
  pcbList l;
  l.conn(2049, 40000);
  l.sock(0);
  auto s = darwin::scanPCBList(l.b, 40000, 2049);
  // The server end alone proves that the connection exists but not whose it is; that is told apart
  // from unknown, where no usable trace was found.
  EXPECT_EQ(s.state, peerUnlisted);
  EXPECT_EQ(s.serverSide, 1);
}

TEST(PcbList, NoMatchIsUnknown) {
  pcbList l;
  l.conn(80, 5000);
  l.sock(501);
  l.conn(40000, 2049, 16);  // too short to carry ports
  l.sock(501);
  l.conn(40000, 2049);
  // The connection before it does match, yet without a uid the result stays unknown. Records that
  // are too short still count in the totals below.
  l.sock(501, 60);  // too short to carry the uid
  auto s = darwin::scanPCBList(l.b, 40000, 2049);
  EXPECT_EQ(s.state, peerUnknown);
  EXPECT_EQ(s.endpoints, 3);
  EXPECT_EQ(s.owners, 3);
  EXPECT_FALSE(s.badFrame);
}

TEST(PcbList, BrokenFrames) {
  auto scan = [](const std::vector<uint8_t>& b) { return darwin::scanPCBList(b, 40000, 2049); };
  EXPECT_TRUE(scan({}).badFrame);
  EXPECT_TRUE(scan({1, 2, 3}).badFrame);
  pcbList small;
  // Overwrites the length of the 24-byte header that the constructor made.
  small.word(0, 4);  // header shorter than 8
  EXPECT_TRUE(scan(small.b).badFrame);
  pcbList big;
  big.word(0, 1000);  // header past the end
  EXPECT_TRUE(scan(big.b).badFrame);

  pcbList past;
  past.conn(80, 5000);
  past.sock(0);
  size_t at = past.rec(darwin::kKindInpcb, 128);
  past.word(at, 4096);  // runs past the end
  auto s = scan(past.b);
  EXPECT_EQ(s.state, peerUnknown);
  EXPECT_TRUE(s.badFrame);
  EXPECT_EQ(s.endpoints, 1);  // counts so far are kept
  EXPECT_EQ(s.owners, 1);

  pcbList tiny;
  size_t t = tiny.rec(darwin::kKindSocket, 8);
  // A record needs 8 bytes for its own length and kind, and a length of 4 could not hold them.
  tiny.word(t, 4);  // a record shorter than 8
  EXPECT_TRUE(scan(tiny.b).badFrame);

  // Found before the break: still listed.
  pcbList found;
  found.conn(40000, 2049);
  found.sock(501);
  size_t f = found.rec(darwin::kKindInpcb, 128);
  found.word(f, 9999);
  s = scan(found.b);
  EXPECT_EQ(s.state, peerListed);
  // The scan ended at uid 501, before it came to the broken record.
  EXPECT_FALSE(s.badFrame);
}

TEST(PcbList, ScanText) {
  pcbScan s;
  s.err = Error::msg("sysctl: denied");
  // With an error set, the text gives the error in place of the counts.
  EXPECT_EQ(s.text(), "state=unknown list_error=\"sysctl: denied\"");
  // A number outside the known states reads as unknown.
  EXPECT_EQ(peerStateText(7), "unknown");
}

TEST(MountList, DarwinLines) {
  std::string out =
      "127.0.0.1:/abc/Drive on /Users/me/Drive (nfs, nodev, nosuid, mounted by me)\n"
      "server:/x on /Volumes/x (nfs)\n";
  EXPECT_TRUE(darwin::mountListShows(out, "/Users/me/Drive"));
  EXPECT_TRUE(darwin::mountListShows(out, "/Volumes/x"));
  EXPECT_FALSE(darwin::mountListShows(out, "/Users/me/Other"));
  // The path alone is not enough; it has to stand in a line of the "X on PATH (...)" form.
  EXPECT_FALSE(darwin::mountListShows("/Users/me/Drive\n", "/Users/me/Drive"));
  EXPECT_FALSE(darwin::mountListShows("", "/a"));
}

TEST(LinuxTables, ProcNetTcp) {
  std::string t =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
      "inode\n"
      "   0: 0100007F:0801 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        0 "
      "1 1 0000000000000000 20 4 30 10 -1\n"
      "   1: 0100007F:9C40 0100007F:0801 01 00000000:00000000 00:00000000 00000000   501        0 "
      "2 1 0000000000000000 20 4 30 10 -1\n"
      "   2: garbage\n";
  bool anomaly = false;
  auto rows = linuxos::parseProcTcp(t, &anomaly);
  // The garbage row is reported through the flag and left out, while the two good rows are kept.
  EXPECT_TRUE(anomaly);
  ASSERT_EQ(rows.size(), 2u);
  // The address is hex of a little-endian word, so 0100007F is 127.0.0.1. Ports are plain hex:
  // 0801 is 2049 and 9C40 is 40000.
  EXPECT_EQ(rows[0].localAddr, 0x7F000001u);
  EXPECT_EQ(rows[0].localPort, 2049);
  EXPECT_EQ(rows[1].uid, 501u);
  auto s = linuxos::scanRows(rows, 40000, 2049);
  EXPECT_EQ(s.state, peerListed);
  EXPECT_EQ(s.uid, 501u);
  // With the server's row alone the client's owner is missing, hence unlisted; below, no row has
  // port 40001 and the answer is unknown.
  s = linuxos::scanRows({rows[0]}, 40000, 2049);
  EXPECT_EQ(s.state, peerUnlisted);
  s = linuxos::scanRows(rows, 40001, 2049);
  EXPECT_EQ(s.state, peerUnknown);
}

TEST(LinuxTables, Mountinfo) {
  std::string t =
      "22 1 0:21 / /proc rw,nosuid - proc proc rw\n"
      "40 22 0:40 / /mnt/my\\040drive rw shared:1 - nfs 127.0.0.1:/abc/my rw,vers=3\n"
      "41 22 0:41 / /mnt/other rw master:2 shared:3 - fuse.larkvault larkvault:main rw\n"
      "broken line\n";
  auto m = linuxos::parseMountinfo(t);
  // The good lines have zero, one and two optional fields before the dash, so the file system type
  // has to be looked for behind the dash and not at a fixed position.
  ASSERT_EQ(m.size(), 3u);
  // The kernel writes a space in a path as octal \040.
  EXPECT_EQ(m[1].on, "/mnt/my drive");
  EXPECT_EQ(m[1].fstype, "nfs");
  EXPECT_EQ(m[2].fstype, "fuse.larkvault");
}

TEST(Mount, AttributeCacheSeconds) {
  using namespace std::chrono;
  EXPECT_EQ(nfsfe::attrCacheSecs(seconds(1)), 1);
  EXPECT_EQ(nfsfe::attrCacheSecs(milliseconds(1500)), 1);
  EXPECT_EQ(nfsfe::attrCacheSecs(seconds(5)), 5);
  // Whole seconds are rounded down, 2900 ms to 2, but never below 1.
  EXPECT_EQ(nfsfe::attrCacheSecs(seconds(0)), 1);
  EXPECT_EQ(nfsfe::attrCacheSecs(milliseconds(2900)), 2);
  std::string o = mountOptions(4049, 2);
  // Both the NFS and the mount protocol are pointed at one port, so the client need not ask a
  // portmapper.
  EXPECT_NE(o.find("vers=3,tcp,port=4049,mountport=4049"), std::string::npos) << o;
#ifdef __APPLE__
  EXPECT_EQ(o, "vers=3,tcp,port=4049,mountport=4049,noresvport,nodev,nosuid,locallocks,hard,intr,"
               "rsize=262144,wsize=1048576,readahead=2,dsize=65536,acregmin=2,acregmax=2,"
               "acdirmin=2,acdirmax=2");
#else
  EXPECT_NE(o.find("nolock"), std::string::npos);
  EXPECT_NE(o.find("actimeo=2"), std::string::npos);
  EXPECT_NE(o.find("rsize=262144,wsize=1048576"), std::string::npos);
#endif
}

TEST(Mount, ResolvedMountFollowsDirectoryLinks) {
  namespace fs = std::filesystem;
  fs::path d = fs::temp_directory_path() / "lv-resolved-test";
  // The name is fixed, so leftovers of an interrupted run have to go first.
  fs::remove_all(d);
  fs::create_directories(d / "real");
  fs::create_directory_symlink(d / "real", d / "link");
  // "Drive" itself does not exist: the links of its parent are resolved and the last name is put
  // back. The expected side uses canonical because the temporary directory may be reached through
  // a link too.
  EXPECT_EQ(nfsfe::resolvedMount((d / "link" / "Drive").string()),
            fs::canonical(d / "real").string() + "/Drive");
  // With no parent to resolve, the path comes back as given.
  EXPECT_EQ(nfsfe::resolvedMount((d / "missing" / "x").string()), (d / "missing/x").string());
  fs::remove_all(d);
}

TEST(MountGate, Admission) {
  using namespace std::chrono_literals;
  // The hold is how long admit waits for a second connection before it lets the first one in.
  nfsfe::mountGate g(50ms);
  EXPECT_FALSE(nfsfe::isBurned(nullptr));
  // Requests are refused until begin opens an attempt.
  EXPECT_EQ(g.admit(1).reason, "no mount_nfs of ours is running");
  g.begin();
  auto v = g.admit(1);
  EXPECT_TRUE(v.admitted);
  EXPECT_EQ(v.reason, "first unlisted mount request of this attempt");
  EXPECT_TRUE(g.admit(1).admitted);  // the same connection again
  g.end();
  g.begin();  // a new attempt forgets the first
  EXPECT_TRUE(g.admit(2).admitted);
  g.end();
  EXPECT_FALSE(g.isBurned());
}

TEST(MountGate, SecondConnectionDuringTheHoldBurns) {
  using namespace std::chrono_literals;
  // The hold is much longer than the 50 ms sleep below, so the second request arrives while the
  // first still waits.
  nfsfe::mountGate g(300ms);
  g.begin();
  nfsfe::mountGate::verdict first;
  // admit blocks for the hold and needs a thread of its own; first may be read once that thread is
  // joined.
  std::thread t([&] { first = g.admit(1); });
  std::this_thread::sleep_for(50ms);
  auto second = g.admit(2);
  t.join();
  const std::string burn =
      "a second unlisted connection asked to mount in one attempt: session burned";
  EXPECT_FALSE(second.admitted);
  EXPECT_EQ(second.reason, burn);
  // The earlier request loses as well: neither of the two gets in.
  EXPECT_FALSE(first.admitted);
  EXPECT_EQ(first.reason, burn);
  EXPECT_TRUE(g.isBurned());
  // Burning outlasts the attempt's first answers: even the connection that came first is now
  // turned away.
  EXPECT_EQ(g.admit(1).reason, "session burned");
}

}  // namespace
}  // namespace lv::platform
