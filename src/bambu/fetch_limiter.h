// Bounds the job-file fetches that run at once across all printers. A fetch
// waits for a permit; dropping the permit lets the next waiting fetch start.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace pelvu {

class FetchLimiter : public std::enable_shared_from_this<FetchLimiter> {
 public:
  // A running fetch holds one; its destruction frees the slot.
  class Permit {
   public:
    explicit Permit(std::weak_ptr<FetchLimiter> owner) : owner_(std::move(owner)) {}
    ~Permit();
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;

   private:
    std::weak_ptr<FetchLimiter> owner_;
  };
  using Start = std::function<void(std::shared_ptr<Permit>)>;

  static std::shared_ptr<FetchLimiter> create(std::size_t maxRunning);

  // Runs start on ex as soon as a slot is free (at once when one is). The
  // callee checks itself whether the fetch is still wanted.
  void acquire(const boost::asio::any_io_executor& ex, Start start);
  std::size_t running() const;
  std::size_t waiting() const;
  std::size_t limit() const { return max_; }

 private:
  explicit FetchLimiter(std::size_t maxRunning) : max_(maxRunning == 0 ? 1 : maxRunning) {}
  void release();

  struct Waiter {
    boost::asio::any_io_executor ex;
    Start start;
  };
  mutable std::mutex mu_;
  std::size_t max_;
  std::size_t running_ = 0;
  std::deque<Waiter> queue_;
};

}  // namespace pelvu
