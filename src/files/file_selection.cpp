#include "files/file_selection.hpp"

#include <exception>
#include <system_error>

#include "core/app_state.hpp"
#include "platform/dialogs/file_dialogs.hpp"
#include "platform/file_io.hpp"
#include "platform/random_uuid.hpp"
#include "runtime/blocking_pool.hpp"
#include "util/ascii.hpp"
#include "util/unicode.hpp"
#include "util/utf16.hpp"

namespace lindevar::files {

namespace asio = boost::asio;

namespace {

std::optional<std::string> to_utf8(const std::filesystem::path& component) {
#ifdef _WIN32
  const std::wstring& wide = component.native();
  auto utf8 = util::utf16_to_utf8(std::u16string(wide.begin(), wide.end()));
  if (!utf8) return std::nullopt;
  return std::move(*utf8);
#else
  if (!util::is_valid_utf8(component.native())) return std::nullopt;
  return component.native();
#endif
}

}  // namespace

std::vector<SelectedFile> selected_files_from_sources(const std::vector<core::FileSource>& sources) {
  std::vector<SelectedFile> files;
  files.reserve(sources.size());
  for (const auto& source : sources) files.push_back({source.source_id, source.name, source.size, source.mime_type});
  return files;
}

json::Json serialize_selected_file(const SelectedFile& file) {
  return json::Json{{"sourceId", file.source_id},
                    {"name", file.name},
                    {"size", file.size ? json::Json(*file.size) : json::Json(nullptr)},
                    {"mimeType", file.mime_type}};
}

std::optional<std::string> file_name_utf8(const std::filesystem::path& path) {
  const auto name = path.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return to_utf8(name);
}

std::string mime_type_for_extension(const std::filesystem::path& path) {
  constexpr std::string_view kDefault = "application/octet-stream";
  const auto component = path.filename();
  if (component == "..") return std::string(kDefault);
  auto name = to_utf8(component);
  // A name that does not convert has no usable extension either.
  if (!name) return std::string(kDefault);
  const auto dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return std::string(kDefault);
  const std::string extension = util::ascii_lower(std::string_view(*name).substr(dot + 1));
  struct Entry {
    std::string_view extension, type;
  };
  static constexpr Entry kTable[] = {
      {"md", "text/plain"},   {"txt", "text/plain"},      {"log", "text/plain"},      {"json", "application/json"},
      {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"},     {"png", "image/png"},       {"gif", "image/gif"},
      {"webp", "image/webp"}, {"pdf", "application/pdf"}, {"zip", "application/zip"},
  };
  for (const auto& entry : kTable) {
    if (entry.extension == extension) return std::string(entry.type);
  }
  return std::string(kDefault);
}

Result<std::vector<core::FileSource>> examine_picked_paths(const std::vector<std::filesystem::path>& paths) {
  if (paths.size() > MAX_FILES_PER_TRANSFER)
    return fail("TOO_MANY_FILES: Select at most " + std::to_string(MAX_FILES_PER_TRANSFER) + " files");
  std::vector<core::FileSource> sources;
  std::uint64_t total = 0;
  for (const auto& path : paths) {
    // Follows links: a link to a file is that file, a link to a folder is a folder.
    auto info = platform::file_info(path);
    if (!info) return fail("FILE_READ: " + info.error());
    // Only regular files: a folder, a device or a pipe has no length to send (and a pipe's read
    // would never end).
    if (!info->regular) return fail("FILE_READ: Selected source is not a regular file");
    const std::uint64_t length = info->length;
    if (length > UINT64_MAX - total) return fail("FILES_TOO_LARGE: Total size overflow");
    total += length;
    if (total > MAX_TRANSFER_BYTES) return fail("FILES_TOO_LARGE: Total size exceeds 100 MiB");
    auto name = file_name_utf8(path);
    if (!name) return fail("FILE_NAME: File name is not valid UTF-8");
    sources.push_back({std::string(), std::move(*name), length, mime_type_for_extension(path), path});
  }
  return sources;
}

asio::awaitable<Result<json::Json>> pick_files(shell::AppHandlePtr app, const shell::Invocation&) {
  auto state = core::app_state(app);
  std::shared_ptr<platform::FileDialogs> dialogs = state->dialogs;
  // The dialog and the metadata reads block: both run on a blocking thread, no lock held. (Named
  // before it is awaited: g++ 12 copies a temporary coroutine argument bytewise.)
  auto pick = [dialogs]() -> Result<std::vector<core::FileSource>> {
    if (!dialogs) return fail("FILE_PICKER: no file dialog in this program");
    Result<std::vector<std::filesystem::path>> paths;
    try {
      paths = dialogs->open_files();
    } catch (const std::exception& error) {
      return fail(std::string("FILE_PICKER: ") + error.what());
    }
    if (!paths) return fail("FILE_PICKER: " + paths.error());
    return examine_picked_paths(*paths);
  };
  auto examined = co_await runtime::blocking_pool().run(std::move(pick));
  if (!examined) co_return fail(std::move(examined.error()));
  // Ids are made here rather than on the blocking thread: the random generator keeps state per
  // thread, and a blocking thread may outlive everything else.
  for (auto& source : *examined) {
    auto id = platform::new_uuid_v4();
    if (!id) co_return fail(std::move(id.error()));
    source.source_id = std::move(*id);
  }

  json::Json result = json::Json::array();
  {
    auto registry = co_await state->file_sources.lock();
    for (const auto& file : selected_files_from_sources(*examined)) result.push_back(serialize_selected_file(file));
    for (auto& source : *examined) {
      std::string id = source.source_id;
      registry->sources.emplace(std::move(id), std::move(source));
    }
  }
  co_return result;
}

asio::awaitable<Result<json::Json>> take_shared_payload(shell::AppHandlePtr, const shell::Invocation&) {
  co_return json::Json{{"text", nullptr}, {"files", json::Json::array()}};
}

}  // namespace lindevar::files
