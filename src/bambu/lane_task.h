// Work too long for a loop thread, awaited from a coroutine on the loop: the
// work runs on a lane and the coroutine resumes on its own executor with the
// result, holding no thread while it waits.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <utility>

#include "bambu/ftps_client.h"
#include "core/work.h"

namespace pelvu {

// Runs fn (copyable, returning T, throwing nothing) on lane, which must not
// be empty. The loop is kept running until the result is back.
template <typename T, typename Fn>
Task<T> onLane(WorkLane lane, Fn fn) {
  namespace asio = boost::asio;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      [lane = std::move(lane)](auto handler, Fn work) {
        using Handler = decltype(handler);
        auto back = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        auto h = std::make_shared<Handler>(std::move(handler));
        lane([h, back, work = std::move(work)]() mutable {
          T value = work();
          asio::post(back,
                     [h, value = std::move(value)]() mutable { std::move (*h)(std::move(value)); });
        });
      },
      asio::use_awaitable, std::move(fn));
}

}  // namespace pelvu
