/*
 * Holds no state of its own: the functions work on the policy, outbox, queue or watermark that the
 * caller passes by reference, with a time the caller supplies. Local content goes through
 * evaluate_capture_policy, and a capture then lives in the outbox, where push_outbox_item and
 * remove_outbox_item keep total_bytes in step with the items. Remote texts go through
 * select_feed_item, which orders them by Position and moves the watermark past what it has judged.
 * process_expiry_queue does the timed cleaning of both the clipboard and the outbox.
 */
#include "clipboard/policy.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/random_uuid.hpp"

namespace lindevar::clipboard {

namespace {

// A feed position; an absent id is below every position.
struct Position {
  util::UtcTime created_at;
  std::optional<std::string_view> id;
};

// Time first, then the id's bytes (std::string_view compares as unsigned bytes).
int compare(const Position& a, const Position& b) {
  // Ids matter only at equal times: (10:00, "z") lies below (10:01, "a").
  if (a.created_at != b.created_at) return a.created_at < b.created_at ? -1 : 1;
  // An absent id counts as 0 and a present one as 1, so absent against present gives -1 and two
  // absent ids are equal.
  if (!a.id || !b.id) return static_cast<int>(a.id.has_value()) - static_cast<int>(b.id.has_value());
  const int order = a.id->compare(*b.id);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

// The returned id is a view into the watermark's own string, so a Position must be used up before
// the watermark is changed or destroyed.
Position position_of(const FeedWatermark& watermark) {
  if (!watermark.id) return {watermark.created_at, std::nullopt};
  return {watermark.created_at, std::string_view(*watermark.id)};
}

Position position_of(const network::RemoteText& item) { return {item.created_at, std::string_view(item.id)}; }

void move_watermark_to(FeedWatermark& watermark, const network::RemoteText& item) {
  watermark.created_at = item.created_at;
  watermark.id = item.id;
}

}  // namespace

// Arms skip_sequence with the baseline number, so the content already on the clipboard is passed
// over without needing a baseline snapshot.
CapturePolicy initial_capture_policy(std::uint32_t baseline_sequence, bool paused) {
  return CapturePolicy{std::nullopt, baseline_sequence, true, paused};
}

std::optional<ClipboardCapture> evaluate_capture_policy(CapturePolicy& policy, ClipboardSnapshot snapshot,
                                                        util::UtcTime now, std::uint32_t ttl_seconds) {
  const std::uint32_t sequence = snapshot.fingerprint.sequence;
  // Armed with 42, repeated snapshots numbered 42 are ignored and leave the policy untouched. The
  // first other number, say 43, disarms the skip for good and goes on to the rules below.
  if (policy.skip_sequence && *policy.skip_sequence == sequence) return std::nullopt;
  policy.skip_sequence.reset();
  // Reached only by a policy whose baseline_taken was set to false: its next snapshot is recorded
  // as known content and yields no capture, paused or not.
  if (!policy.baseline_taken) {
    policy.last = snapshot.fingerprint;
    policy.baseline_taken = true;
    return std::nullopt;
  }
  // Returns before `last` is updated, so content seen while paused does not count as taken into
  // account.
  if (policy.paused) return std::nullopt;
  // Sequence, digest and identity: a second notification for an unchanged clipboard.
  if (policy.last && *policy.last == snapshot.fingerprint) return std::nullopt;
  // Recorded before the filters and the steps that can fail, so content refused below is not
  // judged again when the same fingerprint is reported twice.
  policy.last = snapshot.fingerprint;
  if (snapshot.has_files || snapshot.has_image || snapshot.marker) return std::nullopt;

  auto capture_id = platform::new_uuid_v4();
  if (!capture_id) return std::nullopt;
  auto expires_at = util::add(now, util::Duration::from_seconds(ttl_seconds));
  if (!expires_at) return std::nullopt;
  return ClipboardCapture{std::move(snapshot.text), std::move(snapshot.fingerprint), std::move(*capture_id), now,
                          *expires_at, ttl_seconds};
}

Result<void> push_outbox_item(Outbox& outbox, ClipboardCapture capture) {
  if (outbox.items.size() >= OUTBOX_MAX_ITEMS) return fail("OUTBOX_FULL");
  const std::uint64_t length = capture.text.size();
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The sum is clamped instead of wrapping round, so a huge total still fails the limit check.
  // With 8,388,600 bytes queued, a text of 8 bytes fits exactly and one of 9 is refused, leaving
  // the outbox as it was.
  const std::uint64_t total = outbox.total_bytes > kMax - length ? kMax : outbox.total_bytes + length;
  if (total > OUTBOX_MAX_BYTES) return fail("OUTBOX_FULL");
  outbox.total_bytes = total;
  outbox.items.push_back(std::move(capture));
  return {};
}

void remove_outbox_item(Outbox& outbox, std::string_view capture_id) {
  const auto found = std::find_if(outbox.items.begin(), outbox.items.end(),
                                  [&](const OutboxItem& item) { return item.capture_id == capture_id; });
  if (found == outbox.items.end()) return;
  const std::uint64_t length = found->text.size();
  // Never below zero, even if a caller edited the items behind the total's back.
  outbox.total_bytes = outbox.total_bytes >= length ? outbox.total_bytes - length : 0;
  outbox.items.erase(found);
}

void prune_outbox(Outbox& outbox, util::UtcTime now) {
  // The ids are gathered first because erasing from a deque invalidates the iterators of the loop.
  // Removal by id also keeps total_bytes right.
  std::vector<std::string> expired;
  for (const auto& item : outbox.items) {
    if (item.expires_at <= now) expired.push_back(item.capture_id);
  }
  for (const auto& id : expired) remove_outbox_item(outbox, id);
}

// Returns copies; the items stay queued until they are removed or pruned. An item captured later
// than `now`, as after the clock was set back, is held back but not dropped.
std::vector<OutboxItem> due_outbox_items(const Outbox& outbox, util::UtcTime now) {
  std::vector<OutboxItem> due;
  for (const auto& item : outbox.items) {
    if (item.captured_at <= now && now < item.expires_at) due.push_back(item);
  }
  return due;
}

void push_expiry_entry(ExpiryQueue& queue, ExpiryEntry entry) {
  const auto found = std::find_if(queue.begin(), queue.end(),
                                  [&](const ExpiryEntry& queued) { return queued.fingerprint == entry.fingerprint; });
  if (found == queue.end()) {
    queue.push_back(std::move(entry));
    return;
  }
  // At equal deadlines the queued entry stays.
  if (entry.expires_at < found->expires_at) *found = std::move(entry);
}

void process_expiry_queue(ExpiryQueue& queue, util::UtcTime now, Win32Api& api, ClipboardReader& reader,
                          Outbox& outbox) {
  if (!queue.empty()) {
    // 0 means the number is unknown: then nothing can be told from it, and the entries wait for
    // their time as usual.
    const std::uint32_t current = api.GetClipboardSequenceNumber();
    // Entries that must wait are moved here in their old order; whatever is not moved is dropped
    // when the queue is replaced.
    ExpiryQueue kept;
    for (auto& entry : queue) {
      // The clipboard has moved on from this content: clearing it could only find it changed.
      if (current != 0 && entry.fingerprint.sequence != current) continue;
      if (now < entry.expires_at) {
        kept.push_back(std::move(entry));
        continue;
      }
      auto outcome = clear_clipboard_if_unchanged(api, reader, entry.fingerprint);
      if (!outcome || *outcome == ClearOutcome::Busy) kept.push_back(std::move(entry));
    }
    queue = std::move(kept);
  }
  // Outside the test above, so the outbox is pruned even when no clipboard entry is queued.
  prune_outbox(outbox, now);
}

void raise_feed_watermark(FeedWatermark& watermark, util::UtcTime now) {
  const Position ceiling{now, kFeedSentinelId};
  if (!watermark.id || compare(position_of(watermark), ceiling) < 0) {
    watermark.created_at = now;
    watermark.id = std::string(kFeedSentinelId);
  }
}

std::optional<network::RemoteText> select_feed_item(FeedWatermark& watermark,
                                                    const std::vector<network::RemoteText>& items,
                                                    std::string_view own_device_id, util::UtcTime now) {
  // Points into `items`; the chosen text is copied out only on return.
  const network::RemoteText* greatest = nullptr;
  for (const auto& item : items) {
    if (item.kind != "text") continue;
    // At equal positions the later item in the list wins.
    if (!greatest || compare(position_of(item), position_of(*greatest)) >= 0) greatest = &item;
  }

  // The first poll only sets the starting point and returns nothing. With now 12:00 and texts from
  // 11:58 and 12:03, the watermark first rises to (12:00, sentinel), then moves to the 12:03 text,
  // so that one is not delivered by the next poll either.
  if (!watermark.initialised) {
    watermark.initialised = true;
    raise_feed_watermark(watermark, now);
    if (greatest && compare(position_of(*greatest), position_of(watermark)) > 0) move_watermark_to(watermark, *greatest);
    return std::nullopt;
  }
  if (!greatest) return std::nullopt;
  if (watermark.id && compare(position_of(watermark), position_of(*greatest)) >= 0) return std::nullopt;
  // Moves before the sender and expiry tests, so a text refused by them is not considered again.
  // Older texts in the same answer are passed over too: if the newest is this device's own,
  // nothing is returned, even with another device's text just below it.
  move_watermark_to(watermark, *greatest);
  if (greatest->sender_id == own_device_id) return std::nullopt;
  if (now >= greatest->expires_at) return std::nullopt;
  return *greatest;
}

}  // namespace lindevar::clipboard
