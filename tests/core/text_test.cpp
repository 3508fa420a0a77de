#include "core/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pelvu {
namespace {

TEST(Text, LowerCasesEveryScript) {
  // The mapping goes code point by code point, yet the byte length can change: İ takes two bytes
  // and its i one, and the three-byte Kelvin sign becomes a plain k. A result can therefore not be
  // written over its input byte for byte.
  struct {
    std::string in, out;
  } cases[] = {
      {"Bambu X1C", "bambu x1c"},
      {"ÇAĞRI ÖZÜŞ", "çağri özüş"},
      {"İZMİR", "izmir"},  // one code point for one: no combining dot
      {"ΑΛΦΑ Σ", "αλφα σ"},
      {"ЯБЛОКО Ёж", "яблоко ёж"},
      {"ԱՐԱՐԱՏ", "արարատ"},                                      // Armenian
      {"\xEF\xBC\xA1\xEF\xBC\xA2", "\xEF\xBD\x81\xEF\xBD\x82"},  // full-width A B
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                  // Deseret, four bytes
      {"ẞ Ǆ ǅ", "ß ǆ ǆ"},                  // capital sharp s, a digraph and its title-case form
      {"\u212A \u2126", "k ω"},            // Kelvin and ohm signs
      {"\u1C90 \u13A0", "\u10D0 \uAB70"},  // Georgian Mtavruli, Cherokee
      {"σς ß ŉ", "σς ß ŉ"},                // already lower, or without a one-for-one form
      {"Å\xFFÖ\xC3", "å\xFFö\xC3"},        // bytes that are not UTF-8 stay
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lowerText(c.in), c.out) << c.in;
}

TEST(Text, TrimsUnicodeWhiteSpace) {
  // White space is judged by whole characters, not bytes. A lone \xA0 stays because it is only the
  // second byte of a no-break space, and the same byte also ends letters such as à.
  struct {
    std::string in, out;
  } cases[] = {
      {" \t a b \r\n", "a b"},
      {"\xC2\xA0"
       "1.31\xC2\xA0",
       "1.31"},                                        // NBSP
      {"\xE3\x80\x80x\xE2\x80\x83\xE2\x80\xA8", "x"},  // ideographic, em, line separator
      {"\xC2\x85y\xE1\x9A\x80", "y"},                  // NEL, Ogham space
      {"\xE2\x80\x8Bz\xE2\x80\x8B", "\xE2\x80\x8Bz\xE2\x80\x8B"},  // zero width: not a space
      {"\xA0x\xA0", "\xA0x\xA0"},                                  // lone Latin-1 byte: not a space
      {"\xC2\xA0\xC2", "\xC2"},
      {" \xC2\xA0 ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.out) << c.in;
}

TEST(Text, DecodesOnlyValidUtf8) {
  // Length 0 means that no valid character starts at the position, so a caller walking through a
  // text has to step over such a byte itself.
  struct {
    std::string in;
    std::size_t len;
    char32_t cp;
  } cases[] = {
      {"a", 1, 'a'},
      {"\xC3\xA7", 2, 0xE7},
      {"\xE2\x80\x94", 3, 0x2014},
      {"\xF0\x9F\x98\x80", 4, 0x1F600},
      {"\xC0\x80", 0, 0},          // overlong NUL
      {"\xE0\x80\x80", 0, 0},      // overlong
      {"\xED\xA0\x80", 0, 0},      // surrogate
      {"\xF4\x90\x80\x80", 0, 0},  // above U+10FFFF
      {"\xE2\x80", 0, 0},          // cut short
      {"\x80", 0, 0},
  };
  for (const auto& c : cases) {
    char32_t cp = 0;
    EXPECT_EQ(utf8SeqLen(c.in, 0, &cp), c.len) << c.in;
    if (c.len) {
      EXPECT_EQ(cp, c.cp) << c.in;
    }
  }
  // \xFF and the three bytes of the surrogate are replaced one by one, which gives four
  // replacement characters; the valid ç at the end passes unchanged.
  EXPECT_EQ(toValidUtf8("a\xFF\xED\xA0\x80z\xC3\xA7"),
            "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz\xC3\xA7");
}

// Whole texts are checked a word of ASCII at a time: a bad or good sequence
// must be seen wherever it falls against the words, and at the very end.
TEST(Text, ChecksWholeTextsWhereverASequenceFalls) {
  const struct {
    const char* what;
    std::string seq;
    bool valid;
  } cases[] = {
      {"two bytes", "\xC5\x9F", true},
      {"four bytes", "\xF0\x9F\x98\x80", true},
      {"a lone continuation byte", "\x80", false},
      {"a surrogate", "\xED\xA0\x80", false},
      {"cut short", "\xE2\x80", false},
      {"0xFF", "\xFF", false},
  };
  for (const auto& c : cases) {
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after : {0, 1, 7, 8, 9}) {
        const std::string text = std::string(before, 'a') + c.seq + std::string(after, 'z');
        EXPECT_EQ(isValidUtf8(text), c.valid) << c.what << " after " << before << " bytes";
      }
    }
  }
  EXPECT_TRUE(isValidUtf8(""));
  EXPECT_TRUE(isValidUtf8(std::string(64, 'x')));
}

TEST(Text, ReadsNumbers) {
  const double inf = std::numeric_limits<double>::infinity();
  // parseDecimal takes decimal notation only, while parseFloatText also takes infinities and hex
  // with a binary exponent: 0x1p-2 is 1 times 2 to the power -2, so 0.25. Too small a number
  // becomes 0 and succeeds, too large a one fails in both. The whole text must be a number, so a
  // leading space or a bare "1e" is refused.
  struct {
    const char* in;
    bool decimal, flt;
    double want;
  } cases[] = {
      {"12.5", true, true, 12.5},       {"-.8", true, true, -0.8},     {"+4", true, true, 4},
      {"1e3", true, true, 1000},        {"5.", true, true, 5},         {"1e-400", true, true, 0},
      {"1e400", false, false, 0},       {"0x1p-2", false, true, 0.25}, {"0x1", false, false, 0},
      {"-Infinity", false, true, -inf}, {"inf", false, true, inf},     {"nan(1)", false, false, 0},
      {"+-1", false, false, 0},         {"--1", false, false, 0},      {" 1", false, false, 0},
      {"1,5", false, false, 0},         {"", false, false, 0},         {"1e", false, false, 0},
  };
  for (const auto& c : cases) {
    // Starting at -1 makes the zero expected for 1e-400 prove that the result was really written.
    double d = -1, f = -1;
    EXPECT_EQ(parseDecimal(c.in, d), c.decimal) << c.in;
    EXPECT_EQ(parseFloatText(c.in, f), c.flt) << c.in;
    if (c.decimal) {
      EXPECT_EQ(d, c.want) << c.in;
    }
    if (c.flt) {
      EXPECT_EQ(f, c.want) << c.in;
    }
  }
  // NaN differs from itself, so it cannot go through the equality check of the table.
  double nan = 0;
  EXPECT_TRUE(parseFloatText("NaN", nan));
  EXPECT_TRUE(std::isnan(nan));
  // The flag tells a well-formed number beyond the range of double from text that is no number.
  // The second call must also clear what the first one set.
  bool tooLarge = false;
  double d = 0;
  EXPECT_FALSE(parseDecimal("-2e308", d, &tooLarge));
  EXPECT_TRUE(tooLarge);
  EXPECT_FALSE(parseDecimal("x", d, &tooLarge));
  EXPECT_FALSE(tooLarge);

  EXPECT_EQ(parseInteger("+42"), 42);
  EXPECT_EQ(parseInteger("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(parseInteger("9223372036854775808"));
  EXPECT_FALSE(parseInteger("+-1"));
  EXPECT_FALSE(parseInteger("1.0"));
}

// Texts from outside are cut at a character boundary, never inside one.
TEST(Text, CapsAtACharacterBoundary) {
  EXPECT_EQ(capText("abc", 5), "abc");
  EXPECT_EQ(capText("abcdef", 3), "abc");
  EXPECT_EQ(capText("a\xC3\xA7\xC3\xA7", 4), "a\xC3\xA7");  // "açç" to 4 bytes: "aç"
  // The first character needs four bytes and only three are allowed, so nothing is left.
  EXPECT_EQ(capText("\xF0\x9F\x96\xA8x", 3), "");
  const std::string big(2 * 1024 * 1024, 'x');
  // The dash takes three bytes and single-byte letters fill the rest, so the cut lands exactly on
  // the limit.
  EXPECT_EQ(capText("\xE2\x80\x94" + big, kPrinterTextLimit).size(), kPrinterTextLimit);
  EXPECT_TRUE(isValidUtf8(capText("\xC5\x9F" + big, 1001)));
}

TEST(Text, BaseNameAndLineBreaks) {
  EXPECT_EQ(baseName("/data/Metadata/plate_1.gcode"), "plate_1.gcode");
  EXPECT_EQ(baseName("Cube.3mf"), "Cube.3mf");
  EXPECT_EQ(baseName("/sdcard/"), "");
  // NUL counts as a line break too, and needs the explicit length to get into the view.
  for (std::string_view s : {std::string_view("a\rb"), std::string_view("a\nb"),
                             std::string_view("a\0b", 3), std::string_view("\r\n")}) {
    EXPECT_TRUE(hasLineBreak(s)) << s.size();
  }
  for (std::string_view s : {"", "plain text", "tab\there", "/cache/plate_1.gcode"}) {
    EXPECT_FALSE(hasLineBreak(s)) << s;
  }
}

}  // namespace
}  // namespace pelvu
