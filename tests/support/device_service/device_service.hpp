#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace lindevar::testing {

// One header field. Lists of them keep the order and the name spelling of the wire.
struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};
using Headers = std::vector<Header>;

// The first value of a header, the name compared without regard to letter case.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

// What a handler sees of a request.
struct Request {
  std::string method;                         // as sent, e.g. "GET"
  std::string target;                         // the request-target exactly as sent
  std::string path;                           // target up to '?'
  std::string query;                          // after '?', undecoded; empty when absent
  std::map<std::string, std::string> params;  // "{name}" captures, percent-decoded
  Headers headers;                            // as received, in order
  std::string body;
  std::optional<std::string> bearer_token;  // from "Authorization: Bearer <token>"

  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
  // The first "name=value" pair of the query with that (decoded) name, value percent-decoded.
  std::optional<std::string> query_param(std::string_view name) const;
};

// What the service received, in arrival order.
struct RecordedRequest {
  std::string method;
  std::string target;
  Headers headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const { return find_header(headers, name); }
  friend bool operator==(const RecordedRequest&, const RecordedRequest&) = default;
};

// An answer. Aggregate, so tests can write Reply{.status = 599, .body = "x"}.
struct Reply {
  int status = 200;                    // 100-999; anything else is answered with 500
  std::optional<std::string> reason;   // replaces the standard phrase; "" gives "HTTP/1.1 599 \r\n"
  Headers headers;                     // written after the status line, in this order
  std::string body;                    // sent byte for byte
  std::chrono::milliseconds delay{0};  // held this long before answering (or dropping)
  bool drop = false;                   // close the connection without sending anything
  std::optional<std::string> raw;      // the whole answer byte for byte, then the connection closes
  // Set: the body is this file's content, read as it is sent (so it may be large); `body` is not
  // used. Content-Length is the file's size unless given; Content-Type defaults to octet-stream.
  std::optional<std::filesystem::path> body_file;
  // The connection ends, cleanly, once this many body bytes are out; the header still announces
  // the whole body, so the client sees it cut short.
  std::optional<std::uint64_t> cut_after;
  // Sending holds for `stall_for` once this many body bytes are out (0: right after the header).
  std::optional<std::uint64_t> stall_after;
  std::chrono::milliseconds stall_for{0};
};

// Takes the body of a streamed request part by part as it arrives. Destroyed without finish():
// the body never came whole (the client went away, a fault cut it, the service stopped).
class BodySink {
 public:
  virtual ~BodySink() = default;
  // The next part. A Reply stops the reading: it is sent and the connection closes.
  virtual std::optional<Reply> write(std::string_view part) = 0;
  // The whole body is in; gives the answer.
  virtual Reply finish() = 0;
};

// What a streamed route makes of a request whose header is in and whose body is still unread.
struct Intake {
  // Set: sent at once and the body is never read; the connection then closes (unless the request
  // has no body).
  std::optional<Reply> reply;
  // Otherwise the body goes here. Neither set: 500.
  std::unique_ptr<BodySink> sink;
  // Faults on the way in. The connection drops without an answer once `drop_after` body bytes
  // were read; reading stops for `stall_for` once `stall_after` were read.
  std::optional<std::uint64_t> drop_after;
  std::optional<std::uint64_t> stall_after;
  std::chrono::milliseconds stall_for{0};
};

// Envelope bodies as the device service writes them.
std::string ok_envelope(const json::Json& data, util::UtcTime server_time);
std::string error_envelope(std::string_view code, std::string_view message,
                           std::optional<std::int64_t> retry_after_seconds = std::nullopt);
Reply error_reply(int status, std::string_view code, std::string_view message,
                  std::optional<std::int64_t> retry_after_seconds = std::nullopt);

// What a service speaking TLS presents: its certificate chain (leaf first) and the leaf's key.
struct TlsIdentity {
  std::string certificate_chain_pem;
  std::string private_key_pem;
};

struct DeviceServiceOptions {
  std::uint16_t port = 0;          // 0: any free port
  std::string host = "127.0.0.1";  // a loopback address ("localhost" means 127.0.0.1)
  std::size_t body_limit = 64u * 1024 * 1024;
  // Set: the port speaks TLS only, for HTTP and WebSocket alike. The certificate should name
  // "localhost", the host base_url() then gives.
  std::optional<TlsIdentity> tls;
  // Answers of these routes ("METHOD /path", matched exactly) are held this long after the route
  // has handled them: a slow service that has already done what was asked.
  std::map<std::string, std::chrono::milliseconds> slow_routes;
};

// Something to put on the live connections of a device.
struct LiveFrame {
  enum class Kind {
    text,    // a text frame holding `payload` as is (it need not be JSON, nor even UTF-8)
    binary,  // a binary frame holding `payload`
    close,   // a close frame with `close_code` and `payload` as reason, then the socket closes
    drop,    // the socket closes without a close frame
    raw,     // `payload` as it is, e.g. a frame no server may send; then as `hold` says
  };
  Kind kind = Kind::text;
  std::string payload;
  std::uint16_t close_code = 1000;
  // Close and raw: the service then neither reads nor closes the socket, which stays open until
  // the service stops, as a silent peer would keep it. Ends the connection's life like a close.
  bool hold = false;

  static LiveFrame text(std::string message) { return {Kind::text, std::move(message)}; }
  static LiveFrame binary(std::string bytes) { return {Kind::binary, std::move(bytes)}; }
  static LiveFrame close(std::uint16_t code = 1000, std::string reason = {}) {
    return {Kind::close, std::move(reason), code};
  }
  static LiveFrame drop() { return {Kind::drop, {}}; }
  static LiveFrame close_and_hold(std::uint16_t code = 1000) { return {Kind::close, {}, code, true}; }
  static LiveFrame raw_and_hold(std::string bytes) { return {Kind::raw, std::move(bytes), 1000, true}; }
};

// A stand-in of the device service: HTTP/1.1 (plain, or TLS when the options say so) on a
// loopback address, served by one io_context on its own thread, and the live side: WebSocket
// upgrades of GET /v1/events on the same port. Every public method may be called from any thread,
// except that handlers (which run on the service's thread) must not call start() or wait on stop().
class DeviceService {
 public:
  using Options = DeviceServiceOptions;
  using Handler = std::function<Reply(const Request&)>;
  // Sees the request without its body (`body` is empty).
  using StreamHandler = std::function<Intake(const Request&)>;
  using Frame = LiveFrame;
  // The device an upgrade request may listen for, or nullopt to refuse it with 401. Runs on the
  // service's thread, outside the service's lock.
  using LiveAuthorizer = std::function<std::optional<std::string>(const Request&)>;

  static constexpr std::string_view live_path = "/v1/events";

  // Listens at once (as start()); a failure is kept in start_result() and leaves it stopped.
  explicit DeviceService(Options options = {});
  ~DeviceService();
  DeviceService(const DeviceService&) = delete;
  DeviceService& operator=(const DeviceService&) = delete;

  // Starts again after stop() (on a new port when the options say 0).
  Result<void> start();
  // Closes the listener and every open connection, drops pending delayed answers, joins the thread.
  void stop();
  bool running() const;
  Result<void> start_result() const;

  std::uint16_t port() const;
  std::string base_url() const;  // "http://127.0.0.1:PORT", or "https://localhost:PORT" with TLS

  // Routes. "{name}" in a pattern captures one non-empty path segment. When several patterns
  // match, the one with the fewest captures wins, then the earliest registered; registering the
  // same method and pattern again replaces the handler.
  void on(std::string method, std::string pattern, Handler handler);
  // A route for bodies too large to hold: the handler runs as soon as the header is in and says
  // where the body goes (see Intake). Shares the table with on(): the same method and pattern
  // replaces either kind. A body with Content-Length is bounded by nothing else (the handler
  // refuses lengths it does not want); a chunked one by the options' body_limit. Recorded requests
  // of streamed routes have an empty body and are recorded when the header is in.
  void on_stream(std::string method, std::string pattern, StreamHandler handler);

  // Scripted answers for an exact method and path (target without query); they take precedence
  // over routes and are used in FIFO order per method and path. `times` > 1 repeats one entry.
  // On a path a streamed route serves, the script answers once the header is in, without reading
  // the body, and the connection then closes.
  void script(std::string method, std::string path, Reply reply, std::size_t times = 1);
  // An entry that is never used up (entries queued behind it are never reached).
  void script_always(std::string method, std::string path, Reply reply);
  void clear_scripts();

  std::vector<RecordedRequest> requests() const;
  // Called with each request as it is recorded, on the service's thread (for measurements that
  // need the moment a request arrived). Must not call back into the service.
  void set_request_observer(std::function<void(const RecordedRequest&)> observer);
  std::size_t request_count() const;
  void clear_requests();
  // True once at least `count` requests are recorded (since the last clear_requests()).
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

  // ---- the live side ----
  // Upgrades of GET /v1/events are recorded like other requests, then (unless refused) handed to
  // the authorizer; without one every upgrade is refused with 401. Scripts and routes never see
  // them. An accepted connection gets only what send_frame() puts on it; what the client sends is
  // read and dropped (pings are answered).
  void set_live_authorizer(LiveAuthorizer authorizer);
  // The next `times` upgrades are answered with `status` and an error envelope, before the
  // authorizer is asked. SIZE_MAX refuses every one until called again; times = 0 lifts it.
  void refuse_upgrades(int status, std::size_t times);
  // Puts the frame on every live connection of the device, after what is already queued there;
  // returns how many got it. A close or drop ends the connections' life at once: they no longer
  // count as live. Safe to call from a handler.
  std::size_t send_frame(const std::string& device_id, Frame frame);
  // Drops every live connection of every device; returns how many there were.
  std::size_t drop_live_connections();
  // A connection counts from just before its 101 is sent until it ends (either side).
  std::size_t live_connections(const std::string& device_id) const;
  // True once exactly `count` connections of the device are live.
  bool wait_for_live_connections(const std::string& device_id, std::size_t count,
                                 std::chrono::milliseconds timeout) const;
  // Upgrade attempts seen since the service was made, accepted or refused.
  std::size_t live_upgrades() const;

  // Shifts serverTime in envelopes written by ok_envelope()/ok_reply().
  void set_clock_offset(util::Duration offset);
  util::UtcTime server_now() const;
  std::string ok_envelope(const json::Json& data) const;
  Reply ok_reply(const json::Json& data, int status = 200) const;

  // A directory of the service's own under the system's temporary one, made on first use and
  // removed with all it holds when the service is destroyed: where routes keep what they store.
  Result<std::filesystem::path> scratch_directory();

 private:
  struct Route;
  struct Script;
  struct Runtime;
  friend struct Runtime;

  // The answer for a request that has been read: a script entry, a route or 404.
  Reply answer(Request& request);
  // The next script entry for the method and path, used up as answer() would.
  std::optional<Reply> take_script(const std::string& method, const std::string& path);
  // The route that serves the request, its captures put in `params`. Under the lock.
  std::shared_ptr<const Route> match_locked(const Request& request, std::map<std::string, std::string>& params) const;
  // The streamed route that serves the request (with request.params set), or null.
  std::shared_ptr<const Route> streamed_route(Request& request) const;
  void add_route(std::shared_ptr<Route> route);
  void record(RecordedRequest request);
  // For an upgrade to the live path: the device it is accepted for, or the refusal.
  std::expected<std::string, Reply> judge_upgrade(const Request& request);
  void live_count_changed(const std::string& device_id, bool joined);
  // Runs `job` on the service's thread (at once when already there) and gives its result; 0 when
  // the service stops first.
  std::size_t on_service_thread(std::function<std::size_t(Runtime&)> job);

  Options options_;
  Result<void> start_result_;

  mutable std::mutex mutex_;
  mutable std::condition_variable recorded_;
  std::unique_ptr<Runtime> runtime_;
  std::uint16_t port_ = 0;
  std::vector<std::shared_ptr<const Route>> routes_;
  std::map<std::pair<std::string, std::string>, std::deque<Script>> scripts_;
  std::vector<RecordedRequest> requests_;
  std::function<void(const RecordedRequest&)> request_observer_;
  util::Duration clock_offset_{};
  LiveAuthorizer live_authorizer_;
  int upgrade_refusal_status_ = 0;
  std::size_t upgrade_refusals_left_ = 0;
  std::size_t live_upgrades_ = 0;
  std::map<std::string, std::size_t> live_counts_;
  mutable std::condition_variable live_changed_;
  std::optional<std::filesystem::path> scratch_;
};

}  // namespace lindevar::testing
