#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/crypto.hpp"
#include "shell/assets/web_assets.hpp"
#include "unit/assets/support.hpp"
#include "util/base64.hpp"

namespace lindevar::shell {
namespace {

using testing::kAppPolicy;
using testing::parse_policy;
using testing::sources_of;

constexpr const char* kDist = LINDEVAR_WEB_DIST_DIR;
const std::string kScriptKey = "/assets/index-BoFQtZpP.js";
const std::string kStyleKey = "/assets/index-CxQ2icD5.css";

std::optional<std::vector<std::uint8_t>> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// CSP hash sources use the standard alphabet with padding.
std::string standard_base64(std::span<const std::uint8_t> bytes) {
  std::string text = util::base64url_encode(bytes);
  for (char& c : text) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (text.size() % 4 != 0) text += '=';
  return text;
}

class EmbeddedTable : public ::testing::Test {
 protected:
  WebAssetTable table = embedded_web_asset_table();
};

TEST_F(EmbeddedTable, HoldsExactlyTheBuiltPage) {
  std::vector<std::string> keys;
  for (const auto& [key, stream] : table.assets) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{kScriptKey, kStyleKey, "/index.html"}));

  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    std::optional<std::vector<std::uint8_t>> built = read_file(kDist + key);
    ASSERT_TRUE(built.has_value()) << "cannot read " << kDist << key;
    EXPECT_FALSE(built->empty());
    // Compressed, not stored as it is.
    EXPECT_LT(table.assets.at(key).size(), built->size());
    EXPECT_EQ(table.get(key), built);
  }

  std::optional<std::vector<std::uint8_t>> html = table.get("/index.html");
  ASSERT_TRUE(html.has_value());
  const std::string text(html->begin(), html->end());
  EXPECT_NE(text.find("src=\"" + kScriptKey + "\""), std::string::npos) << text;
  EXPECT_NE(text.find("href=\"" + kStyleKey + "\""), std::string::npos) << text;
}

TEST_F(EmbeddedTable, CarriesTheScriptDigestForThePolicy) {
  std::optional<std::vector<std::uint8_t>> script = read_file(kDist + kScriptKey);
  ASSERT_TRUE(script.has_value());
  const std::string expected = "'sha256-" + standard_base64(platform::sha256(*script)) + "'";
  ASSERT_EQ(expected.size(), 53u);

  ASSERT_EQ(table.global_hashes.size(), 1u);
  EXPECT_EQ(table.global_hashes[0].kind, HashKind::script);
  EXPECT_EQ(table.global_hashes[0].source, expected);
  ASSERT_EQ(table.page_hashes.size(), 1u);
  ASSERT_TRUE(table.page_hashes.contains("/index.html"));
  EXPECT_TRUE(table.page_hashes.at("/index.html").empty());

  std::optional<AssetResponse> page = serve_asset(table, kAppPolicy, "/");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->key, "/index.html");
  EXPECT_EQ(page->mime_type, "text/html");
  ASSERT_TRUE(page->content_security_policy.has_value());
  EXPECT_EQ(sources_of(parse_policy(*page->content_security_policy), "script-src"),
            (std::vector<std::string>{"'self'", expected}));
}

}  // namespace
}  // namespace lindevar::shell
