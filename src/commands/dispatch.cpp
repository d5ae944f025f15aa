/*
 * Connects command names to coroutine bodies and carries their outcome back. dispatch_command
 * looks the name up in a constant table and spawns run_command, which awaits the body and then
 * settles the call's responder with either the value or the error. The caller therefore learns
 * only whether the name was known; the result arrives later through the responder.
 */
#include "commands/dispatch.hpp"

#include <array>

#include "commands/device_api.hpp"
#include "commands/logout.hpp"
#include "commands/pairing.hpp"
#include "commands/text_transfer.hpp"
#include "commands/watching.hpp"
#include "core/app_state.hpp"
#include "core/session_access.hpp"
#include "files/file_download.hpp"
#include "files/file_selection.hpp"
#include "files/file_upload.hpp"
#include "runtime/spawn.hpp"

namespace lindevar::commands {

namespace asio = boost::asio;

namespace {

using Body = asio::awaitable<Result<json::Json>> (*)(shell::AppHandlePtr app, const shell::Invocation& call);

// Adapts the snapshot to the common signature; it has no error value of its own to return.
asio::awaitable<Result<json::Json>> state_command(shell::AppHandlePtr app, const shell::Invocation&) {
  auto snapshot = co_await core::current_state_snapshot(*core::app_state(app));
  co_return session::state_snapshot_json(snapshot);
}

struct Command {
  std::string_view name;
  Body body;
};

// Each command joins the table together with its body.
constexpr std::array kCommands{
    Command{"state", &state_command},
    Command{"logout", &logout},
    Command{"create_group", &create_group},
    Command{"join_group", &join_group},
    Command{"pairing_status", &pairing_status},
    Command{"issue_invite", &issue_invite},
    Command{"cancel_invite", &cancel_invite},
    Command{"list_pending_pairings", &list_pending_pairings},
    Command{"approve_pairing", &approve_pairing},
    Command{"reject_pairing", &reject_pairing},
    Command{"list_devices", &list_devices},
    Command{"rename_self", &rename_self},
    Command{"revoke_device", &revoke_device},
    Command{"get_feed", &get_feed},
    Command{"send_text", &send_text},
    Command{"copy_text", &copy_text},
    Command{"set_clipboard_watching", &set_clipboard_watching},
    Command{"pick_files", &files::pick_files},
    Command{"send_files", &files::send_files},
    Command{"download_file", &files::download_file},
    Command{"take_shared_payload", &files::take_shared_payload},
};

// Takes `app` and `call` by value so that the coroutine frame owns them: the body only gets a
// reference to the call, and the responder is needed after the body has ended.
asio::awaitable<void> run_command(shell::AppHandlePtr app, Body body, shell::Invocation call) {
  auto result = co_await body(app, call);
  if (result) {
    call.responder->resolve(std::move(*result));
  } else {
    call.responder->reject(json::Json(std::move(result.error())));
  }
}

}  // namespace

bool dispatch_command(const shell::AppHandlePtr& app, shell::Invocation call) {
  for (const auto& command : kCommands) {
    if (command.name == call.command) {
      // Moving the call inside the loop is sound because the function returns at once, and
      // `command` refers to the table, not to the call.
      runtime::spawn_detached(app->executor(), run_command(app, command.body, std::move(call)));
      return true;
    }
  }
  return false;
}

}  // namespace lindevar::commands
