#pragma once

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
// invites and the feed. Several clients (each with its own secret) can share one model, so two
// devices in one test process pair and see each other through it.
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
    std::string id;
    std::string group_id;
    std::string sender_id;
    std::string sender_name;  // as it was when the item was added
    std::string text;
    util::UtcTime created_at;
    util::UtcTime expires_at;
    // "manual" or "clipboard" for a text a device sent; none for one put in by add_text_item.
    std::optional<std::string> source;

    // The item as GET /v1/feed lists it ("source" only when there is one).
    json::Json to_json() const;
  };

  // Gets every event addressed to a device, on the thread that caused it, never under the
  // model's lock (so it may call back into the model). Whether a sink is set or not, the service
  // also puts each event on the device's live connections as a text frame of its compact JSON.
  using EventSink = std::function<void(const std::string& device_id, const json::Json& event)>;

  static constexpr std::size_t max_group_devices = 10;
  static constexpr std::size_t max_name_length = 64;  // code points, after trimming
  static constexpr std::size_t max_text_bytes = 1024 * 1024;  // UTF-8
  static constexpr std::int64_t max_text_ttl_seconds = 24 * 60 * 60;
  static constexpr std::size_t transfers_per_minute = 60;  // per device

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

  // While set, POST /v1/transfers/text answers every call with this status and an "UNAVAILABLE"
  // error, before looking at it; nothing is created. nullopt answers normally again.
  void refuse_transfers(std::optional<int> status);

  // Forgets every group, device, request, invite, feed item, cursor, sent-text record and recorded
  // event. Settings (refuse_transfers included) and the event sink stay.
  void clear();

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

std::string_view to_string(DeviceModel::PairingStatus status);

}  // namespace lindevar::testing
