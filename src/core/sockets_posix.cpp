/*
 * Plain POSIX calls behind the socket functions; after a failed send or receive, read errno at
 * once, before another call can change it.
 */
#include "core/sockets.h"

#include <sys/socket.h>

#include <cerrno>

namespace pelvu {

long long sendSome(SocketHandle s, const char* data, std::size_t n) {
  // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE, which by default
  // ends the process.
  return ::send(s, data, n, MSG_NOSIGNAL);
}

long long receiveSome(SocketHandle s, char* out, std::size_t n) { return ::recv(s, out, n, 0); }

int lastSocketError() { return errno; }

bool socketWouldBlock(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

void reuseListenAddress(boost::asio::ip::tcp::acceptor& a, boost::system::error_code& ec) {
  a.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
}

}  // namespace pelvu
