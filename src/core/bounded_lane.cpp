#include "core/bounded_lane.h"

namespace pelvu {

BoundedLane::BoundedLane(unsigned threads, std::size_t capacity) : capacity_(capacity) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

BoundedLane::~BoundedLane() { stop(); }

Result<void> BoundedLane::tryPost(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return Error{ErrorCode::Cancelled, "iş kuyruğu durduruldu"};
    if (queue_.size() + running_ >= capacity_) return Error{ErrorCode::Busy, "iş kuyruğu dolu"};
    queue_.push_back(std::move(fn));
  }
  cv_.notify_one();
  return {};
}

std::size_t BoundedLane::load() const {
  std::lock_guard lock(mu_);
  return queue_.size() + running_;
}

void BoundedLane::stop() {
  std::lock_guard joining(joinMu_);
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id())
      t.join();
    else if (t.joinable())
      t.detach();
  }
  threads_.clear();
}

void BoundedLane::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopped_ || !queue_.empty(); });
    if (stopped_) return;
    std::function<void()> fn = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lock.unlock();
    try {
      fn();
    } catch (...) {
      // A job's failure is its own; the lane carries on.
    }
    // Destroys the job's captures while mu_ is free, so a destructor among them that calls load or
    // tryPost cannot deadlock.
    fn = nullptr;
    lock.lock();
    --running_;
  }
}

}  // namespace pelvu
