#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/file_sources.hpp"
#include "network/http_transport.hpp"
#include "network/records/api_records.hpp"
#include "platform/file_io.hpp"
#include "shell/shell.hpp"
#include "util/result.hpp"

namespace lindevar::files {

inline constexpr std::uint64_t DEFAULT_FILE_TTL_SECONDS = 180;
inline constexpr std::size_t UPLOAD_CHUNK_SIZE = 4096;

// One file of a send, measured by that send.
struct UploadSource {
  std::filesystem::path path;
  core::FileSource source;
  std::uint64_t size = 0;
};

Result<core::FileSource> lookup_file_source(const std::unordered_map<std::string, core::FileSource>& sources,
                                            const std::string& source_id);

// [{"mimeType","name","size"}, ...] in the sources' order.
json::Json transfer_file_descriptors(const std::vector<UploadSource>& sources);

// The key of a send's capture id: a digest of [secret, sourceIds, ttlSeconds as given], so the
// secret is not kept in clear for the life of the process.
std::string upload_fingerprint(const std::string& secret, const std::vector<std::string>& source_ids,
                               std::optional<std::uint64_t> ttl_seconds);

Result<network::InitializedTransfer> initialized_transfer_from_value(json::Json data);

// The body of one file's PUT: exactly `total_bytes` from the file, in chunks of at most
// UPLOAD_CHUNK_SIZE, each reported as "file-progress" before it is handed on. A file that ends
// early fails the body; one that grew is cut at its measured size.
class UploadProgressStream {
 public:
  UploadProgressStream(std::unique_ptr<platform::ReadableFile> file, shell::AppHandlePtr app, std::string file_id,
                       std::uint64_t total_bytes);
  Result<std::size_t> next_chunk(std::span<char> out);
  std::uint64_t sent_bytes() const { return sent_bytes_; }

 private:
  std::unique_ptr<platform::ReadableFile> file_;
  shell::AppHandlePtr app_;
  std::string file_id_;
  std::uint64_t sent_bytes_ = 0;
  std::uint64_t total_bytes_;
};

// Announces, uploads each file and completes one transfer; the complete answer's data.
boost::asio::awaitable<Result<json::Json>> upload_files(shell::AppHandlePtr app, std::vector<std::string> source_ids,
                                                        std::optional<std::uint64_t> ttl_seconds);

// Command: {sourceIds, ttlSeconds?}.
boost::asio::awaitable<Result<json::Json>> send_files(shell::AppHandlePtr app, const shell::Invocation& call);

}  // namespace lindevar::files
