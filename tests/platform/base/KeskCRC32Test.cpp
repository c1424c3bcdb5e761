/*
 * Checks the CRC-32 class against its standard check value and shows that splitting the input, or
 * adding a null piece of length zero, leaves the sum unchanged.
 */
#include "base/KeskCRC32.h"

#include <gtest/gtest.h>

#include <string>

TEST(KeskCRC32, StandardCheckValueAndLaneKey) {
    KeskCRC32 crc;
    crc.UpdateCRC32("123456789", 9);
    EXPECT_EQ(crc.GetCRC32(), 0xCBF43926u);
    // The key is the sum shifted right by one bit: 0xCBF43926 becomes 0x65FA1C93, so it stays
    // below 2^31.
    EXPECT_EQ(KeskCRC32::LaneKey("123456789"), 0x65FA1C93);
    EXPECT_EQ(KeskCRC32::Of(""), 0u);
}

TEST(KeskCRC32, PiecewiseUpdatesEqualOneUpdate) {
    std::string text = "Backupset:Database_0001*view*component";
    KeskCRC32 pieces;
    pieces.UpdateCRC32(text.data(), 10);
    pieces.UpdateCRC32(nullptr, 0);
    pieces.UpdateCRC32(text.data() + 10, text.size() - 10);
    EXPECT_EQ(pieces.GetCRC32(), KeskCRC32::Of(text));
    EXPECT_LT(KeskCRC32::LaneKey(text), int64_t{1} << 31);
}
