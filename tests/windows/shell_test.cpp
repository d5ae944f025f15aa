// The Windows program and its shell under a display: the icon it carries, the shell with its page
// opened in the browser, and lindevar.exe started as a process, its tray menu driven through the
// owner window and the URLs it opens caught by tests/support/with_url_catcher.sh.
#include <objbase.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dialogs/file_dialogs.hpp"
#include "platform/dialogs/win32_file_dialog.hpp"
#include "shell/win32/win32_shell.hpp"
#include "support/io_threads.hpp"

namespace {

using namespace std::chrono_literals;
using lindevar::shell::kFirstTrayCommand;
using Clock = std::chrono::steady_clock;

// How long a test waits for something a working program does in a few seconds: starting a Wine
// process, showing a dialog, ending. Far more than it needs, so a busy machine does not miss it;
// only a program that never gets there does.
constexpr std::chrono::seconds kPatience{20};
// What one test's waits may take together: well within the test main's limit of a test, at
// whichever step a program that never gets there stalls.
constexpr std::chrono::seconds kBudget{60};

// A test's waits, each bounded by kPatience and all of them by kBudget.
class Budget {
 public:
  std::chrono::milliseconds next() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - Clock::now());
    return std::clamp<std::chrono::milliseconds>(left, 0ms, kPatience);
  }

 private:
  Clock::time_point end_ = Clock::now() + kBudget;
};

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    Sleep(20);
  }
  return true;
}

std::wstring wide(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }

// The first top-level window of `cls` that belongs to process `pid`, hidden ones included.
HWND find_window(std::u16string_view cls, DWORD pid) {
  const std::wstring name = wide(cls);
  for (HWND at = FindWindowExW(nullptr, nullptr, name.c_str(), nullptr); at;
       at = FindWindowExW(nullptr, at, name.c_str(), nullptr)) {
    DWORD owner = 0;
    GetWindowThreadProcessId(at, &owner);
    if (owner == pid) return at;
  }
  return nullptr;
}

SIZE client_size(HWND hwnd) {
  RECT rect{};
  GetClientRect(hwnd, &rect);
  return {rect.right - rect.left, rect.bottom - rect.top};
}

TEST(AppIcon, LoadsFromTheResourceAtTheSystemIconSizeFullyOpaque) {
  const auto icon = lindevar::shell::load_resource_icon(0, 32512);
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->width, lindevar::shell::icon_dimension_or_default(GetSystemMetrics(SM_CXICON)));
  EXPECT_EQ(icon->height, lindevar::shell::icon_dimension_or_default(GetSystemMetrics(SM_CYICON)));
  ASSERT_EQ(icon->pixels.size(), std::size_t{icon->width} * icon->height * 4);
  for (std::size_t i = 3; i < icon->pixels.size(); i += 4) ASSERT_EQ(icon->pixels[i], 255) << "pixel " << i / 4;
  // The corner is the dark green field (#176B45): red and blue in their places.
  EXPECT_NEAR(icon->pixels[0], 0x17, 12);
  EXPECT_NEAR(icon->pixels[1], 0x6B, 12);
  EXPECT_NEAR(icon->pixels[2], 0x45, 12);
}

TEST(AppIcon, MissingGroupGivesNoIcon) { EXPECT_FALSE(lindevar::shell::load_resource_icon(0, 4242).has_value()); }

// The shell in this process, with a context of just the window and the resource icon, its page
// host on a run time of its own, and a browser that only notes the URLs it is asked to open.
class Shell : public testing::Test {
 protected:
  // A receive Wine lost would keep the host's run time waiting for ever (tests/README.md).
  void TearDown() override { EXPECT_TRUE(io_.finish()) << "an operation of the page host never completed"; }

  std::shared_ptr<lindevar::shell::Win32Shell> make(lindevar::shell::ShellCallbacks callbacks, bool visible = true) {
    lindevar::shell::ApplicationContext context;
    context.config.windows.push_back(lindevar::shell::WindowSettings{.label = "main",
                                                                     .page = "index.html",
                                                                     .title = "Окно",
                                                                     .width = 400,
                                                                     .height = 300,
                                                                     .min_width = 200,
                                                                     .min_height = 150,
                                                                     .visible = visible});
    context.default_window_icon = lindevar::shell::load_resource_icon(0, 32512);
    return lindevar::shell::Win32Shell::create(
        std::move(context), std::move(callbacks), io_.executor(),
        [this](const std::string& url) -> lindevar::Result<void> {
          opened_.push_back(url);
          HWND main = find_window(lindevar::shell::kMainWindowClass, GetCurrentProcessId());
          window_seen_ = window_seen_ || (main && IsWindowVisible(main));
          if (browser_error_) return lindevar::fail(*browser_error_);
          return {};
        });
  }

  lindevar::testing::IoThreads io_;
  // The browser's side, main thread only.
  std::vector<std::string> opened_;
  bool window_seen_ = false;
  std::optional<std::string> browser_error_;
};

TEST_F(Shell, SetupSeesTheWindowAndTheTrayMenuReachesItsHandler) {
  std::vector<std::string> chosen;
  bool setup_ran = false;
  std::thread::id main_thread = std::this_thread::get_id();
  auto shell = make({.setup = [&](const lindevar::shell::AppHandlePtr& app) -> lindevar::Result<void> {
    setup_ran = true;
    auto window = app->window("main");
    EXPECT_EQ(app->window("other"), nullptr);
    if (!window) return lindevar::fail("no window");
    EXPECT_FALSE(window->visible());
    auto handle = window->native_handle();
    if (!handle) return lindevar::fail(handle.error());
    HWND hwnd = reinterpret_cast<HWND>(*handle);
    wchar_t title[16]{};
    GetWindowTextW(hwnd, title, 16);
    EXPECT_EQ(std::wstring(title), L"Окно");
    EXPECT_EQ(client_size(hwnd).cx, 400);
    EXPECT_EQ(client_size(hwnd).cy, 300);
    EXPECT_NE(SendMessageW(hwnd, WM_GETICON, ICON_BIG, 0), 0);
    auto made = app->create_tray({{"a", "Открыть"}, {"b", "Выйти"}}, app->default_window_icon(),
                                 [&](const lindevar::shell::AppHandlePtr& app, const std::string& id) {
                                   EXPECT_EQ(std::this_thread::get_id(), main_thread);
                                   chosen.push_back(id);
                                   if (id == "b") app->exit(7);
                                 });
    if (!made) return lindevar::fail(made.error());
    EXPECT_FALSE(app->create_tray({}, std::nullopt, nullptr).has_value()) << "a second tray";
    HWND owner = find_window(lindevar::shell::kTrayOwnerClass, GetCurrentProcessId());
    EXPECT_NE(owner, nullptr);
    // Posted from another thread, as the program's tasks do; run in order on this thread.
    std::thread([&] {
      app->post_to_main([&, owner] {
        EXPECT_EQ(std::this_thread::get_id(), main_thread);
        PostMessageW(owner, WM_COMMAND, kFirstTrayCommand + 5, 0);
        PostMessageW(owner, WM_COMMAND, kFirstTrayCommand + 0, 0);
        PostMessageW(owner, WM_COMMAND, kFirstTrayCommand + 1, 0);
      });
    }).join();
    return {};
  }});
  auto ran = shell->run();
  ASSERT_TRUE(setup_ran);
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ(*ran, 7);
  EXPECT_EQ(chosen, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(find_window(lindevar::shell::kMainWindowClass, GetCurrentProcessId()), nullptr);
  EXPECT_EQ(find_window(lindevar::shell::kTrayOwnerClass, GetCurrentProcessId()), nullptr);
}

TEST_F(Shell, SetupErrorAbandonsStartUp) {
  auto shell = make({.setup = [](const lindevar::shell::AppHandlePtr&) -> lindevar::Result<void> {
    return lindevar::fail("the tray icon could not be created");
  }});
  auto ran = shell->run();
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error(), "the tray icon could not be created");
  EXPECT_EQ(find_window(lindevar::shell::kMainWindowClass, GetCurrentProcessId()), nullptr);
  EXPECT_TRUE(opened_.empty()) << "the page opened for a program that did not start";
}

TEST_F(Shell, ThePageOpensInTheBrowserAfterSetupAndOnEachShowNeverInTheWindow) {
  std::size_t opened_during_setup = 99;
  auto shell = make({.setup = [&](const lindevar::shell::AppHandlePtr& app) -> lindevar::Result<void> {
    opened_during_setup = opened_.size();
    // The tray's "open" as the program makes it: show, then focus.
    auto made = app->create_tray({{"open", "Открыть"}, {"exit", "Выйти"}}, std::nullopt,
                                 [](const lindevar::shell::AppHandlePtr& app, const std::string& id) {
                                   if (id == "exit") return app->exit(0);
                                   auto window = app->window("main");
                                   EXPECT_TRUE(window->show().has_value());
                                   EXPECT_TRUE(window->set_focus().has_value());
                                 });
    if (!made) return lindevar::fail(made.error());
    HWND owner = find_window(lindevar::shell::kTrayOwnerClass, GetCurrentProcessId());
    PostMessageW(owner, WM_COMMAND, kFirstTrayCommand + 0, 0);
    PostMessageW(owner, WM_COMMAND, kFirstTrayCommand + 0, 0);
    PostMessageW(owner, WM_COMMAND, kFirstTrayCommand + 1, 0);
    return {};
  }});
  auto ran = shell->run();
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ(opened_during_setup, 0u);
  // One at start, one for each "open"; each with a launch token of its own.
  ASSERT_EQ(opened_.size(), 3u);
  for (const auto& url : opened_) {
    EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
    EXPECT_NE(url.find("/#launch="), std::string::npos) << url;
  }
  EXPECT_NE(opened_[0], opened_[1]);
  EXPECT_NE(opened_[1], opened_[2]);
  EXPECT_NE(opened_[0], opened_[2]);
  EXPECT_FALSE(window_seen_);
}

TEST_F(Shell, HiddenAtStartOpensNothingAndShowGivesTheBrowsersError) {
  auto shell = make(
      {.setup = [&](const lindevar::shell::AppHandlePtr& app) -> lindevar::Result<void> {
         browser_error_ = "the browser could not be opened (error 2)";
         app->post_to_main([this, app] {
           EXPECT_TRUE(opened_.empty());
           auto window = app->window("main");
           auto shown = window->show();
           ASSERT_FALSE(shown.has_value());
           EXPECT_EQ(shown.error(), *browser_error_);
           EXPECT_TRUE(window->set_focus().has_value());
           EXPECT_TRUE(window->hide().has_value());
           EXPECT_FALSE(window->visible());
           app->exit(0);
         });
         return {};
       }},
      /*visible=*/false);
  auto ran = shell->run();
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ(opened_.size(), 1u);
  EXPECT_FALSE(window_seen_);
}

TEST_F(Shell, CloseIsOnlyCarriedOutWhenNotPrevented) {
  std::vector<lindevar::shell::WindowEventKind> events;
  int closes = 0;
  auto shell = make({
      .setup = [](const lindevar::shell::AppHandlePtr& app) -> lindevar::Result<void> {
        HWND hwnd = reinterpret_cast<HWND>(*app->window("main")->native_handle());
        PostMessageW(hwnd, WM_CLOSE, 0, 0);
        PostMessageW(hwnd, WM_CLOSE, 0, 0);
        return {};
      },
      .on_window_event =
          [&](const lindevar::shell::AppHandlePtr& app, lindevar::shell::WindowEvent& event) {
            EXPECT_EQ(event.window_label, "main");
            if (event.kind == lindevar::shell::WindowEventKind::close_requested) {
              // The first close is kept from happening and hides the window; the second goes through.
              if (++closes == 1) {
                *event.prevent_close = true;
                EXPECT_TRUE(app->window("main")->hide().has_value());
                EXPECT_FALSE(app->window("main")->visible());
              }
            }
            events.push_back(event.kind);
          },
  });
  auto ran = shell->run();
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_EQ(*ran, 0);
  EXPECT_EQ(closes, 2);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), lindevar::shell::WindowEventKind::destroyed);
}

// A Unix path as this process sees it: on Wine's drive Z:.
std::wstring from_unix_path(const std::string& unix_path) {
  std::wstring path = L"Z:";
  for (char c : unix_path) path += c == '/' ? L'\\' : static_cast<wchar_t>(c);
  return path;
}

// lindevar.exe as a child process; killed if a check fails before it ended.
class Program : public testing::Test {
 protected:
  void SetUp() override {
    const char* opened = std::getenv("LINDEVAR_OPENED_URLS");
    ASSERT_TRUE(opened && *opened) << "run under tests/support/with_url_catcher.sh, or a real browser would open";
    opened_urls_ = from_unix_path(opened);
    std::wstring path = from_unix_path(LINDEVAR_EXE);
    std::wstring command = L"\"" + path + L"\"";
    // No network: a device that is not paired never connects, and this address refuses anyway.
    SetEnvironmentVariableW(L"LINDEVAR_DEVICE_API_URL", L"http://127.0.0.1:9/");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    ASSERT_TRUE(
        CreateProcessW(path.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process_))
        << "error " << GetLastError();
  }
  void TearDown() override {
    if (process_.hProcess) {
      if (WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(process_.hProcess, 99);
      CloseHandle(process_.hProcess);
      CloseHandle(process_.hThread);
    }
  }
  bool running() const { return WaitForSingleObject(process_.hProcess, 0) == WAIT_TIMEOUT; }
  // The URLs the program asked the system to open, in order. A line still being written, without
  // its newline yet, is not one.
  std::vector<std::string> opened() const {
    std::ifstream in(opened_urls_.c_str(), std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
      lines.push_back(text.substr(at, end - at));
    return lines;
  }
  // Waits until the program has asked for `count` URLs, or has ended.
  bool wait_for_urls(std::size_t count) const {
    return wait_until([&] { return opened().size() >= count || !running(); }, budget_.next());
  }
  Budget budget_;
  PROCESS_INFORMATION process_{};
  std::wstring opened_urls_;
};

TEST_F(Program, OpensItsPageInTheBrowserKeepsItsWindowHiddenAndExitsWithZeroFromTheTray) {
  HWND main = nullptr;
  HWND owner = nullptr;
  ASSERT_TRUE(wait_until(
      [&] {
        main = find_window(lindevar::shell::kMainWindowClass, process_.dwProcessId);
        owner = find_window(lindevar::shell::kTrayOwnerClass, process_.dwProcessId);
        return (main && owner && opened().size() == 1) || !running();
      },
      budget_.next()))
      << "window " << (main != nullptr) << ", tray owner " << (owner != nullptr) << ", URLs " << opened().size();
  ASSERT_TRUE(running()) << "the program ended at start-up";
  const std::string first = opened()[0];
  EXPECT_TRUE(first.starts_with("http://127.0.0.1:") && first.find("/#launch=") != std::string::npos) << first;

  // The window that owns the clipboard's writes exists, with the program's title, never shown.
  wchar_t title[64]{};
  GetWindowTextW(main, title, 64);
  EXPECT_EQ(std::wstring(title), L"Lindevar");
  EXPECT_FALSE(IsWindowVisible(main));
  EXPECT_FALSE(IsWindowVisible(owner));
  EXPECT_EQ(client_size(main).cx, 1120);
  EXPECT_EQ(client_size(main).cy, 760);
  // Made smaller than allowed, it stops at the minimum.
  SetWindowPos(main, nullptr, 0, 0, 100, 100, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  EXPECT_TRUE(wait_until([&] { return client_size(main).cx == 360 && client_size(main).cy == 560; }, budget_.next()))
      << client_size(main).cx << "x" << client_size(main).cy;

  // Its close request is refused, and the program lives on. Both windows are the main thread's, so
  // it handles the close before the tray's "open" posted after it: the new URL shows the close was
  // seen, however slow the machine.
  PostMessageW(main, WM_CLOSE, 0, 0);
  // Tray "open": the page in a new tab, with a launch token of its own.
  PostMessageW(owner, WM_COMMAND, kFirstTrayCommand + 0, 0);
  EXPECT_TRUE(wait_for_urls(2));
  ASSERT_TRUE(running()) << "the program ended on a close request";
  EXPECT_TRUE(IsWindow(main));
  ASSERT_EQ(opened().size(), 2u);
  EXPECT_TRUE(opened()[1].starts_with(first.substr(0, first.find("/#launch=")))) << opened()[1];
  EXPECT_NE(opened()[1], first);
  EXPECT_FALSE(IsWindowVisible(main));
  // Tray "toggle" on a device that is not paired, and an id the menu does not have: nothing ends.
  // The "open" after them is handled only once they have been.
  PostMessageW(owner, WM_COMMAND, kFirstTrayCommand + 1, 0);
  PostMessageW(owner, WM_COMMAND, kFirstTrayCommand + 3, 0);
  PostMessageW(owner, WM_COMMAND, kFirstTrayCommand + 0, 0);
  EXPECT_TRUE(wait_for_urls(3));
  ASSERT_TRUE(running()) << "the program ended on the tray's toggle or an unknown item";

  // Tray "exit".
  PostMessageW(owner, WM_COMMAND, kFirstTrayCommand + 2, 0);
  ASSERT_EQ(WaitForSingleObject(process_.hProcess, static_cast<DWORD>(budget_.next().count())),
            static_cast<DWORD>(WAIT_OBJECT_0))
      << "the program did not end on the tray's exit";
  DWORD code = 1234;
  ASSERT_TRUE(GetExitCodeProcess(process_.hProcess, &code));
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(opened().size(), 3u);
}

// The visible dialog box of this process, once one is open.
HWND find_dialog() {
  struct Search {
    DWORD pid;
    HWND found;
  } search{GetCurrentProcessId(), nullptr};
  EnumWindows(
      [](HWND hwnd, LPARAM data) -> BOOL {
        auto& s = *reinterpret_cast<Search*>(data);
        wchar_t cls[32]{};
        GetClassNameW(hwnd, cls, 32);
        DWORD pid = 0;
        GetWindowThreadProcessId(hwnd, &pid);
        if (pid == s.pid && std::wstring(cls) == L"#32770" && IsWindowVisible(hwnd)) {
          s.found = hwnd;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// A call on a thread of its own, as the program makes its dialogs on its blocking threads. Unlike
// std::async's future, which waits for its thread when destroyed, nothing here waits unbounded: a
// test that stops early has the dialog still open cancelled, and a thread that even then does not
// end is reported and left behind. The call owns all it uses, so it may outlive the test.
template <class T>
class Worker {
 public:
  explicit Worker(std::function<T()> call) {
    thread_ = std::thread([state = state_, call = std::move(call)] {
      T result = call();
      std::lock_guard lock(state->mutex);
      state->result.emplace(std::move(result));
      state->returned.notify_all();
    });
  }
  ~Worker() {
    const bool returned = wait_until(
        [&] {
          if (wait(0ms)) return true;
          if (HWND dialog = find_dialog()) PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
          return false;
        },
        10s);
    if (returned) {
      thread_.join();  // it has only its captures left to let go of
    } else {
      ADD_FAILURE() << "a dialog's thread did not end even with its dialog cancelled; left running";
      thread_.detach();
    }
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Whether the call returned within `timeout`.
  bool wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(state_->mutex);
    return state_->returned.wait_for(lock, timeout, [&] { return state_->result.has_value(); });
  }
  // What it returned; only after `wait` said it did.
  T take() {
    std::lock_guard lock(state_->mutex);
    return std::move(*state_->result);
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable returned;
    std::optional<T> result;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;
};

// The dialogs run on a worker, as on the program's blocking threads; this thread answers them.
class FileDialogs : public testing::Test {
 protected:
  HWND wait_for_dialog() {
    HWND dialog = nullptr;
    EXPECT_TRUE(wait_until([&] { return (dialog = find_dialog()) != nullptr; }, budget_.next())) << "no dialog showed";
    return dialog;
  }
  Budget budget_;
  std::shared_ptr<lindevar::platform::FileDialogs> dialogs_ = lindevar::platform::make_system_file_dialogs();
};

// Each dialog is shown with its own defaults plus what the program adds: only items with a
// file-system path, and several files in the open dialog alone.
TEST_F(FileDialogs, EachDialogKeepsItsDefaultsAndTakesOnlyFileSystemItems) {
  using lindevar::platform::FileDialogKind;
  struct Row {
    const char* name;
    FileDialogKind kind;
    CLSID clsid;
    FILEOPENDIALOGOPTIONS added;
  };
  const Row rows[] = {
      {"open", FileDialogKind::open, CLSID_FileOpenDialog, FOS_FORCEFILESYSTEM | FOS_ALLOWMULTISELECT},
      {"save", FileDialogKind::save, CLSID_FileSaveDialog, FOS_FORCEFILESYSTEM},
  };
  struct Seen {
    HRESULT plain = E_FAIL, made = E_FAIL;
    FILEOPENDIALOGOPTIONS defaults = 0, options = 0;
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // In an apartment of its own, as the dialogs are.
    Worker<Seen> worker([row] {
      Seen seen;
      if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return seen;
      IFileDialog* dialog = nullptr;
      seen.plain = CoCreateInstance(row.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IFileDialog,
                                    reinterpret_cast<void**>(&dialog));
      if (SUCCEEDED(seen.plain)) {
        seen.plain = dialog->GetOptions(&seen.defaults);
        dialog->Release();
      }
      seen.made = lindevar::platform::create_file_dialog(row.kind, &dialog);
      if (SUCCEEDED(seen.made)) {
        seen.made = dialog->GetOptions(&seen.options);
        dialog->Release();
      }
      CoUninitialize();
      return seen;
    });
    ASSERT_TRUE(worker.wait(budget_.next())) << "the dialogs were not made";
    const Seen seen = worker.take();
    ASSERT_TRUE(SUCCEEDED(seen.plain)) << std::hex << seen.plain;
    ASSERT_TRUE(SUCCEEDED(seen.made)) << std::hex << seen.made;
    EXPECT_EQ(seen.options, seen.defaults | row.added) << std::hex << "defaults 0x" << seen.defaults;
    EXPECT_NE(seen.options & FOS_FORCEFILESYSTEM, 0u);
  }
}

TEST_F(FileDialogs, CancelledOpenGivesAnEmptyList) {
  ASSERT_NE(dialogs_, nullptr);
  Worker<lindevar::Result<std::vector<std::filesystem::path>>> answer(
      [dialogs = dialogs_] { return dialogs->open_files(); });
  HWND dialog = wait_for_dialog();
  ASSERT_NE(dialog, nullptr);
  PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
  ASSERT_TRUE(answer.wait(budget_.next())) << "the dialog did not return";
  auto chosen = answer.take();
  ASSERT_TRUE(chosen.has_value()) << chosen.error();
  EXPECT_TRUE(chosen->empty());
}

TEST_F(FileDialogs, OpenReturnsEveryChosenFileInOrder) {
  wchar_t temp[MAX_PATH]{};
  GetTempPathW(MAX_PATH, temp);
  const std::filesystem::path dir = std::filesystem::path(temp) / ("lindevar-open-" + std::to_string(GetTickCount()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path files[] = {dir / "b second.txt", dir / "a first.txt"};
  for (const auto& file : files) std::ofstream(file) << "x";

  Worker<lindevar::Result<std::vector<std::filesystem::path>>> answer(
      [dialogs = dialogs_] { return dialogs->open_files(); });
  HWND dialog = wait_for_dialog();
  ASSERT_NE(dialog, nullptr);
  // Both names typed into the file-name box, as a user picking two files would see them.
  HWND edit = nullptr;
  EnumChildWindows(
      dialog,
      [](HWND child, LPARAM data) -> BOOL {
        wchar_t cls[16]{};
        GetClassNameW(child, cls, 16);
        if (std::wstring(cls) != L"Edit") return TRUE;
        *reinterpret_cast<HWND*>(data) = child;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&edit));
  ASSERT_NE(edit, nullptr);
  // The dialog's file list lets the user pick more than one.
  HWND list = nullptr;
  EXPECT_TRUE(wait_until(
      [&] {
        EnumChildWindows(
            dialog,
            [](HWND child, LPARAM data) -> BOOL {
              wchar_t cls[32]{};
              GetClassNameW(child, cls, 32);
              if (std::wstring(cls) != L"SysListView32") return TRUE;
              *reinterpret_cast<HWND*>(data) = child;
              return FALSE;
            },
            reinterpret_cast<LPARAM>(&list));
        return list != nullptr;
      },
      budget_.next()))
      << "the dialog has no file list";
  constexpr LONG_PTR kSingleSelection = 0x0004;  // LVS_SINGLESEL
  EXPECT_EQ(GetWindowLongPtrW(list, GWL_STYLE) & kSingleSelection, 0);
  const std::wstring typed = L"\"" + files[0].wstring() + L"\" \"" + files[1].wstring() + L"\"";
  SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(typed.c_str()));
  PostMessageW(dialog, WM_COMMAND, IDOK, 0);
  ASSERT_TRUE(answer.wait(budget_.next())) << "the dialog did not return";
  auto chosen = answer.take();
  ASSERT_TRUE(chosen.has_value()) << chosen.error();
  ASSERT_EQ(chosen->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_TRUE(std::filesystem::equivalent((*chosen)[i], files[i])) << (*chosen)[i].string();
  }
  std::filesystem::remove_all(dir);
}

TEST_F(FileDialogs, CancelledSaveGivesNothing) {
  Worker<lindevar::Result<std::optional<std::filesystem::path>>> answer(
      [dialogs = dialogs_] { return dialogs->save_file("notes.txt"); });
  HWND dialog = wait_for_dialog();
  ASSERT_NE(dialog, nullptr);
  PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
  ASSERT_TRUE(answer.wait(budget_.next())) << "the dialog did not return";
  auto chosen = answer.take();
  ASSERT_TRUE(chosen.has_value()) << chosen.error();
  EXPECT_FALSE(chosen->has_value());
}

TEST_F(FileDialogs, AcceptedSaveReturnsThePathWithTheSuggestedName) {
  // Not ASCII and with a blank, so the name's way through UTF-16 shows.
  const std::string name = "отчёт " + std::to_string(GetTickCount()) + ".txt";
  Worker<lindevar::Result<std::optional<std::filesystem::path>>> answer(
      [dialogs = dialogs_, name] { return dialogs->save_file(name); });
  HWND dialog = wait_for_dialog();
  ASSERT_NE(dialog, nullptr);
  PostMessageW(dialog, WM_COMMAND, IDOK, 0);
  ASSERT_TRUE(answer.wait(budget_.next())) << "the dialog did not return";
  auto chosen = answer.take();
  ASSERT_TRUE(chosen.has_value()) << chosen.error();
  ASSERT_TRUE(chosen->has_value());
  EXPECT_EQ((*chosen)->filename().u8string(), std::u8string(name.begin(), name.end()));
  EXPECT_TRUE((*chosen)->is_absolute());
}

TEST_F(FileDialogs, CallerAlreadyInTheMultiThreadedApartmentStillGetsADialog) {
  Worker<lindevar::Result<std::vector<std::filesystem::path>>> answer([dialogs = dialogs_] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    auto result = dialogs->open_files();
    CoUninitialize();
    return result;
  });
  HWND dialog = wait_for_dialog();
  ASSERT_NE(dialog, nullptr);
  PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
  ASSERT_TRUE(answer.wait(budget_.next())) << "the dialog did not return";
  auto chosen = answer.take();
  ASSERT_TRUE(chosen.has_value()) << chosen.error();
  EXPECT_TRUE(chosen->empty());
}

}  // namespace
