// lindevar.exe under Wine against the stand-in device service, driven from Linux: the service and
// its model run in this process, the client and a helper program (lindevar_e2e_helper.exe, which
// seeds the stored session and plays "another program" on the clipboard) run with wine in one
// prefix. Needs both builds, wine, a display and a prefix; skips when any is missing.
//
// LINDEVAR_E2E_LINDEVAR_EXE, LINDEVAR_E2E_HELPER_EXE: the cross-built programs.
// WINEPREFIX: the prefix to use, fresh for each run (tests/support/with_wine_prefix.sh makes one);
// its wineserver is stopped at the end.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/device_service/device_model.hpp"
#include "support/device_service/device_service.hpp"
#include "support/device_service/raw_test_client.hpp"

namespace lindevar::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> on_path(const std::string& program) {
  auto path = env("PATH");
  if (!path) return std::nullopt;
  std::size_t start = 0;
  while (start <= path->size()) {
    auto end = path->find(':', start);
    if (end == std::string::npos) end = path->size();
    std::filesystem::path candidate = std::filesystem::path(path->substr(start, end - start)) / program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  return std::nullopt;
}

std::string hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string random_token(std::size_t length) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::mt19937_64 rng{std::random_device{}()};
  std::string out;
  for (std::size_t i = 0; i < length; ++i) out.push_back(alphabet[rng() % 64]);
  return out;
}

std::string uuid() {
  std::mt19937_64 rng{std::random_device{}()};
  std::string h = hex(std::string{
      static_cast<char>(rng()), static_cast<char>(rng()), static_cast<char>(rng()), static_cast<char>(rng()),
      static_cast<char>(rng()), static_cast<char>(rng()), static_cast<char>(rng()), static_cast<char>(rng()),
      static_cast<char>(rng()), static_cast<char>(rng()), static_cast<char>(rng()), static_cast<char>(rng()),
      static_cast<char>(rng()), static_cast<char>(rng()), static_cast<char>(rng()), static_cast<char>(rng())});
  h[12] = '4';
  h[16] = "89ab"[rng() % 4];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// What the test may take from its fixture's construction to the end of its body, every step's wait
// drawn from it: well within the test main's limit of a test, with kTearDownTime after it. A run
// takes about 15 s.
constexpr std::chrono::seconds kTestTime{75};
constexpr std::chrono::seconds kTearDownTime{15};

std::chrono::milliseconds until(Clock::time_point end) {
  return std::max(0ms, std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
}

// True once `done` holds, checked every `every` until `end`. `done` is given the time left, which a
// probe that takes a while (a helper run) keeps to, so the wait never runs past `end`.
bool eventually(const std::function<bool(std::chrono::milliseconds)>& done, Clock::time_point end,
                std::chrono::milliseconds every = 200ms) {
  while (true) {
    if (done(until(end))) return true;
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::min(every, until(end)));
  }
}

struct Answer {
  unsigned status = 0;
  json::Json data;  // the envelope's "data"
};

// One request to the service as a client would send it, on its own connection.
Answer call(const DeviceService& service, std::string method, std::string path, const std::string& bearer,
            const json::Json& body = json::Json::object()) {
  const std::string text = json::write_compact(body);
  RawClient client(service.port());
  if (!client.connected()) return {};
  std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + bearer +
                        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
                        "\r\nConnection: close\r\n\r\n" + text;
  if (!client.send(request)) return {};
  auto response = client.read_response();
  if (!response) return {};
  Answer answer{response->result_int(), {}};
  if (auto parsed = json::parse_document(response->body()); parsed && parsed->contains("data"))
    answer.data = (*parsed)["data"];
  return answer;
}

class WineEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto exe = env("LINDEVAR_E2E_LINDEVAR_EXE");
    auto helper = env("LINDEVAR_E2E_HELPER_EXE");
    if (!exe || !helper || !std::filesystem::exists(*exe) || !std::filesystem::exists(*helper))
      GTEST_SKIP() << "LINDEVAR_E2E_LINDEVAR_EXE / LINDEVAR_E2E_HELPER_EXE do not name the cross-built programs";
    auto wine = on_path("wine");
    auto wineserver = on_path("wineserver");
    if (!wine || !wineserver) GTEST_SKIP() << "wine is not installed";
    if (!env("DISPLAY")) GTEST_SKIP() << "no display (run under tests/support/with_display.sh)";
    // Only a prefix made for this run: the test clears its clipboard and stops its wineserver.
    auto prefix = env("WINEPREFIX");
    if (!prefix || env("LINDEVAR_OWN_WINE_PREFIX") != prefix)
      GTEST_SKIP() << "no prefix of the run's own (run under tests/support/with_wine_prefix.sh)";
    exe_ = *exe;
    helper_ = *helper;
    wine_ = *wine;
    wineserver_ = *wineserver;
    wine_env_ = {"WINEPREFIX=" + *prefix, "WINEDEBUG=-all",
                 // No Mono or Gecko set-up dialogs should the prefix be made; the given overrides
                 // (a disabled debugger, so that a crash fails at once) still hold.
                 "WINEDLLOVERRIDES=mscoree,mshtml=" + env("WINEDLLOVERRIDES").transform([](auto given) {
                   return ";" + given;
                 }).value_or("")};
    ASSERT_TRUE(service_.start_result()) << service_.start_result().error();
  }

  void TearDown() override {
    const auto end = Clock::now() + kTearDownTime;
    if (client_ && client_->pid() > 0) {
      client_->signal(SIGKILL);
      client_->wait_exit(std::min<std::chrono::milliseconds>(5s, until(end)));
    }
    if (!wine_.empty()) {
      helper({"clear"}, 1, std::min<std::chrono::milliseconds>(5s, until(end)));
      // The prefix's wineserver holds on to this test's display; a later run gets a new one.
      ChildProcess stop(wineserver_, {"-k"}, wine_env_);
      stop.wait_exit(until(end));
    }
  }

  struct Run {
    int code = -1;
    std::vector<std::string> lines;
  };

  // `limit`, or what is left of the test's time if that is less.
  std::chrono::milliseconds within(std::chrono::milliseconds limit) const { return std::min(limit, until(deadline_)); }
  Clock::time_point by(std::chrono::milliseconds limit) const { return Clock::now() + within(limit); }

  // Runs the helper and reads `lines` lines of its output, all within `limit` (killed after it).
  // Lines, not end of file: a wineserver this run starts may hold the pipe open long after the
  // helper is gone.
  Run helper(std::vector<std::string> args, std::size_t lines, std::chrono::milliseconds limit) {
    args.insert(args.begin(), helper_);
    ChildProcess child(wine_, std::move(args), wine_env_);
    Run run;
    const auto end = Clock::now() + limit;
    for (std::size_t i = 0; i < lines && Clock::now() < end; ++i) {
      auto line = child.read_line(ChildProcess::Stream::out,
                                  std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      run.lines.push_back(line);
    }
    run.code = child.wait_exit(until(end));
    return run;
  }

  struct ClipboardView {
    std::optional<std::string> text_hex;  // nullopt: no text on the clipboard
    bool marker = false;
  };

  std::optional<ClipboardView> read_clipboard(std::chrono::milliseconds limit) {
    auto run = helper({"read"}, 2, limit);
    if (run.code != 0 || run.lines.size() != 2 || !run.lines[0].starts_with("text=") ||
        !run.lines[1].starts_with("marker="))
      return std::nullopt;
    ClipboardView view;
    if (run.lines[0] != "text=-") view.text_hex = run.lines[0].substr(5);
    view.marker = run.lines[1] == "marker=1";
    return view;
  }

  std::vector<DeviceModel::FeedItem> items_with_text(const std::string& group, const std::string& text) {
    std::vector<DeviceModel::FeedItem> out;
    for (auto& item : model_.feed_items(group))
      if (item.text == text) out.push_back(item);
    return out;
  }

  // POSTs of texts that carry `text`, from any device.
  std::size_t text_uploads_of(const std::string& text) {
    std::size_t n = 0;
    for (const auto& r : service_.requests())
      if (r.method == "POST" && r.target == "/v1/transfers/text" && r.body.find(text) != std::string::npos) ++n;
    return n;
  }

  std::string exe_, helper_, wine_, wineserver_;
  std::vector<std::string> wine_env_;
  DeviceService service_;
  DeviceModel model_{service_};
  std::optional<ChildProcess> client_;
  const Clock::time_point deadline_ = Clock::now() + kTestTime;
};

TEST_F(WineEndToEnd, SyncsTheWineClipboardWithTheServiceAndExitsFromTheTray) {
  // ---- a group with the Wine device, and a second device paired into it ----
  const std::string wine_secret = random_token(43), phone_secret = random_token(43);
  auto created = call(service_, "POST", "/v1/groups", wine_secret,
                      {{"name", "Wine desk"}, {"platform", "windows"}, {"requestId", uuid()}});
  ASSERT_EQ(created.status, 201u) << created.data.dump();
  const std::string group = created.data["groupId"];
  const std::string wine_device = created.data["device"]["id"];
  auto invite = call(service_, "POST", "/v1/invites", wine_secret);
  ASSERT_EQ(invite.status, 201u) << invite.data.dump();
  auto pairing =
      call(service_, "POST", "/v1/pairing-requests", phone_secret,
           {{"code", invite.data["code"]}, {"name", "Phone"}, {"platform", "android"}, {"requestId", uuid()}});
  ASSERT_EQ(pairing.status, 201u) << pairing.data.dump();
  auto approved =
      call(service_, "POST", "/v1/pairing-requests/" + pairing.data["id"].get<std::string>() + "/approve", wine_secret);
  ASSERT_EQ(approved.status, 200u) << approved.data.dump();
  const std::string phone_device = approved.data["device"]["id"];

  // ---- the session in Wine's Credential Manager (the first wine start may make the prefix) ----
  {
    auto seeded = helper({"seed", group, wine_device, wine_secret}, 1, within(30s));
    ASSERT_EQ(seeded.code, 0) << "the helper did not seed the session";
    ASSERT_EQ(seeded.lines, std::vector<std::string>{"seeded"});
  }

  // ---- the client starts and opens the event stream with the stored secret ----
  client_.emplace(wine_, std::vector<std::string>{exe_}, [&] {
    auto e = wine_env_;
    e.push_back("LINDEVAR_DEVICE_API_URL=" + service_.base_url());
    return e;
  }());
  ASSERT_GT(client_->pid(), 0);
  ASSERT_TRUE(service_.wait_for_live_connections(wine_device, 1, within(30s)))
      << "no live connection for the Wine device";
  bool upgrade_with_secret = false;
  for (const auto& r : service_.requests())
    if (r.target.starts_with(DeviceService::live_path) && r.header("Authorization") == "Bearer " + wine_secret)
      upgrade_with_secret = true;
  EXPECT_TRUE(upgrade_with_secret);

  // ---- another Windows program copies a text: it reaches the feed once, as a clipboard capture ----
  const std::string copied = "copied in Wine: Привет ✓ " + random_token(8);
  {
    auto set = helper({"set", hex(copied)}, 1, within(10s));
    ASSERT_EQ(set.code, 0) << "the helper did not set the clipboard";
  }
  ASSERT_TRUE(eventually([&](auto) { return !items_with_text(group, copied).empty(); }, by(15s)))
      << "the copied text never reached the feed";
  std::this_thread::sleep_for(2s);  // room for a duplicate upload to show
  {
    auto items = items_with_text(group, copied);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].sender_id, wine_device);
    EXPECT_EQ(items[0].source, std::optional<std::string>("clipboard"));
    EXPECT_EQ(text_uploads_of(copied.substr(copied.size() - 8)), 1u);
  }

  // ---- a text from the other device lands on the Wine clipboard with the marker, not echoed ----
  const std::string sent = "from the phone: Grüße " + random_token(8);
  ASSERT_TRUE(model_.add_text_item(group, phone_device, sent, util::Duration::from_seconds(120)));
  std::optional<ClipboardView> view;
  ASSERT_TRUE(eventually(
      [&](std::chrono::milliseconds left) {
        view = read_clipboard(std::min<std::chrono::milliseconds>(10s, left));
        return view && view->text_hex == hex(sent);
      },
      by(15s), 300ms))
      << "the phone's text never reached the Wine clipboard";
  EXPECT_TRUE(view->marker);
  std::this_thread::sleep_for(3s);  // room for an echo to show
  EXPECT_EQ(items_with_text(group, sent).size(), 1u);
  EXPECT_EQ(text_uploads_of(sent.substr(sent.size() - 8)), 0u) << "the client sent the phone's text back";

  // ---- past its expiry on the service's clock it leaves the Wine clipboard ----
  service_.set_clock_offset(util::Duration::from_seconds(180));
  // A feed change makes the client ask the service, whose answer carries the moved clock.
  EXPECT_EQ(service_.send_frame(wine_device, LiveFrame::text(R"({"type":"feed.changed"})")), 1u);
  ASSERT_TRUE(eventually(
      [&](std::chrono::milliseconds left) {
        view = read_clipboard(std::min<std::chrono::milliseconds>(10s, left));
        return view && view->text_hex != hex(sent);
      },
      by(15s), 300ms))
      << "the expired text stayed on the Wine clipboard";
  EXPECT_EQ(view->text_hex, std::nullopt);
  EXPECT_FALSE(view->marker);

  // ---- the tray's exit item ends the program with code 0 ----
  {
    auto posted = helper({"exit-tray", "5000"}, 1, within(10s));
    ASSERT_EQ(posted.code, 0) << "the helper did not reach the tray";
  }
  EXPECT_EQ(client_->wait_exit(within(15s)), 0) << "the client did not end with 0 from the tray";
}

}  // namespace
}  // namespace lindevar::testing
