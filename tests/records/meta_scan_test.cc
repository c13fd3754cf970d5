/*
 * Checks the page reader scanMetaPage against a slower path that parses the whole page as one JSON
 * document and decodes each entry. viaScan and viaDocument each reduce a page to one string, so a
 * single comparison covers field values, entry order and whether the page fails. Two inputs on
 * which the readers differ by intent, a repeated top-level member and a NUL after the page, have
 * their own tests. The last test calls scanMetaPage directly to see how an error from its callback
 * ends the scan.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "drive/json_in.h"
#include "drive/meta_scan.h"
#include "tests/records/page_forms.h"

namespace lv {
namespace {

using testing_pages::viaDocument;
using testing_pages::viaScan;

// Nested arrays with an empty one innermost: deep(3) gives [[[]]]. levels must be at least 1 here,
// since 0 yields no text and would leave the member it fills without a value.
std::string deep(int levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// Proves agreement, not correctness: a page that both readers misread in the same way still
// passes. Error texts are not compared either, as both forms reduce a failure to the same word.
TEST(MetaScan, ReadsAPageAsTheDocumentDoes) {
  // The data member is compared as its undecoded text, "aGk=", on both paths: viaScan fails the
  // page if the Meta arrives with decoded data, and viaDocument takes the member out before
  // decodeMeta sees it.
  const std::string entry =
      R"({"atime":0,"chunks":[],"ctime":1799000609418,"data":"aGk=","hash":"0b2b","id":19970,)"
      R"("inline":true,"kind":"f","mode":420,"mtime":1700000000000,"own":true,)"
      R"("parent":"/s/d0189","path":"/s/d0189/f067","size":2,"version":19971})";
  // The depth cases at the end count the containers around the value. Inside an entry there are
  // three (page object, entries array, entry object), so deep(kJsonDepthMax - 3) lands exactly on
  // the bound and - 2 goes one past. Directly in the page object there is one, hence - 1 and no
  // subtraction.
  const std::vector<std::string> pages = {
      R"({"entries":[)" + entry + "," + entry + R"(],"next":["/s/d0189","f067"]})",
      R"({"entries":[],"next":[]})",
      R"({"entries":null,"next":null})",
      R"({})",
      R"( { "next" : [ "/a" , "b" ] , "entries" : [ { "id" : 1 , "path" : "/a/b" } ] } )",
      // Members of every kind the reader does not know, nested.
      R"({"x":{"a":[1,-2.5e3,true,false,null,{"b":"c\"d"}],"e":{}},"entries":[{"id":2,)"
      R"("path":"/q","future":[[],[{}]],"n":-0,"f":1E+2,"s":"\\"}],"y":[]})",
      // Escapes and characters beyond ASCII in names.
      R"({"entries":[{"path":"/caf\u00e9/\ud83d\ude00/a\/b\n\t\"","parent":"/é"}]})",
      // Chunks, with members past the two it reads.
      R"({"entries":[{"id":3,"path":"/c","chunks":[["main/c/ab",5],["main/c/cd",6,true,{"z":1}]]}]})",
      // Null members keep their zero value; the last of a repeated member counts.
      R"({"entries":[{"id":null,"path":null,"mode":null,"chunks":null,"data":null,"inline":null}]})",
      R"({"entries":[{"id":1,"id":2,"chunks":[["a",1]],"chunks":[["b",2]],"data":"x","data":"y"}]})",
      R"({"entries":[{"mode":"x","id":"y","chunks":5,"inline":1,"path":2,"mode":7,"id":3,)"
      R"("chunks":[],"inline":true,"path":"/p"}]})",
      R"({"entries":[{"mode":7,"mode":"x"}]})",
      R"({"entries":[{"chunks":[["k",1]],"chunks":[["k"]]}]})",
      R"({"entries":[{"chunks":[["k"]],"chunks":null}]})",
      R"({"entries":[{"id":1,"id":null,"path":"/a","path":null}]})",
      R"({"entries":[{"id":9223372036854775807,"size":-9223372036854775808,"mode":4294967295}]})",
      R"({"x":1e300,"y":-0.0e-5,"z":123456789012345678901234567890,"entries":[{"id":-0}]})",
      R"({"x":1e400,"entries":[]})",
      R"({"x":-1e400,"entries":[]})",
      R"({"x":1)" + std::string(400, '0') + R"(,"entries":[]})",
      R"({"entries":[{"id":123456789012345678901234567890}]})",
      // Failures: wrong types.
      R"({"entries":[{"id":"1"}]})",
      R"({"entries":[{"id":1.5}]})",
      R"({"entries":[{"id":1e3}]})",
      R"({"entries":[{"id":9223372036854775808}]})",
      R"({"entries":[{"size":-9223372036854775809}]})",
      R"({"entries":[{"mode":-1}]})",
      R"({"entries":[{"mode":4294967296}]})",
      R"({"entries":[{"inline":"yes"}]})",
      R"({"entries":[{"path":5}]})",
      R"({"entries":[{"data":5}]})",
      R"({"entries":[{"chunks":{}}]})",
      R"({"entries":[{"chunks":[["k"]]}]})",
      R"({"entries":[{"chunks":[[1,"k"]]}]})",
      R"({"entries":[{"chunks":[["k","1"]]}]})",
      R"({"entries":[{"chunks":[["k",1.5]]}]})",
      R"({"entries":[{"chunks":["k"]}]})",
      R"({"entries":[5]})",
      R"({"entries":{}})",
      R"({"entries":[],"next":"x"})",
      R"([])",
      // Failures: no JSON.
      R"({"entries":[{"id":1,}]})",
      R"({"entries":[{"id":1}],})",
      R"({"entries":[{"id":01}]})",
      R"({"entries":[{"id":1}]} x)",
      R"({"entries":[{"id":1})",
      R"({"entries":[{"path":"/a\ud800"}]})",
      R"({"entries":[{"path":"/a\udc00x"}]})",
      R"({"entries":[{"path":"/a\x"}]})",
      R"({"entries":[{"x":tru}]})",
      R"({"entries":[{"x":-}]})",
      R"({"entries":[{"x":1.}]})",
      R"({"entries":[{"x":[1 2]}]})",
      R"({"entries":[{"x":{"a" 1}}]})",
      R"({"entries":[{"x":{"a":1]}]})",
      std::string(R"({"entries":[{"path":"/a)") + '\x01' + R"("}]})",
      std::string(R"({"entries":[{"path":"/a)") + "\xc3\x28" + R"("}]})",
      std::string(R"({"entries":[{"path":"/a)") + "\xed\xa0\x80" + R"("}]})",
      std::string(R"({"entries":[{"path":"/a)") + "\xc0\xaf" + R"("}]})",
      "",
      // Nesting: within the bound, and one past it.
      R"({"entries":[{"x":)" + deep(kJsonDepthMax - 3) + "}]}",
      R"({"entries":[{"x":)" + deep(kJsonDepthMax - 2) + "}]}",
      R"({"x":)" + deep(kJsonDepthMax - 1) + "}",
      R"({"x":)" + deep(kJsonDepthMax) + "}",
  };
  for (const std::string& p : pages) {
    // A mismatch prints the page and the loop goes on, so one run shows every page that differs.
    EXPECT_EQ(viaScan(p), viaDocument(p)) << p;
  }
}

// Only the page's own members are held to this; a member repeated inside an entry is accepted
// above, with the last one counting.
TEST(MetaScan, APageNamingItsEntriesOrCursorTwiceFails) {
  // The document keeps the last; a reader that goes through the page once has handed the first
  // entries over already, so the page is refused instead.
  EXPECT_EQ(viaScan(R"({"entries":[{"id":1}],"entries":[{"id":2}]})"), "error");
  // The name alone decides: the repeat is refused even though its value is null.
  EXPECT_EQ(viaScan(R"({"next":["a","b"],"next":null})"), "error");
}

// The NUL is appended as a char to a std::string, which keeps it and the text behind it within the
// length; inside a plain literal it would end the string early.
TEST(MetaScan, APageWithANulAfterItFails) {
  // The document reader stops at the NUL and takes the page; the page reader refuses what follows.
  const std::string text = std::string(R"({"entries":[{"id":4}]})") + '\0' + "anything";
  EXPECT_NE(viaDocument(text), "error");
  EXPECT_EQ(viaScan(text), "error");
}

// The entry with id 3 must never reach the callback.
TEST(MetaScan, AnErrorOfTheReceiverEndsTheScan) {
  int seen = 0;
  auto page = scanMetaPage(R"({"entries":[{"id":1},{"id":2},{"id":3}]})",
                           [&](Meta& m, std::string&) -> Error {
                             // Counted before the check, so the call that refuses is included: ids
                             // 1 and 2 make 2.
                             seen++;
                             if (m.ID == 2) return Error::msg("enough");
                             return {};
                           });
  EXPECT_FALSE(page.ok());
  EXPECT_EQ(seen, 2);
}

}  // namespace
}  // namespace lv
