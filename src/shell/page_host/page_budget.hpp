#pragma once

// What all tabs of the page host together may hold in memory: the messages kept for their
// sessions (sent and not yet acknowledged, or not yet written) and frames not yet handled. Each
// session has an account and may use its share, the whole over the open accounts; when shares
// shrink as sessions open and the sum would pass the whole, the largest account is cut off to make
// room. A session cut off is dropped whole, and what it held counts as returned.
//
// Thread-safe.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace lindevar::shell {

class PageBudget {
 public:
  struct Account {
    std::function<void()> cut;  // drops the session; called at most once, outside the budget's lock
    std::size_t used = 0;
    bool open = true;
  };

  explicit PageBudget(std::size_t limit) : limit_(limit) {}

  std::shared_ptr<Account> open(std::function<void()> cut);
  // Returns what the account holds; later takes fail and gives are ignored.
  void close(Account& account);
  // False when `account` is past its share: it has been cut off, and the bytes are not taken.
  bool take(Account& account, std::size_t size);
  void give(Account& account, std::size_t size);

  std::size_t total() const;

 private:
  void close_locked(Account& account);

  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::size_t total_ = 0;
  std::vector<std::shared_ptr<Account>> accounts_;
};

}  // namespace lindevar::shell
