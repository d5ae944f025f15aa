#pragma once

// The shell's half of the page's command bridge, apart from any web view: it reads the page's
// messages, checks them against the access list, answers the shell's own event commands, hands
// the program's commands to its dispatcher, and turns emitted events into messages for the
// subscribed page. Messages are JSON:
//   page -> shell  {"kind":"invoke","id":N,"cmd":"...","args":{...}}
//   shell -> page  {"kind":"answer","id":N,"ok":bool,"value":...}
//                  {"kind":"event","handler":H,"event":{"event":"...","id":S,"payload":...}}

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/access/access_control.hpp"
#include "shell/shell.hpp"

namespace lindevar::shell {

class PageBridge {
 public:
  // Takes a message for the page; called from any thread (answers come from where commands end).
  using Deliver = std::function<void(Json message)>;
  using Dispatch = std::function<bool(const AppHandlePtr&, Invocation)>;

  PageBridge(std::shared_ptr<const AccessChecker> access, std::string window_label, Dispatch dispatch, Deliver deliver);

  // One message from the page. `local`: the page is the embedded one. Main thread only.
  void on_message(const AppHandlePtr& app, std::string_view text, bool local);
  // The messages that carry `event` to the page's current subscriptions. Main thread only.
  std::vector<Json> event_messages(std::string_view event, const Json& payload) const;
  // A new document: the old one's subscriptions are gone.
  void reset();

 private:
  void call(const AppHandlePtr& app, const Json& id, std::string command, Json args, bool local);
  void shell_command(const std::string& command, const Json& args, Responder& responder);

  struct Subscription {
    std::string event;
    std::uint64_t handler;
  };
  const std::shared_ptr<const AccessChecker> access_;
  const std::string window_label_;
  const Dispatch dispatch_;
  const Deliver deliver_;
  std::map<std::uint64_t, Subscription> subscriptions_;
  std::uint64_t last_subscription_ = 0;
  // Whether the current document has read its state (the log says so once per document).
  std::shared_ptr<std::atomic<bool>> state_read_ = std::make_shared<std::atomic<bool>>(false);
};

}  // namespace lindevar::shell
