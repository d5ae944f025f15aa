#include "shell/gtk/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "shell/assets/web_assets.hpp"
#include "shell/owner_window.hpp"
#include "shell/page_bridge.hpp"

namespace lindevar::shell {

namespace {

constexpr std::string_view kScheme = "lindevar";
constexpr std::string_view kOrigin = "lindevar://localhost";
constexpr const char* kBridgeHandler = "lindevar";
constexpr const char* kProbeHandler = "lindevarProbe";
constexpr const char* kTrayItemId = "lindevar-tray-item";

// The one object the page's glue talks through. Installed before any script of the page runs,
// in the top frame only; it cannot be replaced or changed by the page.
constexpr const char* kTransportScript = R"JS((() => {
  const channel = window.webkit.messageHandlers.lindevar;
  let receiver = null;
  const early = [];
  const transport = Object.freeze({
    send(text) { channel.postMessage(String(text)); },
    setReceiver(fn) {
      receiver = fn;
      while (early.length) receiver(early.shift());
    },
    deliver(message) {
      if (receiver) receiver(message);
      else early.push(message);
    },
  });
  Object.defineProperty(window, "__LINDEVAR_TRANSPORT__", { value: transport });
})();)JS";

// True for a URL of the embedded page's own origin, and nothing that merely starts like one.
bool is_own_url(std::string_view url) {
  if (!url.starts_with(kOrigin)) return false;
  if (url.size() == kOrigin.size()) return true;
  const char next = url[kOrigin.size()];
  return next == '/' || next == '?' || next == '#';
}

std::string dump(const Json& value) { return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace); }

GdkPixbuf* pixbuf_from(const RgbaImage& image) {
  if (image.width == 0 || image.height == 0 || image.pixels.size() != std::size_t{image.width} * image.height * 4)
    return nullptr;
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width), static_cast<int>(image.height));
  if (!pixbuf) return nullptr;
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  guchar* rows = gdk_pixbuf_get_pixels(pixbuf);
  for (unsigned y = 0; y < image.height; ++y)
    std::memcpy(rows + std::size_t(y) * stride, image.pixels.data() + std::size_t(y) * image.width * 4,
                std::size_t(image.width) * 4);
  return pixbuf;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

class GtkShellWindow;

struct GtkShell::Impl : std::enable_shared_from_this<GtkShell::Impl> {
  Impl(ApplicationContext ctx, ShellCallbacks cb, boost::asio::any_io_executor ex, std::optional<PageProbe> pr)
      : context(std::move(ctx)), callbacks(std::move(cb)), executor(std::move(ex)), probe(std::move(pr)) {}

  const ApplicationContext context;
  const ShellCallbacks callbacks;
  const boost::asio::any_io_executor executor;
  const std::optional<PageProbe> probe;
  std::weak_ptr<GtkShell> owner;

  // Work for the main thread, run in the order it was posted.
  std::mutex queue_mutex;
  std::deque<std::function<void()>> queue;
  bool drain_scheduled = false;
  bool loop_closed = false;

  std::atomic<std::thread::id> main_thread{};
  std::atomic<bool> started{false};
  std::mutex exit_mutex;
  std::optional<int> exit_code;
  bool loop_running = false;  // main thread only

  // Main thread only from here on.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::shared_ptr<GtkShellWindow> window_handle;
  AppIndicator* indicator = nullptr;
  TrayMenuHandler tray_handler;
  std::filesystem::path tray_icon_dir;
  std::unique_ptr<PageBridge> bridge;

  const WindowSettings& main_settings() const { return context.config.windows.front(); }
  bool on_main_thread() const { return main_thread.load() == std::this_thread::get_id(); }

  void post(std::function<void()> work);
  static gboolean drain(gpointer data);

  Result<void> create_window();
  void destroy_widgets();
  void deliver(const Json& message);
  void on_page_message(const std::string& text);
  void window_event(WindowEventKind kind, bool* prevent_close);
  void quit();
};

// The window `main` as the program sees it. Safe from any thread: work off the main thread is
// posted there, and its outcome is not waited for.
class GtkShellWindow final : public Window {
 public:
  GtkShellWindow(std::weak_ptr<GtkShell::Impl> impl, std::string label, Result<std::uintptr_t> handle)
      : impl_(std::move(impl)), label_(std::move(label)), handle_(std::move(handle)) {}
  std::string label() const override { return label_; }
  Result<void> show() override {
    return act([](GtkWidget* w) { gtk_widget_show(w); });
  }
  Result<void> hide() override {
    return act([](GtkWidget* w) { gtk_widget_hide(w); });
  }
  Result<void> set_focus() override {
    return act([](GtkWidget* w) { gtk_window_present(GTK_WINDOW(w)); });
  }
  bool visible() const override { return visible_.load(); }
  Result<std::uintptr_t> native_handle() override { return handle_; }
  void set_visible_flag(bool visible) { visible_.store(visible); }

 private:
  template <typename F>
  Result<void> act(F action) {
    auto impl = impl_.lock();
    if (!impl) return fail("the window " + label_ + " is gone");
    if (impl->on_main_thread()) {
      if (!impl->window) return fail("the window " + label_ + " is gone");
      action(impl->window);
      return {};
    }
    impl->post([weak = impl_, action] {
      if (auto impl = weak.lock(); impl && impl->window) action(impl->window);
    });
    return {};
  }

  std::weak_ptr<GtkShell::Impl> impl_;
  const std::string label_;
  const Result<std::uintptr_t> handle_;
  std::atomic<bool> visible_{false};
};

void GtkShell::Impl::post(std::function<void()> work) {
  bool schedule = false;
  {
    std::lock_guard lock(queue_mutex);
    if (loop_closed) return;
    queue.push_back(std::move(work));
    schedule = !std::exchange(drain_scheduled, true);
  }
  if (schedule)
    g_idle_add_full(G_PRIORITY_DEFAULT, &Impl::drain, new std::shared_ptr<Impl>(shared_from_this()),
                    [](gpointer data) { delete static_cast<std::shared_ptr<Impl>*>(data); });
}

gboolean GtkShell::Impl::drain(gpointer data) {
  auto& impl = *static_cast<std::shared_ptr<Impl>*>(data);
  std::deque<std::function<void()>> work;
  {
    std::lock_guard lock(impl->queue_mutex);
    work.swap(impl->queue);
    impl->drain_scheduled = false;
  }
  for (auto& item : work) {
    try {
      item();
    } catch (...) {
      // Work that throws ends itself, not the loop.
    }
  }
  return G_SOURCE_REMOVE;
}

// ---------------------------------------------------------------------------------------------
// The page

void GtkShell::Impl::on_page_message(const std::string& text) {
  auto shell = owner.lock();
  if (!shell || !started.load()) return;
  // Only the embedded page reaches the program; anything else that managed to load in the view is
  // refused by the access check as well as by the navigation policy.
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  bridge->on_message(shell, text, uri && is_own_url(uri));
}

void GtkShell::Impl::deliver(const Json& message) {
  if (!view) return;
  const std::string script =
      "window.__LINDEVAR_TRANSPORT__&&window.__LINDEVAR_TRANSPORT__.deliver(" + dump(message) + ");";
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// ---------------------------------------------------------------------------------------------
// The window

void GtkShell::Impl::window_event(WindowEventKind kind, bool* prevent_close) {
  auto shell = owner.lock();
  if (!shell || !callbacks.on_window_event || !started.load()) return;
  WindowEvent event{.window_label = main_settings().label, .kind = kind};
  try {
    callbacks.on_window_event(shell, event);
  } catch (...) {
    // A failing handler neither prevents the close nor stops the loop.
  }
  if (prevent_close) *prevent_close = *event.prevent_close;
}

Result<void> GtkShell::Impl::create_window() {
  if (context.config.windows.empty()) return fail("no window is configured");
  const WindowSettings& settings = main_settings();

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), settings.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), static_cast<int>(settings.width), static_cast<int>(settings.height));
  gtk_window_set_resizable(GTK_WINDOW(window), settings.resizable);
  gtk_window_set_position(GTK_WINDOW(window), settings.center ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
  if (settings.min_width || settings.min_height) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(settings.min_width.value_or(0));
    hints.min_height = static_cast<int>(settings.min_height.value_or(0));
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (context.default_window_icon) {
    if (GdkPixbuf* icon = pixbuf_from(*context.default_window_icon)) {
      gtk_window_set_icon(GTK_WINDOW(window), icon);
      g_object_unref(icon);
    }
  }
  // The program's clipboard is the Win32 emulation here: a stand-in window of it owns this
  // window's clipboard writes.
  window_handle = std::make_shared<GtkShellWindow>(weak_from_this(), settings.label,
                                                   create_owner_window(platform::win32::system_api()));
  bridge = std::make_unique<PageBridge>(context.access, settings.label, callbacks.dispatch,
                                        [weak = weak_from_this()](Json message) {
                                          auto impl = weak.lock();
                                          if (!impl) return;
                                          impl->post([weak, message = std::move(message)] {
                                            if (auto impl = weak.lock()) impl->deliver(message);
                                          });
                                        });

  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     bool prevent = false;
                     static_cast<Impl*>(data)->window_event(WindowEventKind::close_requested, &prevent);
                     return prevent;
                   }),
                   this);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* impl = static_cast<Impl*>(data);
                     impl->window = nullptr;
                     impl->view = nullptr;
                     if (impl->window_handle) impl->window_handle->set_visible_flag(false);
                     impl->window_event(WindowEventKind::destroyed, nullptr);
                     // The program's only window is gone: nothing is left to show.
                     if (impl->loop_running) impl->quit();
                   }),
                   this);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     static_cast<Impl*>(data)->window_event(WindowEventKind::focused, nullptr);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     static_cast<Impl*>(data)->window_event(WindowEventKind::unfocused, nullptr);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window, "show", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<Impl*>(data)->window_handle->set_visible_flag(true);
                   }),
                   this);
  g_signal_connect(window, "hide", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     static_cast<Impl*>(data)->window_handle->set_visible_flag(false);
                   }),
                   this);

  // The page comes only from the program itself, under its own secure origin.
  WebKitWebContext* web_context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(
      web_context, std::string(kScheme).c_str(),
      +[](WebKitURISchemeRequest* request, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
        std::optional<AssetResponse> answer;
        if (is_own_url(uri))
          answer = serve_asset(impl->context.assets, impl->context.config.content_security_policy,
                               uri.substr(kOrigin.size()));
        if (!answer) {
          GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
          webkit_uri_scheme_request_finish_error(request, error);
          g_error_free(error);
          return;
        }
        const auto size = answer->body.size();
        GBytes* bytes = g_bytes_new(answer->body.data(), size);
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
        webkit_uri_scheme_response_set_content_type(response, answer->mime_type.c_str());
        if (answer->content_security_policy) {
          SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
          soup_message_headers_append(headers, "Content-Security-Policy", answer->content_security_policy->c_str());
          webkit_uri_scheme_response_set_http_headers(response, headers);
        }
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
        g_object_unref(stream);
        g_bytes_unref(bytes);
      },
      this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto add_script = [content](const char* source) {
    WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  };
  g_signal_connect(content, "script-message-received::lindevar",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
                     JSCValue* value = webkit_javascript_result_get_js_value(result);
                     if (!jsc_value_is_string(value)) return;
                     gchar* text = jsc_value_to_string(value);
                     std::string message(text ? text : "");
                     g_free(text);
                     static_cast<Impl*>(data)->on_page_message(message);
                   }),
                   this);
  webkit_user_content_manager_register_script_message_handler(content, kBridgeHandler);
  add_script(kTransportScript);
  if (probe) {
    g_signal_connect(content, "script-message-received::lindevarProbe",
                     G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
                       auto* impl = static_cast<Impl*>(data);
                       gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
                       std::string message(text ? text : "");
                       g_free(text);
                       if (impl->probe && impl->probe->on_message) impl->probe->on_message(message);
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler(content, kProbeHandler);
    add_script(probe->script.c_str());
  }

  view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content, nullptr));
  g_object_unref(web_context);
  g_object_unref(content);

  // No other origin and no second window: nothing else may ever reach the bridge.
  g_signal_connect(view, "decide-policy",
                   G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) -> gboolean {
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
                       webkit_policy_decision_ignore(decision);
                       return TRUE;
                     }
                     if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
                       WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
                           WEBKIT_NAVIGATION_POLICY_DECISION(decision));
                       const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
                       if (!target || !is_own_url(target)) {
                         webkit_policy_decision_ignore(decision);
                         return TRUE;
                       }
                     }
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                   nullptr);
  // A new document has none of the old one's listeners.
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_COMMITTED) static_cast<Impl*>(data)->bridge->reset();
                   }),
                   this);

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, GtkShell::page_url(settings.page).c_str());
  gtk_widget_show(GTK_WIDGET(view));
  if (settings.visible) {
    gtk_widget_show(window);
    if (settings.focused) gtk_window_present(GTK_WINDOW(window));
  }
  return {};
}

void GtkShell::Impl::destroy_widgets() {
  if (indicator) {
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator);
    indicator = nullptr;
  }
  if (!tray_icon_dir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(tray_icon_dir, ignored);
    tray_icon_dir.clear();
  }
  if (window) {
    GtkWidget* doomed = std::exchange(window, nullptr);
    view = nullptr;
    gtk_widget_destroy(doomed);
  }
}

void GtkShell::Impl::quit() {
  // Hidden windows and no tray icon before the process ends.
  if (window) gtk_widget_hide(window);
  if (indicator) app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
  if (loop_running) {
    loop_running = false;
    gtk_main_quit();
  }
}

// ---------------------------------------------------------------------------------------------
// GtkShell

std::shared_ptr<GtkShell> GtkShell::create(ApplicationContext context, ShellCallbacks callbacks,
                                           boost::asio::any_io_executor executor, std::optional<PageProbe> probe) {
  std::shared_ptr<GtkShell> shell(
      new GtkShell(std::move(context), std::move(callbacks), std::move(executor), std::move(probe)));
  shell->impl_->owner = shell;
  return shell;
}

GtkShell::GtkShell(ApplicationContext context, ShellCallbacks callbacks, boost::asio::any_io_executor executor,
                   std::optional<PageProbe> probe)
    : impl_(std::make_shared<Impl>(std::move(context), std::move(callbacks), std::move(executor), std::move(probe))) {}

GtkShell::~GtkShell() {
  std::lock_guard lock(impl_->queue_mutex);
  impl_->loop_closed = true;
}

std::string GtkShell::page_url(std::string_view page) {
  std::string url(kOrigin);
  if (!page.starts_with('/')) url += '/';
  url += page;
  return url;
}

Result<int> GtkShell::run() {
  Impl& impl = *impl_;
  if (impl.main_thread.load() != std::thread::id{}) return fail("the shell is already running");
  impl.main_thread.store(std::this_thread::get_id());
  if (!impl.context.access) return fail("the shell has no access rules");
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  g_set_prgname("lindevar");

  if (auto created = impl.create_window(); !created) return fail(created.error());

  Result<void> setup;
  try {
    if (impl.callbacks.setup) setup = impl.callbacks.setup(shared_from_this());
  } catch (const std::exception& e) {
    setup = fail(std::string("setup failed: ") + e.what());
  }
  if (!setup) {
    impl.destroy_widgets();
    return fail(setup.error());
  }
  impl.started.store(true);

  bool exit_requested = false;
  {
    std::lock_guard lock(impl.exit_mutex);
    exit_requested = impl.exit_code.has_value();
  }
  if (!exit_requested) {
    impl.loop_running = true;
    gtk_main();
    impl.loop_running = false;
  }
  {
    std::lock_guard lock(impl.queue_mutex);
    impl.loop_closed = true;
    impl.queue.clear();
  }
  impl.destroy_widgets();
  std::lock_guard lock(impl.exit_mutex);
  return impl.exit_code.value_or(0);
}

Result<void> GtkShell::emit(std::string_view event, Json payload) {
  std::string name(event);
  impl_->post([weak = std::weak_ptr(impl_), name = std::move(name), payload = std::move(payload)] {
    auto impl = weak.lock();
    if (!impl) return;
    if (!impl->bridge) return;
    for (const auto& message : impl->bridge->event_messages(name, payload)) impl->deliver(message);
  });
  return {};
}

std::shared_ptr<Window> GtkShell::window(std::string_view label) {
  if (impl_->context.config.windows.empty() || label != impl_->main_settings().label) return nullptr;
  return impl_->window_handle;
}

void GtkShell::exit(int code) {
  {
    std::lock_guard lock(impl_->exit_mutex);
    if (impl_->exit_code) return;
    impl_->exit_code = code;
  }
  impl_->post([weak = std::weak_ptr(impl_)] {
    if (auto impl = weak.lock()) impl->quit();
  });
}

void GtkShell::post_to_main(std::function<void()> work) { impl_->post(std::move(work)); }

void GtkShell::probe_page(std::string script) {
  if (!impl_->probe) return;
  impl_->post([weak = std::weak_ptr(impl_), script = std::move(script)] {
    auto impl = weak.lock();
    if (!impl || !impl->view) return;
    webkit_web_view_evaluate_javascript(impl->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}

boost::asio::any_io_executor GtkShell::executor() { return impl_->executor; }

std::optional<RgbaImage> GtkShell::default_window_icon() const { return impl_->context.default_window_icon; }

platform::win32::Win32Api& GtkShell::win32() { return platform::win32::system_api(); }

Result<void> GtkShell::create_tray(std::vector<TrayMenuItem> items, std::optional<RgbaImage> icon,
                                   TrayMenuHandler on_menu_event) {
  Impl& impl = *impl_;
  if (!impl.on_main_thread()) return fail("the tray can only be made on the main thread");
  if (impl.indicator) return fail("the tray icon already exists");

  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
    g_object_set_data_full(G_OBJECT(entry), kTrayItemId, g_strdup(item.id.c_str()), g_free);
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* entry, gpointer data) {
                       auto* impl = static_cast<Impl*>(data);
                       auto shell = impl->owner.lock();
                       const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(entry), kTrayItemId));
                       if (!shell || !id || !impl->tray_handler) return;
                       try {
                         impl->tray_handler(shell, id);
                       } catch (...) {
                         // A failing handler does not stop the loop.
                       }
                     }),
                     impl_.get());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);

  // The indicator takes icons by name from a folder: the image goes into a private one.
  std::string icon_name;
  std::filesystem::path icon_dir;
  if (icon) {
    if (GdkPixbuf* pixbuf = pixbuf_from(*icon)) {
      gchar* dir = g_dir_make_tmp("lindevar-tray-XXXXXX", nullptr);
      if (dir) {
        icon_dir = dir;
        g_free(dir);
        const auto file = icon_dir / "lindevar-tray.png";
        if (gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr)) icon_name = "lindevar-tray";
      }
      g_object_unref(pixbuf);
    }
  }
  AppIndicator* indicator = app_indicator_new("lindevar", icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) {
    gtk_widget_destroy(menu);
    std::error_code ignored;
    if (!icon_dir.empty()) std::filesystem::remove_all(icon_dir, ignored);
    return fail("the tray icon could not be created");
  }
  if (!icon_name.empty()) {
    app_indicator_set_icon_theme_path(indicator, icon_dir.c_str());
    app_indicator_set_icon_full(indicator, icon_name.c_str(), "");
  }
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  impl.indicator = indicator;
  impl.tray_icon_dir = std::move(icon_dir);
  impl.tray_handler = std::move(on_menu_event);
  return {};
}

}  // namespace lindevar::shell
