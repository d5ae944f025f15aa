#pragma once

// The page served to a browser on this machine, where no web view can host it: HTTP and one
// WebSocket per open tab on 127.0.0.1, at a port the system chooses. Everything passes the
// PageGate first (Host, and Origin for the WebSocket); the page's files are the embedded asset
// table under the program's policy, and a tab's calls and events go through a PageBridge of its
// own, with the access check that applies to the program's own page, once its connection has
// shown a launch token or tab secret.
//
//   GET <page path>             the embedded page, as the embedded host serves it; HTML answers
//                               load the transport script first
//   GET /.lindevar/transport.js the script that installs window.__LINDEVAR_TRANSPORT__ over the
//                               WebSocket below (web/src/shell/transport.js), which reconnects
//                               by itself
//   GET /.lindevar/bridge       WebSocket, one per tab connection: the bridge's messages as text
//                               frames. The first message from the tab is
//                               {"kind":"launch","token":T}, answered with
//                               {"kind":"session","secret":S}, or {"kind":"resume","secret":S},
//                               answered with {"kind":"session"}; any other first message is
//                               refused with a close frame of 1008 (policy violation), and the
//                               connection ends without waiting for the tab's answer to it
//
// Several tabs may be open at once; each has its own subscriptions and gets the events it
// subscribed to.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "runtime/clock.hpp"
#include "shell/access/access_control.hpp"
#include "shell/assets/web_assets.hpp"
#include "shell/page_bridge.hpp"
#include "shell/shell.hpp"
#include "util/result.hpp"

namespace lindevar::shell {

inline constexpr std::string_view kTransportScriptPath = "/.lindevar/transport.js";
inline constexpr std::string_view kBridgeSocketPath = "/.lindevar/bridge";

// What keeps a misbehaving browser or local program from holding the host: requests and
// messages have a size cap; a connection must finish each request head, and a bridge its first
// message, within `head`; when every connection slot is taken, the oldest connection that is not a
// tab makes room for a newcomer, whatever it is doing, once it has had its slot for
// `eviction_grace` (until then the newcomer waits, for `head` at most); and the events not yet written and frames not
// yet handled of all tabs together stay under `max_pending_bytes`, a tab past its share of it
// losing its connection.
struct PageHostLimits {
  std::chrono::milliseconds head = std::chrono::seconds(5);
  std::size_t max_connections = 128;
  std::chrono::milliseconds eviction_grace{250};
  std::size_t max_message_bytes = 16u * 1024 * 1024;
  std::size_t max_pending_bytes = 64u * 1024 * 1024;
};

struct PageHostSetup {
  WebAssetTable assets;
  // The program's policy, before the table's hashes are added to it.
  std::string content_security_policy;
  std::shared_ptr<const AccessChecker> access;
  // The window whose calls the page makes.
  std::string window_label = "main";
  // The program's commands; called on the main thread only.
  PageBridge::Dispatch dispatch;
  // The program's handle for each call; a call made once it is null is not run (the program is
  // ending, and the tab hears so when its connection closes).
  std::function<AppHandlePtr()> app;
  // Runs work on the main thread, where every bridge lives. Work it drops (the loop has ended)
  // leaves the call unanswered until the tab's connection closes.
  std::function<void(std::function<void()>)> post_to_main;
  // Launch tokens age by it; null: the system's steady clock. Must outlive the host.
  const runtime::Clock* clock = nullptr;
  PageHostLimits limits;
};

class PageHost {
 public:
  virtual ~PageHost() = default;

  // Binds 127.0.0.1 at a port the system chooses and starts accepting on `executor`.
  static Result<std::shared_ptr<PageHost>> start(boost::asio::any_io_executor executor, PageHostSetup setup);

  virtual std::uint16_t port() const = 0;
  // A fresh http://127.0.0.1:PORT/#launch=<token>, good once within a minute.
  virtual Result<std::string> new_launch_url() = 0;
  // Carries `event` to each open tab's subscriptions to it. Any thread; never blocks.
  virtual void emit(std::string_view event, const Json& payload) = 0;
  // Cuts every open tab's connection, as a browser or a network may; the tabs connect again by
  // themselves. Any thread.
  virtual void cut_tabs() = 0;
  // Stops accepting and closes every connection, waiting up to `grace` for them to end. Not from
  // a thread of the executor's run time.
  virtual void stop(std::chrono::milliseconds grace) = 0;
};

}  // namespace lindevar::shell
