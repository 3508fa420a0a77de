/*
 * Runs one io_context on a few threads with a pool of workers beside it, and takes both down in a
 * fixed order. The work guard keeps the loop threads inside run() while nothing is pending, until
 * stop() drops it. Exceptions thrown by handlers and jobs are logged and the threads carry on. The
 * memory release joins the two pools: its timer waits on the loop and the trimming is done by a
 * worker.
 */
#include "core/runtime.h"

#include <boost/asio/post.hpp>

#include <exception>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "core/error_text.h"
#include "core/log.h"

namespace pelvu {

void keepFewAllocatorArenas() {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, 2);
#endif
}

Runtime::Runtime(unsigned ioThreads, unsigned workers)
    : guard_(std::make_unique<
             boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
          io_.get_executor())),
      workers_(workers == 0 ? 1 : workers) {
  if (ioThreads == 0) ioThreads = 1;
  for (unsigned i = 0; i < ioThreads; ++i) {
    ioThreads_.emplace_back([this] {
      for (;;) {
        try {
          // Returns once the loop is stopped; after an exception it may be called again without a
          // restart.
          io_.run();
          return;
        } catch (const std::exception& e) {
          // A handler that throws must not take the loop down; carry on.
          logf("Beklenmeyen işleyici hatası: {}", errorText(e));
        } catch (...) {
          logf("Beklenmeyen işleyici hatası");
        }
      }
    });
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::work(std::function<void()> fn) {
  boost::asio::post(workers_, [fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      logf("Beklenmeyen iş hatası: {}", errorText(e));
    } catch (...) {
      logf("Beklenmeyen iş hatası");
    }
  });
}

void Runtime::releaseFreeMemoryEvery(std::chrono::seconds every) {
#if defined(__GLIBC__)
  // The first call with a positive interval sets the timer; later ones change nothing.
  if (release_ || every.count() <= 0) return;
  release_ = std::make_unique<boost::asio::steady_timer>(io_);
  scheduleRelease(every);
#else
  (void)every;
#endif
}

void Runtime::scheduleRelease(std::chrono::seconds every) {
  release_->expires_after(every);
  // Only the loop runs this; once its threads are joined it runs no more.
  release_->async_wait([this, every](const boost::system::error_code& ec) {
    if (ec) return;
#if defined(__GLIBC__)
    work([] { malloc_trim(0); });
#endif
    scheduleRelease(every);
  });
}

WorkLane Runtime::lane() {
  return [this](Job fn) { work(std::move(fn)); };
}

void Runtime::stop() {
  // Lets the destructor follow an explicit stop. A loop thread must not call this, as it would
  // join itself.
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  io_.stop();
  for (auto& t : ioThreads_) t.join();
  // Jobs not yet started are dropped; join waits for those already running.
  workers_.stop();
  workers_.join();
}

}  // namespace pelvu
