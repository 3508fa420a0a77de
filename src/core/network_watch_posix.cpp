/*
 * Watches a Linux route socket on a thread of its own and calls back once a burst of changes has
 * settled; elsewhere it gives no watch. The thread sleeps in poll on two descriptors, the socket
 * and a pipe through which the destructor ends it.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#endif

#include <cerrno>
#include <thread>

#include "core/network_watch.h"

namespace pelvu {

#ifdef __linux__
namespace {

// Changes that follow one another within this time are one call.
constexpr int kSettleMs = 500;

class LinuxNetworkWatch final : public NetworkWatch {
 public:
  // Takes over the socket and both pipe ends, which the destructor closes.
  LinuxNetworkWatch(int sock, int wake[2], std::function<void()> onChange)
      : sock_(sock), onChange_(std::move(onChange)) {
    wakeRead_ = wake[0];
    wakeWrite_ = wake[1];
    // Started last, since run uses the descriptors set above.
    thread_ = std::thread([this] { run(); });
  }
  ~LinuxNetworkWatch() override {
    const char c = 0;
    (void)!::write(wakeWrite_, &c, 1);
    // Joined before the descriptors close, so the thread never polls a closed one. The watch must
    // therefore not be destroyed from within onChange: a thread cannot join itself.
    if (thread_.joinable()) thread_.join();
    ::close(sock_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
  }

 private:
  // Reads every message waiting; true when one says something came up.
  bool drain() {
    bool up = false;
    alignas(nlmsghdr) char buf[8192];
    for (;;) {
      const ssize_t n = ::recv(sock_, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      // An emptied socket ends the loop here, as recv does not wait.
      if (n <= 0) return up;
      int left = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == RTM_NEWADDR || h->nlmsg_type == RTM_NEWROUTE ||
            h->nlmsg_type == RTM_NEWLINK) {
          up = true;
        }
      }
    }
  }

  void run() {
    for (;;) {
      pollfd p[2] = {{sock_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
      const int rc = ::poll(p, 2, -1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0 || (p[1].revents & POLLIN) != 0) return;
      if (!drain()) continue;
      // Let the rest of the change arrive (address, then routes), then call once.
      for (;;) {
        pollfd q[2] = {{sock_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        // Each message starts the wait again: changes at 0, 300 and 700 ms make one call at about
        // 1200 ms. A timeout returns 0 and leaves the loop.
        const int r = ::poll(q, 2, kSettleMs);
        if (r < 0 && errno == EINTR) continue;
        if (r > 0 && (q[1].revents & POLLIN) != 0) return;
        if (r > 0) {
          // The result does not matter here, as a change worth a call has already been seen.
          drain();
          continue;
        }
        break;
      }
      if (onChange_) onChange_();
    }
  }

  int sock_;
  int wakeRead_ = -1, wakeWrite_ = -1;
  std::function<void()> onChange_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<NetworkWatch> watchNetwork(std::function<void()> onChange) {
  const int sock = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (sock < 0) return nullptr;
  sockaddr_nl addr{};
  addr.nl_family = AF_NETLINK;
  addr.nl_groups =
      RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  int wake[2];
  // The pipe is made last, so whichever call fails, only the socket is left to close.
  if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::pipe2(wake, O_CLOEXEC) != 0) {
    ::close(sock);
    return nullptr;
  }
  return std::make_unique<LinuxNetworkWatch>(sock, wake, std::move(onChange));
}

#else

std::unique_ptr<NetworkWatch> watchNetwork(std::function<void()>) { return nullptr; }

#endif

}  // namespace pelvu
