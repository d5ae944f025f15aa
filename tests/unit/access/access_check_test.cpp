// The check the window shell makes on each call from a page, the resolution of permission names
// into grants, the reading of the lists and label patterns.

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/access/access_control.hpp"

namespace lindevar::shell {
namespace {

// The origins differ in one respect at a time from the local main window: remote_main in where the
// page comes from, local_other in its labels.
const CallOrigin local_main{.window_label = "main", .webview_label = "main", .local = true};
const CallOrigin remote_main{.window_label = "main", .webview_label = "main", .local = false};
const CallOrigin local_other{.window_label = "other", .webview_label = "other", .local = true};

// A refusal must not pass for one of the program's own "UPPER_CODE: message" errors.
void expect_shell_text(const std::string& text) {
  // A fatal assertion leaves only this helper, not the test that called it. It has to come first,
  // since the next line reads text[0].
  ASSERT_FALSE(text.empty());
  // The cast matters: islower is undefined for a negative char, which a byte of a non-ASCII
  // character can be.
  EXPECT_TRUE(std::islower(static_cast<unsigned char>(text[0]))) << text;
  const auto colon = text.find(": ");
  if (colon != std::string::npos) {
    // For "STATE: x" the head is "STATE", all capitals, and the check fails. A key such as
    // "plugin:demo|run" has no space after its colon, so it does not count as a head.
    const std::string head = text.substr(0, colon);
    EXPECT_FALSE(std::ranges::all_of(head, [](char c) {
      return std::isupper(static_cast<unsigned char>(c)) || c == '_';
    })) << text;
  }
}

// Takes the lists built into the program through load, resolve and check, where the hand-made
// tests below start from tables of their own.
AccessChecker embedded_checker() {
  auto manifests = load_access_manifests();
  auto capability = load_main_window_capability();
  EXPECT_TRUE(manifests && capability);
  auto list = resolve_access_list(*manifests, *capability);
  // The text after << is evaluated only when the expectation fails, so error() is not called on a
  // list that resolved. The same pattern recurs below.
  EXPECT_TRUE(list.has_value()) << list.error();
  // The manifests are moved only now, because resolving the list above still reads them.
  return AccessChecker(std::move(*manifests), std::move(*list));
}

TEST(AccessCheck, EmbeddedListsDecideEachCall) {
  const AccessChecker checker = embedded_checker();
  // The totals catch a grant or a manifest added to or dropped from the embedded lists even when
  // no case below names it. A deliberate change to those lists has to update them.
  EXPECT_EQ(checker.list().allowed_commands.size(), 92u);
  EXPECT_EQ(checker.manifests().size(), 11u);

  struct Case {
    std::string key;
    CallOrigin origin;
    bool allowed;
  };
  // The refused keys include real commands that are not granted, then near misses: another case, a
  // plural, a "core:" prefix, a trailing space, an empty command. Next, a granted command is tried
  // from wrong labels and from a remote page. Keys without the plugin prefix pass from both local
  // windows but not from a remote page; "STATE: x" checks that a key shaped like a program error
  // cannot make the refusal look like one.
  const Case cases[] = {
      {"plugin:event|listen", local_main, true},
      {"plugin:event|unlisten", local_main, true},
      {"plugin:window|is_visible", local_main, true},
      {"plugin:window|close", local_main, false},
      {"plugin:window|set_title", local_main, false},
      {"plugin:webview|create_webview", local_main, false},
      {"plugin:app|exit", local_main, false},
      {"plugin:device-platform|store_secret", local_main, false},
      {"plugin:device-platform|load_secret", local_main, false},
      {"plugin:device-platform|delete_secret", local_main, false},
      {"plugin:event|Listen", local_main, false},
      {"plugin:events|listen", local_main, false},
      {"plugin:core:event|listen", local_main, false},
      {"plugin:event|listen ", local_main, false},
      {"plugin:event|", local_main, false},
      {"plugin:", local_main, false},
      {"plugin:event|listen", local_other, false},
      {"plugin:event|listen", {.window_label = "", .webview_label = "", .local = true}, false},
      {"plugin:event|listen", {.window_label = "Main", .webview_label = "Main", .local = true}, false},
      {"plugin:event|listen", remote_main, false},
      {"state", local_main, true},
      {"send_files", local_main, true},
      {"send_files", local_other, true},
      {"state", remote_main, false},
      {"send_files", remote_main, false},
      {"STATE: x", remote_main, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " from " + c.origin.window_label + (c.origin.local ? " (local)" : " (remote)"));
    const Result<void> result = checker.check(c.key, c.origin);
    EXPECT_EQ(result.has_value(), c.allowed);
    if (!result) expect_shell_text(result.error());
  }
  // The full wording is fixed for this one refusal, with the key and the window label in it; the
  // loop checks only the form of the others.
  EXPECT_EQ(checker.check("plugin:window|close", local_main).error(), "plugin:window|close not allowed on window main");
}

// The prefix alone decides, and its case counts. "plugin:" with nothing after it is still a plugin
// command, and the test above expects it to be refused even from the local main window.
TEST(AccessCheck, PluginCommandsAreTheKeysWithThePluginPrefix) {
  EXPECT_TRUE(AccessChecker::is_plugin_command("plugin:event|listen"));
  EXPECT_TRUE(AccessChecker::is_plugin_command("plugin:"));
  EXPECT_FALSE(AccessChecker::is_plugin_command("Plugin:event|listen"));
  EXPECT_FALSE(AccessChecker::is_plugin_command("plugin"));
  EXPECT_FALSE(AccessChecker::is_plugin_command("state"));
  EXPECT_FALSE(AccessChecker::is_plugin_command(""));
  // "core:" is dropped from the manifest's name when the key is made, which is why
  // "plugin:core:event|listen" matches no grant above.
  EXPECT_EQ(command_key("core:window", "close"), "plugin:window|close");
  EXPECT_EQ(command_key("device-platform", "store_secret"), "plugin:device-platform|store_secret");
}

// A hand-made table: "demo" with commands run/stop/peek, "other" with one command.
class HandMadeAccess : public ::testing::Test {
 protected:
  static Permission allow(std::string id, std::string command) {
    return {.identifier = std::move(id), .allowed_commands = {std::move(command)}};
  }
  static Permission deny(std::string id, std::string command) {
    return {.identifier = std::move(id), .denied_commands = {std::move(command)}};
  }
  // Members may be bare names, which refer to the manifest the set is in, or names with a manifest
  // in front, such as "other:default".
  static PermissionSet set(std::string id, std::vector<std::string> members) {
    return {.identifier = std::move(id), .description = "", .members = std::move(members)};
  }
  // GoogleTest builds a new fixture for each test, so sets and permissions that one test adds do
  // not reach the next.
  void SetUp() override {
    AccessManifest& demo = manifests_["demo"];
    for (auto p : {allow("allow-run", "run"), allow("allow-stop", "stop"), allow("allow-peek", "peek"),
                   deny("deny-stop", "stop")}) {
      // Each permission is stored under its own identifier, the name by which sets and the
      // capability refer to it.
      demo.permissions.emplace(p.identifier, p);
    }
    manifests_["other"].permissions.emplace("allow-go", allow("allow-go", "go"));
    capability_ = {.windows = {"main"}, .webviews = {}, .context = ExecutionContext::local, .permissions = {}};
  }
  // Replaces the capability's permissions and resolves against the tables as they are now, so a
  // test must finish changing manifests_ and capability_ before it calls this.
  Result<ResolvedAccessList> resolve(std::vector<std::string> permissions) {
    capability_.permissions = std::move(permissions);
    return resolve_access_list(manifests_, capability_);
  }

  AccessManifestTable manifests_;
  Capability capability_;
};

TEST_F(HandMadeAccess, UnknownNamesAndCyclesAreErrors) {
  manifests_["demo"].default_set = set("default", {"allow-run", "other:default"});
  manifests_["other"].default_set = set("default", {"allow-go", "demo:default"});  // demo → other → demo
  manifests_["demo"].sets.emplace("selfish", set("selfish", {"allow-run", "selfish"}));
  manifests_["demo"].sets.emplace("dangling", set("dangling", {"allow-run", "allow-fly"}));
  manifests_["demo"].sets.emplace("elsewhere", set("elsewhere", {"nowhere:default"}));

  struct Case {
    std::vector<std::string> permissions;
    std::string error_part;
  };
  // Both ends of the two-manifest cycle are tried, so it is found wherever the walk begins. The
  // set "dangling" says "allow-fly", but the error must give the full "demo:allow-fly". A
  // capability has to name the manifest: "allow-run" alone is unknown here, though it is valid
  // inside a set. In the last case one bad name fails the whole list despite the valid one before
  // it.
  const Case cases[] = {
      {{"demo:default"}, "contains itself"},
      {{"other:default"}, "contains itself"},
      {{"demo:selfish"}, "contains itself"},
      {{"demo:dangling"}, "`demo:allow-fly`"},
      {{"demo:elsewhere"}, "`nowhere:default`"},
      {{"demo:allow-fly"}, "`demo:allow-fly`"},
      {{"allow-run"}, "`allow-run`"},
      {{"demo:"}, "`demo:`"},
      {{"demo:allow-run", "missing:allow-run"}, "`missing:allow-run`"},
  };
  for (const Case& c : cases) {
    // The last permission is the one at fault in each case, so it is enough to identify the case.
    SCOPED_TRACE(c.permissions.back());
    const auto list = resolve(c.permissions);
    ASSERT_FALSE(list.has_value());
    EXPECT_NE(list.error().find(c.error_part), std::string::npos) << list.error();
    expect_shell_text(list.error());
  }
}

TEST_F(HandMadeAccess, SetsSharingMembersGrantEachCommandOnce) {
  // Both sets reach "allow-run", and "both" reaches "shared" twice: a repeat is no cycle.
  manifests_["demo"].sets.emplace("shared", set("shared", {"allow-run"}));
  manifests_["demo"].sets.emplace("first", set("first", {"shared", "allow-peek"}));
  manifests_["demo"].sets.emplace("both", set("both", {"first", "demo:shared", "allow-run"}));
  manifests_["other"].default_set = set("default", {"allow-go", "demo:first"});

  // "allow-run" is reached four times: through first and shared, through shared, directly, and
  // again through other's default. "allow-peek" is reached twice and "allow-go" once. That must
  // still come to three keys with a single grant each.
  const auto list = resolve({"demo:both", "other:default"});
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_EQ(list->allowed_commands.size(), 3u);
  for (std::string key : {"plugin:demo|run", "plugin:demo|peek", "plugin:other|go"}) {
    SCOPED_TRACE(key);
    ASSERT_TRUE(list->allowed_commands.contains(key));
    EXPECT_EQ(list->allowed_commands.at(key).size(), 1u);
  }
  EXPECT_TRUE(list->denied_commands.empty());
}

TEST_F(HandMadeAccess, ARefusalOutweighsAGrant) {
  // One capability both grants and refuses "stop". The refusal is kept in a table of its own, and
  // "run" is there to show that it affects no other command.
  const auto list = resolve({"demo:allow-stop", "demo:deny-stop", "demo:allow-run"});
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_TRUE(list->denied_commands.contains("plugin:demo|stop"));
  const AccessChecker checker(manifests_, *list);
  EXPECT_TRUE(checker.check("plugin:demo|run", local_main).has_value());
  const auto stop = checker.check("plugin:demo|stop", local_main);
  ASSERT_FALSE(stop.has_value());
  expect_shell_text(stop.error());
  // The refusal is for "main" only, like the grant: elsewhere the command is simply not granted.
  EXPECT_FALSE(checker.check("plugin:demo|stop", local_other).has_value());
}

TEST_F(HandMadeAccess, GrantsFollowTheCapabilitysPatternsAndContext) {
  // The patterns and the context must be set before resolve, which turns them into the grants that
  // the checker compares with each call.
  capability_.windows = {"tool-*", "w?"};
  capability_.webviews = {"panel"};
  capability_.context = ExecutionContext::remote;
  const auto list = resolve({"demo:allow-run"});
  ASSERT_TRUE(list.has_value()) << list.error();
  const AccessChecker checker(manifests_, *list);

  struct Case {
    CallOrigin origin;
    bool allowed;
  };
  // A match of either label is enough: "tool-1" passes with webview "x", and "panel" passes in
  // window "main". "w22" fails because '?' takes exactly one character. The last case has a
  // matching window but a local page, which a grant for remote pages does not cover.
  const Case cases[] = {
      {{.window_label = "tool-1", .webview_label = "x", .local = false}, true},
      {{.window_label = "tool-", .webview_label = "x", .local = false}, true},
      {{.window_label = "w2", .webview_label = "x", .local = false}, true},
      {{.window_label = "w22", .webview_label = "x", .local = false}, false},
      {{.window_label = "main", .webview_label = "panel", .local = false}, true},
      {{.window_label = "main", .webview_label = "x", .local = false}, false},
      {{.window_label = "tool-1", .webview_label = "x", .local = true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin.window_label + "/" + c.origin.webview_label + (c.origin.local ? " local" : " remote"));
    EXPECT_EQ(checker.check("plugin:demo|run", c.origin).has_value(), c.allowed);
  }
}

TEST_F(HandMadeAccess, ScopesPlatformsAndTheApplicationCommandCheck) {
  // Three permissions, each granting a different command: one with a scope, one for a platform
  // that does not exist, and one that lists the usual platforms so that it applies wherever the
  // test runs.
  Permission scoped = allow("allow-scoped", "peek");
  scoped.allowed_scopes = std::vector<json::Json>{json::Json{{"path", "$HOME/*"}}};
  manifests_["demo"].permissions.emplace("allow-scoped", scoped);
  Permission elsewhere = allow("allow-elsewhere", "stop");
  elsewhere.platforms = std::vector<std::string>{"no-such-platform"};
  manifests_["demo"].permissions.emplace("allow-elsewhere", elsewhere);
  Permission everywhere = allow("allow-everywhere", "run");
  everywhere.platforms = std::vector<std::string>{"linux", "windows", "macOS"};
  manifests_["demo"].permissions.emplace("allow-everywhere", everywhere);

  auto list = resolve({"demo:allow-scoped", "demo:allow-elsewhere", "demo:allow-everywhere"});
  ASSERT_TRUE(list.has_value()) << list.error();
  ASSERT_TRUE(list->allowed_commands.contains("plugin:demo|peek"));
  const auto& peek = list->allowed_commands.at("plugin:demo|peek");
  ASSERT_EQ(peek.size(), 1u);
  ASSERT_TRUE(peek[0].scope.has_value());
  // A grant does not hold its scope itself but a key into command_scopes, so both the key and the
  // entry behind it are checked.
  ASSERT_TRUE(list->command_scopes.contains(*peek[0].scope));
  EXPECT_EQ(list->command_scopes.at(*peek[0].scope).allow, *scoped.allowed_scopes);
  // A permission for another platform is left out without an error, unlike an unknown name.
  EXPECT_FALSE(list->allowed_commands.contains("plugin:demo|stop"));
  EXPECT_TRUE(list->allowed_commands.contains("plugin:demo|run"));

  // With the check on, the application's own commands need grants like any plugin's.
  list->application_command_check = true;
  // The application's own command is granted under its bare name, without the plugin prefix.
  // "send_files" gets no grant, so the local main window is refused here, while the embedded lists
  // let it through.
  list->allowed_commands["state"].push_back({.context = ExecutionContext::local, .windows = {"main"}});
  const AccessChecker checker(manifests_, *list);
  EXPECT_TRUE(checker.check("state", local_main).has_value());
  EXPECT_FALSE(checker.check("state", local_other).has_value());
  const auto unknown = checker.check("send_files", local_main);
  ASSERT_FALSE(unknown.has_value());
  expect_shell_text(unknown.error());
}

TEST(AccessData, MalformedManifestsAndCapabilitiesAreRefused) {
  struct Case {
    std::string text;
    std::string error_part;
  };
  // Broken JSON is reported by line, a wrong shape by the field or value at fault. Repeated
  // commands, fields and manifests are refused rather than one of them winning. ':' and '|'
  // separate the parts of a key, so a manifest's name may not contain them. A default set may only
  // name permissions of commands that the manifest lists: "allow-stop" fails where only "run"
  // exists.
  const Case manifests[] = {
      {"", "line 1"},
      {"[]", "not an object"},
      {R"({"demo": []})", "not an object"},
      {R"({"demo": {}})", "`commands`"},
      {R"({"demo": {"commands": "run"}})", "not a list"},
      {R"({"demo": {"commands": [1]}})", "not a string"},
      {R"({"demo": {"commands": ["run", "run"]}})", "`run` given twice"},
      {R"({"demo": {"commands": ["run-fast"]}})", "`run-fast`"},
      {R"({"demo": {"commands": [""]}})", "invalid command name"},
      {R"({"demo": {"commands": ["run"], "default": ["allow-stop"]}})", "`allow-stop`"},
      {R"({"demo": {"commands": ["run"], "default": [":default"]}})", "`:default`"},
      {R"({"demo": {"commands": ["run"], "sets": []}})", "unknown field `sets`"},
      {R"({"demo": {"commands": [], "commands": []}})", "`commands`"},
      {R"({"Demo": {"commands": []}})", "`Demo`"},
      {R"({"demo:": {"commands": []}})", "`demo:`"},
      {R"({"de|mo": {"commands": []}})", "`de|mo`"},
      {R"({"demo": {"commands": []}, "demo": {"commands": []}})", "`demo`"},
  };
  for (const Case& c : manifests) {
    SCOPED_TRACE(c.text);
    const auto table = parse_access_manifests(c.text);
    // Fatal, because error() may be read only from a result that failed; an accepted text
    // therefore ends the test here.
    ASSERT_FALSE(table.has_value());
    EXPECT_NE(table.error().find(c.error_part), std::string::npos) << table.error();
  }

  // Windows, context and permissions are each required. A field the parser does not know is
  // refused, not ignored, so a misspelt restriction cannot go unnoticed.
  const Case capabilities[] = {
      {"{", "line 1"},
      {"[]", "not an object"},
      {R"({"context": "local", "permissions": []})", "`windows`"},
      {R"({"windows": ["main"], "permissions": []})", "`context`"},
      {R"({"windows": ["main"], "context": "local"})", "`permissions`"},
      {R"({"windows": ["main"], "context": "nearby", "permissions": []})", "`context`"},
      {R"({"windows": "main", "context": "local", "permissions": []})", "not a list"},
      {R"({"windows": [], "context": "local", "permissions": [], "identifier": 5})", "`identifier`"},
      {R"({"windows": [], "context": "local", "permissions": [], "remote": {}})", "unknown field `remote`"},
  };
  for (const Case& c : capabilities) {
    SCOPED_TRACE(c.text);
    const auto capability = parse_capability(c.text);
    ASSERT_FALSE(capability.has_value());
    EXPECT_NE(capability.error().find(c.error_part), std::string::npos) << capability.error();
  }

  // The accepted counterpart: leaving out `webviews` gives an empty list. "x:y" passes although no
  // such manifest exists, since names are looked up only when the list is resolved.
  const auto remote = parse_capability(R"({"windows": ["a*"], "context": "remote", "permissions": ["x:y"]})");
  ASSERT_TRUE(remote.has_value()) << remote.error();
  EXPECT_EQ(remote->context, ExecutionContext::remote);
  EXPECT_TRUE(remote->webviews.empty());
  EXPECT_EQ(remote->permissions, std::vector<std::string>{"x:y"});
}

TEST(LabelPattern, WildcardsMatchRunsAndSingleCharacters) {
  struct Case {
    std::string pattern;
    std::string label;
    bool matches;
  };
  // A pattern must cover the whole label, and case counts. '*' may take nothing, so "main-*"
  // matches "main-", while '?' needs one whole UTF-8 character. For "*ab" on "aab", a '*' that
  // takes nothing fails at the second 'a' and has to take the first one instead. For "*a?c" on
  // "abacabc" it must grow to "abac", leaving "abc" for the rest.
  const Case cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main2", false},
      {"main", "mai", false},
      {"main", "", false},
      {"", "", true},
      {"", "x", false},
      {"*", "", true},
      {"*", "any label at all", true},
      {"**", "x", true},
      {"main-*", "main-", true},
      {"main-*", "main-42", true},
      {"main-*", "main", false},
      {"*-main", "side-main", true},
      {"*-main", "side-main2", false},
      {"m?in", "main", true},
      {"m?in", "min", false},
      {"m?in", "maain", false},
      {"?", "", false},
      {"?", "\xD1\x91", true},  // "ё" is one character of two bytes
      {"??", "\xD1\x91", false},
      {"?-\xD1\x91", "a-\xD1\x91", true},
      {"a*b*c", "aXbYc", true},
      {"a*b*c", "abc", true},
      {"a*b*c", "aXbY", false},
      {"*ab", "aab", true},  // the '*' must give back what it first took
      {"*a?c", "abacabc", true},
      {"*?", "", false},
      {"[main]", "m", false},  // only '*' and '?' are wildcards
      {"[main]", "[main]", true},
  };
  for (const Case& c : cases) {
    // The quotes make an empty pattern or label visible in the failure message.
    SCOPED_TRACE("\"" + c.pattern + "\" ~ \"" + c.label + "\"");
    const LabelPattern pattern(c.pattern);
    EXPECT_EQ(pattern.text(), c.pattern);
    EXPECT_EQ(pattern.matches(c.label), c.matches);
  }
}

}  // namespace
}  // namespace lindevar::shell
