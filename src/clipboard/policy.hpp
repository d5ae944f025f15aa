#pragma once

// The capture and apply rules of the clipboard runtime: which local contents become captures,
// the outbox of captures waiting for upload, the queue of synced contents to be removed from the
// clipboard when they expire, and the feed watermark that decides which remote text, if any, is
// written locally. Plain data and pure decisions, owned by the runtime task and never shared
// between threads; only process_expiry_queue touches the clipboard.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clipboard/clipboard_access.hpp"
#include "network/records/api_records.hpp"
#include "util/result.hpp"
#include "util/time.hpp"

namespace lindevar::clipboard {

inline constexpr std::size_t OUTBOX_MAX_ITEMS = 100;
inline constexpr std::uint64_t OUTBOX_MAX_BYTES = 8'388'608;
// Sorts after every other feed id: (now, sentinel) lies after every item created at or before now.
inline constexpr std::string_view kFeedSentinelId = "\xF4\x8F\xBF\xBF";  // U+10FFFF

struct CapturePolicy {
  std::optional<ClipboardFingerprint> last;   // the content most recently taken into account
  std::optional<std::uint32_t> skip_sequence;  // present: armed
  bool baseline_taken = true;
  bool paused = false;
  friend bool operator==(const CapturePolicy&, const CapturePolicy&) = default;
};

// A local text to be uploaded.
struct ClipboardCapture {
  std::string text;
  ClipboardFingerprint fingerprint;
  std::string capture_id;  // UUID v4, hyphenated lower case
  util::UtcTime captured_at;
  util::UtcTime expires_at;  // captured_at + ttl_seconds
  std::uint32_t ttl_seconds = 0;
  friend bool operator==(const ClipboardCapture&, const ClipboardCapture&) = default;
};

using OutboxItem = ClipboardCapture;

struct Outbox {
  std::deque<OutboxItem> items;  // first in, first out
  std::uint64_t total_bytes = 0;  // sum of the texts' UTF-8 lengths
  friend bool operator==(const Outbox&, const Outbox&) = default;
};

// A clipboard content to be removed at a deadline. Only `fingerprint` and `expires_at` decide.
struct ExpiryEntry {
  ClipboardFingerprint fingerprint;
  std::string id;
  util::UtcTime observed_at;
  util::UtcTime expires_at;
  std::uint32_t ttl_seconds = 0;
  friend bool operator==(const ExpiryEntry&, const ExpiryEntry&) = default;
};

using ExpiryQueue = std::deque<ExpiryEntry>;

// The newest feed position (created_at, id) already dealt with.
struct FeedWatermark {
  util::UtcTime created_at;
  std::optional<std::string> id;  // absent: unset, below every position
  bool initialised = false;
  friend bool operator==(const FeedWatermark&, const FeedWatermark&) = default;
};

// The policy a runtime starts with, and resets to on every switch of watching.
CapturePolicy initial_capture_policy(std::uint32_t baseline_sequence, bool paused = false);

// Applies the capture rules to one snapshot; a capture when the snapshot is a new text of the
// user's. No capture either when no UUID can be made or expires_at would leave the time range.
std::optional<ClipboardCapture> evaluate_capture_policy(CapturePolicy& policy, ClipboardSnapshot snapshot,
                                                        util::UtcTime now, std::uint32_t ttl_seconds);

// Appends the capture, or drops it with "OUTBOX_FULL" when either limit would be passed.
Result<void> push_outbox_item(Outbox& outbox, ClipboardCapture capture);
// Removes the first item with this id; an unknown id changes nothing.
void remove_outbox_item(Outbox& outbox, std::string_view capture_id);
// Removes every item whose expires_at is at or before now.
void prune_outbox(Outbox& outbox, util::UtcTime now);
// The items with captured_at <= now < expires_at, in queue order.
std::vector<OutboxItem> due_outbox_items(const Outbox& outbox, util::UtcTime now);

// Adds an entry, keeping one per fingerprint: for an equal fingerprint the entry with the earlier
// expires_at stays, in the place of the one already queued.
void push_expiry_entry(ExpiryQueue& queue, ExpiryEntry entry);

// One pass over the queue: due entries are cleared from the clipboard while it still holds them.
// Emptied, Changed and NotComparable end an entry; Busy or an error keep it for the next pass.
// An entry whose sequence number is no longer the clipboard's (read once per pass) can only end
// as Changed and is dropped at once, due or not. Then prunes the outbox with the same now.
void process_expiry_queue(ExpiryQueue& queue, util::UtcTime now, Win32Api& api, ClipboardReader& reader,
                          Outbox& outbox);

// Moves the watermark up to (now, sentinel) when it lies below; `initialised` is not touched.
void raise_feed_watermark(FeedWatermark& watermark, util::UtcTime now);

// The remote text of one feed poll to write to the clipboard, if any; moves the watermark.
std::optional<network::RemoteText> select_feed_item(FeedWatermark& watermark,
                                                    const std::vector<network::RemoteText>& items,
                                                    std::string_view own_device_id, util::UtcTime now);

}  // namespace lindevar::clipboard
