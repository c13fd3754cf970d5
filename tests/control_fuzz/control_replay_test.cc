// The control request entry over its seed corpus, mutations of it and random bytes, in the normal
// build; and the answers a few whole requests get.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "app/control.h"
#include "tests/control_fuzz/control_entry.h"
#include "tests/testing/corpus.h"

namespace lv {
namespace {

// Drives the control endpoint in two ways. Raw bytes go through the fuzz entry, which traps on a
// malformed reply, so a failure there ends the whole process instead of one test. Whole requests
// go straight to answerRequest, where each table row pairs a request and a token with the status
// it must get.
void feed(const std::string& s) {
  fuzz::feedControlRequest(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(ControlRequestFuzz, SeedsMutationsAndNoise) {
  auto corpus = testing::readCorpus("tests/control_fuzz/corpus");
  ASSERT_GE(corpus.size(), 5u);
  // The fixed seed makes a run repeatable, so a trap hit once is hit again.
  std::mt19937 rng(11);
  for (auto& s : corpus) feed(s);
  for (int i = 0; i < 4000; i++) {
    std::string s = corpus[rng() % corpus.size()];
    int edits = 1 + static_cast<int>(rng() % 4);
    // An erase can empty the string, and rng() % 0 would be undefined, so the edits stop there.
    for (int k = 0; k < edits && !s.empty(); k++) {
      size_t at = rng() % s.size();
      switch (rng() % 3) {
        case 0:
          s[at] = static_cast<char>(rng());
          break;
        case 1:
          // A count that runs past the end is cut off by erase itself.
          s.erase(at, 1 + rng() % 8);
          break;
        default:
          s.insert(at, std::string(1 + rng() % 8, static_cast<char>(rng())));
          break;
      }
    }
    feed(s);
  }
  for (int i = 0; i < 500; i++) {
    // Lengths run from 0 to 299, so an empty request can occur.
    std::string s(rng() % 300, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    feed(s);
  }
}

struct noStats final : statsSource {
  nlohmann::json stats(bool) override { return nlohmann::json::object(); }
};

TEST(ControlRequestFuzz, WholeRequestsGetTheServersAnswers) {
  noStats st;
  // Without a status source, /status gets 404, as the third row expects.
  controlRouter r(&st, nullptr, std::chrono::nanoseconds(0));
  std::string tok(64, 'f');
  // This line brings its own CRLF; the rows add one more to end the headers.
  std::string auth = "Authorization: Bearer " + tok + "\r\n";
  struct {
    std::string req, token;
    int want;
  } cases[] = {
      {"GET /stats HTTP/1.1\r\n\r\n", "", 200},
      {"DELETE /stats HTTP/1.1\r\n\r\n", "", 200},
      {"GET /status HTTP/1.1\r\n\r\n", "", 404},
      {"GET /stats HTTP/1.1\r\nHost: localhost:9\r\n" + auth + "\r\n", tok, 200},
      {"GET /stats HTTP/1.1\r\nHost: [::1]:9\r\n" + auth + "\r\n", tok, 200},
      {"GET /stats HTTP/1.1\r\nHost: localhost:10\r\n" + auth + "\r\n", tok, 403},
      {"GET /stats HTTP/1.1\r\n" + auth + "\r\n", tok, 403},
      {"GET /stats HTTP/1.1\r\nHost: localhost:9\r\n\r\n", tok, 401},
      {"GET /stats HTTP/1.1\r\nHost: localhost:9\r\nAuthorization: Bearer " + tok + "0\r\n\r\n",
       tok, 401},
      {"GET /stats HTTP/1.1\r\nHost: localhost:9\r\nX: " + std::string(20000, 'x') + "\r\n\r\n", "",
       431},
      {"POST /stats HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'b'), "",
       413},
      {"GET /stats HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", "", 400},
      {"GET /stats\r\n\r\n", "", 400},
      {"", "", 400},
  };
  for (auto& c : cases) {
    // The endpoint's own port is 9, so Host localhost:10 gets 403 even with the right token. A
    // token with one character too many gets 401.
    EXPECT_EQ(answerRequest(c.req, &r, c.token, 9).status, c.want) << c.req.substr(0, 80);
  }
}

}  // namespace
}  // namespace lv
