#include "support/device_service/device_model.hpp"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "platform/random_uuid.hpp"
#include "support/child_process.hpp"
#include "support/device_service/device_service.hpp"
#include "support/device_service/live_test_client.hpp"
#include "support/device_service/raw_test_client.hpp"
#include "util/percent.hpp"
#include "util/uuid.hpp"
#include "support/eventually.hpp"

namespace lindevar::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Json = json::Json;
using namespace std::chrono_literals;

struct Answer {
  unsigned status = 0;  // 0: no answer in time
  std::string body;
  Json json;  // the parsed body; null when empty or not JSON

  Json data() const { return json.is_object() && json.contains("data") ? json.at("data") : Json(); }
  std::string code() const { return json.value(Json::json_pointer("/error/code"), std::string()); }
};

std::ostream& operator<<(std::ostream& os, const Answer& a) { return os << a.status << " " << a.body; }

// One request on its own connection, with a time-out so a fault fails the test instead of hanging it.
Answer call(std::uint16_t port, std::string_view method, const std::string& target,
            const std::optional<std::string>& token, const std::optional<std::string>& body) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return {};
  http::request<http::string_body> request{http::string_to_verb(method), target, 11};
  request.set(http::field::host, "127.0.0.1");
  if (token) request.set(http::field::authorization, "Bearer " + *token);
  if (body) {
    request.set(http::field::content_type, "application/json");
    request.body() = *body;
  }
  request.prepare_payload();
  http::write(socket, request, ec);
  if (ec) return {};
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  std::optional<boost::system::error_code> result;
  http::async_read(socket, buffer, response, [&](boost::system::error_code e, std::size_t) { result = e; });
  io.run_for(3s);
  if (!result || *result) return {};
  Answer answer{response.result_int(), response.body(), Json()};
  if (!answer.body.empty()) answer.json = Json::parse(answer.body, nullptr, false);
  if (answer.json.is_discarded()) answer.json = Json();
  return answer;
}

struct Member {
  std::string secret;
  std::string group_id;
  std::string device_id;
};

std::string text(const Json& value, const char* key) {
  return value.is_object() && value.contains(key) && value.at(key).is_string() ? value.at(key).get<std::string>()
                                                                               : std::string();
}

util::UtcTime date_of(const Json& value, const char* key) {
  auto parsed = util::parse_rfc3339(text(value, key));
  EXPECT_TRUE(parsed) << key << " in " << value.dump();
  EXPECT_TRUE(text(value, key).ends_with("Z")) << value.dump();
  return parsed.value_or(util::UtcTime{});
}

std::int64_t seconds_between(util::UtcTime later, util::UtcTime earlier) {
  auto d = util::difference(later, earlier);
  return d ? d->seconds : -1;
}

std::vector<Json> events_of(std::initializer_list<const char*> types) {
  std::vector<Json> out;
  for (const char* type : types) out.push_back(Json{{"type", type}});
  return out;
}

// ---- file transfers ----

// Bytes that are no text, zero bytes included; the seed tells files apart. Fills `out` in place, so
// a loop can reuse one buffer.
void fill_pattern(std::string& out, std::size_t size, unsigned seed) {
  out.resize(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + seed * 17 + i / 251) % 256);
}
std::string pattern(std::size_t size, unsigned seed) {
  std::string out;
  fill_pattern(out, size, seed);
  return out;
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes) { EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_, digest, &length);
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
      out.push_back("0123456789abcdef"[digest[i] >> 4]);
      out.push_back("0123456789abcdef"[digest[i] & 0xF]);
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
};

std::string sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.hex();
}

Json file_entry(const std::string& name, std::uint64_t size, const std::string& mime = "application/octet-stream") {
  return {{"mimeType", mime}, {"name", name}, {"size", size}};
}

Json json_of(const RawAnswer& answer) {
  auto value = Json::parse(answer.body, nullptr, false);
  return value.is_discarded() ? Json() : value;
}
std::string code_of(const RawAnswer& answer) {
  auto value = json_of(answer);
  return value.is_object() ? value.value(Json::json_pointer("/error/code"), std::string()) : std::string();
}

// A field of /proc/self/status in KiB; 0 when missing.
std::uint64_t process_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':')
      return std::stoull(line.substr(field.size() + 1));
  return 0;
}

// The stored uploads of a file in the service's directory, partial ones included.
std::size_t files_stored_for(DeviceService& service, const std::string& file_id) {
  auto dir = service.scratch_directory();
  if (!dir) return 0;
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(*dir))
    if (entry.path().filename().string().starts_with(file_id)) ++count;
  return count;
}

class DeviceModelTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service.start_result()) << service.start_result().error(); }

  // Moves the service's clock (and so the model's) forward.
  void advance(std::int64_t seconds) {
    offset.seconds += seconds;
    service.set_clock_offset(offset);
  }

  Answer send(std::string_view method, const std::string& target, std::optional<std::string> token,
              std::optional<std::string> body = std::nullopt) {
    return call(service.port(), method, target, token, body);
  }
  Answer get(const std::string& target, std::optional<std::string> token) { return send("GET", target, token); }
  Answer post(const std::string& target, std::optional<std::string> token, const Json& body = Json::object()) {
    return send("POST", target, token, body.dump());
  }
  Answer del(const std::string& target, std::optional<std::string> token) { return send("DELETE", target, token); }

  Answer create_group_answer(const std::string& secret, const std::string& name = "Desk",
                             const std::string& request_id = "") {
    return post(
        "/v1/groups", secret,
        {{"name", name}, {"platform", "linux"}, {"requestId", request_id.empty() ? "g-" + secret : request_id}});
  }
  Member create_group(const std::string& secret, const std::string& name = "Desk") {
    auto answer = create_group_answer(secret, name);
    EXPECT_EQ(answer.status, 201u) << answer;
    return {secret, text(answer.data(), "groupId"), text(answer.data().value("device", Json()), "id")};
  }
  std::string invite(const Member& by) {
    auto answer = post("/v1/invites", by.secret);
    EXPECT_EQ(answer.status, 201u) << answer;
    return text(answer.data(), "code");
  }
  Answer join(const std::string& secret, const std::string& code, const std::string& name = "Phone",
              const std::string& request_id = "") {
    return post("/v1/pairing-requests", secret,
                {{"code", code},
                 {"name", name},
                 {"platform", "android"},
                 {"requestId", request_id.empty() ? "p-" + secret : request_id}});
  }
  // Joins with a fresh invite and returns the request id.
  std::string request_to_join(const Member& group, const std::string& secret, const std::string& name = "Phone") {
    auto answer = join(secret, invite(group), name);
    EXPECT_EQ(answer.status, 201u) << answer;
    return text(answer.data(), "id");
  }
  Answer approve(const Member& by, const std::string& request_id) {
    return post("/v1/pairing-requests/" + request_id + "/approve", by.secret);
  }
  Answer reject(const Member& by, const std::string& request_id) {
    return post("/v1/pairing-requests/" + request_id + "/reject", by.secret);
  }
  // A whole join: request, approval, and the new device as the service reports it.
  Member pair(const Member& group, const std::string& secret, const std::string& name = "Phone") {
    auto answer = approve(group, request_to_join(group, secret, name));
    EXPECT_EQ(answer.status, 200u) << answer;
    return {secret, group.group_id, text(answer.data().value("device", Json()), "id")};
  }

  // A valid transfer body with a fresh captureId.
  static Json transfer(const std::string& text, const std::string& source = "manual", std::int64_t ttl = 900) {
    return {{"captureId", platform::new_uuid_v4().value_or("")},
            {"capturedAt", "2026-12-16T10:00:00.250Z"},
            {"source", source},
            {"text", text},
            {"ttlSeconds", ttl}};
  }
  Answer send_text(const Member& by, const Json& body) { return post("/v1/transfers/text", by.secret, body); }

  // A live connection of the member's device.
  std::unique_ptr<PlainLiveClient> listen(const Member& member) {
    auto client = std::make_unique<PlainLiveClient>(service.port());
    auto answer = client->connect(member.secret);
    EXPECT_EQ(answer.status, 101u) << answer;
    return client;
  }

  // ---- file transfers ----
  static constexpr std::int64_t of_body = -1;    // Content-Length: the body's size
  static constexpr std::int64_t no_length = -2;  // no Content-Length at all

  // One request on its own connection that asks the service to close after its answer, so all it
  // sends (a cut body too) can be read to the end.
  RawAnswer exchange(std::string_view method, const std::string& target, const std::optional<std::string>& token,
                     std::string_view body = {}, std::int64_t length = of_body) {
    RawClient c(service.port());
    std::string head = std::string(method) + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (token) head += "Authorization: Bearer " + *token + "\r\n";
    if (method == "PUT") head += "Content-Type: application/octet-stream\r\n";
    if (length != no_length)
      head +=
          "Content-Length: " + std::to_string(length == of_body ? body.size() : static_cast<std::uint64_t>(length)) +
          "\r\n";
    c.send(head + "\r\n");
    c.send(body);  // a refusal may end the connection before all of it is sent
    auto raw = c.read_to_close();
    return raw ? split_answer(*raw) : RawAnswer{};
  }
  static std::string file_target(const std::string& transfer, const std::string& file) {
    return "/v1/transfers/" + transfer + "/files/" + file;
  }
  RawAnswer upload(const Member& by, const std::string& transfer, const std::string& file, std::string_view bytes,
                   std::int64_t length = of_body) {
    return exchange("PUT", file_target(transfer, file), by.secret, bytes, length);
  }
  RawAnswer download(const Member& by, const std::string& transfer, const std::string& file) {
    return exchange("GET", file_target(transfer, file), by.secret);
  }
  RawAnswer complete(const Member& by, const std::string& transfer) {
    return exchange("POST", "/v1/transfers/" + transfer + "/complete", by.secret);
  }
  Answer announce(const Member& by, const Json& files, const std::string& capture = platform::new_uuid_v4().value_or(""),
                  std::int64_t ttl = 900) {
    return post("/v1/transfers/files", by.secret, {{"captureId", capture}, {"files", files}, {"ttlSeconds", ttl}});
  }
  struct Announced {
    std::string id;
    std::vector<std::string> files;
  };
  // Announces and gives the ids.
  Announced announce_ok(const Member& by, const Json& files, std::int64_t ttl = 900) {
    auto answer = announce(by, files, platform::new_uuid_v4().value_or(""), ttl);
    EXPECT_EQ(answer.status, 201u) << answer;
    Announced out{text(answer.data(), "transferId"), {}};
    for (const auto& f : answer.data().value("files", Json::array())) out.files.push_back(text(f, "id"));
    return out;
  }

  DeviceService service;
  DeviceModel model{service};
  util::Duration offset{};
};

TEST_F(DeviceModelTest, PairingRoundFromNewGroupToRevocation) {
  auto created = create_group_answer("secret-a", "  Desk  ");
  ASSERT_EQ(created.status, 201u) << created;
  EXPECT_TRUE(util::parse_rfc3339(text(created.json, "serverTime")));
  const Json group = created.data();
  Member a{"secret-a", text(group, "groupId"), text(group.value("device", Json()), "id")};
  EXPECT_TRUE(util::is_uuid(a.group_id)) << group.dump();
  EXPECT_TRUE(util::is_uuid(a.device_id)) << group.dump();
  EXPECT_EQ(group, Json({{"groupId", a.group_id},
                         {"device", {{"id", a.device_id}, {"name", "Desk"}, {"platform", "linux"}}}}));
  EXPECT_EQ(model.group_of(a.device_id), a.group_id);
  EXPECT_EQ(model.trusted_device_count(a.group_id), 1u);

  auto invited = post("/v1/invites", a.secret);
  ASSERT_EQ(invited.status, 201u) << invited;
  const std::string code = text(invited.data(), "code");
  EXPECT_TRUE(std::regex_match(code, std::regex("[A-HJKMNP-Z2-9]{8}"))) << code;
  EXPECT_EQ(seconds_between(date_of(invited.data(), "expiresAt"), date_of(invited.json, "serverTime")), 15 * 60);

  auto joined = join("secret-b", code, "Phone");
  ASSERT_EQ(joined.status, 201u) << joined;
  const std::string request_id = text(joined.data(), "id");
  const std::string verification = text(joined.data(), "verificationCode");
  EXPECT_TRUE(util::is_uuid(request_id));
  EXPECT_TRUE(std::regex_match(verification, std::regex("[0-9]{6}"))) << verification;
  EXPECT_EQ(text(joined.data(), "status"), "pending");
  EXPECT_FALSE(joined.data().contains("bootstrap"));

  auto self = get("/v1/pairing-requests/self", "secret-b");
  ASSERT_EQ(self.status, 200u) << self;
  EXPECT_EQ(self.data(), joined.data());
  // A pending request's secret is not yet a device's.
  EXPECT_EQ(get("/v1/devices", "secret-b").status, 401u);

  auto pending = get("/v1/pairing-requests", a.secret);
  ASSERT_EQ(pending.status, 200u) << pending;
  ASSERT_EQ(pending.data().size(), 1u) << pending;
  const Json listed = pending.data()[0];
  EXPECT_EQ(text(listed, "id"), request_id);
  EXPECT_EQ(text(listed, "verificationCode"), verification);
  EXPECT_EQ(text(listed, "name"), "Phone");
  EXPECT_EQ(text(listed, "platform"), "android");
  EXPECT_EQ(seconds_between(date_of(joined.data(), "expiresAt"), date_of(listed, "createdAt")), 10 * 60);

  auto approved = approve(a, request_id);
  ASSERT_EQ(approved.status, 200u) << approved;
  Member b{"secret-b", a.group_id, text(approved.data().value("device", Json()), "id")};
  EXPECT_EQ(approved.data(), Json({{"id", request_id},
                                   {"status", "approved"},
                                   {"device", {{"id", b.device_id}, {"name", "Phone"}, {"platform", "android"}}}}));
  EXPECT_EQ(model.pairing_request(request_id)->status, DeviceModel::PairingStatus::approved);
  EXPECT_EQ(get("/v1/pairing-requests", a.secret).data(), Json::array());

  const Json bootstrap = {{"groupId", a.group_id},
                          {"device", {{"id", b.device_id}, {"name", "Phone"}, {"platform", "android"}}}};
  for (int round = 0; round < 2; ++round) {  // also once the new device has used its secret
    SCOPED_TRACE(round);
    self = get("/v1/pairing-requests/self", "secret-b");
    ASSERT_EQ(self.status, 200u) << self;
    EXPECT_EQ(text(self.data(), "status"), "approved");
    EXPECT_EQ(text(self.data(), "verificationCode"), verification);
    EXPECT_EQ(self.data().value("bootstrap", Json()), bootstrap);
    EXPECT_EQ(get("/v1/devices", b.secret).status, 200u);
  }

  for (const auto& [who, current] : {std::pair(a, a.device_id), std::pair(b, b.device_id)}) {
    SCOPED_TRACE(who.secret);
    auto devices = get("/v1/devices", who.secret);
    ASSERT_EQ(devices.status, 200u) << devices;
    ASSERT_EQ(devices.data().size(), 2u) << devices;
    EXPECT_EQ(text(devices.data()[0], "id"), a.device_id);  // join order
    EXPECT_EQ(text(devices.data()[1], "id"), b.device_id);
    for (const auto& entry : devices.data()) {
      EXPECT_EQ(entry.value("isCurrent", false), text(entry, "id") == current) << entry.dump();
      EXPECT_EQ(entry.value("online", false), true) << entry.dump();
      date_of(entry, "createdAt");
    }
  }

  auto revoked = del("/v1/devices/" + b.device_id, a.secret);
  EXPECT_EQ(revoked.status, 204u) << revoked;
  EXPECT_EQ(revoked.body, "");
  EXPECT_TRUE(model.device(b.device_id)->revoked);
  EXPECT_EQ(model.trusted_device_count(a.group_id), 1u);
  for (const char* target : {"/v1/devices", "/v1/pairing-requests/self", "/v1/feed"}) {
    SCOPED_TRACE(target);
    auto refused = get(target, b.secret);
    EXPECT_EQ(refused.status, 401u) << refused;
    EXPECT_EQ(refused.code(), "UNAUTHORIZED");
  }
  auto remaining = get("/v1/devices", a.secret);
  ASSERT_EQ(remaining.data().size(), 1u) << remaining;
  EXPECT_EQ(text(remaining.data()[0], "id"), a.device_id);
}

TEST_F(DeviceModelTest, RejectedRequestLeavesNoDevice) {
  auto a = create_group("secret-a");
  auto request_id = request_to_join(a, "secret-b");
  auto rejected = reject(a, request_id);
  EXPECT_EQ(rejected.status, 204u) << rejected;
  EXPECT_EQ(rejected.body, "");

  for (int round = 0; round < 2; ++round) {  // and it stays so
    auto self = get("/v1/pairing-requests/self", "secret-b");
    ASSERT_EQ(self.status, 200u) << self;
    EXPECT_EQ(text(self.data(), "status"), "rejected");
    EXPECT_FALSE(self.data().contains("bootstrap"));
  }
  EXPECT_EQ(model.pairing_request(request_id)->status, DeviceModel::PairingStatus::rejected);
  EXPECT_EQ(get("/v1/pairing-requests", a.secret).data(), Json::array());
  EXPECT_EQ(get("/v1/devices", "secret-b").status, 401u);
  EXPECT_EQ(model.trusted_device_count(a.group_id), 1u);
  EXPECT_EQ(approve(a, request_id).code(), "PAIRING_NOT_PENDING");
}

TEST_F(DeviceModelTest, BootstrapRetriesAreIdempotent) {
  // Creating a group, answered twice the same way.
  auto first = create_group_answer("secret-a", "Desk", "req-1");
  auto again = create_group_answer("secret-a", "Other name", "req-1");
  ASSERT_EQ(first.status, 201u) << first;
  EXPECT_EQ(again.status, 201u) << again;
  EXPECT_EQ(again.data(), first.data());
  Member a{"secret-a", text(first.data(), "groupId"), text(first.data().value("device", Json()), "id")};
  EXPECT_EQ(model.trusted_device_count(a.group_id), 1u);
  EXPECT_EQ(get("/v1/devices", a.secret).data().size(), 1u);
  // The same secret for another attempt, or to join, is someone else's.
  auto other_attempt = create_group_answer("secret-a", "Desk", "req-2");
  EXPECT_EQ(other_attempt.status, 409u) << other_attempt;
  EXPECT_EQ(other_attempt.code(), "SECRET_IN_USE");
  const std::string code = invite(a);
  auto joining_as_device = join("secret-a", code);
  EXPECT_EQ(joining_as_device.status, 409u) << joining_as_device;
  EXPECT_EQ(joining_as_device.code(), "SECRET_IN_USE");

  // Joining, answered twice with the request's current view.
  auto joined = join("secret-b", code, "Phone", "req-b");
  auto joined_again = join("secret-b", code, "Phone", "req-b");
  ASSERT_EQ(joined.status, 201u) << joined;
  EXPECT_EQ(joined_again.status, 201u) << joined_again;
  EXPECT_EQ(joined_again.data(), joined.data());
  EXPECT_EQ(get("/v1/pairing-requests", a.secret).data().size(), 1u);
  EXPECT_EQ(join("secret-b", code, "Phone", "req-other").code(), "SECRET_IN_USE");
  const std::string request_id = text(joined.data(), "id");
  ASSERT_EQ(approve(a, request_id).status, 200u);
  auto after_approval = join("secret-b", code, "Phone", "req-b");
  EXPECT_EQ(after_approval.status, 201u) << after_approval;
  EXPECT_EQ(text(after_approval.data(), "id"), request_id);
  EXPECT_EQ(text(after_approval.data(), "status"), "approved");
  EXPECT_EQ(after_approval.data().value("bootstrap", Json()),
            get("/v1/pairing-requests/self", "secret-b").data().value("bootstrap", Json()));
  EXPECT_EQ(model.trusted_device_count(a.group_id), 2u);

  // An attempt that asked to join may create a group instead; its request goes away.
  auto c_request = text(join("secret-c", code, "Laptop", "req-c").data(), "id");
  ASSERT_EQ(get("/v1/pairing-requests", a.secret).data().size(), 1u);
  auto own_group = create_group_answer("secret-c", "Laptop", "req-c");
  ASSERT_EQ(own_group.status, 201u) << own_group;
  EXPECT_NE(text(own_group.data(), "groupId"), a.group_id);
  EXPECT_EQ(get("/v1/pairing-requests", a.secret).data(), Json::array());
  EXPECT_FALSE(model.pairing_request(c_request));
  EXPECT_EQ(get("/v1/pairing-requests/self", "secret-c").status, 401u);
  EXPECT_EQ(get("/v1/devices", "secret-c").data().size(), 1u);
  EXPECT_EQ(model.trusted_device_count(a.group_id), 2u);
}

TEST_F(DeviceModelTest, MalformedBodiesAndBadNamesAreRefused) {
  auto a = create_group("secret-a");
  const std::string code = invite(a);
  const std::string long_name(65, 'x');
  std::string long_wide_name;
  for (int i = 0; i < 65; ++i) long_wide_name += "\xc3\xa9";  // 65 times U+00E9
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    std::string secret;
    std::string body;
  };
  auto group = [](Json body) { return body.dump(); };
  const Case cases[] = {
      {"group: not JSON", "POST", "/v1/groups", "new-1", "{name:"},
      {"group: not an object", "POST", "/v1/groups", "new-1", R"(["Desk","linux","r"])"},
      {"group: empty body", "POST", "/v1/groups", "new-1", ""},
      {"group: name missing", "POST", "/v1/groups", "new-1", group({{"platform", "linux"}, {"requestId", "r"}})},
      {"group: requestId a number", "POST", "/v1/groups", "new-1",
       group({{"name", "D"}, {"platform", "linux"}, {"requestId", 7}})},
      {"group: blank name", "POST", "/v1/groups", "new-1",
       group({{"name", " \t\n\xe3\x80\x80"}, {"platform", "linux"}, {"requestId", "r"}})},
      {"group: 65 characters", "POST", "/v1/groups", "new-1",
       group({{"name", long_name}, {"platform", "linux"}, {"requestId", "r"}})},
      {"group: 65 two-byte characters", "POST", "/v1/groups", "new-1",
       group({{"name", long_wide_name}, {"platform", "linux"}, {"requestId", "r"}})},
      {"join: code missing", "POST", "/v1/pairing-requests", "new-2",
       group({{"name", "P"}, {"platform", "android"}, {"requestId", "r"}})},
      {"join: platform null", "POST", "/v1/pairing-requests", "new-2",
       group({{"code", code}, {"name", "P"}, {"platform", nullptr}, {"requestId", "r"}})},
      {"join: blank name", "POST", "/v1/pairing-requests", "new-2",
       group({{"code", code}, {"name", "   "}, {"platform", "android"}, {"requestId", "r"}})},
      {"rename: not JSON", "PATCH", "/v1/devices/self", "secret-a", "nope"},
      {"rename: name missing", "PATCH", "/v1/devices/self", "secret-a", "{}"},
      {"rename: blank", "PATCH", "/v1/devices/self", "secret-a", group({{"name", "\r\n"}})},
      {"rename: too long", "PATCH", "/v1/devices/self", "secret-a", group({{"name", long_name}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = send(c.method, c.target, c.secret, c.body);
    EXPECT_EQ(answer.status, 400u) << answer;
    EXPECT_EQ(answer.code(), "INVALID_REQUEST");
  }
  // Nothing was made or changed by the refusals.
  EXPECT_EQ(model.device(a.device_id)->name, "Desk");
  EXPECT_EQ(get("/v1/pairing-requests", a.secret).data(), Json::array());
  EXPECT_EQ(get("/v1/devices", "new-1").status, 401u);

  // The longest name that fits, counted in characters, and trimming.
  auto wide = create_group_answer("new-1", long_wide_name.substr(2) + "\xe2\x80\x83");  // 64 + U+2003
  ASSERT_EQ(wide.status, 201u) << wide;
  EXPECT_EQ(text(wide.data().value("device", Json()), "name"), long_wide_name.substr(2));
  auto renamed = send("PATCH", "/v1/devices/self", "secret-a", Json({{"name", "\t Laptop \n"}}).dump());
  ASSERT_EQ(renamed.status, 200u) << renamed;
  EXPECT_EQ(text(renamed.data(), "name"), "Laptop");
  EXPECT_EQ(renamed.data().value("isCurrent", false), true);
  EXPECT_EQ(text(renamed.data(), "id"), a.device_id);
  EXPECT_EQ(model.device(a.device_id)->name, "Laptop");
}

TEST_F(DeviceModelTest, JoiningNeedsTheGroupsActiveInviteExactly) {
  struct Case {
    const char* name;
    // Prepares the group and gives the code to try.
    std::function<std::string(const Member&)> code;
  };
  const Case cases[] = {
      {"unknown code", [](const Member&) { return std::string("ZZZZZZZZ"); }},
      {"empty code", [](const Member&) { return std::string(); }},
      {"other letter case",
       [this](const Member& g) {
         std::string code;
         do {  // a code of digits only has no other case
           code = invite(g);
         } while (code.find_first_not_of("0123456789") == std::string::npos);
         for (auto& ch : code) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
         return code;
       }},
      {"expired",
       [this](const Member& g) {
         model.set_invite_ttl(util::Duration::from_seconds(60));
         auto code = invite(g);
         model.set_invite_ttl(util::Duration::from_seconds(15 * 60));
         advance(61);
         return code;
       }},
      {"cancelled",
       [this](const Member& g) {
         auto code = invite(g);
         EXPECT_EQ(del("/v1/invites", g.secret).status, 204u);
         EXPECT_EQ(del("/v1/invites", g.secret).status, 204u);  // none left: still fine
         return code;
       }},
      {"replaced by a newer one",
       [this](const Member& g) {
         auto code = invite(g);
         invite(g);
         return code;
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = create_group("group-" + std::to_string(n));
    auto code = c.code(g);
    auto answer = join("joiner-" + std::to_string(n++), code);
    EXPECT_EQ(answer.status, 400u) << answer;
    EXPECT_EQ(answer.code(), "INVALID_INVITE");
    EXPECT_EQ(get("/v1/pairing-requests", g.secret).data(), Json::array());
    // The group's current invite still lets the same device in.
    EXPECT_EQ(join("joiner-" + std::to_string(n - 1), invite(g)).status, 201u);
  }
}

TEST_F(DeviceModelTest, GroupHoldsAtMostTenDevices) {
  auto a = create_group("secret-0");
  std::vector<Member> members{a};
  for (int i = 1; i <= 8; ++i) {
    if (i % 4 == 0) advance(61);  // past the rate limit's window
    members.push_back(pair(a, "secret-" + std::to_string(i)));
  }
  ASSERT_EQ(model.trusted_device_count(a.group_id), 9u);
  auto ninth = request_to_join(a, "secret-9");
  auto tenth = request_to_join(a, "secret-10");
  ASSERT_EQ(approve(a, ninth).status, 200u);
  ASSERT_EQ(model.trusted_device_count(a.group_id), 10u);

  auto full_approval = approve(a, tenth);
  EXPECT_EQ(full_approval.status, 409u) << full_approval;
  EXPECT_EQ(full_approval.code(), "GROUP_DEVICE_LIMIT");
  EXPECT_EQ(model.pairing_request(tenth)->status, DeviceModel::PairingStatus::pending);
  auto full_join = join("secret-11", invite(a));
  EXPECT_EQ(full_join.status, 409u) << full_join;
  EXPECT_EQ(full_join.code(), "GROUP_DEVICE_LIMIT");
  EXPECT_EQ(get("/v1/devices", a.secret).data().size(), 10u);

  // A revoked device frees its place.
  ASSERT_EQ(del("/v1/devices/" + members[3].device_id, a.secret).status, 204u);
  EXPECT_EQ(approve(a, tenth).status, 200u);
  EXPECT_EQ(model.trusted_device_count(a.group_id), 10u);
}

TEST_F(DeviceModelTest, PairingRequestsAreRateLimitedPerGroup) {
  auto a = create_group("secret-a");
  auto other = create_group("secret-o");
  const std::string code = invite(a);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(join("j-" + std::to_string(i), code).status, 201u) << i;
  advance(30);
  auto limited = join("j-5", code);
  EXPECT_EQ(limited.status, 429u) << limited;
  EXPECT_EQ(limited.code(), "RATE_LIMITED");
  auto retry = limited.json.value(Json::json_pointer("/error/retryAfterSeconds"), std::int64_t{-1});
  EXPECT_GE(retry, 29) << limited;
  EXPECT_LE(retry, 30) << limited;
  EXPECT_EQ(get("/v1/pairing-requests", a.secret).data().size(), 5u);

  // A retry of an existing request creates nothing and is not limited; another group is not limited.
  EXPECT_EQ(join("j-0", code).status, 201u);
  EXPECT_EQ(join("o-0", invite(other)).status, 201u);

  advance(retry);
  EXPECT_EQ(join("j-5", code).status, 201u);
  EXPECT_EQ(get("/v1/pairing-requests", a.secret).data().size(), 6u);
}

TEST_F(DeviceModelTest, RoutesRefuseSecretsThatAreNotTrustedDevices) {
  auto a = create_group("secret-a");
  auto revoked = pair(a, "secret-r");
  ASSERT_EQ(del("/v1/devices/" + revoked.device_id, a.secret).status, 204u);
  const std::string code = invite(a);
  const std::string pending = text(join("secret-p", code).data(), "id");

  struct Route {
    const char* method;
    std::string target;
    std::optional<std::string> body;
  };
  const Route trusted_routes[] = {
      {"GET", "/v1/devices", {}},
      {"PATCH", "/v1/devices/self", R"({"name":"Taken over"})"},
      {"DELETE", "/v1/devices/" + a.device_id, {}},
      {"GET", "/v1/pairing-requests", {}},
      {"POST", "/v1/pairing-requests/" + pending + "/approve", "{}"},
      {"POST", "/v1/pairing-requests/" + pending + "/reject", "{}"},
      {"POST", "/v1/invites", "{}"},
      {"DELETE", "/v1/invites", {}},
      {"GET", "/v1/feed", {}},
      {"POST", "/v1/transfers/text", transfer("x").dump()},
  };
  const std::pair<const char*, std::optional<std::string>> tokens[] = {
      {"no token", std::nullopt},
      {"unknown", "never-registered"},
      {"revoked device", revoked.secret},
      {"pending request", "secret-p"},
  };
  for (const auto& route : trusted_routes) {
    for (const auto& [who, token] : tokens) {
      SCOPED_TRACE(std::string(route.method) + " " + route.target + " as " + who);
      auto answer = send(route.method, route.target, token, route.body);
      EXPECT_EQ(answer.status, 401u) << answer;
      EXPECT_EQ(answer.code(), "UNAUTHORIZED");
    }
  }
  const std::pair<const char*, std::optional<std::string>> not_requests[] = {
      {"no token", std::nullopt},
      {"unknown", "never-registered"},
      {"a device that created its group", a.secret},
      {"revoked device", revoked.secret},
  };
  for (const auto& [who, token] : not_requests) {
    SCOPED_TRACE(std::string("self view as ") + who);
    EXPECT_EQ(get("/v1/pairing-requests/self", token).code(), "UNAUTHORIZED");
  }
  for (const char* target : {"/v1/groups", "/v1/pairing-requests"}) {
    SCOPED_TRACE(target);
    auto answer = send("POST", target, std::nullopt,
                       Json({{"code", code}, {"name", "N"}, {"platform", "p"}, {"requestId", "r"}}).dump());
    EXPECT_EQ(answer.code(), "UNAUTHORIZED") << answer;
  }

  // None of the refused calls did anything.
  EXPECT_EQ(model.pairing_request(pending)->status, DeviceModel::PairingStatus::pending);
  EXPECT_FALSE(model.device(a.device_id)->revoked);
  EXPECT_EQ(model.device(a.device_id)->name, "Desk");
  EXPECT_TRUE(model.feed_items(a.group_id).empty());
  EXPECT_EQ(join("secret-q", code).status, 201u);
}

TEST_F(DeviceModelTest, DecisionsAndRevocationStayInTheCallersGroup) {
  auto a = create_group("secret-a");
  auto b = create_group("secret-b");
  auto b_device = pair(b, "secret-b2");
  auto b_request = request_to_join(b, "join-b");
  auto approved = request_to_join(a, "join-1");
  ASSERT_EQ(approve(a, approved).status, 200u);
  auto rejected = request_to_join(a, "join-2");
  ASSERT_EQ(reject(a, rejected).status, 204u);
  auto expired = request_to_join(a, "join-3");
  ASSERT_TRUE(model.expire_pairing(expired));
  auto revoked = pair(a, "join-4");
  ASSERT_EQ(del("/v1/devices/" + revoked.device_id, a.secret).status, 204u);

  struct Case {
    const char* name;
    const char* method;
    std::string target;
    unsigned status;
    const char* code;
  };
  auto decide = [](const std::string& id, const char* how) { return "/v1/pairing-requests/" + id + "/" + how; };
  const Case cases[] = {
      {"approve another group's", "POST", decide(b_request, "approve"), 404, "NOT_FOUND"},
      {"reject another group's", "POST", decide(b_request, "reject"), 404, "NOT_FOUND"},
      {"approve unknown", "POST", decide("0a4f1d2e-0000-4000-8000-000000000000", "approve"), 404, "NOT_FOUND"},
      {"reject unknown", "POST", decide("nothing", "reject"), 404, "NOT_FOUND"},
      {"approve approved", "POST", decide(approved, "approve"), 409, "PAIRING_NOT_PENDING"},
      {"reject approved", "POST", decide(approved, "reject"), 409, "PAIRING_NOT_PENDING"},
      {"approve rejected", "POST", decide(rejected, "approve"), 409, "PAIRING_NOT_PENDING"},
      {"reject rejected", "POST", decide(rejected, "reject"), 409, "PAIRING_NOT_PENDING"},
      {"approve expired", "POST", decide(expired, "approve"), 409, "PAIRING_NOT_PENDING"},
      {"reject expired", "POST", decide(expired, "reject"), 409, "PAIRING_NOT_PENDING"},
      {"revoke another group's device", "DELETE", "/v1/devices/" + b_device.device_id, 404, "NOT_FOUND"},
      {"revoke another group's first device", "DELETE", "/v1/devices/" + b.device_id, 404, "NOT_FOUND"},
      {"revoke unknown device", "DELETE", "/v1/devices/nothing", 404, "NOT_FOUND"},
      {"revoke a revoked device", "DELETE", "/v1/devices/" + revoked.device_id, 404, "NOT_FOUND"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = send(c.method, c.target, a.secret, std::string("{}"));
    EXPECT_EQ(answer.status, c.status) << answer;
    EXPECT_EQ(answer.code(), c.code);
  }
  EXPECT_EQ(model.pairing_request(b_request)->status, DeviceModel::PairingStatus::pending);
  EXPECT_FALSE(model.device(b_device.device_id)->revoked);
  EXPECT_FALSE(model.device(b.device_id)->revoked);
  EXPECT_EQ(model.trusted_device_count(a.group_id), 2u);
  EXPECT_EQ(model.trusted_device_count(b.group_id), 2u);

  // A device may revoke itself.
  EXPECT_EQ(del("/v1/devices/" + b_device.device_id, b_device.secret).status, 204u);
  EXPECT_EQ(get("/v1/devices", b_device.secret).status, 401u);
}

TEST_F(DeviceModelTest, PendingRequestsExpire) {
  model.set_pairing_ttl(util::Duration::from_seconds(90));
  auto a = create_group("secret-a");
  auto joined = join("secret-b", invite(a));
  ASSERT_EQ(joined.status, 201u);
  const std::string id = text(joined.data(), "id");
  auto listed = get("/v1/pairing-requests", a.secret);
  ASSERT_EQ(listed.data().size(), 1u);
  EXPECT_EQ(seconds_between(date_of(joined.data(), "expiresAt"), date_of(listed.data()[0], "createdAt")), 90);

  advance(89);
  EXPECT_EQ(text(get("/v1/pairing-requests/self", "secret-b").data(), "status"), "pending");
  advance(2);
  EXPECT_EQ(model.pairing_request(id)->status, DeviceModel::PairingStatus::expired);
  auto self = get("/v1/pairing-requests/self", "secret-b");
  ASSERT_EQ(self.status, 200u) << self;
  EXPECT_EQ(text(self.data(), "status"), "expired");
  EXPECT_EQ(self.data().value("expiresAt", Json()), joined.data().value("expiresAt", Json()));
  EXPECT_EQ(get("/v1/pairing-requests", a.secret).data(), Json::array());
  EXPECT_EQ(approve(a, id).code(), "PAIRING_NOT_PENDING");
  // Expired is final, even when the clock goes back.
  service.set_clock_offset({});
  EXPECT_EQ(text(get("/v1/pairing-requests/self", "secret-b").data(), "status"), "expired");
  // Created, then expired when first read: one change each, however often it is read.
  EXPECT_EQ(model.events_for(a.device_id), events_of({"pairing.changed", "pairing.changed"}));

  // The test hook ends a request at once.
  auto second = request_to_join(a, "secret-c");
  EXPECT_TRUE(model.expire_pairing(second));
  EXPECT_FALSE(model.expire_pairing("unknown"));
  EXPECT_EQ(text(get("/v1/pairing-requests/self", "secret-c").data(), "status"), "expired");
  EXPECT_EQ(get("/v1/pairing-requests", a.secret).data(), Json::array());
}

TEST_F(DeviceModelTest, FeedPagesNewestFirstWithCursors) {
  model.set_page_size(2);
  auto a = create_group("secret-a");
  auto b = pair(a, "secret-b");
  auto other = create_group("secret-o");
  std::vector<DeviceModel::FeedItem> added;
  for (int i = 0; i < 5; ++i) {
    auto item = model.add_text_item(a.group_id, i % 2 ? b.device_id : a.device_id, "text " + std::to_string(i),
                                    util::Duration::from_seconds(i == 1 ? 30 : 3600));
    ASSERT_TRUE(item) << item.error();
    added.push_back(*item);
  }
  EXPECT_EQ(added[1].sender_name, "Phone");
  EXPECT_EQ(seconds_between(added[1].expires_at, added[1].created_at), 30);
  ASSERT_TRUE(model.add_text_item(other.group_id, other.device_id, "elsewhere", util::Duration::from_seconds(60)));
  EXPECT_FALSE(model.add_text_item(a.group_id, other.device_id, "wrong group", util::Duration::from_seconds(60)));
  EXPECT_FALSE(model.add_text_item("no-group", a.device_id, "x", util::Duration::from_seconds(60)));

  auto read_all = [&](const std::string& secret, bool add_midway) {
    std::vector<Json> items;
    std::vector<std::size_t> page_sizes;
    std::optional<std::string> cursor;
    for (int page = 0; page < 10; ++page) {
      auto answer = get("/v1/feed" + (cursor ? "?cursor=" + util::percent_encode(*cursor) : ""), secret);
      EXPECT_EQ(answer.status, 200u) << answer;
      const Json data = answer.data();
      if (!data.is_object() || !data.contains("nextCursor")) {
        ADD_FAILURE() << answer;
        break;
      }
      for (const auto& item : data.value("items", Json::array())) items.push_back(item);
      page_sizes.push_back(data.value("items", Json::array()).size());
      if (page == 0 && add_midway)  // a newer item must not shift the pages already being read
        model.add_text_item(a.group_id, a.device_id, "late", util::Duration::from_seconds(60));
      if (data.at("nextCursor").is_null()) break;
      cursor = data.at("nextCursor").get<std::string>();
    }
    return std::pair(items, page_sizes);
  };

  auto [items, pages] = read_all(b.secret, true);
  EXPECT_EQ(pages, (std::vector<std::size_t>{2, 2, 1}));
  std::vector<Json> expected;
  for (auto it = added.rbegin(); it != added.rend(); ++it) expected.push_back(it->to_json());
  EXPECT_EQ(items, expected);
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items.back(), Json({{"id", added[0].id},
                                {"kind", "text"},
                                {"senderId", a.device_id},
                                {"senderName", "Desk"},
                                {"createdAt", util::format_rfc3339(added[0].created_at).value()},
                                {"expiresAt", util::format_rfc3339(added[0].expires_at).value()},
                                {"text", "text 0"}}));
  EXPECT_EQ(text(get("/v1/feed", a.secret).data()["items"][0], "text"), "late");

  // Cursors are the group's own, and only ones the service gave.
  auto a_cursor = text(get("/v1/feed", a.secret).data(), "nextCursor");
  ASSERT_FALSE(a_cursor.empty());
  for (const auto& [who, secret, cursor] :
       {std::tuple("other group", other.secret, a_cursor), std::tuple("made up", a.secret, std::string("abc")),
        std::tuple("empty", a.secret, std::string())}) {
    SCOPED_TRACE(who);
    auto answer = get("/v1/feed?cursor=" + util::percent_encode(cursor), secret);
    EXPECT_EQ(answer.status, 400u) << answer;
    EXPECT_EQ(answer.code(), "INVALID_CURSOR");
  }

  // Expired items drop out, also from pages already being read.
  advance(61);  // the 30 s item and the late 60 s one are gone
  auto [remaining, remaining_pages] = read_all(a.secret, false);
  EXPECT_EQ(remaining,
            (std::vector<Json>{added[4].to_json(), added[3].to_json(), added[2].to_json(), added[0].to_json()}));
  EXPECT_EQ(remaining_pages, (std::vector<std::size_t>{2, 2}));
  auto second_page = get("/v1/feed?cursor=" + util::percent_encode(a_cursor), a.secret);
  ASSERT_EQ(second_page.status, 200u) << second_page;
  EXPECT_EQ(second_page.data().value("items", Json()), Json({added[3].to_json(), added[2].to_json()}));
  EXPECT_TRUE(second_page.data().value("nextCursor", Json()).is_string()) << second_page;
}

TEST_F(DeviceModelTest, EventsReachEachDeviceOfTheGroupAndTheSink) {
  std::mutex mutex;
  std::map<std::string, std::vector<Json>> delivered;
  model.set_event_sink([&](const std::string& device_id, const Json& event) {
    model.events_for(device_id);  // the sink may call back into the model
    std::lock_guard lock(mutex);
    delivered[device_id].push_back(event);
  });
  auto a = create_group("secret-a");
  auto outsider = create_group("secret-o");
  auto request_id = request_to_join(a, "secret-b");
  ASSERT_EQ(approve(a, request_id).status, 200u);
  Member b{"secret-b", a.group_id,
           text(get("/v1/pairing-requests/self", "secret-b").data()["bootstrap"]["device"], "id")};
  ASSERT_EQ(send("PATCH", "/v1/devices/self", a.secret, R"({"name":"Desk 2"})").status, 200u);
  ASSERT_TRUE(model.add_text_item(a.group_id, a.device_id, "hello", util::Duration::from_seconds(60)));
  ASSERT_EQ(del("/v1/devices/" + b.device_id, a.secret).status, 204u);

  const auto for_a = events_of(
      {"pairing.changed", "pairing.changed", "devices.changed", "devices.changed", "feed.changed", "devices.changed"});
  const auto for_b =
      events_of({"pairing.changed", "devices.changed", "devices.changed", "feed.changed", "session.revoked"});
  EXPECT_EQ(model.events_for(a.device_id), for_a);
  EXPECT_EQ(model.events_for(b.device_id), for_b);
  EXPECT_EQ(model.events_for(outsider.device_id), std::vector<Json>{});
  std::lock_guard lock(mutex);
  EXPECT_EQ(delivered[a.device_id], for_a);
  EXPECT_EQ(delivered[b.device_id], for_b);
  EXPECT_EQ(delivered.size(), 2u);
}

TEST_F(DeviceModelTest, SentTextsReachTheFeedWithSenderAndSource) {
  auto a = create_group("secret-a");
  auto b = pair(a, "secret-b");
  auto other = create_group("secret-o");
  const std::string tricky = "line 1\n\"quoted\" \\ \xe2\x82\xac \xf0\x9f\x93\x8b" + std::string(1, '\0') + "end";

  auto manual = send_text(a, transfer("hello", "manual", 300));
  ASSERT_EQ(manual.status, 201u) << manual;
  auto captured = send_text(b, transfer(tricky, "clipboard", 900));
  ASSERT_EQ(captured.status, 201u) << captured;
  const Json first = manual.data();
  EXPECT_TRUE(util::is_uuid(text(first, "id"))) << first.dump();
  EXPECT_EQ(first, Json({{"id", text(first, "id")},
                         {"kind", "text"},
                         {"senderId", a.device_id},
                         {"senderName", "Desk"},
                         {"createdAt", text(manual.json, "serverTime")},
                         {"expiresAt", text(first, "expiresAt")},
                         {"text", "hello"},
                         {"source", "manual"}}));
  EXPECT_EQ(seconds_between(date_of(first, "expiresAt"), date_of(first, "createdAt")), 300);
  const Json second = captured.data();
  EXPECT_EQ(text(second, "senderId"), b.device_id);
  EXPECT_EQ(text(second, "senderName"), "Phone");
  EXPECT_EQ(text(second, "text"), tricky);
  EXPECT_EQ(text(second, "source"), "clipboard");
  EXPECT_EQ(seconds_between(date_of(second, "expiresAt"), date_of(second, "createdAt")), 900);
  EXPECT_NE(text(second, "id"), text(first, "id"));

  // A later rename does not rewrite who sent what.
  ASSERT_EQ(send("PATCH", "/v1/devices/self", b.secret, R"({"name":"Renamed"})").status, 200u);
  for (const auto& who : {a, b}) {
    SCOPED_TRACE(who.secret);
    auto feed = get("/v1/feed", who.secret);
    ASSERT_EQ(feed.status, 200u) << feed;
    EXPECT_EQ(feed.data().value("items", Json()), Json({second, first}));  // newest first
  }
  auto items = model.feed_items(a.group_id);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].to_json(), second);
  EXPECT_EQ(items[1].to_json(), first);
  EXPECT_EQ(items[0].source, "clipboard");
  EXPECT_EQ(items[1].group_id, a.group_id);
  EXPECT_EQ(get("/v1/feed", other.secret).data().value("items", Json()), Json::array());
  EXPECT_TRUE(model.feed_items(other.group_id).empty());
  EXPECT_TRUE(model.feed_items("no-group").empty());
}

TEST_F(DeviceModelTest, ARepeatedCaptureIdGivesBackTheSameItem) {
  auto a = create_group("secret-a");
  auto b = pair(a, "secret-b");
  Json body = transfer("once");
  auto first = send_text(a, body);
  ASSERT_EQ(first.status, 201u) << first;

  // Another text, the id in other letter case, later: still the first send's item.
  advance(5);
  Json retry = body;
  retry["text"] = "changed";
  std::string upper = body["captureId"].get<std::string>();
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  retry["captureId"] = upper;
  for (const Json& again : {body, retry}) {
    auto answer = send_text(a, again);
    EXPECT_EQ(answer.status, 201u) << answer;
    EXPECT_EQ(answer.data(), first.data());
  }
  ASSERT_EQ(model.feed_items(a.group_id).size(), 1u);
  EXPECT_EQ(model.events_for(b.device_id), events_of({"pairing.changed", "devices.changed", "feed.changed"}));

  // The id is the sender's own: another device using it sends a new item.
  auto from_b = send_text(b, body);
  ASSERT_EQ(from_b.status, 201u) << from_b;
  EXPECT_NE(text(from_b.data(), "id"), text(first.data(), "id"));
  EXPECT_EQ(text(from_b.data(), "senderId"), b.device_id);
  EXPECT_EQ(model.feed_items(a.group_id).size(), 2u);

  // Once expired, a repeat neither revives nor recreates it.
  advance(900);
  auto late = send_text(a, body);
  EXPECT_EQ(late.status, 201u) << late;
  EXPECT_EQ(late.data(), first.data());
  EXPECT_TRUE(model.feed_items(a.group_id).empty());
  EXPECT_EQ(get("/v1/feed", a.secret).data().value("items", Json()), Json::array());
}

TEST_F(DeviceModelTest, TransferBodiesAreChecked) {
  auto a = create_group("secret-a");
  auto b = pair(a, "secret-b");
  auto with = [](const char* key, Json value) {
    Json body = transfer("x");
    body[key] = std::move(value);
    return body.dump();
  };
  auto without = [](const char* key) {
    Json body = transfer("x");
    body.erase(key);
    return body.dump();
  };
  struct Case {
    const char* name;
    std::string body;
  };
  const Case refused[] = {
      {"not JSON", "{captureId:"},
      {"not an object", R"(["x"])"},
      {"empty body", ""},
      {"captureId missing", without("captureId")},
      {"capturedAt missing", without("capturedAt")},
      {"source missing", without("source")},
      {"text missing", without("text")},
      {"ttlSeconds missing", without("ttlSeconds")},
      {"captureId a number", with("captureId", 7)},
      {"captureId not a UUID", with("captureId", "capture-1")},
      {"captureId without hyphens", with("captureId", "0a4f1d2e00004000800000000000000a")},
      {"capturedAt not a date", with("capturedAt", "yesterday")},
      {"capturedAt with an offset", with("capturedAt", "2026-12-16T12:00:00+02:00")},
      {"capturedAt a number", with("capturedAt", 1765886400)},
      {"source unknown", with("source", "upload")},
      {"source in other case", with("source", "Manual")},
      {"source null", with("source", nullptr)},
      {"text null", with("text", nullptr)},
      {"text a number", with("text", 12)},
      {"ttlSeconds 0", with("ttlSeconds", 0)},
      {"ttlSeconds negative", with("ttlSeconds", -1)},
      {"ttlSeconds over a day", with("ttlSeconds", 86401)},
      {"ttlSeconds fractional", with("ttlSeconds", 1.5)},
      {"ttlSeconds whole but written as a fraction", with("ttlSeconds", 60.0)},
      {"ttlSeconds a string", with("ttlSeconds", "900")},
      {"ttlSeconds huge", R"({"captureId":"0a4f1d2e-0000-4000-8000-000000000001","capturedAt":"2026-12-16T10:00:00Z",)"
                          R"("source":"manual","text":"x","ttlSeconds":18446744073709551616})"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto answer = send("POST", "/v1/transfers/text", a.secret, c.body);
    EXPECT_EQ(answer.status, 400u) << answer;
    EXPECT_EQ(answer.code(), "INVALID_REQUEST");
  }
  EXPECT_TRUE(model.feed_items(a.group_id).empty());
  EXPECT_EQ(model.events_for(b.device_id), events_of({"pairing.changed", "devices.changed"}));

  struct Accepted {
    const char* name;
    std::string body;
    std::int64_t ttl;
  };
  const Accepted accepted[] = {
      {"shortest life", with("ttlSeconds", 1), 1},
      {"longest life", with("ttlSeconds", 86400), 86400},
      {"captureId in upper case", with("captureId", "0A4F1D2E-0000-4000-8000-00000000000B"), 900},
      {"capturedAt without fraction", with("capturedAt", "2026-12-16T10:00:00Z"), 900},
      {"capturedAt with nanoseconds", with("capturedAt", "2026-12-16T10:00:00.123456789Z"), 900},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.name);
    auto answer = send("POST", "/v1/transfers/text", a.secret, c.body);
    ASSERT_EQ(answer.status, 201u) << answer;
    EXPECT_EQ(seconds_between(date_of(answer.data(), "expiresAt"), date_of(answer.data(), "createdAt")), c.ttl);
  }
  EXPECT_EQ(model.feed_items(a.group_id).size(), std::size(accepted));
}

TEST_F(DeviceModelTest, TransfersAreLimitedToSixtyPerDeviceAMinute) {
  auto a = create_group("secret-a");
  auto b = pair(a, "secret-b");
  Json kept;
  for (int i = 0; i < 60; ++i) {
    Json body = transfer("t" + std::to_string(i));
    if (i == 0) kept = body;
    ASSERT_EQ(send_text(a, body).status, 201u) << i;
  }
  advance(30);
  auto limited = send_text(a, transfer("one more"));
  EXPECT_EQ(limited.status, 429u) << limited;
  EXPECT_EQ(limited.code(), "RATE_LIMITED");
  auto retry = limited.json.value(Json::json_pointer("/error/retryAfterSeconds"), std::int64_t{-1});
  EXPECT_GE(retry, 29) << limited;
  EXPECT_LE(retry, 30) << limited;
  EXPECT_EQ(model.feed_items(a.group_id).size(), 60u);

  // A repeat of a sent one creates nothing and is answered; another device has its own count.
  EXPECT_EQ(send_text(a, kept).status, 201u);
  EXPECT_EQ(send_text(b, transfer("from b")).status, 201u);

  advance(retry);
  EXPECT_EQ(send_text(a, transfer("after the wait")).status, 201u);
  EXPECT_EQ(model.feed_items(a.group_id).size(), 62u);
}

TEST_F(DeviceModelTest, TextsOverOneMebibyteOfUtf8AreRefused) {
  auto a = create_group("secret-a");
  const std::size_t mib = 1024 * 1024;
  auto e_acute = [](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "\xc3\xa9";
    return out;
  };
  struct Case {
    const char* name;
    std::string text;
    unsigned status;
  };
  const Case cases[] = {
      {"1 MiB and a byte of ASCII", std::string(mib + 1, 'a'), 413},
      {"exactly 1 MiB, in two-byte characters", e_acute(mib / 2), 201},
      {"fewer characters than 1 Mi but more bytes", e_acute(mib / 2 + 1), 413},
  };
  std::size_t created = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = send_text(a, transfer(c.text));
    EXPECT_EQ(answer.status, c.status) << answer.status << " " << answer.body.substr(0, 200);
    if (c.status == 413) {
      EXPECT_EQ(answer.code(), "TEXT_TOO_LARGE");
    } else {
      ++created;
      EXPECT_EQ(text(answer.data(), "text"), c.text);
    }
    EXPECT_EQ(model.feed_items(a.group_id).size(), created);
  }
}

TEST_F(DeviceModelTest, TransferredItemsLeaveTheFeedWhenTheyExpire) {
  auto a = create_group("secret-a");
  ASSERT_EQ(send_text(a, transfer("short", "clipboard", 60)).status, 201u);
  ASSERT_EQ(send_text(a, transfer("long", "manual", 120)).status, 201u);
  auto texts = [&] {
    std::vector<std::string> listed, inspected;
    for (const auto& item : model.feed_items(a.group_id)) inspected.push_back(item.text);  // before a reading
    for (const auto& item : get("/v1/feed", a.secret).data().value("items", Json::array()))
      listed.push_back(text(item, "text"));
    EXPECT_EQ(listed, inspected);
    return listed;
  };
  advance(59);
  EXPECT_EQ(texts(), (std::vector<std::string>{"long", "short"}));
  advance(1);
  EXPECT_EQ(texts(), std::vector<std::string>{"long"});
  advance(60);
  EXPECT_EQ(texts(), std::vector<std::string>{});
}

TEST_F(DeviceModelTest, TransfersTellEveryTrustedDeviceOfTheGroup) {
  std::mutex mutex;
  std::map<std::string, std::vector<Json>> delivered;
  auto a = create_group("secret-a");
  auto b = pair(a, "secret-b");
  auto gone = pair(a, "secret-c");
  ASSERT_EQ(del("/v1/devices/" + gone.device_id, a.secret).status, 204u);
  auto outsider = create_group("secret-o");
  model.set_event_sink([&](const std::string& device_id, const Json& event) {
    std::lock_guard lock(mutex);
    delivered[device_id].push_back(event);
  });

  Json body = transfer("hi");
  ASSERT_EQ(send_text(b, body).status, 201u);
  ASSERT_EQ(send_text(b, body).status, 201u);                 // a repeat changes nothing
  ASSERT_EQ(send_text(b, transfer("")).status, 201u);          // empty text is still a text
  ASSERT_EQ(send_text(b, transfer("x", "bad")).status, 400u);  // a refusal changes nothing

  const auto twice = events_of({"feed.changed", "feed.changed"});
  std::lock_guard lock(mutex);
  EXPECT_EQ(delivered, (std::map<std::string, std::vector<Json>>{{a.device_id, twice}, {b.device_id, twice}}));
  EXPECT_EQ(model.events_for(outsider.device_id), std::vector<Json>{});
}

TEST_F(DeviceModelTest, LiveConnectionsCarryTheEventsOfTheirDevice) {
  auto a = create_group("secret-a");
  auto b = pair(a, "secret-b");
  auto outsider = create_group("secret-o");
  auto a_first = listen(a);
  auto a_second = listen(a);
  auto b_live = listen(b);
  auto outsider_live = listen(outsider);

  ASSERT_EQ(send_text(a, transfer("copied", "clipboard")).status, 201u);  // the sender hears of it too
  ASSERT_EQ(send_text(b, transfer("typed", "manual")).status, 201u);
  ASSERT_TRUE(model.add_text_item(a.group_id, b.device_id, "put in", util::Duration::from_seconds(60)));
  const auto feed_changed = LiveMessage::text(R"({"type":"feed.changed"})");
  for (auto* client : {a_first.get(), a_second.get(), b_live.get()})
    for (int i = 0; i < 3; ++i) EXPECT_EQ(client->next(), feed_changed) << i;

  ASSERT_EQ(del("/v1/devices/" + b.device_id, a.secret).status, 204u);
  EXPECT_EQ(b_live->next(), LiveMessage::text(R"({"type":"session.revoked"})"));
  for (auto* client : {a_first.get(), a_second.get()})
    EXPECT_EQ(client->next(), LiveMessage::text(R"({"type":"devices.changed"})"));

  // Nothing of the group reached the outsider: a marker is the first thing it gets.
  EXPECT_EQ(service.send_frame(outsider.device_id, LiveFrame::text("marker")), 1u);
  EXPECT_EQ(outsider_live->next(), LiveMessage::text("marker"));
}

TEST_F(DeviceModelTest, LiveUpgradesNeedTheSecretOfATrustedDevice) {
  auto a = create_group("secret-a");
  auto b = pair(a, "secret-b");
  request_to_join(a, "secret-p");
  ASSERT_EQ(del("/v1/devices/" + b.device_id, a.secret).status, 204u);
  struct Case {
    const char* name;
    std::optional<std::string> bearer;
    unsigned status;
  };
  const Case cases[] = {
      {"trusted device", "secret-a", 101},
      {"revoked device", "secret-b", 401},
      {"pending pairing request", "secret-p", 401},
      {"unknown secret", "secret-x", 401},
      {"no bearer", std::nullopt, 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PlainLiveClient client(service.port());
    auto answer = client.connect(c.bearer);
    EXPECT_EQ(answer.status, c.status) << answer;
    if (c.status == 101) {
      EXPECT_EQ(service.live_connections(a.device_id), 1u);
    } else {
      EXPECT_EQ(Json::parse(answer.body, nullptr, false).value(Json::json_pointer("/error/code"), std::string()),
                "UNAUTHORIZED")
          << answer;
    }
  }
  EXPECT_EQ(service.live_connections(b.device_id), 0u);
}

TEST_F(DeviceModelTest, RefusedTransfersAnswerTheSetStatusUntilLifted) {
  auto a = create_group("secret-a");
  auto b = pair(a, "secret-b");
  Json body = transfer("retried");
  for (int status : {503, 500, 429}) {
    SCOPED_TRACE(status);
    model.refuse_transfers(status);
    auto answer = send_text(a, body);
    EXPECT_EQ(answer.status, static_cast<unsigned>(status)) << answer;
    EXPECT_EQ(answer.code(), "UNAVAILABLE");
  }
  EXPECT_TRUE(model.feed_items(a.group_id).empty());
  EXPECT_EQ(get("/v1/feed", a.secret).status, 200u);  // only transfers are refused
  EXPECT_EQ(model.events_for(b.device_id), events_of({"pairing.changed", "devices.changed"}));

  model.refuse_transfers(std::nullopt);
  auto accepted = send_text(a, body);
  ASSERT_EQ(accepted.status, 201u) << accepted;
  EXPECT_EQ(send_text(a, body).data(), accepted.data());
  ASSERT_EQ(model.feed_items(a.group_id).size(), 1u);
  EXPECT_EQ(model.feed_items(a.group_id)[0].text, "retried");
  EXPECT_EQ(model.events_for(b.device_id), events_of({"pairing.changed", "devices.changed", "feed.changed"}));
}

TEST_F(DeviceModelTest, DevicesAreOnlineForAMinuteAfterTheirLastRequest) {
  auto a = create_group("secret-a");
  auto b = pair(a, "secret-b");
  ASSERT_EQ(get("/v1/devices", b.secret).status, 200u);
  auto online = [&](const Member& caller) {
    std::map<std::string, bool> out;
    for (const auto& entry : get("/v1/devices", caller.secret).data())
      out[text(entry, "id")] = entry.value("online", false);
    return out;
  };
  advance(59);
  EXPECT_EQ(online(a), (std::map<std::string, bool>{{a.device_id, true}, {b.device_id, true}}));
  advance(2);
  EXPECT_EQ(online(a), (std::map<std::string, bool>{{a.device_id, true}, {b.device_id, false}}));
  EXPECT_EQ(online(b), (std::map<std::string, bool>{{a.device_id, true}, {b.device_id, true}}));
}

TEST_F(DeviceModelTest, ClearForgetsEverythingAndAGoneModelAnswersNoRoute) {
  auto a = create_group("secret-a");
  auto b = pair(a, "secret-b");
  ASSERT_TRUE(model.add_text_item(a.group_id, a.device_id, "x", util::Duration::from_seconds(60)));
  model.clear();
  EXPECT_EQ(get("/v1/devices", a.secret).status, 401u);
  EXPECT_EQ(get("/v1/pairing-requests/self", b.secret).status, 401u);
  EXPECT_FALSE(model.group_of(a.device_id));
  EXPECT_FALSE(model.device(b.device_id));
  EXPECT_EQ(model.trusted_device_count(a.group_id), 0u);
  EXPECT_TRUE(model.events_for(a.device_id).empty());
  EXPECT_EQ(create_group_answer("secret-a").status, 201u);  // the secret is free again

  DeviceService separate;
  ASSERT_TRUE(separate.start_result());
  { DeviceModel gone(separate); }
  auto answer = call(separate.port(), "POST", "/v1/groups", "s",
                     Json({{"name", "n"}, {"platform", "p"}, {"requestId", "r"}}).dump());
  EXPECT_EQ(answer.status, 404u) << answer;
}

TEST_F(DeviceModelTest, FilesGoFromAnnounceThroughUploadAndCompletionToDownloads) {
  auto a = create_group("secret-a");
  auto b = pair(a, "secret-b");
  auto a_live = listen(a);
  auto b_live = listen(b);
  struct Sent {
    std::string name;
    std::string mime;
    std::string bytes;
    std::string disposition;
  };
  const Sent sent[] = {
      {"empty.txt", "text/plain", "", "attachment; filename*=UTF-8''empty.txt"},
      {"ten-k.bin", "application/octet-stream", pattern(10'000, 1), "attachment; filename*=UTF-8''ten-k.bin"},
      {"Grüße & 100% \"Bild\"~.png", "image/png", pattern(3 * 1024 * 1024 + 5, 2),
       "attachment; filename*=UTF-8''Gr%C3%BC%C3%9Fe%20%26%20100%25%20%22Bild%22~.png"},
  };
  Json descriptors = Json::array();
  for (const auto& s : sent) descriptors.push_back(file_entry(s.name, s.bytes.size(), s.mime));

  auto announced = announce(a, descriptors, platform::new_uuid_v4().value_or(""), 600);
  ASSERT_EQ(announced.status, 201u) << announced;
  const std::string id = text(announced.data(), "transferId");
  EXPECT_TRUE(util::is_uuid(id)) << announced;
  std::vector<std::string> ids;
  Json listed = Json::array();
  for (std::size_t i = 0; i < std::size(sent); ++i) {
    ids.push_back(text(announced.data().value("files", Json::array()).at(i), "id"));
    EXPECT_TRUE(util::is_uuid(ids.back())) << announced;
    listed.push_back(
        {{"id", ids.back()}, {"name", sent[i].name}, {"size", sent[i].bytes.size()}, {"mimeType", sent[i].mime}});
  }
  EXPECT_EQ(announced.data(), Json({{"transferId", id}, {"files", listed}, {"status", "pending"}}));
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());

  for (std::size_t i = 0; i < std::size(sent); ++i) {
    SCOPED_TRACE(sent[i].name);
    EXPECT_EQ(download(b, id, ids[i]).status, 404u) << "nothing to fetch before completion";
    auto answer = upload(a, id, ids[i], sent[i].bytes);
    ASSERT_EQ(answer.status, 200u) << answer;
    EXPECT_EQ(json_of(answer)["data"], Json({{"id", ids[i]}, {"size", sent[i].bytes.size()}}));
    auto stored = model.stored_file(ids[i]);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->uploaded);
    EXPECT_EQ(stored->received, sent[i].bytes.size());
    EXPECT_EQ(stored->sha256, sha256_hex(sent[i].bytes));
    EXPECT_EQ(stored->transfer_id, id);
    EXPECT_TRUE(model.stored_bytes(ids[i]) == sent[i].bytes);
  }
  EXPECT_EQ(model.file_transfer(id)->status, DeviceModel::FileTransferStatus::pending);
  EXPECT_TRUE(model.feed_items(a.group_id).empty());

  auto completed = complete(a, id);
  ASSERT_EQ(completed.status, 200u) << completed;
  const Json item = json_of(completed)["data"];
  EXPECT_EQ(item, Json({{"id", id},
                        {"kind", "files"},
                        {"senderId", a.device_id},
                        {"senderName", "Desk"},
                        {"createdAt", text(json_of(completed), "serverTime")},
                        {"expiresAt", text(item, "expiresAt")},
                        {"files", listed}}));
  EXPECT_EQ(seconds_between(date_of(item, "expiresAt"), date_of(item, "createdAt")), 600);
  for (auto* live : {a_live.get(), b_live.get()})
    EXPECT_EQ(live->next(), LiveMessage::text(R"({"type":"feed.changed"})"));
  EXPECT_EQ(get("/v1/feed", b.secret).data().value("items", Json()), Json::array({item}));
  auto items = model.feed_items(a.group_id);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].kind, DeviceModel::FeedItem::Kind::files);
  EXPECT_EQ(items[0].to_json(), item);
  EXPECT_EQ(model.file_transfer(id)->status, DeviceModel::FileTransferStatus::completed);

  for (std::size_t i = 0; i < std::size(sent); ++i) {
    for (const auto& who : {b, a}) {
      SCOPED_TRACE(sent[i].name + " for " + who.secret);
      auto got = download(who, id, ids[i]);
      ASSERT_EQ(got.status, 200u) << got;
      EXPECT_EQ(got.header("Content-Type"), sent[i].mime);
      EXPECT_EQ(got.content_length(), sent[i].bytes.size());
      EXPECT_EQ(got.header("Content-Disposition"), sent[i].disposition);
      EXPECT_TRUE(got.body == sent[i].bytes) << got.body.size() << " bytes";
    }
  }
}

TEST_F(DeviceModelTest, ARepeatedAnnounceGivesBackTheSameTransfer) {
  auto a = create_group("secret-a");
  auto b = pair(a, "secret-b");
  const Json files = Json::array({file_entry("a.txt", 3, "text/plain")});
  const std::string capture = platform::new_uuid_v4().value_or("");
  auto first = announce(a, files, capture);
  ASSERT_EQ(first.status, 201u) << first;

  std::string upper = capture;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const auto& again : {capture, upper}) {
    auto answer = announce(a, files, again);
    EXPECT_EQ(answer.status, 200u) << answer;
    EXPECT_EQ(answer.data(), first.data());
  }
  EXPECT_EQ(model.announce_count(capture), 3u);
  auto transfer = model.file_transfer_for_capture(a.device_id, upper);
  ASSERT_TRUE(transfer);
  EXPECT_EQ(transfer->id, text(first.data(), "transferId"));
  EXPECT_EQ(transfer->announcements, 3u);
  EXPECT_EQ(transfer->capture_id, capture);

  // The captureId is the sender's own: another device using it gets a transfer of its own.
  auto from_b = announce(b, files, capture);
  ASSERT_EQ(from_b.status, 201u) << from_b;
  EXPECT_NE(text(from_b.data(), "transferId"), text(first.data(), "transferId"));
  EXPECT_EQ(model.announce_count(capture), 4u);

  // After completion a repeat still names the same transfer and files, now completed.
  const std::string id = text(first.data(), "transferId");
  const std::string file = text(first.data()["files"][0], "id");
  ASSERT_EQ(upload(a, id, file, "abc").status, 200u);
  ASSERT_EQ(complete(a, id).status, 200u);
  auto late = announce(a, files, capture);
  EXPECT_EQ(late.status, 200u) << late;
  Json expected = first.data();
  expected["status"] = "completed";
  EXPECT_EQ(late.data(), expected);
  EXPECT_EQ(model.feed_items(a.group_id).size(), 1u);
}

TEST_F(DeviceModelTest, AnnouncementsAreChecked) {
  auto a = create_group("secret-a");
  auto files_of = [](std::size_t count) {
    Json files = Json::array();
    for (std::size_t i = 0; i < count; ++i) files.push_back(file_entry("f" + std::to_string(i), 1));
    return files;
  };
  auto with = [&](const char* key, Json value) {
    Json body{{"captureId", platform::new_uuid_v4().value_or("")}, {"files", files_of(1)}, {"ttlSeconds", 60}};
    body[key] = std::move(value);
    return body;
  };
  auto one_file = [&](Json entry) { return with("files", Json::array({std::move(entry)})); };
  Json no_mime = file_entry("a", 1);
  no_mime.erase("mimeType");
  struct Case {
    const char* name;
    Json body;
    unsigned status;
  };
  const Case cases[] = {
      {"ten files", with("files", files_of(10)), 201},
      {"exactly 100 MiB", with("files", Json::array({file_entry("a", 52428800), file_entry("b", 52428800)})), 201},
      {"an empty file", one_file(file_entry("a", 0)), 201},
      {"a day to live", with("ttlSeconds", 86400), 201},
      {"no files", with("files", Json::array()), 400},
      {"eleven files", with("files", files_of(11)), 400},
      {"files not a list", with("files", file_entry("a", 1)), 400},
      {"a byte over 100 MiB", with("files", Json::array({file_entry("a", 52428800), file_entry("b", 52428801)})), 400},
      {"sizes that would wrap around",
       with("files", Json::array({file_entry("a", 1), file_entry("b", std::numeric_limits<std::uint64_t>::max())})),
       400},
      {"empty name", one_file(file_entry("", 1)), 400},
      {"name not text", one_file({{"mimeType", "a/b"}, {"name", 5}, {"size", 1}}), 400},
      {"no mimeType", one_file(no_mime), 400},
      {"mimeType with a line break", one_file(file_entry("a", 1, "text/plain\r\nX-Evil: 1")), 400},
      {"negative size", one_file({{"mimeType", "a/b"}, {"name", "a"}, {"size", -1}}), 400},
      {"fractional size", one_file({{"mimeType", "a/b"}, {"name", "a"}, {"size", 1.5}}), 400},
      {"size as text", one_file({{"mimeType", "a/b"}, {"name", "a"}, {"size", "1"}}), 400},
      {"file not an object", one_file("a"), 400},
      {"no time to live", with("ttlSeconds", 0), 400},
      {"over a day to live", with("ttlSeconds", 86401), 400},
      {"captureId not a UUID", with("captureId", "capture-1"), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = post("/v1/transfers/files", a.secret, c.body);
    EXPECT_EQ(answer.status, c.status) << answer;
    if (c.status == 400) {
      EXPECT_EQ(answer.code(), "VALIDATION_ERROR") << answer;
    }
  }
  EXPECT_EQ(send("POST", "/v1/transfers/files", a.secret, "[1").code(), "INVALID_REQUEST");
  EXPECT_EQ(post("/v1/transfers/files", std::nullopt, with("ttlSeconds", 60)).status, 401u);
}

TEST_F(DeviceModelTest, UploadsCompletionsAndDownloadsRefuseWhatDoesNotFit) {
  auto a = create_group("secret-a");
  auto b = pair(a, "secret-b");
  auto gone = pair(a, "secret-c");
  auto outsider = create_group("secret-o");
  auto t = announce_ok(a, Json::array({file_entry("one", 4), file_entry("two", 3)}), 60);
  ASSERT_EQ(t.files.size(), 2u);
  auto outsiders = announce_ok(outsider, Json::array({file_entry("x", 1)}));
  ASSERT_EQ(upload(a, t.id, t.files[0], "1234").status, 200u);
  ASSERT_EQ(del("/v1/devices/" + gone.device_id, a.secret).status, 204u);

  const std::string two = file_target(t.id, t.files[1]);
  const std::string done = "/v1/transfers/" + t.id + "/complete";
  struct Case {
    const char* name;
    std::optional<std::string> token;
    const char* method;
    std::string target;
    std::string body;
    std::int64_t length;
    unsigned status;
    const char* code;
  };
  auto put = [&](const char* name, std::optional<std::string> token, std::string target, std::string body,
                 std::int64_t length, unsigned status, const char* code) {
    return Case{name, std::move(token), "PUT", std::move(target), std::move(body), length, status, code};
  };
  auto call_case = [&](const Case& c) { return exchange(c.method, c.target, c.token, c.body, c.length); };
  auto run = [&](const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto answer = call_case(c);
      EXPECT_EQ(answer.status, c.status) << answer;
      EXPECT_EQ(code_of(answer), c.code) << answer;
    }
  };
  run({
      {"completing with a file missing", a.secret, "POST", done, "", of_body, 409, "UPLOAD_INCOMPLETE"},
      put("uploading a file again", a.secret, file_target(t.id, t.files[0]), "1234", of_body, 409,
          "FILE_ALREADY_UPLOADED"),
      put("length under the announced size", a.secret, two, "12", of_body, 400, "SIZE_MISMATCH"),
      put("length over the announced size", a.secret, two, "1234", of_body, 400, "SIZE_MISMATCH"),
      put("no length", a.secret, two, "", no_length, 400, "SIZE_MISMATCH"),
      put("no bearer", std::nullopt, two, "123", of_body, 401, "UNAUTHORIZED"),
      put("unknown secret", "secret-x", two, "123", of_body, 401, "UNAUTHORIZED"),
      put("revoked device", gone.secret, two, "123", of_body, 401, "UNAUTHORIZED"),
      put("another device of the group", b.secret, two, "123", of_body, 404, "NOT_FOUND"),
      put("another group's device", outsider.secret, two, "123", of_body, 404, "NOT_FOUND"),
      put("another group's transfer", a.secret, file_target(outsiders.id, outsiders.files[0]), "x", of_body, 404,
          "NOT_FOUND"),
      put("unknown transfer", a.secret, file_target("nope", t.files[1]), "123", of_body, 404, "NOT_FOUND"),
      put("file of another transfer", a.secret, file_target(t.id, outsiders.files[0]), "x", of_body, 404, "NOT_FOUND"),
      {"completing another device's transfer", b.secret, "POST", done, "", of_body, 404, "NOT_FOUND"},
      {"completing an unknown transfer", a.secret, "POST", "/v1/transfers/nope/complete", "", of_body, 404,
       "NOT_FOUND"},
      {"completing without a bearer", std::nullopt, "POST", done, "", of_body, 401, "UNAUTHORIZED"},
      {"downloading before completion", b.secret, "GET", two, "", of_body, 404, "NOT_FOUND"},
  });
  EXPECT_FALSE(model.stored_file(t.files[1])->uploaded);
  EXPECT_EQ(model.file_transfer(t.id)->status, DeviceModel::FileTransferStatus::pending);

  ASSERT_EQ(upload(a, t.id, t.files[1], "123").status, 200u);
  ASSERT_EQ(complete(a, t.id).status, 200u);
  run({
      put("uploading after completion", a.secret, two, "123", of_body, 409, "TRANSFER_ALREADY_COMPLETED"),
      {"completing again", a.secret, "POST", done, "", of_body, 409, "TRANSFER_ALREADY_COMPLETED"},
      {"downloading as another group", outsider.secret, "GET", two, "", of_body, 404, "NOT_FOUND"},
      {"downloading as a revoked device", gone.secret, "GET", two, "", of_body, 401, "UNAUTHORIZED"},
      {"downloading an unknown file", b.secret, "GET", file_target(t.id, "nope"), "", of_body, 404, "NOT_FOUND"},
      {"downloading another transfer's file", b.secret, "GET", file_target(t.id, outsiders.files[0]), "", of_body, 404,
       "NOT_FOUND"},
  });
  EXPECT_EQ(download(b, t.id, t.files[1]).body, "123");

  // Expired with its item: gone from the feed and from downloads.
  advance(59);
  EXPECT_EQ(download(b, t.id, t.files[1]).status, 200u);
  advance(1);
  EXPECT_EQ(download(b, t.id, t.files[1]).status, 404u);
  EXPECT_EQ(get("/v1/feed", b.secret).data().value("items", Json()), Json::array());
  EXPECT_EQ(model.file_transfer(t.id)->status, DeviceModel::FileTransferStatus::expired);
}

TEST_F(DeviceModelTest, InterruptedUploadsLeaveTheFileToUploadAgain) {
  auto a = create_group("secret-a");
  const std::string bytes = pattern(10'000, 3);
  using Fault = DeviceModel::UploadFault;
  struct Case {
    const char* name;
    std::optional<Fault> fault;
    bool client_leaves;  // the client stops after half the body and closes
    unsigned status;     // of the first attempt; 0: ended without an answer
    const char* code;
    std::chrono::milliseconds at_least;
  };
  const Case cases[] = {
      {"client leaves midway", std::nullopt, true, 0, "", 0ms},
      {"dropped after 1000 bytes", Fault::drop_after(1000), false, 0, "", 0ms},
      {"dropped before the body", Fault::drop_after(0), false, 0, "", 0ms},
      {"answered before the body", Fault::answer(503, "UNAVAILABLE", "later"), false, 503, "UNAVAILABLE", 0ms},
      {"stalled after 5000 bytes", Fault::stall_after(5000, 300ms), false, 200, "", 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = announce_ok(a, Json::array({file_entry("f.bin", bytes.size())}));
    ASSERT_EQ(t.files.size(), 1u);
    const auto& file = t.files[0];
    if (c.fault) model.script_upload(file, *c.fault);

    auto started = std::chrono::steady_clock::now();
    RawAnswer first;
    if (c.client_leaves) {
      RawClient client(service.port());
      ASSERT_TRUE(client.send("PUT " + file_target(t.id, file) + " HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer " +
                              a.secret + "\r\nContent-Length: 10000\r\n\r\n" + bytes.substr(0, 5000)));
      ASSERT_TRUE(eventually([&] { return files_stored_for(service, file) == 1; })) << "the upload began";
      client.close();
    } else {
      first = upload(a, t.id, file, bytes);
    }
    EXPECT_GE(std::chrono::steady_clock::now() - started, c.at_least);
    EXPECT_EQ(first.status, c.status) << first;
    EXPECT_EQ(code_of(first), c.code) << first;
    if (c.status == 200) {
      EXPECT_TRUE(model.stored_file(file)->uploaded);
      continue;
    }
    // Nothing of it stays: not the file's state, not the bytes on disk.
    EXPECT_TRUE(eventually([&] { return files_stored_for(service, file) == 0; }));
    auto stored = model.stored_file(file);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->uploaded);
    EXPECT_EQ(stored->received, 0u);
    EXPECT_FALSE(model.stored_bytes(file));
    EXPECT_EQ(complete(a, t.id).status, 409u);

    auto again = upload(a, t.id, file, bytes);
    ASSERT_EQ(again.status, 200u) << again;
    EXPECT_EQ(model.stored_file(file)->sha256, sha256_hex(bytes));
    EXPECT_EQ(files_stored_for(service, file), 1u);
    EXPECT_EQ(complete(a, t.id).status, 200u);
  }
}

TEST_F(DeviceModelTest, UploadFaultsGoToTheNamedFileOrTheNextUploadInOrder) {
  auto a = create_group("secret-a");
  auto t = announce_ok(a, Json::array({file_entry("x", 1), file_entry("y", 1), file_entry("z", 1)}));
  ASSERT_EQ(t.files.size(), 3u);
  const auto &x = t.files[0], &y = t.files[1], &z = t.files[2];
  using Fault = DeviceModel::UploadFault;
  model.script_upload(x, Fault::answer(500, "BROKEN"), 2);
  model.script_upload(std::nullopt, Fault::answer(502, "BAD_GATEWAY"));
  struct Step {
    std::string file;
    std::int64_t length;
    unsigned status;
  };
  const Step steps[] = {
      {y, of_body, 502},                     // the first fault is x's; the any-file one comes next
      {y, 2, 400},                           // a refused upload uses no fault
      {x, of_body, 500},                     // x's fault, twice
      {x, of_body, 500}, {x, of_body, 200},  // then x is free of it
      {y, of_body, 200},
  };
  for (const auto& s : steps) {
    auto answer = upload(a, t.id, s.file, "1", s.length);
    EXPECT_EQ(answer.status, s.status) << answer;
  }
  model.script_upload(std::nullopt, Fault::answer(503, "UNAVAILABLE"), DeviceModel::always);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(upload(a, t.id, z, "1").status, 503u);
  model.clear_file_scripts();
  EXPECT_EQ(upload(a, t.id, z, "1").status, 200u);
}

TEST_F(DeviceModelTest, ScriptedUploadPathsAnswerWithoutReadingTheBody) {
  auto a = create_group("secret-a");
  auto t = announce_ok(a, Json::array({file_entry("big", 100u * 1024 * 1024)}));
  service.script("PUT", file_target(t.id, t.files[0]), error_reply(507, "FULL", "No room"));
  RawClient client(service.port());
  // Only the header: the answer must not wait for a body.
  ASSERT_TRUE(client.send("PUT " + file_target(t.id, t.files[0]) + " HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer " +
                          a.secret + "\r\nContent-Length: 104857600\r\n\r\n"));
  auto raw = client.read_to_close();
  ASSERT_TRUE(raw);
  EXPECT_EQ(code_of(split_answer(*raw)), "FULL") << *raw;
  EXPECT_FALSE(model.stored_file(t.files[0])->uploaded);
}

TEST_F(DeviceModelTest, DownloadsFollowTheirScripts) {
  auto a = create_group("secret-a");
  auto b = pair(a, "secret-b");
  const std::string report = pattern(200'000, 4);
  auto added = model.add_files_item(a.group_id, a.device_id,
                                    {{"report.pdf", report, "application/pdf"}, {"b.txt", "hi", "text/plain"}},
                                    util::Duration::from_seconds(600));
  ASSERT_TRUE(added) << added.error();
  ASSERT_EQ(added->files.size(), 2u);
  EXPECT_EQ(added->kind, DeviceModel::FeedItem::Kind::files);
  EXPECT_EQ(added->files[1], (DeviceModel::FeedItem::File{added->files[1].id, "b.txt", 2, "text/plain"}));
  EXPECT_EQ(get("/v1/feed", b.secret).data().value("items", Json()), Json::array({added->to_json()}));
  EXPECT_EQ(model.events_for(b.device_id).back(), Json({{"type", "feed.changed"}}));
  EXPECT_EQ(model.stored_file(added->files[0].id)->sha256, sha256_hex(report));
  const std::string id = added->id, file = added->files[0].id, other = added->files[1].id;
  const std::string usual = "attachment; filename*=UTF-8''report.pdf";

  using Script = DeviceModel::DownloadScript;
  const std::string latin1 = "attachment; filename=\"r\xe9sum\xe9.pdf\"";
  struct Case {
    const char* name;
    Script script;
    std::string body;
    std::optional<std::string> disposition;
    Headers extra;  // expected after Content-Disposition, in order
    std::chrono::milliseconds at_least;
  };
  const Case cases[] = {
      {"cut after 1000 bytes", Script{.cut_after = 1000}, report.substr(0, 1000), usual, {}, 0ms},
      {"cut before the body", Script{.cut_after = 0}, "", usual, {}, 0ms},
      {"raw disposition bytes", Script{.content_disposition = latin1}, report, latin1, {}, 0ms},
      {"no disposition", Script{.no_content_disposition = true}, report, std::nullopt, {}, 0ms},
      {"odd headers",
       Script{.extra_headers = {{"X-Odd", "\x01\xff"}, {"content-disposition", "inline"}}},
       report,
       usual,
       {{"X-Odd", "\x01\xff"}, {"content-disposition", "inline"}},
       0ms},
      {"stalled after 100 bytes", Script{.stall_after = 100, .stall_for = 300ms}, report, usual, {}, 300ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model.script_download(file, c.script);
    EXPECT_EQ(download(b, id, other).body, "hi") << "another file's script";
    auto started = std::chrono::steady_clock::now();
    auto got = download(b, id, file);
    EXPECT_GE(std::chrono::steady_clock::now() - started, c.at_least);
    EXPECT_EQ(got.status, 200u);
    EXPECT_EQ(got.content_length(), report.size()) << "the whole length is announced, however much comes";
    EXPECT_TRUE(got.body == c.body) << got.body.size() << " bytes";
    EXPECT_EQ(got.header("Content-Disposition"), c.disposition);
    Headers after;
    auto at = std::find_if(got.headers.begin(), got.headers.end(),
                           [](const Header& h) { return h.name == "Content-Disposition"; });
    if (at != got.headers.end()) ++at;
    for (; at != got.headers.end(); ++at)
      if (at->name != "Content-Length" && at->name != "Connection") after.push_back(*at);
    EXPECT_EQ(after, c.extra);

    auto next = download(b, id, file);  // the script is used up
    EXPECT_TRUE(next.body == report);
    EXPECT_EQ(next.header("Content-Disposition"), usual);
  }

  model.script_download(file, Script{.cut_after = 10}, DeviceModel::always);
  EXPECT_EQ(download(a, id, file).body.size(), 10u);
  EXPECT_EQ(download(b, id, file).body.size(), 10u);
  model.clear_file_scripts();
  EXPECT_EQ(download(b, id, file).body.size(), report.size());

  EXPECT_FALSE(model.add_files_item("no-group", a.device_id, {}, util::Duration::from_seconds(60)));
  auto outsider = create_group("secret-o");
  EXPECT_FALSE(model.add_files_item(a.group_id, outsider.device_id, {}, util::Duration::from_seconds(60)));
}

TEST_F(DeviceModelTest, LargeUploadsGoToDiskInParts) {
  constexpr std::uint64_t size = 64u * 1024 * 1024 + 3;
  auto a = create_group("secret-a");
  auto t = announce_ok(a, Json::array({file_entry("big.bin", size)}));
  ASSERT_EQ(t.files.size(), 1u);
  // Peak resident memory from here on (where the kernel lets a process reset it).
  bool peak_reset = false;
  {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5" << std::flush;
    peak_reset = clear.good();
  }
  const auto baseline = process_kib("VmRSS");

  RawClient client(service.port());
  ASSERT_TRUE(client.send("PUT " + file_target(t.id, t.files[0]) + " HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer " +
                          a.secret + "\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n"));
  Sha256 hash;
  std::string part;
  for (std::uint64_t sent = 0, n = 0; sent < size; sent += part.size(), ++n) {
    fill_pattern(part, std::min<std::uint64_t>(1024 * 1024, size - sent), static_cast<unsigned>(n));
    hash.update(part);
    ASSERT_TRUE(client.send(part)) << "at " << sent;
  }
  auto response = client.read_response(10s);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->result_int(), 200u) << response->body();
  auto stored = model.stored_file(t.files[0]);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->received, size);
  EXPECT_EQ(stored->sha256, hash.hex());
  EXPECT_FALSE(model.stored_bytes(t.files[0])) << "over the read-back limit";
  if (peak_reset) {
    EXPECT_LT(process_kib("VmHWM") - baseline, size / 1024 / 2) << "the upload was held in memory";
  }
}

TEST(DevServiceProgram, ServesTheModel) {
  ChildProcess child(LINDEVAR_DEV_SERVICE_PATH, {"--port", "0"});
  ASSERT_GT(child.pid(), 0);
  std::smatch m;
  auto line = child.read_line();
  ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(listening http://127\.0\.0\.1:([0-9]+)\n)"))) << line;
  auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
  auto created = call(port, "POST", "/v1/groups", "program-secret",
                      Json({{"name", "Desk"}, {"platform", "linux"}, {"requestId", "r"}}).dump());
  EXPECT_EQ(created.status, 201u) << created;
  auto devices = call(port, "GET", "/v1/devices", "program-secret", std::nullopt);
  EXPECT_EQ(devices.status, 200u) << devices;
  EXPECT_EQ(devices.data().size(), 1u) << devices;

  PlainLiveClient live(port);
  auto upgraded = live.connect("program-secret");
  ASSERT_EQ(upgraded.status, 101u) << upgraded;
  auto sent = call(port, "POST", "/v1/transfers/text", "program-secret",
                   Json({{"captureId", platform::new_uuid_v4().value_or("")},
                         {"capturedAt", "2026-12-16T10:00:00Z"},
                         {"source", "manual"},
                         {"text", "hi"},
                         {"ttlSeconds", 60}})
                       .dump());
  EXPECT_EQ(sent.status, 201u) << sent;
  EXPECT_EQ(live.next(), LiveMessage::text(R"({"type":"feed.changed"})"));
  EXPECT_TRUE(child.signal(SIGTERM));
  EXPECT_EQ(child.wait_exit(), 0);
}

}  // namespace
}  // namespace lindevar::testing
