// tools/localdrive/serve with -tls: nginx in front of the service speaks HTTP/2 over TLS with a
// certificate of the script's own test CA, and stop ends everything the script started.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

namespace {

// Starts the service through its script, reads the NAME=value lines it prints, makes one HTTPS
// request with libcurl and then checks that stop ended the processes. The helper returns only
// standard output and drops the exit status, so a failed start shows up as missing variables.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// libcurl aborts the transfer if the callback returns a count other than the bytes it was given.
size_t collect(char* p, size_t sz, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, sz * n);
  return sz * n;
}

TEST(Serve, TlsAndHttp2InFrontOfTheService) {
  if (system("command -v nginx >/dev/null 2>&1") != 0) GTEST_SKIP() << "nginx not installed";
  std::string script = std::string(std::getenv("LV_SOURCE_DIR")) + "/tools/localdrive/serve";
  std::string out = run(script + " start -tls -key lvpt_servetest 2>/dev/null");
  std::map<std::string, std::string> vars;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    std::string line = out.substr(pos, nl - pos);
    auto eq = line.find('=');
    // Splits at the first equals sign, so "A=b=c" gives A the value "b=c". A last line without a
    // newline is still read.
    if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
    pos = nl == std::string::npos ? out.size() : nl + 1;
  }
  // Looking up a missing name yields an empty string, so this covers absent and empty values.
  ASSERT_FALSE(vars["LOCALDRIVE_STATE"].empty()) << out;
  ASSERT_FALSE(vars["DRIVE_URL_TLS"].empty()) << out;

  CURL* c = curl_easy_init();
  std::string body;
  std::string url = vars["DRIVE_URL_TLS"] + "/api/me";
  curl_slist* h = curl_slist_append(nullptr, "Authorization: Bearer lvpt_servetest");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  curl_easy_setopt(c, CURLOPT_CAINFO, vars["SSL_CERT_FILE"].c_str());
  // This mode can fall back to HTTP/1.1, hence the version check below.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  // Bypasses any proxy set in the environment.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  CURLcode rc = curl_easy_perform(c);
  long status = 0, version = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &version);
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(version, CURL_HTTP_VERSION_2_0);
  EXPECT_EQ(body, "{\"drive\":\"main\"}");

  std::string state = vars["LOCALDRIVE_STATE"];
  std::ifstream pidf(state + "/localdrive.pid");
  int pid = 0;
  // Read before stop, for use afterwards. It stays 0 if the file is missing, and kill(0, 0) would
  // address the test's own process group.
  pidf >> pid;
  run(script + " stop " + state + " 2>/dev/null");
  EXPECT_GT(pid, 0);
  // Signal 0 delivers nothing and only tests whether the process exists.
  EXPECT_NE(kill(pid, 0), 0) << "the service is gone";
  std::ifstream ng(state + "/nginx.pid");
  EXPECT_FALSE(ng.good()) << "nginx is gone";
  // Comes last because the checks above look inside this directory.
  run("rm -rf " + state);
}

}  // namespace
