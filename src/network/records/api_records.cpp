#include "network/records/api_records.hpp"

#include <utility>

#include "json/record_reader.hpp"

namespace lindevar::network {
namespace {

using json::Json;

Result<ErrorBody> read_error_body(Json value) {
  static const json::RecordReader<ErrorBody> reader{
      "ErrorBody",
      {
          json::field("code", &ErrorBody::code, json::read_text),
          json::field("message", &ErrorBody::message, json::read_text),
          json::optional_field("retryAfterSeconds", &ErrorBody::retry_after_seconds, json::read_u64),
      }};
  return reader.read(std::move(value));
}

const json::RecordReader<RemoteText>& remote_text_reader() {
  static const json::RecordReader<RemoteText> reader{
      "RemoteText",
      {
          json::field("id", &RemoteText::id, json::read_text),
          json::field("senderId", &RemoteText::sender_id, json::read_text),
          json::field("createdAt", &RemoteText::created_at, json::read_date),
          json::field("expiresAt", &RemoteText::expires_at, json::read_date),
          json::defaulted_field("text", &RemoteText::text, json::read_text),
          json::field("kind", &RemoteText::kind, json::read_text),
      }};
  return reader;
}

}  // namespace

Result<ClockedResponse> read_clocked_response(Json value) {
  static const json::RecordReader<ClockedResponse> reader{
      "ClockedResponse",
      {
          json::field("serverTime", &ClockedResponse::server_time, json::read_date),
          json::field("data", &ClockedResponse::data, json::read_any),
      }};
  return reader.read(std::move(value));
}

Result<ErrorEnvelope> read_error_envelope(Json value) {
  static const json::RecordReader<ErrorEnvelope> reader{
      "ErrorEnvelope",
      {
          json::field("error", &ErrorEnvelope::error, read_error_body),
      }};
  return reader.read(std::move(value));
}

Result<RemoteText> remote_text_from_value(Json value) { return remote_text_reader().read(std::move(value)); }

Result<RemoteText> read_remote_text(Json object) { return remote_text_reader().read_object(std::move(object)); }

Result<std::vector<RemoteText>> parse_remote_texts(Json::array_t elements) {
  return json::read_list(std::move(elements), remote_text_from_value);
}

Result<InitializedTransfer> read_initialized_transfer(Json value) {
  static const json::RecordReader<InitializedTransfer> reader{
      "InitializedTransfer",
      {
          json::field("transferId", &InitializedTransfer::transfer_id, json::read_text),
          json::field("files", &InitializedTransfer::files, json::list_of(read_initialized_file)),
      }};
  return reader.read(std::move(value));
}

Result<InitializedFile> read_initialized_file(Json value) {
  static const json::RecordReader<InitializedFile> reader{"InitializedFile",
                                                          {
                                                              json::field("id", &InitializedFile::id, json::read_text),
                                                          }};
  return reader.read(std::move(value));
}

Result<std::vector<InitializedFile>> deserialize_initialized_files(Json::array_t elements) {
  return json::read_list(std::move(elements), read_initialized_file);
}

}  // namespace lindevar::network
