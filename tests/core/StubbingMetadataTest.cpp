/*
 * Checks which metadata FillMetaDataForStubbingPhase copies from a version's stored record into a
 * browse item. StoreMetadata writes a record to the view's metadata table, Fill runs the
 * application made for a type against a version id and flags, and ItemMetadata reads the result
 * from the item. The id given to Fill must match the stored one for a record to be found.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "core/IdxAppFactory.h"
#include "core/IdxFSApp.h"
#include "indexdb/IndexTables.h"
#include "messages/MessageClasses.h"
#include "support/IndexDbFixture.h"

namespace I2 {
namespace {

using IdxMetadata::IdxMetaData;

// Stores metadata for versionId whose field 14 holds value1 and field 50 holds field3 (when >= 0).
void StoreMetadata(FSView& view, uint64_t versionId, long long value1, long long field3) {
    // A negative argument leaves its section out altogether, which differs from storing a zero.
    IdxMetaData metadata;
    if (value1 >= 0) {
        metadata.edit(IdxMetaData::kSection39).set(IdxMetadata::Section39::kValue1, value1);
    }
    if (field3 >= 0) {
        metadata.edit(IdxMetaData::kExtents).set(IdxMetadata::ExtentMetadata::kField3, field3);
    }
    std::string bytes;
    ASSERT_EQ(metadata.SerializeBinary(bytes), 0);
    MetaDataTableCursor* record = view.GetMetaDataTable()->NewRecord();
    record->SetVersionId(versionId);
    record->SetValue(bytes);
    ASSERT_EQ(view.GetMetaDataTable()->AddRecord(), 0);
}

// The item's metadata record, or null when the item has none.
std::optional<IdxMetaData::CRef> ItemMetadata(const databrowse::BrowseData& item) {
    // Both levels are checked with has(), so an item that was never given metadata is told apart
    // from one whose metadata is empty.
    if (!item.has(databrowse::BrowseData::kAdvanced)) return std::nullopt;
    const databrowse::BrowseDataAdvanced::CRef advanced = item.get(databrowse::BrowseData::kAdvanced);
    if (!advanced.has(databrowse::BrowseDataAdvanced::kMetadata)) return std::nullopt;
    return advanced.get(databrowse::BrowseDataAdvanced::kMetadata);
}

class StubbingMetadataTest : public ::testing::Test {
protected:
    // Members are initialised in the order of their declaration: the directory before the database
    // opened in it, and the database before the view that refers into it. Reordering them would
    // break this.
    StubbingMetadataTest() : db(dir.Path()), view(*db.views[0]), version(&table) {}

    bool Fill(unsigned long appType, uint64_t versionId, uint32_t flags, databrowse::BrowseData& item) {
        std::unique_ptr<IdxCTreeApp> made(CreateIdxCTreeApp(appType));
        version.SetVersionId(versionId);
        version.SetFlags(flags);
        // The cast to a reference throws std::bad_cast if the factory makes an application of
        // another family, so a wrong type cannot pass unnoticed.
        return dynamic_cast<IdxFSApp&>(*made).FillMetaDataForStubbingPhase(version, item, &view).IsSuccess();
    }

    IdxTest::TempDir dir;
    IdxTest::OpenDatabase db;
    FSView& view;
    VersionTable table;
    VersionTableCursor version;
};

TEST_F(StubbingMetadataTest, WindowsCopiesTheSection14Value) {
    StoreMetadata(view, 7, 42, -1);
    databrowse::BrowseData item;
    ASSERT_TRUE(Fill(1, 7, 0, item));
    const std::optional<IdxMetaData::CRef> metadata = ItemMetadata(item);
    ASSERT_TRUE(metadata.has_value());
    EXPECT_EQ(metadata->get(IdxMetaData::kSection39).get(IdxMetadata::Section39::kValue1), 42);
}

TEST_F(StubbingMetadataTest, WindowsLeavesTheItemWithoutRecordOrField) {
    databrowse::BrowseData noRecord;
    // No record is stored for version 8, and its absence still counts as success.
    ASSERT_TRUE(Fill(1, 8, 0, noRecord));
    EXPECT_FALSE(ItemMetadata(noRecord).has_value());

    StoreMetadata(view, 9, -1, 5);  // metadata without field 14
    databrowse::BrowseData noField;
    ASSERT_TRUE(Fill(1, 9, 0, noField));
    EXPECT_FALSE(ItemMetadata(noField).has_value());
}

TEST_F(StubbingMetadataTest, UnixCopiesTheExtentValueOnlyForFlaggedVersions) {
    // The record holds both fields, so the last check can show that only one is copied.
    StoreMetadata(view, 11, 1, 77);
    databrowse::BrowseData unflagged;
    ASSERT_TRUE(Fill(17, 11, 0, unflagged));
    EXPECT_FALSE(ItemMetadata(unflagged).has_value());

    databrowse::BrowseData flagged;
    // Same version and record as before; only the flag 0x10000000 differs, so the flag alone
    // decides.
    ASSERT_TRUE(Fill(17, 11, 0x10000000, flagged));
    const std::optional<IdxMetaData::CRef> metadata = ItemMetadata(flagged);
    ASSERT_TRUE(metadata.has_value());
    EXPECT_EQ(metadata->get(IdxMetaData::kExtents).get(IdxMetadata::ExtentMetadata::kField3), 77);
    EXPECT_FALSE(metadata->has(IdxMetaData::kSection39)) << "only the extent value is copied";
}

}  // namespace
}  // namespace I2
