#include "core/error_text.h"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <stdexcept>

namespace pelvu {
namespace {

TEST(ErrorText, LeavesOutTheLibrarysSourceLocation) {
  static constexpr boost::source_location here = BOOST_CURRENT_LOCATION;
  const boost::system::error_code ec(boost::asio::error::address_in_use, &here);
  const std::string message = ec.message();
  ASSERT_NE(std::string(boost::system::system_error(ec, "bind").what()).find(" at "),
            std::string::npos);  // what Boost itself would print

  EXPECT_EQ(errorText(boost::system::system_error(ec, "bind")), "bind: " + message);
  EXPECT_EQ(errorText(boost::system::system_error(ec)), message);
  EXPECT_EQ(errorText(ec), message);
  EXPECT_EQ(errorText(std::runtime_error("düz [system:1 at x]")), "düz [system:1 at x]");
}

}  // namespace
}  // namespace pelvu
