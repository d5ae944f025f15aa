#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"
#include "support/device_service/device_service.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace lindevar::testing {

// The device service's state behind its /v1/ routes: groups, their devices, pairing requests,
// invites, the feed and file transfers (uploads are hashed and written to the service's
// scratch_directory() as they arrive). Several clients (each with its own secret) can share one
// model, so two devices in one test process pair and see each other through it.
//
// Thread-safe: routes run on the service's thread, the inspection calls on any thread. Time is the
// service's server_now(), so DeviceService::set_clock_offset moves the model's clock too. The
// service must outlive every use of the model; the model may go first (its routes then answer
// 404 "No such route").
class DeviceModel {
 public:
  enum class PairingStatus { pending, approved, rejected, expired };

  struct Device {
    std::string id;
    std::string group_id;
    std::string name;
    std::string platform;
    bool revoked = false;
    util::UtcTime created_at;
  };

  struct PairingRequest {
    std::string id;
    std::string group_id;
    PairingStatus status = PairingStatus::pending;  // "expired" once past expires_at while pending
    std::string verification_code;
    std::string name;
    std::string platform;
    util::UtcTime created_at;
    util::UtcTime expires_at;
    std::optional<std::string> device_id;  // once approved
  };

  struct FeedItem {
    enum class Kind { text, files };
    struct File {
      std::string id;
      std::string name;
      std::uint64_t size = 0;
      std::string mime_type;
      friend bool operator==(const File&, const File&) = default;
    };

    std::string id;  // for files: the transfer's id too, which downloads address
    std::string group_id;
    std::string sender_id;
    std::string sender_name;  // as it was when the item was added
    std::string text;
    util::UtcTime created_at;
    util::UtcTime expires_at;
    // "manual" or "clipboard" for a text a device sent; none for one put in by add_text_item.
    std::optional<std::string> source;
    Kind kind = Kind::text;
    std::vector<File> files;  // kind files: in the order they were announced

    // The item as GET /v1/feed lists it ("source" only when there is one; "files" in place of
    // "text" for files).
    json::Json to_json() const;
  };

  enum class FileTransferStatus { pending, completed, expired };

  // A file of a file transfer as the service holds it.
  struct StoredFile {
    std::string id;
    std::string transfer_id;
    std::string name;
    std::string mime_type;
    std::uint64_t size = 0;  // as announced
    bool uploaded = false;
    std::uint64_t received = 0;  // bytes of the stored upload
    std::string sha256;          // their digest in lower-case hex; empty until uploaded
  };

  struct FileTransfer {
    std::string id;  // the feed item's id too, once completed
    std::string group_id;
    std::string sender_id;
    std::string capture_id;  // lower case
    FileTransferStatus status = FileTransferStatus::pending;
    std::int64_t ttl_seconds = 0;
    std::size_t announcements = 0;  // announce calls answered with this transfer, the first included
    std::vector<StoredFile> files;  // in the order announced
  };

  // What the next upload of a file meets (see script_upload).
  struct UploadFault {
    enum class Kind {
      drop,    // the connection closes, unanswered, once `after_bytes` of the body were read
      stall,   // reading stops for `stall_for` once `after_bytes` were read, then goes on
      answer,  // `reply` is sent before the body is read; the connection then closes
    };
    Kind kind = Kind::drop;
    std::uint64_t after_bytes = 0;
    std::chrono::milliseconds stall_for{0};
    Reply reply;

    static UploadFault drop_after(std::uint64_t bytes) { return {Kind::drop, bytes, {}, {}}; }
    static UploadFault stall_after(std::uint64_t bytes, std::chrono::milliseconds duration) {
      return {Kind::stall, bytes, duration, {}};
    }
    static UploadFault answer(int status, std::string_view code, std::string_view message = "Scripted failure") {
      return {Kind::answer, 0, {}, error_reply(status, code, message)};
    }
  };

  // How the next download of a file is answered (see script_download).
  struct DownloadScript {
    std::optional<std::string> content_disposition;  // replaces the value, sent byte for byte
    bool no_content_disposition = false;             // leaves the header out altogether
    Headers extra_headers;                           // after the usual ones, as given
    std::optional<std::uint64_t> cut_after;          // the connection ends once this many body bytes are out
    std::optional<std::uint64_t> stall_after;        // sending holds `stall_for` once this many are out
    std::chrono::milliseconds stall_for{0};
  };

  // A file for add_files_item.
  struct NewFile {
    std::string name;
    std::string content;
    std::string mime_type = "application/octet-stream";
  };

  // Gets every event addressed to a device, on the thread that caused it, never under the
  // model's lock (so it may call back into the model). Whether a sink is set or not, the service
  // also puts each event on the device's live connections as a text frame of its compact JSON.
  using EventSink = std::function<void(const std::string& device_id, const json::Json& event)>;

  static constexpr std::size_t max_group_devices = 10;
  static constexpr std::size_t max_name_length = 64;          // code points, after trimming
  static constexpr std::size_t max_text_bytes = 1024 * 1024;  // UTF-8
  static constexpr std::int64_t max_text_ttl_seconds = 24 * 60 * 60;
  static constexpr std::size_t transfers_per_minute = 60;  // per device
  static constexpr std::size_t max_transfer_files = 10;
  static constexpr std::uint64_t max_transfer_bytes = 100u * 1024 * 1024;  // all files of a transfer together
  // Repeats a script until cleared.
  static constexpr std::size_t always = static_cast<std::size_t>(-1);

  // Installs the routes on `service` (as attach()), and makes the service accept live upgrades
  // whose bearer is the secret of a trusted device.
  explicit DeviceModel(DeviceService& service);
  ~DeviceModel();
  DeviceModel(const DeviceModel&) = delete;
  DeviceModel& operator=(const DeviceModel&) = delete;

  // Installs the routes and the live authorizer again, replacing whatever was registered meanwhile.
  void attach();

  void set_event_sink(EventSink sink);
  // Every event addressed to the device so far, oldest first.
  std::vector<json::Json> events_for(const std::string& device_id) const;

  std::optional<std::string> group_of(const std::string& device_id) const;
  std::optional<Device> device(const std::string& device_id) const;
  std::optional<PairingRequest> pairing_request(const std::string& id) const;
  std::size_t trusted_device_count(const std::string& group_id) const;

  // Moves a pending request's expiry to now, so its next reading finds it expired. False for an
  // unknown id.
  bool expire_pairing(const std::string& id);
  void set_pairing_ttl(util::Duration ttl);  // default 10 min
  void set_invite_ttl(util::Duration ttl);   // default 15 min
  void set_page_size(std::size_t size);      // default 50; 0 is taken as 1

  // Puts a text item in the group's feed from one of its devices; fails for an unknown group or a
  // sender outside it.
  Result<FeedItem> add_text_item(const std::string& group_id, const std::string& sender_device_id, std::string text,
                                 util::Duration ttl);

  // The group's unexpired items, newest first, as the feed lists them. Only reads: expired ones are
  // left for the next feed reading to drop. Empty for an unknown group.
  std::vector<FeedItem> feed_items(const std::string& group_id) const;

  // Puts a completed files item in the group's feed from one of its devices, each file stored with
  // the given content, so it can be downloaded at once. Fails as add_text_item does, or when the
  // files cannot be stored.
  Result<FeedItem> add_files_item(const std::string& group_id, const std::string& sender_device_id,
                                  std::vector<NewFile> files, util::Duration ttl);

  // ---- file transfers ----
  std::optional<FileTransfer> file_transfer(const std::string& transfer_id) const;
  // The transfer a device announced with that captureId (any letter case).
  std::optional<FileTransfer> file_transfer_for_capture(const std::string& device_id,
                                                        const std::string& capture_id) const;
  // Announce calls with that captureId (any letter case) from any device, retries included.
  std::size_t announce_count(const std::string& capture_id) const;
  std::optional<StoredFile> stored_file(const std::string& file_id) const;
  // The stored upload's bytes, read back from disk; fails when the file is unknown, not uploaded or
  // larger than `limit`.
  Result<std::string> stored_bytes(const std::string& file_id, std::size_t limit = 16u * 1024 * 1024) const;

  // The next `times` uploads of the file (of any file when none is named) meet the fault, in the
  // order scripted. An upload counts when it would otherwise read a body: a trusted device's PUT
  // to its own pending transfer, of a file not yet uploaded, with the announced Content-Length.
  void script_upload(std::optional<std::string> file_id, UploadFault fault, std::size_t times = 1);
  // The next `times` downloads of the file that would succeed are answered so, in the order scripted.
  void script_download(const std::string& file_id, DownloadScript script, std::size_t times = 1);
  void clear_file_scripts();

  // While set, POST /v1/transfers/text and POST /v1/transfers/files answer every call with this
  // status and an "UNAVAILABLE" error, before looking at it; nothing is created. nullopt answers
  // normally again.
  void refuse_transfers(std::optional<int> status);

  // Forgets every group, device, request, invite, feed item, cursor, sent-text record, file
  // transfer (stored files included), file script and recorded event. Settings (refuse_transfers
  // included) and the event sink stay.
  void clear();

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

std::string_view to_string(DeviceModel::PairingStatus status);
std::string_view to_string(DeviceModel::FileTransferStatus status);

}  // namespace lindevar::testing
