#pragma once

#include <cstddef>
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

    // The item as GET /v1/feed lists it.
    json::Json to_json() const;
  };

  // Gets every event addressed to a device, on the thread that caused it, never under the
  // model's lock (so it may call back into the model).
  using EventSink = std::function<void(const std::string& device_id, const json::Json& event)>;

  static constexpr std::size_t max_group_devices = 10;
  static constexpr std::size_t max_name_length = 64;  // code points, after trimming

  // Installs the routes on `service` (as attach()).
  explicit DeviceModel(DeviceService& service);
  ~DeviceModel();
  DeviceModel(const DeviceModel&) = delete;
  DeviceModel& operator=(const DeviceModel&) = delete;

  // Installs the routes again, replacing whatever handlers were registered for them meanwhile.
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

  // Forgets every group, device, request, invite, feed item, cursor and recorded event. Settings
  // and the event sink stay.
  void clear();

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

std::string_view to_string(DeviceModel::PairingStatus status);

}  // namespace lindevar::testing
