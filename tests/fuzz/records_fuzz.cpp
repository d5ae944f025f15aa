// libFuzzer target for the document reader and the device-API record readers. Besides the
// sanitizers it checks properties that hold for every input, so a wrong answer is a crash too.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "json/json.hpp"
#include "network/records/api_records.hpp"
#include "util/time.hpp"

namespace {

using lindevar::Result;
using lindevar::json::Json;
namespace json = lindevar::json;
namespace network = lindevar::network;

// Ends the process through abort(), which libFuzzer reports as a crash and saves the input for.
// Unlike assert(), it still checks when NDEBUG is defined. The property text on stderr tells which
// check failed.
void require(bool holds, const char* property) {
  if (!holds) {
    std::fprintf(stderr, "violated: %s\n", property);
    std::abort();
  }
}

// The error is looked at only when the result holds no value, since || stops at a success.
template <typename T>
void require_error_text(const Result<T>& result) {
  require(result || !result.error().empty(), "a refusal carries an error text");
}

// Takes the formatted text without checking for failure, so callers test writable() on the same
// time first and skip the round trip when it is false.
Json date(lindevar::util::UtcTime t) { return Json(lindevar::util::format_rfc3339(t).value()); }
// A date read with a UTC offset may lie just outside the years that can be written back.
bool writable(lindevar::util::UtcTime t) { return lindevar::util::is_rfc3339_time(t); }

// A record that was read is read back unchanged from the object and the array form built from it.
void check_error_envelope(const Json& value) {
  const auto envelope = network::read_error_envelope(value);
  require_error_text(envelope);
  if (!envelope) return;
  const auto& body = envelope->error;
  Json object = {{"code", body.code}, {"message", body.message}};
  // The third place stays null when there is no retry time, so the array keeps its three
  // positions. With code "busy", message "wait" and a retry of 30 it becomes ["busy","wait",30],
  // without one ["busy","wait",null].
  Json elements = Json::array({body.code, body.message, nullptr});
  if (body.retry_after_seconds) {
    object["retryAfterSeconds"] = *body.retry_after_seconds;
    elements[2] = *body.retry_after_seconds;
  }
  const auto from_object = network::read_error_envelope(Json{{"error", object}});
  require(from_object && *from_object == *envelope, "ErrorEnvelope object form round trip");
  // The envelope's only member here is the error, so its array form is an array of one around the
  // inner array: [["busy","wait",null]].
  const auto from_array = network::read_error_envelope(Json::array({elements}));
  require(from_array && *from_array == *envelope, "ErrorEnvelope array form round trip");
}

void check_clocked_response(const Json& value) {
  const auto response = network::read_clocked_response(value);
  require_error_text(response);
  if (!response || !writable(response->server_time)) return;
  Json object = Json::object();
  object["serverTime"] = date(response->server_time);
  object["data"] = response->data;
  const auto again = network::read_clocked_response(std::move(object));
  require(again && *again == *response, "ClockedResponse round trip");
}

// check_remote_text() also builds the array form by iterating over this object, so iteration has
// to give the members in the order in which the array reader takes them.
Json remote_text_object(const network::RemoteText& t) {
  Json object = Json::object();
  object["id"] = t.id;
  object["senderId"] = t.sender_id;
  object["createdAt"] = date(t.created_at);
  object["expiresAt"] = date(t.expires_at);
  object["text"] = t.text;
  object["kind"] = t.kind;
  return object;
}

void check_remote_text(const Json& value) {
  const auto text = network::remote_text_from_value(value);
  require_error_text(text);
  // The first check must come before the other two: once both readers are known to succeed or fail
  // together, reading the value or the error of object_only is valid whenever text has the same.
  if (value.is_object()) {
    const auto object_only = network::read_remote_text(value);
    require(object_only.has_value() == text.has_value(), "both RemoteText readers agree on objects");
    require(!text || *object_only == *text, "both RemoteText readers read the same object");
    require(text || object_only.error() == text.error(), "both RemoteText readers fail alike");
  } else {
    require(!network::read_remote_text(value), "the object reader refuses non-objects");
  }
  if (!text || !writable(text->created_at) || !writable(text->expires_at)) return;
  const Json object = remote_text_object(*text);
  const auto from_object = network::read_remote_text(object);
  require(from_object && *from_object == *text, "RemoteText object form round trip");
  Json elements = Json::array();
  for (const auto& [key, member] : object.items()) elements.push_back(member);
  const auto from_array = network::remote_text_from_value(std::move(elements));
  require(from_array && *from_array == *text, "RemoteText array form round trip");
}

void check_transfer(const Json& value) {
  const auto transfer = network::read_initialized_transfer(value);
  require_error_text(transfer);
  if (!transfer) return;
  // Rebuilds only the array form, with each file as an array holding its id. Transfer "t" with
  // files "a" and "b" becomes ["t",[["a"],["b"]]].
  Json files = Json::array();
  for (const auto& file : transfer->files) files.push_back(Json::array({file.id}));
  const auto again = network::read_initialized_transfer(Json::array({transfer->transfer_id, files}));
  require(again && *again == *transfer, "InitializedTransfer round trip");
}

// A list reads like its elements one by one: all of them, or the first element's error.
template <typename ReadList, typename ReadOne>
void check_list(const Json& value, ReadList read_list, ReadOne read_one) {
  if (!value.is_array()) return;
  // The list reader gets a copy of the array, as value is const and its elements are read again
  // one by one below.
  const auto list = read_list(value.get<Json::array_t>());
  std::size_t index = 0;
  for (const Json& element : value) {
    const auto one = read_one(element);
    if (!one) {
      require(!list && list.error() == one.error(), "a list fails with its first bad element's error");
      return;
    }
    // A failed list is let through here, because the bad element may still be ahead. For [good,
    // bad, good], index 0 passes, index 1 must give the list's own error, and the third element is
    // not looked at.
    require(!list || (index < list->size() && (*list)[index] == *one), "a list holds its elements in order");
    ++index;
  }
  // Reached only when no element failed, so the list must have succeeded too. Comparing sizes
  // catches surplus entries, and an empty array must give an empty list.
  require(list && list->size() == index, "a list of good elements holds every one");
}

// Runs the readers whatever the shape of the value, because refusals are checked as well; the list
// checks skip anything but an array.
void check_readers(const Json& value) {
  check_error_envelope(value);
  check_clocked_response(value);
  check_remote_text(value);
  check_transfer(value);
  check_list(value, network::parse_remote_texts, network::remote_text_from_value);
  check_list(value, network::deserialize_initialized_files, network::read_initialized_file);
  const auto file = network::read_initialized_file(value);
  require_error_text(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The input has a length but no terminating zero, and zero bytes inside it reach the parser as
  // well.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto document = json::parse_document(text);
  if (!document) {
    require(document.error().find(" at line ") != std::string::npos, "a syntax error names its position");
    return 0;
  }

  const std::string compact = json::write_compact(*document);
  const auto again = json::parse_document(compact);
  // Has to precede the comparisons below, which dereference the second parse. Comparing the
  // written texts afterwards also catches differences that value equality may let pass.
  require(again.has_value(), "compact text parses");
  require(*again == *document, "compact text parses to an equal value");
  require(json::write_compact(*again) == compact, "writing is stable");

  // The document itself and one level down, where envelopes keep their records.
  check_readers(*document);
  // Iterating over an object gives its member values, so in {"data":[...]} the inner array goes
  // through the list checks too. Scalars have no children to visit.
  if (document->is_structured()) {
    for (const Json& child : *document) check_readers(child);
  }
  return 0;
}
