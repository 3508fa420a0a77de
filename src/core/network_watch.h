// Tells when the machine's network changes as the operating system says so
// (an address or a link comes up): a route socket on Linux, the address-list
// change notice of Windows sockets. A program that waits for the network
// (restoring the account session) tries again at once instead of at its
// next pause.
#pragma once

#include <functional>
#include <memory>

namespace pelvu {

class NetworkWatch {
 public:
  virtual ~NetworkWatch() = default;
};

// Calls onChange on a thread of the watch's own after each change; changes
// that come together make one call. Destroying the watch ends the thread (a
// call under way finishes first). Null when the platform gives no notice:
// the caller then relies on its own pauses.
std::unique_ptr<NetworkWatch> watchNetwork(std::function<void()> onChange);

}  // namespace pelvu
