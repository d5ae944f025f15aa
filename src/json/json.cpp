#include "json/json.hpp"

#include "util/ascii.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <utility>
#include <vector>

namespace lindevar::json {
namespace {

// ordered_map is publicly a vector of pairs; appending through it keeps duplicate keys, which
// ordered_map's own insertion would merge.
using Members = Json::object_t::Container;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }


std::size_t skip_blanks(std::string_view text, std::size_t i) {
  while (i < text.size() && is_blank(text[i])) ++i;
  return i;
}

// " at line L column C" for the position reached after reading the first `count` bytes: the
// column is that of the last byte read (0 when none was read on its line).
std::string at_position(std::string_view text, std::size_t count) {
  count = std::min(count, text.size());
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// End of the value starting at `start`. Only called after the parser accepted that value, so the
// text is known to be well formed there.
std::size_t value_end(std::string_view text, std::size_t start) {
  const std::size_t size = text.size();
  std::size_t i = start;
  const char first = text[i];
  if (first == '"' || first == '[' || first == '{') {
    std::size_t depth = 0;
    bool in_string = false;
    for (; i < size; ++i) {
      const char c = text[i];
      if (in_string) {
        if (c == '\\') {
          ++i;
        } else if (c == '"') {
          in_string = false;
          if (depth == 0) return i + 1;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '[' || c == '{') {
        ++depth;
      } else if (c == ']' || c == '}') {
        if (--depth == 0) return i + 1;
      }
    }
    return size;
  }
  if (first == 't' || first == 'n') return start + 4;
  if (first == 'f') return start + 5;

  const auto digits = [&] {
    while (i < size && util::ascii_is_digit(text[i])) ++i;
  };
  if (text[i] == '-') ++i;
  if (i < size && text[i] == '0') {
    ++i;  // a leading zero stands alone; "01" is 0 followed by trailing data
  } else {
    digits();
  }
  if (i < size && text[i] == '.') {
    ++i;
    digits();
  }
  if (i < size && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < size && (text[i] == '+' || text[i] == '-')) ++i;
    digits();
  }
  return i;
}

// Index of the first opening bracket nested deeper than the limit. Only called once the builder
// refused such a bracket, so everything before it is well formed and plain counting is exact.
std::size_t too_deep_bracket(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_nesting_depth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return text.size();
}

// What nlohmann reported about a syntax error, split into the parts the description needs.
struct Failure {
  std::size_t bytes_read = 0;  // the end of the input counts as one byte
  int id = 0;
  std::string context;  // "value", "array", "object", "object key", "object separator"
  std::string detail;   // "unexpected <token>..." or the lexer's own message
};

// Builds the value from nlohmann's SAX events, appending object members instead of merging them.
class DocumentBuilder {
 public:
  explicit DocumentBuilder(Json& root) : root_(root) {}

  bool null() { return put(Json(nullptr)) != nullptr; }
  bool boolean(bool value) { return put(Json(value)) != nullptr; }
  bool number_integer(std::int64_t value) { return put(Json(value)) != nullptr; }
  bool number_unsigned(std::uint64_t value) { return put(Json(value)) != nullptr; }
  bool number_float(double value, const std::string&) { return put(Json(value)) != nullptr; }
  bool string(std::string& value) { return put(Json(std::move(value))) != nullptr; }
  bool binary(Json::binary_t&) { return false; }  // the JSON reader never produces binary values

  bool start_object(std::size_t) { return open(Json::value_t::object); }
  bool key(std::string& key) {
    key_ = std::move(key);
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(Json::value_t::array); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string&, const Json::exception& error) {
    failure_.bytes_read = position;
    failure_.id = error.id;
    const std::string_view what = error.what();
    const auto context_at = what.find("while parsing ");
    if (context_at != std::string_view::npos) {
      const auto context_begin = context_at + 14;
      const auto dash = what.find(" - ", context_begin);
      if (dash != std::string_view::npos) {
        failure_.context = what.substr(context_begin, dash - context_begin);
        failure_.detail = what.substr(dash + 3);
      }
    }
    return false;
  }

  bool too_deep() const { return too_deep_; }
  const Failure& failure() const { return failure_; }

 private:
  bool open(Json::value_t kind) {
    if (open_.size() == max_nesting_depth) {
      too_deep_ = true;
      return false;
    }
    Json* container = put(Json(kind));
    open_.push_back(container);
    return true;
  }

  bool close() {
    open_.pop_back();
    return true;
  }

  // Stores a finished value in the innermost open container and returns where it now lives. The
  // pointers stay valid: only the innermost container grows while its parents are open.
  Json* put(Json&& value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      auto& elements = parent.get_ref<Json::array_t&>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    auto& members = static_cast<Members&>(parent.get_ref<Json::object_t&>());
    members.emplace_back(std::move(key_), std::move(value));
    return &members.back().second;
  }

  Json& root_;
  std::vector<Json*> open_;
  std::string key_;
  bool too_deep_ = false;
  Failure failure_;
};

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }

std::string string_problem(std::string_view detail) {
  if (starts_with(detail, "invalid string: control character")) {
    return "control character (\\u0000-\\u001F) found while parsing a string";
  }
  if (starts_with(detail, "invalid string: ill-formed UTF-8")) return "invalid UTF-8";
  if (starts_with(detail, "invalid string: surrogate U+D800..U+DBFF")) {
    return "lone leading surrogate in hex escape";
  }
  if (starts_with(detail, "invalid string: surrogate U+DC00..U+DFFF")) {
    return "lone trailing surrogate in hex escape";
  }
  return "invalid escape";
}

// Our own wording for nlohmann's report, positioned at the last byte the reader looked at.
std::string describe(std::string_view text, const Failure& failure) {
  const bool at_end = failure.bytes_read > text.size();
  const std::size_t read = at_end ? text.size() : failure.bytes_read;
  const std::string_view context = failure.context;
  const std::string_view detail = failure.detail;
  const bool string_error = starts_with(detail, "invalid string");

  std::string what;
  if (failure.id == 406) {
    what = "number out of range";
  } else if (at_end) {
    if (string_error) {
      what = "EOF while parsing a string";
    } else if (context == "array") {
      what = "EOF while parsing a list";
    } else if (starts_with(context, "object")) {
      what = "EOF while parsing an object";
    } else {
      what = "EOF while parsing a value";
    }
  } else if (string_error && (context == "value" || context == "object key")) {
    what = string_problem(detail);
  } else if (starts_with(detail, "invalid number") && context == "value") {
    what = "invalid number";
  } else if (context == "array") {
    what = "expected `,` or `]`";
  } else if (context == "object") {
    what = "expected `,` or `}`";
  } else if (context == "object separator") {
    what = "expected `:`";
  } else if (context == "object key") {
    // After '{' an immediate '}' is fine, so a '}' here always follows a comma.
    what = starts_with(detail, "unexpected '}'") ? "trailing comma" : "key must be a string";
  } else if (starts_with(detail, "unexpected ']'") || starts_with(detail, "unexpected '}'")) {
    std::size_t before = read > 0 ? read - 1 : 0;
    while (before > 0 && is_blank(text[before - 1])) --before;
    what = (before > 0 && text[before - 1] == ',') ? "trailing comma" : "expected value";
  } else if (starts_with(detail, "invalid literal") && read >= 2 && util::ascii_is_alpha(text[read - 2])) {
    // The mismatch came after the start of true, false or null.
    what = "expected ident";
  } else {
    what = "expected value";
  }
  return what + at_position(text, read);
}

template <typename Value>
std::string write(const Value& value) {
  try {
    return value.dump(-1, ' ', false, Value::error_handler_t::replace);
  } catch (const std::exception&) {
    return {};  // only allocation can fail here
  }
}

}  // namespace

Result<Json> parse_document(std::string_view text) {
  try {
    // nlohmann would skip a byte order mark; a strict reader refuses it like any other stray byte.
    if (!text.empty() && static_cast<unsigned char>(text.front()) == 0xEF) {
      return fail("expected value" + at_position(text, 1));
    }
    Json root;
    DocumentBuilder builder(root);
    const char* begin = text.data();
    const bool parsed = Json::sax_parse(begin, begin + text.size(), &builder, Json::input_format_t::json,
                                        /*strict=*/false, /*ignore_comments=*/false);
    if (!parsed) {
      if (builder.too_deep()) {
        // Reported where the reader looks next, just past the refused bracket.
        const std::size_t next = skip_blanks(text, too_deep_bracket(text) + 1);
        return fail("recursion limit exceeded" + at_position(text, next + 1));
      }
      return fail(describe(text, builder.failure()));
    }
    const std::size_t end = value_end(text, skip_blanks(text, 0));
    const std::size_t rest = skip_blanks(text, end);
    if (rest < text.size()) return fail("trailing characters" + at_position(text, rest + 1));
    return root;
  } catch (const std::exception& error) {
    return fail(std::string("cannot read the document: ") + error.what());
  }
}

std::string write_compact(const Json& value) { return write(value); }

std::string write_compact(const nlohmann::json& value) { return write(value); }

}  // namespace lindevar::json
