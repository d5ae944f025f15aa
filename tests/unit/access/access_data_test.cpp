// The access lists compiled into the program: the manifests, the main window's capability and
// what they resolve to.

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/access/access_control.hpp"

namespace lindevar::shell {
namespace {

// Turns a command name into the form used in permission ids by swapping each underscore for a
// dash: internal_toggle_devtools becomes internal-toggle-devtools. It works on its own copy, so
// the caller's name stays as it was.
std::string dashed(std::string command) {
  std::ranges::replace(command, '_', '-');
  return command;
}

// Loads the manifests and the capability anew for each test, since gtest builds a fresh fixture
// object each time.
class EmbeddedAccessData : public ::testing::Test {
 protected:
  // The fatal assertions guard the dereferences below them, and a fatal failure here makes gtest
  // skip the test body, so no test runs on half-loaded data.
  void SetUp() override {
    auto manifests = load_access_manifests();
    ASSERT_TRUE(manifests.has_value()) << manifests.error();
    manifests_ = std::move(*manifests);
    auto capability = load_main_window_capability();
    ASSERT_TRUE(capability.has_value()) << capability.error();
    capability_ = std::move(*capability);
  }
  const AccessManifest& manifest(const std::string& key) const { return manifests_.at(key); }

  AccessManifestTable manifests_;
  Capability capability_;
};

TEST_F(EmbeddedAccessData, ManifestsHaveTheirKeysCountsAndDefaultSets) {
  const std::vector<std::string> expected_keys{"core",         "core:app",    "core:event",     "core:image",
                                               "core:menu",    "core:path",   "core:resources", "core:tray",
                                               "core:webview", "core:window", "device-platform"};
  std::vector<std::string> keys;
  for (const auto& [key, manifest] : manifests_) keys.push_back(key);
  // Compared as whole vectors, so an extra, missing or reordered key fails. A new manifest needs
  // an entry here and a row in the table below.
  EXPECT_EQ(keys, expected_keys);

  struct Counts {
    std::string key;
    std::size_t commands;
    std::size_t permissions;
    std::optional<std::size_t> default_members;
  };
  // Columns are commands, permissions and default members. Permissions are twice the commands, an
  // allow and a deny for each: core:app has 16 commands and 32 permissions. nullopt means no
  // default set at all, not an empty one.
  const Counts table[] = {
      {"core", 0, 0, 9},
      {"core:app", 16, 32, 8},
      {"core:event", 4, 8, 4},
      {"core:image", 5, 10, 5},
      {"core:menu", 22, 44, 22},
      {"core:path", 8, 16, 8},
      {"core:resources", 1, 2, 1},
      {"core:tray", 12, 24, 12},
      {"core:webview", 18, 36, 4},
      {"core:window", 79, 158, 28},
      {"device-platform", 3, 6, std::nullopt},
  };
  std::size_t all_permissions = 0, all_commands = 0;
  for (const Counts& row : table) {
    SCOPED_TRACE(row.key);
    const AccessManifest& m = manifest(row.key);
    // A set, because a command shows up in both its allow and its deny permission and must count
    // once.
    std::set<std::string> commands;
    for (const auto& [id, permission] : m.permissions) {
      commands.insert(permission.allowed_commands.begin(), permission.allowed_commands.end());
      commands.insert(permission.denied_commands.begin(), permission.denied_commands.end());
    }
    EXPECT_EQ(commands.size(), row.commands);
    EXPECT_EQ(m.permissions.size(), row.permissions);
    // The block below tests m.default_set alone but also reads *row.default_members, so both must
    // agree before it runs.
    ASSERT_EQ(m.default_set.has_value(), row.default_members.has_value());
    if (m.default_set) {
      EXPECT_EQ(m.default_set->identifier, "default");
      EXPECT_EQ(m.default_set->description, "");
      EXPECT_EQ(m.default_set->members.size(), *row.default_members);
      // Apart from "core", which gathers the other sets, a default set holds "allow-" permissions of its own.
      if (row.key != "core") {
        for (const std::string& member : m.default_set->members) {
          EXPECT_TRUE(member.starts_with("allow-") && m.permissions.contains(member)) << member;
        }
      }
    }
    EXPECT_TRUE(m.sets.empty());
    EXPECT_FALSE(m.global_scope_schema.has_value());
    all_permissions += m.permissions.size();
    all_commands += commands.size();
  }
  EXPECT_EQ(all_permissions, 336u);
  EXPECT_EQ(all_commands, 168u);
}

// Works each id out again from the permission's one command, then looks for the opposite
// permission in the same manifest. Together the two branches prove that allow and deny come in
// pairs.
TEST_F(EmbeddedAccessData, EveryPermissionIsThePlainAllowOrDenyOfOneCommand) {
  for (const auto& [key, m] : manifests_) {
    SCOPED_TRACE(key);
    bool seen_deny = false;
    for (const auto& [id, p] : m.permissions) {
      SCOPED_TRACE(id);
      EXPECT_EQ(p.identifier, id);
      const bool allow = !p.allowed_commands.empty();
      if (allow) {
        ASSERT_EQ(p.allowed_commands.size(), 1u);
        EXPECT_TRUE(p.denied_commands.empty());
        EXPECT_EQ(id, "allow-" + dashed(p.allowed_commands[0]));
        EXPECT_FALSE(seen_deny) << "an allow- permission after a deny- one";
        // For internal_toggle_maximize this finds deny-internal-toggle-maximize, whose denied
        // command must be the same name, underscores included.
        const auto partner = m.permissions.find("deny-" + dashed(p.allowed_commands[0]));
        ASSERT_NE(partner, m.permissions.end());
        EXPECT_EQ(partner->second.denied_commands, p.allowed_commands);
      } else {
        // A permission with both lists empty also lands in this branch and fails the count.
        ASSERT_EQ(p.denied_commands.size(), 1u);
        EXPECT_EQ(id, "deny-" + dashed(p.denied_commands[0]));
        EXPECT_TRUE(m.permissions.contains("allow-" + dashed(p.denied_commands[0])));
        seen_deny = true;
      }
      EXPECT_FALSE(p.description || p.allowed_scopes || p.denied_scopes || p.platforms || p.version);
    }
  }
}

TEST_F(EmbeddedAccessData, DefaultSetsListTheirMembersInOrder) {
  // Order counts in these comparisons. Members of core are a manifest key plus :default, while the
  // other sets name permissions of their own manifest without a prefix.
  EXPECT_EQ(manifest("core").default_set->members,
            (std::vector<std::string>{"core:path:default", "core:event:default", "core:window:default",
                                      "core:webview:default", "core:app:default", "core:image:default",
                                      "core:resources:default", "core:menu:default", "core:tray:default"}));
  EXPECT_EQ(manifest("core:app").default_set->members,
            (std::vector<std::string>{"allow-version", "allow-name", "allow-shell-version", "allow-identifier",
                                      "allow-bundle-type", "allow-register-listener", "allow-remove-listener",
                                      "allow-supports-multiple-windows"}));
  EXPECT_EQ(manifest("core:webview").default_set->members,
            (std::vector<std::string>{"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
                                      "allow-internal-toggle-devtools"}));
  // This set has 28 members, so just its two ends and four permissions that must stay out are
  // checked. Adding one of those four to the defaults would grant its command to the main window.
  const auto& window = manifest("core:window").default_set->members;
  EXPECT_EQ(window.front(), "allow-get-all-windows");
  EXPECT_EQ(window.back(), "allow-internal-toggle-maximize");
  for (std::string kept_out : {"allow-close", "allow-set-title", "allow-create", "allow-set-size-constraints"}) {
    EXPECT_EQ(std::ranges::find(window, kept_out), window.end()) << kept_out;
  }

  // There is no default set to list here, so the ids come from the permission table: three
  // commands, each with an allow and a deny.
  std::vector<std::string> device_platform;
  for (const auto& [id, p] : manifest("device-platform").permissions) device_platform.push_back(id);
  EXPECT_EQ(device_platform, (std::vector<std::string>{"allow-delete-secret", "allow-load-secret", "allow-store-secret",
                                                       "deny-delete-secret", "deny-load-secret", "deny-store-secret"}));
}

TEST_F(EmbeddedAccessData, MainWindowCapabilityAndWhatItResolvesTo) {
  EXPECT_EQ(capability_.windows, std::vector<std::string>{"main"});
  EXPECT_TRUE(capability_.webviews.empty());
  EXPECT_EQ(capability_.context, ExecutionContext::local);
  EXPECT_EQ(capability_.permissions, std::vector<std::string>{"core:default"});

  auto list = resolve_access_list(manifests_, capability_);
  ASSERT_TRUE(list.has_value()) << list.error();

  // Exactly the commands of the default sets, each granted once to the local page in "main".
  std::set<std::string> expected_keys;
  // Builds the expected keys from the manifests without the resolver. core is skipped because its
  // members name sets, not permissions, and device-platform drops out for having no default set,
  // so its commands aren't granted.
  for (const auto& [key, m] : manifests_) {
    if (key == "core" || !m.default_set) continue;
    for (const std::string& member : m.default_set->members) {
      expected_keys.insert(command_key(key, m.permissions.at(member).allowed_commands.at(0)));
    }
  }
  std::set<std::string> keys;
  for (const auto& [key, grants] : list->allowed_commands) keys.insert(key);
  EXPECT_EQ(keys, expected_keys);
  // The default sets add up to 8 + 4 + 5 + 22 + 8 + 1 + 12 + 4 + 28 = 92, so no two commands share
  // a key.
  EXPECT_EQ(keys.size(), 92u);
  // Spelled out, because expected_keys takes its format from command_key and can't show a mistake
  // in it. core:event with listen gives plugin:event|listen: the core: prefix goes, and
  // underscores in the command stay.
  for (std::string key : {"plugin:event|listen", "plugin:app|version", "plugin:path|is_absolute",
                          "plugin:resources|close", "plugin:menu|set_as_help_menu_for_nsapp",
                          "plugin:window|internal_toggle_maximize", "plugin:webview|internal_toggle_devtools"}) {
    EXPECT_TRUE(keys.contains(key)) << key;
  }

  const CommandGrant expected_grant{
      .context = ExecutionContext::local, .windows = {"main"}, .webviews = {}, .scope = std::nullopt};
  for (const auto& [key, grants] : list->allowed_commands) {
    SCOPED_TRACE(key);
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_EQ(grants[0], expected_grant);
  }
  // core:default brings in allow permissions without scopes, so the denied and scope lists must
  // stay empty.
  EXPECT_TRUE(list->denied_commands.empty());
  EXPECT_TRUE(list->command_scopes.empty());
  EXPECT_TRUE(list->global_scopes.empty());
  EXPECT_FALSE(list->application_command_check);
}

}  // namespace
}  // namespace lindevar::shell
