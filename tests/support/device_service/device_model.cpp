#include "support/device_service/device_model.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <deque>
#include <expected>
#include <initializer_list>
#include <map>
#include <mutex>
#include <random>
#include <tuple>
#include <utility>

#include "util/unicode.hpp"
#include "util/uuid.hpp"

namespace lindevar::testing {

namespace {

using Json = json::Json;
using Status = DeviceModel::PairingStatus;

constexpr std::int64_t online_window_seconds = 60;
constexpr std::int64_t rate_window_seconds = 60;
constexpr std::size_t rate_limit = 5;
// Letters and digits that cannot be mistaken for one another when read aloud or typed: no 0/O,
// no 1/I/L.
constexpr std::string_view invite_alphabet = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
constexpr std::size_t invite_length = 8;
constexpr util::UtcTime last_rfc3339_second{253402300799, 0};  // 9999-12-31T23:59:59Z

util::UtcTime plus(util::UtcTime t, util::Duration d) {
  if (auto sum = util::add(t, d)) return *sum;
  return d.seconds < 0 ? util::UtcTime{} : last_rfc3339_second;
}

// Whole seconds from `earlier` to `later`, rounded up; 0 when `later` is not after it.
std::int64_t seconds_until(util::UtcTime later, util::UtcTime earlier) {
  auto d = util::difference(later, earlier);
  if (!d || d->seconds < 0) return 0;
  return d->seconds + (d->nanos > 0 ? 1 : 0);
}

std::string date(util::UtcTime t) { return util::format_rfc3339(t); }

std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

Reply unauthorized() { return error_reply(401, "UNAUTHORIZED", "Device is not authorized"); }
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
    out[name] = std::move(member->get_ref<std::string&>());
  }
  return out;
}

std::expected<std::map<std::string, std::string>, Reply> string_fields(const std::string& body,
                                                                       std::initializer_list<const char*> names) {
  auto value = object_body(body);
  if (!value) return std::unexpected(std::move(value.error()));
  return string_fields(*value, names);
}

// A device name as stored, or the refusal.
std::expected<std::string, Reply> device_name(std::string_view raw) {
  auto name = util::trim_white_space(raw);
  if (name.empty()) return std::unexpected(invalid_request("Name must not be empty"));
  if (code_points(name) > DeviceModel::max_name_length)
    return std::unexpected(invalid_request("Name must be at most 64 characters"));
  return std::string(name);
}

}  // namespace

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

Json DeviceModel::FeedItem::to_json() const {
  Json item{{"id", id},
              {"kind", "text"},
              {"senderId", sender_id},
              {"senderName", sender_name},
              {"createdAt", date(created_at)},
              {"expiresAt", date(expires_at)},
              {"text", text}};
  if (source) item["source"] = *source;
  return item;
}

struct DeviceModel::Core {
  struct DeviceState {
    Device info;
    std::string secret;
    util::UtcTime last_seen;
    std::optional<std::string> bootstrap_request_id;  // set when it created its group
    Json bootstrap_answer;
    std::deque<util::UtcTime> recent_transfers;  // creation times within the rate window
  };

  struct RequestState {
    PairingRequest info;
    std::string secret;
    std::string client_request_id;
    std::uint64_t order = 0;
  };

  struct ItemState {
    FeedItem item;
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
    std::string group_id;
    util::UtcTime created_at;
    std::uint64_t order = 0;
  };

  // Events are recorded under the lock and handed to the sink after it is released.
  using Outbox = std::vector<std::pair<std::string, Json>>;

  DeviceService* service;
  mutable std::mutex mutex;
  EventSink sink;
  util::Duration pairing_ttl = util::Duration::from_seconds(10 * 60);
  util::Duration invite_ttl = util::Duration::from_seconds(15 * 60);
  std::size_t page_size = 50;

  std::map<std::string, Group> groups;
  std::map<std::string, DeviceState> devices;
  std::map<std::string, RequestState> requests;
  std::map<std::string, std::string> device_by_secret;
  std::map<std::string, std::string> request_by_secret;
  std::map<std::string, std::string> group_by_invite;
  std::map<std::string, Cursor> cursors;
  std::map<std::string, std::vector<Json>> events;
  // What each (device, lower-case captureId) created, so a retried send gets the same item back.
  std::map<std::pair<std::string, std::string>, FeedItem> transfers;
  std::optional<int> refused_transfer_status;
  std::uint64_t next_order = 0;
  std::mt19937_64 rng{std::random_device{}()};

  explicit Core(DeviceService& s) : service(&s) {}

  // ---- helpers; all run under the lock ----

  std::string new_id() {
    if (auto id = util::new_uuid_v4()) return *id;
    // The system generator failed: still a v4-shaped id, from the local one.
    std::string hex;
    for (int i = 0; i < 32; ++i) hex.push_back("0123456789abcdef"[rng() % 16]);
    hex[12] = '4';
    hex[16] = "89ab"[rng() % 4];
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
  }

  std::string random_text(std::string_view alphabet, std::size_t length) {
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::string out;
    for (std::size_t i = 0; i < length; ++i) out.push_back(alphabet[pick(rng)]);
    return out;
  }

  // Hands what a call emitted to the service's live connections and to the sink. Never under the lock.
  void deliver(const Outbox& out, const EventSink& to_sink) {
    for (const auto& [device_id, event] : out) {
      service->send_frame(device_id, LiveFrame::text(json::write_compact(event)));
      if (to_sink) to_sink(device_id, event);
    }
  }

  void emit(Outbox& out, const std::string& device_id, std::string_view type) {
    Json event{{"type", std::string(type)}};
    events[device_id].push_back(event);
    out.emplace_back(device_id, std::move(event));
  }

  std::vector<std::string> trusted_ids(const Group& group) const {
    std::vector<std::string> out;
    for (const auto& id : group.device_ids)
      if (!devices.at(id).info.revoked) out.push_back(id);
    return out;
  }

  void emit_to_group(Outbox& out, const std::string& group_id, std::string_view type) {
    auto group = groups.find(group_id);
    if (group == groups.end()) return;
    for (const auto& id : trusted_ids(group->second)) emit(out, id, type);
  }

  // A pending request past its expiry becomes expired when it is read, and says so.
  void refresh(RequestState& request, util::UtcTime now, Outbox& out) {
    if (request.info.status == Status::pending && now >= request.info.expires_at) {
      request.info.status = Status::expired;
      emit_to_group(out, request.info.group_id, "pairing.changed");
    }
  }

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
    if (r.info.status == Status::approved && r.info.device_id) {
      const auto& device = devices.at(*r.info.device_id).info;
      view["bootstrap"] = Json{{"groupId", r.info.group_id}, {"device", device_brief(device)}};
    }
    return view;
  }

  DeviceState& add_device(const std::string& group_id, std::string name, std::string platform, std::string secret,
                          util::UtcTime now) {
    DeviceState state;
    state.info = Device{new_id(), group_id, std::move(name), std::move(platform), false, now};
    state.secret = secret;
    state.last_seen = now;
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
    bool was_pending = found->second.info.status == Status::pending;
    auto group_id = found->second.info.group_id;
    request_by_secret.erase(found->second.secret);
    requests.erase(found);
    if (was_pending) emit_to_group(out, group_id, "pairing.changed");
  }

  std::optional<std::string> active_invite_group(const std::string& code, util::UtcTime now) const {
    auto found = group_by_invite.find(code);
    if (found == group_by_invite.end()) return std::nullopt;
    const auto& invite = groups.at(found->second).invite;
    if (!invite || invite->code != code || now >= invite->expires_at) return std::nullopt;
    return found->second;
  }

  void drop_invite(Group& group) {
    if (group.invite) group_by_invite.erase(group.invite->code);
    group.invite.reset();
  }

  // The request with that id in the caller's group (refreshed), or nullptr.
  RequestState* request_in_group(const std::string& id, const std::string& group_id, util::UtcTime now, Outbox& out) {
    auto found = requests.find(id);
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

    if (auto owner = device_by_secret.find(secret); owner != device_by_secret.end()) {
      const auto& device = devices.at(owner->second);
      if (device.info.revoked) return unauthorized();
      if (device.bootstrap_request_id == f["requestId"]) return ok(device.bootstrap_answer, now, 201);
      return error_reply(409, "SECRET_IN_USE", "This secret already belongs to a device");
    }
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
    if (trusted_ids(group).size() >= max_group_devices)
      return error_reply(409, "GROUP_DEVICE_LIMIT", "The group already has the most devices it may have");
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
    auto id = state.info.id;
    group.request_ids.push_back(id);
    group.recent_requests.push_back(now);
    request_by_secret[secret] = id;
    auto& stored = requests[id] = std::move(state);
    emit_to_group(out, *group_id, "pairing.changed");
    return ok(self_view(stored), now, 201);
  }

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

  Reply decide(const Request& request, util::UtcTime now, Outbox& out, bool approve) {
    auto* caller = trusted_caller(request, now);
    if (!caller) return unauthorized();
    auto* r = request_in_group(request.params.at("id"), caller->info.group_id, now, out);
    if (!r) return not_found("No such pairing request");
    if (r->info.status != Status::pending)
      return error_reply(409, "PAIRING_NOT_PENDING", "The pairing request is no longer pending");
    if (!approve) {
      r->info.status = Status::rejected;
      emit_to_group(out, r->info.group_id, "pairing.changed");
      return Reply{.status = 204};
    }
    auto& group = groups.at(r->info.group_id);
    if (trusted_ids(group).size() >= max_group_devices)
      return error_reply(409, "GROUP_DEVICE_LIMIT", "The group already has the most devices it may have");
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
    drop_invite(group);
    std::string code;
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
    drop_invite(groups.at(caller->info.group_id));
    return Reply{.status = 204};
  }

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
    caller->info.name = std::move(*name);
    emit_to_group(out, caller->info.group_id, "devices.changed");
    return ok(device_entry(*caller, caller->info.id, now), now);
  }

  Reply revoke_device(const Request& request, util::UtcTime now, Outbox& out) {
    auto* caller = trusted_caller(request, now);
    if (!caller) return unauthorized();
    auto found = devices.find(request.params.at("id"));
    if (found == devices.end() || found->second.info.group_id != caller->info.group_id || found->second.info.revoked)
      return not_found("No such device");
    found->second.info.revoked = true;
    emit(out, found->first, "session.revoked");
    emit_to_group(out, found->second.info.group_id, "devices.changed");
    return Reply{.status = 204};
  }

  Reply send_text(const Request& request, util::UtcTime now, Outbox& out) {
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
    if (!util::parse_rfc3339(captured_at) || !(captured_at.ends_with('Z') || captured_at.ends_with('z')))
      return invalid_request("Field 'capturedAt' must be an RFC 3339 UTC date-time");
    if (f["source"] != "manual" && f["source"] != "clipboard")
      return invalid_request("Field 'source' must be \"manual\" or \"clipboard\"");
    auto ttl = body->find("ttlSeconds");
    // Negative integers and fractions are not unsigned numbers to the parser.
    if (ttl == body->end() || !ttl->is_number_unsigned() || ttl->get<std::uint64_t>() < 1 ||
        ttl->get<std::uint64_t>() > static_cast<std::uint64_t>(DeviceModel::max_text_ttl_seconds))
      return invalid_request("Field 'ttlSeconds' must be a whole number from 1 to 86400");

    std::string capture_id = f["captureId"];
    for (auto& ch : capture_id) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    auto key = std::pair(caller->info.id, capture_id);
    if (auto done = transfers.find(key); done != transfers.end()) return ok(done->second.to_json(), now, 201);

    if (f["text"].size() > DeviceModel::max_text_bytes)
      return error_reply(413, "TEXT_TOO_LARGE", "Text must be at most 1 MiB");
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
    groups.at(group_id).feed.push_back({item, next_order++});
    transfers.emplace(std::move(key), item);
    emit_to_group(out, group_id, "feed.changed");
    return ok(item.to_json(), now, 201);
  }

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
      after = found->second;
    }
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
      const auto* last = newest_first[count - 1];
      cursors[token] = Cursor{group_id, last->item.created_at, last->order};
      next = token;
    }
    return ok(Json{{"items", std::move(items)}, {"nextCursor", std::move(next)}}, now);
  }
};

DeviceModel::DeviceModel(DeviceService& service) : core_(std::make_shared<Core>(service)) { attach(); }

DeviceModel::~DeviceModel() = default;

void DeviceModel::attach() {
  using Action = std::function<Reply(Core&, const Request&, util::UtcTime, Core::Outbox&)>;
  using Member = Reply (Core::*)(const Request&, util::UtcTime, Core::Outbox&);
  std::weak_ptr<Core> weak = core_;
  auto install = [&](std::string method, std::string pattern, Action action) {
    core_->service->on(std::move(method), std::move(pattern), [weak, action](const Request& request) {
      auto core = weak.lock();
      if (!core) return error_reply(404, "NOT_FOUND", "No such route");
      auto now = core->service->server_now();
      Core::Outbox out;
      EventSink sink;
      Reply reply;
      {
        std::lock_guard lock(core->mutex);
        reply = action(*core, request, now, out);
        sink = core->sink;
      }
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
  // A live connection is contact like any request, so it marks the device as seen too.
  core_->service->set_live_authorizer([weak](const Request& request) -> std::optional<std::string> {
    auto core = weak.lock();
    if (!core) return std::nullopt;
    auto now = core->service->server_now();
    std::lock_guard lock(core->mutex);
    auto* device = core->trusted_caller(request, now);
    if (!device) return std::nullopt;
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
  if (info.status == PairingStatus::pending) info.expires_at = std::min(info.expires_at, now);
  return true;
}

void DeviceModel::set_pairing_ttl(util::Duration ttl) {
  std::lock_guard lock(core_->mutex);
  core_->pairing_ttl = ttl;
}

void DeviceModel::set_invite_ttl(util::Duration ttl) {
  std::lock_guard lock(core_->mutex);
  core_->invite_ttl = ttl;
}

void DeviceModel::set_page_size(std::size_t size) {
  std::lock_guard lock(core_->mutex);
  core_->page_size = std::max<std::size_t>(size, 1);
}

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
  std::sort(live.begin(), live.end(), [&](auto* a, auto* b) { return key(a) > key(b); });
  std::vector<FeedItem> out;
  for (const auto* s : live) out.push_back(s->item);
  return out;
}

void DeviceModel::refuse_transfers(std::optional<int> status) {
  std::lock_guard lock(core_->mutex);
  core_->refused_transfer_status = status;
}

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
}

}  // namespace lindevar::testing
