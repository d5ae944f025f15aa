/*
 * Turns a command's JSON arguments into typed values for the handlers. Each reader looks the key
 * up first and then checks the type, and both kinds of failure are worded as the shell's
 * invalid-argument error with the command and key. Required readers pass on a missing key as an
 * error, while optional ones turn it into an empty value.
 */
#include "core/arguments.hpp"

#include "json/record_reader.hpp"

namespace lindevar::core {

namespace {

// The argument's value, or the missing-key error. Null counts as missing only for optional ones.
Result<const json::Json*> find(const shell::Invocation& call, std::string_view key) {
  // The pointer returned leads into the call's own arguments and is valid only as long as they
  // are. Arguments that are no object fail like a missing key.
  if (call.args.is_object()) {
    if (auto it = call.args.find(std::string(key)); it != call.args.end()) return &*it;
  }
  return fail(shell::invalid_argument_text(call.command, key,
                                           "command " + call.command + " missing required key " + std::string(key)));
}

// Passes a good value through and rewraps a failed one, so the reader's message gains the command
// and key.
template <typename T>
Result<T> convert(const shell::Invocation& call, std::string_view key, Result<T> value) {
  if (!value) return fail(shell::invalid_argument_text(call.command, key, value.error()));
  return value;
}

Result<std::uint64_t> read_unsigned(const json::Json& value) {
  // Only an integer: 1.0 and 2^64 arrive as floating point and are refused; a negative one too.
  return json::read_u64(value);
}

}  // namespace

Result<std::string> required_string(const shell::Invocation& call, std::string_view key) {
  auto value = find(call, key);
  if (!value) return fail(std::move(value.error()));
  return convert(call, key, json::read_text(**value));
}

Result<std::optional<std::string>> optional_string(const shell::Invocation& call, std::string_view key) {
  auto value = find(call, key);
  // Only absence is forgiven here: a value of the wrong type still fails instead of counting as
  // not given.
  if (!value || (*value)->is_null()) return std::optional<std::string>();
  auto text = convert(call, key, json::read_text(**value));
  if (!text) return fail(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

Result<bool> required_bool(const shell::Invocation& call, std::string_view key) {
  auto value = find(call, key);
  if (!value) return fail(std::move(value.error()));
  // Nothing is coerced: 0, "true" and null are all refused.
  if (!(*value)->is_boolean()) return convert<bool>(call, key, json::invalid_type(**value, "a boolean"));
  return (*value)->get<bool>();
}

// A missing key or null gives an empty optional, 900 gives 900, and -1 is an error, so callers can
// tell "not given" from a bad number.
Result<std::optional<std::uint64_t>> optional_u64(const shell::Invocation& call, std::string_view key) {
  auto value = find(call, key);
  if (!value || (*value)->is_null()) return std::optional<std::uint64_t>();
  auto number = convert(call, key, read_unsigned(**value));
  if (!number) return fail(std::move(number.error()));
  return std::optional<std::uint64_t>(*number);
}

Result<std::vector<std::string>> required_string_list(const shell::Invocation& call, std::string_view key) {
  auto value = find(call, key);
  if (!value) return fail(std::move(value.error()));
  if (!(*value)->is_array())
    return convert<std::vector<std::string>>(call, key, json::invalid_type(**value, "a sequence"));
  std::vector<std::string> texts;
  // The first bad element fails the whole list, so no partial list is returned; an empty array
  // gives an empty list.
  for (const auto& element : **value) {
    auto text = convert(call, key, json::read_text(element));
    if (!text) return fail(std::move(text.error()));
    texts.push_back(std::move(*text));
  }
  return texts;
}

Result<json::Json> required_value(const shell::Invocation& call, std::string_view key) {
  auto value = find(call, key);
  if (!value) return fail(std::move(value.error()));
  // Returns a copy, which the caller may keep after the call is gone.
  return **value;
}

}  // namespace lindevar::core
