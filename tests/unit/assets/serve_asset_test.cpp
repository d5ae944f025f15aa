#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shell/assets/web_assets.hpp"
#include "unit/assets/support.hpp"

namespace lindevar::shell {
namespace {

using testing::bytes_of;
using testing::FakeTable;
using testing::kAppPolicy;

const std::string kLarge = [] {
  // Larger than any one output chunk a decoder might use, and not trivially repetitive.
  std::string text;
  for (int i = 0; text.size() < 300'000; ++i) text += std::to_string(i * 7919 % 100'003) + ",";
  return text;
}();

class ServeAsset : public ::testing::Test {
 protected:
  ServeAsset() {
    site.add("/index.html", "<!doctype html><p>index</p>");
    site.add("/about.html", "about page");
    site.add("/docs/index.html", "docs index");
    site.add("/app.js", "console.log(1)");
    site.add("/style.css", "p{}");
    site.add("/data.json", "{}");
    site.add("/logo.svg", "<svg/>");
    site.add("/icon.png", "PNG");
    site.add("/file.bin", "bin");
    site.add("/a b.txt", "spaced");
    site.add("/x/y.js", "nested");
    // "/guide" itself is damaged; the ".html" fall-back must still find the page.
    site.add_stream("/guide", {0xde, 0xad, 0xbe, 0xef});
    site.add("/guide.html", "guide");
    site.add_stream("/broken.js", {0x1b, 0xff, 0xff, 0xff, 0x00});
    site.table.global_hashes = {{HashKind::script, "'sha256-GLOBAL'"}};
    site.table.page_hashes["/index.html"] = {};
    site.table.page_hashes["/about.html"] = {{HashKind::style, "'sha256-ABOUTSTYLE'"}};
  }
  FakeTable site;
};

TEST_F(ServeAsset, ResolvesRequestPaths) {
  struct Case {
    std::string request;
    std::string key;
  };
  const Case cases[] = {
      {"/app.js", "/app.js"},
      {"/index.html", "/index.html"},
      // Query and fragment are not part of the path, whichever comes first.
      {"/app.js?v=1", "/app.js"},
      {"/app.js#top", "/app.js"},
      {"/app.js?v=1#top", "/app.js"},
      {"/app.js#top?v=1", "/app.js"},
      {"/style.css?", "/style.css"},
      // Percent-decoding, either hex case, "/" included.
      {"/a%20b.txt", "/a b.txt"},
      {"/x%2Fy.js", "/x/y.js"},
      {"/x%2fy.js", "/x/y.js"},
      {"/%61pp.js", "/app.js"},
      {"/app.js%3Fv=1", "/index.html"},
      // A malformed escape names nothing: the page answers.
      {"/app.js%", "/index.html"},
      {"/app%2.js", "/index.html"},
      {"/app%zz.js", "/index.html"},
      {"/about%", "/index.html"},
      // One trailing '/' is dropped, not two.
      {"/app.js/", "/app.js"},
      {"/app.js//", "/index.html"},
      // The ".html" and "/index.html" fall-backs.
      {"/about", "/about.html"},
      {"/about/", "/about.html"},
      {"/about?tab=2", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/docs%2F", "/docs/index.html"},
      // The empty path is the page.
      {"/", "/index.html"},
      {"", "/index.html"},
      {"?x=1", "/index.html"},
      {"#x", "/index.html"},
      {"%2F", "/index.html"},
      // Unknown paths are the page's own routes.
      {"/devices/42", "/index.html"},
      {"/nope.js", "/index.html"},
      {"/%00", "/index.html"},
      // A damaged entry counts as absent.
      {"/guide", "/guide.html"},
      {"/broken.js", "/index.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("request \"" + c.request + "\"");
    std::optional<AssetResponse> response = serve_asset(site.table, kAppPolicy, c.request);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->key, c.key);
    EXPECT_EQ(response->body, site.table.get(c.key));
    EXPECT_EQ(response->content_security_policy.has_value(), c.key.ends_with(".html"));
  }
}

TEST_F(ServeAsset, MediaTypesFollowTheExtension) {
  const std::pair<std::string, std::string> cases[] = {
      {"/index.html", "text/html"},
      {"/about", "text/html"},
      {"/app.js", "text/javascript"},
      {"/style.css", "text/css"},
      {"/data.json", "application/json"},
      {"/logo.svg", "image/svg+xml"},
      {"/icon.png", "image/png"},
      {"/file.bin", "application/octet-stream"},
      {"/a%20b.txt", "application/octet-stream"},
  };
  for (const auto& [request, type] : cases) {
    SCOPED_TRACE(request);
    std::optional<AssetResponse> response = serve_asset(site.table, kAppPolicy, request);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->mime_type, type);
  }
}

TEST_F(ServeAsset, WithoutADecodablePageOnlyExistingAssetsAreServed) {
  for (bool damaged : {true, false}) {
    SCOPED_TRACE(damaged ? "index.html damaged" : "index.html absent");
    if (damaged) {
      site.add_stream("/index.html", {0x00, 0x01, 0x02});
    } else {
      site.table.assets.erase("/index.html");
    }
    for (const char* request : {"/", "", "/nope", "/broken.js", "/app.js%", "/index.html"}) {
      SCOPED_TRACE(request);
      EXPECT_FALSE(serve_asset(site.table, kAppPolicy, request).has_value());
    }
    std::optional<AssetResponse> script = serve_asset(site.table, kAppPolicy, "/app.js");
    ASSERT_TRUE(script.has_value());
    EXPECT_EQ(script->body, bytes_of("console.log(1)"));
    std::optional<AssetResponse> page = serve_asset(site.table, kAppPolicy, "/about/");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->key, "/about.html");
  }
}

TEST_F(ServeAsset, GetDecodesEntriesAndRefusesDamagedOnes) {
  EXPECT_EQ(site.table.get("/about.html"), bytes_of("about page"));
  site.add("/large.js", kLarge);
  EXPECT_EQ(site.table.get("/large.js"), bytes_of(kLarge));
  EXPECT_FALSE(site.table.get("/missing").has_value());
  EXPECT_FALSE(site.table.get("about.html").has_value());

  site.add("/empty.txt", "");
  std::optional<std::vector<std::uint8_t>> empty = site.table.get("/empty.txt");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  const std::vector<std::uint8_t> good = testing::brotli(kLarge);
  std::vector<std::uint8_t> trailing = testing::brotli("about page");
  trailing.push_back(0x00);
  std::vector<std::uint8_t> flipped = good;
  flipped[flipped.size() / 2] ^= 0x5a;
  struct Damaged {
    std::string name;
    std::vector<std::uint8_t> stream;
    // Brotli carries no checksum: a changed byte may still decode, just not to the original.
    bool may_decode = false;
  };
  const Damaged damaged[] = {
      {"empty stream", {}},
      {"truncated", std::vector<std::uint8_t>(good.begin(), good.begin() + good.size() / 2)},
      {"last byte missing", std::vector<std::uint8_t>(good.begin(), good.end() - 1)},
      {"bytes after the end", trailing},
      {"not brotli", bytes_of("plain text, not a brotli stream")},
      {"corrupted in the middle", flipped, true},
  };
  for (const Damaged& d : damaged) {
    SCOPED_TRACE(d.name);
    site.add_stream("/damaged", d.stream);
    std::optional<std::vector<std::uint8_t>> decoded = site.table.get("/damaged");
    if (d.may_decode && decoded) {
      EXPECT_NE(*decoded, bytes_of(kLarge));
    } else {
      EXPECT_FALSE(decoded.has_value());
    }
  }
}

TEST_F(ServeAsset, PageHashesFollowTheGlobalOnes) {
  auto sources = [](const std::vector<HashSource>& hashes) {
    std::vector<std::pair<HashKind, std::string>> out;
    for (const HashSource& h : hashes) out.emplace_back(h.kind, h.source);
    return out;
  };
  using Pairs = std::vector<std::pair<HashKind, std::string>>;
  EXPECT_EQ(sources(site.table.csp_hashes("/about.html")),
            (Pairs{{HashKind::script, "'sha256-GLOBAL'"}, {HashKind::style, "'sha256-ABOUTSTYLE'"}}));
  EXPECT_EQ(sources(site.table.csp_hashes("/index.html")), (Pairs{{HashKind::script, "'sha256-GLOBAL'"}}));
  EXPECT_EQ(sources(site.table.csp_hashes("/guide.html")), (Pairs{{HashKind::script, "'sha256-GLOBAL'"}}));
}

}  // namespace
}  // namespace lindevar::shell
