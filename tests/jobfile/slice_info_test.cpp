/*
 * Checks how a slicer's plate summary is read out of a job archive, and how plate numbers and tray
 * ids are derived from file names and raw mapping values. The parser tests build a zip in memory
 * with makeZip or makeLyingZip and hand its bytes to ParseSliceInfo; several then reduce the
 * result through summary, so that a table row can state either a total with filament ids or
 * nullopt for a refusal. The plate and tray functions take plain values and need no archive. The
 * tests share constants but no mutable state, so their order does not matter.
 */
#include "jobfile/slice_info.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zip_builder.h"

namespace pelvu {
namespace {

using test::makeLyingZip;
using test::makeZip;

// The parser matches an entry by this suffix, case included. Most archives here use it as the
// whole name; FindsTheEntryByItsExactSuffix covers prefixes and near misses.
constexpr const char* kSliceName = "Metadata/slice_info.config";

// Two plates (index 1 and 2), as the slicer writes them.
const std::string kTwoPlates = R"(<?xml version="1.0" encoding="UTF-8"?>
<config>
  <header><header_item key="X-BBL-Client-Type" value="slicer"/></header>
  <plate>
    <metadata key="index" value="1"/>
    <metadata key="weight" value="26.91"/>
    <filament id="1" type="PLA" color="#F500C7" used_m="2.27" used_g="6.78"/>
    <filament id="3" type="PETG" color="#FFFFFF" used_m="6.5" used_g="20.13"/>
  </plate>
  <plate>
    <metadata key="index" value="2"/>
    <metadata key="weight" value="4.2"/>
    <filament id="2" type="PLA Silk" color="#161616" used_m="1.4" used_g="4.2"/>
  </plate>
</config>)";

struct Got {
  double total;
  std::vector<std::int64_t> ids;
};

// Passes a refusal through as nullopt, so a row's outcome is compared with has_value before any
// figure is read. The ids keep the parser's order, and the vector comparison depends on it: {1, 3}
// would not equal {3, 1}.
std::optional<Got> summary(const std::optional<SliceInfo>& info) {
  if (!info) return std::nullopt;
  Got g{info->totalGrams, {}};
  for (const auto& f : info->filaments) g.ids.push_back(f.index);
  return g;
}

// The number is the run of digits after the first "plate_", matched with its case and wherever it
// stands, even in a folder name. No extension is needed and leading zeros are dropped, so
// "plate_007" gives 7. Without digits, or with a number too large for an integer, the answer is
// -1.
TEST(PlateIndex, ReadsTheFirstPlateNumber) {
  const struct {
    const char* in;
    int want;
  } cases[] = {
      {"/data/Metadata/plate_2.gcode", 2},
      {"Metadata/plate_12.gcode", 12},
      {"plate_3/plate_4.gcode", 3},
      {"Metadata/plate_.gcode", -1},
      {"Metadata/Plate_2.gcode", -1},
      {"cube.gcode", -1},
      {"", -1},
      {"plate_007", 7},
      {"plate_99999999999999999999", -1},  // beyond an integer
  };
  for (const auto& c : cases) EXPECT_EQ(PlateIndex(c.in), c.want) << c.in;
}

// Values 0 to 253 are already slot ids. From 256 up a value is unit × 256 + tray and becomes unit
// × 4 + tray: 257 gives 1 × 4 + 1 = 5, and 65023 = 253 × 256 + 255 gives 1012 + 255 = 1267. Units
// 254 and 255 are external holders, both written ext254 here, while -1 and 65535 give an empty id.
TEST(TrayIDFromMapping, MapsEveryRange) {
  const struct {
    std::int64_t v;
    const char* want;
  } cases[] = {
      {-1, ""},
      {0, "0"},
      {15, "15"},
      {253, "253"},
      {254, "ext254"},
      {255, "ext254"},
      {256, "4"},
      {257, "5"},
      {65023, "1267"},
      {65024, "ext254"},
      {65280, "ext254"},
      {65534, "ext254"},
      {65535, ""},
      {65536, "1024"},
      {65537 + 2, "1027"},
      // AMS HT units 128 to 135: one slot id, the unit id, in both forms.
      {128, "128"},
      {135, "135"},
      {32768, "128"},
      {33024, "129"},
      {34560, "135"},
      {32769, "513"},  // an HT unit has no second tray: the plain rule
      {34816, "544"},  // unit 136 is no HT unit
  };
  for (const auto& c : cases) EXPECT_EQ(TrayIDFromMapping(c.v), c.want) << c.v;
}

// With the second argument true, 255 and the values of unit 255 (65280 to 65534) name the second
// holder, ext255, instead of falling together with ext254. 65535 still means no tray, and ordinary
// slots and HT units are unaffected.
TEST(TrayIDFromMapping, TheRightHolderOfATwoHolderPrinter) {
  const struct {
    std::int64_t v;
    const char* want;
  } cases[] = {
      {254, "ext254"},   {255, "ext255"}, {65024, "ext254"}, {65279, "ext254"}, {65280, "ext255"},
      {65534, "ext255"}, {65535, ""},     {5, "5"},          {32768, "128"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrayIDFromMapping(c.v, true), c.want) << c.v;
}

// The plain rule is unit × 4 + tray, so unit 127 gives 508. Units 128 to 135 with tray 0 keep
// their own number; any other tray falls back to the plain rule, as 128/1 does with 512 + 1 = 513.
TEST(SlotID, FourTrayUnitsByTrayAndHtUnitsByTheirId) {
  const struct {
    std::int64_t unit, tray;
    const char* want;
  } cases[] = {
      {0, 0, "0"},     {0, 3, "3"},     {3, 3, "15"},    {16, 0, "64"},   {127, 0, "508"},
      {128, 0, "128"}, {131, 0, "131"}, {135, 0, "135"}, {128, 1, "513"}, {136, 0, "544"},
  };
  for (const auto& c : cases) EXPECT_EQ(SlotID(c.unit, c.tray), c.want) << c.unit << "/" << c.tray;
}

TEST(ParseSliceInfo, ChoosesThePlate) {
  const std::string two = makeZip({{kSliceName, kTwoPlates}});
  const std::string oneNoIndex = makeZip({{kSliceName, R"(<config><plate>
      <filament id="4" type="PLA" color="#000000" used_m="1" used_g="3"/></plate></config>)"}});
  const std::string oneIndexed = makeZip({{kSliceName, R"(<config><plate>
      <metadata key="index" value="1"/>
      <filament id="4" type="PLA" color="#000000" used_m="1" used_g="3"/></plate></config>)"}});
  // Both plates claim index 2 and differ in their filament id, so the id in the result tells which
  // one was taken.
  const std::string sameIndexTwice = makeZip({{kSliceName, R"(<config>
      <plate><metadata key="index" value="2"/><filament id="1" used_g="1"/></plate>
      <plate><metadata key="index" value="2"/><filament id="9" used_g="1"/></plate></config>)"}});
  // The archive member is a reference, which works because the strings above are named locals that
  // outlive the table. A temporary from makeZip put straight into a row would be a different
  // matter, so keep new archives as locals too.
  const struct {
    const char* name;
    const std::string& archive;
    int plate;
    std::optional<Got> want;
  } cases[] = {
      {"first of two", two, 1, Got{26.91, {1, 3}}},
      {"second of two", two, 2, Got{4.2, {2}}},
      {"missing plate", two, 3, std::nullopt},
      {"unknown plate -1", two, -1, Got{26.91, {1, 3}}},
      {"unknown plate 0", two, 0, Got{26.91, {1, 3}}},
      {"single plate without index", oneNoIndex, 3, Got{3, {4}}},
      {"single indexed plate, other number", oneIndexed, 3, std::nullopt},
      {"single indexed plate, -1", oneIndexed, -1, Got{3, {4}}},
      {"last candidate wins", sameIndexTwice, 2, Got{1, {9}}},
  };
  for (const auto& c : cases) {
    const auto got = summary(ParseSliceInfo(c.archive, c.plate));
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    // An expected refusal ends its row here, since the lines below dereference both optionals.
    if (!got) continue;
    EXPECT_DOUBLE_EQ(got->total, c.want->total) << c.name;
    EXPECT_EQ(got->ids, c.want->ids) << c.name;
  }
}

// The second filament is the one examined because its id, 3, differs from its position: an index
// counted from the order of the elements would give 2 and fail.
TEST(ParseSliceInfo, ReadsFilamentsAsWritten) {
  const auto info = ParseSliceInfo(makeZip({{kSliceName, kTwoPlates}}), 1);
  ASSERT_TRUE(info);
  ASSERT_EQ(info->filaments.size(), 2u);
  const SliceFilament& f = info->filaments[1];
  EXPECT_EQ(f.index, 3);
  EXPECT_EQ(f.material, "PETG");
  EXPECT_EQ(f.colorHex, "#FFFFFF");
  EXPECT_DOUBLE_EQ(f.grams, 20.13);
  EXPECT_DOUBLE_EQ(f.meters, 6.5);
}

// An archive held in pieces reads like the whole, wherever it is cut (inside
// the local headers, the compressed entry and the central directory alike).
TEST(ParseSliceInfo, ArchiveInPieces) {
  // The large first entry moves the wanted one away from the start of the archive, so its offset
  // has to be followed across pieces.
  const std::string archive =
      makeZip({{"3D/3dmodel.model", std::string(5000, 'm')}, {kSliceName, kTwoPlates}});
  const auto whole = ParseSliceInfo(archive, 2);
  ASSERT_TRUE(whole);
  // One-byte pieces put a cut between any two neighbouring bytes, seven-byte ones split fields at
  // shifting offsets, and the last size gives the archive as a single piece.
  for (const std::size_t size :
       {std::size_t{1}, std::size_t{7}, std::size_t{1000}, archive.size()}) {
    SCOPED_TRACE(size);
    std::vector<std::string_view> pieces;
    // The pieces are views into archive, not copies. substr shortens the last one when the size
    // does not divide the length.
    for (std::size_t at = 0; at < archive.size(); at += size) {
      pieces.push_back(std::string_view(archive).substr(at, size));
    }
    pieces.insert(pieces.begin(), std::string_view());  // an empty piece counts for nothing
    const auto got = ParseSliceInfoPieces(pieces, 2);
    ASSERT_TRUE(got);
    EXPECT_DOUBLE_EQ(got->totalGrams, whole->totalGrams);
    ASSERT_EQ(got->filaments.size(), 1u);
    EXPECT_EQ(got->filaments[0].colorHex, "#161616");
    // Cut short, it is unusable (its directory is at its end).
    pieces.pop_back();
    // For one-byte pieces a single byte is gone; for the last size just the empty piece remains.
    EXPECT_FALSE(ParseSliceInfoPieces(pieces, 2));
  }
  EXPECT_FALSE(ParseSliceInfoPieces({}, 2));
}

// A readable weight on the plate takes precedence over the filament sum, as 7.5 does over 1 g.
// Otherwise the grams are added up, 3.5 + 1.25 = 4.75. Filaments without a positive, finite figure
// are left out of both the sum and the list, and a plate with none left, or a sum that overflows,
// gives no result.
TEST(ParseSliceInfo, WeightsAndFilamentValues) {
  const struct {
    const char* name;
    const char* plate;  // inside <config><plate>…</plate></config>
    std::optional<Got> want;
  } cases[] = {
      {"no weight: sum of grams",
       R"(<filament id="1" used_g="3.5"/><filament id="2" used_g="1.25"/>)", Got{4.75, {1, 2}}},
      {"last weight wins",
       R"(<metadata key="weight" value="9"/><metadata key="weight" value="7.5"/>
          <filament id="1" used_g="1"/>)",
       Got{7.5, {1}}},
      {"weight not a number: sum",
       R"(<metadata key="weight" value="heavy"/><filament id="1" used_g="2"/>)", Got{2, {1}}},
      {"zero and empty grams only", R"(<filament id="1" used_g="0"/><filament id="2" used_g=""/>)",
       std::nullopt},
      {"negative, NaN, infinite and text grams are passed over",
       R"(<filament id="1" used_g="-3"/><filament id="2" used_g="nan"/>
          <filament id="3" used_g="1e999"/><filament id="4" used_g="2g"/>
          <filament id="5" used_g="+0.5"/>)",
       Got{0.5, {5}}},
      {"id not a number reads as 0", R"(<filament id="one" used_g="1"/>)", Got{1, {0}}},
      {"sum beyond a double",
       R"(<filament id="1" used_g="1e308"/><filament id="2" used_g="1e308"/>)", std::nullopt},
      {"filaments outside the plate's children are ignored",
       R"(<objects><filament id="1" used_g="5"/></objects>)", std::nullopt},
  };
  for (const auto& c : cases) {
    // The plate carries no index and -1 is requested, so the choice of plate cannot be what
    // refuses a row.
    const std::string xml = std::string("<config><plate>") + c.plate + "</plate></config>";
    const auto got = summary(ParseSliceInfo(makeZip({{kSliceName, xml}}), -1));
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_DOUBLE_EQ(got->total, c.want->total) << c.name;
    EXPECT_EQ(got->ids, c.want->ids) << c.name;
  }
}

// When two names end in the suffix, directory order decides, even if the later one is the plain
// path. The ids 1 and 2 tell the two documents apart.
TEST(ParseSliceInfo, FindsTheEntryByItsExactSuffix) {
  const std::string one = R"(<config><plate><filament id="1" used_g="1"/></plate></config>)";
  const std::string two = R"(<config><plate><filament id="2" used_g="2"/></plate></config>)";
  const struct {
    const char* name;
    test::ZipEntries entries;
    std::optional<std::int64_t> wantId;
  } cases[] = {
      {"any prefix", {{"a/b/Metadata/slice_info.config", one}}, 1},
      {"lower-case m", {{"metadata/slice_info.config", one}}, std::nullopt},
      {"other suffix", {{"Metadata/slice_info.config.bak", one}}, std::nullopt},
      {"first in directory order", {{"x/Metadata/slice_info.config", two}, {kSliceName, one}}, 2},
      {"no entry", {{"3D/3dmodel.model", "<model/>"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto info = ParseSliceInfo(makeZip(c.entries), -1);
    ASSERT_EQ(info.has_value(), c.wantId.has_value()) << c.name;
    if (info) {
      EXPECT_EQ(info->filaments.at(0).index, *c.wantId) << c.name;
    }
  }
}

TEST(ParseSliceInfo, RootMayHaveAnyName) {
  const auto info = ParseSliceInfo(
      makeZip(
          {{kSliceName, R"(<anything><plate><filament id="1" used_g="1"/></plate></anything>)"}}),
      -1);
  EXPECT_TRUE(info);
}

TEST(ParseSliceInfo, DamagedInputGivesNothing) {
  const std::string good = makeZip({{kSliceName, kTwoPlates}});
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"not a zip", "hello, this is not an archive"},
      {"truncated archive", good.substr(0, good.size() / 2)},
      {"archive without its last byte", good.substr(0, good.size() - 1)},
      {"corrupt compressed data",
       [&] {
         std::string b = good;
         // Inverting starts at byte 60, just past the 30-byte local header and the 26-character
         // name, so the compressed data is hit while the headers around it stay readable.
         for (std::size_t i = 60; i < 120 && i < b.size(); ++i) b[i] = static_cast<char>(~b[i]);
         return b;
       }()},
      {"entry not XML", makeZip({{kSliceName, "\x89PNG\r\n\x1a\n binary"}})},
      {"unclosed XML", makeZip({{kSliceName, "<config><plate><filament id='1' used_g='1'/>"}})},
      {"no plate", makeZip({{kSliceName, "<config><header/></config>"}})},
      {"empty entry", makeZip({{kSliceName, ""}})},
      {"UTF-16 text", makeZip({{kSliceName, std::string("\xFF\xFE<\0c\0/\0>\0", 10)}})},
  };
  // Plate 1 exists in the undamaged archive, so the rows cut or altered from it fail through the
  // damage and not through a missing plate.
  for (const auto& c : cases) EXPECT_FALSE(ParseSliceInfo(c.bytes, 1)) << c.name;
}

// The XML of one plate with one filament, padded with blanks before its end.
struct PaddedXml {
  explicit PaddedXml(std::uint64_t pad) : padLeft(pad) {}
  // Follows the contract of makeLyingZip: fill piece and return whether more follows. The piece
  // that comes with false is still compressed, so the closing tag is not lost.
  bool operator()(std::string& piece) {
    if (stage == 0) {
      piece = R"(<config><plate><filament id="1" used_g="2.5"/></plate>)";
      stage = 1;
      return true;
    }
    if (padLeft > 0) {
      // Blanks come in pieces of at most 1 MiB, so a document of 51 MiB is never held in memory
      // whole.
      const std::uint64_t n = std::min<std::uint64_t>(padLeft, 1 << 20);
      piece.assign(static_cast<std::size_t>(n), ' ');
      padLeft -= n;
      return true;
    }
    piece = "</config>";
    return false;
  }
  std::uint64_t padLeft;
  int stage = 0;
};

TEST(ParseSliceInfo, HeaderClaimingMoreThan50MiBIsRefused) {
  // The document itself is tiny; one byte over the limit in the declared size is enough for a
  // refusal, before the content matters.
  const std::string archive = makeLyingZip(kSliceName, kMaxSliceConfigBytes + 1, PaddedXml(0));
  EXPECT_FALSE(ParseSliceInfo(archive, -1));
  // The same archive with an honest header is read.
  const std::string honest = makeLyingZip(kSliceName, 64, PaddedXml(0));
  EXPECT_TRUE(ParseSliceInfo(honest, -1));
}

TEST(ParseSliceInfo, ZipBombIsReadNoFurtherThan50MiB) {
  // Claims 64 bytes, inflates to 51 MiB: the document's end lies beyond what
  // is read, so the XML is cut short and unusable. (Read whole, it would be
  // a valid document: the library does not stop at the claimed size.)
  const std::string bomb = makeLyingZip(kSliceName, 64, PaddedXml(std::uint64_t{51} << 20));
  // Under 1 MiB on disk shows that the archive's own size gives no warning of what it inflates to.
  ASSERT_LT(bomb.size(), std::size_t{1} << 20);
  // The filament stands at the very start, within the part that is read, yet a document without
  // its closing tag must not yield a partial result.
  EXPECT_FALSE(ParseSliceInfo(bomb, -1));
}

}  // namespace
}  // namespace pelvu
