#pragma once

// One page load of one tab as the page host keeps it across its connections: the messages it has
// been sent and has not acknowledged, numbered 1, 2, 3, … (`seq`), the count of numbered frames it
// sent that arrived, and the connection it speaks through now, if any. A cut connection is
// replaced by the tab's next resume, which says which message it took last; the kept messages
// after that one go out again, in order, before any new one. Every kept message counts against
// the host's budget, in the session's own account.
//
// Thread-safe, but for `bridge`, which lives on the main thread.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "shell/page_bridge.hpp"
#include "shell/page_host/page_budget.hpp"
#include "shell/shell.hpp"

namespace lindevar::shell {

// What a connection's writer writes, in order.
struct Outgoing {
  enum class What {
    message,  // a numbered message of the session
    bye,      // the host is stopping: {"kind":"bye"}, then the connection ends
    refuse,   // the tab broke the protocol: a close frame of 1008, and the connection ends
  };
  What what = What::message;
  std::uint16_t close_code = 1008;  // of a refusal
  std::uint64_t seq = 0;
  std::shared_ptr<const std::string> text;
};

class PageSession {
 public:
  // A connection as the session speaks through it.
  struct Link {
    std::uint64_t id = 0;  // the connection's, never 0
    runtime::ChannelSender<Outgoing> sender;
    std::function<void()> close;  // ends the connection; from any thread
  };

  // `load`: the page load's id; empty when the tab did not say, and no resume can find it.
  PageSession(std::uint64_t id, std::string secret, std::string load, std::shared_ptr<PageBudget> budget);
  ~PageSession();
  PageSession(const PageSession&) = delete;
  PageSession& operator=(const PageSession&) = delete;

  const std::uint64_t id;
  const std::string secret;
  const std::string load;

  // Numbers the message, keeps it until the tab acknowledges it and hands it to the connection,
  // if there is one. Nothing when the session is gone or past its share of the budget.
  void push(Json message);

  struct Attached {
    bool ok = false;                     // false: `taken` is beyond what was sent
    std::uint64_t received = 0;          // the tab's numbered frames that arrived
    std::function<void()> close_before;  // the connection it had, to be ended
  };
  // The session now speaks through `link`: the tab took every message up to `taken`; every kept
  // message after it goes to `link` again, in order. Nothing changes when `ok` is false.
  Attached attach(Link link, std::uint64_t taken);
  // The connection `link_id` ended; true when it was the session's, which is from `now` on
  // without one.
  bool detach(std::uint64_t link_id, runtime::Clock::time_point now);
  // When the session lost its last connection; nullopt while it has one.
  std::optional<runtime::Clock::time_point> detached_since() const;

  // A numbered frame arrived over `link_id`; false when that connection no longer speaks for the
  // session (the frame is not counted, and must not run).
  bool count_frame(std::uint64_t link_id);
  // The writer is about to write message `seq`.
  void sending(std::uint64_t seq);
  // The tab took every message up to `taken`; false when it was never sent that far.
  bool acknowledge(std::uint64_t taken);

  // The host is stopping: the connection, if any, says bye and ends; true when there is one.
  bool say_bye();

  // The budget has cut the session off: it is to be dropped, and takes nothing more from now on.
  void doom() { doomed_ = true; }
  bool doomed() const { return doomed_; }
  // Forgets every kept message and the connection, returning what ends it (or null). Idempotent.
  std::function<void()> drop();
  bool dropped() const;

  // The session's account in the budget; set once, right after construction.
  std::shared_ptr<PageBudget::Account> account;
  // The tab's subscriptions; main thread only.
  std::unique_ptr<PageBridge> bridge;

 private:
  struct Kept {
    std::uint64_t seq;
    std::shared_ptr<const std::string> text;
  };
  // Under the mutex.
  void forget_through(std::uint64_t taken);

  const std::shared_ptr<PageBudget> budget_;
  std::atomic<bool> doomed_{false};
  mutable std::mutex mutex_;
  bool dropped_ = false;
  std::deque<Kept> kept_;
  std::uint64_t next_seq_ = 1;
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
  std::optional<Link> link_;
  std::optional<runtime::Clock::time_point> detached_since_;
};

}  // namespace lindevar::shell
