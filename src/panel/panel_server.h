// The local panel's HTTP/1.1 server (Boost.Beast on the program's io_context):
// header, read and write time-outs, header and body limits; blocking routes
// run on the worker pool so the loop keeps answering.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "core/result.h"
#include "core/work.h"
#include "panel/panel_api.h"

namespace pelvu {

class Supervisor;

struct PanelServerLimits {
  std::chrono::milliseconds headerTimeout{10'000};
  std::chrono::milliseconds readTimeout{30'000};
  std::chrono::milliseconds writeTimeout{30'000};
  std::size_t headerLimit = 32'768;
  std::size_t bodyLimit = 65'536;
};

class PanelServer {
 public:
  // work runs blocking routes; api must outlive every handler of io.
  PanelServer(boost::asio::io_context& io, PanelApi& api,
              std::function<void(std::function<void()>)> work, PanelServerLimits limits = {});
  ~PanelServer();
  PanelServer(const PanelServer&) = delete;
  PanelServer& operator=(const PanelServer&) = delete;

  // Binds host:port (a name is resolved; the first address is used) and starts
  // accepting. Port 0 takes any free port.
  Result<void> listen(const std::string& host, long long port);
  unsigned short port() const;
  // Ends with the reason the server stopped serving.
  std::shared_future<Result<void>> done() const;
  // Stops accepting; connections already open finish on their own.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Runs the panel until it cannot serve any more, then returns why. Without a
// show hook a second instance's show request does nothing; without a quit
// hook the quit request ends the process at once.
// The server runs on io; blocking routes go to work.
Result<void> serve(Supervisor& sup, boost::asio::io_context& io, WorkLane work,
                   PanelHooks hooks = {});

}  // namespace pelvu
