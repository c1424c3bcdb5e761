#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/IdxAppFactory.h"
#include "core/IdxFSApp.h"
#include "indexdb/IndexTables.h"
#include "messages/MessageClasses.h"
#include "platform/indexdb/IndexDbFixture.h"

namespace I2 {
namespace {

constexpr uint32_t kMetaDataHash = 0x65f4850c;
constexpr uint32_t kBrowseDataHash = 0x64fd9174;
constexpr uint32_t kAdvancedHash = 0x64d022b6;

// Stores metadata for versionId whose field 14 holds value1 and field 50 holds field3 (when >= 0).
void StoreMetadata(FSView& view, uint64_t versionId, long long value1, long long field3) {
    IdxMetadata::IdxMetaData metadata;
    if (value1 >= 0) {
        metadata.getObjectAccessor(true, true, 14, 14, 101, 39, kMetaDataHash, 0x9736f3)
            .setint64(1, 1, value1, 0x65304e0a, 0x6d7bd7);
    }
    if (field3 >= 0) {
        metadata.getObjectAccessor(true, true, 50, 50, 101, 115, kMetaDataHash, 0xead134)
            .setint64(3, 3, field3, 0x65b6cd34, 0x282b9d);
    }
    std::string bytes;
    ASSERT_EQ(metadata.SerializeBinary(bytes), 0);
    MetaDataTableCursor* record = view.GetMetaDataTable()->NewRecord();
    record->SetVersionId(versionId);
    record->SetValue(bytes);
    ASSERT_EQ(view.GetMetaDataTable()->AddRecord(), 0);
}

// The item's metadata record, or null when the item has none.
const KeskMessageBase* ItemMetadata(const databrowse::BrowseData& item) {
    if (!item.isSet(9)) return nullptr;
    const KeskMessageBase& advanced = item.getObjectAccessor(9, 21, 100, 93, kBrowseDataHash, 0x32eaec);
    if (!advanced.isSet(11)) return nullptr;
    return &advanced.getObjectAccessor(11, 14, 101, 93, kAdvancedHash, 0x8ccff9);
}

class StubbingMetadataTest : public ::testing::Test {
protected:
    StubbingMetadataTest() : db(dir.Path()), view(*db.views[0]), version(&table) {}

    bool Fill(unsigned long appType, uint64_t versionId, uint32_t flags, databrowse::BrowseData& item) {
        std::unique_ptr<IdxCTreeApp> made(CreateIdxCTreeApp(appType));
        version.SetVersionId(versionId);
        version.SetFlags(flags);
        return dynamic_cast<IdxFSApp&>(*made).FillMetaDataForStubbingPhase(version, item, &view).IsSuccess();
    }

    Testing::TempDir dir;
    Testing::OpenDatabase db;
    FSView& view;
    VersionTable table;
    VersionTableCursor version;
};

TEST_F(StubbingMetadataTest, WindowsCopiesTheSection14Value) {
    StoreMetadata(view, 7, 42, -1);
    databrowse::BrowseData item;
    ASSERT_TRUE(Fill(1, 7, 0, item));
    const KeskMessageBase* metadata = ItemMetadata(item);
    ASSERT_NE(metadata, nullptr);
    EXPECT_EQ(metadata->getObjectAccessor(14, 14, 101, 39, kMetaDataHash, 0x9736f3).getint64(1, 0x65304e0a, 0x6d7bd7),
              42);
}

TEST_F(StubbingMetadataTest, WindowsLeavesTheItemWithoutRecordOrField) {
    databrowse::BrowseData noRecord;
    ASSERT_TRUE(Fill(1, 8, 0, noRecord));
    EXPECT_EQ(ItemMetadata(noRecord), nullptr);

    StoreMetadata(view, 9, -1, 5);  // metadata without field 14
    databrowse::BrowseData noField;
    ASSERT_TRUE(Fill(1, 9, 0, noField));
    EXPECT_EQ(ItemMetadata(noField), nullptr);
}

TEST_F(StubbingMetadataTest, UnixCopiesTheExtentValueOnlyForFlaggedVersions) {
    StoreMetadata(view, 11, 1, 77);
    databrowse::BrowseData unflagged;
    ASSERT_TRUE(Fill(17, 11, 0, unflagged));
    EXPECT_EQ(ItemMetadata(unflagged), nullptr);

    databrowse::BrowseData flagged;
    ASSERT_TRUE(Fill(17, 11, 0x10000000, flagged));
    const KeskMessageBase* metadata = ItemMetadata(flagged);
    ASSERT_NE(metadata, nullptr);
    EXPECT_EQ(metadata->getObjectAccessor(50, 50, 101, 115, kMetaDataHash, 0xead134).getint64(3, 0x65b6cd34, 0x282b9d),
              77);
    EXPECT_FALSE(metadata->isSet(14)) << "only the extent value is copied";
}

}  // namespace
}  // namespace I2
