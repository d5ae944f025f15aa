// The README's main command, scripts/run.sh, run as a new user runs it in each place the README
// promises it works: without a display or with the user's own, without a session bus or with a
// running Secret Service. Each row sees the window on the expected display, the page load and read
// its state, and then, after Ctrl-C or the tray's "Выйти", nothing the command started still
// running, while what it did not start lives on.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "gui/gui_fixture.hpp"
#include "gui/tray_menu.hpp"
#include "support/child_process.hpp"
#include "support/temp_folder.hpp"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include "gui/x11_windows.hpp"

namespace lindevar::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A process as /proc shows it.
struct Process {
  pid_t pid;
  std::string name;  // the kernel's name for it, at most 15 bytes
};

// The live processes whose environment holds `mark`: whatever the command started, however it was
// started (as a child, a daemon, or by the bus it made), and wherever it went on the process tree.
std::vector<Process> marked_processes(const std::string& mark) {
  std::vector<Process> found;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  if (!proc) return found;
  while (dirent* entry = readdir(proc.get())) {
    const std::string_view id = entry->d_name;
    if (id.empty() || id.find_first_not_of("0123456789") != std::string_view::npos) continue;
    const fs::path dir = fs::path("/proc") / std::string(id);
    const std::string environment = read_file(dir / "environ");
    if (environment.find('\0' + mark + '\0') == std::string::npos && !environment.starts_with(mark + '\0')) continue;
    // "PID (NAME) STATE ...": a zombie has ended and only waits for its parent.
    const std::string stat = read_file(dir / "stat");
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) continue;
    if (stat[close + 2] == 'Z') continue;
    found.push_back({static_cast<pid_t>(std::stoi(std::string(id))), stat.substr(open + 1, close - open - 1)});
  }
  return found;
}

std::string new_mark() {
  std::random_device random;
  return "LINDEVAR_RUN_COMMAND_TEST=" + std::to_string(random()) + std::to_string(random());
}

std::string describe(const std::vector<Process>& processes) {
  std::string text;
  for (const auto& p : processes) text += (text.empty() ? "" : ", ") + p.name + " (" + std::to_string(p.pid) + ")";
  return text.empty() ? "none" : text;
}

// scripts/run.sh in a process group of its own, as a shell starts a command in a terminal, with its
// output in a file, and `mark` in its environment. Should the test end early, the command gets a
// Ctrl-C, and whatever it started is killed if that did not end it.
class RunCommand {
 public:
  RunCommand(const fs::path& output, const std::string& mark, const std::vector<std::string>& unset,
             std::vector<std::string> set, std::vector<std::string> args = {"--port", "0"})
      : output_(output), mark_(mark) {
    set.push_back(mark);
    std::vector<std::string> env_text = child_environment(set, unset);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    // A terminal's Ctrl-C goes to its foreground process group, and a shell gives each command its
    // own; the signals a terminal sends are not ignored there, whatever this test inherited.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    args.insert(args.begin(), LINDEVAR_SOURCE_DIR "/scripts/run.sh");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  ~RunCommand() {
    if (running()) {
      interrupt();
      eventually([&] { return !running(); }, 10s);
    }
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (const auto& p : marked_processes(mark_)) kill(p.pid, SIGKILL);
  }
  RunCommand(const RunCommand&) = delete;
  RunCommand& operator=(const RunCommand&) = delete;

  pid_t pid() const { return pid_; }
  std::string output() const { return read_file(output_); }
  // The Ctrl-C of the terminal the command runs in.
  void interrupt() const { kill(-pid_, SIGINT); }
  // Whether the command still runs; once it has ended, its exit status (128 + N for signal N).
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) != pid_) return true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    pid_ = -1;
    return false;
  }
  std::optional<int> status() const { return status_; }

 private:
  fs::path output_;
  std::string mark_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// What stands in for the user's own display: an X server the command did not start.
class OwnDisplay {
 public:
  OwnDisplay() : xvfb_("/usr/bin/Xvfb", {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"}) {
    const std::string line = xvfb_.read_line(ChildProcess::Stream::out, 20s);
    if (!line.empty() && line.back() == '\n') name_ = ":" + line.substr(0, line.size() - 1);
  }
  const std::string& name() const { return name_; }
  bool running() { return xvfb_.pid() > 0 && waitpid(xvfb_.pid(), nullptr, WNOHANG) == 0; }

 private:
  ChildProcess xvfb_;
  std::string name_;
};

bool secret_service_on_bus() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.freedesktop.secrets"),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return owned;
}

enum class Desktop { none, users_display };
enum class Bus { none, secret_service };
enum class Ending { ctrl_c, tray_exit };

struct Row {
  const char* name;
  Desktop desktop;
  Bus bus;
  Ending ending;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class RunCommandTest : public ::testing::TestWithParam<Row> {};

TEST_P(RunCommandTest, ShowsTheWindowWithItsPageAndLeavesNothingRunning) {
  LINDEVAR_REQUIRE_DISPLAY();
  const Row& row = GetParam();
  if (row.bus == Bus::secret_service && !secret_service_on_bus())
    GTEST_SKIP() << "no private Secret Service (run under tests/support/with_display.sh)";

  Folder folder;
  std::optional<OwnDisplay> users_display;
  if (row.desktop == Desktop::users_display) {
    users_display.emplace();
    ASSERT_FALSE(users_display->name().empty()) << "the test's own Xvfb did not start";
  }

  // A new user's environment: none of the test wrappers' settings, only what the row gives.
  std::vector<std::string> unset = {"DISPLAY", "WAYLAND_DISPLAY", "LINDEVAR_PRIVATE_DISPLAY",
                                    "LINDEVAR_SECRET_SERVICE_TESTS", "WEBKIT_DISABLE_DMABUF_RENDERER",
                                    "LIBGL_ALWAYS_SOFTWARE", "NO_AT_BRIDGE", "LINDEVAR_DEVICE_API_URL"};
  if (row.bus == Bus::none) unset.push_back("DBUS_SESSION_BUS_ADDRESS");
  const std::string mark = new_mark();
  const fs::path log = folder / "lindevar.log";
  std::vector<std::string> set = {"LINDEVAR_LOG=" + log.string()};
  if (users_display) set.push_back("DISPLAY=" + users_display->name());

  RunCommand command(folder / "run.out", mark, unset, set);
  ASSERT_GT(command.pid(), 0);
  auto said = [&] { return "\nscripts/run.sh said:\n" + command.output() + "\nthe program's log:\n" + read_file(log); };

  // Where the window must show: the user's display, or the Xvfb the command says it started.
  std::string display_name;
  if (users_display) {
    display_name = users_display->name();
  } else {
    const std::regex started("No display: Lindevar runs on Xvfb at (:[0-9]+)");
    ASSERT_TRUE(eventually([&] {
      std::smatch match;
      const std::string out = command.output();
      if (!std::regex_search(out, match, started)) return !command.running();
      display_name = match[1];
      return true;
    }) && !display_name.empty())
        << "the command named no display of its own" << said();
  }

  // Until the page has read its state, or the command has ended without it.
  eventually([&] { return read_file(log).find("the page has read its state") != std::string::npos || !command.running(); });
  ASSERT_TRUE(command.running()) << "the command ended by itself, with " << command.status().value_or(-1) << said();
  ASSERT_NE(read_file(log).find("the page has read its state"), std::string::npos)
      << "the page never read its state" << said();
  EXPECT_NE(read_file(log).find("the page has loaded: lindevar://"), std::string::npos) << said();

  pid_t program = -1;
  ASSERT_TRUE(eventually([&] {
    for (const auto& p : marked_processes(mark))
      if (p.name == "lindevar") program = p.pid;
    return program > 0;
  })) << "no program among what the command started: " << describe(marked_processes(mark)) << said();

  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(display_name.c_str()));
  ASSERT_TRUE(display) << "cannot open " << display_name;
  std::optional<Window> window;
  ASSERT_TRUE(eventually([&] {
    window = find_window(display.get(), program, "Lindevar");
    return window && map_state(display.get(), *window) == IsViewable;
  })) << "no visible window titled Lindevar on " << display_name << said();

  // It stays up: the command's earlier fault ended it at once.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(map_state(display.get(), *window), IsViewable) << said();
  ASSERT_TRUE(command.running()) << "the command ended by itself, with " << command.status().value_or(-1) << said();
  EXPECT_TRUE(save_screenshot(display.get(), *window,
                              fs::path(LINDEVAR_SCREENSHOT_DIR) / (std::string("run-command-") + row.name + ".png")));

  // What the command started, by what each row needs: the scan below sees them all.
  std::multimap<std::string, pid_t> started;
  for (const auto& p : marked_processes(mark)) started.emplace(p.name, p.pid);
  const auto has = [&](const char* name) { return started.count(name) > 0; };
  EXPECT_TRUE(has("lindevar-dev-se")) << "the stand-in service: " << describe(marked_processes(mark));
  EXPECT_EQ(has("Xvfb"), row.desktop == Desktop::none) << describe(marked_processes(mark));
  EXPECT_EQ(has("gnome-keyring-d"), row.bus == Bus::none) << describe(marked_processes(mark));
  EXPECT_EQ(has("dbus-daemon"), row.bus == Bus::none) << describe(marked_processes(mark));

  // Xlib ends a process whose display goes away under it.
  display.reset();
  if (row.ending == Ending::ctrl_c) {
    command.interrupt();
  } else {
    TrayMenu tray;
    ASSERT_TRUE(tray.connected());
    ASSERT_TRUE(eventually([&] { return tray.load(program); })) << "no tray menu on the session bus" << said();
    ASSERT_TRUE(tray.click("Выйти"));
  }
  ASSERT_TRUE(eventually([&] { return !command.running(); })) << "the command did not end" << said();
  EXPECT_EQ(command.status(), row.ending == Ending::ctrl_c ? 130 : 0) << said();
  EXPECT_TRUE(eventually([&] { return marked_processes(mark).empty(); }))
      << "still running: " << describe(marked_processes(mark)) << said();

  // Only what it started.
  if (users_display) {
    EXPECT_TRUE(users_display->running()) << "the user's display was ended";
  }
  if (row.bus == Bus::secret_service) {
    EXPECT_TRUE(secret_service_on_bus()) << "the user's Secret Service was ended";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Places, RunCommandTest,
    ::testing::Values(Row{"no-display-no-bus", Desktop::none, Bus::none, Ending::ctrl_c},
                      Row{"users-display-no-bus", Desktop::users_display, Bus::none, Ending::ctrl_c},
                      Row{"running-secret-service", Desktop::none, Bus::secret_service, Ending::ctrl_c},
                      Row{"running-secret-service-tray-exit", Desktop::none, Bus::secret_service,
                          Ending::tray_exit}),
    [](const ::testing::TestParamInfo<Row>& info) {
      std::string name = info.param.name;
      for (char& c : name)
        if (c == '-') c = '_';
      return name;
    });

// A port another program listens on: the command says so and what to do, and leaves nothing behind.
TEST(RunCommandFailureTest, ATakenPortEndsWithAClearErrorAndNothingRunning) {
  LINDEVAR_REQUIRE_DISPLAY();
  const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&address), size), 0);
  ASSERT_EQ(listen(taken, 1), 0);
  ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&address), &size), 0);
  const std::string port = std::to_string(ntohs(address.sin_port));

  Folder folder;
  const std::string mark = new_mark();
  RunCommand command(folder / "run.out", mark, {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}, {}, {"--port", port});
  ASSERT_GT(command.pid(), 0);
  ASSERT_TRUE(eventually([&] { return !command.running(); })) << command.output();
  EXPECT_EQ(command.status(), 1);
  EXPECT_NE(command.output().find("run.sh: the stand-in device service did not start (port " + port +
                                  "; another can be chosen with --port)"),
            std::string::npos)
      << command.output();
  EXPECT_TRUE(eventually([&] { return marked_processes(mark).empty(); })) << describe(marked_processes(mark));
  close(taken);
}

}  // namespace
}  // namespace lindevar::testing
