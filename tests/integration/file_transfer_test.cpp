// Files between two devices through the stand-in service, with the real HTTP transport: a send
// arrives byte for byte, a failed one is retried under the same capture id, and a download only
// ever replaces the chosen file with a complete one.
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "integration/device_harness.hpp"
#include "platform/crypto.hpp"
#include "support/temp_folder.hpp"

namespace lindevar::testing {
namespace {

namespace fs = std::filesystem;
using platform::ScriptedFileDialogs;

std::string sha256_of_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  std::vector<char> buffer(1 << 20);
  // The last block is usually short and makes read fail, yet its bytes still count: for 12,305
  // bytes the first read fails with gcount 12,305 and is hashed, and the next one gets 0 and ends
  // the loop.
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
    EVP_DigestUpdate(context, buffer.data(), static_cast<std::size_t>(in.gcount()));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  return platform::to_hex(std::span<const std::uint8_t>(digest, length));
}

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Two devices of one group and a temporary folder, new for each test. Members are built in the
// order they are declared: the devices need the runtime and the service's address, and dir_ needs
// folder_.
class FileTransferFlow : public ::testing::Test {
 protected:
  DeviceService service_;
  DeviceModel model_{service_};
  runtime::Runtime runtime_{4};
  std::unique_ptr<TestDevice> a_ = std::make_unique<TestDevice>(runtime_, service_.base_url());
  std::unique_ptr<TestDevice> b_ = std::make_unique<TestDevice>(runtime_, service_.base_url());
  Folder folder_;
  fs::path dir_ = folder_.path();

  // Pairs the devices step by step: A issues the code, B joins with it, and A approves the one
  // request that is pending. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    a_->ok("create_group", {{"name", "Стол"}});
    auto invite = a_->ok("issue_invite");
    b_->ok("join_group", {{"code", invite["code"]}, {"name", "Ноутбук"}});
    auto pending = a_->ok("list_pending_pairings");
    ASSERT_EQ(pending.size(), 1u);
    a_->ok("approve_pairing", {{"id", pending[0]["id"]}});
    ASSERT_EQ(b_->ok("pairing_status")["status"], "approved");
  }
  // The devices go first, while the runtime they were given still runs.
  void TearDown() override {
    a_.reset();
    b_.reset();
    runtime_.stop();
  }

  // The temporary stream closes at the end of its statement, so the bytes are written out before
  // the path is returned.
  fs::path write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return dir_ / name;
  }
  // The dialog's answer has to be queued before the command that opens the dialog. The ids keep
  // the order in which the command lists the files.
  std::vector<std::string> pick(TestDevice& device, const std::vector<fs::path>& paths) {
    device.dialogs().push_open(ScriptedFileDialogs::OpenAnswer::chosen(paths));
    std::vector<std::string> ids;
    for (const auto& file : device.ok("pick_files")) ids.push_back(file["sourceId"].get<std::string>());
    return ids;
  }
  std::set<std::string> entries() {
    std::set<std::string> names;
    for (auto& entry : fs::directory_iterator(dir_)) names.insert(entry.path().filename().string());
    return names;
  }
  // A's file transfer with one file of these bytes, sent and completed; its feed item.
  json::Json sent_by_a(const std::string& name, const std::string& bytes) {
    auto ids = pick(*a_, {write(name, bytes)});
    return a_->ok("send_files", {{"sourceIds", ids}});
  }
};

TEST_F(FileTransferFlow, ThreeFilesUpToTheLimitArriveByteForByteWithTheirProgressInOrder) {
  // 12,305 bytes: three full chunks of 4096 and a last one of 17.
  std::string over_a_chunk(4096 * 3 + 17, '\0');
  // The values wrap at 256 and pass through every byte value, so zero bytes and line ends are
  // covered too; i = 37 gives 259, stored as 3.
  for (std::size_t i = 0; i < over_a_chunk.size(); ++i) over_a_chunk[i] = static_cast<char>(i * 7);
  const auto empty = write("empty.txt", "");
  const auto small = write("small.bin", over_a_chunk);
  // The rest of the 100 MiB limit, sparse on disk.
  const auto big = dir_ / "big.zip";
  std::ofstream(big, std::ios::binary) << "PK";
  // 104,857,600 - 12,305 = 104,845,295 bytes, which with the empty file makes the total exactly
  // 100 MiB.
  fs::resize_file(big, 104'857'600 - over_a_chunk.size());
  auto ids = pick(*a_, {empty, small, big});
  ASSERT_EQ(ids.size(), 3u);

  auto answer = a_->call("send_files", {{"sourceIds", ids}, {"ttlSeconds", 600}}, std::chrono::seconds(30));
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["kind"], "files");
  const auto transfer = model_.file_transfer(answer.value["id"]);
  ASSERT_TRUE(transfer);
  ASSERT_EQ(transfer->files.size(), 3u);
  const fs::path sources[] = {empty, small, big};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(sources[i].filename().string());
    EXPECT_TRUE(transfer->files[i].uploaded);
    EXPECT_EQ(transfer->files[i].received, fs::file_size(sources[i]));
    EXPECT_EQ(transfer->files[i].sha256, sha256_of_file(sources[i]));
  }
  EXPECT_EQ(transfer->files[2].mime_type, "application/zip");

  // Per file, in file order: chunks of at most 4096 bytes, rising to the file's size.
  std::vector<std::string> order;
  // A file seen for the first time starts at 0, so its first event must also lie between 1 and
  // 4096.
  std::map<std::string, std::uint64_t> sent;
  for (const auto& event : a_->shell().events()) {
    if (event.event != "file-progress") continue;
    const std::string id = event.payload["fileId"];
    // An id is added only when it differs from the last one: files whose events were mixed would
    // appear twice and fail the comparison below.
    if (order.empty() || order.back() != id) order.push_back(id);
    const std::uint64_t now = event.payload["sentBytes"];
    ASSERT_GT(now, sent[id]);
    ASSERT_LE(now - sent[id], 4096u);
    sent[id] = now;
  }
  // The empty file has no bytes to report and so no event.
  EXPECT_EQ(order, (std::vector<std::string>{transfer->files[1].id, transfer->files[2].id}));
  EXPECT_EQ(sent[transfer->files[1].id], over_a_chunk.size());
  EXPECT_EQ(sent[transfer->files[2].id], fs::file_size(big));
}

TEST_F(FileTransferFlow, AFailedUploadIsRetriedUnderTheSameCaptureIdAndACompletedSendForgetsIt) {
  const auto path = write("notes.md", std::string(20'000, 'n'));
  auto ids = pick(*a_, {path});
  // The upload breaks off after 5000 of the 20,000 bytes; the fault has to be set before the send
  // starts.
  model_.script_upload(std::nullopt, DeviceModel::UploadFault::drop_after(5000));
  auto failed = a_->call("send_files", {{"sourceIds", ids}});
  EXPECT_FALSE(failed.ok);
  EXPECT_TRUE(failed.value.get<std::string>().starts_with("NETWORK_UNAVAILABLE: ")) << failed.value;

  auto item = a_->ok("send_files", {{"sourceIds", ids}});
  const auto transfer = model_.file_transfer(item["id"]);
  ASSERT_TRUE(transfer);
  // Both sends reached one transfer; had the retry made a new capture id, this transfer would
  // count a single announcement.
  EXPECT_EQ(transfer->announcements, 2u) << "the retry announced the same transfer";
  EXPECT_EQ(model_.announce_count(transfer->capture_id), 2u);
  EXPECT_EQ(transfer->files[0].sha256, sha256_of_file(path));

  // The completed send consumed the selection; a new pick of the same file is a new send.
  EXPECT_EQ(a_->call("send_files", {{"sourceIds", ids}}).value, "FILE_SOURCE_EXPIRED: Select the file again");
  auto again = a_->ok("send_files", {{"sourceIds", pick(*a_, {path})}});
  const auto second = model_.file_transfer(again["id"]);
  ASSERT_TRUE(second);
  EXPECT_NE(second->capture_id, transfer->capture_id);
  EXPECT_EQ(model_.announce_count(second->capture_id), 1u);
}

TEST_F(FileTransferFlow, TheOtherDeviceSavesTheFileUnderTheSuggestedName) {
  const std::string content = "отчёт за квартал\n" + std::string(50'000, 'x');
  auto item = sent_by_a("отчёт.pdf", content);
  const auto target = dir_ / "saved.pdf";
  // The chosen name differs from the suggested one, so the checks below tell them apart: the
  // content goes to the chosen path, and the suggestion is A's own file name.
  b_->dialogs().push_save(ScriptedFileDialogs::SaveAnswer::chosen(target));
  auto answer = b_->call("download_file", {{"transferId", item["id"]}, {"fileId", item["files"][0]["id"]}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value, nullptr);
  EXPECT_EQ(file_bytes(target), content);
  EXPECT_EQ(b_->dialogs().calls().back().suggested_name, "отчёт.pdf");
}

TEST_F(FileTransferFlow, AFailedOrCancelledDownloadLeavesNoFileAndTheUsersFileUntouched) {
  auto item = sent_by_a("data.json", std::string(100'000, '{'));
  const std::string transfer_id = item["id"], file_id = item["files"][0]["id"];
  const auto existing = write("keep.json", "the user's own file");
  // Taken after the upload and with the user's file in place, so a partial or temporary file left
  // in the folder shows as an extra name.
  const auto before = entries();

  struct Case {
    std::string label;
    std::optional<DeviceModel::DownloadScript> script;
    ScriptedFileDialogs::SaveAnswer save;
    bool ok;
    std::string error_prefix;
  };
  DeviceModel::DownloadScript cut;
  cut.cut_after = 30'000;
  // The first case breaks off after 30,000 of 100,000 bytes while aimed at the user's file, the
  // second names a folder that must not be created, and a cancelled dialog counts as a success.
  const Case cases[] = {
      {"cut mid-body", cut, ScriptedFileDialogs::SaveAnswer::chosen(existing), false, "NETWORK_UNAVAILABLE: "},
      {"the folder is missing", std::nullopt, ScriptedFileDialogs::SaveAnswer::chosen(dir_ / "no" / "x.json"), false,
       "FILE_WRITE: "},
      {"cancelled", std::nullopt, ScriptedFileDialogs::SaveAnswer::cancel(), true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.script) model_.script_download(file_id, *c.script);
    b_->dialogs().push_save(c.save);
    auto answer = b_->call("download_file", {{"transferId", transfer_id}, {"fileId", file_id}});
    EXPECT_EQ(answer.ok, c.ok) << answer.value;
    if (!c.ok) {
      EXPECT_TRUE(answer.value.get<std::string>().starts_with(c.error_prefix)) << answer.value;
    }
    // The list of names cannot show that a file was replaced, so its bytes are compared as well.
    EXPECT_EQ(file_bytes(existing), "the user's own file");
    EXPECT_EQ(entries(), before);
  }
}

}  // namespace
}  // namespace lindevar::testing
