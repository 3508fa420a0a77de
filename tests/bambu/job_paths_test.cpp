#include "bambu/job_paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelvu {
namespace {

using Paths = std::vector<std::string>;

TEST(JobPaths, CandidatePaths) {
  const struct {
    const char* subtask;
    const char* gcodeFile;
    Paths want;
  } cases[] = {
      {"Cube",
       "/data/Metadata/plate_1.gcode",
       {"/cache/Cube.3mf", "/Cube.3mf", "/cache/Cube.gcode.3mf", "/Cube.gcode.3mf"}},
      // A name that already ends in .3mf (any case) is used as it is.
      {"Cube.3MF", "", {"/cache/Cube.3MF", "/Cube.3MF"}},
      // The G-code file's base name follows the job name.
      {"Cube",
       "/sdcard/Vase.gcode",
       {"/cache/Cube.3mf", "/Cube.3mf", "/cache/Cube.gcode.3mf", "/Cube.gcode.3mf",
        "/cache/Vase.gcode.3mf", "/Vase.gcode.3mf", "/cache/Vase.gcode.gcode.3mf",
        "/Vase.gcode.gcode.3mf"}},
      // Same base name as the job: no repeats.
      {"Cube.3mf", "Cube.3mf", {"/cache/Cube.3mf", "/Cube.3mf"}},
      {"Cube",
       "Cube.3mf",
       {"/cache/Cube.3mf", "/Cube.3mf", "/cache/Cube.gcode.3mf", "/Cube.gcode.3mf"}},
      // White space is trimmed; empty names give nothing.
      {"  Cube \t",
       "",
       {"/cache/Cube.3mf", "/Cube.3mf", "/cache/Cube.gcode.3mf", "/Cube.gcode.3mf"}},
      {"   ", "/sdcard/", {}},
      {"", "", {}},
      // A name holding a line break gives no path; the other name still does.
      {"Cu\nbe", "/sdcard/Vase.3mf", {"/cache/Vase.3mf", "/Vase.3mf"}},
      {"Cu\rDELE /x", "", {}},
      // Unicode names pass through as bytes.
      {"Küp·2",
       "",
       {"/cache/Küp·2.3mf", "/Küp·2.3mf", "/cache/Küp·2.gcode.3mf", "/Küp·2.gcode.3mf"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(candidatePaths(c.subtask, c.gcodeFile), c.want) << c.subtask << " | " << c.gcodeFile;
  }
}

TEST(JobPaths, GcodeCandidates) {
  const struct {
    const char* gcodeFile;
    Paths want;
  } cases[] = {
      {"/sdcard/test.gcode", {"/sdcard/test.gcode", "/cache/test.gcode", "/test.gcode"}},
      {"  /sdcard/test.GCODE ", {"/sdcard/test.GCODE", "/cache/test.GCODE", "/test.GCODE"}},
      {"test.gcode", {"/cache/test.gcode", "/test.gcode"}},
      {"/cache/test.gcode", {"/cache/test.gcode", "/test.gcode"}},
      {"/test.gcode", {"/test.gcode", "/cache/test.gcode"}},
      {"Metadata/plate_1.gcode", {}},
      {"/data/Metadata/plate_1.gcode",
       {"/data/Metadata/plate_1.gcode", "/cache/plate_1.gcode", "/plate_1.gcode"}},
      {"Cube.3mf", {}},
      {"", {}},
      {"/a\nb/test.gcode", {"/cache/test.gcode", "/test.gcode"}},
  };
  for (const auto& c : cases) EXPECT_EQ(gcodeCandidates(c.gcodeFile), c.want) << c.gcodeFile;
}

TEST(JobPaths, TruncatedPrefix) {
  EXPECT_EQ(truncatedPrefix("A_very_long_job_name_2..."), "A_very_long_job_name_2");
  EXPECT_EQ(truncatedPrefix("abc..."), "abc");
  EXPECT_EQ(truncatedPrefix("ab..."), std::nullopt);  // fewer than three characters
  EXPECT_EQ(truncatedPrefix("..."), std::nullopt);
  EXPECT_EQ(truncatedPrefix("abcd...x...y"), "abcd");
  EXPECT_EQ(truncatedPrefix("Cube"), std::nullopt);
}

TEST(JobPaths, PickListed) {
  const struct {
    const char* listing;
    const char* prefix;
    std::optional<std::string> want;
  } cases[] = {
      {"Long_name_a.3mf\nLong_name_abc.gcode.3mf\nLong_name_x.gcode\n", "Long_name_",
       "Long_name_abc.gcode.3mf"},
      {"/cache/Long_A.3MF\r\n/cache/Long_B.3mf\r\n", "Long_", "Long_A.3MF"},  // equal: first wins
      {"long_name.3mf\n", "Long_", std::nullopt},  // the prefix is case-sensitive
      {"Long_x.gcode\nother.3mf", "Long_", std::nullopt},
      {"Long_\rDELE x.3mf\nLong_1.3mf", "Long_", "Long_1.3mf"},  // a name with a CR is passed over
      {"", "Long_", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pickListed(c.listing, c.prefix), c.want) << c.listing;
}

}  // namespace
}  // namespace pelvu
