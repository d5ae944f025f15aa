#include "clipboard/clipboard_access.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/emulated_win32.hpp"
#include "unit/clipboard/dword_format.hpp"
#include "unit/clipboard/forwarding_win32.hpp"
#include "util/utf16.hpp"

namespace lindevar::clipboard {
namespace {

using namespace std::string_literals;
namespace w = platform::win32;
using Fn = w::EmulatedWin32::Function;

const std::string kMarker = R"({"expiresAt":"2030-01-02T03:04:05Z","transferId":"feed-7"})";
const std::string kNoMemory = "Not enough memory resources are available to process this command. (0x80070008)";
const std::string kDenied = "Access is denied. (0x80070005)";

std::vector<std::uint8_t> bytes_of(std::string_view text, bool terminated = true) {
  std::vector<std::uint8_t> bytes(text.begin(), text.end());
  if (terminated) bytes.push_back(0);
  return bytes;
}

w::LResult plain_window_proc(w::Win32Api& api, w::Hwnd hwnd, std::uint32_t message, w::WParam wparam,
                             w::LParam lparam) {
  return api.DefWindowProcW(hwnd, message, wparam, lparam);
}

// A fresh emulated system with a window to own writes.
struct Env {
  Env() {
    const auto instance = api.GetModuleHandleW();
    api.RegisterClassW(w::WindowClass{0, plain_window_proc, instance, u"Test.Owner"});
    owner = api.CreateWindowExW(0, u"Test.Owner", u"", 0, 0, 0, 0, 0, w::kHwndMessage, instance);
    EXPECT_NE(owner, 0u);
  }

  std::uint32_t marker_format() { return api.RegisterClipboardFormatW(kTransferFormatName); }
  std::uint32_t history_format() { return api.RegisterClipboardFormatW(kClipboardHistoryFormatName); }
  std::uint32_t cloud_format() { return api.RegisterClipboardFormatW(kCloudClipboardFormatName); }
  void put_marker(std::vector<std::uint8_t> bytes) { ASSERT_TRUE(api.put_format(marker_format(), std::move(bytes))); }
  void hold_clipboard() {
    hold.emplace(api.hold_open_elsewhere());
    ASSERT_TRUE(hold->held());
  }
  // Only the nth call (from 1) of `function` fails, with `error`.
  void fail_call(Fn function, std::uint32_t error, int nth = 1) {
    for (int i = 1; i < nth; ++i) api.on_before(function, [] {});
    api.on_before(function, [this, function, error] { api.fail_next(function, error); });
  }
  // Counts calls of `function`, up to `limit` of them.
  std::shared_ptr<int> count_calls(Fn function, int limit = 4) {
    auto calls = std::make_shared<int>(0);
    for (int i = 0; i < limit; ++i) api.on_before(function, [calls] { ++*calls; });
    return calls;
  }

  w::EmulatedWin32 api;
  w::Hwnd owner = 0;
  std::optional<w::EmulatedWin32::ClipboardHold> hold;  // released before the emulation goes
};

TEST(ClipboardFingerprint, SameOnlyForSameIdentityTextAndSequence) {
  const auto base = fingerprint_clipboard_text(5, "text", "runtime-a");
  EXPECT_EQ(platform::to_hex(base.digest), "982d9e3eb996f559e633f4d194def3761d909f5a3b647d1a851fead67c32c9d1");
  EXPECT_EQ(platform::to_hex(fingerprint_clipboard_text(5, "", std::nullopt).digest),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(base, fingerprint_clipboard_text(5, "text", "runtime-a"));
  EXPECT_EQ(fingerprint_clipboard_text(5, "text", std::nullopt), fingerprint_clipboard_text(5, "text", std::nullopt));
  struct Case {
    const char* name;
    ClipboardFingerprint other;
  };
  const Case different[] = {
      {"other sequence", fingerprint_clipboard_text(6, "text", "runtime-a")},
      {"other text", fingerprint_clipboard_text(5, "Text", "runtime-a")},
      {"other identity", fingerprint_clipboard_text(5, "text", "runtime-b")},
      {"no identity", fingerprint_clipboard_text(5, "text", std::nullopt)},
  };
  for (const auto& c : different) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(base, c.other);
  }
}

struct Read {
  std::string text;
  std::optional<std::string> marker;
  bool has_files = false;
  bool has_image = false;
};

TEST(ClipboardSnapshot, OutcomesOfReadingWhatTheClipboardHolds) {
  struct Case {
    const char* name;
    std::function<void(Env&)> arrange;
    Result<Read> expected;
  };
  const Case cases[] = {
      {"plain text", [](Env& e) { e.api.put_text(u"h\u00E9llo \U0001F600"); },
       Read{"h\xC3\xA9llo \xF0\x9F\x98\x80"}},
      {"text with marker",
       [](Env& e) {
         e.api.put_text(u"note");
         e.put_marker(bytes_of(kMarker));
       },
       Read{"note", kMarker}},
      {"marker holding only its terminator is the empty marker",
       [](Env& e) {
         e.api.put_text(u"note");
         e.put_marker({0});
       },
       Read{"note", ""}},
      {"unterminated marker fills its block",
       [](Env& e) {
         e.api.put_text(u"note");
         e.put_marker(bytes_of("abcdefgh", false));
       },
       Read{"note", "abcdefgh"}},
      {"marker of invalid UTF-8 is absent",
       [](Env& e) {
         e.api.put_text(u"note");
         e.put_marker({0xC3, 0x28, 0});
       },
       Read{"note"}},
      {"zero-byte marker block cannot be locked",
       [](Env& e) {
         e.api.put_text(u"note");
         e.put_marker({});
       },
       Read{"note"}},
      {"marker data unreadable",
       [](Env& e) {
         e.api.put_text(u"note");
         e.put_marker(bytes_of(kMarker));
         e.fail_call(Fn::GetClipboardData, w::kErrorInvalidHandle, 2);
       },
       Read{"note"}},
      {"marker block lock fails",
       [](Env& e) {
         e.api.put_text(u"note");
         e.put_marker(bytes_of(kMarker));
         e.fail_call(Fn::GlobalLock, w::kErrorInvalidHandle, 2);
       },
       Read{"note"}},
      {"text starting with a zero unit is empty", [](Env& e) { e.api.put_text(u"\0abc"s); }, Read{""}},
      {"unterminated text fills its block", [](Env& e) { e.api.put_text(u"ABCDEFGH", false); }, Read{"ABCDEFGH"}},
      {"text with files",
       [](Env& e) {
         e.api.put_text(u"list");
         e.api.put_files();
       },
       Read{"list", std::nullopt, true, false}},
      {"text with a DIB",
       [](Env& e) {
         e.api.put_text(u"pic");
         e.api.put_image();
       },
       Read{"pic", std::nullopt, false, true}},
      {"text with a bitmap",
       [](Env& e) {
         e.api.put_text(u"pic");
         e.api.put_format(w::kCfBitmap, {1, 2, 3});
       },
       Read{"pic", std::nullopt, false, true}},
      {"empty clipboard", [](Env&) {}, fail("NO_TEXT")},
      {"marker without text", [](Env& e) { e.put_marker(bytes_of(kMarker)); }, fail("NO_TEXT")},
      {"files without text", [](Env& e) { e.api.put_files(); }, fail("NO_TEXT")},
      {"unpaired surrogate", [](Env& e) { e.api.put_text(u"a\xD800z"s); }, fail("INVALID_UTF16")},
      {"unpaired surrogate beside a marker",
       [](Env& e) {
         e.api.put_text(u"\xDC00"s);
         e.put_marker(bytes_of(kMarker));
       },
       fail("INVALID_UTF16")},
      {"sequence number unknown",
       [](Env& e) {
         e.api.put_text(u"note");
         e.api.set_sequence_unknown(true);
       },
       fail("UNKNOWN_IDENTITY")},
      {"changed between the sequence read and the open",
       [](Env& e) {
         e.api.put_text(u"first");
         e.api.on_before(Fn::OpenClipboard, [&e] { e.api.put_text(u"second"); });
       },
       fail("UNSTABLE_CLIPBOARD")},
      {"emptied between the sequence read and the open is unstable, not without text",
       [](Env& e) {
         e.api.put_text(u"first");
         e.api.on_before(Fn::OpenClipboard, [&e] { e.api.clear_as_other_program(); });
       },
       fail("UNSTABLE_CLIPBOARD")},
      {"held open elsewhere",
       [](Env& e) {
         e.api.put_text(u"note");
         e.hold_clipboard();
       },
       fail("BUSY")},
      {"text data unreadable",
       [](Env& e) {
         e.api.put_text(u"note");
         e.fail_call(Fn::GetClipboardData, w::kErrorInvalidHandle);
       },
       fail("CLIPBOARD_READ")},
      {"text block lock fails",
       [](Env& e) {
         e.api.put_text(u"note");
         e.fail_call(Fn::GlobalLock, w::kErrorInvalidHandle);
       },
       fail("CLIPBOARD_LOCK")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    c.arrange(env);
    const std::uint32_t sequence = env.api.sequence();
    ClipboardReader reader("runtime-a");
    auto snapshot = read_clipboard_snapshot(env.api, reader);
    EXPECT_FALSE(reader.opened);
    env.hold.reset();
    EXPECT_FALSE(env.api.clipboard_open());
    if (!c.expected) {
      EXPECT_EQ(snapshot, fail(c.expected.error()));
      continue;
    }
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->text, c.expected->text);
    EXPECT_EQ(snapshot->marker, c.expected->marker);
    EXPECT_EQ(snapshot->has_files, c.expected->has_files);
    EXPECT_EQ(snapshot->has_image, c.expected->has_image);
    EXPECT_EQ(snapshot->fingerprint, fingerprint_clipboard_text(sequence, c.expected->text, "runtime-a"));
  }
}

// A block whose size is odd: the last byte is half a unit and is not part of the text.
TEST(ClipboardSnapshot, OddByteOfAnUnterminatedTextIsIgnored) {
  struct OddSize : test::ForwardingWin32 {
    using ForwardingWin32::ForwardingWin32;
    std::size_t GlobalSize(w::HGlobal memory) override { return ForwardingWin32::GlobalSize(memory) - 1; }
  };
  Env env;
  ASSERT_TRUE(env.api.put_text(u"ABCD", false));
  OddSize api(env.api);
  ClipboardReader reader;
  auto snapshot = read_clipboard_snapshot(api, reader);
  ASSERT_TRUE(snapshot) << snapshot.error();
  EXPECT_EQ(snapshot->text, "ABC");
}

TEST(ClipboardFormats, WithoutTextTheMarkerIsNotLookedAt) {
  Env env;
  env.put_marker(bytes_of(kMarker));
  const auto data_reads = env.count_calls(Fn::GetClipboardData);
  ClipboardReader reader;
  auto formats = read_clipboard_formats(env.api, reader);
  ASSERT_TRUE(formats) << formats.error();
  EXPECT_EQ(*formats, (ClipboardFormats{std::nullopt, std::nullopt, env.api.sequence(), false, false}));
  EXPECT_EQ(*data_reads, 0);
}

TEST(ClipboardReader, LeavesTheClipboardOpenForItsOwnerAndClosesItOnceWhenDropped) {
  Env env;
  env.api.put_text(u"note");
  const auto closes = env.count_calls(Fn::CloseClipboard);
  {
    ClipboardReader reader;
    ASSERT_TRUE(read_clipboard_formats(env.api, reader));
    EXPECT_TRUE(reader.opened);
    EXPECT_TRUE(env.api.clipboard_open());
    ClipboardReader moved(std::move(reader));
    EXPECT_FALSE(reader.opened);
    EXPECT_TRUE(moved.opened);
  }
  EXPECT_FALSE(env.api.clipboard_open());
  EXPECT_EQ(*closes, 1);

  ClipboardReader busy;
  env.hold_clipboard();
  EXPECT_EQ(read_clipboard_formats(env.api, busy), fail("BUSY"));
  EXPECT_FALSE(busy.opened) << "a failed open leaves nothing to close";
}

TEST(AllocClipboardGlobal, CopiesTheBytesIntoAnUnlockedMovableBlockOrFreesIt) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::function<void(Env&)> arrange;
    Result<void> expected;
  };
  const Case cases[] = {
      {"bytes", {1, 2, 3, 0, 5}, [](Env&) {}, {}},
      {"allocation fails", {1}, [](Env& e) { e.api.fail_next(Fn::GlobalAlloc, w::kErrorNotEnoughMemory); },
       fail(kNoMemory)},
      {"lock fails", {1}, [](Env& e) { e.api.fail_next(Fn::GlobalLock, w::kErrorInvalidHandle); },
       fail("CLIPBOARD_ALLOC_LOCK")},
      {"no bytes: a zero-size block cannot be locked", {}, [](Env&) {}, fail("CLIPBOARD_ALLOC_LOCK")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    c.arrange(env);
    auto block = alloc_clipboard_global(env.api, c.bytes);
    EXPECT_EQ(env.api.double_frees(), 0u);
    if (!c.expected) {
      EXPECT_EQ(block, fail(c.expected.error()));
      EXPECT_EQ(env.api.live_blocks(), 0u);
      continue;
    }
    ASSERT_TRUE(block) << block.error();
    EXPECT_EQ(env.api.live_blocks(), 1u);
    EXPECT_FALSE(env.api.GlobalUnlock(*block)) << "left locked";
    EXPECT_EQ(env.api.GetLastError(), w::kErrorNotLocked);
    ASSERT_GE(env.api.GlobalSize(*block), c.bytes.size());
    const auto* data = static_cast<const std::uint8_t*>(env.api.GlobalLock(*block));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::vector<std::uint8_t>(data, data + c.bytes.size()), c.bytes);
    env.api.GlobalUnlock(*block);
    EXPECT_EQ(env.api.GlobalFree(*block), 0u);
  }
}

TEST(WriteClipboardTransfer, MakesTextMarkerAndPrivacyFormatsTheOnlyContentAndReadsBackAsTheSameFingerprint) {
  // Records the size of every block asked for: the emulation's GlobalSize rounds it up.
  struct Allocations : test::ForwardingWin32 {
    using ForwardingWin32::ForwardingWin32;
    w::HGlobal GlobalAlloc(std::uint32_t flags, std::size_t bytes) override {
      sizes.push_back(bytes);
      return ForwardingWin32::GlobalAlloc(flags, bytes);
    }
    std::vector<std::size_t> sizes;
  };
  const std::string texts[] = {"plain", "", "h\xC3\xA9llo \xF0\x9F\x98\x80", "line\r\nline"};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    Env env;
    env.api.put_text(u"earlier");
    env.api.put_files();
    bool open_when_sequence_read = false;
    env.api.on_before(Fn::GetClipboardSequenceNumber, [&] { open_when_sequence_read = env.api.clipboard_open(); });

    Allocations api(env.api);
    auto sequence = write_clipboard_transfer(api, text, kMarker, std::nullopt, env.owner);
    ASSERT_TRUE(sequence) << sequence.error();
    EXPECT_TRUE(open_when_sequence_read);
    EXPECT_EQ(*sequence, env.api.sequence());
    EXPECT_FALSE(env.api.clipboard_open());
    EXPECT_EQ(env.api.owner(), env.owner);
    EXPECT_EQ(env.api.formats(), (std::vector<std::uint32_t>{w::kCfUnicodeText, env.marker_format(),
                                                             env.history_format(), env.cloud_format()}));
    const auto marker_block = env.api.format_bytes(env.marker_format());
    ASSERT_TRUE(marker_block);
    ASSERT_GT(marker_block->size(), kMarker.size());
    EXPECT_EQ(std::string(marker_block->begin(), marker_block->begin() + kMarker.size() + 1), kMarker + '\0');
    const std::size_t text_bytes = (util::utf8_to_utf16(text)->size() + 1) * sizeof(char16_t);
    EXPECT_EQ(api.sizes, (std::vector<std::size_t>{text_bytes, kMarker.size() + 1, 4, 4}))
        << "each privacy format a block of one DWORD";
    EXPECT_EQ(env.api.live_blocks(), 4u);
    EXPECT_EQ(env.api.clipboard_blocks(), 4u);
    EXPECT_EQ(env.api.double_frees(), 0u);

    ClipboardReader reader("runtime-a");
    auto snapshot = read_clipboard_snapshot(env.api, reader);
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_EQ(snapshot->text, text);
    EXPECT_EQ(snapshot->marker, kMarker);
    EXPECT_EQ(snapshot->fingerprint, fingerprint_clipboard_text(*sequence, text, "runtime-a"));
  }
}

TEST(WriteClipboardTransfer, WritesWhileTheExpectedSequenceNumberIsCurrent) {
  Env env;
  env.api.put_text(u"earlier");
  auto first = write_clipboard_transfer(env.api, "one", kMarker, env.api.sequence(), env.owner);
  ASSERT_TRUE(first) << first.error();
  auto second = write_clipboard_transfer(env.api, "two", kMarker, *first, env.owner);
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(*second, *first);
  EXPECT_EQ(env.api.text(), u"two");
  EXPECT_EQ(write_clipboard_transfer(env.api, "three", kMarker, *first, env.owner), fail("CLIPBOARD_CHANGED"));
}

TEST(WriteClipboardTransfer, KeepsItsTextOutOfHistoryAndCloudButNotAnotherProgramsCopy) {
  struct Case {
    const char* name;
    std::function<void(Env&)> arrange;
    std::string expected;  // in both formats
  };
  const auto write = [](Env& e) {
    ASSERT_TRUE(write_clipboard_transfer(e.api, "received", kMarker, std::nullopt, e.owner));
  };
  const Case cases[] = {
      {"after a write", write, "DWORD 0"},
      {"another program copies over the write",
       [&](Env& e) {
         write(e);
         ASSERT_TRUE(e.api.put_text(u"copied"));
       },
       "absent"},
      {"another program copies the same text over the write",
       [&](Env& e) {
         write(e);
         ASSERT_TRUE(e.api.put_text(u"received"));
       },
       "absent"},
      {"a write after another program's copy",
       [&](Env& e) {
         ASSERT_TRUE(e.api.put_text(u"copied"));
         write(e);
       },
       "DWORD 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    c.arrange(env);
    EXPECT_EQ(test::read_dword_format(env.api, kClipboardHistoryFormatName), c.expected);
    EXPECT_EQ(test::read_dword_format(env.api, kCloudClipboardFormatName), c.expected);
  }
}

TEST(WriteClipboardTransfer, FailuresInTheirOrderWithEveryBlockFreedOrOwned) {
  enum class Expected { none, zero, stale };
  enum class After { unchanged, empty };
  struct Case {
    const char* name;
    std::function<void(Env&)> arrange;
    std::string error;
    After after = After::unchanged;
    Expected expected = Expected::none;
    bool null_owner = false;
    std::string text = "note";
  };
  const Case cases[] = {
      {"no owner window", [](Env&) {}, "CLIPBOARD_UNAVAILABLE: Clipboard owner window is missing", After::unchanged,
       Expected::none, true},
      {"no owner window comes before everything",
       [](Env& e) {
         e.api.fail_next(Fn::GlobalAlloc, w::kErrorNotEnoughMemory);
         e.hold_clipboard();
       },
       "CLIPBOARD_UNAVAILABLE: Clipboard owner window is missing", After::unchanged, Expected::zero, true, "\xFF"},
      {"text not UTF-8", [](Env&) {}, "INVALID_UTF8", After::unchanged, Expected::none, false, "bad \xC0\xAF"},
      {"text block allocation fails",
       [](Env& e) { e.fail_call(Fn::GlobalAlloc, w::kErrorNotEnoughMemory, 1); }, kNoMemory},
      {"marker block allocation fails",
       [](Env& e) { e.fail_call(Fn::GlobalAlloc, w::kErrorNotEnoughMemory, 2); }, kNoMemory},
      {"text block lock fails", [](Env& e) { e.fail_call(Fn::GlobalLock, w::kErrorInvalidHandle, 1); },
       "CLIPBOARD_ALLOC_LOCK"},
      {"marker block lock fails", [](Env& e) { e.fail_call(Fn::GlobalLock, w::kErrorInvalidHandle, 2); },
       "CLIPBOARD_ALLOC_LOCK"},
      {"history block allocation fails", [](Env& e) { e.fail_call(Fn::GlobalAlloc, w::kErrorNotEnoughMemory, 3); },
       kNoMemory},
      {"cloud block allocation fails", [](Env& e) { e.fail_call(Fn::GlobalAlloc, w::kErrorNotEnoughMemory, 4); },
       kNoMemory},
      {"cloud block lock fails", [](Env& e) { e.fail_call(Fn::GlobalLock, w::kErrorInvalidHandle, 4); },
       "CLIPBOARD_ALLOC_LOCK"},
      {"allocation comes before the open",
       [](Env& e) {
         e.fail_call(Fn::GlobalAlloc, w::kErrorNotEnoughMemory, 1);
         e.hold_clipboard();
       },
       kNoMemory},
      {"held open elsewhere", [](Env& e) { e.hold_clipboard(); }, "BUSY"},
      {"the open comes before the sequence test", [](Env& e) { e.hold_clipboard(); }, "BUSY", After::unchanged,
       Expected::zero},
      {"expected sequence 0", [](Env&) {}, "CLIPBOARD_CHANGED", After::unchanged, Expected::zero},
      {"expected sequence stale", [](Env&) {}, "CLIPBOARD_CHANGED", After::unchanged, Expected::stale},
      {"empty fails", [](Env& e) { e.api.fail_next(Fn::EmptyClipboard, w::kErrorAccessDenied); }, kDenied},
      {"setting the text fails", [](Env& e) { e.fail_call(Fn::SetClipboardData, w::kErrorInvalidHandle, 1); },
       "The handle is invalid. (0x80070006)", After::empty},
      {"setting the marker fails: the unmarked text is taken off again",
       [](Env& e) { e.fail_call(Fn::SetClipboardData, w::kErrorAccessDenied, 2); }, kDenied, After::empty},
      {"registering the marker format fails",
       [](Env& e) { e.api.fail_next(Fn::RegisterClipboardFormatW, w::kErrorNotEnoughMemory); }, kNoMemory,
       After::empty},
      {"setting the history format fails: the text never stays where the history could keep it",
       [](Env& e) { e.fail_call(Fn::SetClipboardData, w::kErrorAccessDenied, 3); }, kDenied, After::empty},
      {"setting the cloud format fails: the text never stays where the cloud could take it",
       [](Env& e) { e.fail_call(Fn::SetClipboardData, w::kErrorAccessDenied, 4); }, kDenied, After::empty},
      {"registering the history format fails",
       [](Env& e) { e.fail_call(Fn::RegisterClipboardFormatW, w::kErrorNotEnoughMemory, 2); }, kNoMemory,
       After::empty},
      {"registering the cloud format fails",
       [](Env& e) { e.fail_call(Fn::RegisterClipboardFormatW, w::kErrorNotEnoughMemory, 3); }, kNoMemory,
       After::empty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    ASSERT_TRUE(env.api.put_text(u"before"));
    env.put_marker(bytes_of("old"));
    const auto formats_before = env.api.formats();
    const std::uint32_t sequence_before = env.api.sequence();
    c.arrange(env);
    std::optional<std::uint32_t> expected;
    if (c.expected == Expected::zero) expected = 0;
    if (c.expected == Expected::stale) expected = sequence_before - 1;

    auto written = write_clipboard_transfer(env.api, c.text, kMarker, expected, c.null_owner ? 0 : env.owner);
    env.hold.reset();
    EXPECT_EQ(written, fail(c.error));
    EXPECT_FALSE(env.api.clipboard_open());
    EXPECT_EQ(env.api.double_frees(), 0u);
    if (c.after == After::unchanged) {
      EXPECT_EQ(env.api.sequence(), sequence_before);
      EXPECT_EQ(env.api.formats(), formats_before);
      EXPECT_EQ(env.api.text(), u"before");
      EXPECT_EQ(env.api.live_blocks(), 2u) << "the clipboard's two blocks and nothing else";
    } else {
      EXPECT_EQ(env.api.formats(), std::vector<std::uint32_t>{});
      EXPECT_EQ(env.api.live_blocks(), 0u);
    }
  }
}

TEST(ClearClipboardIfUnchanged, OutcomesAndWhatIsLeftOnTheClipboard) {
  struct Case {
    const char* name;
    // Gets the fingerprint of "secret" as written and may change it, the reader or the clipboard.
    std::function<void(Env&, ClipboardReader&, ClipboardFingerprint&)> arrange;
    Result<ClearOutcome> expected;
  };
  const auto fingerprint_now = [](Env& e, ClipboardFingerprint& f) { f.sequence = e.api.sequence(); };
  const Case cases[] = {
      {"unchanged", [](Env&, ClipboardReader&, ClipboardFingerprint&) {}, ClearOutcome::Emptied},
      {"the marker is not compared",
       [&](Env& e, ClipboardReader&, ClipboardFingerprint& f) {
         e.put_marker(bytes_of("other marker"));
         fingerprint_now(e, f);
       },
       ClearOutcome::Emptied},
      {"same text copied again by another program",
       [](Env& e, ClipboardReader&, ClipboardFingerprint&) { e.api.put_text(u"secret"); }, ClearOutcome::Changed},
      {"same sequence number, other text",
       [](Env&, ClipboardReader&, ClipboardFingerprint& f) { f.digest = platform::sha256("other"); },
       ClearOutcome::Changed},
      {"no text at the same sequence number",
       [&](Env& e, ClipboardReader&, ClipboardFingerprint& f) {
         e.api.clear_as_other_program();
         e.api.put_format(e.marker_format(), bytes_of("m"));
         fingerprint_now(e, f);
       },
       ClearOutcome::Changed},
      {"changed while being read",
       [](Env& e, ClipboardReader&, ClipboardFingerprint&) {
         e.api.on_before(Fn::OpenClipboard, [&e] { e.api.put_text(u"secret"); });
       },
       ClearOutcome::Changed},
      {"held open elsewhere", [](Env& e, ClipboardReader&, ClipboardFingerprint&) { e.hold_clipboard(); },
       ClearOutcome::Busy},
      {"a changed sequence number is seen without opening",
       [](Env& e, ClipboardReader&, ClipboardFingerprint& f) {
         f.sequence -= 1;
         e.hold_clipboard();
       },
       ClearOutcome::Changed},
      {"fingerprint without identity",
       [](Env&, ClipboardReader&, ClipboardFingerprint& f) { f.identity.reset(); }, ClearOutcome::NotComparable},
      {"reader without identity", [](Env&, ClipboardReader& r, ClipboardFingerprint&) { r.identity.reset(); },
       ClearOutcome::NotComparable},
      {"neither has an identity",
       [](Env&, ClipboardReader& r, ClipboardFingerprint& f) {
         r.identity.reset();
         f.identity.reset();
       },
       ClearOutcome::NotComparable},
      {"identities differ, even with a changed sequence number",
       [](Env&, ClipboardReader& r, ClipboardFingerprint& f) {
         r.identity = "runtime-b";
         f.sequence -= 1;
       },
       ClearOutcome::NotComparable},
      {"sequence number unknown",
       [](Env& e, ClipboardReader&, ClipboardFingerprint&) { e.api.set_sequence_unknown(true); },
       ClearOutcome::NotComparable},
      {"text with files",
       [&](Env& e, ClipboardReader&, ClipboardFingerprint& f) {
         e.api.put_files();
         fingerprint_now(e, f);
       },
       ClearOutcome::NotComparable},
      {"text with an image",
       [&](Env& e, ClipboardReader&, ClipboardFingerprint& f) {
         e.api.put_image();
         fingerprint_now(e, f);
       },
       ClearOutcome::NotComparable},
      {"empty fails",
       [](Env& e, ClipboardReader&, ClipboardFingerprint&) {
         e.api.fail_next(Fn::EmptyClipboard, w::kErrorAccessDenied);
       },
       fail("EMPTY_CLIPBOARD: " + kDenied)},
      {"text unreadable",
       [](Env& e, ClipboardReader&, ClipboardFingerprint&) {
         e.api.fail_next(Fn::GetClipboardData, w::kErrorInvalidHandle);
       },
       fail("CLIPBOARD_READ")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    auto sequence = write_clipboard_transfer(env.api, "secret", kMarker, std::nullopt, env.owner);
    ASSERT_TRUE(sequence) << sequence.error();
    ClipboardReader reader("runtime-a");
    auto fingerprint = fingerprint_clipboard_text(*sequence, "secret", "runtime-a");
    c.arrange(env, reader, fingerprint);
    const auto text_before = env.api.text();

    auto outcome = clear_clipboard_if_unchanged(env.api, reader, fingerprint);
    EXPECT_EQ(outcome, c.expected);
    EXPECT_FALSE(reader.opened);
    env.hold.reset();
    EXPECT_FALSE(env.api.clipboard_open());
    if (outcome == ClearOutcome::Emptied) {
      EXPECT_EQ(env.api.formats(), std::vector<std::uint32_t>{});
    } else {
      EXPECT_NE(env.api.formats(), std::vector<std::uint32_t>{});
      EXPECT_EQ(env.api.text(), text_before);
    }
  }
}

TEST(OsErrorText, SystemMessageWithoutTrailingWhiteSpaceThenTheHresult) {
  struct Case {
    const char* name;
    std::uint32_t error;
    std::optional<std::u16string> message;  // nullopt: the emulation's own table
    std::string expected;
  };
  const Case cases[] = {
      {"access denied", w::kErrorAccessDenied, std::nullopt, kDenied},
      {"upper-case hexadecimal digits", w::kErrorClipboardNotOpen, std::nullopt,
       "Thread does not have a clipboard open. (0x8007058A)"},
      {"no message", 12345, std::nullopt, "0x80073039"},
      {"only trailing blanks and controls go", 5, u"  Two\r\n\tlines. \t\r\n\v\f \r\n",
       "  Two\r\n\tlines. (0x80070005)"},
      {"white space only counts as no message", 5, u" \r\n", "0x80070005"},
      {"empty message", 5, u"", "0x80070005"},
      {"non-ASCII message", 5, u"Zugriff verweigert \u00E4", "Zugriff verweigert \xC3\xA4 (0x80070005)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct Message : test::ForwardingWin32 {
      using ForwardingWin32::ForwardingWin32;
      std::optional<std::u16string> FormatMessageW(std::uint32_t hresult) override {
        requested = hresult;
        return message ? message : ForwardingWin32::FormatMessageW(hresult);
      }
      std::optional<std::u16string> message;
      std::uint32_t requested = 0;
    };
    Env env;
    Message api(env.api);
    api.message = c.message;
    EXPECT_EQ(os_error_text(api, c.error), c.expected);
    EXPECT_EQ(api.requested, w::hresult_from_win32(c.error));
  }
}

}  // namespace
}  // namespace lindevar::clipboard
