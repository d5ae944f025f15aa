/*
 * Runs the Windows side of the shell from one main thread, while the page itself lives in tabs of
 * the user's browser. create_windows() starts the page host, then makes a hidden owner window and
 * the main window; run_loop() dispatches their messages, and destroy_windows() takes everything
 * down. Work from other threads sits in the core's queue until wake() posts a message that makes
 * the owner window drain it. Tray clicks reach that same window, and a menu choice goes from there
 * to the stored handler. Window handles are atomic and the page host is behind a mutex; the tray
 * fields have neither, so they stay on the main thread.
 */
#include "shell/win32/win32_shell.hpp"

#include <objbase.h>
#include <shellapi.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>

#include "shell/page_host/page_host.hpp"
#include "util/utf16.hpp"

namespace lindevar::shell {

namespace {

// Both go to the owner window. Numbers from WM_APP up are left to applications, so neither
// collides with a system message.
constexpr UINT kRunQueueMessage = WM_APP + 1;
constexpr UINT kTrayMessage = WM_APP + 2;
// How long the open tabs get to see their connections close when the program ends.
constexpr std::chrono::milliseconds kHostStopGrace{2000};

// wchar_t is 16 bits wide on Windows, so UTF-16 units carry over one to one, surrogate pairs
// included.
std::wstring wide(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }

// Text that does not convert is shown as nothing rather than failing the window.
std::wstring wide_from_utf8(std::string_view text) {
  auto converted = util::utf8_to_utf16(text);
  return converted ? wide(*converted) : std::wstring();
}

// An icon handle of the image, or nullptr. The alpha channel becomes the icon's transparency.
HICON icon_from(const RgbaImage& image) {
  // The limit keeps the later casts to LONG and int in range, and the exact byte count keeps the
  // copy loop inside the bitmap: a 16 by 16 image must bring 16 * 16 * 4 = 1024 bytes.
  if (image.width == 0 || image.height == 0 || image.width > 4096 || image.height > 4096 ||
      image.pixels.size() != std::size_t{image.width} * image.height * 4)
    return nullptr;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = static_cast<LONG>(image.width);
  info.bmiHeader.biHeight = -static_cast<LONG>(image.height);  // rows from the top
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  // `bits` points into memory that belongs to the bitmap, so writing there fills the bitmap
  // directly. Rows of 32-bit pixels need no padding, which is why one running index serves both
  // buffers below.
  HBITMAP color = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (!color || !bits) return nullptr;
  auto* out = static_cast<std::uint8_t*>(bits);
  // Swaps red and blue, since the system stores B, G, R, A: an opaque red pixel FF 00 00 FF is
  // written as 00 00 FF FF.
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    out[i + 0] = image.pixels[i + 2];
    out[i + 1] = image.pixels[i + 1];
    out[i + 2] = image.pixels[i + 0];
    out[i + 3] = image.pixels[i + 3];
  }
  HBITMAP mask = CreateBitmap(static_cast<int>(image.width), static_cast<int>(image.height), 1, 1, nullptr);
  ICONINFO icon_info{TRUE, 0, 0, mask, color};
  HICON icon = mask ? CreateIconIndirect(&icon_info) : nullptr;
  // CreateIconIndirect copies both bitmaps, so they are freed here whether or not the icon was
  // made.
  if (mask) DeleteObject(mask);
  DeleteObject(color);
  return icon;
}

// The 32-bit pixels of `bitmap`, top-down, as the system stores them (B, G, R, A).
std::optional<std::vector<std::uint8_t>> bitmap_pixels(HBITMAP bitmap, int width, int height) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  std::vector<std::uint8_t> pixels(std::size_t(width) * height * 4);
  HDC screen = GetDC(nullptr);
  // GetDIBits converts to the 32-bit layout described in `info`, so even a one-bit mask comes back
  // as four bytes per pixel and can be indexed like the colour image.
  const int rows = GetDIBits(screen, bitmap, 0, static_cast<UINT>(height), pixels.data(), &info, DIB_RGB_COLORS);
  ReleaseDC(nullptr, screen);
  if (rows != height) return std::nullopt;
  return pixels;
}

// GetIconInfo hands out copies of the icon's two bitmaps, which must be deleted here; the icon
// stays the caller's. An icon without a colour bitmap gives nullopt.
std::optional<RgbaImage> rgba_from_icon(HICON icon) {
  ICONINFO info{};
  if (!GetIconInfo(icon, &info)) return std::nullopt;
  std::optional<RgbaImage> image;
  BITMAP shape{};
  if (info.hbmColor && GetObjectW(info.hbmColor, sizeof shape, &shape) && shape.bmWidth > 0 && shape.bmHeight > 0) {
    const int width = shape.bmWidth;
    const int height = shape.bmHeight;
    auto color = bitmap_pixels(info.hbmColor, width, height);
    if (color) {
      bool any_alpha = false;
      // Starts at 3 because alpha is the last byte of each pixel. A single non-zero value makes
      // the whole image's alpha count; all zeros are read as having no alpha channel, not as a
      // fully transparent picture.
      for (std::size_t i = 3; i < color->size(); i += 4) any_alpha = any_alpha || (*color)[i] != 0;
      // An image without an alpha channel takes its transparency from the mask (set bits: transparent).
      std::optional<std::vector<std::uint8_t>> mask;
      if (!any_alpha && info.hbmMask) mask = bitmap_pixels(info.hbmMask, width, height);
      RgbaImage out{static_cast<unsigned>(width), static_cast<unsigned>(height), {}};
      out.pixels.resize(color->size());
      for (std::size_t i = 0; i < color->size(); i += 4) {
        out.pixels[i + 0] = (*color)[i + 2];
        out.pixels[i + 1] = (*color)[i + 1];
        out.pixels[i + 2] = (*color)[i + 0];
        // Without alpha, a set mask bit has become a white pixel, so its first byte is non-zero
        // and the result is 0; a clear bit gives 255. If the mask could not be read, the image
        // comes out opaque.
        out.pixels[i + 3] = any_alpha ? (*color)[i + 3] : (mask && (*mask)[i] != 0 ? 0 : 255);
      }
      image = std::move(out);
    }
  }
  if (info.hbmColor) DeleteObject(info.hbmColor);
  if (info.hbmMask) DeleteObject(info.hbmMask);
  return image;
}

}  // namespace

Result<void> open_in_default_browser(const std::string& url) {
  auto converted = util::utf8_to_utf16(url);
  if (!converted) return fail("the page's address is not valid text");
  const std::wstring target = wide(*converted);
  const auto result =
      reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // ShellExecuteW signals success by a value above 32, and the handle it returns is otherwise just
  // an error number: 31, for instance, means that no program is associated.
  if (result <= 32) return fail("the browser could not be opened (error " + std::to_string(result) + ")");
  return {};
}

std::optional<RgbaImage> load_resource_icon(std::uintptr_t module, unsigned resource) {
  HINSTANCE instance = module ? reinterpret_cast<HINSTANCE>(module) : GetModuleHandleW(nullptr);
  const int width = static_cast<int>(icon_dimension_or_default(GetSystemMetrics(SM_CXICON)));
  const int height = static_cast<int>(icon_dimension_or_default(GetSystemMetrics(SM_CYICON)));
  // Loaded without LR_SHARED, so this handle is the function's own and is destroyed once its
  // pixels are copied out.
  HANDLE loaded = LoadImageW(instance, MAKEINTRESOURCEW(resource), IMAGE_ICON, width, height, LR_DEFAULTCOLOR);
  if (!loaded) return std::nullopt;
  auto image = rgba_from_icon(static_cast<HICON>(loaded));
  DestroyIcon(static_cast<HICON>(loaded));
  return image;
}

// ---------------------------------------------------------------------------------------------

struct Win32Shell::Impl final : ShellCore {
  Impl(ApplicationContext context, ShellCallbacks callbacks, boost::asio::any_io_executor executor, UrlOpener opener)
      : ShellCore(std::move(context), std::move(callbacks), std::move(executor)), open_url(std::move(opener)) {}

  // Called by open_page() without a check for emptiness: create() replaces an empty function with
  // the system's opener.
  const UrlOpener open_url;
  // Set while the shell runs; emit() reads it from any thread.
  mutable std::mutex host_mutex;
  // Null until start_page_host() succeeds and again once stop_page_host() has taken it.
  std::shared_ptr<PageHost> host;
  // Remembers that CoInitializeEx succeeded, because only a successful call may be balanced by
  // CoUninitialize.
  bool com_initialized = false;  // main thread only

  // Receives posted work and the tray's messages; any thread reads it to post there.
  std::atomic<HWND> owner_window{nullptr};
  // Null before creation and from the start of destruction, so a null here is how the other
  // methods learn that the window is gone.
  std::atomic<HWND> window{nullptr};
  HICON window_icon = nullptr;
  // The number Windows assigns to the TaskbarCreated message at run time, or 0 if registering
  // failed. owner_proc must rule out 0 before comparing, since show_tray_menu() posts WM_NULL,
  // whose number is 0.
  UINT taskbar_created = 0;

  // The tray: main thread only.
  HMENU tray_menu = nullptr;
  HICON tray_icon = nullptr;
  // True while the icon should be in the notification area: it decides whether an Explorer restart
  // adds it again and whether hide_all() has to remove it.
  bool tray_shown = false;
  // In menu order: the item at index i answers to the command id kFirstTrayCommand + i.
  std::vector<TrayMenuItem> tray_items;
  TrayMenuHandler tray_handler;

  bool add_tray_icon();
  void show_tray_menu();
  void tray_command(unsigned id);

  // Returns a copy of the pointer, so a caller can go on using the host after the lock is
  // released, even if stop_page_host() empties the field meanwhile.
  std::shared_ptr<PageHost> page_host() const {
    std::lock_guard lock(host_mutex);
    return host;
  }
  Result<void> start_page_host();
  void stop_page_host();
  // A new tab with a fresh launch URL. Main thread.
  Result<void> open_page();

  // ShellCore
  Result<void> create_windows() override;
  void destroy_windows() override;
  void run_loop() override;
  // PostQuitMessage acts on the calling thread's queue, so it ends run_loop() only when called on
  // the main thread.
  void stop_loop() override { PostQuitMessage(0); }
  void hide_all() override;
  void setup_finished(const Result<void>& outcome) override;
  // The message carries no data; it only tells owner_proc to drain the queue. False means that
  // nothing was posted, either because there is no owner window or because the post failed.
  bool wake() override {
    HWND target = owner_window.load();
    return target && PostMessageW(target, kRunQueueMessage, 0, 0);
  }
  bool has_window() const override { return window.load() != nullptr; }
  Result<void> apply(WindowAction action) override;
  bool window_visible() const override {
    HWND w = window.load();
    return w && IsWindowVisible(w);
  }
  Result<std::uintptr_t> window_native_handle() override {
    HWND w = window.load();
    if (!w) return fail("the window " + main_settings().label + " is gone");
    return reinterpret_cast<std::uintptr_t>(w);
  }

  static LRESULT CALLBACK main_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  static LRESULT CALLBACK owner_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
};

Result<void> Win32Shell::Impl::start_page_host() {
  // The callbacks hold the shell weakly because the shell owns the host: strong pointers would
  // form a cycle that keeps both alive. Once the shell is gone, `app` yields null and posted work
  // is dropped.
  std::weak_ptr<ShellCore> weak = weak_from_this();
  auto started = PageHost::start(
      executor(), PageHostSetup{
                      .assets = context().assets,
                      .content_security_policy = context().config.content_security_policy,
                      .access = context().access,
                      .window_label = main_settings().label,
                      .dispatch = callbacks().dispatch,
                      .app = [weak]() -> AppHandlePtr {
                        auto core = weak.lock();
                        return core ? core->handle() : nullptr;
                      },
                      .post_to_main =
                          [weak](std::function<void()> work) {
                            if (auto core = weak.lock()) core->post(std::move(work));
                          },
                  });
  if (!started) return fail("the page host could not start: " + started.error());
  // Locked only for the assignment, so emit() on another thread does not wait for the start and
  // sees either no host or a started one.
  std::lock_guard lock(host_mutex);
  host = std::move(*started);
  return {};
}

void Win32Shell::Impl::stop_page_host() {
  std::shared_ptr<PageHost> stopping;
  {
    std::lock_guard lock(host_mutex);
    // Taken out under the lock but stopped after it is released, so page_host() on other threads
    // gets null at once instead of waiting for the connections to close. A second call finds
    // nothing to stop.
    stopping = std::move(host);
  }
  // On the main thread, never one of the run time's, whose threads serve the closing connections.
  if (stopping) stopping->stop(kHostStopGrace);
}

Result<void> Win32Shell::Impl::open_page() {
  auto current = page_host();
  if (!current) return fail("the page host is not running");
  // Asked for anew on every call, so no two tabs are opened from a URL kept here.
  auto url = current->new_launch_url();
  if (!url) return fail(url.error());
  return open_url(*url);
}

Result<void> Win32Shell::Impl::apply(WindowAction action) {
  // Only showing reaches the page: its window is a tab of the user's browser.
  if (action == WindowAction::show) return open_page();
  return {};
}

void Win32Shell::Impl::setup_finished(const Result<void>& outcome) {
  // A browser that does not open leaves the tray's "open" item to try again.
  if (outcome && main_settings().visible) (void)open_page();
}

LRESULT CALLBACK Win32Shell::Impl::main_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    // The last argument of CreateWindowExW, the Impl itself, arrives with this message. It is
    // stored with the window so that this static function can find its object on later messages.
    SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                      reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams));
  }
  auto* impl = reinterpret_cast<Impl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  // Some messages, WM_GETMINMAXINFO among them, come before WM_NCCREATE, when no object is stored
  // yet.
  if (!impl) return DefWindowProcW(hwnd, message, wparam, lparam);
  switch (message) {
    case WM_GETMINMAXINFO: {
      const WindowSettings& settings = impl->main_settings();
      if (settings.min_width || settings.min_height) {
        // The minimum is of the content; the system wants the whole window's.
        RECT frame{0, 0, static_cast<LONG>(settings.min_width.value_or(0)),
                   static_cast<LONG>(settings.min_height.value_or(0))};
        // Widens the content size by the borders and title bar of the window's current styles. If
        // 0..400 becomes -8..408, the minimum width is 416.
        AdjustWindowRectEx(&frame, static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_STYLE)), FALSE,
                           static_cast<DWORD>(GetWindowLongPtrW(hwnd, GWL_EXSTYLE)));
        auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
        // A dimension without a setting keeps the system's own limit; the 0 put in for it above is
        // only a placeholder.
        if (settings.min_width) info->ptMinTrackSize.x = frame.right - frame.left;
        if (settings.min_height) info->ptMinTrackSize.y = frame.bottom - frame.top;
      }
      return 0;
    }
    case WM_CLOSE: {
      bool prevent = false;
      // The receiver can set `prevent` to keep the window open. Either way the message ends here,
      // because DefWindowProcW would destroy the window itself.
      impl->window_event(WindowEventKind::close_requested, &prevent);
      if (!prevent) DestroyWindow(hwnd);
      return 0;
    }
    case WM_ACTIVATE:
      // The low word holds the activation state; the high word tells whether the window is
      // minimized and must not enter the comparison.
      impl->window_event(LOWORD(wparam) == WA_INACTIVE ? WindowEventKind::unfocused : WindowEventKind::focused,
                         nullptr);
      break;
    case WM_DESTROY:
      // destroy_windows() empties `window` before destroying it, so this branch runs only when the
      // window closes by other means; an ordinary shutdown reports no event and does not quit
      // again from here.
      if (impl->window.load() == hwnd) {
        impl->window.store(nullptr);
        impl->window_event(WindowEventKind::destroyed, nullptr);
        // The program's only window is gone: nothing is left to show.
        if (impl->loop_running()) impl->quit();
      }
      break;
    default:
      break;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

LRESULT CALLBACK Win32Shell::Impl::owner_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    SetWindowLongPtrW(hwnd, GWLP_USERDATA,
                      reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams));
  }
  auto* impl = reinterpret_cast<Impl*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!impl) return DefWindowProcW(hwnd, message, wparam, lparam);
  if (message == kRunQueueMessage) {
    impl->drain();
    return 0;
  }
  if (message == kTrayMessage) {
    // The icon is added without asking for a newer notification version, so lparam carries the
    // mouse message itself.
    switch (LOWORD(lparam)) {
      case WM_LBUTTONUP:
      case WM_RBUTTONUP:
      case WM_CONTEXTMENU:
        impl->show_tray_menu();
        break;
      default:
        break;
    }
    return 0;
  }
  // A high word of 0 marks a menu choice, as opposed to an accelerator or a control's
  // notification.
  if (message == WM_COMMAND && HIWORD(wparam) == 0) {
    impl->tray_command(LOWORD(wparam));
    return 0;
  }
  // Explorer restarted: the notification area forgot the icon.
  if (impl->taskbar_created != 0 && message == impl->taskbar_created) {
    if (impl->tray_shown) impl->add_tray_icon();
    return 0;
  }
  // Nothing but the program itself may close it.
  if (message == WM_CLOSE) return 0;
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

// Returns at the first failure and leaves what was already made in its fields, where
// destroy_windows() finds it.
Result<void> Win32Shell::Impl::create_windows() {
  const WindowSettings& settings = main_settings();
  HINSTANCE instance = GetModuleHandleW(nullptr);
  // The browser's launch may go through shell extensions, which want COM on the calling thread.
  com_initialized = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE));
  if (auto started = start_page_host(); !started) return started;

  // The class structures point into these two strings, so they must outlive the registration and
  // window creation below.
  const std::wstring owner_class = wide(kTrayOwnerClass);
  const std::wstring main_class = wide(kMainWindowClass);
  WNDCLASSEXW owner_wc{};
  owner_wc.cbSize = sizeof owner_wc;
  owner_wc.lpfnWndProc = &Impl::owner_proc;
  owner_wc.hInstance = instance;
  owner_wc.lpszClassName = owner_class.c_str();
  WNDCLASSEXW main_wc{};
  main_wc.cbSize = sizeof main_wc;
  main_wc.style = CS_HREDRAW | CS_VREDRAW;
  main_wc.lpfnWndProc = &Impl::main_proc;
  main_wc.hInstance = instance;
  main_wc.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  // Windows accepts a system colour's index plus one in place of a brush; nothing has to be freed.
  main_wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  main_wc.lpszClassName = main_class.c_str();
  // The class carries the icon too, so the task bar and Alt+Tab show it from the first frame.
  if (context().default_window_icon) window_icon = icon_from(*context().default_window_icon);
  main_wc.hIcon = window_icon;
  main_wc.hIconSm = window_icon;
  // A class registered before (a second shell in one process) is fine as it is.
  if (!RegisterClassExW(&owner_wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return fail("cannot register the tray window class (error " + std::to_string(GetLastError()) + ")");
  if (!RegisterClassExW(&main_wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return fail("cannot register the window class (error " + std::to_string(GetLastError()) + ")");

  taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  // A hidden top-level window rather than a message-only one: only those hear TaskbarCreated.
  HWND tray_owner =
      CreateWindowExW(0, owner_class.c_str(), L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, instance, this);
  if (!tray_owner) return fail("cannot create the tray window (error " + std::to_string(GetLastError()) + ")");
  // From here on wake() can reach the main thread. Work queued earlier has had no message posted
  // for it and waits for the first drain in run_loop().
  owner_window.store(tray_owner);

  // Has no WS_VISIBLE, so the window is created hidden.
  DWORD style = WS_OVERLAPPEDWINDOW;
  if (!settings.resizable) style &= ~(WS_THICKFRAME | WS_MAXIMIZEBOX);
  RECT frame{0, 0, static_cast<LONG>(settings.width), static_cast<LONG>(settings.height)};
  // The settings give the content's size, while CreateWindowExW wants the outer one. The left and
  // top edges turn negative here, so the size has to be taken as a difference.
  AdjustWindowRectEx(&frame, style, FALSE, 0);
  const int outer_width = frame.right - frame.left;
  const int outer_height = frame.bottom - frame.top;
  int x = CW_USEDEFAULT;
  int y = CW_USEDEFAULT;
  if (settings.center) {
    // Centres on the primary screen: an outer width of 816 on a 1920-pixel screen gives x = 552. A
    // window wider than the screen gets a negative x and overhangs both sides equally.
    x = (GetSystemMetrics(SM_CXSCREEN) - outer_width) / 2;
    y = (GetSystemMetrics(SM_CYSCREEN) - outer_height) / 2;
  }
  const std::wstring title = wide_from_utf8(settings.title);
  HWND hwnd = CreateWindowExW(0, main_class.c_str(), title.c_str(), style, x, y, outer_width, outer_height, nullptr,
                              nullptr, instance, this);
  if (!hwnd) return fail("cannot create the window (error " + std::to_string(GetLastError()) + ")");
  // main_proc has already handled the creation messages by now, so anything called from those
  // still saw no window.
  window.store(hwnd);

  // A class registered earlier keeps its own icon and ignores the one given above; setting it on
  // the window works in both cases.
  if (window_icon) {
    SendMessageW(hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(window_icon));
    SendMessageW(hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(window_icon));
  }
  return {};
}

// Also run again after an Explorer restart, so it builds everything from fields that stay filled.
// The window and kTrayIconId together identify the icon, and hide_all() must name the same pair to
// remove it.
bool Win32Shell::Impl::add_tray_icon() {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = owner_window.load();
  data.uID = kTrayIconId;
  data.uFlags = NIF_MESSAGE | (tray_icon ? NIF_ICON : 0);
  data.uCallbackMessage = kTrayMessage;
  data.hIcon = tray_icon;
  return Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
}

void Win32Shell::Impl::show_tray_menu() {
  HWND target = owner_window.load();
  if (!tray_menu || !target) return;
  POINT at{};
  GetCursorPos(&at);
  // Without the foreground the menu would not close when the user clicks elsewhere.
  SetForegroundWindow(target);
  // Blocks in the menu's own message loop until it closes. The choice is not returned but arrives
  // at owner_proc as WM_COMMAND.
  TrackPopupMenu(tray_menu, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, 0, target, nullptr);
  // An empty message that makes the thread turn to its queue once more; without it the next menu
  // may vanish as soon as it opens.
  PostMessageW(target, WM_NULL, 0, 0);
}

void Win32Shell::Impl::tray_command(unsigned id) {
  // The lower bound is tested first because the unsigned subtraction would wrap. With three items,
  // ids 256 to 258 pass, while 259 gives 3 and is ignored.
  if (id < kFirstTrayCommand || id - kFirstTrayCommand >= tray_items.size() || !tray_handler) return;
  auto shell = handle();
  if (!shell) return;
  const std::string item = tray_items[id - kFirstTrayCommand].id;
  deliver_tray_choice(tray_handler, shell, item);
}

// Removes everything from sight but keeps the windows and the menu for destroy_windows(). Clearing
// tray_shown stops an Explorer restart from bringing the icon back.
void Win32Shell::Impl::hide_all() {
  if (HWND w = window.load()) ShowWindow(w, SW_HIDE);
  if (tray_shown) {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = owner_window.load();
    data.uID = kTrayIconId;
    Shell_NotifyIconW(NIM_DELETE, &data);
    tray_shown = false;
  }
}

void Win32Shell::Impl::run_loop() {
  // Work posted before the owner window existed.
  drain();
  MSG message{};
  // GetMessageW returns 0 for WM_QUIT and -1 on an error, so the loop ends on both. The null
  // window takes messages for every window of this thread.
  while (loop_running() && GetMessageW(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

// Each handle is swapped for null as it is released, so a second call releases nothing twice. The
// host stops while the windows still exist, and the icons go after the windows that use them.
void Win32Shell::Impl::destroy_windows() {
  quit();
  stop_page_host();
  if (HWND w = window.exchange(nullptr)) DestroyWindow(w);
  if (HWND w = owner_window.exchange(nullptr)) DestroyWindow(w);
  if (tray_menu) DestroyMenu(std::exchange(tray_menu, nullptr));
  if (tray_icon) DestroyIcon(std::exchange(tray_icon, nullptr));
  if (window_icon) DestroyIcon(std::exchange(window_icon, nullptr));
  // Comes last and must run on the thread that called CoInitializeEx.
  if (std::exchange(com_initialized, false)) CoUninitialize();
}

// ---------------------------------------------------------------------------------------------

std::shared_ptr<Win32Shell> Win32Shell::create(ApplicationContext context, ShellCallbacks callbacks,
                                               boost::asio::any_io_executor executor, UrlOpener open_url) {
  auto impl = std::make_shared<Impl>(std::move(context), std::move(callbacks), std::move(executor),
                                     open_url ? std::move(open_url) : UrlOpener(open_in_default_browser));
  // The constructor is private, so std::make_shared cannot be used here.
  std::shared_ptr<Win32Shell> shell(new Win32Shell(impl));
  // Possible only once the public object exists. tray_command() and the page host's `app` callback
  // get it back through handle().
  impl->set_handle(shell);
  return shell;
}

// The base is initialized before the member, so it receives a copy of the pointer and only then is
// the parameter moved from.
Win32Shell::Win32Shell(std::shared_ptr<Impl> impl) : CoreShell(impl), impl_(std::move(impl)) {}

// Callable from any thread. With no host running the event is dropped, which still counts as
// success.
Result<void> Win32Shell::emit(std::string_view event, Json payload) {
  // Before the host starts and after it stops no tab is open to listen.
  if (auto host = impl_->page_host()) host->emit(event, payload);
  return {};
}

Result<void> Win32Shell::create_tray(std::vector<TrayMenuItem> items, std::optional<RgbaImage> icon,
                                     TrayMenuHandler on_menu_event) {
  Impl& impl = *impl_;
  // The tray fields have no lock, so this check is what keeps them to one thread.
  if (!impl.on_main_thread()) return fail("the tray can only be made on the main thread");
  if (impl.tray_menu) return fail("the tray icon already exists");
  if (!impl.owner_window.load()) return fail("the shell is not running");

  HMENU menu = CreatePopupMenu();
  if (!menu) return fail("cannot create the tray menu (error " + std::to_string(GetLastError()) + ")");
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::wstring label = wide_from_utf8(items[i].label);
    if (!AppendMenuW(menu, MF_STRING, kFirstTrayCommand + i, label.c_str())) {
      // Read before DestroyMenu, which could overwrite the thread's last error.
      const auto error = GetLastError();
      DestroyMenu(menu);
      return fail("cannot create the tray menu item " + items[i].id + " (error " + std::to_string(error) + ")");
    }
  }
  // An image that cannot be converted gives nullptr, and the tray is then added without a picture
  // instead of failing.
  impl.tray_icon = icon ? icon_from(*icon) : nullptr;
  impl.tray_menu = menu;
  impl.tray_items = std::move(items);
  impl.tray_handler = std::move(on_menu_event);
  // add_tray_icon() reads the fields, so they are filled first. On failure they are all undone,
  // since a leftover tray_menu would make every later attempt report that the icon exists.
  if (!impl.add_tray_icon()) {
    const auto error = GetLastError();
    DestroyMenu(std::exchange(impl.tray_menu, nullptr));
    if (impl.tray_icon) DestroyIcon(std::exchange(impl.tray_icon, nullptr));
    impl.tray_items.clear();
    impl.tray_handler = nullptr;
    return fail("the tray icon could not be created (error " + std::to_string(error) + ")");
  }
  impl.tray_shown = true;
  return {};
}

}  // namespace lindevar::shell
