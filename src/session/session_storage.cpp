/*
 * Keeps a session in the credential store as two entries: the secret by itself, and a JSON text
 * with the rest. Saving writes the secret first and the metadata second. Loading reads them in the
 * same order, takes a missing secret to mean that nothing is stored, and puts the secret back both
 * into the session and into its pending attempt.
 */
#include "session/session_storage.hpp"

#include <utility>

#include "json/record_reader.hpp"

namespace lindevar::session {
namespace {

using json::Json;

// The stored form of a session: the secret lives in its own entry.
struct StoredSession {
  std::optional<BootstrapAttempt> pending;
  std::optional<std::string> group_id;
  std::optional<std::string> device_id;
  bool revoked = false;
};

std::unexpected<std::string> store_failure(std::string text) { return fail("CREDENTIAL_STORE: " + std::move(text)); }

Result<bool> read_bool(Json value) {
  if (!value.is_boolean()) return json::invalid_type(value, "a boolean");
  return value.get<bool>();
}

// The secret is not among the fields, so the attempt comes back without it and
// parse_stored_session fills it in.
Result<BootstrapAttempt> read_attempt(Json value) {
  static const json::RecordReader<BootstrapAttempt> reader{
      "BootstrapAttempt",
      {
          json::field("request_id", &BootstrapAttempt::request_id, json::read_text),
          json::field("name", &BootstrapAttempt::name, json::read_text),
          json::field("platform", &BootstrapAttempt::platform, json::read_text),
      }};
  return reader.read(std::move(value));
}

// The field names are the stored format and must match those session_metadata_json writes;
// renaming one on either side makes existing entries unreadable or loses their value.
Result<StoredSession> read_stored_session(Json value) {
  static const json::RecordReader<StoredSession> reader{
      "SessionSnapshot",
      {
          json::optional_field("pending", &StoredSession::pending, read_attempt),
          json::optional_field("group_id", &StoredSession::group_id, json::read_text),
          json::optional_field("device_id", &StoredSession::device_id, json::read_text),
          json::field("revoked", &StoredSession::revoked, read_bool),
      }};
  return reader.read(std::move(value));
}

Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

Result<std::string> session_metadata_json(const DeviceSession& session) {
  // Without an attempt the member is written as null, not left out.
  Json pending(nullptr);
  if (session.pending) {
    pending = Json::object();
    pending["request_id"] = session.pending->request_id;
    pending["name"] = session.pending->name;
    pending["platform"] = session.pending->platform;
  }
  Json value = Json::object();
  value["pending"] = std::move(pending);
  value["group_id"] = optional_text(session.group_id);
  value["device_id"] = optional_text(session.device_id);
  value["revoked"] = session.revoked;
  return json::write_compact(value);
}

// The secret is taken over as it is, so the errors from here concern the metadata text.
Result<DeviceSession> parse_stored_session(std::string_view metadata, std::string secret) {
  auto document = json::parse_document(metadata);
  if (!document) return store_failure(std::move(document.error()));
  auto stored = read_stored_session(std::move(*document));
  if (!stored) return store_failure(std::move(stored.error()));

  DeviceSession session;
  session.pending = std::move(stored->pending);
  // Copied, not moved, because the session itself takes the secret further down.
  if (session.pending) session.pending->secret = secret;
  session.group_id = std::move(stored->group_id);
  session.device_id = std::move(stored->device_id);
  session.revoked = stored->revoked;
  session.secret = std::move(secret);
  return session;
}

Result<std::optional<DeviceSession>> load_stored_session(platform::CredentialStore& store) {
  auto secret = store.read(kCredentialService, kSecretEntry);
  if (!secret) {
    // No secret means no session, which is a success with an empty optional. Metadata left behind
    // without a secret is not looked at.
    if (secret.error().absent) return std::optional<DeviceSession>{};
    return store_failure(std::move(secret.error().text));
  }
  auto metadata = store.read(kCredentialService, kMetadataEntry);
  // Once a secret was found, absent metadata is an error too: half a session cannot be restored.
  if (!metadata) return store_failure(std::move(metadata.error().text));
  auto session = parse_stored_session(*metadata, std::move(*secret));
  // The text already carries the CREDENTIAL_STORE prefix, and store_failure would add it a second
  // time.
  if (!session) return fail(std::move(session.error()));
  return std::optional<DeviceSession>{std::move(*session)};
}

Result<void> persist_session(platform::CredentialStore& store, const DeviceSession& session) {
  // Tested before the store is touched, so saving a freshly reset session fails and leaves the
  // earlier entries in place.
  if (!session.secret) return fail("CREDENTIAL_STORE: session has no secret");
  // Built ahead of the first write, so that a failure to produce the text changes nothing in the
  // store.
  auto metadata = session_metadata_json(session);
  if (!metadata) return fail(std::move(metadata.error()));

  // The secret and the metadata are two writes. Should the second fail, the previous secret is put
  // back so that what is stored still belongs together. A previous secret that cannot be read (a
  // damaged entry) counts as none: refusing here would leave it impossible to store any session
  // until a logout, and it could not be loaded anyway.
  std::optional<std::string> previous;
  if (auto read = store.read(kCredentialService, kSecretEntry)) previous = std::move(*read);

  // Nothing is put back when this write fails, as the metadata has not been touched yet.
  if (auto written = store.write(kCredentialService, kSecretEntry, *session.secret); !written) {
    return store_failure(std::move(written.error().text));
  }
  if (auto written = store.write(kCredentialService, kMetadataEntry, *metadata); !written) {
    // Best effort: the metadata error is what the caller needs to see.
    if (previous) {
      (void)store.write(kCredentialService, kSecretEntry, *previous);
    } else {
      (void)store.remove(kCredentialService, kSecretEntry);
    }
    return store_failure(std::move(written.error().text));
  }
  return {};
}

Result<void> clear_stored_session(platform::CredentialStore& store) {
  // The secret goes first: should removing the metadata then fail, load_stored_session already
  // reports that nothing is stored.
  for (std::string_view entry : {kSecretEntry, kMetadataEntry}) {
    // An entry that is already absent counts as removed, so clearing an empty store succeeds, as
    // does repeating a clearing that stopped halfway.
    if (auto removed = store.remove(kCredentialService, entry); !removed && !removed.error().absent) {
      return store_failure(std::move(removed.error().text));
    }
  }
  return {};
}

}  // namespace lindevar::session
