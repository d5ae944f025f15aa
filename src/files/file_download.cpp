/*
 * Fetches one file of a transfer and saves it where the user chooses. The command checks the
 * arguments and the session secret, sends the GET, and opens the save dialog only on a 2xx answer,
 * with a name taken from the Content-Disposition header and cleaned by the helpers here. The body
 * is then copied piece by piece into a replacement file, and finishing that file is the last step.
 * Dialog and disk work run on the blocking pool, each job awaited before the next step.
 */
#include "files/file_download.hpp"

#include <exception>

#include "core/app_state.hpp"
#include "core/arguments.hpp"
#include "core/session_access.hpp"
#include "network/api_client.hpp"
#include "platform/crypto.hpp"
#include "platform/dialogs/file_dialogs.hpp"
#include "platform/file_io.hpp"
#include "runtime/blocking_pool.hpp"
#include "util/ascii.hpp"
#include "util/percent.hpp"
#include "util/unicode.hpp"

namespace lindevar::files {

namespace asio = boost::asio;

namespace {

std::string_view trim_ascii_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  // Both positions are inclusive, hence the + 1: in " ab " first is 1 and last is 2, so two
  // characters stay.
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

bool is_plain_header_value(std::string_view value) {
  for (unsigned char c : value) {
    // A raw non-ASCII byte disqualifies the whole header; a name outside ASCII has to come
    // percent-encoded, as %C3%A9 for é.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

bool is_reserved_device_name(std::string stem) {
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  // Exactly one digit from 1 to 9 counts: COM1 is reserved, while COM0 and COM10 are not.
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9';
}

// Direction marks, embeddings, overrides and isolates: in a name they can show "exe.pdf" for a
// name that ends in ".exe".
bool is_bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// The page's id as one path segment of the request.
Result<std::string> id_segment(const std::string& id) {
  // An empty id would leave a gap in the path, as in /v1/transfers//files/x.
  if (id.empty()) return fail("INVALID_ARGUMENT:  is not a valid identifier");
  return util::encode_path_segment(id);
}

}  // namespace

std::optional<std::string> content_disposition_file_name(std::string_view value) {
  constexpr std::string_view kPrefix = "filename*=UTF-8''";
  std::size_t start = 0;
  for (;;) {
    const auto end = value.find(';', start);
    const std::string_view part =
        trim_ascii_space(value.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (part.starts_with(kPrefix)) {
      // For "attachment; filename*=UTF-8''a%20b.txt" the second part matches and "a%20b.txt" is
      // decoded to "a b.txt".
      const std::string_view encoded = part.substr(kPrefix.size());
      std::string bytes;
      for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] != '%') {
          bytes += encoded[i];
          continue;
        }
        // An escape needs the '%' and two more characters: in "a%4" the '%' is at 1, and 3 - 1 = 2
        // is too few.
        if (encoded.size() - i < 3) return std::nullopt;
        const int hi = util::ascii_hex_value(encoded[i + 1]);
        const int lo = util::ascii_hex_value(encoded[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // "%41" gives 4 * 16 + 1 = 65, the letter A. The two digits are skipped next; the loop's
        // own step passes the '%'.
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
      }
      // Tested after decoding, because escapes can spell any byte and the cleaning that follows
      // expects UTF-8.
      if (!util::is_valid_utf8(bytes)) return std::nullopt;
      return bytes;
    }
    if (end == std::string_view::npos) return std::nullopt;
    start = end + 1;
  }
}

std::string replace_invalid_name_chars(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  while (!name.empty()) {
    auto sequence = util::decode_utf8(name);
    // A byte that does not decode still counts as one, so the loop keeps moving toward its end.
    const std::size_t length = sequence ? sequence->length : 1;
    const char32_t c = sequence ? sequence->code_point : U'\uFFFD';
    const bool invalid = c <= 0x1F || (c >= 0x7F && c <= 0x9F) || c == U'<' || c == U'>' || c == U':' || c == U'/' ||
                         c == U'\\' || c == U'|' || c == U'?' || c == U'*' || c == U'"' || is_bidi_control(c);
    // One '_' stands for a whole code point: the three bytes of U+202E become a single '_'.
    if (invalid)
      out += '_';
    else
      out.append(name.substr(0, length));
    name.remove_prefix(length);
  }
  return out;
}

std::string sanitize_file_name(std::string_view name) {
  // The directories go first; once the separators had been replaced by '_', they could no longer
  // be told from the name. "..\a/b.txt" becomes "b.txt".
  if (const auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string cleaned = replace_invalid_name_chars(name);
  while (!cleaned.empty() && (cleaned.back() == '.' || cleaned.back() == ' ')) cleaned.pop_back();
  // A name of dots and spaces alone, such as "..", has been trimmed to nothing by now.
  if (cleaned.empty()) return std::string(DEFAULT_DOWNLOAD_NAME);
  // The stem ends at the first dot, not the last, so "con.tar.gz" is caught and becomes
  // "_con.tar.gz".
  if (is_reserved_device_name(cleaned.substr(0, cleaned.find('.')))) cleaned.insert(cleaned.begin(), '_');
  return cleaned;
}

std::string suggested_download_name(const std::optional<std::string>& content_disposition) {
  // A missing or unusable header costs only the suggestion, never the download.
  if (!content_disposition || !is_plain_header_value(*content_disposition)) return std::string(DEFAULT_DOWNLOAD_NAME);
  auto name = content_disposition_file_name(*content_disposition);
  if (!name) return std::string(DEFAULT_DOWNLOAD_NAME);
  return sanitize_file_name(*name);
}

asio::awaitable<Result<json::Json>> download_file(shell::AppHandlePtr app, const shell::Invocation& call) {
  auto transfer_id = core::required_string(call, "transferId");
  if (!transfer_id) co_return fail(std::move(transfer_id.error()));
  auto file_id = core::required_string(call, "fileId");
  if (!file_id) co_return fail(std::move(file_id.error()));
  auto state = core::app_state(app);

  // Asked before the ids are encoded, so a disconnected device is told so even when an id is
  // malformed.
  auto secret = co_await core::require_session_secret(*state);
  if (!secret) co_return fail(std::move(secret.error()));
  auto transfer_segment = id_segment(*transfer_id);
  if (!transfer_segment) co_return fail(std::move(transfer_segment.error()));
  auto file_segment = id_segment(*file_id);
  if (!file_segment) co_return fail(std::move(file_segment.error()));

  network::HttpRequest request;
  request.method = "GET";
  request.url = state->api.base_url + "/v1/transfers/" + *transfer_segment + "/files/" + *file_segment;
  if (network::has_control_character(request.url) || network::has_control_character(*secret))
    co_return fail("NETWORK_UNAVAILABLE: builder error: the URL or bearer token holds a control character");
  request.headers = {{"Authorization", "Bearer " + *secret}};
  auto response = co_await state->api.http->send(std::move(request));
  if (!response) co_return fail("NETWORK_UNAVAILABLE: " + response.error());
  // The status is settled before the dialog opens, so the user is not asked where to save an error
  // text.
  if (response->head.status < 200 || response->head.status > 299)
    co_return fail(co_await network::http_error_text(std::move(*response)));

  // The body waits unread while the dialog is open; the request's time limit keeps running.
  const std::string suggestion = suggested_download_name(response->head.header("Content-Disposition"));
  std::shared_ptr<platform::FileDialogs> dialogs = state->dialogs;
  // Jobs are named before they are awaited: g++ 12 copies a temporary coroutine argument bytewise.
  auto ask = [dialogs, suggestion]() -> Result<std::optional<std::filesystem::path>> {
    if (!dialogs) return fail("FILE_PICKER: no file dialog in this program");
    try {
      auto answer = dialogs->save_file(suggestion);
      if (!answer) return fail("FILE_PICKER: " + answer.error());
      return answer;
    } catch (const std::exception& error) {
      return fail(std::string("FILE_PICKER: ") + error.what());
    }
  };
  auto chosen = co_await runtime::blocking_pool().run(std::move(ask));
  if (!chosen) co_return fail(std::move(chosen.error()));
  // No chosen path is not an error: the page gets null, as after a finished download, and the rest
  // of the body is dropped with the response.
  if (!*chosen) co_return json::Json(nullptr);
  const std::filesystem::path target = std::move(**chosen);

  // Made here: the random generator keeps state per thread, and a blocking thread may outlive the rest.
  std::uint8_t random[8];
  if (auto filled = platform::random_bytes(random); !filled) co_return fail("FILE_WRITE: " + filled.error());
  auto begin = [target, tag = platform::to_hex(random)] { return platform::begin_replacement(target, tag); };
  auto begun = co_await runtime::blocking_pool().run(std::move(begin));
  if (!begun) co_return fail("FILE_WRITE: " + begun.error());
  // Owned here alone, so leaving on any failure below removes the partial file before the command
  // answers (a job still holding it could remove it only later).
  std::unique_ptr<platform::FileReplacement> owned = std::move(*begun);
  // The jobs below borrow this pointer. It stays valid because each job is awaited before the
  // coroutine goes on, and the owner lives until the coroutine returns.
  platform::FileReplacement* file = owned.get();
  for (;;) {
    auto piece = co_await response->body->read_some();
    if (!piece) co_return fail("NETWORK_UNAVAILABLE: " + piece.error());
    // An empty piece marks the end of the body. This break is the one way to finish(); a failed
    // read or write returns earlier and leaves the target unreplaced.
    if (piece->empty()) break;
    // The piece moves into the job, and the next read waits for the write, so pieces land in order
    // and do not pile up in memory.
    auto write = [file, bytes = std::move(*piece)] { return file->write(bytes); };
    auto written = co_await runtime::blocking_pool().run(std::move(write));
    if (!written) co_return fail("FILE_WRITE: " + written.error());
  }
  auto finish = [file] { return file->finish(); };
  auto finished = co_await runtime::blocking_pool().run(std::move(finish));
  if (!finished) co_return fail("FILE_WRITE: " + finished.error());
  co_return json::Json(nullptr);
}

}  // namespace lindevar::files
