// The program's two printer kinds as the supervisor and the printer list see
// them, for tests of the watch room (which cannot reach the kinds' rooms):
// each kind makes its monitors with the test's own factory.
#pragma once

#include <string>

#include "watch/printer_kind.h"

namespace pelvu::test {

inline constexpr const char* kBambuNetwork = "Bambu Lab (MQTT)";
inline constexpr const char* kCrealityNetwork = "Creality (K1, K1 Max, Ender-3 V3)";

// trust (may be empty) receives the serials the Bambu Lab kind is asked to trust.
inline PrinterKinds printerKinds(MonitorFactory make = nullptr,
                                 std::function<void(const std::string&)> trust = nullptr) {
  PrinterKind bambu;
  bambu.name = "bambu";
  bambu.networkType = kBambuNetwork;
  bambu.label = "Bambu";
  bambu.needsSerialAndCode = true;
  bambu.make = make;
  bambu.trust = trust ? std::move(trust) : [](const std::string&) {};
  PrinterKind creality;
  creality.name = "creality";
  creality.networkType = kCrealityNetwork;
  creality.label = "Creality";
  creality.make = std::move(make);
  return {std::move(bambu), std::move(creality)};
}

}  // namespace pelvu::test
