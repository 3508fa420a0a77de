#include "core/sockets.h"

#include <algorithm>

namespace pelvu {

namespace {

// Winsock counts in int.
int chunk(std::size_t n) { return static_cast<int>(std::min<std::size_t>(n, 1 << 30)); }

}  // namespace

// Windows raises no signal for a closed connection.
long long sendSome(SocketHandle s, const char* data, std::size_t n) {
  return ::send(s, data, chunk(n), 0);
}

long long receiveSome(SocketHandle s, char* out, std::size_t n) {
  return ::recv(s, out, chunk(n), 0);
}

int lastSocketError() { return ::WSAGetLastError(); }

bool socketWouldBlock(int error) { return error == WSAEWOULDBLOCK || error == WSAEINTR; }

// SO_REUSEADDR would let another program take over the port.
void reuseListenAddress(boost::asio::ip::tcp::acceptor&, boost::system::error_code& ec) {
  ec.clear();
}

}  // namespace pelvu
