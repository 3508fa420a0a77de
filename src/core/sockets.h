// The socket calls that differ between platforms (sockets_posix.cpp,
// sockets_windows.cpp).
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstddef>

namespace pelvu {

using SocketHandle = boost::asio::ip::tcp::socket::native_handle_type;

// Sends up to n bytes once on a connected socket: the count sent, or a value
// below 0 (lastSocketError tells why). A send to a connection the peer has
// closed fails (a broken pipe) instead of raising SIGPIPE in the process.
long long sendSome(SocketHandle s, const char* data, std::size_t n);
// Receives up to n bytes once: the count, 0 at the end of the stream, or a
// value below 0 (lastSocketError tells why).
long long receiveSome(SocketHandle s, char* out, std::size_t n);
// The error of this thread's last failed socket call (errno, or Winsock's).
int lastSocketError();
// Whether that error only asks to try again (the call would block, or was
// interrupted).
bool socketWouldBlock(int error);

// Lets a socket listen on its address again while connections of an earlier
// one still linger there. Not on Windows, where the same option lets a second
// program listen on a port already taken.
void reuseListenAddress(boost::asio::ip::tcp::acceptor& a, boost::system::error_code& ec);

}  // namespace pelvu
