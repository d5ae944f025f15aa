/*
 * These tests pin down the clipboard's decision rules: which local changes are captured, what the
 * outbox accepts and returns, when expired text is removed from the clipboard, and which feed item
 * is applied. The functions under test change a policy, queue or watermark in place, so most tests
 * compare that state as well as the returned value. Time is passed in as a fixed value, which
 * makes boundaries one nanosecond wide testable. The expiry tests also need a clipboard and run
 * against an emulated Win32 with injected failures; the others work on plain values.
 */
#include "clipboard/policy.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/emulated_win32.hpp"
#include "util/uuid.hpp"

namespace lindevar::clipboard {
namespace {

namespace w = platform::win32;
using Fn = w::EmulatedWin32::Function;
using network::RemoteText;
using util::UtcTime;

// The nanosecond part is not zero, so a calculation that drops it gives a visibly different time.
constexpr UtcTime kNow{1'700'000'000, 500'000'000};
constexpr std::uint32_t kTtl = 900;
// The id a watermark gets when it is raised to a time instead of to an item. Ordinary ids sort
// below it byte by byte, so items created at exactly that time count as already seen.
const std::string kSentinel = "\xF4\x8F\xBF\xBF";

// Offsets are relative to kNow and may be negative: at(0, 1) is one nanosecond later,
// {1'700'000'000, 500'000'001}, the smallest step past a boundary.
UtcTime at(std::int64_t seconds_from_now, std::int32_t nanos = 0) {
  auto t = util::add(kNow, util::Duration::from_nanos(seconds_from_now * 1'000'000'000 + nanos));
  EXPECT_TRUE(t.has_value());
  return *t;
}

// The fingerprint must be taken before the text is moved into the snapshot, otherwise it would
// describe a moved-from string. Marker, files and image keep their defaults, so a test sets just
// the one it is about.
ClipboardSnapshot snapshot(std::uint32_t sequence, std::string text, std::optional<std::string> identity = "rt") {
  ClipboardSnapshot s;
  s.fingerprint = fingerprint_clipboard_text(sequence, text, std::move(identity));
  s.text = std::move(text);
  return s;
}

// ---- capture rules ----

TEST(CapturePolicy, DecisionsInRuleOrder) {
  // Built by a function: brace-initialised optionals in an array trip a false GCC warning.
  const auto P = [](std::optional<ClipboardFingerprint> last, std::optional<std::uint32_t> skip, bool baseline,
                    bool paused) { return CapturePolicy{std::move(last), skip, baseline, paused}; };
  // The reference content for the table: number 7, text "hello", identity "rt". Cases change one
  // of these three parts at a time to show that each counts in the comparison.
  const auto seen = snapshot(7, "hello").fingerprint;
  struct Case {
    const char* name;
    CapturePolicy before;
    ClipboardSnapshot snap;
    bool captured;
    CapturePolicy after;
  };
  // Number 8 differs from the 7 in `seen`, so the duplicate rule cannot explain the refusal. The
  // marker has to be the cause, and likewise the files and the image below.
  auto with_marker = snapshot(8, "hello");
  with_marker.marker = R"({"expiresAt":"2030-01-01T00:00:00Z","transferId":"t"})";
  auto with_files = snapshot(8, "hello");
  with_files.has_files = true;
  auto with_image = snapshot(8, "hello");
  with_image.has_image = true;
  // The first rows fix the precedence: an armed skip with a matching number ends the evaluation,
  // then a missing baseline is filled, then pause applies. With skip 7 and snapshot 8 the skip is
  // cleared and evaluation goes on, so the same call can still capture. Refusals by baseline,
  // marker, files or image still store the fingerprint as last, while pause leaves last alone.
  const Case cases[] = {
      {"armed skip with the same number ignores and stays armed", P(seen, 8, true, false), snapshot(8, "new"), false,
       P(seen, 8, true, false)},
      {"armed skip ignores even while the baseline is missing", P(std::nullopt, 8, false, false), snapshot(8, "x"), false,
       P(std::nullopt, 8, false, false)},
      {"another number disarms and is evaluated", P(seen, 7, true, false), snapshot(8, "new"), true,
       P(snapshot(8, "new").fingerprint, std::nullopt, true, false)},
      {"missing baseline is taken, not captured", P(seen, 7, false, false), snapshot(8, "new"), false,
       P(snapshot(8, "new").fingerprint, std::nullopt, true, false)},
      {"paused keeps last but disarms", P(seen, 7, true, true), snapshot(8, "new"), false,
       P(seen, std::nullopt, true, true)},
      {"baseline wins over paused", P(std::nullopt, std::nullopt, false, true), snapshot(8, "new"), false,
       P(snapshot(8, "new").fingerprint, std::nullopt, true, true)},
      {"same content seen again", P(seen, std::nullopt, true, false), snapshot(7, "hello"), false,
       P(seen, std::nullopt, true, false)},
      {"same text copied again (new number)", P(seen, std::nullopt, true, false), snapshot(9, "hello"), true,
       P(snapshot(9, "hello").fingerprint, std::nullopt, true, false)},
      {"same number and text but another identity", P(seen, std::nullopt, true, false),
       snapshot(7, "hello", "other"), true, P(snapshot(7, "hello", "other").fingerprint, std::nullopt, true, false)},
      {"same number and text, identity now absent", P(seen, std::nullopt, true, false),
       snapshot(7, "hello", std::nullopt), true,
       P(snapshot(7, "hello", std::nullopt).fingerprint, std::nullopt, true, false)},
      {"same number, other text", P(seen, std::nullopt, true, false), snapshot(7, "Hello"), true,
       P(snapshot(7, "Hello").fingerprint, std::nullopt, true, false)},
      {"own marker becomes last only", P(seen, std::nullopt, true, false), with_marker, false,
       P(with_marker.fingerprint, std::nullopt, true, false)},
      {"empty marker is still a marker", P(std::nullopt, std::nullopt, true, false),
       [&] {
         // Presence of the marker counts, not its content. The expected fingerprint can come from
         // with_marker because the marker is not one of its inputs.
         auto s = with_marker;
         s.marker = "";
         return s;
       }(),
       false, P(with_marker.fingerprint, std::nullopt, true, false)},
      {"files beside the text", P(seen, std::nullopt, true, false), with_files, false,
       P(with_files.fingerprint, std::nullopt, true, false)},
      {"image beside the text", P(seen, std::nullopt, true, false), with_image, false,
       P(with_image.fingerprint, std::nullopt, true, false)},
      {"first text with no last", P(std::nullopt, std::nullopt, true, false), snapshot(8, ""), true,
       P(snapshot(8, "").fingerprint, std::nullopt, true, false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The evaluation rewrites the policy in place, so it works on a copy of the constant table
    // row.
    CapturePolicy policy = c.before;
    const auto capture = evaluate_capture_policy(policy, c.snap, kNow, kTtl);
    EXPECT_EQ(capture.has_value(), c.captured);
    // State is checked for refusals too, since a wrong last or skip value would only show at the
    // next notification.
    EXPECT_EQ(policy, c.after);
  }
}

TEST(CapturePolicy, CaptureCarriesTheSnapshotAndFreshIdAndTimes) {
  // The start value arms the skip for the given number and counts the baseline as taken. Snapshot
  // 2 therefore disarms skip 1 and is captured straight away.
  CapturePolicy policy = initial_capture_policy(1);
  EXPECT_EQ(policy, (CapturePolicy{std::nullopt, 1u, true, false}));
  const auto snap = snapshot(2, "h\xC3\xA9llo");
  const auto capture = evaluate_capture_policy(policy, snap, kNow, 60);
  ASSERT_TRUE(capture);
  EXPECT_EQ(capture->text, snap.text);
  EXPECT_EQ(capture->fingerprint, snap.fingerprint);
  EXPECT_EQ(capture->captured_at, kNow);
  // The lifetime is added to the whole seconds and the nanoseconds carry over unchanged.
  EXPECT_EQ(capture->expires_at, (UtcTime{kNow.seconds + 60, kNow.nanos}));
  EXPECT_EQ(capture->ttl_seconds, 60u);
  ASSERT_TRUE(util::is_uuid(capture->capture_id)) << capture->capture_id;
  // In the 8-4-4-4-12 layout, index 14 is the first digit of the third group (8 + 1 + 4 + 1),
  // which holds the UUID version.
  EXPECT_EQ(capture->capture_id[14], '4');
  for (char ch : capture->capture_id) EXPECT_FALSE(ch >= 'A' && ch <= 'Z') << capture->capture_id;

  // The number has to change to 3: the same text under number 2 would match the stored fingerprint
  // and give no capture to compare ids with.
  const auto again = evaluate_capture_policy(policy, snapshot(3, "h\xC3\xA9llo"), kNow, 60);
  ASSERT_TRUE(again);
  EXPECT_NE(again->capture_id, capture->capture_id);

  // A time whose expiry cannot be represented gives no capture rather than a wrapped time.
  const auto far = evaluate_capture_policy(policy, snapshot(4, "late"),
                                           UtcTime{std::numeric_limits<std::int64_t>::max() - 10, 0}, kTtl);
  // The time leaves 10 seconds of range and the lifetime needs 900, so the addition overflows.
  EXPECT_FALSE(far);
}

TEST(CapturePolicy, NotificationSequenceOfARuntime) {
  // Start: the clipboard's number at start is skipped however often it is seen.
  CapturePolicy policy = initial_capture_policy(10);
  struct Step {
    std::uint32_t sequence;
    const char* text;
    bool captured;
  };
  // One policy runs through the whole list, so the order matters. Number 10 matches the skip
  // twice; 11 clears it and is captured, then matches the new last value; 12 has the same text but
  // a new number, so it is captured once more.
  const Step steps[] = {
      {10, "already there", false}, {10, "already there", false},  // the skip holds
      {11, "copied", true},         {11, "copied", false},         // second notification
      {12, "copied", true},                                         // copied again by the user
      {12, "copied", false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.sequence);
    EXPECT_EQ(evaluate_capture_policy(policy, snapshot(step.sequence, step.text), kNow, kTtl).has_value(),
              step.captured);
  }
}

// ---- outbox ----

OutboxItem item(std::string id, std::string text, UtcTime captured_at = kNow, UtcTime expires_at = at(900)) {
  // Items share one placeholder fingerprint and are still accepted side by side, so the outbox,
  // unlike the expiry queue, does not merge by fingerprint. Tests tell items apart by id.
  return OutboxItem{std::move(text), snapshot(1, "x").fingerprint, std::move(id), captured_at, expires_at, kTtl};
}

std::vector<std::string> ids_of(const Outbox& outbox) {
  std::vector<std::string> ids;
  for (const auto& i : outbox.items) ids.push_back(i.capture_id);
  return ids;
}

TEST(Outbox, LimitsAtAndOverTheBounds) {
  struct Case {
    const char* name;
    std::size_t items_before;
    std::uint64_t bytes_before;
    std::size_t text_length;
    bool taken;
  };
  // Used for the wrap case: kMax64 - 2 plus 5 would wrap round to 2 and seem to fit, so the sum
  // has to saturate before it is compared with the limit.
  constexpr auto kMax64 = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {"99 items take one more", 99, 0, 1, true},
      {"100 items are full", 100, 0, 0, false},
      {"100 items are full even when bytes would fit", 100, 10, 1, false},
      {"bytes at the limit take an empty text", 1, OUTBOX_MAX_BYTES, 0, true},
      {"bytes at the limit refuse one byte", 1, OUTBOX_MAX_BYTES, 1, false},
      {"reaching the limit exactly", 1, OUTBOX_MAX_BYTES - 5, 5, true},
      {"one byte over the limit", 1, OUTBOX_MAX_BYTES - 5, 6, false},
      {"a sum that would wrap saturates and is refused", 1, kMax64 - 2, 5, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outbox outbox;
    // Filled directly instead of through push_outbox_item, so a full outbox can be set up without
    // relying on the function under test.
    for (std::size_t i = 0; i < c.items_before; ++i) outbox.items.push_back(item("old-" + std::to_string(i), ""));
    // The byte total is set independently of the empty texts. This reaches the byte limit without
    // allocating that much, and works because the push trusts the stored total instead of adding
    // up the items.
    outbox.total_bytes = c.bytes_before;
    const Outbox before = outbox;
    const auto result = push_outbox_item(outbox, item("new", std::string(c.text_length, 'a')));
    if (c.taken) {
      EXPECT_TRUE(result.has_value());
      EXPECT_EQ(outbox.items.size(), c.items_before + 1);
      EXPECT_EQ(outbox.items.back().capture_id, "new");
      EXPECT_EQ(outbox.total_bytes, c.bytes_before + c.text_length);
    } else {
      EXPECT_EQ(result, fail("OUTBOX_FULL"));
      // A refused push must change neither the items nor the total, so the caller can carry on
      // with the same outbox.
      EXPECT_EQ(outbox, before);
    }
  }
}

TEST(Outbox, RemoveKeepsOrderAndTotal) {
  Outbox outbox;
  // The id "b" appears twice on purpose: ids need not be unique, and both items are stored and
  // counted.
  for (const auto& [id, text] : {std::pair{"a", "1"}, {"b", "22"}, {"c", "333"}, {"b", "4444"}}) {
    ASSERT_TRUE(push_outbox_item(outbox, item(id, text)));
  }
  EXPECT_EQ(outbox.total_bytes, 10u);

  const Outbox before = outbox;
  remove_outbox_item(outbox, "unknown");
  EXPECT_EQ(outbox, before);

  remove_outbox_item(outbox, "b");  // the first of two with this id
  EXPECT_EQ(ids_of(outbox), (std::vector<std::string>{"a", "c", "b"}));
  EXPECT_EQ(outbox.items.back().text, "4444");
  // Removing the first "b" takes off its 2 bytes: 10 - 2 = 8. Subtracting the second one's length
  // would leave 6.
  EXPECT_EQ(outbox.total_bytes, 8u);
  remove_outbox_item(outbox, "a");
  remove_outbox_item(outbox, "b");
  remove_outbox_item(outbox, "c");
  EXPECT_TRUE(outbox.items.empty());
  EXPECT_EQ(outbox.total_bytes, 0u);
}

TEST(Outbox, PruneAndDueTimes) {
  Outbox outbox;
  ASSERT_TRUE(push_outbox_item(outbox, item("expired", "aa", at(-900), at(-1))));
  ASSERT_TRUE(push_outbox_item(outbox, item("expires-now", "bbb", at(-900), kNow)));
  ASSERT_TRUE(push_outbox_item(outbox, item("captured-now", "c", kNow, at(900))));
  ASSERT_TRUE(push_outbox_item(outbox, item("future", "dd", at(0, 1), at(900))));  // the server clock moved back
  ASSERT_TRUE(push_outbox_item(outbox, item("one-ns-left", "e", at(-10), at(0, 1))));

  std::vector<std::string> due;
  // Asked before pruning, so the expired items are still present and the selection has to leave
  // them out itself. An item is due when captured_at <= now < expires_at.
  for (const auto& i : due_outbox_items(outbox, kNow)) due.push_back(i.capture_id);
  EXPECT_EQ(due, (std::vector<std::string>{"captured-now", "one-ns-left"}));

  prune_outbox(outbox, kNow);
  // The item captured in the future is not due yet but stays queued; pruning looks at the expiry
  // alone. The total falls from 9 to 4 as "aa" and "bbb" go.
  EXPECT_EQ(ids_of(outbox), (std::vector<std::string>{"captured-now", "future", "one-ns-left"}));
  EXPECT_EQ(outbox.total_bytes, 4u);
}

// ---- expiry queue ----

struct ExpiryEnv {
  w::EmulatedWin32 api;
  ClipboardReader reader{std::string("rt")};
  std::optional<w::EmulatedWin32::ClipboardHold> hold;  // released before the emulation goes
  ExpiryQueue queue;
  Outbox outbox;

  // The fingerprint uses the clipboard's number at the time of the call, so put the content on the
  // clipboard first. An entry made earlier would count as stale.
  ExpiryEntry entry(std::string text, UtcTime expires_at = kNow, std::optional<std::string> identity = "rt") {
    return ExpiryEntry{fingerprint_clipboard_text(api.sequence(), text, std::move(identity)), "id-" + text, at(-900),
                       expires_at, kTtl};
  }
  void run() { process_expiry_queue(queue, kNow, api, reader, outbox); }
  std::vector<std::string> kept_ids() const {
    std::vector<std::string> ids;
    for (const auto& e : queue) ids.push_back(e.id);
    return ids;
  }
  // The counter is shared with the hooks, so it outlives this call. Each registered hook stands
  // for one call of the function, which makes `limit` the highest count it can report; choose it
  // above the expected number.
  std::shared_ptr<int> count_calls(Fn function, int limit) {
    auto calls = std::make_shared<int>(0);
    for (int i = 0; i < limit; ++i) api.on_before(function, [calls] { ++*calls; });
    return calls;
  }
};

TEST(ExpiryQueue, OutcomesOfAPass) {
  struct Case {
    const char* name;
    std::function<void(ExpiryEnv&)> arrange;  // puts one entry "id-hello" in the queue
    bool kept;
    bool clipboard_emptied;
  };
  // An entry leaves the queue when its text was cleared or when the clipboard turns out to hold
  // something else or something not comparable. It stays when it is not due, the clipboard is busy
  // or a call fails, so that a later pass can try again.
  const Case cases[] = {
      {"still held: emptied", [](ExpiryEnv& e) { e.queue.push_back(e.entry("hello")); }, false, true},
      {"expiry exactly now is due", [](ExpiryEnv& e) { e.queue.push_back(e.entry("hello", kNow)); }, false, true},
      {"not yet due is kept untouched",
       [](ExpiryEnv& e) { e.queue.push_back(e.entry("hello", at(0, 1))); }, true, false},
      {"other text under the same number: changed",
       [](ExpiryEnv& e) {
         // The number still matches here, so the text comparison has to detect the change. The id
         // is reset because entry() derives it from the text and the table expects "id-hello".
         auto entry = e.entry("something else");
         entry.id = "id-hello";
         e.queue.push_back(entry);
       },
       false, false},
      {"files beside the text: not comparable",
       [](ExpiryEnv& e) {
         // The files go on before the entry is made, so the entry carries the current number and
         // is not dropped merely as stale.
         ASSERT_TRUE(e.api.put_files());
         e.queue.push_back(e.entry("hello"));
       },
       false, false},
      {"image beside the text: not comparable",
       [](ExpiryEnv& e) {
         ASSERT_TRUE(e.api.put_image());
         e.queue.push_back(e.entry("hello"));
       },
       false, false},
      {"another runtime's identity: not comparable",
       [](ExpiryEnv& e) { e.queue.push_back(e.entry("hello", kNow, "other-rt")); }, false, false},
      {"clipboard busy: kept",
       [](ExpiryEnv& e) {
         // The hold is stored in the environment because it has to last until run() has finished.
         e.hold.emplace(e.api.hold_open_elsewhere());
         ASSERT_TRUE(e.hold->held());
         e.queue.push_back(e.entry("hello"));
       },
       true, false},
      {"empty fails: the error keeps it",
       [](ExpiryEnv& e) {
         e.api.fail_next(Fn::EmptyClipboard, w::kErrorAccessDenied);
         e.queue.push_back(e.entry("hello"));
       },
       true, false},
      {"read fails: the error keeps it",
       [](ExpiryEnv& e) {
         e.api.fail_next(Fn::GetClipboardData, w::kErrorInvalidHandle);
         e.queue.push_back(e.entry("hello"));
       },
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpiryEnv env;
    // This must come before arrange, whose entries take their number from the clipboard.
    ASSERT_TRUE(env.api.put_text(u"hello"));
    c.arrange(env);
    env.run();
    EXPECT_EQ(env.kept_ids(), c.kept ? std::vector<std::string>{"id-hello"} : std::vector<std::string>{});
    EXPECT_EQ(env.api.text().has_value(), !c.clipboard_emptied);
    // The pass has to close the clipboard on failure paths too. An open clipboard is accepted just
    // when the test itself holds it.
    EXPECT_FALSE(env.api.clipboard_open() && !env.hold);
  }
}

TEST(ExpiryQueue, KeptEntriesKeepTheirOrderAndTheOutboxIsPruned) {
  ExpiryEnv env;
  ASSERT_TRUE(env.api.put_text(u"a"));
  env.hold.emplace(env.api.hold_open_elsewhere());
  ASSERT_TRUE(env.hold->held());
  // Entries "a" and "c" are due but cannot be checked while the clipboard is held; "b" is not due.
  // They stay for different reasons, and their order must not change.
  env.queue = {env.entry("a"), env.entry("b", at(60)), env.entry("c")};
  ASSERT_TRUE(push_outbox_item(env.outbox, item("gone", "xx", at(-900), kNow)));
  ASSERT_TRUE(push_outbox_item(env.outbox, item("stays", "y", kNow, at(1))));
  env.run();
  EXPECT_EQ(env.kept_ids(), (std::vector<std::string>{"id-a", "id-b", "id-c"}));
  EXPECT_EQ(ids_of(env.outbox), (std::vector<std::string>{"stays"}));
  EXPECT_EQ(env.outbox.total_bytes, 1u);

  // An empty queue still prunes.
  env.queue.clear();
  // Changing the expiry in place makes the remaining item expire exactly at the pass's time, which
  // already counts as expired.
  env.outbox.items.front().expires_at = kNow;
  env.run();
  EXPECT_TRUE(env.outbox.items.empty());
  EXPECT_EQ(env.outbox.total_bytes, 0u);
}

TEST(ExpiryQueue, EntryOfAnOlderClipboardNumberIsDroppedAtOnce) {
  ExpiryEnv env;
  ASSERT_TRUE(env.api.put_text(u"old"));
  // Far-future entries of contents the clipboard no longer holds (any program can write a marker).
  env.queue.push_back(env.entry("old", UtcTime{253'402'300'799, 0}));
  // The second text gives the clipboard a new number, which makes the first entry stale although
  // its expiry is far away.
  ASSERT_TRUE(env.api.put_text(u"new"));
  env.queue.push_back(env.entry("new", at(60)));
  env.queue.push_back(env.entry("due-but-stale-later", kNow));
  // This entry is due and would normally need a look at the clipboard, but the older number is
  // enough to drop it.
  env.queue.back().fingerprint.sequence = env.api.sequence() - 1;
  // The counters start after the setup, so the calls made by put_text are not included.
  const auto sequence_reads = env.count_calls(Fn::GetClipboardSequenceNumber, 10);
  const auto opens = env.count_calls(Fn::OpenClipboard, 10);
  env.run();
  EXPECT_EQ(env.kept_ids(), (std::vector<std::string>{"id-new"}));
  EXPECT_EQ(*sequence_reads, 1) << "the current number is read once per pass";
  EXPECT_EQ(*opens, 0) << "a stale entry is dropped without opening the clipboard";
  EXPECT_EQ(env.api.text(), std::optional<std::u16string>(u"new"));
}

TEST(ExpiryQueue, UnknownClipboardNumberDropsNothingEarly) {
  ExpiryEnv env;
  ASSERT_TRUE(env.api.put_text(u"old"));
  // The entry is not due for another 60 seconds, so just the stale check could remove it. With the
  // number unknown there is no proof that the content changed, and it has to stay.
  env.queue.push_back(env.entry("old", at(60)));
  ASSERT_TRUE(env.api.put_text(u"new"));
  env.api.set_sequence_unknown(true);
  env.run();
  EXPECT_EQ(env.kept_ids(), (std::vector<std::string>{"id-old"}));
}

TEST(ExpiryQueue, OneEntryPerFingerprintWithTheEarlierExpiry) {
  const auto fp_a = fingerprint_clipboard_text(5, "a", "rt");
  const auto fp_b = fingerprint_clipboard_text(5, "b", "rt");
  // Builds entries from chosen fingerprints without a clipboard, because this test is about
  // merging alone.
  auto entry = [](ClipboardFingerprint fp, std::string id, UtcTime expires_at) {
    return ExpiryEntry{std::move(fp), std::move(id), kNow, expires_at, kTtl};
  };
  ExpiryQueue queue;
  push_expiry_entry(queue, entry(fp_a, "a1", at(900)));
  push_expiry_entry(queue, entry(fp_b, "b1", at(900)));
  push_expiry_entry(queue, entry(fp_a, "a2", at(10'000'000)));  // later: ignored
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0].id, "a1");
  EXPECT_EQ(queue[0].expires_at, at(900));

  // The whole entry is replaced, id included, and keeps its position: "a3" is at index 0 and "b1"
  // still follows. The earlier expiry wins, so a later push can shorten a lifetime but not extend
  // it.
  push_expiry_entry(queue, entry(fp_a, "a3", at(60)));  // earlier: takes the place of the queued one
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0].id, "a3");
  EXPECT_EQ(queue[0].expires_at, at(60));
  EXPECT_EQ(queue[1].id, "b1");

  // Same text as fp_a, but the number or the identity differs, so neither this entry nor the next
  // one is merged and the size grows from 2 to 4.
  push_expiry_entry(queue, entry(fingerprint_clipboard_text(6, "a", "rt"), "a-next", at(60)));  // new number
  push_expiry_entry(queue, entry(fingerprint_clipboard_text(5, "a", "rt2"), "a-other", at(60)));  // other identity
  EXPECT_EQ(queue.size(), 4u);
}

// ---- feed watermark ----

RemoteText remote(std::string id, UtcTime created_at, std::string sender = "peer", std::string kind = "text",
                  std::string text = "t") {
  // Expires 900 seconds after kNow unless a test changes it, so items are normally still alive
  // when they are selected.
  return RemoteText{std::move(id), std::move(sender), created_at, at(900), std::move(text), std::move(kind)};
}

FeedWatermark ready(UtcTime created_at, std::optional<std::string> id) { return {created_at, std::move(id), true}; }

TEST(FeedWatermark, RaiseMovesOnlyUpToNowAndSentinel) {
  struct Case {
    const char* name;
    FeedWatermark before;
    FeedWatermark after;
  };
  // The watermark is an ordered pair of time and id, and raising takes the larger of the old pair
  // and (now, sentinel). A missing id counts as lowest even with a later time, so {at(60), none}
  // ends up at kNow. The initialised flag is left as it was.
  const Case cases[] = {
      {"unset", {kNow, std::nullopt, false}, {kNow, kSentinel, false}},
      {"unset with a later time", {at(60), std::nullopt, true}, {kNow, kSentinel, true}},
      {"earlier time", ready(at(-1), "zzz"), ready(kNow, kSentinel)},
      {"same time, lower id", ready(kNow, "\xF4\x8F\xBF\xBE"), ready(kNow, kSentinel)},
      {"same time, ordinary id", ready(kNow, "\xEF\xBF\xBF"), ready(kNow, kSentinel)},
      {"already there", ready(kNow, kSentinel), ready(kNow, kSentinel)},
      {"same time, longer id after the sentinel", ready(kNow, kSentinel + "x"), ready(kNow, kSentinel + "x")},
      {"later time", ready(at(0, 1), "a"), ready(at(0, 1), "a")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FeedWatermark watermark = c.before;
    raise_feed_watermark(watermark, kNow);
    EXPECT_EQ(watermark, c.after);
  }
}

TEST(FeedWatermark, FirstResultOnlyFixesTheStartingPoint) {
  struct Case {
    const char* name;
    std::vector<RemoteText> items;
    FeedWatermark after;
  };
  // The start is the larger of (now, sentinel) and the newest text item. An item at now + 3 s
  // becomes the start itself; otherwise it would be applied as new on the next poll.
  const Case cases[] = {
      {"empty feed", {}, ready(kNow, kSentinel)},
      {"older items", {remote("b", at(-5)), remote("a", at(-1))}, ready(kNow, kSentinel)},
      {"an item from the server's future", {remote("old", at(-5)), remote("new", at(3))}, ready(at(3), "new")},
      {"a future file item is not a position", {remote("f", at(3), "peer", "files")}, ready(kNow, kSentinel)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A default watermark is not initialised yet, and that is what makes the call record a
    // position without selecting.
    FeedWatermark watermark;
    EXPECT_FALSE(select_feed_item(watermark, c.items, "me", kNow));
    EXPECT_EQ(watermark, c.after);
  }
}

TEST(FeedWatermark, SelectsTheGreatestNewTextItem) {
  const UtcTime t = at(-100);
  struct Case {
    const char* name;
    FeedWatermark before;
    std::vector<RemoteText> items;
    std::optional<std::string> selected_text;
    FeedWatermark after;
  };
  // The greatest text item above the watermark is found first, and the watermark moves to it.
  // Sender and expiry are checked afterwards, so an item that fails them is passed for good. In
  // the id case 0xC3 must rank above 'z' (0x7A); as a signed char it would be negative and lose.
  const Case cases[] = {
      {"time decides before the id", ready(at(-200), "x"), {remote("z", t, "p", "text", "z"), remote("a", at(-99))},
       "t", ready(at(-99), "a")},
      {"equal times: id bytes decide, not signed chars", ready(at(-200), "x"),
       {remote("\xC3\xA9", t, "p", "text", "e-acute"), remote("z", t, "p", "text", "z")}, "e-acute",
       ready(t, "\xC3\xA9")},
      {"a proper prefix sorts first", ready(at(-200), "x"),
       {remote("abc", t, "p", "text", "long"), remote("ab", t, "p", "text", "short")}, "long", ready(t, "abc")},
      {"equal positions: the later in the list", ready(at(-200), "x"),
       {remote("same", t, "p", "text", "first"), remote("same", t, "p", "text", "second")}, "second",
       ready(t, "same")},
      {"files are never considered", ready(at(-200), "x"),
       {remote("a", t, "p", "text", "text"), remote("b", at(-1), "p", "files"), remote("c", at(-1), "p", "Text")},
       "text", ready(t, "a")},
      {"file-only feed selects nothing and moves nothing", ready(at(-200), "x"),
       {remote("b", at(-1), "p", "files")}, std::nullopt, ready(at(-200), "x")},
      {"empty feed", ready(at(-200), "x"), {}, std::nullopt, ready(at(-200), "x")},
      {"watermark at the item", ready(t, "a"), {remote("a", t)}, std::nullopt, ready(t, "a")},
      {"watermark after the item", ready(t, "b"), {remote("a", t)}, std::nullopt, ready(t, "b")},
      {"an unset initialised watermark is below everything", {t, std::nullopt, true}, {remote("a", t)}, "t",
       ready(t, "a")},
      {"own device moves the watermark only", ready(at(-200), "x"), {remote("a", t, "me")}, std::nullopt,
       ready(t, "a")},
      {"expired at now moves the watermark only", ready(at(-200), "x"),
       {[&] {
         auto r = remote("a", t);
         // An expiry equal to now already counts as expired; the next case adds one nanosecond and
         // is selected.
         r.expires_at = kNow;
         return r;
       }()},
       std::nullopt, ready(t, "a")},
      {"one nanosecond of life left", ready(at(-200), "x"),
       {[&] {
         auto r = remote("a", t);
         r.expires_at = at(0, 1);
         return r;
       }()},
       "t", ready(t, "a")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FeedWatermark watermark = c.before;
    const auto selected = select_feed_item(watermark, c.items, "me", kNow);
    EXPECT_EQ(selected.has_value(), c.selected_text.has_value());
    if (selected && c.selected_text) {
      EXPECT_EQ(selected->text, *c.selected_text);
    }
    // The position is compared even when nothing was selected, because moving past an unusable
    // item is part of the result.
    EXPECT_EQ(watermark, c.after);
  }
}

TEST(FeedWatermark, SkippedItemsStaySkippedAndALocalChangeHidesOlderItems) {
  FeedWatermark watermark;
  EXPECT_FALSE(select_feed_item(watermark, {remote("a", at(-50))}, "me", at(-40)));  // start at (now-40, sentinel)
  // The own device's newest item moves past an older peer item for good.
  EXPECT_FALSE(select_feed_item(watermark, {remote("p", at(-30)), remote("m", at(-20), "me")}, "me", kNow));
  // The previous call moved the watermark to "m" at now - 20 s, so "p" at now - 30 s stays below
  // it even when it is the sole item in the feed.
  EXPECT_FALSE(select_feed_item(watermark, {remote("p", at(-30))}, "me", kNow));
  const auto fresh = select_feed_item(watermark, {remote("p", at(-30)), remote("q", at(-10))}, "me", kNow);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->id, "q");
  // The local clipboard changed at now: nothing created up to now applies any more.
  raise_feed_watermark(watermark, kNow);
  // The item has the same time as the watermark, but "r" sorts below the sentinel, so it counts as
  // old. One nanosecond more, as in the next check, is enough to be new.
  EXPECT_FALSE(select_feed_item(watermark, {remote("r", kNow)}, "me", kNow));
  EXPECT_TRUE(select_feed_item(watermark, {remote("s", at(0, 1))}, "me", at(1)));
}

}  // namespace
}  // namespace lindevar::clipboard
