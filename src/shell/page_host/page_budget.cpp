#include "shell/page_host/page_budget.hpp"

#include <algorithm>
#include <utility>

namespace lindevar::shell {

std::shared_ptr<PageBudget::Account> PageBudget::open(std::function<void()> cut) {
  auto account = std::make_shared<Account>();
  account->cut = std::move(cut);
  std::lock_guard lock(mutex_);
  accounts_.push_back(account);
  return account;
}

void PageBudget::close(Account& account) {
  std::lock_guard lock(mutex_);
  close_locked(account);
}

bool PageBudget::take(Account& account, std::size_t size) {
  std::function<void()> cut;
  bool taken;
  {
    std::lock_guard lock(mutex_);
    if (!account.open) return false;
    const std::size_t share = limit_ / accounts_.size();
    Account* victim = nullptr;
    if (size > share || account.used > share - size)
      victim = &account;
    else if (total_ + size > limit_)
      victim = std::ranges::max_element(accounts_, {}, [](const auto& a) { return a->used; })->get();
    taken = victim != &account;
    if (victim) {
      cut = std::move(victim->cut);
      close_locked(*victim);
    }
    if (taken) {
      account.used += size;
      total_ += size;
    }
  }
  if (cut) cut();
  return taken;
}

void PageBudget::give(Account& account, std::size_t size) {
  std::lock_guard lock(mutex_);
  if (!account.open) return;
  account.used -= size;
  total_ -= size;
}

std::size_t PageBudget::total() const {
  std::lock_guard lock(mutex_);
  return total_;
}

void PageBudget::close_locked(Account& account) {
  if (!account.open) return;
  account.open = false;
  total_ -= account.used;
  account.used = 0;
  std::erase_if(accounts_, [&](const auto& a) { return a.get() == &account; });
}

}  // namespace lindevar::shell
