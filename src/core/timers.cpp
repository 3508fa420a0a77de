#include "core/timers.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace pelvu {

TimerHandle AsioTimers::after(const boost::asio::any_io_executor& ex, std::chrono::nanoseconds d,
                              std::function<void()> fn) {
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  // The timer lives as long as its wait; cancel() only sets the flag and asks
  // the timer's own executor to cut the wait short.
  auto timer = std::make_shared<boost::asio::steady_timer>(ex);
  timer->expires_after(d < std::chrono::nanoseconds::zero() ? std::chrono::nanoseconds::zero() : d);
  timer->async_wait([timer, cancelled, fn = std::move(fn)](const boost::system::error_code&) {
    if (cancelled->load()) return;
    fn();
  });
  std::weak_ptr<boost::asio::steady_timer> weak = timer;
  return TimerHandle(cancelled, [weak, ex] {
    boost::asio::post(ex, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  });
}

}  // namespace pelvu
