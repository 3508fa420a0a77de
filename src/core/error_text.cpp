#include "core/error_text.h"

#include <boost/system/system_error.hpp>

#include <string_view>

namespace pelvu {

std::string errorText(const boost::system::error_code& ec) { return ec.message(); }

std::string errorText(const std::exception& e) {
  const std::string_view what = e.what();
  const auto* se = dynamic_cast<const boost::system::system_error*>(&e);
  if (se == nullptr) return std::string(what);
  // what() is the optional context and ": ", then the code's what(): its
  // message, its category and value and the source location in brackets.
  const std::string full = se->code().what();
  if (what.size() >= full.size() && what.substr(what.size() - full.size()) == full) {
    return std::string(what.substr(0, what.size() - full.size())) + se->code().message();
  }
  return se->code().message();
}

}  // namespace pelvu
