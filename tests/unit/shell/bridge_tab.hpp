#pragma once

// The tab's side of the page host's bridge, as a test drives it over a plain WebSocket: the
// handshake (hello, challenge, launch or resume proof, session, confirm) with both ends' proofs
// checked, the page's frames numbered and kept until the host has them, messages taken in `seq`
// order and acknowledged, and resumes of one page load. Each step is also open to a test that
// wants to break the protocol on purpose.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "json/json.hpp"
#include "shell/page_host/page_proof.hpp"

namespace lindevar::shell::testing {

class BridgeTab {
 public:
  using Socket = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;

  // What the host's session answer said, once its proof checked out.
  struct Session {
    bool resumed = false;
    std::uint64_t received = 0;
  };

  BridgeTab() : load_(random_hex64().value_or("")) {}
  // Another connection of the same page load (a test's stand-in for the same tab).
  explicit BridgeTab(std::string load) : load_(std::move(load)) {}

  // A new connection of this page load; the handshake starts over on it.
  void connect(std::unique_ptr<Socket> socket) {
    socket_ = std::move(socket);
    tab_nonce_ = random_hex64().value_or("");
    host_nonce_.clear();
  }
  Socket& socket() { return *socket_; }
  bool connected() const { return socket_ != nullptr; }

  // Step 1 and 2: the hello, and the host's nonce from its challenge (false when there was none).
  bool hello() {
    say_hello();
    return read_challenge();
  }
  void say_hello() { send_raw(Json{{"kind", "hello"}, {"nonce", tab_nonce_}}); }
  bool read_challenge() {
    auto challenge = read_raw();
    if (!challenge || challenge->value("kind", "") != "challenge") return false;
    host_nonce_ = challenge->value("nonce", "");
    return is_hex64(host_nonce_);
  }
  Nonces nonces() const { return {host_nonce_, tab_nonce_}; }
  const std::string& tab_nonce() const { return tab_nonce_; }
  const std::string& host_nonce() const { return host_nonce_; }

  // Step 3 to 5 with a launch token: the session, and the secret derived and confirmed.
  // `name_load`: the launch also names its page load, so that a resume finds its session.
  std::optional<Session> launch(const std::string& token, bool confirm = true, bool name_load = false) {
    Json frame{{"kind", "launch"}, {"proof", tab_proof(token, ProofMode::launch, nonces())}};
    if (name_load) frame["load"] = load_;
    send_raw(frame);
    auto session = read_session(token, ProofMode::launch);
    if (!session) return std::nullopt;
    secret_ = tab_secret(token, host_nonce_);
    if (confirm) send_raw(Json{{"kind", "confirm"}, {"proof", tab_proof(secret_, ProofMode::confirm, nonces())}});
    start_session(*session);
    return session;
  }

  // Step 3 and 4 with the secret: the session, then what the host did not receive sent again.
  std::optional<Session> resume() {
    send_raw(resume_frame());
    auto session = read_session(secret_, ProofMode::resume);
    if (!session) return std::nullopt;
    start_session(*session);
    return session;
  }
  Json resume_frame() const {
    return Json{{"kind", "resume"},
                {"proof", tab_proof(secret_, ProofMode::resume, nonces())},
                {"load", load_},
                {"received", taken_}};
  }

  // The session answer, checked as the tab's transport checks it; nullopt when it is not one.
  std::optional<Session> read_session(const std::string& credential, ProofMode mode) {
    auto answer = read_raw();
    last_session_answer_ = answer.value_or(Json());
    if (!answer || answer->value("kind", "") != "session") return std::nullopt;
    if (answer->value("proof", "") != host_proof(credential, mode, nonces())) return std::nullopt;
    const auto resumed = answer->find("resumed");
    const auto received = answer->find("received");
    if (resumed == answer->end() || !resumed->is_boolean() || received == answer->end() ||
        !received->is_number_unsigned())
      return std::nullopt;
    return Session{resumed->get<bool>(), received->get<std::uint64_t>()};
  }
  const Json& last_session_answer() const { return last_session_answer_; }

  // A frame of the page: numbered, and kept until the host has it.
  void send(const Json& frame) {
    const std::string text = frame.dump();
    kept_.push_back({++numbered_, frame.value("id", Json()), text});
    write(text);
  }
  // The next message of the session, without its seq; duplicates skipped. nullopt when the
  // connection ends or the message breaks the protocol (then `fault` says how).
  std::optional<Json> next() {
    for (;;) {
      auto message = read_raw();
      if (!message) return std::nullopt;
      if (message->value("kind", "") == "bye") return message;
      const auto seq = message->find("seq");
      if (seq == message->end() || !seq->is_number_unsigned()) {
        fault_ = "a message without seq: " + message->dump();
        return std::nullopt;
      }
      const auto n = seq->get<std::uint64_t>();
      if (n <= taken_) continue;
      if (n != taken_ + 1) {
        fault_ = "seq " + std::to_string(n) + " after " + std::to_string(taken_);
        return std::nullopt;
      }
      taken_ = n;
      message->erase("seq");
      // An answer shows the host has its call, and every frame numbered before it.
      if (message->value("kind", "") == "answer") {
        const Json& id = (*message)["id"];
        for (auto it = kept_.begin(); it != kept_.end(); ++it)
          if (it->id == id) {
            kept_.erase(kept_.begin(), std::next(it));
            break;
          }
      }
      if (auto_ack) ack();
      return message;
    }
  }
  // next(), or null on failure (for EXPECT_EQ on whole messages).
  Json read() { return next().value_or(Json()); }
  void ack() { ack(taken_); }
  void ack(std::uint64_t received) { write(Json{{"kind", "ack"}, {"received", received}}.dump()); }

  // Frames as they stand, for steps out of the protocol.
  void send_raw(const Json& message) { write(message.dump()); }
  void write(const std::string& text) {
    boost::system::error_code ec;
    socket_->text(true);
    socket_->write(boost::asio::buffer(text), ec);
  }
  std::optional<Json> read_raw() {
    boost::beast::flat_buffer buffer;
    boost::system::error_code ec;
    socket_->read(buffer, ec);
    if (ec || !socket_->got_text()) return std::nullopt;
    heard.push_back(boost::beast::buffers_to_string(buffer.data()));
    auto parsed = Json::parse(boost::beast::buffers_to_string(buffer.data()), nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
  }

  const std::string& secret() const { return secret_; }
  void set_secret(std::string secret) { secret_ = std::move(secret); }
  const std::string& load() const { return load_; }
  std::uint64_t taken() const { return taken_; }
  std::size_t kept_frames() const { return kept_.size(); }
  const std::string& fault() const { return fault_; }

  // Acknowledge every message at once (the real tab does within 250 ms).
  bool auto_ack = true;
  // Every text frame the host sent, as it came.
  std::vector<std::string> heard;

 private:
  struct Kept {
    std::uint64_t number;
    Json id;
    std::string text;
  };

  void start_session(const Session& session) {
    if (!session.resumed) {
      // A new session: the old one's frames and messages are gone with it.
      kept_.clear();
      numbered_ = 0;
      taken_ = 0;
      return;
    }
    while (!kept_.empty() && kept_.front().number <= session.received) kept_.pop_front();
    for (const Kept& frame : kept_) write(frame.text);
  }

  std::unique_ptr<Socket> socket_;
  const std::string load_;
  std::string tab_nonce_, host_nonce_;
  std::string secret_;
  std::deque<Kept> kept_;
  std::uint64_t numbered_ = 0;
  std::uint64_t taken_ = 0;
  Json last_session_answer_;
  std::string fault_;
};

}  // namespace lindevar::shell::testing
