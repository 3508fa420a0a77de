/*
 * Calls a callback after the machine's IPv4 address list changes, from a thread that waits on two
 * events. watchNetwork starts Winsock, creates the socket and both events and hands them to the
 * watch object, whose thread then repeats four steps: ask, wait, settle, call. The destructor sets
 * the stop event and joins the thread before it closes anything, since the thread uses the handles
 * until it ends.
 */
#include <windows.h>
#include <winsock2.h>

#include <thread>

#include "core/network_watch.h"

namespace pelvu {

namespace {

class WindowsNetworkWatch final : public NetworkWatch {
 public:
  WindowsNetworkWatch(SOCKET sock, HANDLE changed, HANDLE stop, std::function<void()> onChange)
      : sock_(sock), changed_(changed), stop_(stop), onChange_(std::move(onChange)) {
    thread_ = std::thread([this] { run(); });
  }
  ~WindowsNetworkWatch() override {
    ::SetEvent(stop_);
    if (thread_.joinable()) thread_.join();
    ::closesocket(sock_);  // ends a notice still asked for
    ::CloseHandle(changed_);
    ::CloseHandle(stop_);
    ::WSACleanup();
  }

 private:
  // Asks to be told of the next change of the local address list.
  bool arm(OVERLAPPED& ov) {
    ov = OVERLAPPED{};
    ov.hEvent = changed_;
    DWORD bytes = 0;
    const int rc =
        ::WSAIoctl(sock_, SIO_ADDRESS_LIST_CHANGE, nullptr, 0, nullptr, 0, &bytes, &ov, nullptr);
    // WSA_IO_PENDING is the usual outcome: the request stays open and changed_ is set when the
    // list changes.
    return rc == 0 || ::WSAGetLastError() == WSA_IO_PENDING;
  }

  void run() {
    OVERLAPPED ov{};
    for (;;) {
      if (!arm(ov)) return;
      // stop_ comes first because the lowest signalled index is the one reported, so a stop wins
      // over a change that arrives with it.
      HANDLE both[2] = {stop_, changed_};
      const DWORD w = ::WaitForMultipleObjects(2, both, FALSE, INFINITE);
      if (w != WAIT_OBJECT_0 + 1) return;
      ::ResetEvent(changed_);
      // Let the rest of the change arrive, then call once.
      if (::WaitForSingleObject(stop_, 500) == WAIT_OBJECT_0) return;
      // Runs on the watch's own thread, so the destructor waits for a call in progress to return.
      if (onChange_) onChange_();
    }
  }

  SOCKET sock_;
  HANDLE changed_, stop_;
  std::function<void()> onChange_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<NetworkWatch> watchNetwork(std::function<void()> onChange) {
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) return nullptr;
  const SOCKET sock = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0,
                                   WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  HANDLE changed = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (sock == INVALID_SOCKET || changed == nullptr || stop == nullptr) {
    // Any of the three may be the one that failed, so each is released only if it was made.
    if (sock != INVALID_SOCKET) ::closesocket(sock);
    if (changed != nullptr) ::CloseHandle(changed);
    if (stop != nullptr) ::CloseHandle(stop);
    ::WSACleanup();
    return nullptr;
  }
  return std::make_unique<WindowsNetworkWatch>(sock, changed, stop, std::move(onChange));
}

}  // namespace pelvu
