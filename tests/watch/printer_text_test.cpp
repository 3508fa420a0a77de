// Printer names and serials in any script, and the development printer file
// with damaged text.
#include <gtest/gtest.h>

#include "support/printer_kinds.h"
#include "support/test_support.h"
#include "watch/printer_list.h"
#include "watch/supervisor.h"

namespace pelvu {
namespace {

using nlohmann::json;

// Network, address and access code are the same for every document, so tests tell printers apart
// by name, serial and id unless they change a field afterwards.
json printer(std::string name, std::string serial, std::string id) {
  return {{"isInFarm", true},
          {"isMonitored", true},
          {"networkType", test::kBambuNetwork},
          {"customName", name},
          {"serialNumber", serial},
          {"ipAddress", "10.0.0.5"},
          {"accessCode", "12345678"},
          {"id", id}};
}

std::vector<std::string> names(const std::vector<PrinterInfo>& l) {
  std::vector<std::string> out;
  for (const auto& p : l) out.push_back(p.name);
  return out;
}

// Plain byte order would put the capitals Е and Я before the small б; compared without case, банан
// comes first. This is still not dictionary order: é lies after z, so Éclair follows Zeta.
TEST(PrinterText, NamesSortWithoutCaseInEveryScript) {
  struct {
    std::vector<std::string> in, want;
  } cases[] = {
      {{"Яблоко", "банан", "Ель"}, {"банан", "Ель", "Яблоко"}},
      {{"Ωμέγα", "βήτα", "Άλφα", "γάμμα"}, {"Άλφα", "βήτα", "γάμμα", "Ωμέγα"}},
      {{"Zeta", "alpha", "Éclair"}, {"alpha", "Zeta", "Éclair"}},
  };
  for (const auto& c : cases) {
    std::vector<Value> docs;
    for (std::size_t i = 0; i < c.in.size(); ++i) {
      // Each document gets its own serial, as equal ones would be merged into one printer.
      docs.push_back(printer(c.in[i], "S" + std::to_string(i), "id" + std::to_string(i)));
    }
    EXPECT_EQ(names(BuildPrinterList(docs, {}, {}, test::printerKinds())), c.want) << c.in[0];
  }
}

TEST(PrinterText, SerialsDifferingOnlyInCaseAreOnePrinter) {
  // The second serial of the first pair also starts with a space, which must not count. The third
  // pair is the fullwidth letter A in both cases; its literals are split because a hex escape
  // would otherwise swallow the digit 1.
  for (auto [a, b] : {std::pair<std::string, std::string>{"СЕР-01ΣΩ", " сер-01σω "},
                      {"ÄB12", "äb12"},
                      {"\xEF\xBC\xA1"
                       "1",
                       "\xEF\xBD\x81"
                       "1"}}) {
    auto first = printer("bir", a, "b-id");
    first["accessCode"] = "";  // the lower score: the second wins
    const auto list =
        BuildPrinterList({first, printer("iki", b, "a-id")}, {}, {}, test::printerKinds());
    ASSERT_EQ(list.size(), 1u) << a;
    EXPECT_EQ(list[0].name, "iki");
    // The two documents differ in name and id as well, so identity() must depend on neither.
    EXPECT_EQ(identity(printer("x", a, "x")), identity(printer("y", b, "y")));
  }
}

TEST(PrinterText, DevFileKeepsEveryPrinterDespiteOneBadText) {
  test::TempDir tmp;
  const auto file = tmp / "printers.json";
  const std::string good = printer("Sağlam", "S1", "1").dump();
  // Four entries: a sound one, one with a raw 0xFF byte, a null, and one with half a surrogate
  // pair as an escape. The j delimiter is needed because the network name ends in a bracket and a
  // quote, which would close a plain raw string.
  test::writeFile(
      file, "[" + good + ",\n" +
                R"j({"isInFarm":true,"isMonitored":true,"networkType":"Bambu Lab (MQTT)",)j"
                "\"customName\":\"Bozuk\xFF\",\"serialNumber\":\"S2\",\"ipAddress\":\"10.0.0.6\","
                R"("accessCode":"1","id":"2"},)" +
                "null,\n" + R"({"customName":"Yarım \ud800","id":"3"}])");
  const std::vector<Value> docs = readDevPrinters(file.string());
  // The null is dropped, so docs[2] is the fourth entry of the file.
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(str(docs[1], "customName"), "Bozuk\xEF\xBF\xBD");
  EXPECT_EQ(str(docs[2], "customName"), "Yarım \xEF\xBF\xBD");
  // The last document has only a name and an id; it is read, but does not make it into the printer
  // list.
  EXPECT_EQ(BuildPrinterList(docs, {}, {}, test::printerKinds()).size(), 2u);

  // Still nothing for what is not an array of printer documents.
  for (const char* bad : {"{}", "[1]", "[{}, \"x\"]", "[", ""}) {
    // A number or a text among the entries empties the whole result, even beside a valid {},
    // whereas the null above was merely skipped.
    test::writeFile(file, bad);
    EXPECT_TRUE(readDevPrinters(file.string()).empty()) << bad;
  }
  EXPECT_TRUE(readDevPrinters((tmp / "missing.json").string()).empty());
}

}  // namespace
}  // namespace pelvu
