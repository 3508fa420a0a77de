// A value one side publishes whole and readers take as it stood: the
// publisher builds a new immutable value and swaps it in, a reader copies the
// pointer. The lock guards only that pointer (a copy or a swap, never any
// work), so a reader never waits on what the publisher is doing, and the old
// value is let go outside it.
//
// (libstdc++ 12's std::atomic<std::shared_ptr> does the same with a lock bit
// of its own, which ThreadSanitizer cannot follow; this keeps its reports
// meaningful.)
#pragma once

#include <memory>
#include <mutex>

namespace pelvu {

template <class T>
class Published {
 public:
  void store(std::shared_ptr<const T> v) {
    std::lock_guard lock(mu_);
    value_.swap(v);
  }  // the old value, now in v, is released after the lock
  std::shared_ptr<const T> load() const {
    std::lock_guard lock(mu_);
    return value_;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> value_;
};

}  // namespace pelvu
