// The real program under Xvfb against the stand-in service: its window, close-to-tray, and the
// tray menu driven over the session bus the way a panel would drive it.
#include <sys/wait.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/gui_fixture.hpp"
#include "gui/tray_menu.hpp"
#include "support/child_process.hpp"
#include "support/device_service/device_service.hpp"

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include "gui/x11_windows.hpp"

namespace lindevar::testing {
namespace {

using namespace std::chrono_literals;

TEST(ProgramTest, WindowCloseToTrayAndTrayExit) {
  LINDEVAR_REQUIRE_DISPLAY();
  DeviceService service;
  ASSERT_TRUE(service.start_result());
  ChildProcess program(LINDEVAR_PROGRAM_PATH, {}, {"LINDEVAR_DEVICE_API_URL=" + service.base_url()});
  ASSERT_GT(program.pid(), 0);

  std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(nullptr));
  ASSERT_TRUE(display);
  std::optional<Window> window;
  ASSERT_TRUE(eventually([&] {
    window = find_window(display.get(), program.pid(), "Lindevar");
    return window && map_state(display.get(), *window) == IsViewable;
  })) << "no visible window titled Lindevar: "
      << program.read_all(ChildProcess::Stream::err, 100ms);

  XWindowAttributes attributes{};
  ASSERT_TRUE(XGetWindowAttributes(display.get(), *window, &attributes));
  EXPECT_EQ(attributes.width, 1120);
  EXPECT_EQ(attributes.height, 760);
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(display.get(), *window, &hints, &supplied));
  ASSERT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 360);
  EXPECT_EQ(hints.min_height, 560);
  EXPECT_FALSE(hints.flags & PMaxSize) << "no maximum size";

  // Time for the page to render, then a picture for a person to look at.
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(save_screenshot(display.get(), *window, LINDEVAR_SCREENSHOT_DIR "/lindevar-window.png"));

  TrayMenu tray;
  ASSERT_TRUE(tray.connected());
  ASSERT_TRUE(eventually([&] { return tray.load(program.pid()); }, 10s)) << "no tray menu on the session bus";
  std::vector<std::string> labels;
  for (const auto& item : tray.items()) labels.push_back(item.second);
  EXPECT_EQ(labels, (std::vector<std::string>{"Открыть", "Приостановить / продолжить", "Выйти"}));

  // The close button hides the window; the program lives on.
  XEvent close{};
  close.xclient.type = ClientMessage;
  close.xclient.window = *window;
  close.xclient.message_type = XInternAtom(display.get(), "WM_PROTOCOLS", False);
  close.xclient.format = 32;
  close.xclient.data.l[0] = static_cast<long>(XInternAtom(display.get(), "WM_DELETE_WINDOW", False));
  close.xclient.data.l[1] = CurrentTime;
  XSendEvent(display.get(), *window, False, NoEventMask, &close);
  XFlush(display.get());
  EXPECT_TRUE(eventually([&] { return map_state(display.get(), *window) == IsUnmapped; }, 5s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(waitpid(program.pid(), nullptr, WNOHANG), 0) << "the program still runs";

  // "Открыть" brings the same window back.
  ASSERT_TRUE(tray.click("Открыть"));
  EXPECT_TRUE(eventually([&] { return map_state(display.get(), *window) == IsViewable; }, 5s));

  ASSERT_TRUE(tray.click("Выйти"));
  EXPECT_EQ(program.wait_exit(10s), 0);
}

}  // namespace
}  // namespace lindevar::testing
