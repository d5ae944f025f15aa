// The embedded page in a WebKitGTK view: served under its own secure scheme, kept to its own
// origin, and talking to the program through one frozen transport object.

#include <libsoup/soup.h>

#include <string>

#include "shell/assets/web_assets.hpp"
#include "shell/gtk/gtk_shell_impl.hpp"
#include "shell/page_origin.hpp"
#include "util/program_log.hpp"

namespace lindevar::shell {

namespace {

// The same name is written out in the transport script (messageHandlers.lindevar) and in the
// signal detail "script-message-received::lindevar"; all three must change together.
constexpr const char* kBridgeHandler = "lindevar";
constexpr const char* kProbeHandler = "lindevarProbe";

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

// Invalid UTF-8 in a string is replaced instead of making dump throw. The output is compact,
// without line breaks.
std::string dump(const Json& value) { return value.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace); }

void serve(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  const std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<AssetResponse> answer;
  // Cutting off the origin leaves the path with any query or fragment, which serve_asset expects.
  // A URL that is not the page's own leaves `answer` empty and ends in the not-found error below.
  if (is_own_url(uri))
    answer = serve_asset(impl->context().assets, impl->context().config.content_security_policy,
                         uri.substr(kPageOrigin.size()));
  if (!answer) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    // WebKit does not take over the error, so it is freed here.
    g_error_free(error);
    return;
  }
  const auto size = answer->body.size();
  // g_bytes_new copies the body. That matters because WebKit may still be reading the stream after
  // this function has returned and `answer` is gone.
  GBytes* bytes = g_bytes_new(answer->body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_content_type(response, answer->mime_type.c_str());
  if (answer->content_security_policy) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", answer->content_security_policy->c_str());
    // The response takes ownership of the headers, which is why they are not released with the
    // other objects below.
    webkit_uri_scheme_response_set_http_headers(response, headers);
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// No other origin and no second window: nothing else may ever reach the bridge.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    // TRUE tells WebKit that the decision has been made here; without it the default handler would
    // decide as well.
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* target = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!target || !is_own_url(target)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  // Everything else, such as a navigation within the page's own origin or a response decision, is
  // left to WebKit's default handling.
  return FALSE;
}

}  // namespace

// The qualifier picks the free function; a plain page_url would find this member and call itself
// without end.
std::string GtkShell::page_url(std::string_view page) { return shell::page_url(page); }

WebKitWebView* GtkShell::Impl::create_page() {
  // The bridge belongs to this object, so its callback holds only a weak pointer; a shared one
  // would form a cycle and keep both alive. The pointer is locked twice, once to post and again
  // when the posted task runs, because the shell may be gone by then.
  bridge = std::make_unique<PageBridge>(context().access, main_settings().label, callbacks().dispatch,
                                        [weak = weak_from_this()](Json message) {
                                          auto core = weak.lock();
                                          if (!core) return;
                                          core->post([weak, message = std::move(message)] {
                                            if (auto core = weak.lock()) static_cast<Impl&>(*core).deliver(message);
                                          });
                                        });

  // The page comes only from the program itself, under its own secure origin.
  WebKitWebContext* web_context = webkit_web_context_new();
  const std::string scheme(kPageScheme);
  // `this` is handed over as a plain pointer with no destroy notice, so the object has to outlive
  // the requests served through this context. The scheme has to be known before the first
  // load_page.
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), &serve, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The two null lists mean no restriction by URL, so a script runs in any document of the top
  // frame. The manager keeps its own reference, hence the unref.
  auto add_script = [content](const char* source) {
    WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  };
  // The signal is connected before the handler is registered, so no message can arrive unheard in
  // between.
  g_signal_connect(content, "script-message-received::lindevar",
                   G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
                     JSCValue* value = webkit_javascript_result_get_js_value(result);
                     // The transport's send() always posts a string, so this drops only values
                     // posted to the handler directly.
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
                       // Unlike the bridge's handler, this one takes a value of any type and turns
                       // it into text.
                       gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
                       std::string message(text ? text : "");
                       g_free(text);
                       if (impl->probe && impl->probe->on_message) impl->probe->on_message(message);
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler(content, kProbeHandler);
    add_script(probe->script.c_str());
  }

  // Both properties can be set only at construction, so the context and the content manager are
  // completed first and passed to g_object_new.
  view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content, nullptr));
  // The view holds its own references from here on, so the local ones are dropped.
  g_object_unref(web_context);
  g_object_unref(content);

  g_signal_connect(view, "decide-policy", G_CALLBACK(&decide_policy), nullptr);
  // Returning null means no view is made for a window the page asks for, in addition to the
  // refusal in decide_policy.
  g_signal_connect(view, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                   nullptr);
  // A new document has none of the old one's listeners.
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
                     // Commit is the point where the new document replaces the old one. A
                     // navigation that fails or is refused before it leaves the current document's
                     // listeners in place.
                     if (event == WEBKIT_LOAD_COMMITTED) static_cast<Impl*>(data)->bridge->reset();
                     if (event == WEBKIT_LOAD_FINISHED) {
                       const char* uri = webkit_web_view_get_uri(view);
                       util::log_event(std::string("the page has loaded: ") + (uri ? uri : ""));
                     }
                   }),
                   this);
  // Otherwise the window would only stay blank.
  g_signal_connect(view, "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) -> gboolean {
                     // A navigation the policy refused, or one a newer load replaced, is no failure of the page.
                     if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                         g_error_matches(error, WEBKIT_POLICY_ERROR,
                                         WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
                       return FALSE;
                     util::log_failure(std::string("the page could not be loaded: ") + (uri ? uri : "") + ": " +
                                       (error ? error->message : "no reason given"));
                     // FALSE lets WebKit go on with its own handling of the failure; this handler
                     // only adds the log entry.
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(view, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
                     util::log_failure(reason == WEBKIT_WEB_PROCESS_CRASHED ? "the page's web process crashed"
                                       : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                           ? "the page's web process ran out of memory"
                                           : "the page's web process was ended");
                   }),
                   nullptr);
  return view;
}

void GtkShell::Impl::load_page(const std::string& page) {
  webkit_web_view_load_uri(view, shell::page_url(page).c_str());
}

// Messages that arrive before the shell has started, or once its handle is gone, are dropped
// without an answer.
void GtkShell::Impl::on_page_message(const std::string& text) {
  auto shell = handle();
  if (!shell || !started()) return;
  // Only the embedded page reaches the program; anything else that managed to load in the view is
  // refused by the access check as well as by the navigation policy.
  const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
  // The view's URL is read for each message, so the result describes the document shown now. A
  // view without a URL counts as not the page's own.
  bridge->on_message(shell, text, uri && is_own_url(uri));
}

// The JSON text is placed in the script as a literal, so it needs no further quoting. If the
// document has no transport object, the && makes the script do nothing and the message is lost; if
// only the receiver is missing, the transport queues it.
void GtkShell::Impl::deliver(const Json& message) {
  evaluate("window.__LINDEVAR_TRANSPORT__&&window.__LINDEVAR_TRANSPORT__.deliver(" + dump(message) + ");");
}

void GtkShell::Impl::evaluate(const std::string& script) {
  if (!view) return;
  // The length is passed explicitly, and there is no completion callback, so neither the script's
  // result nor an error in it is reported.
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

// The event name is copied because the view may not outlive the call, while the task runs later.
// Success therefore means only that the task was posted, not that the page received anything.
Result<void> GtkShell::emit(std::string_view event, Json payload) {
  std::string name(event);
  impl_->post([weak = std::weak_ptr(impl_), name = std::move(name), payload = std::move(payload)] {
    auto impl = weak.lock();
    // The bridge exists only after create_page; an event whose task runs earlier is dropped.
    if (!impl || !impl->bridge) return;
    for (const auto& message : impl->bridge->event_messages(name, payload)) impl->deliver(message);
  });
  return {};
}

// Does nothing unless a probe was set up. Otherwise the script is posted like an event and
// evaluated in the page, and its answers come back through the probe's message handler.
void GtkShell::probe_page(std::string script) {
  if (!impl_->probe) return;
  impl_->post([weak = std::weak_ptr(impl_), script = std::move(script)] {
    if (auto impl = weak.lock()) impl->evaluate(script);
  });
}

}  // namespace lindevar::shell
