/*
 * Checks the two text parsers behind the program's settings and then the finished context that
 * carries those settings. The parsers are run over tables of accepted and refused texts. The
 * context is built from an asset table and an optional icon, and the tests compare its fixed
 * settings with literals, so a changed version, title or window size has to be changed here too.
 * The access list inside it is tried with real command keys.
 */
#include <gtest/gtest.h>

#include "app/app_context.hpp"

namespace lindevar::app {
namespace {

// Accepted are exactly three decimal numbers with dots between them. A lone 0 is fine but a
// leading zero is not, a trailing blank is refused rather than trimmed, and a number too large
// even for 64 bits gives nullopt instead of wrapping.
TEST(AppContextTest, SemanticVersionTable) {
  struct Case {
    const char* text;
    std::optional<shell::SemanticVersion> expected;
  };
  const Case cases[] = {
      {"0.1.1", shell::SemanticVersion{0, 1, 1}},
      {"10.20.30", shell::SemanticVersion{10, 20, 30}},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"01.2.3", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.x", std::nullopt},
      {"", std::nullopt},
      {"1.2.3 ", std::nullopt},
      {"99999999999999999999.0.0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_semantic_version(c.text);
    ASSERT_EQ(parsed.has_value(), c.expected.has_value());
    if (parsed) {
      EXPECT_EQ(*parsed, *c.expected);
    }
  }
}

// A URL needs the http or https scheme and a host. A port is optional, but a colon must be
// followed by one, and 99999 is above the highest port, 65535.
TEST(AppContextTest, HttpUrlTable) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:1420/", true},
      {"https://devices.example/x", true},
      {"http://h", true},
      {"ftp://h/", false},
      {"http://", false},
      {"http://:80/", false},
      {"http://h:99999/", false},
      {"http://h:/", false},
      {"http://a b/", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(is_http_url(text), ok) << text;
}

TEST(AppContextTest, GeneratedContextCarriesTheProgramsSettings) {
  shell::WebAssetTable assets;
  assets.global_hashes.push_back({shell::HashKind::script, "'sha256-x'"});
  shell::RgbaImage icon{1, 1, {0x17, 0x6b, 0x45, 0xff}};
  // The assets are moved in, so the single hash added above is what identifies the table later.
  // The icon is copied, which leaves its four bytes here to compare with.
  auto built = generated_context(std::move(assets), icon);
  ASSERT_TRUE(built) << built.error();
  const auto& context = *built;

  EXPECT_EQ(context.config.product_name, "Lindevar");
  EXPECT_EQ(context.config.version, "0.1.1");
  EXPECT_EQ(context.config.identifier, "com.lindevar.devices");
  EXPECT_EQ(context.config.dev_url, "http://127.0.0.1:1420/");
  // The length is checked apart from the text, so a failure tells a lost or added character from a
  // changed one.
  EXPECT_EQ(context.config.content_security_policy.size(), 120u);
  EXPECT_EQ(context.config.content_security_policy,
            "default-src 'self'; connect-src 'self' https: wss: http://127.0.0.1:* ws://127.0.0.1:*; style-src 'self' "
            "'unsafe-inline'");

  ASSERT_EQ(context.config.windows.size(), 1u);
  const auto& main = context.config.windows.front();
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.page, "index.html");
  EXPECT_EQ(main.title, "Lindevar");
  EXPECT_EQ(main.width, 1120u);
  EXPECT_EQ(main.height, 760u);
  EXPECT_EQ(main.min_width, 360u);
  EXPECT_EQ(main.min_height, 560u);
  EXPECT_TRUE(main.visible);
  EXPECT_TRUE(main.focused);
  EXPECT_FALSE(main.center);

  EXPECT_EQ(context.package.name, "Lindevar");
  EXPECT_EQ(context.package.version, (shell::SemanticVersion{0, 1, 1}));
  EXPECT_EQ(context.package.authors, "");
  EXPECT_EQ(context.package.description, "Native Lindevar client");
  EXPECT_EQ(context.package.package_name, "lindevar-client");

  ASSERT_TRUE(context.default_window_icon);
  EXPECT_EQ(context.default_window_icon->pixels, icon.pixels);
  ASSERT_EQ(context.assets.global_hashes.size(), 1u) << "the table handed in is the one kept";

  ASSERT_TRUE(context.access);
  // The same 92 commands that the default sets of the manifests add up to.
  EXPECT_EQ(context.access->list().allowed_commands.size(), 92u);
  // The two checks differ in the labels alone: the grant is tied to main, so another window is
  // refused the same command.
  EXPECT_TRUE(context.access->check("plugin:event|listen", {"main", "main", true}));
  EXPECT_FALSE(context.access->check("plugin:event|listen", {"other", "other", true}));
}

TEST(AppContextTest, NoIconIsNoError) {
  auto built = generated_context({}, std::nullopt);
  ASSERT_TRUE(built) << built.error();
  EXPECT_FALSE(built->default_window_icon);
}

}  // namespace
}  // namespace lindevar::app
