/*
 * Checks how JSON from the server turns into typed records, and which exact error a malformed
 * record gives. Each table row is a JSON text with either the expected record or the expected
 * error; check parses the text, passes the document to the reader under test and compares the
 * outcome. The rows cover the two forms a record can take, an object with named members or an
 * array with the fields in order, along with missing, repeated, unknown and wrongly typed fields.
 * The stream operators exist so that failures print whole records.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "json/json.hpp"
#include "json/record_reader.hpp"
#include "network/records/api_records.hpp"
#include "util/time.hpp"

namespace lindevar::network {

// Readable failure output; times as seconds and nanoseconds since 1970.
static std::string show(const util::UtcTime& t) { return std::to_string(t.seconds) + "." + std::to_string(t.nanos); }

// These operators stand in the namespace of the records, outside the unnamed one, because
// GoogleTest finds them by argument-dependent lookup when it prints a value. An absent retry
// prints as "none", which keeps it distinct from 0.
std::ostream& operator<<(std::ostream& out, const ErrorBody& b) {
  out << "{" << b.code << ", " << b.message << ", ";
  if (b.retry_after_seconds) {
    out << *b.retry_after_seconds;
  } else {
    out << "none";
  }
  return out << "}";
}
std::ostream& operator<<(std::ostream& out, const ErrorEnvelope& e) { return out << e.error; }
// The data goes through write_compact, so repeated keys and their order stay visible in the
// output.
std::ostream& operator<<(std::ostream& out, const ClockedResponse& r) {
  return out << "{" << show(r.server_time) << ", " << json::write_compact(r.data) << "}";
}
// The text is put in quotes so that an empty one can be seen in the failure message.
std::ostream& operator<<(std::ostream& out, const RemoteText& t) {
  return out << "{" << t.id << ", " << t.sender_id << ", " << show(t.created_at) << ", " << show(t.expires_at) << ", \""
             << t.text << "\", " << t.kind << "}";
}
std::ostream& operator<<(std::ostream& out, const InitializedFile& f) { return out << f.id; }
// Each file is followed by a blank, so two files print as [f1 f2 ].
std::ostream& operator<<(std::ostream& out, const InitializedTransfer& t) {
  out << "{" << t.transfer_id << ", [";
  for (const auto& f : t.files) out << f << " ";
  return out << "]}";
}

namespace {

using json::Json;

constexpr util::UtcTime noon{1714564800, 0};       // 2024-05-01T12:00:00Z
// Exactly 86400 seconds after noon. Two different times make a reader that mixes up createdAt and
// expiresAt fail.
constexpr util::UtcTime next_noon{1714651200, 0};  // 2024-05-02T12:00:00Z

// One row of a table. The text has to be valid JSON, since what is under test is the step from
// document to record.
template <typename Record>
struct Case {
  std::string name;
  std::string text;
  // Holds a record if the text should be read, or an error made with fail if it should be refused;
  // check chooses its comparison by which of the two is present.
  Result<Record> expected;
};

// Parses each text, reads it and compares with the expected record or exact error text.
template <typename Record, typename Reader>
void check(const std::vector<Case<Record>>& cases, Reader read) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + ": " + c.text);
    auto document = json::parse_document(c.text);
    // A typing slip in a table is reported as such and skipped, so it cannot pass for a refusal by
    // the reader.
    if (!document) {
      ADD_FAILURE() << "test text is not JSON: " << document.error();
      continue;
    }
    // The document is given up to the reader and not used afterwards.
    const Result<Record> actual = read(std::move(*document));
    // A record is expected, so a refusal prints its reason and anything else is compared field by
    // field through the record's ==.
    if (c.expected) {
      if (!actual) {
        ADD_FAILURE() << "refused: " << actual.error();
      } else {
        EXPECT_EQ(*actual, *c.expected);
      }
    } else if (actual) {
      ADD_FAILURE() << "accepted as " << *actual << ", expected error: " << c.expected.error();
    } else {
      EXPECT_EQ(actual.error(), c.expected.error());
    }
  }
}

// Gives the list readers the bare array type they take. If the text is not an array, the failure
// is recorded and an empty array is returned, so the calling test continues and does not abort.
Json::array_t array_of(const std::string& text) {
  auto document = json::parse_document(text);
  EXPECT_TRUE(document && document->is_array()) << text;
  return document && document->is_array() ? std::move(document->get_ref<Json::array_t&>()) : Json::array_t{};
}

// Leaving out the retry stands for both an absent and a null member, which the reader must treat
// alike.
ErrorEnvelope envelope(std::string code, std::string message, std::optional<std::uint64_t> retry = std::nullopt) {
  return {{std::move(code), std::move(message), retry}};
}

// Unknown keys are skipped, even repeated ones, and names must match in case. Members are read in
// document order, so a wrong type is reported before a missing field; missing fields are then
// reported in the order code, message. A repeated field is refused before its second value is
// looked at: the second "error" is an empty object, yet the message is about the duplicate. Two
// nulls for the retry count as a duplicate too.
TEST(ErrorEnvelopeRecord, ReadsBothFormsAndRefusesBadShapes) {
  // The record type is spelled out because it cannot be deduced from a braced table. In array form
  // the retry may be null but not left out, so two elements are refused, while in object form it
  // may be absent. Elements are checked before the length, so [5,"M",1,2] complains about the 5. A
  // retry of -1 is an invalid value, but 2.0 is an invalid type, as is 18446744073709551616, which
  // the parser has already turned into floating point.
  check<ErrorEnvelope>(
      {
          {"all fields", R"({"error":{"code":"RATE_LIMITED","message":"slow","retryAfterSeconds":30}})",
           envelope("RATE_LIMITED", "slow", 30)},
          {"retry absent", R"({"error":{"code":"C","message":"M"}})", envelope("C", "M")},
          {"retry null", R"({"error":{"code":"C","message":"M","retryAfterSeconds":null}})", envelope("C", "M")},
          {"largest retry", R"({"error":{"code":"C","message":"M","retryAfterSeconds":18446744073709551615}})",
           envelope("C", "M", 18446744073709551615u)},
          {"member order free", R"({"error":{"retryAfterSeconds":0,"message":"M","code":"C"}})", envelope("C", "M", 0)},
          {"unknown keys with nested junk skipped",
           R"({"trace":{"a":[1,{"b":null}],"error":7},"error":{"x":[[{}]],"code":"C","message":"M","e":{"code":1}},"z":null})",
           envelope("C", "M")},
          {"unknown key repeated", R"({"x":1,"x":2,"error":{"code":"C","message":"M"}})", envelope("C", "M")},
          {"case-different keys skipped", R"({"error":{"Code":5,"code":"C","MESSAGE":5,"message":"M"}})",
           envelope("C", "M")},
          {"array form", R"([["C","M",5]])", envelope("C", "M", 5)},
          {"array form with null retry", R"([["C","M",null]])", envelope("C", "M")},
          {"object inside array", R"([{"code":"C","message":"M"}])", envelope("C", "M")},
          {"duplicate code", R"({"error":{"code":"A","message":"M","code":"B"}})", fail("duplicate field `code`")},
          {"duplicate null retry",
           R"({"error":{"code":"C","message":"M","retryAfterSeconds":null,"retryAfterSeconds":null}})",
           fail("duplicate field `retryAfterSeconds`")},
          {"duplicate error", R"({"error":{"code":"C","message":"M"},"error":{}})", fail("duplicate field `error`")},
          {"missing error", R"({"Error":{"code":"C","message":"M"}})", fail("missing field `error`")},
          {"missing code before message", R"({"error":{}})", fail("missing field `code`")},
          {"missing message", R"({"error":{"code":"C"}})", fail("missing field `message`")},
          {"type error met before the missing field", R"({"error":{"message":5}})",
           fail("invalid type: integer `5`, expected a string")},
          {"null code", R"({"error":{"code":null,"message":"M"}})", fail("invalid type: null, expected a string")},
          {"number code", R"({"error":{"code":5,"message":"M"}})",
           fail("invalid type: integer `5`, expected a string")},
          {"map message", R"({"error":{"code":"C","message":{}}})", fail("invalid type: map, expected a string")},
          {"negative retry", R"({"error":{"code":"C","message":"M","retryAfterSeconds":-1}})",
           fail("invalid value: integer `-1`, expected u64")},
          {"fractional retry", R"({"error":{"code":"C","message":"M","retryAfterSeconds":1.5}})",
           fail("invalid type: floating point `1.5`, expected u64")},
          {"whole float retry", R"({"error":{"code":"C","message":"M","retryAfterSeconds":2.0}})",
           fail("invalid type: floating point `2.0`, expected u64")},
          {"retry past u64", R"({"error":{"code":"C","message":"M","retryAfterSeconds":18446744073709551616}})",
           fail("invalid type: floating point `1.8446744073709552e+19`, expected u64")},
          {"text retry, escaped in the error", R"({"error":{"code":"C","message":"M","retryAfterSeconds":"3\"0"}})",
           fail(R"(invalid type: string "3\"0", expected u64)")},
          {"boolean retry", R"({"error":{"code":"C","message":"M","retryAfterSeconds":true}})",
           fail("invalid type: boolean `true`, expected u64")},
          {"sequence retry", R"({"error":{"code":"C","message":"M","retryAfterSeconds":[]}})",
           fail("invalid type: sequence, expected u64")},
          {"error as text", R"({"error":"boom"})", fail(R"(invalid type: string "boom", expected struct ErrorBody)")},
          {"error null", R"({"error":null})", fail("invalid type: null, expected struct ErrorBody")},
          {"top level number", "42", fail("invalid type: integer `42`, expected struct ErrorEnvelope")},
          {"top level negative", "-5", fail("invalid type: integer `-5`, expected struct ErrorEnvelope")},
          {"top level false", "false", fail("invalid type: boolean `false`, expected struct ErrorEnvelope")},
          {"top level null", "null", fail("invalid type: null, expected struct ErrorEnvelope")},
          {"two of three elements", R"([["C","M"]])",
           fail("invalid length 2, expected struct ErrorBody with 3 elements")},
          {"four of three elements", R"([["C","M",1,2]])", fail("invalid length 4, expected fewer elements in array")},
          {"element type checked before length", R"([[5,"M",1,2]])",
           fail("invalid type: integer `5`, expected a string")},
          {"empty envelope array", "[]", fail("invalid length 0, expected struct ErrorEnvelope with 1 element")},
          {"envelope array too long", R"([["C","M",1],null])",
           fail("invalid length 2, expected fewer elements in array")},
      },
      read_error_envelope);
}

TEST(ClockedResponseRecord, ReadsTimeAndAnyData) {
  // The parse result is dereferenced unchecked, so the rows must pass valid JSON here.
  const auto with_data = [](const std::string& data) { return ClockedResponse{noon, *json::parse_document(data)}; };
  // The expected message is taken from the date parser itself. The row using it thus checks that
  // the reader passes that text on unchanged, and does not depend on its wording. The assertion
  // must come first, because there is an error to read only if parsing failed.
  const auto bad_date = util::parse_rfc3339("yesterday");
  ASSERT_FALSE(bad_date);
  const std::string bad_date_error = bad_date.error();
  // Data may be any JSON value: null counts as present, whereas leaving the member out is an
  // error. Its repeated keys are kept, although a repeated "data" in the record itself is refused.
  // A time with an offset is converted: 14:30 at +02:30 is 12:00 UTC, equal to noon.
  check<ClockedResponse>(
      {
          {"object data", R"({"serverTime":"2024-05-01T12:00:00Z","data":{"k":[1,2]}})", with_data(R"({"k":[1,2]})")},
          {"null data is a value", R"({"data":null,"serverTime":"2024-05-01T12:00:00Z"})", with_data("null")},
          {"data keeps duplicate keys", R"({"serverTime":"2024-05-01T12:00:00Z","data":{"a":1,"a":2}})",
           with_data(R"({"a":1,"a":2})")},
          {"offset converted to UTC", R"({"serverTime":"2024-05-01T14:30:00+02:30","data":1})", with_data("1")},
          {"array form", R"(["2024-05-01T12:00:00Z",[true]])", with_data("[true]")},
          {"missing serverTime first", "{}", fail("missing field `serverTime`")},
          {"missing serverTime", R"({"data":1})", fail("missing field `serverTime`")},
          {"missing data", R"({"serverTime":"2024-05-01T12:00:00Z"})", fail("missing field `data`")},
          {"duplicate data", R"({"serverTime":"2024-05-01T12:00:00Z","data":1,"data":null})",
           fail("duplicate field `data`")},
          {"number time", R"({"serverTime":1714564800,"data":1})",
           fail("invalid type: integer `1714564800`, expected an RFC 3339 date-time string")},
          {"null time", R"({"serverTime":null,"data":1})",
           fail("invalid type: null, expected an RFC 3339 date-time string")},
          {"unreadable time", R"({"serverTime":"yesterday","data":1})", fail(bad_date_error)},
          {"one element", R"(["2024-05-01T12:00:00Z"])",
           fail("invalid length 1, expected struct ClockedResponse with 2 elements")},
          {"three elements", R"(["2024-05-01T12:00:00Z",1,2])",
           fail("invalid length 3, expected fewer elements in array")},
          {"text", R"("2024-05-01T12:00:00Z")",
           fail(R"(invalid type: string "2024-05-01T12:00:00Z", expected struct ClockedResponse)")},
      },
      read_clocked_response);
}

// The record that the tables' common id, sender and times produce, so that a row states just the
// text and kind it is about.
RemoteText remote(std::string text, std::string kind = "text") {
  return {"t1", "d1", noon, next_noon, std::move(text), std::move(kind)};
}

// Text is the one field that may be missing and then reads as empty; null is still refused in both
// forms. Kind is an open set: an unknown word is kept as it is. The remaining fields are required
// and reported in the order id, senderId, createdAt, expiresAt, kind.
TEST(RemoteTextRecord, ReadsObjectsAndArrays) {
  // In array form the default for text does not help, because kind comes after it: four elements
  // get past text and then fail for lack of kind, with the length 4 in the message. Six elements
  // are needed and a seventh is refused. 15:00 at +03:00 equals noon.
  check<RemoteText>(
      {
          {"all fields",
           R"({"id":"t1","senderId":"d1","createdAt":"2024-05-01T12:00:00Z","expiresAt":"2024-05-02T12:00:00Z","text":"hi","kind":"text"})",
           remote("hi")},
          {"missing text is empty",
           R"({"id":"t1","senderId":"d1","createdAt":"2024-05-01T12:00:00Z","expiresAt":"2024-05-02T12:00:00Z","kind":"text"})",
           remote("")},
          {"any kind text",
           R"({"kind":"future-kind","id":"t1","senderId":"d1","createdAt":"2024-05-01T12:00:00Z","expiresAt":"2024-05-02T12:00:00Z"})",
           remote("", "future-kind")},
          {"offset +03:00 is three hours earlier in UTC",
           R"({"id":"t1","senderId":"d1","createdAt":"2024-05-01T15:00:00+03:00","expiresAt":"2024-05-02T12:00:00Z","text":"x","kind":"text"})",
           remote("x")},
          {"null text fails",
           R"({"id":"t1","senderId":"d1","createdAt":"2024-05-01T12:00:00Z","expiresAt":"2024-05-02T12:00:00Z","text":null,"kind":"text"})",
           fail("invalid type: null, expected a string")},
          {"duplicate text", R"({"text":"a","id":"t1","text":"b"})", fail("duplicate field `text`")},
          {"expiresAt a number",
           R"({"id":"t1","senderId":"d1","createdAt":"2024-05-01T12:00:00Z","expiresAt":1714651200,"kind":"text"})",
           fail("invalid type: integer `1714651200`, expected an RFC 3339 date-time string")},
          {"missing id first", R"({"text":"x"})", fail("missing field `id`")},
          {"missing senderId", R"({"id":"t1","kind":"text"})", fail("missing field `senderId`")},
          {"missing createdAt", R"({"id":"t1","senderId":"d1","expiresAt":"2024-05-02T12:00:00Z"})",
           fail("missing field `createdAt`")},
          {"missing expiresAt", R"({"id":"t1","senderId":"d1","createdAt":"2024-05-01T12:00:00Z"})",
           fail("missing field `expiresAt`")},
          {"missing kind, text not required",
           R"({"id":"t1","senderId":"d1","createdAt":"2024-05-01T12:00:00Z","expiresAt":"2024-05-02T12:00:00Z"})",
           fail("missing field `kind`")},
          {"array form", R"(["t1","d1","2024-05-01T12:00:00Z","2024-05-02T12:00:00Z","hi","text"])", remote("hi")},
          {"array form null text fails", R"(["t1","d1","2024-05-01T12:00:00Z","2024-05-02T12:00:00Z",null,"text"])",
           fail("invalid type: null, expected a string")},
          {"five elements", R"(["t1","d1","2024-05-01T12:00:00Z","2024-05-02T12:00:00Z","hi"])",
           fail("invalid length 5, expected struct RemoteText with 6 elements")},
          {"four elements: text defaulted, kind missing",
           R"(["t1","d1","2024-05-01T12:00:00Z","2024-05-02T12:00:00Z"])",
           fail("invalid length 4, expected struct RemoteText with 6 elements")},
          {"three elements", R"(["t1","d1","2024-05-01T12:00:00Z"])",
           fail("invalid length 3, expected struct RemoteText with 6 elements")},
          {"seven elements", R"(["t1","d1","2024-05-01T12:00:00Z","2024-05-02T12:00:00Z","hi","text",0])",
           fail("invalid length 7, expected fewer elements in array")},
          {"floating point", "0.25", fail("invalid type: floating point `0.25`, expected struct RemoteText")},
      },
      remote_text_from_value);
}

// A stricter reader for the same record: it takes the object form with the same default for text,
// but answers an array with a type error. The array row here is the one that
// remote_text_from_value accepts above, which shows the difference between the two readers.
TEST(RemoteTextRecord, ObjectReaderRefusesArrays) {
  check<RemoteText>(
      {
          {"object",
           R"({"id":"t1","senderId":"d1","createdAt":"2024-05-01T12:00:00Z","expiresAt":"2024-05-02T12:00:00Z","kind":"text"})",
           remote("")},
          {"array", R"(["t1","d1","2024-05-01T12:00:00Z","2024-05-02T12:00:00Z","hi","text"])",
           fail("invalid type: sequence, expected struct RemoteText")},
          {"text", R"("t1")", fail(R"(invalid type: string "t1", expected struct RemoteText)")},
      },
      read_remote_text);
}

TEST(RemoteTextRecord, FeedListStopsAtFirstBadElement) {
  const std::string first =
      R"({"id":"t1","senderId":"d1","createdAt":"2024-05-01T12:00:00Z","expiresAt":"2024-05-02T12:00:00Z","text":"hi","kind":"text"})";
  // The array form beside an object: one feed may mix both, and its order must be kept.
  const std::string second = R"(["t1","d1","2024-05-01T12:00:00Z","2024-05-02T12:00:00Z","yo","link"])";
  const std::string no_kind =
      R"({"id":"t3","senderId":"d1","createdAt":"2024-05-01T12:00:00Z","expiresAt":"2024-05-02T12:00:00Z"})";

  const auto feed = parse_remote_texts(array_of("[" + first + "," + second + "]"));
  ASSERT_TRUE(feed) << feed.error();
  EXPECT_EQ(*feed, (std::vector<RemoteText>{remote("hi"), remote("yo", "link")}));

  // Two elements are bad, the one without kind and the 5 after it. The error must be that of the
  // earlier one, and the good elements before it are not returned.
  const auto failed = parse_remote_texts(array_of("[" + first + "," + second + "," + no_kind + ",5]"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "missing field `kind`");

  // An empty feed is a success with no texts, not an error.
  const auto empty = parse_remote_texts({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Builds the expected record from plain ids; each string is moved into a file record of its own.
InitializedTransfer transfer(std::string id, std::vector<std::string> files) {
  InitializedTransfer t{std::move(id), {}};
  for (auto& f : files) t.files.push_back({std::move(f)});
  return t;
}

// The list of files must be present and must be an array, but it may be empty. An error inside a
// file is passed up as it is, without saying which file it was in.
TEST(InitializedTransferRecord, ReadsFilesList) {
  // The forms can be nested freely: in ["x1",[["f1"]]] the outer array is the transfer, the next
  // one the list and the innermost one a file. With both fields missing, transferId is the one
  // reported. A key spelled TransferID counts as unknown, so it leads to the missing field error.
  check<InitializedTransfer>(
      {
          {"files in both forms", R"({"transferId":"x1","files":[{"id":"f1"},["f2"]]})", transfer("x1", {"f1", "f2"})},
          {"empty files", R"({"transferId":"x1","files":[]})", transfer("x1", {})},
          {"array form", R"(["x1",[["f1"]]])", transfer("x1", {"f1"})},
          {"case-different key skipped", R"({"TransferID":"x1","files":[]})", fail("missing field `transferId`")},
          {"transferId checked before files", "{}", fail("missing field `transferId`")},
          {"missing files", R"({"transferId":"x1"})", fail("missing field `files`")},
          {"files a map", R"({"transferId":"x1","files":{"id":"f1"}})", fail("invalid type: map, expected a sequence")},
          {"files null", R"({"transferId":"x1","files":null})", fail("invalid type: null, expected a sequence")},
          {"files a string", R"({"transferId":"x1","files":"f1"})",
           fail(R"(invalid type: string "f1", expected a sequence)")},
          {"bad file element", R"({"transferId":"x1","files":[{"id":"f1"},{}]})", fail("missing field `id`")},
          {"file id a number", R"({"transferId":"x1","files":[{"id":1}]})",
           fail("invalid type: integer `1`, expected a string")},
          {"file element a number", R"({"transferId":"x1","files":[7]})",
           fail("invalid type: integer `7`, expected struct InitializedFile")},
          {"one element", R"(["x1"])", fail("invalid length 1, expected struct InitializedTransfer with 2 elements")},
      },
      read_initialized_transfer);
}

// A record with a single field still has an array form, with exactly one element. Unknown members
// such as size are ignored, and a repeated id is refused even when both values are equal.
TEST(InitializedFileRecord, ReadsOneElementArrays) {
  check<InitializedFile>(
      {
          {"object", R"({"id":"f1","size":10})", InitializedFile{"f1"}},
          {"one-element array", R"(["f1"])", InitializedFile{"f1"}},
          {"empty array", "[]", fail("invalid length 0, expected struct InitializedFile with 1 element")},
          {"two elements", R"(["f1","f2"])", fail("invalid length 2, expected fewer elements in array")},
          {"duplicate id", R"({"id":"f1","id":"f1"})", fail("duplicate field `id`")},
          {"key with different case", R"({"ID":"f1"})", fail("missing field `id`")},
      },
      read_initialized_file);

  // The list reader takes a bare array and accepts both forms side by side.
  const auto files = deserialize_initialized_files(array_of(R"([{"id":"a"},["b"]])"));
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(*files, (std::vector<InitializedFile>{{"a"}, {"b"}}));
  // The empty object at the end would give a missing field error, so the message about null proves
  // that reading stops at the first bad element.
  const auto failed = deserialize_initialized_files(array_of(R"([{"id":"a"},null,{}])"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "invalid type: null, expected struct InitializedFile");
}

// Values built in code hold non-negative numbers as signed integers; they read like parsed ones.
TEST(RecordReaderValues, U64AcceptsSignedNonNegative) {
  // The parser would store this 7 as unsigned; built from an int64_t it has the signed kind. The
  // reader therefore has to look at the sign of the value and not just at its kind.
  EXPECT_EQ(json::read_u64(Json(std::int64_t{7})), 7u);
  // A negative value gets the same wording as a parsed one, such as the retry of -1 above.
  EXPECT_EQ(json::read_u64(Json(std::int64_t{-7})).error(), "invalid value: integer `-7`, expected u64");
  EXPECT_EQ(json::read_u64(Json(std::uint64_t{7})), 7u);
}

}  // namespace
}  // namespace lindevar::network
