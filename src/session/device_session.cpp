/*
 * Moves the in-memory pairing state from one stage to the next and reports it as JSON. Starting an
 * attempt leaves a pending request and its secret in the session; applying the response adds the
 * group and device ids and drops the request, while the secret stays. No lock is taken here, so
 * calls on one session must not overlap.
 */
#include "session/device_session.hpp"

#include "util/unicode.hpp"

#include <array>
#include <cstdint>
#include <utility>

#include "platform/crypto.hpp"
#include "platform/random_uuid.hpp"
#include "util/base64.hpp"

namespace lindevar::session {
namespace {

using json::Json;

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

StateSnapshot status_snapshot(const DeviceSession& session, std::string_view platform) {
  StateSnapshot snapshot;
  // Revocation is tested first because a revoked session may still hold both ids.
  if (session.revoked) {
    snapshot.status = "revoked";
  } else if (!session.group_id || !session.device_id) {
    snapshot.status = session.pending ? "pending" : "disconnected";
  } else {
    // An attempt begun while both ids are present does not show: pending counts only while an id
    // is missing.
    snapshot.status = "trusted";
  }
  snapshot.platform = std::string(platform);
  snapshot.group_id = session.group_id;
  snapshot.device_id = session.device_id;
  // clipboard_watching stays false, as the session holds nothing to derive it from.
  return snapshot;
}

json::Json state_snapshot_json(const StateSnapshot& snapshot) {
  Json value = Json::object();
  value["status"] = snapshot.status;
  value["platform"] = snapshot.platform;
  value["groupId"] = optional_text(snapshot.group_id);
  value["deviceId"] = optional_text(snapshot.device_id);
  value["clipboardWatching"] = snapshot.clipboard_watching;
  return value;
}

Result<std::string> serialize_state_snapshot(StateSnapshot snapshot) {
  return json::write_compact(state_snapshot_json(snapshot));
}

// While an attempt is pending, repeated calls return the same request id and secret and ignore
// `name` and `platform`.
Result<BootstrapAttempt> begin_bootstrap_attempt(DeviceSession& session, std::string_view name,
                                                 std::string_view platform) {
  // A revoked session starts over, so its attempt is not reused.
  if (!session.revoked && session.pending) return *session.pending;

  // Everything that can fail comes before the first change to the session.
  std::array<std::uint8_t, 32> bytes{};
  if (auto ok = platform::random_bytes(bytes); !ok) return fail(std::move(ok.error()));
  auto request_id = platform::new_uuid_v4();
  if (!request_id) return fail(std::move(request_id.error()));

  // Drops the old ids along with the flag, which would otherwise keep the status at "revoked".
  if (session.revoked) reset_session(session);
  BootstrapAttempt attempt{
      .request_id = std::move(*request_id),
      .secret = util::base64url_encode(bytes),
      .name = std::string(util::trim_white_space(name)),
      .platform = std::string(platform),
  };
  // The session needs its own copy, since apply_bootstrap discards the one inside `pending`.
  session.secret = attempt.secret;
  session.pending = attempt;
  return attempt;
}

Result<void> apply_bootstrap(DeviceSession& session, const json::Json& value) {
  if (!value.is_object()) return fail("INVALID_RESPONSE: groupId is missing");
  // find() gives the first member of a name that occurs twice.
  const auto group = value.find("groupId");
  if (group == value.end() || !group->is_string()) return fail("INVALID_RESPONSE: groupId is missing");

  // The member at /device/id.
  const json::Json* device_id = nullptr;
  if (const auto device = value.find("device"); device != value.end() && device->is_object()) {
    if (const auto id = device->find("id"); id != device->end() && id->is_string()) device_id = &*id;
  }
  if (device_id == nullptr) return fail("INVALID_RESPONSE: device id is missing");

  // Both ids have been checked by now, so a malformed response leaves the session as it was.
  session.group_id = group->get<std::string>();
  session.device_id = device_id->get<std::string>();
  session.pending.reset();
  session.revoked = false;
  return {};
}

void reset_session(DeviceSession& session) { session = DeviceSession{}; }

}  // namespace lindevar::session
