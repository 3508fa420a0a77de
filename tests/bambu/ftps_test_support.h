// Fixtures shared by the FTPS tests: client options, small job files.
#pragma once

#include <string>

#include "bambu/ftps_client.h"
#include "jobfile/zip_builder.h"
#include "watch/monitor_context.h"

namespace pelvu::test {

inline FtpsOptions ftpsOptions(std::uint16_t port) {
  FtpsOptions o;
  o.port = port;
  o.tls = newPrinterTlsContext();
  o.token = std::make_shared<FetchToken>();
  return o;
}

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
