// A lane of blocking work of one kind (password hashing, printer reloads):
// its own threads and its own bounded queue, so a flood of one kind never
// waits in front of another, and a full lane refuses at once instead of
// piling up.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/result.h"
#include "core/work.h"

namespace pelvu {

class BoundedLane {
 public:
  // capacity counts the jobs waiting and running together.
  BoundedLane(unsigned threads, std::size_t capacity);
  ~BoundedLane();
  BoundedLane(const BoundedLane&) = delete;
  BoundedLane& operator=(const BoundedLane&) = delete;

  // Queues fn; Busy (fn dropped) when the lane is full, Cancelled when it
  // is stopped.
  Result<void> tryPost(std::function<void()> fn);
  // Jobs waiting or running.
  std::size_t load() const;
  // The lane as a WorkLane (it must outlive the WorkLane). A job it cannot
  // take is dropped: hand it only to callers that try again on their own, or
  // size the lane so that it never fills.
  WorkLane lane() {
    return [this](Job job) { (void)tryPost(std::move(job)); };
  }
  // Ends the threads once the running jobs return; queued jobs are dropped.
  void stop();

 private:
  void run();

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t running_ = 0;
  bool stopped_ = false;
  std::mutex joinMu_;  // one stop joins the threads
  std::vector<std::thread> threads_;
};

}  // namespace pelvu
