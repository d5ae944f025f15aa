#pragma once

// Declarative reading of records from parsed JSON values. A record is described once by its name
// and a table of fields; each field names its key, how its value is read and whether it may be
// left out. Objects and arrays (elements in field order) are both accepted:
//
//   static const RecordReader<Point> reader{"Point", {
//       field("x", &Point::x, read_u64),
//       optional_field("label", &Point::label, read_text),
//   }};
//   Result<Point> point = reader.read(std::move(value));
//
// Error texts are part of the contract with the rest of the client and are kept exact, e.g.
// "missing field `x`" or "invalid type: string \"a\", expected u64".

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "json/json.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace lindevar::json {

using Status = Result<void>;

// How an unexpected value is named in errors: "null", "boolean `true`", "integer `-5`",
// "floating point `1.5`", "string \"abc\"", "sequence", "map".
std::string describe_value(const Json& value);

// "invalid type: {described value}, expected {expected}".
std::unexpected<std::string> invalid_type(const Json& value, std::string_view expected);

// Readers for single values. Null is a wrong type for each of them.
Result<std::string> read_text(Json value);    // expects "a string"
Result<std::uint64_t> read_u64(Json value);   // expects "u64"; negative integers are invalid values
Result<util::UtcTime> read_date(Json value);  // an RFC 3339 string; the date reader's error text
Result<Json> read_any(Json value);            // any value, null included

// What a value reader produces.
template <typename Reader>
using read_value_t = typename std::invoke_result_t<const Reader&, Json>::value_type;

// Reads every element in order; the first failure is the result.
template <typename Reader>
Result<std::vector<read_value_t<Reader>>> read_list(Json::array_t elements, const Reader& read_element) {
  std::vector<read_value_t<Reader>> values;
  values.reserve(elements.size());
  for (Json& element : elements) {
    auto value = read_element(std::move(element));
    if (!value) return fail(std::move(value.error()));
    values.push_back(std::move(*value));
  }
  return values;
}

// A value reader for an array whose elements are read with `read_element`.
template <typename Reader>
auto list_of(Reader read_element) {
  return [read_element](Json value) -> Result<std::vector<read_value_t<Reader>>> {
    if (!value.is_array()) return invalid_type(value, "a sequence");
    return read_list(std::move(value.get_ref<Json::array_t&>()), read_element);
  };
}

enum class Presence {
  required,   // must be given; null is read like any other value
  optional,   // may be absent; null also means not given
  defaulted,  // may be absent (keeps the record's default, also in the array form); null is read
};

template <typename Record>
struct Field {
  std::string key;  // compared byte for byte
  Presence presence = Presence::required;
  std::function<Status(Record&, Json&&)> read;
};

// A field stored in `member` by `read` (a value reader returning Result<T>). For an optional
// field the member is a std::optional<T>.
template <typename Record, typename Member, typename Reader>
Field<Record> field(std::string key, Member Record::*member, Reader read, Presence presence = Presence::required) {
  return {std::move(key), presence, [member, read](Record& record, Json&& value) -> Status {
            auto result = read(std::move(value));
            if (!result) return fail(std::move(result.error()));
            record.*member = std::move(*result);
            return {};
          }};
}

template <typename Record, typename Member, typename Reader>
Field<Record> optional_field(std::string key, Member Record::*member, Reader read) {
  return field(std::move(key), member, std::move(read), Presence::optional);
}

template <typename Record, typename Member, typename Reader>
Field<Record> defaulted_field(std::string key, Member Record::*member, Reader read) {
  return field(std::move(key), member, std::move(read), Presence::defaulted);
}

template <typename Record>
class RecordReader {
 public:
  RecordReader(std::string_view name, std::vector<Field<Record>> fields) : name_(name), fields_(std::move(fields)) {}

  // An object, or an array holding the field values in field order.
  Result<Record> read(Json value) const {
    if (value.is_object()) return from_members(value.get_ref<Json::object_t&>());
    if (value.is_array()) return from_elements(value.get_ref<Json::array_t&>());
    return invalid_type(value, expectation());
  }

  // Only the object form.
  Result<Record> read_object(Json value) const {
    if (value.is_object()) return from_members(value.get_ref<Json::object_t&>());
    return invalid_type(value, expectation());
  }

  Result<Record> operator()(Json value) const { return read(std::move(value)); }

 private:
  std::string expectation() const { return "struct " + name_; }

  Result<Record> from_members(Json::object_t& object) const {
    Record record{};
    std::vector<bool> seen(fields_.size(), false);
    // Through the vector base: every member, duplicates included, in document order.
    for (auto& [key, value] : static_cast<Json::object_t::Container&>(object)) {
      std::size_t index = 0;
      while (index < fields_.size() && fields_[index].key != key) ++index;
      if (index == fields_.size()) continue;
      if (seen[index]) return fail("duplicate field `" + key + "`");
      seen[index] = true;
      const Field<Record>& entry = fields_[index];
      if (entry.presence == Presence::optional && value.is_null()) continue;
      if (auto status = entry.read(record, std::move(value)); !status) {
        return fail(std::move(status.error()));
      }
    }
    for (std::size_t index = 0; index < fields_.size(); ++index) {
      if (!seen[index] && fields_[index].presence == Presence::required) {
        return fail("missing field `" + fields_[index].key + "`");
      }
    }
    return record;
  }

  Result<Record> from_elements(Json::array_t& elements) const {
    Record record{};
    std::size_t next = 0;
    for (const Field<Record>& entry : fields_) {
      if (next == elements.size()) {
        if (entry.presence == Presence::defaulted) continue;
        return fail("invalid length " + std::to_string(elements.size()) + ", expected struct " + name_ + " with " +
                    std::to_string(fields_.size()) + (fields_.size() == 1 ? " element" : " elements"));
      }
      Json& value = elements[next++];
      if (entry.presence == Presence::optional && value.is_null()) continue;
      if (auto status = entry.read(record, std::move(value)); !status) {
        return fail(std::move(status.error()));
      }
    }
    if (next < elements.size()) {
      return fail("invalid length " + std::to_string(elements.size()) + ", expected fewer elements in array");
    }
    return record;
  }

  std::string name_;
  std::vector<Field<Record>> fields_;
};

}  // namespace lindevar::json
