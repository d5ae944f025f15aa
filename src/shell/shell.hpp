#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "json/json.hpp"
#include "platform/icon/rgba_image.hpp"
#include "util/result.hpp"

namespace lindevar::platform::win32 {
class Win32Api;
}  // namespace lindevar::platform::win32

namespace lindevar::shell {

using json::Json;

// Answers one call from the page, exactly once. A responder dropped unanswered rejects the call,
// so a page never waits for ever.
class Responder {
 public:
  using Sink = std::function<void(bool ok, Json value)>;
  explicit Responder(Sink sink) : sink_(std::move(sink)) {}
  ~Responder() { reject(Json("the command ended without an answer")); }
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  void resolve(Json result) { answer(true, std::move(result)); }
  void reject(Json error) { answer(false, std::move(error)); }

 private:
  void answer(bool ok, Json value) {
    Sink sink;
    {
      std::lock_guard lock(mutex_);
      sink = std::exchange(sink_, nullptr);
    }
    if (sink) sink(ok, std::move(value));
  }
  std::mutex mutex_;
  Sink sink_;
};

// One call from the page: a command name, its JSON argument object, the calling window.
struct Invocation {
  std::string command;
  Json args = Json::object();
  std::string window_label;
  std::shared_ptr<Responder> responder;
};

// The shell's own rejections: they carry none of this program's error codes.
std::string command_not_found_text(std::string_view command);
std::string invalid_argument_text(std::string_view command, std::string_view key, std::string_view detail);

// A native window known by its label.
class Window {
 public:
  virtual ~Window() = default;
  virtual std::string label() const = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> hide() = 0;
  virtual Result<void> set_focus() = 0;
  virtual bool visible() const = 0;
  // The window's handle in the Win32 API the program's clipboard uses (on Linux the emulation's),
  // for clipboard writes that this window owns.
  virtual Result<std::uintptr_t> native_handle() = 0;
};

enum class WindowEventKind { close_requested, destroyed, focused, unfocused };

struct WindowEvent {
  std::string window_label;
  WindowEventKind kind;
  // For close_requested: set to keep the window (the close is then not carried out).
  std::shared_ptr<bool> prevent_close = std::make_shared<bool>(false);
};

using platform::RgbaImage;

// One entry of the tray menu: the id its handler is told, and the text shown.
struct TrayMenuItem {
  std::string id;
  std::string label;
};

class AppHandle;
using AppHandlePtr = std::shared_ptr<AppHandle>;

// Called on the main thread for each chosen tray menu item.
using TrayMenuHandler = std::function<void(const AppHandlePtr&, const std::string& item_id)>;

// Values the program keeps for its whole life, one per type, looked up by type.
class ManagedState {
 public:
  template <typename T>
  void manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    values_[std::type_index(typeid(T))] = std::move(value);
  }
  template <typename T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::any_cast<std::shared_ptr<T>>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::any> values_;
};

// What the program's code sees of the running shell. Shared by every task; thread-safe.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  // Sends a named event with a JSON payload to every listener of the page.
  virtual Result<void> emit(std::string_view event, Json payload) = 0;
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  // Ends the event loop; the process exits with `code`.
  virtual void exit(int code) = 0;
  // Runs `work` on the shell's main thread, which owns the window, the page and the tray.
  virtual void post_to_main(std::function<void()> work) = 0;
  // The asynchronous run time every command body and background task runs on.
  virtual boost::asio::any_io_executor executor() = 0;
  // The icon the shell gives its windows; nullopt when it has none of the program's own.
  virtual std::optional<RgbaImage> default_window_icon() const = 0;
  // The Win32 API the windows' native handles belong to: the program's clipboard.
  virtual platform::win32::Win32Api& win32() = 0;
  // Puts the program's icon into the notification area with a menu of `items` in that order.
  // Main thread only. The shell keeps it until the process ends.
  virtual Result<void> create_tray(std::vector<TrayMenuItem> items, std::optional<RgbaImage> icon,
                                   TrayMenuHandler on_menu_event) = 0;
  ManagedState& state() { return state_; }

 private:
  ManagedState state_;
};

// The program's side of the shell: what it starts with and how it answers the page.
struct ShellCallbacks {
  std::string plugin;                                             // the program's own plugin name
  std::function<Result<void>(const AppHandlePtr&)> setup;         // once, on the main thread, before any call
  std::function<bool(const AppHandlePtr&, Invocation)> dispatch;  // recognised or not; never blocks
  std::function<void(const AppHandlePtr&, WindowEvent&)> on_window_event;
};

}  // namespace lindevar::shell
