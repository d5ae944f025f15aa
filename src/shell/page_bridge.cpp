#include "shell/page_bridge.hpp"

#include "json/json.hpp"
#include "util/program_log.hpp"

namespace lindevar::shell {

PageBridge::PageBridge(std::shared_ptr<const AccessChecker> access, std::string window_label, Dispatch dispatch,
                       Deliver deliver)
    : access_(std::move(access)),
      window_label_(std::move(window_label)),
      dispatch_(std::move(dispatch)),
      deliver_(std::move(deliver)) {}

void PageBridge::on_message(const AppHandlePtr& app, std::string_view text, bool local) {
  auto parsed = json::parse_document(text);
  if (!parsed || !parsed->is_object()) return;  // nothing to answer without an id
  const Json& message = *parsed;
  auto kind = message.find("kind");
  auto id = message.find("id");
  if (kind == message.end() || *kind != "invoke" || id == message.end() || !id->is_number()) return;
  std::string command;
  if (auto name = message.find("cmd"); name != message.end() && name->is_string()) command = name->get<std::string>();
  Json args = Json::object();
  if (auto given = message.find("args"); given != message.end() && !given->is_null()) args = *given;
  call(app, *id, std::move(command), std::move(args), local);
}

void PageBridge::reset() {
  subscriptions_.clear();
  state_read_ = std::make_shared<std::atomic<bool>>(false);
}

void PageBridge::call(const AppHandlePtr& app, const Json& id, std::string command, Json args, bool local) {
  auto state_read = command == "state" ? state_read_ : nullptr;
  auto responder = std::make_shared<Responder>([deliver = deliver_, id, state_read](bool ok, Json value) {
    if (ok && state_read && !state_read->exchange(true)) util::log_event("the page has read its state");
    deliver(Json{{"kind", "answer"}, {"id", id}, {"ok", ok}, {"value", std::move(value)}});
  });
  if (!args.is_object()) return responder->reject(Json("the arguments of " + command + " are not an object"));
  const CallOrigin origin{window_label_, window_label_, local};
  if (auto allowed = access_->check(command, origin); !allowed) return responder->reject(Json(allowed.error()));
  if (AccessChecker::is_plugin_command(command)) return shell_command(command, args, *responder);

  bool recognised = false;
  try {
    recognised = dispatch_ && dispatch_(app, Invocation{command, std::move(args), window_label_, responder});
  } catch (...) {
    return responder->reject(Json("the command " + command + " failed"));
  }
  if (!recognised) responder->reject(Json(command_not_found_text(command)));
}

void PageBridge::shell_command(const std::string& command, const Json& args, Responder& responder) {
  auto text = [&](std::string_view key) -> Result<std::string> {
    auto it = args.find(key);
    if (it == args.end()) return fail(invalid_argument_text(command, key, "missing required key " + std::string(key)));
    if (!it->is_string()) return fail(invalid_argument_text(command, key, "expected a string"));
    return it->get<std::string>();
  };
  auto number = [&](std::string_view key) -> Result<std::uint64_t> {
    auto it = args.find(key);
    if (it == args.end()) return fail(invalid_argument_text(command, key, "missing required key " + std::string(key)));
    if (!it->is_number_unsigned()) return fail(invalid_argument_text(command, key, "expected an unsigned integer"));
    return it->get<std::uint64_t>();
  };

  if (command == "plugin:event|listen") {
    auto event = text("event");
    if (!event) return responder.reject(Json(event.error()));
    auto handler = number("handler");
    if (!handler) return responder.reject(Json(handler.error()));
    const std::uint64_t id = ++last_subscription_;
    subscriptions_[id] = Subscription{std::move(*event), *handler};
    return responder.resolve(Json(id));
  }
  if (command == "plugin:event|unlisten") {
    auto event = text("event");
    if (!event) return responder.reject(Json(event.error()));
    auto id = number("eventId");
    if (!id) return responder.reject(Json(id.error()));
    if (auto it = subscriptions_.find(*id); it != subscriptions_.end() && it->second.event == *event)
      subscriptions_.erase(it);
    return responder.resolve(nullptr);
  }
  // Granted, but this shell offers only what the page uses.
  responder.reject(Json("command " + command + " is not available in this window shell"));
}

std::vector<Json> PageBridge::event_messages(std::string_view event, const Json& payload) const {
  std::vector<Json> messages;
  for (const auto& [id, subscription] : subscriptions_) {
    if (subscription.event != event) continue;
    messages.push_back({{"kind", "event"},
                        {"handler", subscription.handler},
                        {"event", {{"event", subscription.event}, {"id", id}, {"payload", payload}}}});
  }
  return messages;
}

}  // namespace lindevar::shell
