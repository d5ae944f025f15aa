#include "clipboard/clipboard_runtime.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "clipboard/policy.hpp"
#include "platform/random_uuid.hpp"
#include "runtime/channel.hpp"
#include "runtime/event_set.hpp"
#include "runtime/ticker.hpp"
#include "util/time.hpp"

namespace lindevar::clipboard {

namespace asio = boost::asio;
using platform::win32::Win32Api;

// ---------------------------------------------------------------------------------------------
// The handle.

ClipboardRuntime::ClipboardRuntime(Win32Api& api, ClipboardListener listener_, runtime::WatchSender<bool> stop_,
                                   runtime::WatchSender<WatchState> state_, runtime::WatchSender<std::uint64_t> resync_,
                                   std::optional<std::thread> bridge)
    : listener(std::move(listener_)),
      stop(std::move(stop_)),
      state(std::move(state_)),
      resync(std::move(resync_)),
      api_(&api),
      bridge_(std::move(bridge)) {}

ClipboardRuntime::ClipboardRuntime(ClipboardRuntime&& other) noexcept
    : listener(std::exchange(other.listener, std::nullopt)),
      stop(std::exchange(other.stop, std::nullopt)),
      state(std::exchange(other.state, std::nullopt)),
      resync(std::exchange(other.resync, std::nullopt)),
      api_(other.api_),
      bridge_(std::exchange(other.bridge_, std::nullopt)) {}

ClipboardRuntime& ClipboardRuntime::operator=(ClipboardRuntime&& other) noexcept {
  if (this != &other) {
    drop_clipboard_runtime(*this);
    listener = std::exchange(other.listener, std::nullopt);
    stop = std::exchange(other.stop, std::nullopt);
    state = std::exchange(other.state, std::nullopt);
    resync = std::exchange(other.resync, std::nullopt);
    api_ = other.api_;
    bridge_ = std::exchange(other.bridge_, std::nullopt);
  }
  return *this;
}

ClipboardRuntime::~ClipboardRuntime() { drop_clipboard_runtime(*this); }

bool ClipboardRuntime::watching() const { return state && state->borrow().watching; }

void set_runtime_watching(ClipboardRuntime& handle, bool watching) {
  if (!handle.state || handle.api() == nullptr) return;
  Win32Api& api = *handle.api();
  // The baseline is read under the channel's lock so that it always changes with the generation.
  handle.state->send_modify([&](WatchState& current) {
    current.watching = watching;
    current.baseline_sequence = api.GetClipboardSequenceNumber();
    ++current.generation;
  });
}

void raise_feed_resync(ClipboardRuntime& handle) {
  if (!handle.resync) return;
  handle.resync->send_modify([](std::uint64_t& counter) { ++counter; });
}

void send_stop_signal(const runtime::WatchSender<bool>& stop, bool value) {
  if (stop.receiver_count() == 0) return;
  stop.send(value);
}

void drop_clipboard_runtime(ClipboardRuntime& handle) noexcept {
  try {
    if (handle.stop) send_stop_signal(*handle.stop, true);
  } catch (...) {
    // Only allocation could fail here; the senders' drop below still closes the channel.
  }
  handle.listener.reset();  // posts WM_LISTENER_STOP when it still holds its thread
  handle.stop.reset();
  handle.state.reset();
  handle.resync.reset();
  if (handle.bridge_ && handle.bridge_->joinable()) handle.bridge_->detach();
  handle.bridge_.reset();
}

void stop_clipboard_runtime_and_wait(ClipboardRuntime handle) {
  if (handle.stop) send_stop_signal(*handle.stop, true);
  if (auto listener = std::exchange(handle.listener, std::nullopt)) stop_clipboard_listener(std::move(*listener));
  // The listener's sender went with its window, so the bridge is on its way out.
  if (auto bridge = std::exchange(handle.bridge_, std::nullopt); bridge && bridge->joinable()) bridge->join();
  drop_clipboard_runtime(handle);
}

// ---------------------------------------------------------------------------------------------
// The task.

namespace {

constexpr unsigned kStopBit = 0;
constexpr unsigned kStateBit = 1;
constexpr unsigned kResyncBit = 2;
constexpr unsigned kFeedBit = 3;
constexpr unsigned kUploadBit = 4;
constexpr unsigned kNotificationBit = 5;
constexpr unsigned kTickBit = 6;

// Completions of child tasks, tagged with the id the child was spawned with. A child that ended
// abnormally leaves an error text.
template <class T>
struct Completion {
  std::uint64_t task_id = 0;
  Result<T> result;
};

template <class T>
struct CompletionSlot {
  std::mutex mutex;
  std::deque<Completion<T>> done;

  void put(Completion<T> completion) {
    std::lock_guard lock(mutex);
    done.push_back(std::move(completion));
  }
  std::deque<Completion<T>> take_all() {
    std::lock_guard lock(mutex);
    return std::exchange(done, {});
  }
  bool empty() {
    std::lock_guard lock(mutex);
    return done.empty();
  }
};

// What the forwarding coroutines and children share with the task. Counters and flags only; the
// task's own state lives in RuntimeTask.
struct Shared {
  runtime::EventSet events;
  // The forwarders still running, and a wake-up for each that ends.
  std::atomic<int> forwarders_running{0};
  runtime::EventSet forwarder_ended;
  std::atomic<bool> stop_closed{false};
  std::atomic<bool> state_closed{false};
  std::atomic<bool> resync_closed{false};
  std::atomic<std::uint64_t> queued_notifications{0};
  std::atomic<bool> notifications_ended{false};
  CompletionSlot<FeedPollResult> feed;
  CompletionSlot<UploadResult> upload;
};

struct ChildHandle {
  std::uint64_t id = 0;
  std::shared_ptr<asio::cancellation_signal> cancel;
};

struct PendingApply {
  network::RemoteText item;
  std::uint32_t expected_sequence = 0;
  std::uint8_t attempts = 0;
};

std::string fresh_uuid() { return platform::new_uuid_v4().value_or(std::string()); }

// The expiresAt of a transfer marker, when the marker is a JSON object holding one.
std::optional<util::UtcTime> marker_expiry(const std::string& marker) {
  const auto value = nlohmann::json::parse(marker, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  const auto found = value.find("expiresAt");
  if (found == value.end() || !found->is_string()) return std::nullopt;
  auto parsed = util::parse_rfc3339(found->get_ref<const std::string&>());
  if (!parsed) return std::nullopt;
  return *parsed;
}

std::string transfer_marker(const network::RemoteText& item) {
  // A plain object writes its keys in byte order: expiresAt, transferId.
  nlohmann::json marker = nlohmann::json::object();
  // An expiry past year 9999 is as good as never, and one before year 0000 is long gone: either
  // holds at the nearest time that can be written.
  const util::UtcTime expires_at = std::clamp(item.expires_at, util::kEarliestRfc3339Time, util::kLatestRfc3339Time);
  marker["expiresAt"] = util::format_rfc3339(expires_at).value();
  marker["transferId"] = item.id;
  return marker.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Raises `bit` for every change of a watch channel, and once more when it closes.
template <class T>
asio::awaitable<void> forward_watch(runtime::WatchReceiver<T> receiver, std::shared_ptr<Shared> shared, unsigned bit,
                                    std::atomic<bool>* closed) {
  for (;;) {
    const bool fresh = co_await receiver.changed();
    if (!fresh) {
      closed->store(true);
      shared->events.raise(bit);
      co_return;
    }
    shared->events.raise(bit);
  }
}

asio::awaitable<void> forward_notifications(runtime::ChannelReceiver<ClipboardChange> receiver,
                                            std::shared_ptr<Shared> shared) {
  for (;;) {
    auto message = co_await receiver.recv();
    if (!message) {
      shared->notifications_ended.store(true);
      shared->events.raise(kNotificationBit);
      co_return;
    }
    shared->queued_notifications.fetch_add(1);
    shared->events.raise(kNotificationBit);
  }
}

// Runs a child and leaves its outcome in the slot; a cancelled child leaves nothing.
template <class T>
asio::awaitable<void> run_child(asio::awaitable<T> child, std::shared_ptr<Shared> shared,
                                CompletionSlot<T> Shared::*slot, unsigned bit, std::uint64_t id) {
  Result<T> outcome = fail("child task ended abnormally");
  bool failed = false;
  try {
    outcome = co_await std::move(child);
  } catch (...) {
    failed = true;
  }
  if (failed) {
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
  ((*shared).*slot).put(Completion<T>{id, std::move(outcome)});
  shared->events.raise(bit);
}

class RuntimeTask {
 public:
  RuntimeTask(Win32Api& win32, network::ApiClient api, std::string secret, std::string own_device_id, Hwnd owner_window,
              runtime::WatchReceiver<bool> stop, runtime::WatchReceiver<WatchState> state,
              runtime::WatchReceiver<std::uint64_t> resync, runtime::ChannelReceiver<ClipboardChange> notifications,
              std::uint32_t start_sequence, RuntimeOptions options, asio::strand<asio::any_io_executor> strand)
      : win32_(win32),
        api_(std::move(api)),
        secret_(std::move(secret)),
        own_device_id_(std::move(own_device_id)),
        owner_window_(owner_window),
        stop_(std::move(stop)),
        state_(std::move(state)),
        resync_(std::move(resync)),
        notifications_(std::move(notifications)),
        start_sequence_(start_sequence),
        options_(std::move(options)),
        strand_(std::move(strand)),
        shared_(std::make_shared<Shared>()) {}

  asio::awaitable<void> run() {
    try {
      co_await body();
    } catch (...) {
      // Nothing leaves the task; it ends as it would at its end.
    }
    finish();
    // A forwarder woken from the bridge thread just before its cancellation is still queued on
    // the executor. Until it has run, that thread may hold a handler bound for the executor.
    try {
      co_await forwarders_ended();
    } catch (...) {
    }
    if (options_.on_end) options_.on_end();
  }

 private:
  // -- helpers -----------------------------------------------------------------------------------

  bool stop_value() const { return stop_.borrow(); }
  bool current(const WatchState& state) const { return state.generation == seen_generation_; }

  asio::awaitable<util::UtcTime> server_now() {
    if (!api_.clock) co_return util::now_utc();
    co_return co_await api_.clock->server_now();
  }

  void cancel_child(std::optional<ChildHandle>& child) {
    if (!child) return;
    auto cancel = child->cancel;
    child.reset();
    cancel->emit(asio::cancellation_type::terminal);
  }

  template <class T>
  ChildHandle spawn_child(asio::awaitable<T> child, CompletionSlot<T> Shared::*slot, unsigned bit) {
    ChildHandle handle{++next_child_id_, std::make_shared<asio::cancellation_signal>()};
    auto wrapped = run_child<T>(std::move(child), shared_, slot, bit, handle.id);
    auto keep = handle.cancel;
    asio::co_spawn(strand_, std::move(wrapped),
                   asio::bind_cancellation_slot(handle.cancel->slot(), [keep](std::exception_ptr) noexcept {}));
    // A stale completion may sit in the slot: let the next wait look, and drop it there.
    if (!((*shared_).*slot).empty()) shared_->events.raise(bit);
    return handle;
  }

  void push_entry(ExpiryEntry entry) { push_expiry_entry(expiry_queue_, std::move(entry)); }

  // -- the loop ----------------------------------------------------------------------------------

  asio::awaitable<void> body() {
    identity_ = fresh_uuid();
    reader_ = ClipboardReader(identity_);
    policy_ = initial_capture_policy(start_sequence_, false);
    next_poll_at_ = options_.clock->now();

    spawn_forwarder(forward_watch<bool>(stop_, shared_, kStopBit, &shared_->stop_closed));
    spawn_forwarder(forward_watch<WatchState>(state_, shared_, kStateBit, &shared_->state_closed));
    spawn_forwarder(forward_watch<std::uint64_t>(resync_, shared_, kResyncBit, &shared_->resync_closed));
    auto forward = forward_notifications(std::move(notifications_), shared_);
    spawn_forwarder(std::move(forward));

    ticker_ = std::make_unique<runtime::Ticker>(options_.clock, shared_->events, kTickBit, RUNTIME_TICK);
    auto started = ticker_->start(strand_, true);
    if (!started) co_return;

    while (!ended_) {
      generation_check();
      const unsigned bit = co_await next_event();
      if (bit == kNotificationBit) read_since_tick_ = true;
      if (bit == kTickBit) read_since_tick_ = false;
      co_await handle(bit);
      if (options_.on_event) options_.on_event(static_cast<RuntimeEventKind>(bit));
    }
  }

  void spawn_forwarder(asio::awaitable<void> forwarder) {
    auto signal = std::make_shared<asio::cancellation_signal>();
    forwarder_signals_.push_back(signal);
    shared_->forwarders_running.fetch_add(1);
    auto shared = shared_;
    asio::co_spawn(strand_, std::move(forwarder),
                   asio::bind_cancellation_slot(signal->slot(), [signal, shared](std::exception_ptr) noexcept {
                     shared->forwarders_running.fetch_sub(1);
                     shared->forwarder_ended.raise(0);
                   }));
  }

  asio::awaitable<void> forwarders_ended() {
    while (shared_->forwarders_running.load() > 0) {
      [[maybe_unused]] const auto woken = co_await shared_->forwarder_ended.wait();
      shared_->forwarder_ended.clear(0);
    }
  }

  void generation_check() {
    const WatchState state = state_.borrow();
    if (state.generation == seen_generation_) return;
    seen_generation_ = state.generation;
    policy_ = initial_capture_policy(state.baseline_sequence, !state.watching);
    watermark_ = FeedWatermark{};
    last_seen_sequence_.reset();
    pending_apply_.reset();
    cancel_child(feed_task_);
    cancel_child(upload_task_);
    outbox_ = Outbox{};
    feed_poll_requested_ = true;
  }

  runtime::EventSet::Mask enabled_mask() const {
    runtime::EventSet::Mask enabled = 0x7F;
    if (stopping_) {
      for (unsigned bit : {kStopBit, kStateBit, kResyncBit, kNotificationBit})
        enabled &= ~runtime::EventSet::mask_of(bit);
    }
    if (!feed_task_) enabled &= ~runtime::EventSet::mask_of(kFeedBit);
    if (!upload_task_) enabled &= ~runtime::EventSet::mask_of(kUploadBit);
    return enabled;
  }

  // The first ready source in bit order; a bit of a disabled source is taken and left for later
  // (a child's completion stays in its slot, tagged with its id).
  asio::awaitable<unsigned> next_event() {
    const auto tick_mask = runtime::EventSet::mask_of(kTickBit);
    for (;;) {
      const auto enabled = enabled_mask();
      const auto pending = shared_->events.pending();
      for (unsigned bit = 0; bit <= kTickBit; ++bit) {
        const auto mask = runtime::EventSet::mask_of(bit);
        if ((pending & mask) == 0) continue;
        if ((enabled & mask) == 0) {
          shared_->events.clear(bit);
          continue;
        }
        // A read that went through its retries may have let a tick fall due. That tick goes
        // before the next read: notifications that keep arriving during reads would otherwise
        // hold off every tick for as long as they last.
        if (bit == kNotificationBit && read_since_tick_ && (pending & tick_mask) != 0 && ticker_->take_tick())
          co_return kTickBit;
        if (bit == kTickBit) {
          if (ticker_->take_tick()) co_return bit;
          continue;
        }
        shared_->events.clear(bit);
        co_return bit;
      }
      if ((shared_->events.pending() & enabled) == 0) {
        [[maybe_unused]] const auto woken = co_await shared_->events.wait();
      }
    }
  }

  asio::awaitable<void> handle(unsigned bit) {
    switch (bit) {
      case kStopBit:
        if (shared_->stop_closed.load() || stop_value()) enter_stopping_by_signal();
        break;
      case kStateBit:
        if (shared_->state_closed.load()) stopping_ = true;
        break;
      case kResyncBit:
        if (!shared_->resync_closed.load()) feed_poll_requested_ = true;
        break;
      case kFeedBit:
        co_await feed_done();
        break;
      case kUploadBit:
        upload_done();
        break;
      case kNotificationBit:
        co_await notification();
        break;
      case kTickBit:
        co_await tick();
        break;
      default:
        break;
    }
  }

  void enter_stopping_by_signal() {
    stopping_ = true;
    cancel_child(upload_task_);
    cancel_child(feed_task_);
    pending_apply_.reset();
    outbox_ = Outbox{};
  }

  // -- children ----------------------------------------------------------------------------------

  asio::awaitable<void> feed_done() {
    std::optional<Result<FeedPollResult>> mine;
    for (auto& completion : shared_->feed.take_all()) {
      // Completions of a child cancelled before (or of an older generation) are ignored.
      if (feed_task_ && completion.task_id == feed_task_->id) mine = std::move(completion.result);
    }
    if (!mine) co_return;
    feed_task_.reset();
    Result<FeedPollResult> outcome = std::move(*mine);
    if (!outcome || !outcome->result) {
      feed_poll_requested_ = true;
      next_poll_at_ = options_.clock->now() + FEED_RETRY_DELAY;
      co_return;
    }
    const util::UtcTime now = co_await server_now();
    const WatchState state = state_.borrow();
    if (stopping_ || stop_value() || !state.watching || !current(state)) co_return;
    auto selected = select_feed_item(watermark_, *outcome->result, own_device_id_, now);
    if (selected) pending_apply_ = PendingApply{std::move(*selected), outcome->sequence, 0};
  }

  void upload_done() {
    std::optional<Result<UploadResult>> mine;
    for (auto& completion : shared_->upload.take_all()) {
      if (upload_task_ && completion.task_id == upload_task_->id) mine = std::move(completion.result);
    }
    if (!mine) return;
    upload_task_.reset();
    if (*mine && (*mine)->uploaded) remove_outbox_item(outbox_, (*mine)->capture_id);
  }

  // -- the capture path --------------------------------------------------------------------------

  asio::awaitable<void> notification() {
    // Every notification queued by now is served by this one read: the content read is the same.
    const std::uint64_t taken = shared_->queued_notifications.exchange(0);
    if (taken == 0) {
      if (shared_->notifications_ended.load()) stopping_ = true;
      co_return;
    }
    // The end, if it came too, is handled at the next turn.
    if (shared_->notifications_ended.load()) shared_->events.raise(kNotificationBit);

    std::optional<ClipboardSnapshot> snapshot;
    for (const auto delay : options_.read_retry_delays) {
      if (delay.count() > 0) {
        const auto deadline = options_.clock->now() + delay;
        co_await options_.clock->sleep_until(deadline);
      }
      auto read = read_clipboard_snapshot(win32_, reader_);
      if (read) {
        snapshot = std::move(*read);
        break;
      }
      if (read.error() == "NO_TEXT") break;
    }

    const util::UtcTime now = co_await server_now();
    if (!snapshot) {
      if (stop_value() || !current(state_.borrow())) co_return;
      const std::uint32_t sequence = win32_.GetClipboardSequenceNumber();
      if (!last_seen_sequence_ || *last_seen_sequence_ != sequence) {
        last_seen_sequence_ = sequence;
        raise_feed_watermark(watermark_, now);
      }
      pending_apply_.reset();
      co_return;
    }

    if (snapshot->marker) {
      if (auto expires_at = marker_expiry(*snapshot->marker)) {
        push_entry(ExpiryEntry{snapshot->fingerprint, fresh_uuid(), now, *expires_at, CLIPBOARD_TTL_SECONDS});
      }
    }
    if (stop_value() || !current(state_.borrow())) co_return;
    const bool marked = snapshot->marker.has_value();
    const std::uint32_t sequence = snapshot->fingerprint.sequence;
    if (!last_seen_sequence_ || *last_seen_sequence_ != sequence) {
      last_seen_sequence_ = sequence;
      if (!marked) raise_feed_watermark(watermark_, now);
    }
    if (!marked) pending_apply_.reset();

    auto capture = evaluate_capture_policy(policy_, std::move(*snapshot), now, CLIPBOARD_TTL_SECONDS);
    if (!capture) co_return;
    push_entry(ExpiryEntry{capture->fingerprint, capture->capture_id, capture->captured_at, capture->expires_at,
                           capture->ttl_seconds});
    [[maybe_unused]] auto pushed = push_outbox_item(outbox_, std::move(*capture));  // OUTBOX_FULL: dropped
  }

  // -- the tick ----------------------------------------------------------------------------------

  asio::awaitable<void> tick() {
    const util::UtcTime now = co_await server_now();
    process_expiry_queue(expiry_queue_, now, win32_, reader_, outbox_);
    if (stopping_) {
      if (expiry_queue_.empty()) ended_ = true;
      co_return;
    }
    const WatchState state = state_.borrow();
    if (stop_value() || !state.watching || !current(state)) co_return;

    apply(now);

    if (feed_poll_requested_ && !feed_task_ && options_.clock->now() >= next_poll_at_) {
      feed_poll_requested_ = false;
      const std::uint32_t sequence = win32_.GetClipboardSequenceNumber();
      auto poll = feed_poll_task(api_, secret_, sequence, next_child_id_ + 1);
      feed_task_ = spawn_child<FeedPollResult>(std::move(poll), &Shared::feed, kFeedBit);
    }

    if (!upload_task_) {
      auto due = due_outbox_items(outbox_, now);
      if (!due.empty()) {
        auto upload = upload_capture_task(api_, secret_, std::move(due.front()), stop_, state_, seen_generation_,
                                          next_child_id_ + 1);
        upload_task_ = spawn_child<UploadResult>(std::move(upload), &Shared::upload, kUploadBit);
      }
    }
  }

  void apply(util::UtcTime now) {
    const std::uint32_t sequence = win32_.GetClipboardSequenceNumber();
    if (!last_seen_sequence_ || *last_seen_sequence_ != sequence) {
      last_seen_sequence_ = sequence;
      raise_feed_watermark(watermark_, now);
      pending_apply_.reset();
      return;
    }
    if (!pending_apply_) return;
    PendingApply pending = std::move(*pending_apply_);
    pending_apply_.reset();
    if (!(now < pending.item.expires_at)) return;
    const std::string marker = transfer_marker(pending.item);
    auto written =
        write_clipboard_transfer(win32_, pending.item.text, marker, pending.expected_sequence, owner_window_);
    if (written) {
      push_entry(ExpiryEntry{fingerprint_clipboard_text(*written, pending.item.text, identity_), fresh_uuid(), now,
                             pending.item.expires_at, CLIPBOARD_TTL_SECONDS});
      last_seen_sequence_ = *written;
      return;
    }
    if (written.error() == "BUSY" && pending.attempts < APPLY_BUSY_RETRIES) {
      ++pending.attempts;
      pending_apply_ = std::move(pending);
    }
  }

  // -- the end -----------------------------------------------------------------------------------

  void finish() noexcept {
    try {
      cancel_child(upload_task_);
      cancel_child(feed_task_);
      for (auto& signal : forwarder_signals_) signal->emit(asio::cancellation_type::terminal);
      if (ticker_) ticker_->stop();
      reader_.close();
    } catch (...) {
    }
  }

  Win32Api& win32_;
  network::ApiClient api_;
  std::string secret_;
  std::string own_device_id_;
  Hwnd owner_window_;
  runtime::WatchReceiver<bool> stop_;
  runtime::WatchReceiver<WatchState> state_;
  runtime::WatchReceiver<std::uint64_t> resync_;
  runtime::ChannelReceiver<ClipboardChange> notifications_;
  std::uint32_t start_sequence_;
  RuntimeOptions options_;
  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<Shared> shared_;
  std::vector<std::shared_ptr<asio::cancellation_signal>> forwarder_signals_;

  std::string identity_;
  ClipboardReader reader_;
  CapturePolicy policy_;
  Outbox outbox_;
  ExpiryQueue expiry_queue_;
  std::unique_ptr<runtime::Ticker> ticker_;
  std::optional<ChildHandle> feed_task_;
  std::optional<ChildHandle> upload_task_;
  std::uint64_t next_child_id_ = 0;
  FeedWatermark watermark_;
  std::optional<std::uint32_t> last_seen_sequence_;
  std::optional<PendingApply> pending_apply_;
  runtime::Clock::time_point next_poll_at_{};
  std::uint64_t seen_generation_ = 0;
  bool feed_poll_requested_ = true;
  bool stopping_ = false;
  bool ended_ = false;
  bool read_since_tick_ = false;  // a notification was handled since the last tick
};

asio::awaitable<void> clipboard_runtime_task(std::shared_ptr<RuntimeTask> task) { co_await task->run(); }

}  // namespace

Result<ClipboardRuntime> start_clipboard_runtime(Win32Api& api, network::ApiClient api_client, std::string secret,
                                                 std::string device_id, RuntimeOptions options) {
  if (!options.executor) return fail("INVALID_ARGUMENT: clipboard runtime without an executor");
  if (!options.clock) return fail("INVALID_ARGUMENT: clipboard runtime without a clock");
  std::optional<std::thread> bridge;
  try {
    const std::uint32_t start_sequence = api.GetClipboardSequenceNumber();
    auto [blocking_sender, blocking_receiver] = make_blocking_channel<ClipboardChange>();
    auto listener = start_clipboard_listener(api, std::move(blocking_sender));
    if (!listener) return fail(std::move(listener.error()));
    auto [notify_sender, notify_receiver] = runtime::make_unbounded_channel<ClipboardChange>();
    try {
      bridge.emplace(clipboard_bridge_thread, std::move(blocking_receiver), std::move(notify_sender));
    } catch (...) {
      // Without a bridge no notification arrives; the task still applies, uploads and expires.
    }
    auto [stop_sender, stop_receiver] = runtime::make_watch<bool>(false);
    auto [state_sender, state_receiver] = runtime::make_watch<WatchState>(WatchState{0, start_sequence, true});
    auto [resync_sender, resync_receiver] = runtime::make_watch<std::uint64_t>(0);

    auto strand = asio::make_strand(options.executor);
    const Hwnd owner = listener->hwnd;
    auto task =
        std::make_shared<RuntimeTask>(api, std::move(api_client), std::move(secret), std::move(device_id), owner,
                                      std::move(stop_receiver), std::move(state_receiver), std::move(resync_receiver),
                                      std::move(notify_receiver), start_sequence, std::move(options), strand);
    asio::co_spawn(strand, clipboard_runtime_task(std::move(task)), [](std::exception_ptr) noexcept {});
    return ClipboardRuntime(api, std::move(*listener), std::move(stop_sender), std::move(state_sender),
                            std::move(resync_sender), std::move(bridge));
  } catch (const std::exception& error) {
    // The listener was dropped on the way out, so the bridge ends by itself.
    if (bridge && bridge->joinable()) bridge->detach();
    return fail(std::string("CLIPBOARD_UNAVAILABLE: ") + error.what());
  }
}

}  // namespace lindevar::clipboard
