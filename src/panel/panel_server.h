// The local panel's HTTP/1.1 server (Boost.Beast on the program's io_context):
// header, read and write time-outs, header and body limits, a cap on open
// connections; blocking routes run on lanes of their own so the loop keeps
// answering.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "core/result.h"
#include "panel/panel_api.h"

namespace pelvu {

struct PanelServerLimits {
  std::chrono::milliseconds headerTimeout{10'000};
  std::chrono::milliseconds readTimeout{30'000};
  std::chrono::milliseconds writeTimeout{30'000};
  std::size_t headerLimit = 32'768;
  std::size_t bodyLimit = 65'536;
  // Open connections in all, and from one address (IPv6: one /64). Beyond
  // them the oldest connection waiting for its client is closed, or, when
  // none is waiting, the new one is refused at once.
  std::size_t maxConnections = 256;
  std::size_t maxPerAddress = 32;
};

// The server's limits for a process that may hold this many descriptors
// (0: no limit known).
PanelServerLimits panelServerLimits(std::size_t descriptors);

class PanelServer {
 public:
  // api must outlive every handler of io.
  PanelServer(boost::asio::io_context& io, PanelApi& api, PanelServerLimits limits = {});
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

}  // namespace pelvu
