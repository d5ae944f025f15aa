// Sending picked files against a scripted transport: the order of the checks, the three stages,
// the streamed bodies with their progress, and the capture id kept across failed sends.
#include <gtest/gtest.h>

#include "files/file_upload.hpp"
#include "unit/files/files_fixture.hpp"

namespace lindevar::testing {
namespace {

// Wraps data in the envelope of a successful answer; the command hands back just the part under
// "data".
std::string ok(const json::Json& data) { return R"({"serverTime":"2030-01-01T00:00:00Z","data":)" + data.dump() + "}"; }
// The code is pasted in without escaping, so it must not hold quotes or backslashes. The fixed
// message is why the expected errors below end in ": no".
std::string error(const std::string& code) { return R"({"error":{"code":")" + code + R"(","message":"no"}})"; }
// The ids are matched to the picked files by position. The "extra" field shows that unknown fields
// in a descriptor are accepted.
FakeHttpTransport::Answer announced(const std::string& transfer_id, std::vector<std::string> file_ids) {
  json::Json files = json::Json::array();
  for (auto& id : file_ids) files.push_back({{"id", id}, {"extra", 1}});
  return {201, {}, ok({{"transferId", transfer_id}, {"files", files}, {"status", "pending"}})};
}
// Answer to one PUT; a send needs one for each file, between the announce and the complete.
const FakeHttpTransport::Answer kStored{200, {}, ok({{"ok", true}})};
const FakeHttpTransport::Answer kCompleted{200, {}, ok({{"id", "item-1"}, {"kind", "files"}})};

class SendFilesTest : public FilesTest {
 protected:
  void SetUp() override {
    FilesTest::SetUp();
    set_session(trusted());
  }
  // Without a ttl the argument is left out altogether. The command then announces 180, yet treats
  // the send as different from one with an explicit 180.
  Answer send(const std::vector<std::string>& ids, std::optional<std::uint64_t> ttl = std::nullopt) {
    json::Json args = {{"sourceIds", ids}};
    if (ttl) args["ttlSeconds"] = *ttl;
    auto answer = call("send_files", args);
    EXPECT_TRUE(answer);
    return answer.value_or(Answer{false, "unknown command"});
  }
  // Gives null when there is no such request or it had no body, so a test fails in its comparison
  // and not by reading out of range.
  json::Json request_body(std::size_t index) {
    auto requests = http_->requests();
    return index < requests.size() && requests[index].body ? json::Json::parse(*requests[index].body) : nullptr;
  }
  std::vector<json::Json> progress() {
    std::vector<json::Json> events;
    for (auto& [name, payload] : app_->events())
      if (name == "file-progress") events.push_back(payload);
    return events;
  }
};

TEST_F(SendFilesTest, AnnouncesStreamsEachFileWithProgressAndCompletes) {
  // More than one chunk of 4096 bytes: the body goes out as 4096 and then 904, which gives two
  // progress events.
  const std::string big(5000, 'b');
  auto ids = pick(
      {write_file(dir_ / "big.bin", big), write_file(dir_ / "empty.txt", ""), write_file(dir_ / "Фото.PNG", "png")});
  // The scripted answers are used up in the order of the requests: the announce, three PUTs and
  // the complete, five in all.
  http_->push(announced("t 1", {"f/1", "f2", "f3"}));
  http_->push(kStored);
  http_->push(kStored);
  http_->push({409, {}, error("FILE_ALREADY_UPLOADED")});  // already there: counts as done
  http_->push(kCompleted);

  auto answer = send(ids);
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, json::Json({{"id", "item-1"}, {"kind", "files"}}));

  auto requests = http_->requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].url, "https://devices.example/v1/transfers/files");
  const auto body = *requests[0].body;
  // The keys are sorted and the capture id, which is generated, comes first, so the comparison
  // starts behind it. The 180 is the default, as no ttl was passed.
  EXPECT_EQ(body.substr(body.find(R"(,"files")")),
            R"(,"files":[{"mimeType":"application/octet-stream","name":"big.bin","size":5000},)"
            R"({"mimeType":"text/plain","name":"empty.txt","size":0},)"
            R"({"mimeType":"image/png","name":"Фото.PNG","size":3}],"ttlSeconds":180})");
  // Ids from the service stay single path segments.
  EXPECT_EQ(requests[1].url, "https://devices.example/v1/transfers/t%201/files/f%2F1");
  EXPECT_EQ(requests[2].url, "https://devices.example/v1/transfers/t%201/files/f2");
  EXPECT_EQ(requests[4].url, "https://devices.example/v1/transfers/t%201/complete");
  EXPECT_FALSE(requests[4].body);
  for (int i : {1, 2, 3}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].method, "PUT");
    // A missing header reads as an empty string here and fails the comparison. The bodies go out
    // as application/octet-stream even where the announce named another type.
    std::map<std::string, std::string> headers;
    for (auto& h : requests[i].headers) headers[h.name] = h.value;
    EXPECT_EQ(headers["Authorization"], "Bearer s3cr3t");
    EXPECT_EQ(headers["content-type"], "application/octet-stream");
  }
  EXPECT_EQ(*requests[1].body, big);
  EXPECT_EQ(requests[1].body_length, 5000u);
  EXPECT_EQ(*requests[2].body, "");
  // The service answered that it already had this file, but its body was streamed and its progress
  // reported all the same.
  EXPECT_EQ(*requests[3].body, "png");

  // One event per chunk of at most 4096 bytes; none for the empty file.
  const std::vector<json::Json> expected = {
      {{"fileId", "f/1"}, {"sentBytes", 4096}, {"totalBytes", 5000}},
      {{"fileId", "f/1"}, {"sentBytes", 5000}, {"totalBytes", 5000}},
      {{"fileId", "f3"}, {"sentBytes", 3}, {"totalBytes", 3}},
  };
  EXPECT_EQ(progress(), expected);
  // A completed send consumes its selection and its capture id.
  EXPECT_EQ(registered(), 0u);
  EXPECT_EQ(capture_ids(), 0u);
  EXPECT_EQ(send(ids).value, "FILE_SOURCE_EXPIRED: Select the file again");
}

TEST_F(SendFilesTest, ChecksComeInOrderBeforeAnythingIsSent) {
  auto ids = pick({write_file(dir_ / "a.txt", "a")});
  const auto gone = write_file(dir_ / "gone.txt", "g");
  // Picked first and deleted afterwards, so the id is still registered while the file behind it is
  // gone.
  auto gone_id = pick({gone});
  fs::remove(gone);
  struct Case {
    std::string label;
    std::vector<std::string> ids;
    bool with_secret;
    std::string error;
  };
  // The order is the count, the registry, the secret and then the files. The unknown id is sent
  // without a secret and still gives FILE_SOURCE_EXPIRED, so the registry is asked before the
  // session. In the last case the first file is fine, and still nothing is announced.
  const Case cases[] = {
      {"no ids", {}, true, "INVALID_FILES: Select between 1 and 10 files"},
      {"eleven ids", std::vector<std::string>(11, ids[0]), true, "INVALID_FILES: Select between 1 and 10 files"},
      {"an unknown id before the session", {ids[0], "nope"}, false, "FILE_SOURCE_EXPIRED: Select the file again"},
      {"no secret", ids, false, "DISCONNECTED: Device is not connected"},
      {"a file deleted since its pick", {ids[0], gone_id[0]}, true, "FILE_READ: " + missing_file_text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    set_session(c.with_secret ? trusted() : session::DeviceSession{});
    auto answer = send(c.ids);
    EXPECT_FALSE(answer.ok);
    EXPECT_EQ(answer.value, c.error);
  }
  EXPECT_TRUE(http_->requests().empty());
  // A failed check does not use up the selection: both picks are still registered.
  EXPECT_EQ(registered(), 2u);
}

// One id ten times makes ten descriptors and ten PUTs, so 1 + 10 + 1 = 12 requests, while the
// registry loses its single entry. A ttl of 0 is passed on as 0 and not replaced by the default.
TEST_F(SendFilesTest, TenIdsPassAndARepeatedIdIsSentTwiceAndRemovedOnce) {
  auto ids = pick({write_file(dir_ / "a.txt", "a")});
  std::vector<std::string> ten(10, ids[0]);
  http_->push(announced("t", {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"}));
  for (int i = 0; i < 10; ++i) http_->push(kStored);
  http_->push(kCompleted);
  auto answer = send(ten, 0);
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(request_body(0)["files"].size(), 10u);
  EXPECT_EQ(request_body(0)["ttlSeconds"], 0);
  EXPECT_EQ(http_->requests().size(), 12u);
  EXPECT_EQ(registered(), 0u);
}

// The first send makes requests 0 and 1, the announce and the PUT that fails. Each later send
// stops at its refused announce, so their bodies are at 2, 3 and 4.
TEST_F(SendFilesTest, AFailedSendKeepsItsCaptureIdForTheSameSelectionAndTimeToLive) {
  auto ids = pick({write_file(dir_ / "a.txt", "a")});
  http_->push(announced("t", {"f"}));
  http_->push({.failure = "connection reset"});
  ASSERT_EQ(send(ids).value, "NETWORK_UNAVAILABLE: connection reset");
  const auto first = request_body(0)["captureId"];

  // Same ids, same (absent) time to live: same capture id. An explicit 180 is another send.
  http_->push({503, {}, error("UNAVAILABLE")});
  send(ids);
  EXPECT_EQ(request_body(2)["captureId"], first);
  http_->push({503, {}, error("UNAVAILABLE")});
  send(ids, 180);
  EXPECT_NE(request_body(3)["captureId"], first);
  EXPECT_EQ(request_body(3)["ttlSeconds"], 180);
  EXPECT_EQ(registered(), 1u);
  // One for the absent ttl, used by two sends, and one for the explicit 180.
  EXPECT_EQ(capture_ids(), 2u);

  // Another session secret is another send too.
  set_session(trusted("other"));
  http_->push({503, {}, error("UNAVAILABLE")});
  send(ids);
  EXPECT_NE(request_body(4)["captureId"], first);
}

TEST_F(SendFilesTest, AnswersThatEndTheSend) {
  auto ids = pick({write_file(dir_ / "a.txt", "a"), write_file(dir_ / "b.txt", "b")});
  struct Case {
    std::string label;
    std::vector<FakeHttpTransport::Answer> answers;
    std::string error;
    // How many requests the case may make; it shows at which stage the send stopped.
    std::size_t requests;
  };
  // The bad file id ".." comes second, yet no PUT goes out for the good first one, so the
  // descriptors are checked together before any upload. FILE_ALREADY_UPLOADED has to match exactly
  // to count as done. In the last case the second PUT gets TRANSFER_ALREADY_COMPLETED and the send
  // still goes on to the complete, its fourth request, where the same code is an error.
  const Case cases[] = {
      {"announce without content", {{204, {}, ""}}, "INVALID_RESPONSE: ", 1},
      {"fewer files", {announced("t", {"f"})}, "INVALID_RESPONSE: File descriptor count changed", 1},
      {"more files", {announced("t", {"f", "g", "h"})}, "INVALID_RESPONSE: File descriptor count changed", 1},
      {"a dot-dot file id", {announced("t", {"f", ".."})}, "INVALID_RESPONSE: ", 1},
      {"an empty transfer id", {announced("", {"f", "g"})}, "INVALID_RESPONSE: ", 1},
      {"announce refused",
       {{429, {}, R"({"error":{"code":"RATE_LIMITED","message":"slow","retryAfterSeconds":3}})"}},
       "RATE_LIMITED: slow (retry in 3s)",
       1},
      {"a longer code",
       {announced("t", {"f", "g"}), {409, {}, error("FILE_ALREADY_UPLOADED_TWICE")}},
       "FILE_ALREADY_UPLOADED_TWICE: no",
       2},
      {"another letter case",
       {announced("t", {"f", "g"}), {409, {}, error("File_Already_Uploaded")}},
       "File_Already_Uploaded: no",
       2},
      {"a PUT answer without an envelope",
       {announced("t", {"f", "g"}), {500, {}, "oops"}},
       "HTTP_500 Internal Server Error: Request failed",
       2},
      {"complete already completed",
       {announced("t", {"f", "g"}),
        kStored,
        {409, {}, error("TRANSFER_ALREADY_COMPLETED")},
        {409, {}, error("TRANSFER_ALREADY_COMPLETED")}},
       "TRANSFER_ALREADY_COMPLETED: no",
       4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto before = http_->requests().size();
    for (const auto& a : c.answers) http_->push(a);
    auto answer = send(ids);
    EXPECT_FALSE(answer.ok);
    EXPECT_TRUE(answer.value.get<std::string>().starts_with(c.error)) << answer.value;
    EXPECT_EQ(http_->requests().size() - before, c.requests);
    // The selection outlives each failure, which lets the loop send the same ids again.
    EXPECT_EQ(registered(), 2u);
  }
}

// The same 204 that is an INVALID_RESPONSE for the announce is a success here.
TEST_F(SendFilesTest, ACompleteWithoutContentGivesNull) {
  auto ids = pick({write_file(dir_ / "a.txt", "a")});
  http_->push(announced("t", {"f"}));
  http_->push(kStored);
  http_->push({204, {}, ""});
  auto answer = send(ids);
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, nullptr);
}

TEST_F(SendFilesTest, AFileIsMeasuredAgainAndSentWithExactlyThatLength) {
  const auto path = write_file(dir_ / "log.txt", "short");
  auto ids = pick({path});
  write_file(path, "grown since the pick");  // measured again: 20 bytes announced

  // It grows again after being measured: exactly the measured bytes go out.
  auto grow = [path]() -> boost::asio::awaitable<void> {
    write_file(path, "grown since the pick, and again");
    co_return;
  };
  auto announce = announced("t", {"f"});
  // Runs while the announce is being answered, that is after the file was measured and before its
  // body is sent.
  announce.meanwhile = grow;
  http_->push(announce);
  http_->push(kStored);
  http_->push(kCompleted);
  ASSERT_TRUE(send(ids).ok);
  EXPECT_EQ(request_body(0)["files"][0]["size"], 20);
  // The file now starts with the same 20 bytes and goes on, so sending it to its end would exceed
  // the announced size.
  EXPECT_EQ(*http_->requests()[1].body, "grown since the pick");
}

TEST_F(SendFilesTest, AFileThatShrankAfterItWasMeasuredFailsTheSend) {
  const auto path = write_file(dir_ / "log.txt", "twelve bytes");
  auto ids = pick({path});
  auto shrink = [path]() -> boost::asio::awaitable<void> {
    // Leaves 5 of the 12 announced bytes, so the body runs out before its declared length.
    write_file(path, "six b");
    co_return;
  };
  auto announce = announced("t", {"f"});
  announce.meanwhile = shrink;
  http_->push(announce);
  // The transport would accept the upload, so the failure has to come from the short body. It is
  // reported as NETWORK_UNAVAILABLE, like a broken connection.
  http_->push(kStored);
  auto answer = send(ids);
  EXPECT_FALSE(answer.ok);
  EXPECT_TRUE(answer.value.get<std::string>().starts_with("NETWORK_UNAVAILABLE: ")) << answer.value;
  EXPECT_EQ(registered(), 1u);
  // The capture id stays with the selection, so another try can go out under the same one.
  EXPECT_EQ(capture_ids(), 1u);
}

TEST(UploadFingerprint, IsADigestThatTellsEverySendApart) {
  using files::upload_fingerprint;
  const auto base = upload_fingerprint("secret", {"a", "b"}, std::nullopt);
  EXPECT_EQ(base.size(), 64u);
  EXPECT_EQ(base.find("secret"), std::string::npos);
  EXPECT_EQ(base, upload_fingerprint("secret", {"a", "b"}, std::nullopt));
  // Each variant changes one input: the order of the ids, the ttl, the secret, or a repeated id.
  // The {} is an absent ttl, so that variant differs in the secret alone.
  for (const auto& other :
       {upload_fingerprint("secret", {"b", "a"}, std::nullopt), upload_fingerprint("secret", {"a", "b"}, 180),
        upload_fingerprint("other", {"a", "b"}, {}), upload_fingerprint("secret", {"a", "b", "b"}, std::nullopt)}) {
    EXPECT_NE(base, other);
  }
}

}  // namespace
}  // namespace lindevar::testing
