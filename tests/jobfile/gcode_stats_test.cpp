/*
 * Checks the G-code reader in three stages: text to millimetres of filament per tool, single words
 * to numbers, and those totals to the grams and metres of a job. One table of G-code snippets
 * feeds both the whole-text and the piecewise test, so a new case in it covers both ways of
 * reading. The conversion tests skip parsing and fill the totals by hand, which lets them use
 * values such as NaN directly. The last test runs one text through several byte sources, including
 * one that fails after its data.
 */
#include "jobfile/gcode_stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

#include "support/test_support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace pelvu {
namespace {

// The non-zero totals per tool.
std::map<int, double> totals(const GcodeStats& st) {
  // A tool whose moves cancel out to exactly 0 is left out, just like one never used, so an
  // expected map must not list it.
  std::map<int, double> out;
  for (int t = 0; t < kMaxTools; ++t) {
    if (st.ePerTool[static_cast<std::size_t>(t)] != 0)
      out[t] = st.ePerTool[static_cast<std::size_t>(t)];
  }
  return out;
}

// Equal sizes plus every wanted tool being found means that no extra tool slipped in. A failed
// ASSERT leaves only this helper, so the calling loop goes on and later cases still report; 'what'
// tells which case failed.
void expectTotals(const std::map<int, double>& got, const std::map<int, double>& want,
                  const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (const auto& [tool, mm] : want) {
    ASSERT_TRUE(got.count(tool)) << what << " tool " << tool;
    EXPECT_NEAR(got.at(tool), mm, 1e-9) << what << " tool " << tool;
  }
}

// The keys of 'want' are tool numbers as written after T, with 0 in use until the first T line. In
// absolute mode a move counts its difference from the last position: "absolute with resets" gives
// 5 + 7, and after G92 E0 another 3, so 15.
const struct ExtrusionCase {
  const char* name;
  // A std::string and not a char pointer, because the NUL case has to carry its length. Its 28
  // bytes stop just before the final line feed; only "G1 E1" and the E3 after the odd X word
  // count, which makes 4.
  std::string gcode;
  std::map<int, double> want;
} kExtrusion[] = {
    {"relative with tool change", "M83\nT1\nG1 X10 E2.5\nG1 E-0.8\nG1 E0.8\n", {{1, 2.5}}},
    {"absolute with resets", "M82\nG92 E0\nG1 X1 E5\nG1 X2 E12\nG92 E0\nG1 E3\n", {{0, 15}}},
    {"relative is the default", "G1 X1 E1.5\nG0 E1\nG2 X1 I1 E1\nG3 X1 J1 E1\n", {{0, 4.5}}},
    {"comment after the move", "G1 X10 E2.5 ; comment E99\n", {{0, 2.5}}},
    {"no space after the command", "G1X10E2.5\n", {}},
    {"tab after the command", "G1\tE2\n", {}},
    {"other commands ignored", "G28 E5\nG10 E5\nM83 E5\nG4 E5\n", {}},
    {"leading blanks are trimmed", "   G1 E2   \n\tT2\nG1 E1\n", {{0, 2}, {2, 1}}},
    {"blank before ';' is no comment line", " ; filament_type = PLA\nG1 E1\n", {{0, 1}}},
    {"tools out of range keep the tool", "T3\nT1000\nG1 E1\nT64\nG1 E1\nT-1\nG1 E1\n", {{3, 3}}},
    {"huge tool numbers",
     "T2\nT99999999999999999999999999\nT18446744073709551617\nG1 E1\n",
     {{2, 1}}},
    {"tool text not a number", "T2\nT1 X\nTx\nT\nG1 E1\n", {{2, 1}}},
    {"tool with leading zeros", "T02\nG1 E1\n", {{2, 1}}},
    {"M82 and M83 only exactly", "M82 ; absolute\nG1 E5\nM83X\nG1 E7\n", {{0, 7}}},
    {"retractions count (net length)", "G1 E-2\nG1 E1\n", {{0, -1}}},
    {"the first E word decides", "G1 E E2\nG1 X1 Ex E4\nG1 e5\n", {{0, 2}}},
    {"E with a plus sign", "G1 E+2\n", {{0, 2}}},
    {"leading-dot decimals", "G1 X1 E.5\nG1 E-.25\n", {{0, 0.25}}},
    {"exponent forms", "G1 E1e1\nG1 E2.5E-1\n", {{0, 10.25}}},
    {"non-finite and overflowing values do not count",
     "G1 E1e309\nG1 E-1e309\nG1 Enan\nG1 Einf\nG1 E-inf\nG1 Einfinity\nG1 E1\n",
     {{0, 1}}},
    {"underflow counts as zero", "M82\nG1 E10\nG1 E1e-400\nG1 E2\n", {{0, 2}}},
    {"absolute: non-finite E keeps the position", "M82\nG1 E4\nG1 E1e400\nG1 E5\n", {{0, 5}}},
    {"G92 without E keeps the position", "M82\nG1 E4\nG92 X0\nG1 E5\n", {{0, 5}}},
    {"CRLF lines", "M83\r\nT1\r\nG1 E2\r\n", {{1, 2}}},
    {"CR-only lines are one line", "M83\rT1\rG1 E2\r", {}},
    {"NUL bytes", std::string("G1 E2\0\nG1 E1\n\0G1 E5\nG1 X\0 E3\n", 28), {{0, 4}}},
    {"last line without line feed", "G1 E1\nG1 E2", {{0, 3}}},
    {"Unicode blanks separate words",
     "G1 X1\xC2\xA0"
     "E2\nG1 X1\xE3\x80\x80"
     "E3\n",
     {{0, 5}}},
    {"invalid UTF-8 is part of a word",
     "G1 X1\xC2"
     "E2\nG1 \xE2\x80"
     "E3\n",
     {}},
    {"Unicode blank trimmed at the ends", "\xE2\x80\x83G1 E2\xC2\x85\n", {{0, 2}}},
};

// The huge tool number 18446744073709551617 is 2^64 + 1: a reader that let it wrap round would
// switch to tool 1, while the table wants the extrusion to stay on tool 2.
TEST(ParseGcode, SumsExtrusionPerTool) {
  for (const auto& c : kExtrusion) {
    expectTotals(totals(parseGcode(std::string_view(c.gcode))), c.want, c.name);
  }
}

// Small pieces cut through numbers, CRLF pairs and multi-byte blanks, so the parser has to carry
// an unfinished line from one push to the next.
TEST(ParseGcode, ResultDoesNotDependOnHowTheBytesArrive) {
  for (const auto& c : kExtrusion) {
    for (const std::size_t piece :
         {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}}) {
      // Each piece size needs a new parser, since mode, tool, position and totals carry over
      // between pushes.
      GcodeParser p;
      for (std::size_t i = 0; i < c.gcode.size(); i += piece) {
        p.push(std::string_view(c.gcode).substr(i, piece));
      }
      // Must come before stats(): a last line without a line feed is known to be complete only
      // here.
      p.finish();
      expectTotals(totals(p.stats()), c.want, std::string(c.name) + " in pieces");
    }
  }
}

TEST(ParseGcode, ReadsTheSlicerComments) {
  // The ends of the whole line are trimmed, so "ABS" loses its blank and CR, but blanks around
  // inner entries stay; toSliceInfo trims those later. The empty entry is kept as well, because an
  // entry's place in the list is its tool number.
  const std::string gcode =
      "; HEADER_BLOCK_START\n"
      "; total filament weight [g] : 8.84\n"
      "; filament_colour = #161616;#FFFFFF\n"
      "; filament_type = PLA;PETG\n"
      "; filament_type = PLA; PETG ;;ABS \r\n"  // a later line replaces the earlier one
      ";filament_colour = #000000\n";           // no blank after ';': not the colour line
  const GcodeStats st = parseGcode(gcode);
  EXPECT_DOUBLE_EQ(st.totalG, 8.84);
  EXPECT_EQ(st.colours, (std::vector<std::string>{"#161616", "#FFFFFF"}));
  EXPECT_EQ(st.types, (std::vector<std::string>{"PLA", " PETG ", "", "ABS"}));
}

// Each case follows a line that states 2 g, which shows whether it replaces or is ignored. An
// unreadable value replaces the 2 with 0, so a bad last statement does not leave an older weight
// in force.
TEST(ParseGcode, TotalWeightComment) {
  const struct {
    const char* line;
    double want;
  } cases[] = {
      {"; total filament weight [g] : 8.84", 8.84},
      {"; total filament weight [g] = 3.5", 3.5},
      {"; total filament weight [g] : a: 7", 7},  // after the last ':'
      // One value per filament: together they are the job's total.
      {"; total filament weight [g] : 8.84,1.31", 8.84 + 1.31},
      {"; total filament weight [g] : 8.84, 1.31,0.5", 8.84 + 1.31 + 0.5},
      {"; total filament weight [g] : 8.84,", 0},
      {"; total filament weight [g] : 8.84,x", 0},
      {"; total filament weight [g] 5", 0},  // neither ':' nor '=': ignored
      {"; total filament weight [g] : 1e400", 0},
      {"; total filament weight [g] : nan", 0},
  };
  for (const auto& c : cases) {
    const GcodeStats st =
        parseGcode("; total filament weight [g] : 2\n" + std::string(c.line) + "\n");
    // Without ':' or '=' the earlier 2 stays, whatever the table says for that row.
    const double want = std::string(c.line).find_first_of(":=") == std::string::npos ? 2 : c.want;
    EXPECT_DOUBLE_EQ(st.totalG, want) << c.line;
  }
}

TEST(ParseGcode, KeepsOnlyTheListEntriesAToolCanReach) {
  std::string many = "; filament_colour = ";
  for (int i = 0; i < 100000; ++i) many += "#00000" + std::to_string(i % 10) + ";";
  const GcodeStats st = parseGcode(many + "\n");
  ASSERT_EQ(st.colours.size(), static_cast<std::size_t>(kMaxTools));
  // Entry 13 was built from 13 % 10 = 3, so the first entries are the ones kept.
  EXPECT_EQ(st.colours[13], "#000003");
}

TEST(ParseGcode, LineLengthLimit) {
  const std::size_t max = GcodeParser::kMaxLine;
  // A line and its line feed that fill the limit exactly still pass.
  {
    // The ';', max - 2 letters and the line feed add up to max bytes. Both G1 lines count, 1 + 2 =
    // 3.
    const std::string g = "G1 E1\n;" + std::string(max - 2, 'x') + "\nG1 E2\n";
    expectTotals(totals(parseGcode(g)), {{0, 3}}, "longest line");
  }
  // One byte more ends the reading; what came before counts.
  {
    const std::string g = "G1 E1\n;" + std::string(max - 1, 'x') + "\nG1 E2\n";
    expectTotals(totals(parseGcode(g)), {{0, 1}}, "too long");
  }
  // An endless line stops the parser once the limit is reached, whatever follows.
  {
    GcodeParser p;
    // This line is complete, so nothing of it counts towards the length of the endless one that
    // follows.
    EXPECT_TRUE(p.push("G1 E1\n"));
    const std::string block(64 * 1024, 'x');
    int pushed = 0;
    while (p.push(block) && pushed < 1000) ++pushed;
    EXPECT_TRUE(p.stopped());
    // The push that fills the limit already returns false and is not counted, hence one less than
    // the blocks that fit. The bound of 1000 in the loop only keeps the test finite if the parser
    // never stops.
    EXPECT_EQ(static_cast<std::size_t>(pushed), max / block.size() - 1);
    EXPECT_FALSE(p.push("\nG1 E5\n"));
    p.finish();
    expectTotals(totals(p.stats()), {{0, 1}}, "endless line");
  }
}

// A word qualifies by its upper-case first letter, and the rest must be a plain decimal number in
// full. A lone letter is passed over, but a word with bad text after the letter ends the search
// without a value.
TEST(GcodeArg, FindsTheFirstQualifyingWord) {
  const struct {
    const char* line;
    char letter;
    std::optional<double> want;
  } cases[] = {
      {"G1 X10 E2.5", 'E', 2.5},
      {"G1 X10 E2.5", 'X', 10},
      {"E5 X1", 'E', std::nullopt},  // the command word itself is skipped
      {"G1 E X1", 'E', std::nullopt},
      {"G1 E E3", 'E', 3},
      {"G1 Ex E3", 'E', std::nullopt},  // the first E word decides, even when it fails
      {"G1 X1 e3", 'E', std::nullopt},
      {"G1  \t X1   E-.5  ", 'E', -0.5},
      {"G1 XE5", 'E', std::nullopt},
      {"G1 E2\xC2\xA0X1", 'E', 2},  // a number ends at a Unicode blank too
      {"G1 E2\xC2X1", 'E', std::nullopt},
      {"", 'E', std::nullopt},
      {"G1", 'E', std::nullopt},
      {"G1 E123456789012345678", 'E', 123456789012345678.0},
      {"G1 E0.1234567890123456789", 'E', 0.1234567890123456789},
      {"G1 E1_0", 'E', std::nullopt},
      {"G1 E0x10", 'E', std::nullopt},
      {"G1 E--1", 'E', std::nullopt},
      {"G1 E+-1", 'E', std::nullopt},
      {"G1 E1.2.3", 'E', std::nullopt},
      {"G1 E.", 'E', std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = gcodeArg(c.line, c.letter);
    // Stops here on a mismatch, as *c.want below may only be read when both sides hold a value.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.line;
    }
  }
}

TEST(GcodeArg, ShortDecimalsAreCorrectlyRounded) {
  // The fast path must give the same double as a full conversion.
  const char* numbers[] = {"0.1",      "0.3",          "2.675",  "1.005", "123.456789",
                           "-0.00001", "999999999.99", ".02355", "5.",    "0.000000000000001"};
  for (const char* n : numbers) {
    const auto got = gcodeArg(std::string("G1 E") + n, 'E');
    ASSERT_TRUE(got) << n;
    // Compared exactly and not with a tolerance: a last-bit difference between the two conversions
    // is just what this test looks for.
    EXPECT_EQ(*got, std::strtod(n, nullptr)) << n;
  }
}

// Takes millimetres by tool number, which must lie in 0 to kMaxTools - 1 because the index is not
// checked. A totalG of 0 stands for a file that states no weight.
GcodeStats withTotals(std::map<int, double> mm, double totalG = 0) {
  GcodeStats st;
  st.totalG = totalG;
  for (const auto& [t, v] : mm) st.ePerTool[static_cast<std::size_t>(t)] = v;
  return st;
}

// The stated weight is split by length: 30 × 1000 / 1010 = 29.703 and 30 × 10 / 1010 = 0.297, each
// rounded to two decimals. The index in the result is the tool number plus 1.
TEST(ToSliceInfo, SharesTheTotalWeight) {
  const auto info = toSliceInfo(withTotals({{0, 1000}, {1, 10}}, 30));
  ASSERT_TRUE(info);
  EXPECT_DOUBLE_EQ(info->totalGrams, 30);
  ASSERT_EQ(info->filaments.size(), 2u);
  EXPECT_EQ(info->filaments[0].index, 1);
  EXPECT_DOUBLE_EQ(info->filaments[0].grams, 29.70);
  EXPECT_DOUBLE_EQ(info->filaments[0].meters, 1.0);
  EXPECT_EQ(info->filaments[1].index, 2);
  EXPECT_DOUBLE_EQ(info->filaments[1].grams, 0.30);
  EXPECT_DOUBLE_EQ(info->filaments[1].meters, 0.01);
}

TEST(ToSliceInfo, WeightFromLengthWithoutComment) {
  const auto info = toSliceInfo(withTotals({{0, 1000}}));
  ASSERT_TRUE(info);
  // 1000 mm are 100 cm, and the product is about 2.9826 g. The total keeps its full precision,
  // while the filament's share is rounded to 2.98.
  EXPECT_NEAR(info->totalGrams, 100 * 0.024052818754046853 * 1.24, 1e-12);
  EXPECT_DOUBLE_EQ(info->filaments[0].grams, 2.98);
}

TEST(ToSliceInfo, DropsTinySharesButKeepsThemInTheTotal) {
  // Tool 1's share: 4 × 100 / 10000 = 0.04 g.
  const auto info = toSliceInfo(withTotals({{0, 9996}, {1, 4}}, 100));
  ASSERT_TRUE(info);
  EXPECT_DOUBLE_EQ(info->totalGrams, 100);
  ASSERT_EQ(info->filaments.size(), 1u);
  EXPECT_DOUBLE_EQ(info->filaments[0].grams, 99.96);
}

TEST(ToSliceInfo, RoundsHalfUp) {
  // Shares of exactly 0.125 g and 1.005 m-scale values round up, not to even.
  const auto info = toSliceInfo(withTotals({{0, 1}, {1, 7}}, 1));
  ASSERT_TRUE(info);
  // The shares are 1/8 and 7/8 g, which a double holds exactly, so these are true ties. Rounding
  // to even would turn 0.125 into 0.12.
  EXPECT_DOUBLE_EQ(info->filaments[0].grams, 0.13);
  EXPECT_DOUBLE_EQ(info->filaments[1].grams, 0.88);
  const auto m = toSliceInfo(withTotals({{0, 125}}, 1));  // 12.5 cm
  ASSERT_TRUE(m);
  EXPECT_DOUBLE_EQ(m->filaments[0].meters, 0.13);
}

TEST(ToSliceInfo, NamesAndColoursPerTool) {
  // Tool 1 is unused, so tool 2 is the second filament in the result but must still take the third
  // list entry.
  GcodeStats st = withTotals({{0, 500}, {2, 500}}, 10);
  st.colours = {" #161616 ", "#FFFFFF"};
  st.types = {"PLA", "PETG", "\tABS"};
  const auto info = toSliceInfo(st);
  ASSERT_TRUE(info);
  ASSERT_EQ(info->filaments.size(), 2u);
  EXPECT_EQ(info->filaments[0].colorHex, "#161616");
  EXPECT_EQ(info->filaments[0].material, "PLA");
  EXPECT_EQ(info->filaments[1].index, 3);
  EXPECT_EQ(info->filaments[1].colorHex, "");  // the list has no third entry
  EXPECT_EQ(info->filaments[1].material, "ABS");
}

TEST(ToSliceInfo, NothingUsableGivesNothing) {
  const struct {
    const char* name;
    GcodeStats st;
  } cases[] = {
      {"empty", GcodeStats{}},
      {"only retractions", withTotals({{0, -5}, {1, 0}}, 10)},
      {"all shares below 0.05 g", withTotals({{0, 1}, {1, 1}}, 0.09)},
      {"infinite sum", withTotals({{0, 1e308}, {1, 1e308}}, 10)},
      {"NaN total", withTotals({{0, std::nan("")}})},
  };
  // In "infinite sum" each length is finite and only their sum overflows. In the 0.05 g case both
  // shares are 0.045 g, so nothing is left to list.
  for (const auto& c : cases) EXPECT_FALSE(toSliceInfo(c.st)) << c.name;
  // Negative tools do not reduce the others.
  const auto info = toSliceInfo(withTotals({{0, -500}, {1, 1000}}, 4));
  ASSERT_TRUE(info);
  // Adding -500 to the sum would leave 500 and give tool 1 a share of 4 × 1000 / 500 = 8 g.
  EXPECT_DOUBLE_EQ(info->filaments.at(0).grams, 4);
}

// A reader that hands out its bytes in small pieces, then fails.
class FailingReader final : public ByteReader {
 public:
  explicit FailingReader(std::string bytes) : bytes_(std::move(bytes)) {}
  Result<std::size_t> read(char* buf, std::size_t n) override {
    // The error comes only after the last byte was handed out, in place of a normal end.
    if (pos_ >= bytes_.size()) return Error{ErrorCode::Unreachable, "connection reset"};
    const std::size_t k = std::min<std::size_t>({n, 3, bytes_.size() - pos_});
    std::memcpy(buf, bytes_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string bytes_;
  std::size_t pos_ = 0;
};

TEST(ParseGcode, StreamsFromEveryReader) {
  // The last line has no line feed, so the wanted 5 = 2 + 3 is reached only if the reading is
  // finished properly with each source.
  const std::string gcode = "; total filament weight [g] : 4\nT1\nG1 E2\nG1 E3";
  const std::map<int, double> want{{1, 5}};

  MemoryReader mem(gcode);
  expectTotals(totals(readGcode(mem).stats), want, "memory");

  std::istringstream in(gcode);
  expectTotals(totals(readGcode(in).stats), want, "istream");

  FailingReader failing(gcode);
  const GcodeRead read = readGcode(failing);
  const GcodeStats& st = read.stats;
  // A failed read reports its error and still hands back what was gathered, so a caller has to
  // look at the status before relying on the totals.
  ASSERT_FALSE(read.status.ok());
  EXPECT_EQ(read.status.error().code, ErrorCode::Unreachable);  // the reader's own, passed on
  EXPECT_DOUBLE_EQ(st.totalG, 4);
  expectTotals(totals(st), want, "read error after the data: the last line still counts");

#ifndef _WIN32
  test::TempDir dir;
  test::writeFile(dir / "job.gcode", gcode);
  const int fd = ::open((dir / "job.gcode").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  FdReader fdr(fd);
  const GcodeRead fromFd = readGcode(fdr);
  expectTotals(totals(fromFd.stats), want, "file descriptor");
  EXPECT_TRUE(fromFd.status.ok());
  ::close(fd);
  // The number now names no open file, so the read itself fails. Nothing may open a file between
  // the close and this read, or the number could be in use again.
  FdReader closed(fd);
  const GcodeRead fromClosed = readGcode(closed);
  ASSERT_FALSE(fromClosed.status.ok());
  EXPECT_EQ(fromClosed.status.error().code, ErrorCode::Failed);
#endif
}

}  // namespace
}  // namespace pelvu
