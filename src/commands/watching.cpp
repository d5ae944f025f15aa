/*
 * Turns clipboard watching on or off for a trusted device and answers with the resulting state.
 * Switching on may first start a runtime; switching off never does, and succeeds even when none
 * runs.
 */
#include "commands/watching.hpp"

#include "core/app_state.hpp"
#include "core/arguments.hpp"
#include "core/service_life.hpp"
#include "core/session_access.hpp"

namespace lindevar::commands {

namespace asio = boost::asio;

asio::awaitable<Result<json::Json>> set_clipboard_watching(shell::AppHandlePtr app, const shell::Invocation& call) {
  auto enabled = core::required_bool(call, "enabled");
  if (!enabled) co_return fail(std::move(enabled.error()));
  auto state = core::app_state(app);

  std::string status;
  {
    auto session = co_await state->session.lock();
    status = session::status_snapshot(*session, session::kPlatform).status;
  }
  if (status != "trusted") co_return fail(std::string(core::kDisconnected));

  if (*enabled) {
    bool running = false;
    {
      // The lock is dropped before the start below, which has to fill this same part.
      auto runtime = co_await state->clipboard_runtime.lock();
      running = runtime->has_value();
    }
    if (!running) co_await core::ensure_clipboard_watcher(app);
  }
  {
    // Decided on what is there now: another command may have started or stopped a runtime meanwhile.
    auto runtime = co_await state->clipboard_runtime.lock();
    if (*runtime && (*runtime)->handle) {
      (*runtime)->handle->set_watching(*enabled);
    } else if (*enabled) {
      // Reached when the start above left no runtime behind, since ensure_clipboard_watcher
      // returns no error of its own.
      co_return fail("CLIPBOARD_UNAVAILABLE: Clipboard listener could not start");
    }
  }
  auto snapshot = co_await core::current_state_snapshot(*state);
  co_return session::state_snapshot_json(snapshot);
}

}  // namespace lindevar::commands
