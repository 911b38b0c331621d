/*
 * Checks the embedded asset store against the files it was built from, and pins its lookup rules
 * and error texts. kListed drives both the content test and the test of the exact path set, so an
 * asset added to or dropped from the store needs the same change there. The sources are read at
 * run time from under ORVEX_SOURCE_ROOT, so the source tree and its node_modules must be present.
 * Damaged data goes through AssetFrom with a table built in the test, which leaves the real one
 * alone.
 */
#include "client/assets/asset.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace orvex::client::assets {
namespace {

// A file that can't be opened is recorded as a failure and read as an empty string; EXPECT is used
// because ASSERT can't return from a function with a result. The caller's check for an empty
// string then stops the test. Binary mode keeps line ends as they are on disk.
std::string readSource(const std::string& rel) {
  std::ifstream in(std::string(ORVEX_SOURCE_ROOT) + "/" + rel, std::ios::binary);
  EXPECT_TRUE(in) << rel;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// path is the key in the store, source the file relative to the source root; the two differ for
// whatever comes out of a package.
struct Listed {
  const char* path;
  const char* source;
};

// The store's fixed contents and where each file comes from.
const Listed kListed[] = {
    {"assets/client/page.html", "assets/client/page.html"},
    {"assets/client/static/js/orvex.js", "assets/client/static/js/orvex.js"},
    {"assets/client/static/css/bootstrap.min.css",
     "node_modules/bootstrap2/docs/assets/css/bootstrap.css"},
    {"assets/client/static/img/glyphicons-halflings.png",
     "node_modules/bootstrap2/img/glyphicons-halflings.png"},
    {"assets/client/static/css/highlight.min.css",
     "node_modules/@highlightjs/cdn-assets/styles/default.min.css"},
    {"assets/client/static/js/highlight.min.js",
     "node_modules/@highlightjs/cdn-assets/highlight.min.js"},
    {"assets/client/static/js/jquery-1.9.1.min.js", "node_modules/jquery/jquery.min.js"},
    {"assets/client/static/js/jquery.timeago.js", "node_modules/timeago/jquery.timeago.js"},
    {"assets/client/static/js/angular.js", "node_modules/angular/angular.min.js"},
    {"assets/client/static/js/angular-sanitize.min.js",
     "node_modules/angular-sanitize/angular-sanitize.min.js"},
    {"assets/client/static/js/vkbeautify.js", "node_modules/vkbeautify/index.js"},
    {"assets/client/static/js/base64.js", "assets/client/static/js/base64.js"},
    {"assets/client/tls/orvexroot.crt", "assets/client/tls/orvexroot.crt"},
};

// An ASSERT that fails leaves the whole test, so the entries after it go unchecked in that run;
// the trace names the path it stopped at.
TEST(Asset, EveryListedPathHoldsItsSourceFile) {
  for (const auto& l : kListed) {
    SCOPED_TRACE(l.path);
    auto got = Asset(l.path);
    ASSERT_FALSE(got.err) << got.err.Message();
    std::string want = readSource(l.source);
    ASSERT_FALSE(want.empty());
    if (std::string(l.path).ends_with("vkbeautify.js")) {
      // CommonJS in the package; the page needs it as a browser global.
      EXPECT_TRUE(got.value.starts_with("(function () {\nvar module = { exports: {} }"));
      // The package's text must sit unchanged between the opening and closing lines of the
      // wrapper.
      EXPECT_NE(got.value.find(want), std::string::npos);
      EXPECT_TRUE(got.value.ends_with("\n;window.vkbeautify = module.exports;\n})();\n"));
    } else {
      // Sizes are compared first to give a short, readable failure; EXPECT_TRUE on the contents
      // keeps whole files out of the message.
      EXPECT_EQ(got.value.size(), want.size());
      EXPECT_TRUE(got.value == want);
    }
  }
}

TEST(Asset, TableHoldsExactlyTheListedPaths) {
  std::set<std::string> want;
  for (const auto& l : kListed) want.insert(l.path);
  std::set<std::string> got;
  // insert reports false for a path already seen. Comparing the sets alone would hide a duplicate
  // entry.
  for (const auto& e : Table()) EXPECT_TRUE(got.insert(std::string(e.path)).second) << e.path;
  EXPECT_EQ(got, want);
}

TEST(Asset, UnknownPathsAreNotFound) {
  const char* paths[] = {
      "/assets/client/page.html",     // no leading-slash removal
      "Assets/client/page.html",      // no case folding
      "assets/client/static",         // a directory is no entry
      "assets/client/./page.html",    // no "." resolution
      "assets/client/static/js/x.js",
      "",
  };
  for (const char* p : paths) {
    auto got = Asset(p);
    ASSERT_TRUE(got.err) << p;
    // The path appears unquoted, so the empty one gives "Asset  not found" with two spaces.
    EXPECT_EQ(got.err.Message(), std::string("Asset ") + p + " not found");
    EXPECT_TRUE(got.value.empty());
  }
}

TEST(Asset, BackslashesCountAsSlashes) {
  auto page = Asset("assets/client/page.html");
  auto back = Asset("assets\\client\\page.html");
  ASSERT_FALSE(back.err);
  EXPECT_EQ(back.value, page.value);
  // The message names the path as the caller wrote it.
  EXPECT_EQ(Asset("\\assets\\client\\page.html").err.Message(),
            "Asset \\assets\\client\\page.html not found");
}

// Both results start equal, then one byte of the first is changed; the second must not follow, as
// it would if calls shared a buffer.
TEST(Asset, EachCallReturnsItsOwnCopy) {
  auto a = Asset("assets/client/static/js/orvex.js");
  auto b = Asset("assets/client/static/js/orvex.js");
  ASSERT_FALSE(a.err);
  EXPECT_EQ(a.value, b.value);
  a.value[0] = '#';
  EXPECT_NE(a.value, b.value);
}

TEST(Asset, DamagedDataIsAnError) {
  const Entry* page = nullptr;
  for (const auto& e : Table()) {
    // The pointer refers to the table's own entry, whose compressed bytes are cut in half below to
    // get a valid header with a missing end.
    if (e.path == "assets/client/page.html") page = &e;
  }
  ASSERT_NE(page, nullptr);
  const unsigned char notGzip[] = "plain text, no gzip header";
  const Entry table[] = {
      {"x/truncated", page->gz.first(page->gz.size() / 2)},
      {"x/garbage", notGzip},
      {"x/empty", {}},
  };
  // The message names the path twice: first as the caller wrote it, then as the table holds it.
  // The backslash case shows both forms at once.
  struct Case {
    const char* path;
    const char* message;
  } cases[] = {
      {"x/truncated", "Asset x/truncated can't read by error: Read \"x/truncated\": unexpected EOF"},
      {"x\\truncated", "Asset x\\truncated can't read by error: Read \"x/truncated\": unexpected EOF"},
      {"x/garbage", "Asset x/garbage can't read by error: Read \"x/garbage\": incorrect header check"},
      {"x/empty", "Asset x/empty can't read by error: Read \"x/empty\": unexpected EOF"},
  };
  for (const auto& c : cases) {
    auto got = AssetFrom(table, c.path);
    ASSERT_TRUE(got.err) << c.path;
    EXPECT_EQ(got.err.Message(), c.message);
  }
}

TEST(Asset, TrustRootKeepsItsForm) {
  auto crt = Asset("assets/client/tls/orvexroot.crt");
  ASSERT_FALSE(crt.err);
  const std::string& t = crt.value;
  size_t begins = 0;
  // The search goes on one byte after the last match, so each certificate is counted once. The
  // pattern includes the CRLF, so a header line ending in a bare LF would not count.
  for (size_t at = 0; (at = t.find("-----BEGIN CERTIFICATE-----\r\n", at)) != std::string::npos; ++at) {
    ++begins;
  }
  EXPECT_EQ(begins, 2u);
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\n') {
      // i > 0 keeps a line feed in first place from reading before the start of the string.
      ASSERT_TRUE(i > 0 && t[i - 1] == '\r') << "bare LF at " << i;
    }
  }
  EXPECT_TRUE(t.ends_with("-----END CERTIFICATE-----\r\n"));
}

TEST(Asset, GlyphSpriteIsThePng) {
  auto png = Asset("assets/client/static/img/glyphicons-halflings.png");
  ASSERT_FALSE(png.err);
  // The fields checked below lie at bytes 16 to 25, after the 8-byte signature and the chunk's
  // 4-byte length and 4-byte type.
  ASSERT_GT(png.value.size(), 26u);
  EXPECT_EQ(png.value.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // IHDR: width 469, height 159, 8 bits, colour type 4 (grey with alpha).
  EXPECT_EQ(png.value.substr(16, 10), std::string("\0\0\x01\xd5\0\0\0\x9f\x08\x04", 10));
}

TEST(Asset, PageTemplateHasOneAction) {
  auto page = Asset("assets/client/page.html");
  ASSERT_FALSE(page.err);
  const std::string& p = page.value;
  EXPECT_TRUE(p.starts_with("<html")) << "the server sniffs text/html from the first bytes";
  size_t at = p.find("{%");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(p.substr(at, 5), "{%.%}");
  // The first search starts just past the opening mark found above, the second after all five
  // characters of "{%.%}", so neither meets the known action again.
  EXPECT_EQ(p.find("{%", at + 1), std::string::npos);
  EXPECT_EQ(p.find("%}", at + 5), std::string::npos);
}

}  // namespace
}  // namespace orvex::client::assets
