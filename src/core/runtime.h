// The program's two pools: one io_context run by a few threads for every
// socket and timer, and a bounded pool of workers for blocking work (account
// requests, file writes of size, key derivation).
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "core/work.h"

namespace pelvu {

// Tells the C library's allocator, where it has such a setting, to keep at
// most two arenas for the whole process instead of one per thread that ever
// allocated: a watcher's threads allocate little and at different times, and
// every further arena kept its own freed memory resident (about 6 MiB at a
// farm of 1000 printers). Call it before the program's threads start.
void keepFewAllocatorArenas();

class Runtime {
 public:
  explicit Runtime(unsigned ioThreads = 2, unsigned workers = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  // Runs fn on a worker thread; never on a loop thread.
  void work(std::function<void()> fn);
  // A lane into the worker pool; valid while this runtime lives.
  WorkLane lane();
  // Stops the loop and joins every thread. Called by the destructor.
  void stop();
  // Where the C library's allocator can, it gives the memory it holds free
  // back to the system every so often, on a worker. What a burst leaves
  // behind otherwise stays resident for the process's life: the record
  // buffers of every printer's TLS handshake at start (about 17 KiB each, all
  // at once), a job file's blocks.
  void releaseFreeMemoryEvery(std::chrono::seconds every);

 private:
  boost::asio::io_context io_;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> ioThreads_;
  boost::asio::thread_pool workers_;
  bool stopped_ = false;
  std::unique_ptr<boost::asio::steady_timer> release_;  // before io_ goes

  void scheduleRelease(std::chrono::seconds every);
};

}  // namespace pelvu
