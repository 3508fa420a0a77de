// Pinned printer certificates: first use by name, later by key only, the
// user's acceptance, and a pin file that is damaged or written concurrently.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/files.h"
#include "support/test_support.h"
#include "watch/printer_pins.h"

namespace pelvu {
namespace {

namespace fs = std::filesystem;

const std::string kKeyA(64, 'a');
const std::string kKeyB(64, 'b');

TEST(PrinterPins, FirstUseByNameThenOnlyThatKeyAcrossRestarts) {
  test::TempDir dir;
  const fs::path file = dir.path() / "printer_pins.json";
  {
    auto pins = PrinterPins::load(file);
    // Another printer's name is refused at first use and pins nothing.
    EXPECT_EQ(pins->check("SN1", {"SN2", kKeyA}), PinVerdict::NameMismatch);
    EXPECT_FALSE(pins->pinned("SN1"));
    EXPECT_EQ(pins->check("SN1", {"SN1", kKeyA}), PinVerdict::PinnedNow);
    EXPECT_EQ(pins->check("SN1", {"SN1", kKeyA}), PinVerdict::Known);
    // The same name with another key is a changed certificate.
    EXPECT_EQ(pins->check("SN1", {"SN1", kKeyB}), PinVerdict::Changed);
    // No serial: nothing can be checked, nothing is pinned.
    EXPECT_EQ(pins->check("", {"", kKeyA}), PinVerdict::NameMismatch);
    pins->flush();
  }
  auto again = PrinterPins::load(file);
  EXPECT_EQ(again->pinned("SN1"), kKeyA);
  EXPECT_EQ(again->check("SN1", {"SN1", kKeyB}), PinVerdict::Changed);
  // The user accepts the refused key: it is pinned and kept.
  EXPECT_TRUE(again->trust("SN1"));
  EXPECT_EQ(again->check("SN1", {"SN1", kKeyB}), PinVerdict::Known);
  EXPECT_EQ(again->check("SN1", {"SN1", kKeyA}), PinVerdict::Changed);
  again->flush();
  EXPECT_EQ(PrinterPins::load(file)->pinned("SN1"), kKeyB);
  EXPECT_FALSE(again->trust("SN9"));  // nothing refused, nothing pinned
}

TEST(PrinterPins, DamagedFileIsSetAsideNeverTrustedNeverEmptied) {
  test::TempDir dir;
  const fs::path file = dir.path() / "printer_pins.json";
  const std::string damaged[] = {
      "{\"pins\":{\"SN1\":\"" + kKeyA.substr(0, 10),  // cut short by a crash of another writer
      "{\"pins\":{\"SN1\":\"not a key\"}}",           // a member that is no key
      "[]",
  };
  for (const std::string& text : damaged) {
    fs::remove(fs::path(file.string() + ".damaged"));
    { std::ofstream(file) << text; }
    auto pins = PrinterPins::load(file);
    EXPECT_FALSE(fs::exists(file)) << text;
    const Result<std::string> kept = readWholeFile(file.string() + ".damaged");
    ASSERT_TRUE(kept) << kept.error().detail;
    EXPECT_EQ(kept.value(), text);
    // The printers are taken at first use again (by name), and the new
    // file is written beside the one set aside.
    EXPECT_EQ(pins->check("SN1", {"SN1", kKeyB}), PinVerdict::PinnedNow) << text;
    pins->flush();
    EXPECT_EQ(PrinterPins::load(file)->pinned("SN1"), kKeyB);
  }
}

}  // namespace
}  // namespace pelvu
