/*
 * Takes one id set through its states in order: without a size it admits the ids asked about yet
 * lists none, and once sized it admits only ids set in it. A copy is then narrowed while the
 * original must stay as it was.
 */
#include "base/BitMappedValue.h"

#include <gtest/gtest.h>

namespace I2::Utils {
namespace {

TEST(BitMappedValueTest, EmptyAdmitsAllSizedAdmitsOnlyItsIds) {
    BitMappedValue bitmap;
    EXPECT_TRUE(bitmap.isIdSet(0));
    EXPECT_TRUE(bitmap.isIdSet(123456));
    EXPECT_EQ(bitmap.getValidIds(","), "");

    bitmap.reset(10);  // ids 0..9
    EXPECT_FALSE(bitmap.isIdSet(7));
    bitmap.setId(9);
    bitmap.setId(7);
    bitmap.setId(10);  // beyond the size: ignored
    EXPECT_TRUE(bitmap.isIdSet(7));
    EXPECT_FALSE(bitmap.isIdSet(10));
    EXPECT_FALSE(bitmap.isIdSet(1u << 20));
    EXPECT_EQ(bitmap.getMaxSize(), 10u);
    EXPECT_EQ(bitmap.getValidIds(","), "7,9");
    std::set<uint64_t> ids;
    bitmap.getValidIds(ids);
    EXPECT_EQ(ids, (std::set<uint64_t>{7, 9}));

    BitMappedValue copy = bitmap;
    // Keeps what both sets hold: 9 stays, 7 goes, and 3 is not added though the given set names
    // it.
    copy.resetIdsNotFoundInSet({9, 3});
    EXPECT_EQ(copy.getValidIds(","), "9");
    EXPECT_EQ(bitmap.getValidIds(","), "7,9");  // copies are independent
    copy.resetId(9);
    EXPECT_FALSE(copy.isIdSet(9));
    EXPECT_FALSE(copy.isIdSet(3));  // sized and empty of ids: admits none
}

}  // namespace
}  // namespace I2::Utils
