#pragma once

// The control surface of lindevar-driver: HTTP and WebSocket on 127.0.0.1 in front of a
// HeadlessShell running the real core. Every request but those for the page must carry the
// process's token, in the X-Lindevar-Token header.
//
//   POST /invoke/{command}   body: the argument object (empty: {}); 200 with the result or 400
//                            with the rejection, both JSON
//   POST /clipboard          body {"text": string}: another program puts that text on the clipboard
//   GET  /clipboard          {"text", "marker", "sequence"} of the device's clipboard (null where absent)
//   POST /dialogs            body {"open": [paths] | null, "save": path | null}, either key optional:
//                            the answer of the next open / save dialog (null: the user cancels)
//   POST /page/launch        {"url": launch URL}: a fresh one-time URL of the page host, which a
//                            browser opens to get the page as the Windows program shows it
//   POST /page/cut           {}: the page host cuts every open tab's bridge, which comes back
//                            by itself
//   GET  /events             WebSocket: {"event": name, "payload": payload} per emitted event. A
//                            browser cannot set headers here, so the token may also come as the
//                            subprotocol "lindevar-token.<token>", which the handshake then selects.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "platform/dialogs/scripted_file_dialogs.hpp"
#include "shell/headless/headless_shell.hpp"
#include "shell/page_host/page_host.hpp"
#include "util/result.hpp"

namespace lindevar::testing {

inline constexpr std::string_view kDriverTokenHeader = "X-Lindevar-Token";
inline constexpr std::string_view kDriverTokenProtocolPrefix = "lindevar-token.";

class DriverServer {
 public:
  virtual ~DriverServer() = default;
  // Binds 127.0.0.1:port (0: any free port); the port bound.
  virtual Result<std::uint16_t> listen(std::uint16_t port) = 0;
  // Starts accepting; every connection is served on the executor.
  virtual void start() = 0;
  // Queues an emitted event for every connected events client, in the order of the calls.
  // Never blocks; callable from any thread.
  virtual void publish(const std::string& event, const shell::Json& payload) = 0;
  // Stops accepting and ends every events client, waiting up to `grace` for them to finish, so
  // none is left parked on its queue when the run time stops. Not from a run-time thread.
  virtual void stop(std::chrono::milliseconds grace) = 0;
};

// What keeps a flood of connections from taking the driver down: a connection that sends no
// request for `idle` is closed, and a failed accept (no descriptor left) waits `accept_retry`
// before the next, so the connections it serves can finish and free theirs.
struct DriverServerLimits {
  std::chrono::milliseconds idle = std::chrono::seconds(30);
  std::chrono::milliseconds accept_retry = std::chrono::milliseconds(100);
};

// `dialogs` are the core's file dialogs, answered through POST /dialogs (absent: that route fails).
// `page` is the host that serves the program's page to a browser (absent: POST /page/launch fails).
std::shared_ptr<DriverServer> make_driver_server(boost::asio::any_io_executor executor,
                                                 std::shared_ptr<shell::HeadlessShell> shell, std::string token,
                                                 std::shared_ptr<platform::ScriptedFileDialogs> dialogs = nullptr,
                                                 std::shared_ptr<shell::PageHost> page = nullptr,
                                                 DriverServerLimits limits = {});

}  // namespace lindevar::testing
