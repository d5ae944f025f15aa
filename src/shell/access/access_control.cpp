/*
 * Decides whether a page may invoke a command. The manifests and a capability are parsed from
 * embedded JSON; the resolver then follows the capability's permission names through nested sets
 * and flattens them into allowed and denied commands, keyed as command_key writes them.
 * AccessChecker compiles the label patterns of those lists once and answers a call by lookup,
 * where a matching denial outweighs any grant. Parsing and resolving stop with an error at an
 * unknown field or permission, so a misspelt name shows up there and not later as a refused
 * command.
 */
#include "shell/access/access_control.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "shell/access/embedded_access_data.hpp"

namespace lindevar::shell {
namespace {

using json::Json;

// Marks the keys that command_key builds. A key without it is treated as a command of the
// application itself.
constexpr std::string_view plugin_prefix = "plugin:";
constexpr std::string_view core_prefix = "core:";

// The platform name a permission's platform list is compared with.
constexpr std::string_view current_platform() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  // Spelling and case matter, since platform lists are compared with this text exactly.
  return "macOS";
#else
  return "linux";
#endif
}

std::string ticked(std::string_view text) {
  std::string result;
  result.reserve(text.size() + 2);
  result.append("`").append(text).append("`");
  return result;
}

// Upper case and non-ASCII characters are refused. The separator is the one character in which the
// two kinds of name differ.
bool is_word_character(char c, char separator) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == separator;
}

// Manifest keys are ':'-separated words of [a-z0-9-]; command names are [a-z0-9_]. Keeping '-' out of
// command names keeps "allow-" + name with '_' written '-' one permission per command.
bool valid_manifest_key(std::string_view key) {
  // Refuses empty words at the ends and in the middle, as in ":path", "path:" and "core::path".
  if (key.empty() || key.front() == ':' || key.back() == ':' || key.find("::") != std::string_view::npos) return false;
  return std::ranges::all_of(key, [](char c) { return c == ':' || is_word_character(c, '-'); });
}

bool valid_command_name(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) { return is_word_character(c, '_'); });
}

// Reads the members of an object, refusing a member given twice or one not in `known`.
Result<std::map<std::string, const Json*>> members_of(const Json& value, std::string_view what,
                                                      std::initializer_list<std::string_view> known) {
  if (!value.is_object()) return fail(std::string(what) + " is not an object");
  // The pointers refer into `value`, so the document must outlive the returned map.
  std::map<std::string, const Json*> members;
  for (const auto& [key, member] : value.items()) {
    if (std::ranges::find(known, key) == known.end()) return fail(std::string(what) + ": unknown field " + ticked(key));
    // emplace keeps the first entry and reports false for a name that is already there.
    if (!members.emplace(key, &member).second) return fail(std::string(what) + ": duplicate field " + ticked(key));
  }
  return members;
}

// One element of another type fails the whole list instead of being skipped. Order and repeats are
// kept.
Result<std::vector<std::string>> strings_of(const Json& value, const std::string& what) {
  if (!value.is_array()) return fail(what + " is not a list");
  std::vector<std::string> result;
  for (const Json& element : value) {
    if (!element.is_string()) return fail(what + " holds a value that is not a string");
    result.push_back(element.get<std::string>());
  }
  return result;
}

// "allow-" and "read_text" give "allow-read-text".
std::string permission_name(std::string_view prefix, std::string_view command) {
  std::string name(prefix);
  for (char c : command) name.push_back(c == '_' ? '-' : c);
  return name;
}

struct FullName {
  std::string manifest;
  std::string identifier;
};

// "core:path:default" names "default" in "core:path": identifiers hold no ':', manifest keys may.
std::optional<FullName> split_full_name(std::string_view name) {
  const auto colon = name.rfind(':');
  // Both halves must be non-empty: "default", ":default" and "path:" all give nullopt.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == name.size()) return std::nullopt;
  return FullName{std::string(name.substr(0, colon)), std::string(name.substr(colon + 1))};
}

// Derives an allow and a deny permission from a command name and reads the optional default set.
// The text has no way to give other sets, scopes or platform lists; the resolver handles those
// when a table holds them.
Result<AccessManifest> read_manifest(const std::string& key, const Json& value) {
  const std::string what = "manifest " + ticked(key);
  auto fields = members_of(value, what, {"commands", "default"});
  if (!fields) return fail(std::move(fields.error()));
  auto commands_field = fields->find("commands");
  if (commands_field == fields->end()) return fail(what + ": missing field `commands`");
  auto commands = strings_of(*commands_field->second, what + " commands");
  if (!commands) return fail(std::move(commands.error()));

  AccessManifest manifest;
  for (const std::string& command : *commands) {
    if (!valid_command_name(command)) return fail(what + ": invalid command name " + ticked(command));
    Permission allow{.identifier = permission_name("allow-", command), .allowed_commands = {command}};
    Permission deny{.identifier = permission_name("deny-", command), .denied_commands = {command}};
    // The keys are copied out first, because the permissions themselves are moved from in the same
    // emplace calls.
    std::string allow_id = allow.identifier, deny_id = deny.identifier;
    // Different valid names lead to different identifiers, so a clash here means that the command
    // was listed twice.
    if (!manifest.permissions.emplace(allow_id, std::move(allow)).second ||
        !manifest.permissions.emplace(deny_id, std::move(deny)).second) {
      return fail(what + ": command " + ticked(command) + " given twice");
    }
  }

  if (auto default_field = fields->find("default"); default_field != fields->end()) {
    auto members = strings_of(*default_field->second, what + " default");
    if (!members) return fail(std::move(members.error()));
    for (const std::string& member : *members) {
      // A member without ':' must be a permission of this manifest, which also refuses a bare
      // "default" inside the default set. For one with ':' just the form is checked, since the
      // manifest it names may not have been read yet; the resolver looks it up later.
      const bool local = member.find(':') == std::string::npos;
      if (local ? !manifest.permissions.contains(member) : !split_full_name(member)) {
        return fail(what + ": unknown default member " + ticked(member));
      }
    }
    manifest.default_set = PermissionSet{.identifier = "default", .description = "", .members = std::move(*members)};
  }
  return manifest;
}

// Walks permission names through their sets, collecting the grants of each permission once.
class Resolver {
 public:
  // References are kept, so both arguments must outlive the resolver.
  Resolver(const AccessManifestTable& manifests, const Capability& capability)
      : manifests_(manifests), capability_(capability) {}

  // Meant for a single call, as the finished list is moved out at the end.
  Result<ResolvedAccessList> run() {
    for (const std::string& name : capability_.permissions) {
      if (auto expanded = expand(name); !expanded) return fail(std::move(expanded.error()));
    }
    return std::move(list_);
  }

 private:
  // Works depth first: a set leads to a call for each member, a permission ends the descent and
  // adds its grants.
  Result<void> expand(const std::string& name) {
    auto full = split_full_name(name);
    // A name that does not split into two halves ends in the same error as an unknown manifest.
    auto manifest = full ? manifests_.find(full->manifest) : manifests_.end();
    if (manifest == manifests_.end()) return fail("unknown permission " + ticked(name));
    const AccessManifest& m = manifest->second;

    // Sets are looked up before permissions, so a set hides a permission of the same name.
    const PermissionSet* set = nullptr;
    if (full->identifier == "default" && m.default_set) {
      set = &*m.default_set;
    } else if (auto it = m.sets.find(full->identifier); it != m.sets.end()) {
      set = &it->second;
    }
    if (set) {
      // in_progress_ is the chain of sets being opened, outermost first. Meeting a name on it
      // means a cycle that would recurse without end. If a:default holds b:default and b:default
      // holds a:default, the third call finds a:default still on the chain.
      if (std::ranges::find(in_progress_, name) != in_progress_.end()) {
        return fail("permission set " + ticked(name) + " contains itself");
      }
      // Reaching a set again by another route is no cycle; its members were granted the first
      // time.
      if (done_.contains(name)) return {};
      in_progress_.push_back(name);
      for (const std::string& member : set->members) {
        // Short members belong to the set's own manifest: "allow-join" in "core:path:default"
        // becomes "core:path:allow-join".
        const std::string member_name = member.find(':') == std::string::npos ? full->manifest + ":" + member : member;
        // The name stays on in_progress_ after a failure, which does no harm because run() gives
        // up at the first error.
        if (auto expanded = expand(member_name); !expanded) return expanded;
      }
      in_progress_.pop_back();
      done_.insert(name);
      return {};
    }

    auto permission = m.permissions.find(full->identifier);
    if (permission == m.permissions.end()) return fail("unknown permission " + ticked(name));
    // insert reports false for a permission that was already reached, so a second route adds no
    // second scope for it.
    if (done_.insert(name).second) grant(full->manifest, permission->second);
    return {};
  }

  void grant(const std::string& manifest_key, const Permission& permission) {
    // No list means any platform. On a platform that is not listed the permission adds nothing,
    // its denials included, and this is not an error.
    if (permission.platforms &&
        std::ranges::find(*permission.platforms, current_platform()) == permission.platforms->end()) {
      return;
    }
    CommandGrant grant{.context = capability_.context,
                       .windows = capability_.windows,
                       .webviews = capability_.webviews,
                       .scope = std::nullopt};
    if (permission.allowed_scopes || permission.denied_scopes) {
      // Scopes are added but not removed, so the size is the next free id: 0 for the first, 1 for
      // the second. All commands of one permission share the id.
      const std::size_t id = list_.command_scopes.size();
      list_.command_scopes[id] = ResolvedScope{permission.allowed_scopes.value_or(std::vector<Json>{}),
                                               permission.denied_scopes.value_or(std::vector<Json>{})};
      grant.scope = id;
    }
    auto add = [&](std::map<std::string, std::vector<CommandGrant>>& map, const std::string& command) {
      // Several permissions may name one command, so a key holds a list of grants; an equal grant
      // is not added twice.
      auto& grants = map[command_key(manifest_key, command)];
      if (std::ranges::find(grants, grant) == grants.end()) grants.push_back(grant);
    };
    for (const std::string& command : permission.allowed_commands) add(list_.allowed_commands, command);
    for (const std::string& command : permission.denied_commands) add(list_.denied_commands, command);
  }

  const AccessManifestTable& manifests_;
  const Capability& capability_;
  ResolvedAccessList list_;
  std::vector<std::string> in_progress_;
  // Full names of the sets and permissions that are finished. A set enters after its last member,
  // a permission just before its grants.
  std::set<std::string> done_;
};

}  // namespace

// "core:path" and "join" give "plugin:path|join". Names from a parsed manifest hold no '|', so the
// two parts stay distinct.
std::string command_key(std::string_view manifest_key, std::string_view command) {
  if (manifest_key.starts_with(core_prefix)) manifest_key.remove_prefix(core_prefix.size());
  std::string key(plugin_prefix);
  key.append(manifest_key).append("|").append(command);
  return key;
}

Result<AccessManifestTable> parse_access_manifests(std::string_view text) {
  auto document = json::parse_document(text);
  if (!document) return fail("access manifests: " + document.error());
  if (!document->is_object()) return fail("access manifests: not an object");
  AccessManifestTable table;
  for (const auto& [key, value] : document->items()) {
    if (!valid_manifest_key(key)) return fail("access manifests: invalid manifest key " + ticked(key));
    auto manifest = read_manifest(key, value);
    if (!manifest) return fail("access manifests: " + manifest.error());
    if (!table.emplace(key, std::move(*manifest)).second) {
      return fail("access manifests: manifest " + ticked(key) + " given twice");
    }
  }
  return table;
}

Result<Capability> parse_capability(std::string_view text) {
  auto document = json::parse_document(text);
  if (!document) return fail("capability: " + document.error());
  auto fields = members_of(*document, "capability",
                           {"identifier", "description", "windows", "webviews", "context", "permissions"});
  if (!fields) return fail(std::move(fields.error()));
  // Both may be absent, and neither value is kept; just the type is checked.
  for (std::string_view name : {"identifier", "description"}) {
    auto it = fields->find(std::string(name));
    if (it != fields->end() && !it->second->is_string())
      return fail("capability: " + ticked(name) + " is not a string");
  }
  // `webviews` may be left out. Its list then stays empty and fits no label.
  for (std::string_view name : {"windows", "context", "permissions"}) {
    if (!fields->contains(std::string(name))) return fail("capability: missing field " + ticked(name));
  }

  Capability capability;
  // Leaves `out` as it is when the field is absent, which after the check above can only happen
  // for `webviews`.
  auto read_list = [&](std::string_view name, std::vector<std::string>& out) -> Result<void> {
    auto it = fields->find(std::string(name));
    if (it == fields->end()) return {};
    auto values = strings_of(*it->second, "capability " + ticked(name));
    if (!values) return fail(std::move(values.error()));
    out = std::move(*values);
    return {};
  };
  for (auto [name, out] : {std::pair{"windows", &capability.windows}, std::pair{"webviews", &capability.webviews},
                           std::pair{"permissions", &capability.permissions}}) {
    if (auto read = read_list(name, *out); !read) return fail(std::move(read.error()));
  }

  const Json& context = *fields->at("context");
  // A value that is not a string equals neither text and ends in the error below.
  if (context == "local") {
    capability.context = ExecutionContext::local;
  } else if (context == "remote") {
    capability.context = ExecutionContext::remote;
  } else {
    return fail("capability: `context` is neither \"local\" nor \"remote\"");
  }
  return capability;
}

Result<AccessManifestTable> load_access_manifests() { return parse_access_manifests(access_data::manifests_json()); }

Result<Capability> load_main_window_capability() { return parse_capability(access_data::main_capability_json()); }

Result<ResolvedAccessList> resolve_access_list(const AccessManifestTable& manifests, const Capability& capability) {
  auto list = Resolver(manifests, capability).run();
  if (!list) return fail("access list: " + list.error());
  return list;
}

// The grants are compiled from the member list_, because the parameter has been moved from by
// then. Members are initialised in the order of their declaration, so list_ must be declared
// before allowed_ and denied_.
AccessChecker::AccessChecker(AccessManifestTable manifests, ResolvedAccessList list)
    : manifests_(std::move(manifests)),
      list_(std::move(list)),
      allowed_(compile(list_.allowed_commands)),
      denied_(compile(list_.denied_commands)) {}

bool AccessChecker::is_plugin_command(std::string_view key) { return key.starts_with(plugin_prefix); }

// Builds the patterns once, so that a check only has to match them. Scope ids are not carried
// over: the decision rests on context and labels alone.
AccessChecker::CompiledGrants AccessChecker::compile(const std::map<std::string, std::vector<CommandGrant>>& grants) {
  CompiledGrants compiled;
  for (const auto& [key, list] : grants) {
    auto& out = compiled[key];
    for (const CommandGrant& grant : list) {
      CompiledGrant c{.context = grant.context, .windows = {}, .webviews = {}};
      for (const std::string& pattern : grant.windows) c.windows.emplace_back(pattern);
      for (const std::string& pattern : grant.webviews) c.webviews.emplace_back(pattern);
      out.push_back(std::move(c));
    }
  }
  return compiled;
}

bool AccessChecker::any_matches(const CompiledGrants& grants, std::string_view key, const CallOrigin& origin) {
  auto it = grants.find(key);
  if (it == grants.end()) return false;
  return std::ranges::any_of(it->second, [&](const CompiledGrant& grant) {
    // A grant covers one kind of page: a local grant does not fit a remote page, nor a remote
    // grant a local one. This holds for denials too.
    if ((grant.context == ExecutionContext::local) != origin.local) return false;
    auto matches = [](const std::vector<LabelPattern>& patterns, const std::string& label) {
      return std::ranges::any_of(patterns, [&](const LabelPattern& p) { return p.matches(label); });
    };
    // Either label is enough. A fitting window label covers whatever webview makes the call, and
    // an empty pattern list fits nothing.
    return matches(grant.windows, origin.window_label) || matches(grant.webviews, origin.webview_label);
  });
}

Result<void> AccessChecker::check(std::string_view key, const CallOrigin& origin) const {
  const bool plugin = is_plugin_command(key);
  // Texts start with a lower-case word, so a page cannot make one look like "CODE: ..." by its choice of name.
  const std::string subject = plugin ? std::string(key) : "command " + std::string(key);
  // With application_command_check off, the lists are not consulted for application commands:
  // local pages may call them, other pages may not. With it on, they need a grant like plugin
  // commands.
  if (!plugin && !list_.application_command_check) {
    if (origin.local) return {};
    return fail(subject + " not allowed for a page outside the application");
  }
  // Denials are asked first, so a single matching one outweighs any number of grants.
  if (any_matches(denied_, key, origin)) return fail(subject + " denied on window " + origin.window_label);
  if (any_matches(allowed_, key, origin)) return {};
  // Also the answer for a key that appears in neither list, such as a misspelt plugin command.
  return fail(subject + " not allowed on window " + origin.window_label);
}

}  // namespace lindevar::shell
