// Grams by layer, and the slicer's own statements winning over the
// extrusion sum. Every fixture's expected figures are worked out by hand
// from its lines (the comments say how), not by the reader.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "jobfile/gcode_stats.h"
#include "jobfile/slice_info.h"
#include "zip_builder.h"

namespace pelvu {
namespace {

struct Want {
  std::int64_t index;
  double grams;
  double meters;
  std::vector<double> byLayer;  // empty: no table expected
};

struct Case {
  const char* name;
  std::string gcode;
  double total;
  std::vector<Want> filaments;
};

// 1000 mm of 1.75 mm filament at density d.
double g1000(double d) { return mmToGrams(1000, d, 1.75); }

std::vector<Case> cases() {
  return {
      {"single, relative, PrusaSlicer marks, stated in the footer",
       // purge 100 (before any layer), layer 1: 300, layer 2: 600 (a 1 mm
       // retraction and its return inside). The slicer states 3 g / 900 mm:
       // the curve leaves the purge out: 300/900 × 3 = 1.
       "M83\nG1 X0 E100\n;LAYER_CHANGE\nG1 X1 E300\n;LAYER_CHANGE\nG1 X2 E200\nG1 E-1\n"
       "G1 E1\nG1 X3 E400\n; filament used [mm] = 900.0\n; filament used [g] = 3.00\n"
       "; total filament used [g] = 3.00\n",
       3.0,
       {{1, 3.0, 0.9, {0, 1.0, 3.0}}}},
      {"two colours with a tower, Bambu Studio marks written three times per layer",
       // filaments 1 and 3 (T0, T2); purge 50 mm on T0. Layer 1: T0 200,
       // T2 100 (tower). Layer 2: T0 200, T2 300. Stated 10 g and 5 g.
       // T0: 200/400 -> 5, 10; T2: 100/400 -> 1.25, 5.
       "; total filament length [mm] : 4000.00,2000.00\n; total filament weight [g] : 10.00,5.00\n"
       "; filament: 1,3\n; filament_colour = #FF0000;#00FF00;#0000FF\n"
       "; filament_type = PLA;PLA;PETG\nM83\nT0\nG1 X0 E50\n"
       "; CHANGE_LAYER\n; layer num/total_layer_count: 1/2\nM73 L1\n"
       "G1 X1 E200\nT2\nG1 X2 E100 ; tower\n"
       "; CHANGE_LAYER\n; layer num/total_layer_count: 2/2\nM73 L2\n"
       "T0\nG1 X3 E200\nT2\nG1 X4 E300\n",
       15.0,
       {{1, 10.0, 4.0, {0, 5.0, 10.0}}, {3, 5.0, 2.0, {0, 1.25, 5.0}}}},
      {"tool changes, absolute extrusion, no weight line: the file's densities",
       // M82 with G92 E0 after each change. T0 (density 1.0): 100 before
       // the layers, 400 in layer 1, 500 in layer 2 = 1000 mm. T1 (2.0):
       // 500 in layer 2. No statement: the purge counts, grams by density
       // (2.41 g each, rounded; the curves are shares of those).
       "; filament_density: 1.0,2.0\n; filament_diameter = 1.75,1.75\nM82\nG92 E0\nG1 X0 E100\n"
       ";LAYER_CHANGE\nG1 X1 E500\n;LAYER_CHANGE\nG1 X2 E1000\nT1\nG92 E0\nG1 X3 E250\n"
       "G1 X4 E500\n",
       g1000(1.0) + g1000(2.0) / 2,
       {{1, 2.41, 1.0, {0.241, 1.205, 2.41}}, {2, 2.41, 0.5, {0, 0, 2.41}}}},
      {"no weight line, one tool, no layer marks: density 1.24, no table",
       "M83\nG1 X0 E1000\n",
       g1000(1.24),
       {{1, 2.98, 1.0, {}}}},
      {"numbered marks that jump: the skipped layers hold the same figures",
       // M73 L1, then L4: layers 1 to 3 end where layer 1 ended.
       "; total filament weight [g] : 4\nM83\nM73 L1\nG1 X0 E100\nM73 L4\nG1 X1 E300\n",
       4.0,
       {{1, 4.0, 0.4, {0, 1.0, 1.0, 1.0, 4.0}}}},
  };
}

TEST(LayerGrams, FixturesAgainstTheirHandSums) {
  for (const Case& c : cases()) {
    GcodeParser parser(true);
    parser.push(c.gcode);
    parser.finish();
    const auto info = toSliceInfo(parser.stats());
    ASSERT_TRUE(info) << c.name;
    EXPECT_NEAR(info->totalGrams, c.total, 0.005) << c.name;
    ASSERT_EQ(info->filaments.size(), c.filaments.size()) << c.name;
    for (std::size_t i = 0; i < c.filaments.size(); ++i) {
      const Want& w = c.filaments[i];
      const SliceFilament& f = info->filaments[i];
      EXPECT_EQ(f.index, w.index) << c.name;
      EXPECT_NEAR(f.grams, w.grams, 0.005) << c.name << " filament " << w.index;
      EXPECT_NEAR(f.meters, w.meters, 1e-9) << c.name << " filament " << w.index;
      if (w.byLayer.empty()) {
        EXPECT_FALSE(info->layers) << c.name;
        continue;
      }
      ASSERT_TRUE(info->layers) << c.name;
      ASSERT_EQ(info->layers->grams.at(i).size(), w.byLayer.size()) << c.name;
      for (std::size_t k = 0; k < w.byLayer.size(); ++k) {
        EXPECT_NEAR(info->layers->grams[i][k], w.byLayer[k], 0.002)
            << c.name << " filament " << w.index << " layer " << k;
      }
    }
    // Without layer tracking the totals are the same and there is no table.
    const auto plain = toSliceInfo(parseGcode(c.gcode));
    ASSERT_TRUE(plain) << c.name;
    EXPECT_EQ(plain->totalGrams, info->totalGrams) << c.name;
    EXPECT_FALSE(plain->layers) << c.name;
  }
}

TEST(LayerGrams, ATableOverTheCapIsDroppedAndTheTotalsStay) {
  // A layer number far beyond the cap: no table, the totals as without one.
  GcodeParser parser(true);
  parser.push(
      "; total filament weight [g] : 2\nM83\nM73 L1\nG1 X0 E100\nM73 L900000000\nG1 E100\n");
  parser.finish();
  EXPECT_EQ(parser.stats().layers.status, LayerExtrusion::Status::OverCap);
  EXPECT_TRUE(parser.stats().layers.cells.empty());
  const auto info = toSliceInfo(parser.stats());
  ASSERT_TRUE(info);
  EXPECT_DOUBLE_EQ(info->totalGrams, 2.0);
  EXPECT_FALSE(info->layers);
}

TEST(LayerGrams, UsedGramsAtThePrintersLayer) {
  GcodeParser parser(true);
  parser.push("; total filament weight [g] : 10\nM83\n");
  for (int l = 1; l <= 10; ++l) parser.push("M73 L" + std::to_string(l) + "\nG1 X1 E10\n");
  parser.finish();
  const auto info = toSliceInfo(parser.stats());
  ASSERT_TRUE(info && info->layers);
  const struct {
    std::int64_t layer, total;
    std::optional<double> want;
  } rows[] = {
      {0, 10, 0.0},
      {3, 10, 3.0},
      {10, 10, 10.0},
      {12, 10, 10.0},  // past the end: all of it
      {3, 0, 3.0},     // no total reported
      {10, 12, 10.0},  // a total beside the file's marks does not shift them
      {-1, 10, std::nullopt},
  };
  for (const auto& r : rows) {
    const auto got = usedGramsAtLayer(*info, 0, r.layer, r.total);
    ASSERT_EQ(got.has_value(), r.want.has_value()) << r.layer << "/" << r.total;
    if (got) {
      EXPECT_NEAR(*got, *r.want, 1e-9) << r.layer << "/" << r.total;
    }
  }
  EXPECT_FALSE(usedGramsAtLayer(*info, 1, 3, 10));  // no such filament
}

TEST(LayerGrams, ThreeMfReadsThePlatesGcodeAndScalesToItsMetadata) {
  // Plate 2's metadata says 6 g of filament 1 and 2 g of filament 2; its
  // G-code extrudes 100 mm purge, then per layer T0 100 / T1 0, T0 200 /
  // T1 100. Curves: filament 1 2 g, 6 g; filament 2 0, 2 g.
  const std::string slice = R"(<?xml version="1.0"?><config>
    <plate><metadata key="index" value="1"/><metadata key="weight" value="1"/>
      <filament id="1" type="PLA" color="#111111" used_m="1" used_g="1"/></plate>
    <plate><metadata key="index" value="2"/><metadata key="weight" value="8"/>
      <filament id="1" type="PLA" color="#FF0000" used_m="1" used_g="6"/>
      <filament id="2" type="PLA" color="#00FF00" used_m="1" used_g="2"/></plate></config>)";
  const std::string plate2 =
      "M83\nG1 E100\n; CHANGE_LAYER\nM73 L1\nG1 X1 E100\n; CHANGE_LAYER\nM73 L2\nG1 X1 E200\n"
      "T1\nG1 X2 E100\n";
  const std::string zip = test::makeZip({{"Metadata/slice_info.config", slice},
                                         {"Metadata/plate_1.gcode", "M83\nM73 L1\nG1 X1 E5\n"},
                                         {"Metadata/plate_2.gcode", plate2}});
  const auto info = ParseSliceInfo(zip, 2, true);
  ASSERT_TRUE(info && info->layers);
  EXPECT_EQ(info->layers->layers, 2);
  const std::vector<std::vector<double>> want = {{0, 2, 6}, {0, 0, 2}};
  for (std::size_t i = 0; i < want.size(); ++i) {
    for (std::size_t k = 0; k < want[i].size(); ++k) {
      EXPECT_NEAR(info->layers->grams.at(i).at(k), want[i][k], 1e-9) << i << " " << k;
    }
  }
  EXPECT_FALSE(ParseSliceInfo(zip, 2)->layers);  // read without layers: metadata only
  // An archive without the plate's G-code: the totals alone.
  const auto bare = ParseSliceInfo(test::makeZip({{"Metadata/slice_info.config", slice}}), 2, true);
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->layers);
  EXPECT_DOUBLE_EQ(bare->totalGrams, 8);
}

}  // namespace
}  // namespace pelvu
