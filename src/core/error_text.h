// Error texts fit for the log: the message alone, without the library's
// source location that Boost appends ("[system:98 at /usr/include/…]").
#pragma once

#include <boost/system/error_code.hpp>

#include <exception>
#include <string>

namespace pelvu {

std::string errorText(const boost::system::error_code& ec);
// For a boost::system::system_error the context it was thrown with and the
// code's message ("bind: Address already in use"); what() for the others.
std::string errorText(const std::exception& e);

}  // namespace pelvu
