/*
 * Counts running fetches against a limit and queues the rest in arrival order; a permit's
 * destructor calls release, which hands its slot on.
 */
#include "bambu/fetch_limiter.h"

#include <boost/asio/post.hpp>

namespace pelvu {

FetchLimiter::Permit::~Permit() {
  // A permit that outlives its limiter has no slot to free.
  if (auto o = owner_.lock()) o->release();
}

std::shared_ptr<FetchLimiter> FetchLimiter::create(std::size_t maxRunning) {
  return std::shared_ptr<FetchLimiter>(new FetchLimiter(maxRunning));
}

void FetchLimiter::acquire(const boost::asio::any_io_executor& ex, Start start) {
  {
    std::lock_guard l(mu_);
    if (running_ >= max_) {
      queue_.push_back(Waiter{ex, std::move(start)});
      return;
    }
    // Counted under the lock, before the post, so two callers can't both take the last slot.
    ++running_;
  }
  auto permit = std::make_shared<Permit>(weak_from_this());
  boost::asio::post(ex, [start = std::move(start), permit]() mutable { start(std::move(permit)); });
}

void FetchLimiter::release() {
  Waiter next;
  {
    std::lock_guard l(mu_);
    if (queue_.empty()) {
      // With a limit of 2, both taken and one waiting, running_ stays 2.
      if (running_ > 0) --running_;
      return;
    }
    next = std::move(queue_.front());
    queue_.pop_front();
    // The slot passes straight to the next waiter.
  }
  auto permit = std::make_shared<Permit>(weak_from_this());
  // Posted, so start never runs inside the destructor that called release.
  boost::asio::post(
      next.ex, [start = std::move(next.start), permit]() mutable { start(std::move(permit)); });
}

std::size_t FetchLimiter::running() const {
  std::lock_guard l(mu_);
  return running_;
}

std::size_t FetchLimiter::waiting() const {
  std::lock_guard l(mu_);
  return queue_.size();
}

}  // namespace pelvu
