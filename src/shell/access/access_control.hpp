#pragma once

// Which commands a page may run. A page's call "plugin:<group>|<command>" runs only when the
// resolved access list grants it to the calling window; the lists are compiled into the program
// (config/access/) and resolved once at start-up.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "util/result.hpp"

namespace lindevar::shell {

// A window- or web-view-label pattern: '*' matches any run of characters (none included), '?'
// exactly one character (a UTF-8 sequence counts as one); every other character matches itself.
class LabelPattern {
 public:
  explicit LabelPattern(std::string_view pattern);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  struct Token {
    enum class Kind { literal, any_one, any_run } kind;
    std::string literal;  // one character, for Kind::literal
  };
  std::string text_;
  std::vector<Token> tokens_;
};

// Allows and/or denies commands of one manifest.
struct Permission {
  std::string identifier;
  std::vector<std::string> allowed_commands;
  std::vector<std::string> denied_commands;
  std::optional<std::string> description;
  std::optional<std::vector<json::Json>> allowed_scopes;
  std::optional<std::vector<json::Json>> denied_scopes;
  std::optional<std::vector<std::string>> platforms;
  std::optional<std::uint64_t> version;
};

// A named group of permissions. A member is a permission or set of the same manifest by its
// identifier, or of any manifest by its full name "<manifest key>:<identifier>".
struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> members;
};

struct AccessManifest {
  std::optional<PermissionSet> default_set;       // identifier "default"
  std::map<std::string, Permission> permissions;  // by identifier
  std::map<std::string, PermissionSet> sets;      // further sets, by identifier
  std::optional<json::Json> global_scope_schema;
};

// Manifests by key ("core:window", "device-platform"); a key without its "core:" prefix is the
// group named in the command keys.
using AccessManifestTable = std::map<std::string, AccessManifest>;

// Where a page comes from: the program's embedded assets, or anywhere else.
enum class ExecutionContext { local, remote };

// What the program grants to its windows. (The identifier and description of the data file are
// for its readers only.)
struct Capability {
  std::vector<std::string> windows;   // label patterns
  std::vector<std::string> webviews;  // label patterns
  ExecutionContext context = ExecutionContext::local;
  std::vector<std::string> permissions;  // full names, e.g. "core:default"
};

// One capability's leave to run (or refusal of) a command.
struct CommandGrant {
  ExecutionContext context = ExecutionContext::local;
  std::vector<std::string> windows;
  std::vector<std::string> webviews;
  std::optional<std::size_t> scope;  // a key of ResolvedAccessList::command_scopes
  friend bool operator==(const CommandGrant&, const CommandGrant&) = default;
};

struct ResolvedScope {
  std::vector<json::Json> allow;
  std::vector<json::Json> deny;
};

// Command keys are "plugin:<group>|<command>".
struct ResolvedAccessList {
  std::map<std::string, std::vector<CommandGrant>> allowed_commands;
  std::map<std::string, std::vector<CommandGrant>> denied_commands;
  std::map<std::size_t, ResolvedScope> command_scopes;
  std::map<std::string, ResolvedScope> global_scopes;  // by manifest key
  // When on, the application's own commands need grants too; when off, any local page may run them.
  bool application_command_check = false;
};

// The key a command of a manifest is granted under: "plugin:" + group + "|" + command.
std::string command_key(std::string_view manifest_key, std::string_view command);

struct CallOrigin {
  std::string window_label;
  std::string webview_label;
  bool local = false;  // the page comes from the program's embedded assets
};

class AccessChecker {
 public:
  AccessChecker(AccessManifestTable manifests, ResolvedAccessList list);

  static bool is_plugin_command(std::string_view key);

  // A "plugin:" key runs only when a grant of exactly that key matches the origin (its context, and
  // the window label or the web-view label against the grant's patterns) and no matching refusal
  // exists. The application's own commands run for any local page while the application-command
  // check is off. Refusals are the shell's own lower-case texts, never a "CODE: ..." error.
  Result<void> check(std::string_view key, const CallOrigin& origin) const;

  const AccessManifestTable& manifests() const { return manifests_; }
  const ResolvedAccessList& list() const { return list_; }

 private:
  struct CompiledGrant {
    ExecutionContext context;
    std::vector<LabelPattern> windows;
    std::vector<LabelPattern> webviews;
  };
  using CompiledGrants = std::map<std::string, std::vector<CompiledGrant>, std::less<>>;
  static CompiledGrants compile(const std::map<std::string, std::vector<CommandGrant>>& grants);
  static bool any_matches(const CompiledGrants& grants, std::string_view key, const CallOrigin& origin);

  AccessManifestTable manifests_;
  ResolvedAccessList list_;
  CompiledGrants allowed_;
  CompiledGrants denied_;
};

// Reads manifests written compactly: {"<key>": {"commands": [...], "default": [members]}, ...}.
// Each command C becomes the permissions "allow-C" and "deny-C" ('_' written '-'); "default", when
// given, is the manifest's default set. Members naming a permission of the same manifest must exist.
Result<AccessManifestTable> parse_access_manifests(std::string_view text);
// Reads {"identifier", "description", "windows", "webviews", "context": "local"|"remote", "permissions"}.
Result<Capability> parse_capability(std::string_view text);

// The lists compiled into the program.
Result<AccessManifestTable> load_access_manifests();
Result<Capability> load_main_window_capability();

// Expands the capability's permissions through their sets into grants per command key. An unknown
// name or a set that contains itself is an error.
Result<ResolvedAccessList> resolve_access_list(const AccessManifestTable& manifests, const Capability& capability);

}  // namespace lindevar::shell
