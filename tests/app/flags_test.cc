/*
 * Checks how command line text becomes option values, and the two inputs prepared from them, the
 * server address and the key. The flag tests build a new flag set bound to a new Options, parse an
 * argument list and look at the outcome, the error text, the leftover arguments and the fields
 * that were filled in. Durations are also tested alone, since several flags use that syntax. The
 * key tests work on real descriptors and files, and one replaces the process's standard input for
 * a while, so it must put it back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "app/flags.h"
#include "app/mount.h"
#include "app/options.h"

namespace lv {
namespace {

using namespace std::chrono_literals;

TEST(ParseDuration, Forms) {
  struct Case {
    const char* text;
    std::optional<std::chrono::nanoseconds> want;
  };
  // A number needs a unit, with "0" as the one exception here. Parts add up, so "1h30m" is 90
  // minutes, and digits may be missing on one side of the point, as in ".5s" and "1.s".
  const Case cases[] = {
      {"500ms", 500ms}, {"2m", 2min},       {"1.5s", 1500ms}, {"2m0s", 120s},
      {"1h30m", 90min}, {"0", 0s},          {"10us", 10us},   {"3ns", 3ns},
      {".5s", 500ms},   {"-1s", -1s},       {"1", std::nullopt}, {"", std::nullopt},
      {"s", std::nullopt}, {"1x", std::nullopt}, {"1.s", 1s}, {"1..5s", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(parseDuration(c.text), c.want) << c.text;
}

struct Parsed {
  Options o;
  FlagSet::Outcome outcome;
  std::string error;
  std::vector<std::string> rest;
};

Parsed parse(std::vector<std::string> args) {
  Parsed p;
  FlagSet fs(kProgram);
  // The flags write straight into p.o while parsing, so this must come before parse(). The error
  // and the leftover arguments are copied out because the flag set ends with this function.
  defineFlags(fs, p.o);
  p.outcome = fs.parse(args);
  p.error = fs.error();
  p.rest = fs.rest();
  return p;
}

TEST(Flags, DefaultsMatchTheTable) {
  auto p = parse({});
  ASSERT_EQ(p.outcome, FlagSet::Outcome::Ok);
  EXPECT_EQ(p.o.cache, "/var/cache/larkvault");
  EXPECT_EQ(p.o.cacheMax, 21474836480LL);
  EXPECT_EQ(p.o.drive, "main");
  EXPECT_EQ(p.o.ttl, 1s);
  EXPECT_EQ(p.o.symlinks, "inside");
  EXPECT_EQ(p.o.batchInflight, 8);
  EXPECT_EQ(p.o.prefetch, 16);
  EXPECT_EQ(p.o.treeMax, 200000);
  EXPECT_EQ(p.o.prefetchBase, 33554432);
  EXPECT_TRUE(p.o.writeback && p.o.lockBarrier && p.o.exclAsync && p.o.nfs);
  EXPECT_FALSE(p.o.closeFsync || p.o.debug || p.o.version);
  EXPECT_EQ(p.o.drainTimeout, 120s);
}

TEST(Flags, Syntax) {
  // One or two dashes mean the same, and a value may follow "=" or be the next argument. The first
  // argument that is not a flag ends parsing, so it and everything after it go to rest.
  auto p = parse({"--mount", "/m", "-cache=/c", "-writeback=false", "-debug", "--ttl=1.5s",
                  "-batch-inflight", "4", "-nfs=0", "rest1", "-version"});
  ASSERT_EQ(p.outcome, FlagSet::Outcome::Ok) << p.error;
  EXPECT_EQ(p.o.mount, "/m");
  EXPECT_EQ(p.o.cache, "/c");
  EXPECT_FALSE(p.o.writeback);
  EXPECT_TRUE(p.o.debug);
  EXPECT_EQ(p.o.ttl, 1500ms);
  EXPECT_EQ(p.o.batchInflight, 4);
  EXPECT_FALSE(p.o.nfs);
  EXPECT_FALSE(p.o.version);  // parsing stopped at "rest1"
  EXPECT_EQ(p.rest, (std::vector<std::string>{"rest1", "-version"}));

  auto dd = parse({"-mount", "/m", "--", "-version"});
  EXPECT_FALSE(dd.o.version);
  EXPECT_EQ(dd.rest, std::vector<std::string>{"-version"});
  // A boolean never takes the next argument as its value.
  auto b = parse({"-version", "false"});
  // Here "false" is a leftover argument, so the flag is on; turning a boolean off takes the "="
  // form.
  EXPECT_TRUE(b.o.version);
}

TEST(Flags, Errors) {
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome want;
    std::string error;
  };
  // A value that does not fit is reported like one that is not a number: 99999999999 is beyond 32
  // bits. Asking for help is an outcome of its own with no error text.
  const Case cases[] = {
      {{"-nope"}, FlagSet::Outcome::Error, "flag provided but not defined: -nope"},
      {{"-ttl", "5"}, FlagSet::Outcome::Error, "invalid value \"5\" for flag -ttl: parse error"},
      {{"-cache-max=lots"}, FlagSet::Outcome::Error, "invalid value \"lots\" for flag -cache-max: parse error"},
      {{"-writeback=maybe"}, FlagSet::Outcome::Error, "invalid value \"maybe\" for flag -writeback: parse error"},
      {{"-prefetch", "99999999999"}, FlagSet::Outcome::Error, "invalid value \"99999999999\" for flag -prefetch: parse error"},
      {{"-mount"}, FlagSet::Outcome::Error, "flag needs an argument: -mount"},
      {{"---x"}, FlagSet::Outcome::Error, "bad flag syntax: ---x"},
      {{"-h"}, FlagSet::Outcome::Help, ""},
      {{"--help"}, FlagSet::Outcome::Help, ""},
  };
  for (auto& c : cases) {
    auto p = parse(c.args);
    EXPECT_EQ(p.outcome, c.want) << c.args[0];
    EXPECT_EQ(p.error, c.error) << c.args[0];
  }
}

TEST(Flags, UsageListsEveryFlagInOrderWithDefaults) {
  Options o;
  FlagSet fs(kProgram);
  defineFlags(fs, o);
  std::string u = fs.usage();
  // The space or newline after some names stops a match on a longer one: "-cache " cannot match
  // "-cache-max", nor "-nfs\n" match "-nfs-serve".
  const char* order[] = {"-mount", "-cache ", "-cache-max", "-stats", "-drive", "-ttl", "-debug",
                         "-allow-other", "-symlinks", "-allow-devices", "-nfs-other-perms",
                         "-batch-inflight", "-prefetch ", "-tree-max", "-prefetch-base",
                         "-writeback", "-lock-barrier", "-excl-async", "-close-fsync",
                         "-drain-timeout", "-status", "-sync", "-retry-refused", "-version",
                         "-nfs\n", "-nfs-serve\n"};
  size_t at = 0;
  for (const char* name : order) {
    // Each search starts just past the previous hit, so a flag listed too early is not found and
    // the order is checked as well.
    size_t pos = u.find(std::string("  ") + name, at);
    ASSERT_NE(pos, std::string::npos) << name;
    at = pos + 1;
  }
  EXPECT_NE(u.find("cache directory (default \"/var/cache/larkvault\")"), std::string::npos);
  EXPECT_NE(u.find("on unmount, how long to wait for pending uploads (default 2m0s)"), std::string::npos);
  EXPECT_NE(u.find("content cache size in bytes (default 21474836480)"), std::string::npos);
}

TEST(RequestBase, TrailingSlashesAreRemoved) {
  // Only slashes at the end go; those after the scheme and a path such as /api stay.
  EXPECT_EQ(requestBase("https://drive.example//"), "https://drive.example");
  EXPECT_EQ(requestBase("https://drive.example/api/"), "https://drive.example/api");
  EXPECT_EQ(requestBase("http://h:1"), "http://h:1");
}

TEST(KeyFile, StandardInputGivesAtMost4096Bytes) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Keeps the real standard input so that it can be put back before the assertions, which might
  // leave the test early.
  int saved = dup(STDIN_FILENO);
  ASSERT_EQ(dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
  close(fds[0]);
  std::thread writer([w = fds[1]] {
    std::string five(5000, 'k');
    // Of the 5000 bytes the reader takes 4096. The other 904 fit in the pipe's buffer, so the
    // writer finishes and the join does not hang.
    [[maybe_unused]] ssize_t n = write(w, five.data(), five.size());
    close(w);
  });
  auto got = readKeyFile("-");
  writer.join();
  dup2(saved, STDIN_FILENO);
  close(saved);
  ASSERT_TRUE(got.ok()) << got.err().text();
  EXPECT_EQ(got->size(), 4096u);

  auto missing = readKeyFile("/nonexistent/key");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.err().text().find("open /nonexistent/key: "), std::string::npos);
}

TEST(KeyFile, OneOtherUsersCanReadIsRefused) {
  const std::string path = ::testing::TempDir() + "/lv-keyfile-" + std::to_string(::getpid());
  {
    std::ofstream(path) << "{\"v\":1}";
  }
  // One read bit for the group or for others is enough to refuse the file: 0640 and 0604 both
  // fail. Owner-only modes pass, including the read-only 0400.
  for (auto [mode, ok] : {std::pair{0644, false}, {0640, false}, {0604, false}, {0600, true}, {0400, true}}) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    auto got = readKeyFile(path);
    EXPECT_EQ(got.ok(), ok) << std::oct << mode;
    if (!ok && !got.ok()) {
      EXPECT_NE(got.err().text().find(path + " can be read by other users (mode 0"), std::string::npos)
          << got.err().text();
      EXPECT_NE(got.err().text().find("`chmod 600 " + path + "`"), std::string::npos) << got.err().text();
    }
  }
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace lv
