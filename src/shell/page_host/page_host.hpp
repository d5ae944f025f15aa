#pragma once

// The page served to a browser on this machine, where no web view can host it: HTTP and one
// WebSocket per tab connection on 127.0.0.1, at a port the system chooses. Everything passes the
// PageGate first (Host, and Origin for the WebSocket); the page's files are the embedded asset
// table under the program's policy, and a tab's calls and events go through a PageBridge of its
// own, with the access check that applies to the program's own page, once its connection has
// proved a launch token or tab secret (page_gate.hpp, page_proof.hpp).
//
//   GET <page path>             the embedded page, as the embedded host serves it; HTML answers
//                               load the transport script first
//   GET /.lindevar/transport.js the script that installs window.__LINDEVAR_TRANSPORT__ over the
//                               WebSocket below (web/src/shell/transport.js), which reconnects
//                               by itself
//   GET /.lindevar/bridge       WebSocket, one per tab connection, JSON text frames only:
//     handshake (each frame at most 1 KiB, all of it within `head`; Nt, Nh: fresh 64-hex nonces)
//       tab  {"kind":"hello","nonce":Nt}
//       host {"kind":"challenge","nonce":Nh}
//       tab  {"kind":"launch","proof":tab_proof(T,"launch",Nh,Nt)}           (T: the launch token)
//            or {"kind":"resume","proof":tab_proof(S,"resume",Nh,Nt),"load":L,"received":R}
//            (S: the tab secret; L: the page load's id; R: the last seq it took in that load)
//       host {"kind":"session","proof":host_proof(T or S, same mode,Nh,Nt),"resumed":B,"received":N}
//            (B: the session kept for (S, L) goes on; N: how many numbered frames it received)
//       tab  after a launch: {"kind":"confirm","proof":tab_proof(S,"confirm",Nh,Nt)},
//            S = tab_secret(T, Nh)
//     Anything else, a binary frame, a frame over 1 KiB or a wrong proof is refused with a close
//     frame of 1008 (policy violation), and the connection ends without waiting for the tab's
//     answer to it. A launch may also name its page load ("load":L), which lets a resume find its
//     session.
//     then
//       host the bridge's answers and events, each with "seq":n (1, 2, 3, … per session), kept
//            until acknowledged and sent again, in order, after a resume; {"kind":"bye"} (no seq)
//            when the program ends, before the connection closes
//       tab  the page's own frames (numbered 1, 2, 3, … per session by both ends, and counted here)
//            and {"kind":"ack","received":R} (not numbered): it took every message up to seq R; an
//            ack beyond what was sent, or a malformed one, is refused with 1008
//
// Several tabs may be open at once; each page load has its own session, with its subscriptions,
// and gets the events it subscribed to. A session outlives its connection by
// `session_retention`; a resume of the same page load takes it over, from an older connection
// too. Neither credential ever appears in a frame.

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
// messages have a size cap; a connection must finish each request head, and a bridge its
// handshake, within `head`; when every connection slot is taken, the connection that is not a tab
// (a tab has proved its launch token or tab secret) and has kept the host waiting longest (for a
// request head, a handshake frame, or for it to read what the host wrote, a refusal included;
// never the host's own time on a step, nor the time an answer waits for the host's busy threads)
// makes room for a newcomer, whatever it is doing, once that time is past `eviction_grace` (until
// then the newcomer waits, for `head` at most; page_slots.hpp); the messages kept for sessions (sent and not yet acknowledged) and
// frames not yet handled stay under `max_pending_bytes` together, a session past its share of it
// being dropped whole, its connection with it; and a session without a connection is kept for
// `session_retention`.
struct PageHostLimits {
  std::chrono::milliseconds head = std::chrono::seconds(5);
  std::size_t max_connections = 128;
  std::chrono::milliseconds eviction_grace{250};
  std::size_t max_message_bytes = 16u * 1024 * 1024;
  std::size_t max_pending_bytes = 64u * 1024 * 1024;
  std::chrono::milliseconds session_retention = std::chrono::seconds(120);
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
  // Launch tokens and sessions without a connection age by it; null: the system's steady clock.
  // Must outlive the host.
  runtime::Clock* clock = nullptr;
  PageHostLimits limits;
  // For tests: the host's own steps of a bridge's handshake take this long before it writes its
  // challenge and its session answer, as on a machine too busy to take them sooner; and a
  // refusal's close frame waits this long to be written, as to a peer that reads nothing (that
  // time is the peer's).
  struct SlowSteps {
    std::chrono::milliseconds challenge{0};
    std::chrono::milliseconds session{0};
    std::chrono::milliseconds refusal{0};
  } slow_steps;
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
  // themselves and find their sessions. Any thread.
  virtual void cut_tabs() = 0;
  // Stops accepting; every tab in a session hears bye, then every connection is closed; waits up
  // to `grace` for them to end. Dropping the host does the same without waiting. Not from a
  // thread of the executor's run time.
  virtual void stop(std::chrono::milliseconds grace) = 0;
};

}  // namespace lindevar::shell
