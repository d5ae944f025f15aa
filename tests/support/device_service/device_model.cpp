/*
 * Plays the server side of a device-pairing and feed-sharing HTTP API in memory, so tests can run
 * clients against it. A plain route takes the service's time, locks the one mutex in Core, runs a
 * handler that changes state and notes events in an Outbox, then unlocks and delivers those events
 * to live connections and the test's sink. Uploads differ: take_upload hands back an UploadSink
 * that writes to disk without the lock and takes it again in finish() to register the file.
 * Callers are known by bearer token, the secret they brought when creating a group or asking to
 * join. Callbacks hold Core weakly, so routes answer 404 once the model is gone.
 */
#include "support/device_service/device_model.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <mutex>
#include <random>
#include <tuple>
#include <utility>

#include <openssl/evp.h>

#include "platform/random_uuid.hpp"
#include "util/ascii.hpp"
#include "util/percent.hpp"
#include "util/unicode.hpp"
#include "util/uuid.hpp"

namespace lindevar::testing {

namespace {

using Json = json::Json;
using Status = DeviceModel::PairingStatus;

// Inclusive: a device last seen exactly 60 seconds ago still counts as online.
constexpr std::int64_t online_window_seconds = 60;
// Shared by two limits: pairing requests per group and text transfers per device.
constexpr std::int64_t rate_window_seconds = 60;
// Pairing requests one group accepts within the window; text transfers have their own limit,
// transfers_per_minute.
constexpr std::size_t rate_limit = 5;
// Letters and digits that cannot be mistaken for one another when read aloud or typed: no 0/O,
// no 1/I/L.
constexpr std::string_view invite_alphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
// With 31 characters to choose from, 8 places give about 850 billion codes; create_invite still
// redraws a code that is already in use.
constexpr std::size_t invite_length = 8;
constexpr util::UtcTime last_rfc3339_second{253402300799, 0};  // 9999-12-31T23:59:59Z

// Adds without failing. When util::add has no sum to give, a negative duration yields the default
// UtcTime and any other the last second RFC 3339 can write, so a huge TTL ends up at
// 9999-12-31T23:59:59Z, which date() can still format.
util::UtcTime plus(util::UtcTime t, util::Duration d) {
  if (auto sum = util::add(t, d)) return *sum;
  return d.seconds < 0 ? util::UtcTime{} : last_rfc3339_second;
}

// Whole seconds from `earlier` to `later`, rounded up; 0 when `later` is not after it.
std::int64_t seconds_until(util::UtcTime later, util::UtcTime earlier) {
  auto d = util::difference(later, earlier);
  if (!d || d->seconds < 0) return 0;
  // A wait of 12 seconds and 1 nanosecond becomes 13, so a client that waits the answered time
  // does not come back too early.
  return d->seconds + (d->nanos > 0 ? 1 : 0);
}

// value() throws when the time cannot be formatted, so times that reach an answer must lie within
// the RFC 3339 range; plus() keeps its overflow results there.
std::string date(util::UtcTime t) { return util::format_rfc3339(t).value(); }

std::size_t code_points(std::string_view text) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx). The two bytes C3 A9 of one
  // accented letter count as 1, since A9 & C0 is 80. Meaningful for valid UTF-8 only.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

Reply unauthorized() { return error_reply(401, "UNAUTHORIZED", "Device is not authorized"); }
Reply validation_error(std::string_view why) { return error_reply(400, "VALIDATION_ERROR", why); }
Reply invalid_request(std::string_view why) { return error_reply(400, "INVALID_REQUEST", why); }
Reply not_found(std::string_view what) { return error_reply(404, "NOT_FOUND", what); }
// Dated with the same instant as the answer's content, as one request sees one time.
Reply ok(const Json& data, util::UtcTime now, int status = 200) {
  return Reply{.status = status, .body = ok_envelope(data, now)};
}

// The body as a JSON object, or the refusal to send.
std::expected<Json, Reply> object_body(const std::string& body) {
  auto value = json::parse_document(body);
  if (!value) return std::unexpected(invalid_request("Body is not valid JSON: " + value.error()));
  if (!value->is_object()) return std::unexpected(invalid_request("Body must be a JSON object"));
  return std::move(*value);
}

// The named string members of an object, or the refusal to send.
std::expected<std::map<std::string, std::string>, Reply> string_fields(Json& value,
                                                                       std::initializer_list<const char*> names) {
  std::map<std::string, std::string> out;
  for (const char* name : names) {
    auto member = value.find(name);
    if (member == value.end() || !member->is_string())
      return std::unexpected(invalid_request(std::string("Field '") + name + "' must be a string"));
    // Moved rather than copied, so the listed members of `value` are left hollow while the others
    // stay readable; send_text relies on that to read ttlSeconds from the same object afterwards.
    out[name] = std::move(member->get_ref<std::string&>());
  }
  return out;
}

std::expected<std::map<std::string, std::string>, Reply> string_fields(const std::string& body,
                                                                       std::initializer_list<const char*> names) {
  auto value = object_body(body);
  if (!value) return std::unexpected(std::move(value.error()));
  // The parsed object ends with this call, so this overload suits routes that need nothing but
  // strings from the body.
  return string_fields(*value, names);
}

// A device name as stored, or the refusal.
std::expected<std::string, Reply> device_name(std::string_view raw) {
  // Trimmed before it is measured, so surrounding white space neither counts towards the limit nor
  // saves a blank name. The limit is in code points, so multi-byte letters count once.
  auto name = util::trim_white_space(raw);
  if (name.empty()) return std::unexpected(invalid_request("Name must not be empty"));
  if (code_points(name) > DeviceModel::max_name_length)
    return std::unexpected(invalid_request("Name must be at most 64 characters"));
  return std::string(name);
}

// SHA-256 over bytes fed in parts.
class Sha256 {
 public:
  // A failed allocation or start leaves ok_ false, which turns update() into a no-op and makes
  // hex() return an empty string. Callers can therefore feed everything and check once at the end.
  Sha256() : ctx_(EVP_MD_CTX_new()) { ok_ = ctx_ && EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) == 1; }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  // ctx_ is an owned raw pointer; a copy would free it twice.
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  bool ok() const { return ok_; }
  void update(std::string_view bytes) {
    // Once an update fails, ok_ stays false and later parts are skipped, so no digest is ever
    // given for bytes with a gap in them.
    if (ok_) ok_ = EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) == 1;
  }
  // Lower-case hex; empty when hashing failed. Ends the hashing.
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_, digest, &length) != 1) return {};
    // The context cannot be fed or finished again after the final step, so from here ok() is false
    // and a second hex() returns empty.
    ok_ = false;
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
      // High half first, so the byte A7 becomes "a7".
      out.push_back("0123456789abcdef"[digest[i] >> 4]);
      out.push_back("0123456789abcdef"[digest[i] & 0xF]);
    }
    return out;
  }

 private:
  EVP_MD_CTX* ctx_;
  bool ok_ = false;
};

std::string sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.hex();
}

// Accepts digits and nothing else, over the whole text. "12" gives 12, while "", "+12", " 12",
// "12a" and numbers above 2^64 - 1 give nullopt.
std::optional<std::uint64_t> whole_number(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// RFC 6266 with the RFC 8187 form of the name, which carries any UTF-8.
std::string attachment_disposition(std::string_view name) {
  return "attachment; filename*=UTF-8''" + util::percent_encode(name);
}

}  // namespace

std::string_view to_string(DeviceModel::FileTransferStatus status) {
  switch (status) {
    case DeviceModel::FileTransferStatus::pending:
      return "pending";
    case DeviceModel::FileTransferStatus::completed:
      return "completed";
    case DeviceModel::FileTransferStatus::expired:
      return "expired";
  }
  // Reached only by a value that matches none of the cases. There is no default label, so the
  // compiler can warn about an enumerator left out of the switch.
  return "unknown";
}

std::string_view to_string(DeviceModel::PairingStatus status) {
  switch (status) {
    case Status::pending:
      return "pending";
    case Status::approved:
      return "approved";
    case Status::rejected:
      return "rejected";
    case Status::expired:
      return "expired";
  }
  return "unknown";
}

// Writes the item as the API shows it: a files item has a "files" list and no "text", a text item
// the reverse.
Json DeviceModel::FeedItem::to_json() const {
  Json item{{"id", id},
            {"kind", kind == Kind::files ? "files" : "text"},
            {"senderId", sender_id},
            {"senderName", sender_name},
            {"createdAt", date(created_at)},
            {"expiresAt", date(expires_at)}};
  if (kind == Kind::files) {
    Json list = Json::array();
    for (const auto& f : files)
      list.push_back(Json{{"id", f.id}, {"name", f.name}, {"size", f.size}, {"mimeType", f.mime_type}});
    item["files"] = std::move(list);
  } else {
    item["text"] = text;
  }
  // send_text sets a source; items from add_text_item and file transfers have none, and the key is
  // then left out rather than sent as null.
  if (source) item["source"] = *source;
  return item;
}

// The whole state, held by a shared_ptr so a running request can keep it alive while callbacks
// hold it weakly. Records refer to one another by id. Devices and groups are not erased singly,
// and a revoked device is merely marked, which is what lets the handlers use at() on ids they find
// in other records. Only clear() drops them, together with everything that names them.
struct DeviceModel::Core {
  struct DeviceState {
    Device info;
    std::string secret;
    util::UtcTime last_seen;
    std::optional<std::string> bootstrap_request_id;  // set when it created its group
    // The data answered when the group was created, kept whole so a retry gets the same answer
    // even if the device has been renamed since.
    Json bootstrap_answer;
    std::deque<util::UtcTime> recent_transfers;  // creation times within the rate window
  };

  struct RequestState {
    PairingRequest info;
    std::string secret;
    // The client's own requestId. It tells a retry, which gets its request back, from a new
    // attempt with a secret already in use.
    std::string client_request_id;
    std::uint64_t order = 0;
  };

  struct ItemState {
    FeedItem item;
    // Breaks ties between items created at the same instant, so the feed has one definite order
    // and pages neither repeat nor skip an item.
    std::uint64_t order = 0;
  };

  struct Invite {
    std::string code;
    util::UtcTime expires_at;
  };

  struct Group {
    std::vector<std::string> device_ids;   // join order, revoked ones included
    std::vector<std::string> request_ids;  // creation order
    std::optional<Invite> invite;
    std::deque<util::UtcTime> recent_requests;  // creation times within the rate window
    std::vector<ItemState> feed;
  };

  // Where the next page starts: items strictly older than this one.
  struct Cursor {
    // Ties the token to one group; feed() refuses it for a caller from another.
    std::string group_id;
    util::UtcTime created_at;
    std::uint64_t order = 0;
  };

  // Events are recorded under the lock and handed to the sink after it is released.
  using Outbox = std::vector<std::pair<std::string, Json>>;

  // Not owned. It is set once in the constructor, so it is read without the lock, unlike the
  // members below.
  DeviceService* service;
  mutable std::mutex mutex;
  EventSink sink;
  util::Duration pairing_ttl = util::Duration::from_seconds(10 * 60);
  util::Duration invite_ttl = util::Duration::from_seconds(15 * 60);
  std::size_t page_size = 50;

  std::map<std::string, Group> groups;
  std::map<std::string, DeviceState> devices;
  std::map<std::string, RequestState> requests;
  // Entries stay when a device is revoked, so its secret cannot start a new group or a new pairing
  // request; lookups that find a revoked device answer as unauthorized.
  std::map<std::string, std::string> device_by_secret;
  // An approved request stays here, so the secret of a device that joined by pairing is in both
  // this map and device_by_secret.
  std::map<std::string, std::string> request_by_secret;
  std::map<std::string, std::string> group_by_invite;
  // A token stays valid until clear(), so the same page can be asked for again.
  std::map<std::string, Cursor> cursors;
  // Per device, every event emitted to it since the last clear(), whether or not a live connection
  // or sink was there to receive it.
  std::map<std::string, std::vector<Json>> events;
  // What each (device, lower-case captureId) created, so a retried send gets the same item back.
  std::map<std::pair<std::string, std::string>, FeedItem> transfers;
  std::optional<int> refused_transfer_status;
  // One counter for pairing requests and feed items alike. It only grows, and clear() leaves it as
  // it is, so gaps in either sequence are normal.
  std::uint64_t next_order = 0;
  std::mt19937_64 rng{std::random_device{}()};

  struct FileState {
    StoredFile info;
    std::filesystem::path stored;  // the upload, once uploaded
    std::uint64_t attempts = 0;    // uploads begun, so each writes a file of its own
  };

  // Moves one way: announced with its files, each uploaded, then completed. Until completion it
  // has no feed item and cannot be downloaded.
  struct FileTransferState {
    std::string id;
    std::string group_id;
    std::string sender_id;
    std::string capture_id;
    // Counted from completion, not from the announcement.
    std::int64_t ttl_seconds = 0;
    std::vector<FileState> files;
    bool completed = false;
    util::UtcTime expires_at;  // once completed
    std::size_t announcements = 0;
  };

  // A behaviour queued by a test for coming uploads or downloads. `remaining` is how many more
  // times it applies, or DeviceModel::always for no limit; take() does the counting.
  template <class Script>
  struct Scripted {
    std::optional<std::string> file_id;  // none: any file
    Script script;
    std::size_t remaining = 1;
  };

  std::map<std::string, FileTransferState> file_transfers;
  // By (device, lower-case captureId), so a retried announce gets the same transfer back.
  std::map<std::pair<std::string, std::string>, std::string> file_transfer_by_capture;
  // From file id to transfer id, for the accessors that are given a file id alone.
  std::map<std::string, std::string> transfer_of_file;
  std::deque<Scripted<UploadFault>> upload_scripts;
  std::deque<Scripted<DownloadScript>> download_scripts;

  explicit Core(DeviceService& s) : service(&s) {}
  // Takes the stored uploads off the disk. It needs no lock, since it runs when the last owner
  // lets go.
  ~Core() { forget_file_transfers(); }

  // Writes an upload to its own file, hashing it on the way, and hands it to the model when whole.
  // Destroyed before that, it removes the file.
  class UploadSink final : public BodySink {
   public:
    // The parameter `path` has been moved from by the time the stream opens, so out_ is built from
    // the member path_, which must stay declared before it. Core is held weakly, so an unfinished
    // upload does not keep the model alive.
    UploadSink(std::weak_ptr<Core> core, std::string transfer_id, std::string file_id, std::filesystem::path path)
        : core_(std::move(core)),
          transfer_id_(std::move(transfer_id)),
          file_id_(std::move(file_id)),
          path_(std::move(path)),
          out_(path_, std::ios::binary | std::ios::trunc) {}
    ~UploadSink() override {
      // Once kept_ is set the file belongs to the model, which removes it in
      // forget_file_transfers(). Otherwise it is closed first, as some platforms refuse to remove
      // an open file, and errors are dropped because a destructor has nobody to tell.
      if (kept_) return;
      out_.close();
      std::error_code ec;
      std::filesystem::remove(path_, ec);
    }

    // To be asked right after construction: opening the file or starting the hash may have failed,
    // and the constructor does not report it.
    bool ready() const { return out_.is_open() && hash_.ok(); }

    // Runs without the lock, since it touches nothing but this sink's own members. nullopt means
    // the part was taken.
    std::optional<Reply> write(std::string_view part) override {
      out_.write(part.data(), static_cast<std::streamsize>(part.size()));
      hash_.update(part);
      received_ += part.size();
      if (!out_ || !hash_.ok()) return error_reply(500, "STORAGE_FAILED", "The upload could not be stored");
      return std::nullopt;
    }

    Reply finish() override {
      // Closing flushes what is still buffered, so a disk that filled up shows as a failure in the
      // check below and not as a file that is silently short.
      out_.close();
      auto digest = hash_.hex();
      if (out_.fail() || digest.empty()) return error_reply(500, "STORAGE_FAILED", "The upload could not be stored");
      auto core = core_.lock();
      if (!core) return error_reply(404, "NOT_FOUND", "No such route");
      auto now = core->service->server_now();
      std::lock_guard lock(core->mutex);
      // kept_ goes by reference and store_upload sets it only when the model takes the file over.
      // After any refusal it is still false, and the destructor deletes the upload.
      return core->store_upload(transfer_id_, file_id_, path_, received_, digest, now, kept_);
    }

   private:
    std::weak_ptr<Core> core_;
    std::string transfer_id_;
    std::string file_id_;
    std::filesystem::path path_;
    std::ofstream out_;
    Sha256 hash_;
    std::uint64_t received_ = 0;
    bool kept_ = false;
  };

  // ---- helpers; all run under the lock ----

  std::string new_id() {
    if (auto id = platform::new_uuid_v4()) return *id;
    // The system generator failed: still a v4-shaped id, from the local one.
    std::string hex;
    for (int i = 0; i < 32; ++i) hex.push_back("0123456789abcdef"[rng() % 16]);
    // Index 12 opens the third group of the id and carries the version, 4; index 16 opens the
    // fourth and carries the variant, which allows 8, 9, a or b.
    hex[12] = '4';
    hex[16] = "89ab"[rng() % 4];
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
  }

  std::string random_text(std::string_view alphabet, std::size_t length) {
    // Both bounds are inclusive, hence the minus one. The alphabet must not be empty, or the upper
    // bound would wrap round.
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string out;
    for (std::size_t i = 0; i < length; ++i) out.push_back(alphabet[pick(rng)]);
    return out;
  }

  // Hands what a call emitted to the service's live connections and to the sink. Never under the lock.
  void deliver(const Outbox& out, const EventSink& to_sink) {
    // A sink that calls back into the model would lock the same non-recursive mutex again, which
    // is why this runs unlocked and on a copy of the sink. Events go out in the order they were
    // emitted.
    for (const auto& [device_id, event] : out) {
      service->send_frame(device_id, LiveFrame::text(json::write_compact(event)));
      if (to_sink) to_sink(device_id, event);
    }
  }

  void emit(Outbox& out, const std::string& device_id, std::string_view type) {
    Json event{{"type", std::string(type)}};
    // The recorded copy is made first, because the next line moves the event into the outbox.
    events[device_id].push_back(event);
    out.emplace_back(device_id, std::move(event));
  }

  // Devices that are not revoked, in join order. Its size is also what the group limit is checked
  // against, so revoking a device frees a place.
  std::vector<std::string> trusted_ids(const Group& group) const {
    std::vector<std::string> out;
    for (const auto& id : group.device_ids)
      if (!devices.at(id).info.revoked) out.push_back(id);
    return out;
  }

  // Goes to the devices trusted at this moment, so it matters whether a handler calls it before or
  // after adding or revoking one. An unknown group is ignored.
  void emit_to_group(Outbox& out, const std::string& group_id, std::string_view type) {
    auto group = groups.find(group_id);
    if (group == groups.end()) return;
    for (const auto& id : trusted_ids(group->second)) emit(out, id, type);
  }

  // A pending request past its expiry becomes expired when it is read, and says so.
  void refresh(RequestState& request, util::UtcTime now, Outbox& out) {
    // The expiry instant itself is too late: a request made at 12:00:00 with 600 seconds to live
    // is expired at 12:10:00. The event is sent once, as the status is then no longer pending. No
    // timer runs, so a request nobody reads sends nothing.
    if (request.info.status == Status::pending && now >= request.info.expires_at) {
      request.info.status = Status::expired;
      emit_to_group(out, request.info.group_id, "pairing.changed");
    }
  }

  // Finds the device behind the bearer token, or nullptr when the token is missing, unknown or
  // belongs to a revoked device. It also marks the device as seen, so a request that is refused
  // later in its handler still counts as contact.
  DeviceState* trusted_caller(const Request& request, util::UtcTime now) {
    if (!request.bearer_token) return nullptr;
    auto found = device_by_secret.find(*request.bearer_token);
    if (found == device_by_secret.end()) return nullptr;
    auto& device = devices.at(found->second);
    if (device.info.revoked) return nullptr;
    device.last_seen = now;
    return &device;
  }

  Json device_brief(const Device& d) const { return Json{{"id", d.id}, {"name", d.name}, {"platform", d.platform}}; }

  Json device_entry(const DeviceState& d, const std::string& caller_id, util::UtcTime now) const {
    auto since = util::difference(now, d.last_seen);
    bool online = since && *since <= util::Duration::from_seconds(online_window_seconds);
    return Json{{"id", d.info.id},
                {"name", d.info.name},
                {"platform", d.info.platform},
                {"online", online},
                {"isCurrent", d.info.id == caller_id},
                {"createdAt", date(d.info.created_at)}};
  }

  Json self_view(const RequestState& r) const {
    Json view{{"id", r.info.id},
              {"status", std::string(to_string(r.info.status))},
              {"verificationCode", r.info.verification_code},
              {"expiresAt", date(r.info.expires_at)}};
    // Only an approved request shows the group and device. The device is looked up afresh, so a
    // later rename shows here, unlike in the stored bootstrap_answer.
    if (r.info.status == Status::approved && r.info.device_id) {
      const auto& device = devices.at(*r.info.device_id).info;
      view["bootstrap"] = Json{{"groupId", r.info.group_id}, {"device", device_brief(device)}};
    }
    return view;
  }

  // Creates a trusted device and indexes its secret. Callers must have checked the group limit and
  // that the secret is unused, since an existing index entry would be overwritten.
  DeviceState& add_device(const std::string& group_id, std::string name, std::string platform, std::string secret,
                          util::UtcTime now) {
    DeviceState state;
    state.info = Device{new_id(), group_id, std::move(name), std::move(platform), false, now};
    state.secret = secret;
    state.last_seen = now;
    // Copied out because the last line moves `state`, id included. The reference returned there
    // stays valid while other devices are added, as std::map does not move its elements.
    auto id = state.info.id;
    groups[group_id].device_ids.push_back(id);
    device_by_secret[secret] = id;
    return devices[id] = std::move(state);
  }

  void remove_request(const std::string& id, Outbox& out) {
    auto found = requests.find(id);
    if (found == requests.end()) return;
    auto& group = groups[found->second.info.group_id];
    std::erase(group.request_ids, id);
    // This and the group id are read before the erase, which ends the record they come from.
    bool was_pending = found->second.info.status == Status::pending;
    auto group_id = found->second.info.group_id;
    // `id` may refer into this very map, as it does when create_group calls, so it must not be
    // used from here on. The request is therefore erased through its iterator.
    request_by_secret.erase(found->second.secret);
    requests.erase(found);
    // A request already decided or expired was not in the members' pending list, so its removal
    // changes nothing for them.
    if (was_pending) emit_to_group(out, group_id, "pairing.changed");
  }

  // The group a code leads to, or nullopt. An expired invite is not removed here; its code stays
  // reserved until the group's invite is replaced or deleted.
  std::optional<std::string> active_invite_group(const std::string& code, util::UtcTime now) const {
    auto found = group_by_invite.find(code);
    if (found == group_by_invite.end()) return std::nullopt;
    const auto& invite = groups.at(found->second).invite;
    if (!invite || invite->code != code || now >= invite->expires_at) return std::nullopt;
    return found->second;
  }

  void drop_invite(Group& group) {
    // Erased from the index first, while the invite still holds its code.
    if (group.invite) group_by_invite.erase(group.invite->code);
    group.invite.reset();
  }

  // The request with that id in the caller's group (refreshed), or nullptr.
  RequestState* request_in_group(const std::string& id, const std::string& group_id, util::UtcTime now, Outbox& out) {
    auto found = requests.find(id);
    // A request of another group looks the same as an unknown one. The refresh may expire the
    // request, so a caller can get it with a status other than pending.
    if (found == requests.end() || found->second.info.group_id != group_id) return nullptr;
    refresh(found->second, now, out);
    return &found->second;
  }

  // ---- routes ----

  Reply create_group(const Request& request, util::UtcTime now, Outbox& out) {
    if (!request.bearer_token) return unauthorized();
    const std::string& secret = *request.bearer_token;
    auto fields = string_fields(request.body, {"name", "platform", "requestId"});
    if (!fields) return fields.error();
    auto& f = *fields;

    // A secret that already owns a device is a retry if it brings the requestId that created the
    // group, and gets the first answer again. A device that joined by pairing has no
    // bootstrap_request_id, so it gets 409 whatever it sends.
    if (auto owner = device_by_secret.find(secret); owner != device_by_secret.end()) {
      const auto& device = devices.at(owner->second);
      if (device.info.revoked) return unauthorized();
      if (device.bootstrap_request_id == f["requestId"]) return ok(device.bootstrap_answer, now, 201);
      return error_reply(409, "SECRET_IN_USE", "This secret already belongs to a device");
    }
    // Checked before an earlier pairing request is removed, so a bad name leaves that request
    // standing. An approved request does not get this far, as its secret was found among the
    // devices above.
    auto name = device_name(f["name"]);
    if (!name) return name.error();

    // The same attempt may have asked to join a group first; creating one ends that request.
    if (auto pairing = request_by_secret.find(secret); pairing != request_by_secret.end())
      remove_request(pairing->second, out);

    auto group_id = new_id();
    groups[group_id];
    auto& device = add_device(group_id, std::move(*name), f["platform"], secret, now);
    device.bootstrap_request_id = f["requestId"];
    device.bootstrap_answer = Json{{"groupId", group_id}, {"device", device_brief(device.info)}};
    return ok(device.bootstrap_answer, now, 201);
  }

  Reply create_pairing_request(const Request& request, util::UtcTime now, Outbox& out) {
    if (!request.bearer_token) return unauthorized();
    const std::string& secret = *request.bearer_token;
    auto fields = string_fields(request.body, {"code", "name", "platform", "requestId"});
    if (!fields) return fields.error();
    auto& f = *fields;

    // Looked up before device_by_secret, because an approved request's secret is in both maps and
    // a retry should see the request. It also comes before the invite check, so a retry still
    // works after the invite has expired.
    if (auto earlier = request_by_secret.find(secret); earlier != request_by_secret.end()) {
      auto& existing = requests.at(earlier->second);
      if (existing.client_request_id != f["requestId"])
        return error_reply(409, "SECRET_IN_USE", "This secret already belongs to a pairing request");
      if (existing.info.device_id && devices.at(*existing.info.device_id).info.revoked) return unauthorized();
      refresh(existing, now, out);
      return ok(self_view(existing), now, 201);
    }
    if (device_by_secret.contains(secret))
      return error_reply(409, "SECRET_IN_USE", "This secret already belongs to a device");
    auto name = device_name(f["name"]);
    if (!name) return name.error();

    auto group_id = active_invite_group(f["code"], now);
    if (!group_id) return error_reply(400, "INVALID_INVITE", "Invite code is invalid or expired");
    auto& group = groups.at(*group_id);
    // Checked here to refuse early and again in decide(), as several pending requests may compete
    // for the last place.
    if (trusted_ids(group).size() >= max_group_devices)
      return error_reply(409, "GROUP_DEVICE_LIMIT", "The group already has the most devices it may have");
    // A sliding window. With requests accepted at 0, 10, 20, 30 and 40 seconds, one at 45 is
    // refused and told to wait 15, when the oldest leaves; at 60 that one is dropped and a new
    // request fits. Refused requests are not recorded, so they do not lengthen the wait.
    auto window_start = plus(now, util::Duration::from_seconds(-rate_window_seconds));
    while (!group.recent_requests.empty() && group.recent_requests.front() <= window_start)
      group.recent_requests.pop_front();
    if (group.recent_requests.size() >= rate_limit) {
      auto frees_at = plus(group.recent_requests.front(), util::Duration::from_seconds(rate_window_seconds));
      return error_reply(429, "RATE_LIMITED", "Too many pairing requests; try again later",
                         std::max<std::int64_t>(1, seconds_until(frees_at, now)));
    }

    RequestState state;
    state.info = PairingRequest{new_id(),
                                *group_id,
                                Status::pending,
                                random_text("0123456789", 6),
                                std::move(*name),
                                f["platform"],
                                now,
                                plus(now, pairing_ttl),
                                std::nullopt};
    state.secret = secret;
    state.client_request_id = f["requestId"];
    state.order = next_order++;
    // Copied before `state` is moved into the map.
    auto id = state.info.id;
    group.request_ids.push_back(id);
    group.recent_requests.push_back(now);
    request_by_secret[secret] = id;
    auto& stored = requests[id] = std::move(state);
    // The asking device is not in the group yet, so this reaches the members alone; the asker
    // learns the outcome through pairing_self.
    emit_to_group(out, *group_id, "pairing.changed");
    return ok(self_view(stored), now, 201);
  }

  // Identifies the caller by its request's secret and not through trusted_caller, since it is no
  // device until approved. After approval it keeps answering, with the bootstrap data, until that
  // device is revoked.
  Reply pairing_self(const Request& request, util::UtcTime now, Outbox& out) {
    if (!request.bearer_token) return unauthorized();
    auto found = request_by_secret.find(*request.bearer_token);
    if (found == request_by_secret.end()) return unauthorized();
    auto& r = requests.at(found->second);
    if (r.info.device_id && devices.at(*r.info.device_id).info.revoked) return unauthorized();
    refresh(r, now, out);
    return ok(self_view(r), now);
  }

  Reply list_pairing_requests(const Request& request, util::UtcTime now, Outbox& out) {
    auto* caller = trusted_caller(request, now);
    if (!caller) return unauthorized();
    Json list = Json::array();
    for (const auto& id : groups.at(caller->info.group_id).request_ids) {
      auto& r = requests.at(id);
      // Reading the list is what expires overdue requests, each with its own pairing.changed
      // event, the caller included. Requests that are no longer pending are skipped but kept, so
      // their askers can still read the result.
      refresh(r, now, out);
      if (r.info.status != Status::pending) continue;
      list.push_back(Json{{"id", r.info.id},
                          {"verificationCode", r.info.verification_code},
                          {"name", r.info.name},
                          {"platform", r.info.platform},
                          {"createdAt", date(r.info.created_at)}});
    }
    return ok(list, now);
  }

  // Approves or rejects. request_in_group may just have expired the request: the answer is then
  // 409, and the event for the expiry still goes out.
  Reply decide(const Request& request, util::UtcTime now, Outbox& out, bool approve) {
    auto* caller = trusted_caller(request, now);
    if (!caller) return unauthorized();
    auto* r = request_in_group(request.params.at("id"), caller->info.group_id, now, out);
    if (!r) return not_found("No such pairing request");
    if (r->info.status != Status::pending)
      return error_reply(409, "PAIRING_NOT_PENDING", "The pairing request is no longer pending");
    if (!approve) {
      // The record stays, so the asker can read "rejected"; its secret also stays taken for
      // pairing requests.
      r->info.status = Status::rejected;
      emit_to_group(out, r->info.group_id, "pairing.changed");
      return Reply{.status = 204};
    }
    auto& group = groups.at(r->info.group_id);
    // Checked after the rejection branch, so a full group can still turn requests away. The
    // refused request stays pending and can be approved once a device has been revoked.
    if (trusted_ids(group).size() >= max_group_devices)
      return error_reply(409, "GROUP_DEVICE_LIMIT", "The group already has the most devices it may have");
    // The request's secret becomes the device's, so the asker goes on with the token it already
    // has. The device is added before the events are emitted, so it receives them as well.
    auto& device = add_device(r->info.group_id, r->info.name, r->info.platform, r->secret, now);
    r->info.status = Status::approved;
    r->info.device_id = device.info.id;
    emit_to_group(out, r->info.group_id, "pairing.changed");
    emit_to_group(out, r->info.group_id, "devices.changed");
    return ok(Json{{"id", r->info.id}, {"status", "approved"}, {"device", device_brief(device.info)}}, now);
  }

  Reply create_invite(const Request& request, util::UtcTime now, Outbox&) {
    auto* caller = trusted_caller(request, now);
    if (!caller) return unauthorized();
    auto& group = groups.at(caller->info.group_id);
    // A group has at most one invite, so making a new one ends the old code at once.
    drop_invite(group);
    std::string code;
    // group_by_invite leads from a code to a single group; a repeated code would take over another
    // group's invite.
    do {
      code = random_text(invite_alphabet, invite_length);
    } while (group_by_invite.contains(code));
    group.invite = Invite{code, plus(now, invite_ttl)};
    group_by_invite[code] = caller->info.group_id;
    return ok(Json{{"code", code}, {"expiresAt", date(group.invite->expires_at)}}, now, 201);
  }

  Reply delete_invite(const Request& request, util::UtcTime now, Outbox&) {
    auto* caller = trusted_caller(request, now);
    if (!caller) return unauthorized();
    // Answers 204 whether or not there was an invite, so the call can be repeated.
    drop_invite(groups.at(caller->info.group_id));
    return Reply{.status = 204};
  }

  // trusted_caller has just marked the caller as seen, so it appears as online in its own list.
  Reply list_devices(const Request& request, util::UtcTime now, Outbox&) {
    auto* caller = trusted_caller(request, now);
    if (!caller) return unauthorized();
    Json list = Json::array();
    for (const auto& id : trusted_ids(groups.at(caller->info.group_id)))
      list.push_back(device_entry(devices.at(id), caller->info.id, now));
    return ok(list, now);
  }

  Reply rename_self(const Request& request, util::UtcTime now, Outbox& out) {
    auto* caller = trusted_caller(request, now);
    if (!caller) return unauthorized();
    auto fields = string_fields(request.body, {"name"});
    if (!fields) return fields.error();
    auto name = device_name((*fields)["name"]);
    if (!name) return name.error();
    // Feed items copy the sender's name when they are made, so those already in the feed keep the
    // old one.
    caller->info.name = std::move(*name);
    emit_to_group(out, caller->info.group_id, "devices.changed");
    return ok(device_entry(*caller, caller->info.id, now), now);
  }

  Reply revoke_device(const Request& request, util::UtcTime now, Outbox& out) {
    auto* caller = trusted_caller(request, now);
    if (!caller) return unauthorized();
    auto found = devices.find(request.params.at("id"));
    // Unknown, foreign and already revoked devices get the same answer, so revoking twice gives
    // 204 and then 404. A device may revoke itself.
    if (found == devices.end() || found->second.info.group_id != caller->info.group_id || found->second.info.revoked)
      return not_found("No such device");
    found->second.info.revoked = true;
    // Sent to the device directly, because emit_to_group passes over it now that it is marked
    // revoked.
    emit(out, found->first, "session.revoked");
    emit_to_group(out, found->second.info.group_id, "devices.changed");
    return Reply{.status = 204};
  }

  Reply send_text(const Request& request, util::UtcTime now, Outbox& out) {
    // Comes before the token is looked at, so a caller without a valid one gets this answer too,
    // and nobody is marked as seen.
    if (refused_transfer_status)
      return error_reply(*refused_transfer_status, "UNAVAILABLE", "Transfers are unavailable right now");
    auto* caller = trusted_caller(request, now);
    if (!caller) return unauthorized();
    auto body = object_body(request.body);
    if (!body) return body.error();
    auto fields = string_fields(*body, {"captureId", "capturedAt", "source", "text"});
    if (!fields) return fields.error();
    auto& f = *fields;
    if (!util::is_uuid(f["captureId"])) return invalid_request("Field 'captureId' must be a UUID");
    const auto& captured_at = f["capturedAt"];
    // A valid time with an offset is refused as well: 12:00:00Z will do, 14:00:00+02:00 and
    // 12:00:00+00:00 will not.
    if (!util::parse_rfc3339(captured_at) || !(captured_at.ends_with('Z') || captured_at.ends_with('z')))
      return invalid_request("Field 'capturedAt' must be an RFC 3339 UTC date-time");
    if (f["source"] != "manual" && f["source"] != "clipboard")
      return invalid_request("Field 'source' must be \"manual\" or \"clipboard\"");
    auto ttl = body->find("ttlSeconds");
    // Negative integers and fractions are not unsigned numbers to the parser.
    if (ttl == body->end() || !ttl->is_number_unsigned() || ttl->get<std::uint64_t>() < 1 ||
        ttl->get<std::uint64_t>() > static_cast<std::uint64_t>(DeviceModel::max_text_ttl_seconds))
      return invalid_request("Field 'ttlSeconds' must be a whole number from 1 to 86400");

    // Lower case, so a retry that writes the same UUID in other letters finds the first send.
    const std::string capture_id = util::ascii_lower(f["captureId"]);
    auto key = std::pair(caller->info.id, capture_id);
    // Answered before the size and rate checks, so a retry costs nothing and cannot be refused by
    // them. The first item comes back whatever text the retry carries, even when it has expired
    // from the feed.
    if (auto done = transfers.find(key); done != transfers.end()) return ok(done->second.to_json(), now, 201);

    // Counted in bytes, where device names are counted in code points.
    if (f["text"].size() > DeviceModel::max_text_bytes)
      return error_reply(413, "TEXT_TOO_LARGE", "Text must be at most 1 MiB");
    // The same sliding window as for pairing requests, but kept per device, so one busy sender
    // does not hold up the rest of its group.
    auto& recent = caller->recent_transfers;
    auto window_start = plus(now, util::Duration::from_seconds(-rate_window_seconds));
    while (!recent.empty() && recent.front() <= window_start) recent.pop_front();
    if (recent.size() >= DeviceModel::transfers_per_minute) {
      auto frees_at = plus(recent.front(), util::Duration::from_seconds(rate_window_seconds));
      return error_reply(429, "RATE_LIMITED", "Too many transfers; try again later",
                         std::max<std::int64_t>(1, seconds_until(frees_at, now)));
    }

    const auto& group_id = caller->info.group_id;
    FeedItem item{new_id(),
                  group_id,
                  caller->info.id,
                  caller->info.name,
                  std::move(f["text"]),
                  now,
                  plus(now, util::Duration::from_seconds(ttl->get<std::int64_t>())),
                  std::move(f["source"])};
    recent.push_back(now);
    // The feed and `transfers` each get a copy: the feed's is dropped on expiry, the other stays
    // to answer retries.
    groups.at(group_id).feed.push_back({item, next_order++});
    transfers.emplace(std::move(key), item);
    emit_to_group(out, group_id, "feed.changed");
    return ok(item.to_json(), now, 201);
  }

  // ---- file transfers ----

  void forget_file_transfers() {
    // Removes the files first, since the paths are known only from the map cleared next. The three
    // maps are cleared together because the indexes point into file_transfers. An upload still
    // arriving finds no transfer in store_upload and is deleted by its sink.
    std::error_code ec;
    for (const auto& [id, transfer] : file_transfers)
      for (const auto& file : transfer.files)
        if (!file.stored.empty()) std::filesystem::remove(file.stored, ec);
    file_transfers.clear();
    file_transfer_by_capture.clear();
    transfer_of_file.clear();
  }

  static FileTransferStatus status_of(const FileTransferState& t, util::UtcTime now) {
    // A transfer that is not completed stays pending however old it is; expiry starts to count at
    // completion.
    if (!t.completed) return FileTransferStatus::pending;
    return now < t.expires_at ? FileTransferStatus::completed : FileTransferStatus::expired;
  }

  FileTransfer public_view(const FileTransferState& t, util::UtcTime now) const {
    FileTransfer out{t.id,          t.group_id,      t.sender_id, t.capture_id, status_of(t, now),
                     t.ttl_seconds, t.announcements, {}};
    for (const auto& f : t.files) out.files.push_back(f.info);
    return out;
  }

  static FileState* file_in(FileTransferState& t, const std::string& file_id) {
    for (auto& f : t.files)
      if (f.info.id == file_id) return &f;
    return nullptr;
  }

  // Files are listed in the order they were announced, so a client can match ids to its files by
  // position. An expired transfer still reads "completed" here.
  static Json announce_view(const FileTransferState& t) {
    Json files = Json::array();
    for (const auto& f : t.files)
      files.push_back(
          Json{{"id", f.info.id}, {"name", f.info.name}, {"size", f.info.size}, {"mimeType", f.info.mime_type}});
    return Json{{"transferId", t.id}, {"files", std::move(files)}, {"status", t.completed ? "completed" : "pending"}};
  }

  FeedItem files_item(const FileTransferState& t, const std::string& sender_name, util::UtcTime now) const {
    // The item takes the transfer's id, which is what a reader needs for the download route.
    // expires_at must be set before this is called.
    FeedItem item{t.id, t.group_id, t.sender_id, sender_name, {}, now, t.expires_at, std::nullopt};
    item.kind = FeedItem::Kind::files;
    for (const auto& f : t.files) item.files.push_back({f.info.id, f.info.name, f.info.size, f.info.mime_type});
    return item;
  }

  FileTransferState& add_file_transfer(FileTransferState transfer) {
    // The files must have their ids by now. Both the index and the copy of the id below are made
    // before the transfer is moved.
    for (const auto& f : transfer.files) transfer_of_file[f.info.id] = transfer.id;
    auto id = transfer.id;
    return file_transfers[id] = std::move(transfer);
  }

  // The caller's own transfer by the route's {transferId}.
  FileTransferState* own_transfer(const Request& request, const DeviceState& caller) {
    auto found = file_transfers.find(request.params.at("transferId"));
    // Only the sender may upload to or complete a transfer; download_file checks the group
    // instead.
    if (found == file_transfers.end() || found->second.sender_id != caller.info.id) return nullptr;
    return &found->second;
  }

  // Finds the first queued script that fits the file and uses it up once. With a script for file B
  // followed by one for any file twice, a request for file A passes over B's and leaves the other
  // with one use. Returns nullopt when nothing fits.
  template <class Script>
  static std::optional<Script> take(std::deque<Scripted<Script>>& queue, const std::string& file_id) {
    for (auto entry = queue.begin(); entry != queue.end(); ++entry) {
      if (entry->file_id && *entry->file_id != file_id) continue;
      // Copied first, because the entry may be erased on the next line. `remaining` must start
      // above 0, or the countdown would wrap; the script_ methods see to that.
      Script script = entry->script;
      if (entry->remaining != DeviceModel::always && --entry->remaining == 0) queue.erase(entry);
      return script;
    }
    return std::nullopt;
  }

  // Registers a transfer and gives ids to its files. The whole body is checked before anything is
  // stored, so a refused announcement leaves no trace beyond the caller being seen.
  Reply announce_files(const Request& request, util::UtcTime now, Outbox&) {
    if (refused_transfer_status)
      return error_reply(*refused_transfer_status, "UNAVAILABLE", "Transfers are unavailable right now");
    auto* caller = trusted_caller(request, now);
    if (!caller) return unauthorized();
    auto body = object_body(request.body);
    if (!body) return body.error();
    auto capture = body->find("captureId");
    if (capture == body->end() || !capture->is_string() || !util::is_uuid(capture->get_ref<const std::string&>()))
      return validation_error("Field 'captureId' must be a UUID");
    auto ttl = body->find("ttlSeconds");
    if (ttl == body->end() || !ttl->is_number_unsigned() || ttl->get<std::uint64_t>() < 1 ||
        ttl->get<std::uint64_t>() > static_cast<std::uint64_t>(DeviceModel::max_text_ttl_seconds))
      return validation_error("Field 'ttlSeconds' must be a whole number from 1 to 86400");
    auto files = body->find("files");
    if (files == body->end() || !files->is_array() || files->empty() || files->size() > DeviceModel::max_transfer_files)
      return validation_error("Field 'files' must list 1 to 10 files");

    FileTransferState transfer;
    std::uint64_t total = 0;
    for (const auto& entry : *files) {
      if (!entry.is_object()) return validation_error("Each file must be an object");
      auto name = entry.find("name");
      if (name == entry.end() || !name->is_string() || name->get_ref<const std::string&>().empty())
        return validation_error("Each file needs a non-empty 'name'");
      // It becomes the download's Content-Type header.
      auto mime = entry.find("mimeType");
      if (mime == entry.end() || !mime->is_string() || mime->get_ref<const std::string&>().empty() ||
          std::ranges::any_of(mime->get_ref<const std::string&>(),
                              [](char ch) { return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F; }))
        return validation_error("Each file needs a 'mimeType' without control characters");
      auto size = entry.find("size");
      if (size == entry.end() || !size->is_number_unsigned())
        return validation_error("Each file needs a 'size' that is a whole number of bytes");
      auto bytes = size->get<std::uint64_t>();
      // `total` never exceeds the maximum, so the subtraction cannot wrap, whereas total + bytes
      // could: with 100 bytes of room, a size of 2^64 - 1 is refused here but would pass as a
      // wrapped sum.
      if (bytes > DeviceModel::max_transfer_bytes - total)
        return validation_error("The files must come to at most 104857600 bytes");
      total += bytes;
      FileState file;
      file.info.name = name->get<std::string>();
      file.info.mime_type = mime->get<std::string>();
      file.info.size = bytes;
      transfer.files.push_back(std::move(file));
    }

    auto key = std::pair(caller->info.id, util::ascii_lower(capture->get<std::string>()));
    // A retry gets the first transfer with its file ids and status 200 instead of 201. Its own
    // file list must be valid but is not compared; the first one stands.
    if (auto known = file_transfer_by_capture.find(key); known != file_transfer_by_capture.end()) {
      auto& existing = file_transfers.at(known->second);
      ++existing.announcements;
      return ok(announce_view(existing), now, 200);
    }
    transfer.id = new_id();
    transfer.group_id = caller->info.group_id;
    transfer.sender_id = caller->info.id;
    transfer.capture_id = key.second;
    transfer.ttl_seconds = ttl->get<std::int64_t>();
    transfer.announcements = 1;
    for (auto& f : transfer.files) {
      f.info.id = new_id();
      f.info.transfer_id = transfer.id;
    }
    file_transfer_by_capture[key] = transfer.id;
    // No event goes out, as nothing is in the feed until the transfer is completed.
    return ok(announce_view(add_file_transfer(std::move(transfer))), now, 201);
  }

  // Decides on an upload before its body is read: either a reply that refuses it or a sink to
  // receive it. Runs under the lock, which is released again while the body arrives.
  Intake take_upload(const Request& request, util::UtcTime now, const std::weak_ptr<Core>& self) {
    auto refuse = [](Reply reply) { return Intake{.reply = std::move(reply)}; };
    auto* caller = trusted_caller(request, now);
    if (!caller) return refuse(unauthorized());
    auto* transfer = own_transfer(request, *caller);
    if (!transfer) return refuse(not_found("No such transfer"));
    auto* file = file_in(*transfer, request.params.at("fileId"));
    if (!file) return refuse(not_found("No such file"));
    if (transfer->completed)
      return refuse(error_reply(409, "TRANSFER_ALREADY_COMPLETED", "The transfer is already completed"));
    if (file->info.uploaded) return refuse(error_reply(409, "FILE_ALREADY_UPLOADED", "The file is already uploaded"));
    auto length = request.header("Content-Length");
    // A length that is not a whole number gives nullopt, which differs from the announced size and
    // is refused with the rest.
    if (!length || whole_number(*length) != file->info.size)
      return refuse(error_reply(400, "SIZE_MISMATCH",
                                "Content-Length must be the announced size, " + std::to_string(file->info.size)));

    Intake intake;
    // Taken only after the checks above, so an upload they refuse does not use up a scripted
    // fault.
    if (auto fault = take(upload_scripts, file->info.id)) {
      switch (fault->kind) {
        case UploadFault::Kind::answer:
          // Returns without a sink, so no file is created and the attempt is not counted. The
          // other two kinds go on to make a sink and pass their numbers along in the Intake.
          return refuse(std::move(fault->reply));
        case UploadFault::Kind::drop:
          intake.drop_after = fault->after_bytes;
          break;
        case UploadFault::Kind::stall:
          intake.stall_after = fault->after_bytes;
          intake.stall_for = fault->stall_for;
          break;
      }
    }
    auto dir = service->scratch_directory();
    if (!dir) return refuse(error_reply(500, "STORAGE_FAILED", dir.error()));
    // Named by file id and attempt, such as "<id>.1" and "<id>.2", so overlapping uploads of one
    // file do not truncate each other.
    auto sink = std::make_unique<UploadSink>(self, transfer->id, file->info.id,
                                             *dir / (file->info.id + "." + std::to_string(++file->attempts)));
    if (!sink->ready()) return refuse(error_reply(500, "STORAGE_FAILED", "The upload could not be stored"));
    intake.sink = std::move(sink);
    return intake;
  }

  // A whole upload arrived; the first of a file's uploads to get here is the one kept.
  Reply store_upload(const std::string& transfer_id, const std::string& file_id, const std::filesystem::path& path,
                     std::uint64_t received, const std::string& digest, util::UtcTime now, bool& kept) {
    // Checks again what take_upload checked, because the lock was free while the body arrived: the
    // model may have been cleared, or another upload of this file stored and the transfer
    // completed.
    auto found = file_transfers.find(transfer_id);
    FileState* file = found == file_transfers.end() ? nullptr : file_in(found->second, file_id);
    if (!file) return not_found("No such file");
    if (found->second.completed)
      return error_reply(409, "TRANSFER_ALREADY_COMPLETED", "The transfer is already completed");
    if (file->info.uploaded) return error_reply(409, "FILE_ALREADY_UPLOADED", "The file is already uploaded");
    if (received != file->info.size) return error_reply(400, "SIZE_MISMATCH", "The body must be the announced size");
    file->info.uploaded = true;
    file->info.received = received;
    file->info.sha256 = digest;
    // The path and `kept` must be set together. Without `kept` the sink would delete the file this
    // record points to.
    file->stored = path;
    kept = true;
    return ok(Json{{"id", file_id}, {"size", received}}, now);
  }

  Reply complete_files(const Request& request, util::UtcTime now, Outbox& out) {
    auto* caller = trusted_caller(request, now);
    if (!caller) return unauthorized();
    auto* transfer = own_transfer(request, *caller);
    if (!transfer) return not_found("No such transfer");
    if (transfer->completed) return error_reply(409, "TRANSFER_ALREADY_COMPLETED", "The transfer is already completed");
    auto uploaded = std::ranges::count_if(transfer->files, [](const FileState& f) { return f.info.uploaded; });
    // A count below the number of files leaves the transfer pending, so the client can upload the
    // missing ones and try again.
    if (static_cast<std::size_t>(uploaded) != transfer->files.size())
      return error_reply(
          409, "UPLOAD_INCOMPLETE",
          std::to_string(uploaded) + " of " + std::to_string(transfer->files.size()) + " files are uploaded");
    transfer->completed = true;
    // The lifetime starts now: 3600 seconds completed at 12:00 ends at 13:00. Set before
    // files_item, which copies it into the feed item.
    transfer->expires_at = plus(now, util::Duration::from_seconds(transfer->ttl_seconds));
    auto item = files_item(*transfer, caller->info.name, now);
    groups.at(transfer->group_id).feed.push_back({item, next_order++});
    emit_to_group(out, transfer->group_id, "feed.changed");
    return ok(item.to_json(), now);
  }

  Reply download_file(const Request& request, util::UtcTime now, Outbox&) {
    auto* caller = trusted_caller(request, now);
    if (!caller) return unauthorized();
    auto found = file_transfers.find(request.params.at("transferId"));
    // Any trusted device of the group may download, the sender included. A foreign, pending or
    // expired transfer gets the same 404 as an unknown one.
    if (found == file_transfers.end() || found->second.group_id != caller->info.group_id ||
        status_of(found->second, now) != FileTransferStatus::completed)
      return not_found("No such transfer");
    auto* file = file_in(found->second, request.params.at("fileId"));
    if (!file) return not_found("No such file");

    Reply reply{.status = 200, .headers = {{"Content-Type", file->info.mime_type}}};
    // Without a script the default one applies, which is an ordinary download. Scripts are taken
    // after the checks, so a 404 does not use one up.
    auto script = take(download_scripts, file->info.id).value_or(DownloadScript{});
    if (!script.no_content_disposition)
      reply.headers.push_back(
          {"Content-Disposition", script.content_disposition.value_or(attachment_disposition(file->info.name))});
    reply.headers.insert(reply.headers.end(), script.extra_headers.begin(), script.extra_headers.end());
    reply.body_file = file->stored;
    reply.cut_after = script.cut_after;
    reply.stall_after = script.stall_after;
    reply.stall_for = script.stall_for;
    return reply;
  }

  // Expired items leave the feed when a device reads it. feed_items() filters them out instead,
  // leaving the feed unchanged.
  void drop_expired_items(Group& group, util::UtcTime now) {
    std::erase_if(group.feed, [&](const ItemState& s) { return now >= s.item.expires_at; });
  }

  Reply feed(const Request& request, util::UtcTime now, Outbox&) {
    auto* caller = trusted_caller(request, now);
    if (!caller) return unauthorized();
    const auto& group_id = caller->info.group_id;
    auto& group = groups.at(group_id);
    drop_expired_items(group, now);

    std::optional<Cursor> after;
    if (auto token = request.query_param("cursor")) {
      auto found = cursors.find(*token);
      if (found == cursors.end() || found->second.group_id != group_id)
        return error_reply(400, "INVALID_CURSOR", "Unknown cursor");
      // The cursor holds a position and not an item, so it still works when the item it was made
      // from has expired.
      after = found->second;
    }
    // `order` is unique, so this gives a strict order even within one instant. With items (t,4),
    // (t,5), (t,6) and a page size of 2, the first page has 6 and 5 and its cursor is (t,5); the
    // next takes what is below that, which is 4.
    auto key = [](const ItemState& s) { return std::tuple(s.item.created_at, s.order); };
    std::vector<const ItemState*> newest_first;
    for (const auto& s : group.feed)
      if (!after || key(s) < std::tuple(after->created_at, after->order)) newest_first.push_back(&s);
    std::sort(newest_first.begin(), newest_first.end(), [&](auto* a, auto* b) { return key(*a) > key(*b); });

    Json items = Json::array();
    std::size_t count = std::min(page_size, newest_first.size());
    for (std::size_t i = 0; i < count; ++i) items.push_back(newest_first[i]->item.to_json());
    Json next = nullptr;
    if (count < newest_first.size()) {
      auto token = new_id();
      // count is at least 1 here: set_page_size keeps page_size above 0, and the list is longer
      // than the page. On the last page nextCursor stays null.
      const auto* last = newest_first[count - 1];
      cursors[token] = Cursor{group_id, last->item.created_at, last->order};
      next = token;
    }
    return ok(Json{{"items", std::move(items)}, {"nextCursor", std::move(next)}}, now);
  }
};

DeviceModel::DeviceModel(DeviceService& service) : core_(std::make_shared<Core>(service)) { attach(); }

// Lets go of Core but leaves the routes in the service, where they answer 404. A request still
// running holds Core until it is done.
DeviceModel::~DeviceModel() = default;

// Installs the routes, the upload stream and the live authorizer. Each callback captures a weak
// pointer and locks it per call, so the service can outlive the model.
void DeviceModel::attach() {
  using Action = std::function<Reply(Core&, const Request&, util::UtcTime, Core::Outbox&)>;
  using Member = Reply (Core::*)(const Request&, util::UtcTime, Core::Outbox&);
  std::weak_ptr<Core> weak = core_;
  auto install = [&](std::string method, std::string pattern, Action action) {
    core_->service->on(std::move(method), std::move(pattern), [weak, action](const Request& request) {
      auto core = weak.lock();
      if (!core) return error_reply(404, "NOT_FOUND", "No such route");
      // Read once per request, so everything one handler stores or answers carries the same
      // instant.
      auto now = core->service->server_now();
      Core::Outbox out;
      EventSink sink;
      Reply reply;
      {
        std::lock_guard lock(core->mutex);
        reply = action(*core, request, now, out);
        // Copied under the lock, so set_event_sink may replace the sink while this request
        // delivers to the copy.
        sink = core->sink;
      }
      // Runs after the lock's scope has closed and before the reply is returned, so the sink has
      // been called by the time the client gets its answer.
      core->deliver(out, sink);
      return reply;
    });
  };
  auto plain = [](Member member) -> Action {
    return [member](Core& core, const Request& r, util::UtcTime now, Core::Outbox& out) {
      return (core.*member)(r, now, out);
    };
  };
  auto decision = [](bool approve) -> Action {
    return [approve](Core& core, const Request& r, util::UtcTime now, Core::Outbox& out) {
      return core.decide(r, now, out, approve);
    };
  };
  install("POST", "/v1/groups", plain(&Core::create_group));
  install("POST", "/v1/pairing-requests", plain(&Core::create_pairing_request));
  install("GET", "/v1/pairing-requests", plain(&Core::list_pairing_requests));
  install("GET", "/v1/pairing-requests/self", plain(&Core::pairing_self));
  install("POST", "/v1/pairing-requests/{id}/approve", decision(true));
  install("POST", "/v1/pairing-requests/{id}/reject", decision(false));
  install("POST", "/v1/invites", plain(&Core::create_invite));
  install("DELETE", "/v1/invites", plain(&Core::delete_invite));
  install("GET", "/v1/devices", plain(&Core::list_devices));
  install("PATCH", "/v1/devices/self", plain(&Core::rename_self));
  install("DELETE", "/v1/devices/{id}", plain(&Core::revoke_device));
  install("GET", "/v1/feed", plain(&Core::feed));
  install("POST", "/v1/transfers/text", plain(&Core::send_text));
  install("POST", "/v1/transfers/files", plain(&Core::announce_files));
  install("POST", "/v1/transfers/{transferId}/complete", plain(&Core::complete_files));
  install("GET", "/v1/transfers/{transferId}/files/{fileId}", plain(&Core::download_file));
  // Uploads are read as they arrive, never held whole.
  core_->service->on_stream("PUT", "/v1/transfers/{transferId}/files/{fileId}", [weak](const Request& request) {
    auto core = weak.lock();
    if (!core) return Intake{.reply = error_reply(404, "NOT_FOUND", "No such route")};
    auto now = core->service->server_now();
    std::lock_guard lock(core->mutex);
    // Needs no Outbox, as starting or storing an upload emits no events. The weak pointer is
    // passed on for the sink to use when the body is whole.
    return core->take_upload(request, now, weak);
  });
  // A live connection is contact like any request, so it marks the device as seen too.
  core_->service->set_live_authorizer([weak](const Request& request) -> std::optional<std::string> {
    auto core = weak.lock();
    if (!core) return std::nullopt;
    auto now = core->service->server_now();
    std::lock_guard lock(core->mutex);
    auto* device = core->trusted_caller(request, now);
    if (!device) return std::nullopt;
    // The same id that deliver() addresses live frames to.
    return device->info.id;
  });
}

void DeviceModel::set_event_sink(EventSink sink) {
  std::lock_guard lock(core_->mutex);
  core_->sink = std::move(sink);
}

std::vector<json::Json> DeviceModel::events_for(const std::string& device_id) const {
  std::lock_guard lock(core_->mutex);
  auto found = core_->events.find(device_id);
  // A copy, so it stays as it is while later requests add events. An unknown device gives an empty
  // list, not an error.
  return found == core_->events.end() ? std::vector<json::Json>{} : found->second;
}

std::optional<std::string> DeviceModel::group_of(const std::string& device_id) const {
  std::lock_guard lock(core_->mutex);
  auto found = core_->devices.find(device_id);
  if (found == core_->devices.end()) return std::nullopt;
  return found->second.info.group_id;
}

std::optional<DeviceModel::Device> DeviceModel::device(const std::string& device_id) const {
  std::lock_guard lock(core_->mutex);
  auto found = core_->devices.find(device_id);
  if (found == core_->devices.end()) return std::nullopt;
  return found->second.info;
}

std::optional<DeviceModel::PairingRequest> DeviceModel::pairing_request(const std::string& id) const {
  auto now = core_->service->server_now();
  std::lock_guard lock(core_->mutex);
  auto found = core_->requests.find(id);
  if (found == core_->requests.end()) return std::nullopt;
  auto info = found->second.info;
  // Reported as a reader would see it, without the side effects of a reading.
  if (info.status == PairingStatus::pending && now >= info.expires_at) info.status = PairingStatus::expired;
  return info;
}

std::size_t DeviceModel::trusted_device_count(const std::string& group_id) const {
  std::lock_guard lock(core_->mutex);
  auto found = core_->groups.find(group_id);
  return found == core_->groups.end() ? 0 : core_->trusted_ids(found->second).size();
}

bool DeviceModel::expire_pairing(const std::string& id) {
  auto now = core_->service->server_now();
  std::lock_guard lock(core_->mutex);
  auto found = core_->requests.find(id);
  if (found == core_->requests.end()) return false;
  auto& info = found->second.info;
  // Moves the expiry to now but leaves the status pending, so the next request that reads it
  // expires it and emits the event as usual. The minimum keeps an earlier expiry; a decided
  // request is left alone, yet still returns true.
  if (info.status == PairingStatus::pending) info.expires_at = std::min(info.expires_at, now);
  return true;
}

void DeviceModel::set_pairing_ttl(util::Duration ttl) {
  std::lock_guard lock(core_->mutex);
  // Applies to requests made from now on; those already made keep their expiry. set_invite_ttl
  // works the same way for invites.
  core_->pairing_ttl = ttl;
}

void DeviceModel::set_invite_ttl(util::Duration ttl) {
  std::lock_guard lock(core_->mutex);
  core_->invite_ttl = ttl;
}

void DeviceModel::set_page_size(std::size_t size) {
  std::lock_guard lock(core_->mutex);
  // At least 1, because feed() takes the last item of a page to build the cursor, and a page of
  // none has no last item.
  core_->page_size = std::max<std::size_t>(size, 1);
}

// Puts an item into the feed without going through the route, so no size, TTL or rate limit
// applies and nothing counts against the sender. The sender must belong to the group but may have
// been revoked.
Result<DeviceModel::FeedItem> DeviceModel::add_text_item(const std::string& group_id,
                                                         const std::string& sender_device_id, std::string text,
                                                         util::Duration ttl) {
  auto now = core_->service->server_now();
  Core::Outbox out;
  EventSink sink;
  FeedItem item;
  {
    std::lock_guard lock(core_->mutex);
    auto group = core_->groups.find(group_id);
    if (group == core_->groups.end()) return fail("NOT_FOUND: no group " + group_id);
    auto sender = core_->devices.find(sender_device_id);
    if (sender == core_->devices.end() || sender->second.info.group_id != group_id)
      return fail("NOT_FOUND: no device " + sender_device_id + " in group " + group_id);
    item = FeedItem{core_->new_id(), group_id,     sender_device_id, sender->second.info.name,
                    std::move(text),  now,          plus(now, ttl),   std::nullopt};
    group->second.feed.push_back({item, core_->next_order++});
    core_->emit_to_group(out, group_id, "feed.changed");
    sink = core_->sink;
  }
  core_->deliver(out, sink);
  return item;
}

std::vector<DeviceModel::FeedItem> DeviceModel::feed_items(const std::string& group_id) const {
  auto now = core_->service->server_now();
  std::lock_guard lock(core_->mutex);
  auto group = core_->groups.find(group_id);
  if (group == core_->groups.end()) return {};
  std::vector<const Core::ItemState*> live;
  for (const auto& s : group->second.feed)
    if (now < s.item.expires_at) live.push_back(&s);
  auto key = [](const Core::ItemState* s) { return std::tuple(s->item.created_at, s->order); };
  // The order the feed route uses, newest first, but in one piece with no pages.
  std::sort(live.begin(), live.end(), [&](auto* a, auto* b) { return key(a) > key(b); });
  std::vector<FeedItem> out;
  for (const auto* s : live) out.push_back(s->item);
  return out;
}

// Creates a transfer that is completed from the start, with its files already on disk. It has no
// captureId and no announcements, so file_transfer_for_capture and announce_count do not see it.
Result<DeviceModel::FeedItem> DeviceModel::add_files_item(const std::string& group_id,
                                                          const std::string& sender_device_id,
                                                          std::vector<NewFile> files, util::Duration ttl) {
  auto now = core_->service->server_now();
  Core::Outbox out;
  EventSink sink;
  FeedItem item;
  {
    std::lock_guard lock(core_->mutex);
    auto group = core_->groups.find(group_id);
    if (group == core_->groups.end()) return fail("NOT_FOUND: no group " + group_id);
    auto sender = core_->devices.find(sender_device_id);
    if (sender == core_->devices.end() || sender->second.info.group_id != group_id)
      return fail("NOT_FOUND: no device " + sender_device_id + " in group " + group_id);
    auto dir = core_->service->scratch_directory();
    if (!dir) return fail(dir.error());

    Core::FileTransferState transfer;
    transfer.id = core_->new_id();
    transfer.group_id = group_id;
    transfer.sender_id = sender_device_id;
    transfer.ttl_seconds = ttl.seconds;
    transfer.completed = true;
    transfer.expires_at = plus(now, ttl);
    // Removes the files written so far when one fails. It reads transfer.files at the moment of
    // the call, so the failing file must be in the list before it runs.
    auto discard = [&] {
      std::error_code ec;
      for (const auto& f : transfer.files) std::filesystem::remove(f.stored, ec);
    };
    for (auto& f : files) {
      Core::FileState file;
      file.info = StoredFile{core_->new_id(),  transfer.id, std::move(f.name), std::move(f.mime_type),
                             f.content.size(), true,        f.content.size(),  sha256_hex(f.content)};
      file.attempts = 1;
      // Named and numbered like a first upload, in keeping with attempts being 1.
      file.stored = *dir / (file.info.id + ".1");
      std::ofstream stream(file.stored, std::ios::binary | std::ios::trunc);
      stream.write(f.content.data(), static_cast<std::streamsize>(f.content.size()));
      stream.close();
      transfer.files.push_back(std::move(file));
      // Checked after close(), so a failure to flush is caught too, and after push_back, so
      // discard() also removes the file that failed.
      if (!stream || transfer.files.back().info.sha256.empty()) {
        discard();
        return fail("cannot store " + transfer.files.back().stored.string());
      }
    }
    // Built while `transfer` is still whole; the next line moves it into the map.
    item = core_->files_item(transfer, sender->second.info.name, now);
    core_->add_file_transfer(std::move(transfer));
    group->second.feed.push_back({item, core_->next_order++});
    core_->emit_to_group(out, group_id, "feed.changed");
    sink = core_->sink;
  }
  core_->deliver(out, sink);
  return item;
}

std::optional<DeviceModel::FileTransfer> DeviceModel::file_transfer(const std::string& transfer_id) const {
  auto now = core_->service->server_now();
  std::lock_guard lock(core_->mutex);
  auto found = core_->file_transfers.find(transfer_id);
  if (found == core_->file_transfers.end()) return std::nullopt;
  return core_->public_view(found->second, now);
}

std::optional<DeviceModel::FileTransfer> DeviceModel::file_transfer_for_capture(const std::string& device_id,
                                                                                const std::string& capture_id) const {
  auto now = core_->service->server_now();
  std::lock_guard lock(core_->mutex);
  // Lower-cased like the keys announce_files stores, so a test may write the UUID in either case.
  auto found = core_->file_transfer_by_capture.find({device_id, util::ascii_lower(capture_id)});
  if (found == core_->file_transfer_by_capture.end()) return std::nullopt;
  return core_->public_view(core_->file_transfers.at(found->second), now);
}

// Adds up over devices, as two of them may use the same captureId: three announcements by one and
// one by another give 4.
std::size_t DeviceModel::announce_count(const std::string& capture_id) const {
  std::lock_guard lock(core_->mutex);
  auto wanted = util::ascii_lower(capture_id);
  std::size_t count = 0;
  for (const auto& [key, transfer_id] : core_->file_transfer_by_capture)
    if (key.second == wanted) count += core_->file_transfers.at(transfer_id).announcements;
  return count;
}

std::optional<DeviceModel::StoredFile> DeviceModel::stored_file(const std::string& file_id) const {
  std::lock_guard lock(core_->mutex);
  auto owner = core_->transfer_of_file.find(file_id);
  if (owner == core_->transfer_of_file.end()) return std::nullopt;
  auto* file = Core::file_in(core_->file_transfers.at(owner->second), file_id);
  if (!file) return std::nullopt;
  return file->info;
}

Result<std::string> DeviceModel::stored_bytes(const std::string& file_id, std::size_t limit) const {
  std::filesystem::path path;
  {
    std::lock_guard lock(core_->mutex);
    auto owner = core_->transfer_of_file.find(file_id);
    auto* file = owner == core_->transfer_of_file.end()
                     ? nullptr
                     : Core::file_in(core_->file_transfers.at(owner->second), file_id);
    if (!file) return fail("no file " + file_id);
    if (!file->info.uploaded) return fail("file " + file_id + " is not uploaded");
    // Checked against the recorded size before the file is opened, so one above the limit is never
    // read into memory.
    if (file->info.received > limit) return fail("file " + file_id + " is larger than the limit");
    path = file->stored;
  }
  // Read after the lock is released. A stored upload is not rewritten, since each attempt has its
  // own file, but clear() may remove it in between.
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that could not be opened leaves the stream failed and is reported here; an empty file
  // opens and gives an empty string.
  if (!in.eof() && in.fail()) return fail("cannot read " + path.string());
  return bytes;
}

void DeviceModel::script_upload(std::optional<std::string> file_id, UploadFault fault, std::size_t times) {
  // take() counts down before it compares with 0, so an entry with no uses left would wrap round
  // instead of ending.
  if (times == 0) return;
  std::lock_guard lock(core_->mutex);
  core_->upload_scripts.push_back({std::move(file_id), std::move(fault), times});
}

void DeviceModel::script_download(const std::string& file_id, DownloadScript script, std::size_t times) {
  if (times == 0) return;
  std::lock_guard lock(core_->mutex);
  core_->download_scripts.push_back({file_id, std::move(script), times});
}

void DeviceModel::clear_file_scripts() {
  std::lock_guard lock(core_->mutex);
  core_->upload_scripts.clear();
  core_->download_scripts.clear();
}

// Stops text sends and file announcements with the given status; nullopt lifts it. Uploads,
// completions and downloads of transfers already announced go on.
void DeviceModel::refuse_transfers(std::optional<int> status) {
  std::lock_guard lock(core_->mutex);
  core_->refused_transfer_status = status;
}

// Forgets the data, files on disk and queued scripts, without emitting events; old tokens are then
// unknown. The settings stay: event sink, TTLs, page size and refused transfer status.
void DeviceModel::clear() {
  std::lock_guard lock(core_->mutex);
  auto& c = *core_;
  c.groups.clear();
  c.devices.clear();
  c.requests.clear();
  c.device_by_secret.clear();
  c.request_by_secret.clear();
  c.group_by_invite.clear();
  c.cursors.clear();
  c.events.clear();
  c.transfers.clear();
  c.forget_file_transfers();
  c.upload_scripts.clear();
  c.download_scripts.clear();
}

}  // namespace lindevar::testing
