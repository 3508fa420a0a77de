/*
 * Tests how BuildPrinterList turns raw JSON records of printers, filament types and spools into
 * the list of printers to watch. The helpers build records that pass every check, and each test
 * then spoils or adds single fields, so a changed result points at that field. Covered are the
 * selection rules, the merging of duplicates, the filament lookup, and the fallbacks for names and
 * ids.
 */
#include "watch/printer_list.h"
#include "support/printer_kinds.h"

#include <gtest/gtest.h>

namespace pelvu {
namespace {

using nlohmann::json;

// The id is derived from the name, so tests about ids or tie-breaks overwrite it. An empty name
// gives the id "-id".
json bambu(std::string name, std::string serial, std::string ip = "10.0.0.5",
           std::string code = "12345678") {
  return {{"isInFarm", true},   {"isMonitored", true},    {"networkType", test::kBambuNetwork},
          {"customName", name}, {"serialNumber", serial}, {"ipAddress", ip},
          {"accessCode", code}, {"id", name + "-id"}};
}

json creality(std::string name, std::string ip) {
  return {{"isInFarm", true},   {"isMonitored", true}, {"networkType", test::kCrealityNetwork},
          {"customName", name}, {"ipAddress", ip},     {"id", name + "-id"}};
}

// Keeps the list's order, so comparisons check sorting as well as membership.
std::vector<std::string> names(const std::vector<PrinterInfo>& l) {
  std::vector<std::string> out;
  for (const auto& p : l) out.push_back(p.name);
  return out;
}

TEST(PrinterList, SelectsWatchedReachablePrinters) {
  auto notMonitored = bambu("off", "S1");
  notMonitored["isMonitored"] = false;
  auto textBool = bambu("text", "S2");
  // The text "true" does not count as the boolean true.
  textBool["isMonitored"] = "true";
  auto notFarm = bambu("nofarm", "S3");
  notFarm.erase("isInFarm");
  auto trailing = bambu("trail", "S4");
  // Network types must match exactly: the added space rules this printer out, while spaces around
  // an address are trimmed, as beta shows.
  trailing["networkType"] = std::string(test::kBambuNetwork) + " ";
  auto other = bambu("other", "S5");
  other["networkType"] = "Prusa";
  auto noCode = bambu("nocode", "S6", "10.0.0.6", "");
  auto noSerial = bambu("noserial", " ");
  auto noIP = creality("noip", "   ");
  auto wrongType = bambu("wrongtype", "S7");
  // A number where text is expected must drop the record, not throw.
  wrongType["ipAddress"] = 42;

  auto list = BuildPrinterList(
      {notMonitored, textBool, notFarm, trailing, other, noCode, noSerial, noIP, wrongType,
       bambu("gamma", "S8"), creality("beta", " 10.0.0.9 "), bambu("Alpha", "S9")},
      {}, {}, test::printerKinds());
  // Sorting ignores case: by plain byte order "Alpha" would still come first, but the input order
  // gamma, beta, Alpha is gone.
  EXPECT_EQ(names(list), (std::vector<std::string>{"Alpha", "beta", "gamma"}));
  const PrinterInfo& beta = list[1];
  EXPECT_EQ(beta.kind, "creality");
  EXPECT_EQ(beta.ip, "10.0.0.9");
  EXPECT_EQ(beta.serial, "");
  // The key is the kind plus the serial, or plus the trimmed address when there is no serial.
  EXPECT_EQ(beta.Key(), "creality:10.0.0.9");
  EXPECT_EQ(list[0].Key(), "bambu:S9");
  // With no spool loaded, the defaults 1.24 and 1.75 apply.
  EXPECT_DOUBLE_EQ(list[0].density, 1.24);
  EXPECT_DOUBLE_EQ(list[0].diameter, 1.75);
  EXPECT_TRUE(BuildPrinterList({}, {}, {}, test::printerKinds()).empty());
}

TEST(PrinterList, MergesDuplicatesByIdentityAndScore) {
  // Same serial up to case and spaces: the one with the access code wins and
  // keeps its own spelling of the serial.
  auto a = bambu("A", " ab12 ", "10.0.0.1", "");
  // "a" sorts before "z", so the id alone would pick A; B winning shows that the access code
  // outranks the id.
  a["id"] = "a";
  auto b = bambu("B", "AB12", "10.0.0.2", "code");
  b["id"] = "z";
  auto list = BuildPrinterList({a, b}, {}, {}, test::printerKinds());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].name, "B");
  EXPECT_EQ(list[0].serial, "AB12");

  // Equal scores: the smaller "id" wins, whatever the order.
  auto c = bambu("C", "X1", "10.0.0.3");
  c["id"] = "m";
  auto d = bambu("D", "x1", "10.0.0.4");
  d["id"] = "k";
  EXPECT_EQ(names(BuildPrinterList({c, d}, {}, {}, test::printerKinds())),
            std::vector<std::string>{"D"});
  // Same records in reverse order: "k" still beats "m", so input order plays no part.
  EXPECT_EQ(names(BuildPrinterList({d, c}, {}, {}, test::printerKinds())),
            std::vector<std::string>{"D"});

  // No serial or device id: address and network type make the identity.
  auto e = creality("E", "10.0.0.7");
  auto f = creality("F", " 10.0.0.7");
  // Both records score alike, and "0" sorts before "E-id", so F wins.
  f["id"] = "0";
  EXPECT_EQ(names(BuildPrinterList({e, f}, {}, {}, test::printerKinds())),
            std::vector<std::string>{"F"});

  // The choice is made before the checks: a winner without a usable address
  // is dropped, not replaced by its duplicate.
  auto g = creality("G", "   ");
  // "DEV" and "dev" are one identity. The access code lifts G above H, then G's blank address
  // removes it, leaving the list empty although H has a usable address.
  g["deviceId"] = "DEV";
  g["accessCode"] = "x";
  auto h = creality("H", "10.0.0.8");
  h["deviceId"] = "dev";
  EXPECT_TRUE(BuildPrinterList({h, g}, {}, {}, test::printerKinds()).empty());
}

// Numbers written as text are accepted, spaces included; zero, negative or non-numeric densities
// fall back to 1.24. The last case has a type id that the spool does not name, so its density of 2
// is ignored.
TEST(PrinterList, FilamentDensityAndDiameterFromLoadedSpool) {
  struct Case {
    json type;
    double density, diameter;
  } cases[] = {
      {{{"id", "t"}, {"density", 1.27}}, 1.27, 1.75},
      {{{"id", "t"}, {"density", " 1.31 "}, {"diameter", 2.85}}, 1.31, 2.85},
      {{{"id", "t"}, {"density", 0}}, 1.24, 1.75},
      {{{"id", "t"}, {"density", -1}}, 1.24, 1.75},
      {{{"id", "t"}, {"density", "heavy"}}, 1.24, 1.75},
      {{{"id", "other"}, {"density", 2}}, 1.24, 1.75},
  };
  for (const auto& c : cases) {
    auto p = bambu("P", "S");
    p["loadedSpoolId"] = "sp";
    // The lookup takes two steps: the printer's loadedSpoolId finds spool "sp", whose
    // filamentTypeId "t" finds the type.
    auto list = BuildPrinterList({p}, {c.type}, {json{{"id", "sp"}, {"filamentTypeId", "t"}}},
                                 test::printerKinds());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_DOUBLE_EQ(list[0].density, c.density) << c.type.dump();
    EXPECT_DOUBLE_EQ(list[0].diameter, c.diameter) << c.type.dump();
  }
}

TEST(PrinterList, NamesAndIDs) {
  // A blank name falls back to brand and model, and an empty "id" to "_id".
  auto p = bambu("  ", "S1");
  p["brand"] = "Bambu Lab";
  p["model"] = "P1S";
  p["id"] = "";
  p["_id"] = "doc1";
  auto q = bambu("", "S2");
  // Without a brand, the model alone becomes the name, with no leading space.
  q["model"] = "K1";
  auto list = BuildPrinterList({p, q}, {}, {}, test::printerKinds());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "Bambu Lab P1S");
  EXPECT_EQ(list[0].id, "doc1");
  EXPECT_EQ(list[1].name, "K1");
  EXPECT_EQ(list[1].id, "-id");
}

}  // namespace
}  // namespace pelvu
