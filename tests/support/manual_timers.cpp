/*
 * Collects callbacks under a mutex and runs them from advance, which takes the earliest due entry,
 * moves the time to it and posts the callback to that entry's executor, waiting before it looks
 * for the next. Each entry carries a flag shared with its handle; once set, advance drops the
 * entry and the queries skip it.
 */
#include "support/manual_timers.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <future>

namespace pelvu::test {

TimerHandle ManualTimers::after(const boost::asio::any_io_executor& ex, std::chrono::nanoseconds d,
                                std::function<void()> fn) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard l(mu_);
  // A negative delay counts as zero. The sequence number keeps timers with the same due time in
  // the order they were scheduled.
  entries_.push_back(Entry{now_ + std::max(d, std::chrono::nanoseconds::zero()), seq_++, ex,
                           std::move(fn), cancelled});
  return TimerHandle(cancelled);
}

void ManualTimers::advance(std::chrono::nanoseconds d) {
  std::chrono::nanoseconds target;
  {
    std::lock_guard l(mu_);
    target = now_ + d;
  }
  for (int guard = 0; guard < 100000; ++guard) {
    Entry next;
    {
      // The lock is held only while picking, so a callback can itself schedule or query timers
      // without deadlock.
      std::lock_guard l(mu_);
      std::erase_if(entries_, [](const Entry& e) { return e.cancelled->load(); });
      auto it =
          std::min_element(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) {
            return a.due != b.due ? a.due < b.due : a.seq < b.seq;
          });
      if (it == entries_.end() || it->due > target) break;
      next = std::move(*it);
      entries_.erase(it);
      if (next.due > now_) {
        if (clock_ != nullptr) clock_->advance(next.due - now_);
        now_ = next.due;
      }
    }
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    // The flag is read again on the executor, since the timer may be cancelled after it was
    // picked. The shared promise outlives a wait that gave up.
    boost::asio::post(next.ex, [fn = std::move(next.fn), c = next.cancelled, done] {
      if (!c->load()) fn();
      done->set_value();
    });
    finished.wait_for(std::chrono::seconds(10));
  }
  std::lock_guard l(mu_);
  if (target > now_) {
    if (clock_ != nullptr) clock_->advance(target - now_);
    now_ = target;
  }
}

std::size_t ManualTimers::pending() const {
  std::lock_guard l(mu_);
  return static_cast<std::size_t>(std::count_if(
      entries_.begin(), entries_.end(), [](const Entry& e) { return !e.cancelled->load(); }));
}

std::chrono::nanoseconds ManualTimers::nextDue() const {
  std::lock_guard l(mu_);
  auto best = std::chrono::nanoseconds::max();
  for (const auto& e : entries_) {
    if (!e.cancelled->load()) best = std::min(best, e.due - now_);
  }
  return best;
}

}  // namespace pelvu::test
