/*
 * Sends picked files to the service as one transfer: an announcement that lists them, one PUT per
 * file in the same order, then a completing request. The sources are looked up and measured again
 * first, and the measured lengths go into the announcement, each content-length header and the
 * stream that feeds each body. The registry of sources and capture ids is shared, so it is locked
 * briefly for each use and not across a request. Its entries are dropped only after completion
 * succeeds, which lets a failed send be repeated.
 */
#include "files/file_upload.hpp"

#include <exception>
#include <set>

#include "core/app_state.hpp"
#include "core/arguments.hpp"
#include "core/page_events.hpp"
#include "core/session_access.hpp"
#include "files/file_selection.hpp"
#include "network/api_client.hpp"
#include "platform/crypto.hpp"
#include "platform/file_io.hpp"
#include "platform/random_uuid.hpp"
#include "runtime/blocking_pool.hpp"
#include "util/percent.hpp"

namespace lindevar::files {

namespace asio = boost::asio;

namespace {

// The id as one path segment; an id the service made that would not stay one is a bad answer.
Result<std::string> service_id_segment(const std::string& id) {
  if (id.empty()) return fail("INVALID_RESPONSE: an empty identifier");
  auto segment = util::encode_path_segment(id);
  if (!segment) return fail("INVALID_RESPONSE: " + segment.error());
  return segment;
}

// The file's current length, following links; "FILE_READ: {}" when it cannot be read.
Result<std::vector<UploadSource>> measure_sources(std::vector<core::FileSource> sources) {
  std::vector<UploadSource> measured;
  std::uint64_t total = 0;
  for (auto& source : sources) {
    // Null when the location holds the other alternative of the variant, which cannot be opened
    // here.
    const auto* path = std::get_if<std::filesystem::path>(&source.location);
    if (!path) return fail("FILE_SOURCE: Android URI is unavailable on this platform");
    // Whether it is still a regular file is left to the open that follows.
    auto info = platform::file_info(*path);
    if (!info) return fail("FILE_READ: " + info.error());
    const std::uint64_t length = info->length;
    // Tested before adding, since the sum could wrap: with a total of 1, a length of UINT64_MAX
    // would give 0 and pass the limit below.
    if (length > UINT64_MAX - total) return fail("FILES_TOO_LARGE: Total size overflow");
    total += length;
    // The check made at the pick does not cover this: a file may have grown since.
    if (total > MAX_TRANSFER_BYTES) return fail("FILES_TOO_LARGE: Total size exceeds 100 MiB");
    // Braced initializers run left to right, so the path is read before the source that contains
    // it is moved away. Swapping the two would read a moved-from path.
    UploadSource upload{*path, std::move(source), length};
    measured.push_back(std::move(upload));
  }
  return measured;
}

// One file's PUT; its error text, or success (also for the two answers that mean it is there).
asio::awaitable<Result<void>> upload_one(shell::AppHandlePtr app, const network::ApiClient& api,
                                         const std::string& secret, const std::string& transfer_segment,
                                         const network::InitializedFile& file, const std::string& file_segment,
                                         const UploadSource& source) {
  // Named before it is awaited: g++ 12 copies a temporary coroutine argument bytewise.
  auto open = [path = source.path] { return platform::open_for_reading(path); };
  // Opened only when its turn comes, so later files are not held open while earlier ones upload.
  auto opened = co_await runtime::blocking_pool().run(std::move(open));
  if (!opened) co_return fail("FILE_READ: " + opened.error());

  network::HttpRequest request;
  request.method = "PUT";
  request.url = api.base_url + "/v1/transfers/" + transfer_segment + "/files/" + file_segment;
  if (network::has_control_character(request.url) || network::has_control_character(secret))
    co_return fail("NETWORK_UNAVAILABLE: builder error: the URL or bearer token holds a control character");
  request.headers = {{"Authorization", "Bearer " + secret},
                     {"content-type", "application/octet-stream"},
                     {"content-length", std::to_string(source.size)}};
  // The callback below shares ownership, so the stream and its open file last as long as anything
  // still holds the request's body source.
  auto stream = std::make_shared<UploadProgressStream>(std::move(*opened), app, file.id, source.size);
  request.body_source = [stream](std::span<char> out) { return stream->next_chunk(out); };
  // This, the content-length header and the stream's total must be the same number; all three come
  // from source.size.
  request.body_length = source.size;

  auto response = co_await api.http->send(std::move(request));
  if (!response) co_return fail("NETWORK_UNAVAILABLE: " + response.error());
  const int status = response->head.status;
  if (status >= 200 && status <= 299) {
    // Read to its end so the connection can serve the next file; its content is not used.
    [[maybe_unused]] auto ignored = co_await response->read_all();
    co_return Result<void>{};
  }
  // The codes are compared with their colon, so a longer code that merely begins alike is still an
  // error. Counting both as success lets a repeated send pass over files that already arrived.
  std::string text = co_await network::http_error_text(std::move(*response));
  if (text.starts_with("FILE_ALREADY_UPLOADED:") || text.starts_with("TRANSFER_ALREADY_COMPLETED:"))
    co_return Result<void>{};
  co_return fail(std::move(text));
}

}  // namespace

UploadProgressStream::UploadProgressStream(std::unique_ptr<platform::ReadableFile> file, shell::AppHandlePtr app,
                                           std::string file_id, std::uint64_t total_bytes)
    : file_(std::move(file)), app_(std::move(app)), file_id_(std::move(file_id)), total_bytes_(total_bytes) {}

// Yields the next bytes of the body: a positive count while some remain, 0 once the measured
// length is reached, or an error when the file fails or ends early. The caller must not pass an
// empty span while bytes remain, because a read of nothing looks like an early end.
Result<std::size_t> UploadProgressStream::next_chunk(std::span<char> out) {
  // The count decides the end, so bytes appended after measuring are not sent, and an empty file
  // ends on the first call. After an end or a failure file_ is null, and later calls return 0.
  if (!file_ || sent_bytes_ == total_bytes_) {
    file_.reset();
    return std::size_t{0};
  }
  // The last bound keeps the body at its announced length: with 10 of 12 bytes sent and space for
  // 8, at most 2 are read.
  const std::uint64_t room = std::min<std::uint64_t>({UPLOAD_CHUNK_SIZE, out.size(), total_bytes_ - sent_bytes_});
  auto got = file_->read(out.first(static_cast<std::size_t>(room)));
  if (!got) {
    file_.reset();
    return fail(std::move(got.error()));
  }
  if (*got == 0) {
    file_.reset();
    // Announced with its measured length: fewer bytes would make the request a lie.
    return fail("the file ended after " + std::to_string(sent_bytes_) + " of its " + std::to_string(total_bytes_) +
                " bytes");
  }
  sent_bytes_ += *got;
  // Without an app handle the bytes still flow, only unreported. The count covers bytes handed to
  // the request, which can run ahead of what the service has received, and a failed emit does not
  // stop the upload.
  if (app_) {
    [[maybe_unused]] auto emitted =
        app_->emit(core::kFileProgressEvent,
                   json::Json{{"fileId", file_id_}, {"sentBytes", sent_bytes_}, {"totalBytes", total_bytes_}});
  }
  return *got;
}

Result<core::FileSource> lookup_file_source(const std::unordered_map<std::string, core::FileSource>& sources,
                                            const std::string& source_id) {
  // The caller gets a copy, so it can release the registry lock, and the entry stays for another
  // try.
  auto it = sources.find(source_id);
  if (it == sources.end()) return fail("FILE_SOURCE_EXPIRED: Select the file again");
  return it->second;
}

// The size is the fresh measurement, not the one kept from the pick. The order matters too:
// answers are matched to files by position.
json::Json transfer_file_descriptors(const std::vector<UploadSource>& sources) {
  json::Json descriptors = json::Json::array();
  for (const auto& source : sources) {
    descriptors.push_back(
        json::Json{{"mimeType", source.source.mime_type}, {"name", source.source.name}, {"size", source.size}});
  }
  return descriptors;
}

std::string upload_fingerprint(const std::string& secret, const std::vector<std::string>& source_ids,
                               std::optional<std::uint64_t> ttl_seconds) {
  // Hashing a JSON array keeps the parts distinct: the ids "a", "bc" and "ab", "c" would run
  // together as plain text. The order of ids counts, and the secret ties the result to one
  // session.
  json::Json identity = json::Json::array(
      {json::Json(secret), json::Json(source_ids), ttl_seconds ? json::Json(*ttl_seconds) : json::Json(nullptr)});
  return platform::to_hex(platform::sha256(json::write_compact(identity)));
}

Result<network::InitializedTransfer> initialized_transfer_from_value(json::Json data) {
  return network::read_initialized_transfer(std::move(data));
}

asio::awaitable<Result<json::Json>> upload_files(shell::AppHandlePtr app, std::vector<std::string> source_ids,
                                                 std::optional<std::uint64_t> ttl_seconds) {
  if (source_ids.empty() || source_ids.size() > MAX_FILES_PER_TRANSFER)
    co_return fail("INVALID_FILES: Select between 1 and " + std::to_string(MAX_FILES_PER_TRANSFER) + " files");
  auto state = core::app_state(app);

  std::vector<core::FileSource> resolved;
  {
    auto registry = co_await state->file_sources.lock();
    // One unknown id fails the whole send before anything is measured or announced. An id given
    // twice is resolved twice and sent as two files.
    for (const auto& id : source_ids) {
      auto source = lookup_file_source(registry->sources, id);
      if (!source) co_return fail(std::move(source.error()));
      resolved.push_back(std::move(*source));
    }
  }

  // This one copy serves the fingerprint and every request of the send, so a session that changes
  // midway does not mix two secrets in one transfer.
  auto secret = co_await core::require_session_secret(*state);
  if (!secret) co_return fail(std::move(secret.error()));

  // Mutable, so that the job can move the captured list out; it can therefore run only once.
  auto measure = [resolved = std::move(resolved)]() mutable { return measure_sources(std::move(resolved)); };
  auto measured = co_await runtime::blocking_pool().run(std::move(measure));
  if (!measured) co_return fail(std::move(measured.error()));

  json::Json descriptors = transfer_file_descriptors(*measured);
  const std::string fingerprint = upload_fingerprint(*secret, source_ids, ttl_seconds);

  std::string capture_id;
  {
    // Lookup and insertion share one lock hold, so two equal sends at once get the same capture
    // id. It is stored before the announcement leaves, so a retry after a lost answer still finds
    // it.
    auto registry = co_await state->file_sources.lock();
    auto it = registry->capture_ids.find(fingerprint);
    if (it == registry->capture_ids.end()) {
      auto made = platform::new_uuid_v4();
      if (!made) co_return fail(std::move(made.error()));
      it = registry->capture_ids.emplace(fingerprint, std::move(*made)).first;
    }
    capture_id = it->second;
  }

  // The default lifetime is filled in only here. The fingerprint keeps null for an omitted one, so
  // leaving it out and naming the same number count as different sends.
  nlohmann::json announce_body = {{"captureId", capture_id},
                                  {"files", nlohmann::json::parse(json::write_compact(descriptors))},
                                  {"ttlSeconds", ttl_seconds.value_or(DEFAULT_FILE_TTL_SECONDS)}};
  network::ApiRequest announce{"POST", "/v1/transfers/files", std::move(announce_body), *secret, state->api};
  auto announced = co_await network::send_api_request(std::move(announce));
  if (!announced) co_return fail(std::move(announced.error()));

  auto transfer = initialized_transfer_from_value(std::move(*announced));
  if (!transfer) co_return fail("INVALID_RESPONSE: " + transfer.error());
  // The loops below pair files by index; with fewer files in the answer than were measured, they
  // would read past its end.
  if (transfer->files.size() != measured->size()) co_return fail("INVALID_RESPONSE: File descriptor count changed");
  // Every id is checked before the first byte is sent.
  auto transfer_segment = service_id_segment(transfer->transfer_id);
  if (!transfer_segment) co_return fail(std::move(transfer_segment.error()));
  std::vector<std::string> file_segments;
  for (const auto& file : transfer->files) {
    auto segment = service_id_segment(file.id);
    if (!segment) co_return fail(std::move(segment.error()));
    file_segments.push_back(std::move(*segment));
  }

  // Files go one after another, and the first failure ends the send with the registry untouched.
  for (std::size_t i = 0; i < measured->size(); ++i) {
    auto uploaded = co_await upload_one(app, state->api, *secret, *transfer_segment, transfer->files[i],
                                        file_segments[i], (*measured)[i]);
    if (!uploaded) co_return fail(std::move(uploaded.error()));
  }

  network::ApiRequest complete{"POST", "/v1/transfers/" + *transfer_segment + "/complete", std::nullopt, *secret,
                               state->api};
  auto completed = co_await network::send_api_request(std::move(complete));
  if (!completed) co_return fail(std::move(completed.error()));

  {
    auto registry = co_await state->file_sources.lock();
    // With the fingerprint gone, a later send of the same kind starts under a new capture id.
    // Erasing an id that was listed twice does nothing the second time.
    registry->capture_ids.erase(fingerprint);
    for (const auto& id : source_ids) registry->sources.erase(id);
  }
  co_return std::move(*completed);
}

asio::awaitable<Result<json::Json>> send_files(shell::AppHandlePtr app, const shell::Invocation& call) {
  auto ids = core::required_string_list(call, "sourceIds");
  if (!ids) co_return fail(std::move(ids.error()));
  auto ttl = core::optional_u64(call, "ttlSeconds");
  if (!ttl) co_return fail(std::move(ttl.error()));
  // The outer layer of ttl was the parse result, tested above; what is passed on is the inner
  // optional, empty when no lifetime was given.
  co_return co_await upload_files(std::move(app), std::move(*ids), *ttl);
}

}  // namespace lindevar::files
