// larkvault-localdrive-keys: device key files and drive keys for the local drive service.
//
//   larkvault-localdrive-keys create -out FILE
//   larkvault-localdrive-keys show -key FILE
//   larkvault-localdrive-keys approve -state DIR -device FILE [-drive NAME] [-url URL] [-server-holds=BOOL]
//   larkvault-localdrive-keys rekey -state DIR [-drive NAME] [-url URL] [-remove FINGERPRINT|CODE]
//                                   [-server-holds=BOOL] [-drop-unreadable]
//
// -url defaults to $DRIVE_URL; -drive to "main". -device names a device key file or a file with
// the device's public key as "show" prints it. "rekey" moves every entry to the new key and
// prints its progress; after a failure or a kill the same command goes on where it stopped.
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "base/format.h"
#include "e2ee/codec.h"
#include "e2ee/device_key.h"
#include "tools/e2ee-keys/keys_tool.h"

namespace {

// Ends with status 2 for a wrong command line, while fail ends with 1 for work that went wrong, so
// scripts can tell them apart. Being noreturn, it lets callers go on without a return of their
// own.
[[noreturn]] void usage(const std::string& why) {
  if (!why.empty()) std::fprintf(stderr, "larkvault-localdrive-keys: %s\n", why.c_str());
  std::fputs(
      "usage:\n"
      "  larkvault-localdrive-keys create -out FILE\n"
      "  larkvault-localdrive-keys show -key FILE\n"
      "  larkvault-localdrive-keys approve -state DIR -device FILE [-drive NAME] [-url URL] [-server-holds=BOOL]\n"
      "  larkvault-localdrive-keys rekey -state DIR [-drive NAME] [-url URL] [-remove FINGERPRINT|CODE] "
      "[-server-holds=BOOL] [-drop-unreadable]\n",
      stderr);
  std::exit(2);
}

[[noreturn]] void fail(const std::string& msg) {
  std::fprintf(stderr, "larkvault-localdrive-keys: %s\n", msg.c_str());
  std::exit(1);
}

struct Flags {
  std::map<std::string, std::string> values;
  // Left unset when the flag is absent, which approve and rekey take as "keep the saved choice";
  // an explicit false changes it.
  std::optional<bool> serverHolds;
  bool dropUnreadable = false;

  // The default stands in only for an absent flag. "-drive=" gives an empty name, not "main", and
  // the drive name check then refuses it.
  std::string get(const std::string& name, const std::string& def = {}) const {
    auto it = values.find(name);
    return it == values.end() ? def : it->second;
  }
  std::string need(const std::string& name) const {
    auto it = values.find(name);
    if (it == values.end() || it->second.empty()) usage("-" + name + " is needed");
    return it->second;
  }
};

// Accepts one or two dashes and a value after "=" or in the next argument: "--drive=work" and
// "-drive work" both store "work" under "drive". A flag given twice keeps its last value. Scanning
// starts at 2, past the program and the command.
Flags parse(int argc, char** argv, std::initializer_list<const char*> allowed) {
  Flags f;
  for (int i = 2; i < argc; i++) {
    std::string a = argv[i];
    if (a.size() < 2 || a[0] != '-') usage("unexpected argument " + a);
    a.erase(0, a[1] == '-' ? 2 : 1);
    std::string value;
    bool hasValue = false;
    if (auto eq = a.find('='); eq != std::string::npos) {
      value = a.substr(eq + 1);
      a.resize(eq);
      hasValue = true;
    }
    // The two switches are handled before the allowed list, so they parse under each command. They
    // never take the next argument: "-drop-unreadable false" ends in a usage error, and only the
    // "=false" form turns it off.
    if (a == "drop-unreadable") {
      f.dropUnreadable = !hasValue || value == "true" || value == "1";
      continue;
    }
    if (a == "server-holds") {
      if (!hasValue || value == "true" || value == "1") f.serverHolds = true;
      else if (value == "false" || value == "0") f.serverHolds = false;
      else usage("-server-holds wants true or false");
      continue;
    }
    bool known = false;
    for (const char* k : allowed) known = known || a == k;
    if (!known) usage("unknown flag -" + a);
    if (!hasValue) {
      if (i + 1 >= argc) usage("-" + a + " needs a value");
      // Moves i past the value so the loop does not read it as a flag. The value is taken as it
      // is, even when it starts with a dash.
      value = argv[++i];
    }
    f.values[a] = value;
  }
  return f;
}

// The flag wins over the environment, and an empty string from either counts as missing.
std::string driveUrl(const Flags& f) {
  std::string url = f.get("url");
  if (url.empty()) {
    const char* env = std::getenv("DRIVE_URL");
    if (env) url = env;
  }
  if (url.empty()) usage("-url (or DRIVE_URL) is needed");
  return url;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace lv;
  if (argc < 2) usage("");
  std::string cmd = argv[1];
  // Done once, before httpAdmin's first request creates a curl handle.
  curl_global_init(CURL_GLOBAL_DEFAULT);

  if (cmd == "create") {
    Flags f = parse(argc, argv, {"out"});
    auto fp = e2eekeys::createKeyFile(f.need("out"));
    if (!fp.ok()) fail(fp.err().text());
    std::printf("created %s\nfingerprint %s\nlink code %s\n", f.need("out").c_str(), fp->c_str(),
                e2ee::linkCode(*fp).c_str());
    return 0;
  }
  if (cmd == "show") {
    Flags f = parse(argc, argv, {"key"});
    auto pk = e2eekeys::publicKeyOf(f.need("key"));
    if (!pk.ok()) fail(pk.err().text());
    // The decode result is used unchecked because publicKeyOf returns only text that it encoded
    // itself or that decodePublicKey accepted.
    std::string fp = e2ee::fingerprint(e2ee::bytesOf(*e2ee::b64urlDecode(*pk)));
    std::printf("fingerprint %s\nlink code %s\npublic key %s\n", fp.c_str(), e2ee::linkCode(fp).c_str(), pk->c_str());
    return 0;
  }
  if (cmd == "approve") {
    Flags f = parse(argc, argv, {"state", "device", "drive", "url"});
    auto pk = e2eekeys::publicKeyOf(f.need("device"));
    if (!pk.ok()) fail(pk.err().text());
    // The arguments are evaluated before approve runs, so a missing -state or address ends the
    // program before any state is written.
    auto o = e2eekeys::approve(f.need("state"), f.get("drive", "main"), *pk, f.serverHolds,
                               e2eekeys::httpAdmin(driveUrl(f)));
    if (!o.ok()) fail(o.err().text());
    std::printf("%s\n", o->message.c_str());
    return 0;
  }
  if (cmd == "rekey") {
    Flags f = parse(argc, argv, {"state", "drive", "url", "remove"});
    e2eekeys::RekeyOptions opt;
    // Empty when the flag is absent, which rekey takes as no device to remove.
    opt.remove = f.get("remove");
    opt.serverHolds = f.serverHolds;
    opt.dropUnreadable = f.dropUnreadable;
    opt.progress = [](const std::string& line) {
      std::printf("%s\n", line.c_str());
      // Output to a pipe or file is buffered in blocks; without the flush, progress would show up
      // late or be lost in a kill.
      std::fflush(stdout);
    };
    auto o = e2eekeys::rekey(f.need("state"), f.get("drive", "main"), opt, e2eekeys::httpAdmin(driveUrl(f)));
    if (!o.ok()) fail(o.err().text());
    std::printf("%s\n", o->message.c_str());
    return 0;
  }
  // Reached only when no command matched. usage does not return, so this path ends with status 2
  // and not with main's implicit 0.
  usage("unknown command " + cmd);
}
