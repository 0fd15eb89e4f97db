/*
 * Pins down the conversions between text and numbers and the small string helpers, mostly with
 * tables of inputs and expected results. The conversions to numbers have no separate error result:
 * text without a number reads as 0, and a double that does not fit becomes the smallest 32-bit
 * integer. The message on each table check names the input, since a failing line alone would not
 * tell which row it was.
 */
#include "common/text_conversions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace orvendal {
namespace {

// Whatever follows the longest readable prefix is ignored. &H, &O and &B choose base 16, 8 and 2,
// so "&O17" is 1 * 8 + 7 = 15, while "&o8" has no octal digit and gives 0. Sixteen F digits set
// all 64 bits, which read as a signed number are -1. "0X1p3" is a hexadecimal float, 1 * 2^3 = 8.
TEST(TextToNumber, ReadsTheLongestNumberPrefix) {
  const struct {
    std::string_view text;
    double expected;
  } cases[] = {
      {"", 0},          {"   ", 0},        {"12abc", 12},       {"  42", 42},      {"1e3", 1000},
      {"1d3", 1000},    {"1D3", 1000},     {"2.5", 2.5},        {"-7", -7},        {"+3", 3},
      {"0x10", 16},     {"0X1p3", 8},      {"&H10", 16},        {"&hff", 255},     {"&O17", 15},
      {"&o8", 0},       {"&B101", 5},      {"&b2", 0},          {"&H", 0},         {"&HFFFFFFFFFFFFFFFF", -1},
      {"&Q12", 0},      {"abc", 0},        {".5", 0.5},         {"1.", 1},         {"\t5", 5},
      {"5 6", 5},       {"1e", 1},         {"  &H1F", 31},      {"1.4", 1.4},      {"-0", 0},
  };
  for (const auto& c : cases) {
    // Negative and positive zero compare equal, so the "-0" row accepts either sign.
    EXPECT_EQ(TextToNumber(c.text), c.expected) << "text: \"" << c.text << '"';
  }
}

TEST(TextToNumber, ReadsInfinityAndNotANumber) {
  EXPECT_EQ(TextToNumber("inf"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(TextToNumber("-Infinity"), -std::numeric_limits<double>::infinity());
  // NaN is unequal even to itself, so EXPECT_EQ could not test it.
  EXPECT_TRUE(std::isnan(TextToNumber("nan")));
  EXPECT_TRUE(std::isnan(TextToNumber(" NaN(123)")));
  // The d-for-e reading applies everywhere, so "0xd" is read as "0xe".
  EXPECT_EQ(TextToNumber("0xd"), 14);
}

// kMin is both a valid result and the answer for what does not fit. 2147483647.4 rounds down and
// fits, but 2147483647.5 goes to the even neighbour 2147483648, one too many, and gives kMin.
TEST(RoundToInt, RoundsHalvesToEvenAndRejectsOutOfRange) {
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  const struct {
    double value;
    std::int32_t expected;
  } cases[] = {
      {2.5, 2},           {3.5, 4},         {-2.5, -2},         {-3.5, -4},        {1.4, 1},
      {1.6, 2},           {0.5, 0},         {-0.4, 0},          {2147483647.0, 2147483647},
      {2147483647.4, 2147483647},           {2147483647.5, kMin}, {-2147483648.0, kMin},
      {-2147483648.4, kMin},                {-2147483649.0, kMin}, {1e300, kMin},
      {std::numeric_limits<double>::infinity(), kMin}, {-std::numeric_limits<double>::infinity(), kMin},
      {std::numeric_limits<double>::quiet_NaN(), kMin}, {-2147483647.0, -2147483647},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RoundToInt(c.value), c.expected) << "value: " << c.value;
  }
}

TEST(IntToText, PrintsLikePercentD) {
  EXPECT_EQ(IntToText(0), "0");
  EXPECT_EQ(IntToText(-12), "-12");
  EXPECT_EQ(IntToText(2147483647), "2147483647");
  EXPECT_EQ(IntToText(-2147483648LL), "-2147483648");
  EXPECT_EQ(IntToText(3221225472LL), "3221225472");
}

// Sixteen digits print 0.1 as "0.1", where seventeen would show 0.10000000000000001. The exponent
// form starts at 1e16 for large values, and 1e-5 is already small enough for it.
TEST(RealToText, PrintsSixteenSignificantDigits) {
  const struct {
    double value;
    std::string_view expected;
  } cases[] = {
      {2, "2"},          {0.25, "0.25"},     {1e20, "1e+20"},   {1.4, "1.4"},       {-2.5, "-2.5"},
      {0, "0"},          {1e15, "1000000000000000"}, {1e16, "1e+16"},   {123456789012345.0, "123456789012345"},
      {0.1, "0.1"},      {1e-5, "1e-05"},    {46000.5, "46000.5"}, {1.0 / 3, "0.3333333333333333"},
      {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RealToText(c.value), c.expected) << "value: " << c.value;
  }
}

TEST(TrimText, RemovesBlanksAndTrailingNuls) {
  using namespace std::string_view_literals;
  EXPECT_EQ(TrimText("  a b  "), "a b");
  // The sv suffix keeps the embedded NULs; a plain literal would end at the first one.
  EXPECT_EQ(TrimText("a\0\0 \0"sv), "a");
  EXPECT_EQ(TrimText("\0a"sv), "\0a"sv);  // a leading NUL stays
  EXPECT_EQ(TrimText("\ta\t"), "\ta\t");
  EXPECT_EQ(TrimText("    "), "");
}

TEST(UpperText, ChangesOnlyAsciiLetters) {
  EXPECT_EQ(UpperText("user Alice:z{}"), "USER ALICE:Z{}");
  // The byte 0xE9 is a letter in Latin-1, so a conversion that followed such a locale would change
  // it.
  EXPECT_EQ(UpperText("\xe9t\xe9"), "\xe9T\xe9");
}

// Two separators in a row enclose an empty field, so in "USER  alice" the name is field 3. Fields
// count from 1, and a missing field reads the same as an empty one.
TEST(NthField, SplitsAtEverySingleSeparator) {
  const struct {
    std::string_view text;
    std::string_view field1, field2, field3;
  } cases[] = {
      {"USER alice", "USER", "alice", ""},
      {"USER  alice", "USER", "", "alice"},
      {" USER alice", "", "USER", "alice"},
      {"USER alice ", "USER", "alice", ""},
      {"USER", "USER", "", ""},
      {"", "", "", ""},
      {"a\tb c", "a\tb", "c", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NthField(c.text, 1, ' '), c.field1) << c.text;
    EXPECT_EQ(NthField(c.text, 2, ' '), c.field2) << c.text;
    EXPECT_EQ(NthField(c.text, 3, ' '), c.field3) << c.text;
  }
  EXPECT_EQ(NthField("a b", 0, ' '), "");
  EXPECT_EQ(NthField("a b", -1, ' '), "");
  EXPECT_EQ(NthField("a=b=c", 2, '='), "b");
}

}  // namespace
}  // namespace orvendal
