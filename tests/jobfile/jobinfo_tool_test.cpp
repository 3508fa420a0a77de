// Runs build/pelvu-jobinfo as a process on small job files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "support/test_support.h"
#include "zip_builder.h"

#ifndef _WIN32
#include <sys/wait.h>
#endif

namespace pelvu {
namespace {

#if defined(PELVU_JOBINFO_PATH) && !defined(_WIN32)

// What one run of the tool left behind; code is -1 if the shell did not exit normally, which
// matches none of the codes the tests expect.
struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// Each test gets its own fixture and so its own folder. Runs within a test reuse the same two
// output files, which is why run() copies their text into the Outcome before returning.
class JobinfoTool : public ::testing::Test {
 protected:
  // Runs the tool with the given (shell-quoted) arguments and optional stdin file.
  Outcome run(const std::string& args, const std::string& stdinFile = "") {
    const auto out = dir_ / "stdout";
    const auto err = dir_ / "stderr";
    // The paths are put in single quotes, so a quote in the folder's path would break the command.
    // 'args' goes in as it is, and callers quote their own paths.
    std::string cmd = std::string("'") + PELVU_JOBINFO_PATH + "' " + args + " >'" + out.string() +
                      "' 2>'" + err.string() + "'";
    if (!stdinFile.empty()) cmd += " <'" + stdinFile + "'";
    const int status = std::system(cmd.c_str());
    // std::system gives a wait status, not the exit code, so it has to be unpacked first.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return Outcome{code, test::readFile(out), test::readFile(err)};
  }

  std::string file(const std::string& name, const std::string& content) {
    const auto p = dir_ / name;
    test::writeFile(p, content);
    return p.string();
  }

  test::TempDir dir_;
};

// Plate 1 states its weight, 26.91 = 6.78 + 20.13; plate 2 states none, so its total has to come
// from its one filament. The ids 1 and 3 leave a gap to show that the index printed is the id and
// not the position.
const char* kSlice = R"(<config>
  <plate><metadata key="index" value="1"/><metadata key="weight" value="26.91"/>
    <filament id="1" type="PLA" color="#F500C7" used_m="2.27" used_g="6.78"/>
    <filament id="3" type="PETG" color="#FFFFFF" used_m="6.5" used_g="20.13"/></plate>
  <plate><metadata key="index" value="2"/>
    <filament id="2" type="PLA" color="#161616" used_m="1" used_g="2"/></plate>
</config>)";

// Compared byte for byte, so key order, number format and the closing line feed are all part of
// what is checked.
const char* kPlate1Json =
    R"({"totalGrams":26.91,"filaments":[)"
    R"({"index":1,"material":"PLA","colorHex":"#F500C7","grams":6.78,"meters":2.27},)"
    R"({"index":3,"material":"PETG","colorHex":"#FFFFFF","grams":20.13,"meters":6.5}]})"
    "\n";

// The 30 g are split over 1000 mm and 10 mm: 29.703 and 0.297, printed as 29.7 and 0.3.
const char* kGcode =
    "; total filament weight [g] : 30\n"
    "; filament_colour = #161616;#FFFFFF\n"
    "; filament_type = PLA;PETG\n"
    "M83\nG1 X1 E1000\nT1\nG1 X2 E10\n";

const char* kGcodeJson =
    R"({"totalGrams":30,"filaments":[)"
    R"({"index":1,"material":"PLA","colorHex":"#161616","grams":29.7,"meters":1},)"
    R"({"index":2,"material":"PETG","colorHex":"#FFFFFF","grams":0.3,"meters":0.01}]})"
    "\n";

TEST_F(JobinfoTool, PrintsTotalsOfA3mf) {
  const std::string archive =
      file("job.3mf", test::makeZip({{"Metadata/slice_info.config", kSlice}}));
  Outcome r = run("'" + archive + "'");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, kPlate1Json);

  // The option is taken with a blank or with '=', and before or after the file.
  for (const std::string& args : {"--plate 2 '" + archive + "'", "--plate=2 '" + archive + "'",
                                  "'" + archive + "' --plate 2"}) {
    r = run(args);
    EXPECT_EQ(r.code, 0) << args;
    const auto j = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out;
    EXPECT_EQ(j["totalGrams"], 2) << args;
    EXPECT_EQ(j["filaments"][0]["index"], 2) << args;
  }

  // A plate the archive does not have is no usage error: the code is 1, and standard output stays
  // empty.
  r = run("--plate 3 '" + archive + "'");
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Dosyada filament toplamı yok: " + archive + "\n");

  // Standard input brings no file name, so the kind of file has to be told from its content.
  r = run("-", archive);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, kPlate1Json);
}

TEST_F(JobinfoTool, PrintsTotalsOfGcode) {
  const std::string gcode = file("job.gcode", kGcode);
  Outcome r = run("'" + gcode + "'");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, kGcodeJson);

  // After "--" no more options are read, yet a single "-" still means standard input.
  r = run("-- -", gcode);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, kGcodeJson);
}

TEST_F(JobinfoTool, LayersPrintsTheGramsByLayer) {
  // 30 g stated for one tool; 100 mm before the first layer (left out),
  // then 100 and 200 mm: 10 g by the end of layer 1, 30 g by the end of layer 2.
  const std::string gcode = file("layers.gcode",
                                 "; total filament weight [g] : 30\nM83\nG1 E100\n;LAYER_CHANGE\n"
                                 "G1 X1 E100\n;LAYER_CHANGE\nG1 X2 E200\n");
  Outcome r = run("--layers '" + gcode + "'");
  EXPECT_EQ(r.code, 0) << r.err;
  // The table spreads 30 g over the 300 mm inside layers, 0.1 g per mm, while "meters" counts the
  // full 400 mm. It has one entry more than there are layers, as it begins with 0.
  EXPECT_EQ(r.out, R"({"totalGrams":30,"layers":2,"filaments":[)"
                   R"({"index":1,"material":"","colorHex":"","grams":30,"meters":0.4,)"
                   R"("gramsByLayer":[0,10,30]}]})"
                   "\n");
  // Without layer marks: the totals, no table, and a note on standard error.
  r = run("--layers '" + file("flat.gcode", kGcode) + "'");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find(R"("layers":0)"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("Katman tablosu yok"), std::string::npos) << r.err;
}

TEST_F(JobinfoTool, FilesWithoutTotals) {
  const std::string good = test::makeZip({{"Metadata/slice_info.config", kSlice}});
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"empty", ""},
      {"binary", std::string("\x00\xff\x01PK\x05\x06\n\r\x00", 10)},
      {"truncated 3mf", good.substr(0, good.size() / 2)},
      {"zip signature only", "PK\x03\x04"},
      {"3mf without metadata", test::makeZip({{"3D/3dmodel.model", "<model/>"}})},
      {"gcode without extrusion", "G28\nG1 X1 Y1\n"},
  };
  for (const auto& c : cases) {
    // The neutral ending gives no hint of the content. Some names hold blanks, so the path must be
    // quoted in the command.
    const std::string path = file(std::string(c.name) + ".bin", c.content);
    for (const bool viaStdin : {false, true}) {
      const Outcome r = viaStdin ? run("-", path) : run("'" + path + "'");
      const std::string shown = viaStdin ? "-" : path;
      EXPECT_EQ(r.code, 1) << c.name << (viaStdin ? " (stdin)" : "");
      EXPECT_EQ(r.out, "") << c.name;
      EXPECT_EQ(r.err, "Dosyada filament toplamı yok: " + shown + "\n") << c.name;
    }
  }
}

TEST_F(JobinfoTool, FilesThatCannotBeOpened) {
  const std::string missing = (dir_ / "missing.3mf").string();
  Outcome r = run("'" + missing + "'");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "Dosya açılamadı: " + missing + "\n");

  // A directory exists and can even be opened on some systems, but it must end with the same
  // message and code as a missing file.
  r = run("'" + dir_.path().string() + "'");
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "Dosya açılamadı: " + dir_.path().string() + "\n");
}

// Code 2 sets a wrong call apart from a readable file without totals, which gives 1. The last
// plate number does not fit in 32 bits and must be refused, not cut down to some other plate.
TEST_F(JobinfoTool, BadCommandLines) {
  const std::string gcode = file("job.gcode", kGcode);
  const std::string cases[] = {
      "",
      "'" + gcode + "' '" + gcode + "'",
      "--verbose '" + gcode + "'",
      "--plate",
      "--plate abc '" + gcode + "'",
      "--plate= '" + gcode + "'",
      "--plate 99999999999 '" + gcode + "'",
  };
  for (const auto& args : cases) {
    const Outcome r = run(args);
    EXPECT_EQ(r.code, 2) << args;
    EXPECT_EQ(r.out, "") << args;
    // Only the presence of a message is checked, so its wording may change freely.
    EXPECT_FALSE(r.err.empty()) << args;
  }
}

#endif

}  // namespace
}  // namespace pelvu
