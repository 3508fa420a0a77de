// Fixtures shared by the FTPS tests: client options, small job files.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <exception>
#include <optional>
#include <string>

#include "bambu/bambu_context.h"
#include "bambu/ftps_client.h"
#include "jobfile/zip_builder.h"

namespace pelvu::test {
inline FtpsOptions ftpsOptions(std::uint16_t port) {
  FtpsOptions o;
  o.port = port;
  o.tls = newPrinterTlsContext();
  o.token = std::make_shared<FetchToken>();
  return o;
}

// A loop of the test's own, run on the test's thread: each run() takes one
// FTPS coroutine to its end. A connection made in one run() is used in the
// next ones (all on this loop).
class FtpsLoop {
 public:
  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    std::optional<T> out;
    std::exception_ptr failed;
    boost::asio::co_spawn(ioc_, into(out, std::move(task)),
                          [&failed](std::exception_ptr e) { failed = e; });
    ioc_.restart();
    ioc_.run();
    if (failed) std::rethrow_exception(failed);
    return std::move(*out);
  }
  boost::asio::io_context& io() { return ioc_; }

 private:
  template <typename T>
  static boost::asio::awaitable<void> into(std::optional<T>& out, boost::asio::awaitable<T> task) {
    // The result is taken into a variable first: g++ 12 mishandles the
    // temporary of a co_await that is a function's argument.
    T value = co_await std::move(task);
    out.emplace(std::move(value));
  }
  boost::asio::io_context ioc_;
};

// Two tools, 100 mm and 50 mm, 3 g in all by the slicer's comment.
inline const std::string kTwoToolGcode =
    "; total filament weight [g] : 3.00\n"
    "; filament_colour = #FF0000;#00FF00\n"
    "; filament_type = PLA;PETG\n"
    "M83\nT0\nG1 X1 E100\nT1\nG1 X2 E50\n";

inline std::string sliceConfig(const std::string& color, double grams) {
  return "<config><plate><metadata key=\"index\" value=\"1\"/>"
         "<filament id=\"1\" type=\"PLA\" color=\"" +
         color + "\" used_m=\"2.5\" used_g=\"" + std::to_string(grams) + "\"/></plate></config>";
}

inline std::string job3mf(const std::string& color = "#F500C7", double grams = 12.5) {
  return makeZip({{"3D/3dmodel.model", std::string(4000, 'm')},
                  {"Metadata/slice_info.config", sliceConfig(color, grams)}});
}

}  // namespace pelvu::test
