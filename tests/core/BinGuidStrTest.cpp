/*
 * Checks the 16-byte GUID key: parsing from text, printing, raw-byte access, equality and
 * ordering. Text that is not acceptable has to give the null GUID rather than a partly filled key,
 * and the malformed cases run that rule over one bad input each. The ordering test matters because
 * the key is used in sorted containers, where signed bytes would change the sequence.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <set>
#include <string>

#include "core/BinGuidStr.h"
#include "core/ConfigKeys.h"

namespace I2 {
namespace {

// 32 digits, with the second half in upper case so that parsing meets both cases.
const std::string kDigits = "0123456789abcdef0123456789ABCDEF";

// Builds a key from one leading byte and fifteen zeros, so two such keys differ in their first
// byte only.
BinGuidStr_t FromRaw(unsigned char first) {
    char raw[16] = {};
    raw[0] = static_cast<char>(first);
    return BinGuidStr_t(static_cast<const char*>(raw));
}

TEST(BinGuidStrTest, DefaultIsNullAndPrintsAsDefaultGuidText) {
    BinGuidStr_t guid;
    EXPECT_TRUE(guid.nullguid());
    EXPECT_EQ(guid.toString(), DEFAULT_GUID_32);
}

TEST(BinGuidStrTest, TextRoundTripsThroughRawBytes) {
    BinGuidStr_t guid{std::string(kDigits)};
    ASSERT_FALSE(guid.nullguid());
    // Printing always gives lower case, so the original spelling is not kept.
    EXPECT_EQ(guid.toString(), "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(static_cast<unsigned char>(guid.getBytes()[0]), 0x01);
    // Without the cast, a platform with signed char would compare -17 with 239.
    EXPECT_EQ(static_cast<unsigned char>(guid.getBytes()[15]), 0xef);

    BinGuidStr_t copy(guid.getBytes());
    EXPECT_EQ(copy, guid);
    EXPECT_TRUE(guid == guid.getBytes());
    EXPECT_EQ(BinGuidStr_t(copy.toString()), guid);
}

TEST(BinGuidStrTest, DashesBetweenGroupsAreIgnored) {
    BinGuidStr_t dashed{std::string("01234567-89ab-cdef-0123-456789abcdef")};
    BinGuidStr_t plain{std::string("0123456789abcdef0123456789abcdef")};
    EXPECT_EQ(dashed, plain);
    EXPECT_EQ(dashed.toString(), "0123456789abcdef0123456789abcdef");
}

struct MalformedCase {
    const char* name;
    std::string text;
};

// Prints the name only, which keeps the 4096-character text and the embedded NUL out of the test
// output.
void PrintTo(const MalformedCase& c, std::ostream* out) { *out << c.name; }

class BinGuidStrMalformedTest : public ::testing::TestWithParam<MalformedCase> {};

// Each of these once risked writing past the 16 bytes or reading garbage into a key.
TEST_P(BinGuidStrMalformedTest, GivesTheNullGuid) {
    BinGuidStr_t guid{GetParam().text};
    EXPECT_TRUE(guid.nullguid()) << GetParam().name;
    EXPECT_EQ(guid.toString(), DEFAULT_GUID_32);
}

// Several inputs hold 32 good digits and fail only for an extra character, such as the blank or
// the braces. The NUL case passes its length explicitly, since a plain literal would end at the
// NUL, and splits the literal so that \0 does not absorb the following 45 as an octal escape. The
// names become test name suffixes, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Inputs, BinGuidStrMalformedTest,
    ::testing::Values(MalformedCase{"ThirtyThreeDigits", kDigits + "0"},
                      MalformedCase{"FarTooLong", std::string(4096, 'a')},
                      MalformedCase{"NonHexLetter", "0123456789abcdef0123456789abcdeg"},
                      MalformedCase{"Blank", "01234567 89abcdef0123456789abcdef"},
                      MalformedCase{"BracedGuid", "{01234567-89ab-cdef-0123-456789abcdef}"},
                      MalformedCase{"NulInside", std::string("0123\0" "456789abcdef0123456789abcdef", 32)},
                      MalformedCase{"OnlyDashes", "--------"},
                      MalformedCase{"Empty", ""}),
    [](const ::testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.name); });

// The first text has 39 characters but 32 digits; the second adds a 33rd digit.
TEST(BinGuidStrTest, DashesDoNotCountTowardsTheDigitLimit) {
    EXPECT_TRUE(BinGuidStr_t::IsValidText("0123-4567-89ab-cdef-0123-4567-89ab-cdef"));
    EXPECT_FALSE(BinGuidStr_t::IsValidText("0123-4567-89ab-cdef-0123-4567-89ab-cdef-0"));
}

// The step from 0x7f to 0x80 is the telling one: as signed bytes they are 127 and -128 and would
// sort the other way round.
TEST(BinGuidStrTest, OrdersBytesAsUnsignedWithNullFirst) {
    BinGuidStr_t null;
    BinGuidStr_t low = FromRaw(0x7f);
    BinGuidStr_t high = FromRaw(0x80);
    BinGuidStr_t top = FromRaw(0xff);
    EXPECT_TRUE(null < low);
    EXPECT_TRUE(low < high);
    EXPECT_TRUE(high < top);
    EXPECT_FALSE(high < low);
    EXPECT_FALSE(low < low);

    std::set<BinGuidStr_t> ordered = {top, high, null, low};
    std::vector<BinGuidStr_t> walk(ordered.begin(), ordered.end());
    ASSERT_EQ(walk.size(), 4u);
    EXPECT_EQ(walk[0], null);
    EXPECT_EQ(walk[1], low);
    EXPECT_EQ(walk[2], high);
    EXPECT_EQ(walk[3], top);
}

TEST(BinGuidStrTest, RawEqualityReadsSixteenBytesOnlyAndRejectsNull) {
    BinGuidStr_t guid = FromRaw(0x42);
    // Exactly 16 bytes with no terminator after them, so a comparison that treated the input as a
    // C string or read further would leave the array.
    char exact[16] = {0x42};
    EXPECT_TRUE(guid == static_cast<const char*>(exact));
    EXPECT_FALSE(guid == static_cast<const char*>(nullptr));
    BinGuidStr_t fromNull(static_cast<const char*>(nullptr));
    EXPECT_TRUE(fromNull.nullguid());
}

}  // namespace
}  // namespace I2
