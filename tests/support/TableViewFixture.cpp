/*
 * Creates a common view and a table view in a temporary directory, then adds rows straight to
 * their tables. The common view comes first and is handed to the table view before that one is
 * created. Rows refer to each other by id, so a test calls Afile first, puts the result in a
 * TableRow, and passes the version id from TreeRow or VersionRow on to Metadata. A step that fails
 * is reported as a test failure where it happens.
 */
#include "support/TableViewFixture.h"

#include <gtest/gtest.h>

namespace IdxTest {

TableViewFixture::TableViewFixture(bool extended, char delimiter) : m_view(extended) {
    const I2::DbViewProps props(false, delimiter, false);
    KeskError err = m_common.create(m_dir.Path(), props);
    EXPECT_TRUE(err.IsSuccess()) << err.AsString();
    m_view.SetCommonView(&m_common);
    err = m_view.create(m_dir.Path() + "/" + I2::kTableViewId + "/1", props);
    EXPECT_TRUE(err.IsSuccess()) << err.AsString();
}

uint32_t TableViewFixture::NameId(const std::string& name) {
    uint32_t id = 0;
    KeskError err = m_common.GenerateUniqueId(name, id);
    EXPECT_TRUE(err.IsSuccess()) << err.AsString();
    return id;
}

uint32_t TableViewFixture::Afile(uint64_t jobId, int64_t endTime, uint64_t afileNumber, uint32_t orbin,
                                 uint32_t group) {
    uint32_t image = 0;
    // The image is made with a time 60 below endTime, so 1000 gives 940; an endTime under 60 would
    // wrap in the unsigned cast.
    KeskError err = m_common.GetOrCreateImage(jobId, orbin, 0x2, static_cast<uint32_t>(endTime - 60), "", image);
    EXPECT_TRUE(err.IsSuccess()) << err.AsString();
    // The call that makes the image takes no end time, so the row is found again by its new id,
    // changed and written back; the group of the archive file below is set the same way.
    I2::ImageTableCursor* imageRow = m_common.GetImageTable()->SearchByImageId(image, I2::kCompareExact);
    EXPECT_TRUE(imageRow->IsOK());
    imageRow->SetEndTime(static_cast<uint32_t>(endTime));
    EXPECT_EQ(imageRow->UpdateRecord(), 0);

    uint32_t afile = 0;
    err = m_common.GetOrCreateAfileId(afileNumber, orbin, image, afile);
    EXPECT_TRUE(err.IsSuccess()) << err.AsString();
    I2::ArchiveFileTableCursor* afileRow = m_common.GetArchiveFileTable()->SearchByAfileId(afile, I2::kCompareExact);
    EXPECT_TRUE(afileRow->IsOK());
    afileRow->SetGroup(group);
    EXPECT_EQ(afileRow->UpdateRecord(), 0);
    return afile;
}

void TableViewFixture::Directory(uint32_t node, const std::string& path) {
    I2::DirectoryTable* table = m_view.GetDBDirectoryTable();
    I2::DirectoryTableCursor* record = table->NewRecord();
    record->SetNodeId(node);
    record->SetPath(path);
    EXPECT_EQ(table->AddRecord(), I2::kAddRecordAdded);
}

void TableViewFixture::Node(uint32_t node, const std::string& objectGuid) {
    I2::DBNodeTable* table = m_view.GetDBNodeTable();
    I2::DBNodeTableCursor* record = table->NewRecord();
    record->SetNodeId(node);
    record->SetObjectGuid(objectGuid);
    EXPECT_EQ(table->AddRecord(), I2::kAddRecordAdded);
}

template <class Table>
uint64_t TableViewFixture::AddRow(Table* table, const TableRow& row) {
    // The cursors of both tables share these setters, so one body fills either. The version id is
    // not set here but read back from the record once AddRecord has stored it.
    auto* record = table->NewRecord();
    record->SetNameId(NameId(row.name));
    record->SetParentId(row.parent);
    record->SetNodeId(row.node);
    record->SetAfileId(row.afile);
    record->SetOffset(row.offset);
    record->SetFlags(row.flags);
    record->SetIdxFlags(row.idxFlags);
    EXPECT_EQ(table->AddRecord(), I2::kAddRecordAdded);
    return record->GetVersionId();
}

uint64_t TableViewFixture::TreeRow(const TableRow& row) { return AddRow(m_view.GetDBTreeTable(), row); }

uint64_t TableViewFixture::VersionRow(const TableRow& row) { return AddRow(m_view.GetDBVersionTable(), row); }

void TableViewFixture::Metadata(uint64_t versionId, const IdxMetadata::IdxMetaData& record) {
    std::string bytes;
    // ASSERT_EQ returns from this function, so a record that fails to serialize adds no row.
    ASSERT_EQ(record.SerializeBinary(bytes), 0);
    I2::MetaDataTable* table = m_view.GetDBMetaDataTable();
    I2::MetaDataTableCursor* stored = table->NewRecord();
    stored->SetVersionId(versionId);
    stored->SetValue(bytes);
    EXPECT_EQ(table->AddRecord(), I2::kAddRecordAdded);
}

}  // namespace IdxTest
