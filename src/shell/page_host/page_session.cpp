/*
 * Numbers a page load's messages and keeps each until the tab acknowledges it, so a later
 * connection can be sent the same ones again. push() charges the budget, stores the message and
 * sends it if a link is attached; acknowledge() and attach() release what the tab has taken. One
 * mutex guards links, counters and kept messages.
 */
#include "shell/page_host/page_session.hpp"

#include <utility>

#include "json/json.hpp"

namespace lindevar::shell {

PageSession::PageSession(std::uint64_t id, std::string secret, std::string load, std::shared_ptr<PageBudget> budget)
    : id(id), secret(std::move(secret)), load(std::move(load)), budget_(std::move(budget)) {}

PageSession::~PageSession() {
  if (account) budget_->close(*account);
}

void PageSession::push(Json message) {
  std::lock_guard lock(mutex_);
  if (dropped_ || doomed_) return;
  const std::uint64_t seq = next_seq_++;
  message["seq"] = seq;
  auto text = std::make_shared<const std::string>(json::write_compact(message));
  // Past its share the budget cuts the session off; it is dropped whole soon after.
  if (!budget_->take(*account, text->size())) return;
  // Stored even without a link, for attach() to send later.
  kept_.push_back({seq, text});
  if (link_) link_->sender.send({.what = Outgoing::What::message, .seq = seq, .text = std::move(text)});
}

PageSession::Attached PageSession::attach(Link link, std::uint64_t taken) {
  std::lock_guard lock(mutex_);
  if (taken > sent_) return {};
  Attached attached{.ok = true, .received = received_};
  if (link_) attached.close_before = std::move(link_->close);
  forget_through(taken);
  // With 4, 5 and 6 kept and taken = 5, only 6 goes out again, under its old number. The lock
  // keeps a concurrent push() from getting ahead of these.
  for (const Kept& kept : kept_) link.sender.send({.what = Outgoing::What::message, .seq = kept.seq, .text = kept.text});
  link_ = std::move(link);
  detached_since_.reset();
  return attached;
}

bool PageSession::detach(std::uint64_t link_id, runtime::Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // A replaced connection that ends late must not detach its successor: once link 8 has taken
  // over, detach(7) changes nothing.
  if (!link_ || link_->id != link_id) return false;
  link_.reset();
  detached_since_ = now;
  return true;
}

std::optional<runtime::Clock::time_point> PageSession::detached_since() const {
  std::lock_guard lock(mutex_);
  return detached_since_;
}

bool PageSession::count_frame(std::uint64_t link_id) {
  std::lock_guard lock(mutex_);
  if (dropped_ || doomed_ || !link_ || link_->id != link_id) return false;
  ++received_;
  return true;
}

void PageSession::sending(std::uint64_t seq) {
  std::lock_guard lock(mutex_);
  // Resent messages carry lower numbers, so the mark only rises.
  if (seq > sent_) sent_ = seq;
}

bool PageSession::acknowledge(std::uint64_t taken) {
  std::lock_guard lock(mutex_);
  if (taken > sent_) return false;
  forget_through(taken);
  return true;
}

bool PageSession::say_bye() {
  std::lock_guard lock(mutex_);
  if (!link_) return false;
  link_->sender.send({.what = Outgoing::What::bye});
  return true;
}

// Hands the close callback back instead of running it under the mutex.
std::function<void()> PageSession::drop() {
  std::lock_guard lock(mutex_);
  dropped_ = true;
  kept_.clear();
  std::function<void()> close;
  if (link_) close = std::move(link_->close);
  link_.reset();
  if (account) budget_->close(*account);
  return close;
}

bool PageSession::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

// Call with mutex_ held. kept_ is in ascending order, so checking the front suffices; a repeated
// acknowledgement frees nothing.
void PageSession::forget_through(std::uint64_t taken) {
  std::size_t freed = 0;
  while (!kept_.empty() && kept_.front().seq <= taken) {
    freed += kept_.front().text->size();
    kept_.pop_front();
  }
  if (freed > 0) budget_->give(*account, freed);
}

}  // namespace lindevar::shell
