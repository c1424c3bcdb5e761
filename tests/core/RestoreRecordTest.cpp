/*
 * Pins down the byte layout and the equality of RestoreRecord. The layout test writes through the
 * setters and reads the raw bytes back, so reordered or resized members fail even when setters and
 * getters still agree. The other tests cover the zeroed start and the fields that decide equality.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "core/RestoreRecord.h"

namespace I2 {
namespace {

RestoreRecord MakeRecord(uint64_t afile, uint32_t orbin, uint64_t offset) {
    RestoreRecord record;
    record.SetAfileId(afile);
    record.SetOrbinId(orbin);
    record.SetAfileOffset(offset);
    return record;
}

TEST(RestoreRecordTest, NewRecordIsAllZeroBytes) {
    RestoreRecord record;
    unsigned char zeros[sizeof(RestoreRecord)] = {};
    // Comparing whole objects includes any padding, so it too must start as zero.
    EXPECT_EQ(std::memcmp(&record, zeros, sizeof(record)), 0);
}

// The sort caches keep the record's bytes; each member must land at its fixed offset.
TEST(RestoreRecordTest, MembersSitAtTheirFixedOffsets) {
    RestoreRecord record;
    // Each member gets a different value, so two swapped members cannot go unnoticed.
    record.SetAfileId(0x0101010101010101ull);
    record.SetAfileOffset(2);
    record.SetAppSize(3);
    record.SetExtdPropFileOff(-4);
    record.SetLastSeenAppearance(5);
    record.SetLastSeenJobId(6);
    record.SetFirstSeenTime(7);
    record.SetInodeId(8);
    record.SetOrbinId(9);
    record.SetAgroupId(10);
    record.SetViewComponentIdx(11);
    record.SetFlags(12);
    char guid[16];
    std::memset(guid, 0xAB, sizeof(guid));
    record.SetVersionGuid(guid);
    std::memset(guid, 0xCD, sizeof(guid));
    record.SetObjectGuid(guid);
    std::memset(guid, 0xEF, sizeof(guid));
    record.SetParentGuid(guid);

    unsigned char bytes[128];
    std::memcpy(bytes, &record, sizeof(bytes));
    // Copying with memcpy avoids reading the byte array through a pointer of another type.
    auto u64At = [&](size_t at) { uint64_t v; std::memcpy(&v, bytes + at, 8); return v; };
    auto u32At = [&](size_t at) { uint32_t v; std::memcpy(&v, bytes + at, 4); return v; };
    // Eight 8-byte members fill 0 to 63, four 4-byte members 64 to 79, and three 16-byte GUIDs 80
    // to 127.
    EXPECT_EQ(u64At(0), 0x0101010101010101ull);
    EXPECT_EQ(u64At(8), 2u);
    EXPECT_EQ(u64At(16), 3u);
    EXPECT_EQ(static_cast<int64_t>(u64At(24)), -4);
    EXPECT_EQ(u64At(32), 5u);
    EXPECT_EQ(u64At(40), 6u);
    EXPECT_EQ(u64At(48), 7u);
    EXPECT_EQ(u64At(56), 8u);
    EXPECT_EQ(u32At(64), 9u);
    EXPECT_EQ(u32At(68), 10u);
    EXPECT_EQ(u32At(72), 11u);
    EXPECT_EQ(u32At(76), 12u);
    EXPECT_EQ(bytes[80], 0xAB);
    EXPECT_EQ(bytes[95], 0xAB);
    EXPECT_EQ(bytes[96], 0xCD);
    EXPECT_EQ(bytes[112], 0xEF);
    EXPECT_EQ(bytes[127], 0xEF);

    RestoreRecord copy;
    copy.SetRestoreRec(record);
    EXPECT_EQ(std::memcmp(&copy, &record, sizeof(record)), 0);
    EXPECT_EQ(copy.GetExtdPropFileOff(), -4);
    EXPECT_EQ(static_cast<unsigned char>(copy.GetObjectGuid()[0]), 0xCD);
}

TEST(RestoreRecordTest, EqualityLooksOnlyAtArchiveFileInstallationAndOffset) {
    // The two records share the key (7, 3, 4096); the fields then changed in b must not matter.
    RestoreRecord a = MakeRecord(7, 3, 4096);
    RestoreRecord b = MakeRecord(7, 3, 4096);
    b.SetAppSize(99);
    b.SetFirstSeenTime(12345);
    b.SetFlags(0xFF);
    char guid[16] = {1, 2, 3};
    b.SetVersionGuid(guid);
    EXPECT_TRUE(a == b);

    // Each line changes one part of the key, so every part is shown to count.
    EXPECT_FALSE(a == MakeRecord(7, 4, 4096));
    EXPECT_FALSE(a == MakeRecord(8, 3, 4096));
    EXPECT_FALSE(a == MakeRecord(7, 3, 4097));
}

}  // namespace
}  // namespace I2
