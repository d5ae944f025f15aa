/*
 * Converts single JSON values into C++ values for the record readers; a value of the wrong kind
 * becomes an error text built by invalid_type from describe_value, not an exception.
 */
#include "json/record_reader.hpp"

#include <utility>

namespace lindevar::json {

std::string describe_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer:
      return "integer `" + write_compact(value) + "`";
    case Json::value_t::number_float:
      return "floating point `" + write_compact(value) + "`";
    case Json::value_t::string:
      return "string " + write_compact(value);  // quoted and escaped as in JSON
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::discarded:
      break;
  }
  // Reached only for a discarded value, whose case breaks out of the switch.
  return "unit value";
}

std::unexpected<std::string> invalid_type(const Json& value, std::string_view expected) {
  return fail("invalid type: " + describe_value(value) + ", expected " + std::string(expected));
}

Result<std::string> read_text(Json value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  // The value is owned here, so its string can be moved out.
  return std::move(value.get_ref<std::string&>());
}

Result<std::uint64_t> read_u64(Json value) {
  // Must come first: is_number_integer is also true for unsigned numbers, and 18446744073709551615
  // read as int64 would turn into -1 and be refused.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // Values built in code store non-negative signed numbers as signed integers.
  if (value.is_number_integer()) {
    const auto signed_value = value.get<std::int64_t>();
    if (signed_value < 0) return fail("invalid value: " + describe_value(value) + ", expected u64");
    return static_cast<std::uint64_t>(signed_value);
  }
  // Floats end here even when whole: 1.0 gives "invalid type: floating point `1.0`, expected u64".
  return invalid_type(value, "u64");
}

Result<util::UtcTime> read_date(Json value) {
  // get_ref throws on a non-string, so the kind is checked first.
  if (!value.is_string()) return invalid_type(value, "an RFC 3339 date-time string");
  return util::parse_rfc3339(value.get_ref<const std::string&>());
}

Result<Json> read_any(Json value) { return value; }

}  // namespace lindevar::json
