/*
 * Builds a throwaway index on disk and fills it through the views' own calls. The helpers chain by
 * id: AddJob gives the image that AddAfile and AddVersion take, AddAfile gives the archive file
 * for AddVersion, and AddLocation takes the version id. Errors of the index calls are recorded as
 * non-fatal test failures, so a helper runs on and returns its id variable, which starts at 0.
 */
#include "support/IndexFixture.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "messages/MessageClasses.h"

namespace IdxTest {

using namespace I2;

IndexFixture::IndexFixture(char delimiter) {
    std::string pattern = (std::filesystem::temp_directory_path() / "idxfix-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X's in place, so it gets the string's writable
    // buffer.
    m_dir = mkdtemp(pattern.data());
    DbViewProps props(true, delimiter, false);
    KeskError err = m_common.Create(m_dir, props);
    EXPECT_TRUE(err.IsSuccess()) << err.AsString();
    m_view = std::make_unique<FSView>();
    m_view->SetCommonView(&m_common);
    err = m_view->create(m_dir + "/V1/C1", props);
    EXPECT_TRUE(err.IsSuccess()) << err.AsString();
    m_view->setComponentViewId("C1", "V1");
}

IndexFixture::~IndexFixture() {
    // The view goes first, since it was given the address of the common view closed next; the
    // directory is removed only after both.
    m_view.reset();
    (void)m_common.close();
    std::error_code ec;
    // The error_code form reports a failed removal in ec instead of throwing a filesystem_error
    // out of a destructor.
    std::filesystem::remove_all(m_dir, ec);
}

uint32_t IndexFixture::AddJob(uint64_t jobId, uint32_t backupType, uint32_t start, uint32_t end,
                              const std::string& appGuid, uint32_t orbin) {
    uint32_t image = 0;
    KeskError err = m_common.GetOrCreateImage(jobId, orbin, backupType, start, appGuid, image);
    EXPECT_TRUE(err.IsSuccess()) << err.AsString();
    // The creating call takes no end time, so the image is looked up again by its id and the end
    // time is written with UpdateRecord.
    ImageTableCursor* cursor = m_common.GetImageTable()->SearchByImageId(image, kCompareExact);
    EXPECT_TRUE(cursor->IsOK());
    cursor->SetEndTime(end);
    cursor->SetAppGuid(appGuid);
    EXPECT_EQ(cursor->UpdateRecord(), 0);
    return image;
}

uint32_t IndexFixture::AddAfile(uint64_t number, uint32_t image, uint32_t flags, uint16_t idxFlags, uint32_t orbin) {
    uint32_t afile = 0;
    KeskError err = m_common.GetOrCreateAfileId(number, orbin, image, afile);
    EXPECT_TRUE(err.IsSuccess()) << err.AsString();
    ArchiveFileTableCursor* cursor = m_common.GetArchiveFileTable()->SearchByAfileId(afile, kCompareExact);
    EXPECT_TRUE(cursor->IsOK());
    // The marks are not arguments of the creating call either; they are set on the row found by id
    // and written by UpdateRecord.
    cursor->SetFlags(flags);
    cursor->SetIdxFlags(idxFlags);
    EXPECT_EQ(cursor->UpdateRecord(), 0);
    return afile;
}

uint64_t IndexFixture::AddVersion(const std::string& path, uint32_t image, uint32_t afile, uint64_t backupTime,
                                  uint32_t flags, uint16_t idxFlags, const std::string& metadata, bool isFolder,
                                  uint64_t appSize) {
    uint32_t node = 0, parent = 0;
    bool isNew = false;
    KeskError err = m_view->AddNode(image, afile, backupTime, path, "", "", "", "", m_view->GetDelimiter(), true,
                                    isFolder, node, parent, isNew);
    EXPECT_TRUE(err.IsSuccess()) << err.AsString();
    FSVersionItem item;
    item.backupTime = backupTime;
    // Bit 0 carries the folder mark and joins the caller's flags: flags 0x4 with isFolder true
    // gives 0x5.
    item.flags = flags | (isFolder ? 1u : 0u);
    item.idxFlags = idxFlags;
    item.metadata = metadata;
    item.appSize = appSize;
    uint64_t versionId = 0;
    err = m_view->AddVersionWithNodeLock(image, afile, node, parent, "", item, false, false, isNew, &versionId);
    EXPECT_TRUE(err.IsSuccess()) << err.AsString();
    return versionId;
}

void IndexFixture::Delete(const std::string& path, uint32_t image) {
    uint32_t node = m_view->PathExists(path);
    // A fatal assertion returns from this function at once, so DeleteVersion is not called with
    // node 0 for an unknown path.
    ASSERT_NE(node, 0u) << path;
    FSVersionItem item;
    bool isFolder = false;
    uint32_t folders = 0, files = 0;
    KeskError err = m_view->DeleteVersion(image, node, item, isFolder, folders, files, false);
    EXPECT_TRUE(err.IsSuccess()) << err.AsString();
}

void IndexFixture::AddLocation(uint64_t versionId, uint32_t afile, uint64_t offset) {
    LocationTable* table = m_view->GetLocationTable();
    // AddRecord takes no argument: it adds the record handed out here, so the fields are set
    // between the two calls.
    LocationTableCursor* record = table->NewRecord();
    record->SetVersionId(versionId);
    record->SetAfileId(afile);
    record->SetOffset(offset);
    EXPECT_EQ(table->AddRecord(), kAddRecordAdded);
}

std::string IndexFixture::SecurityMetadata(const std::string& securityText) {
    IdxMetadata::IdxMetaData metadata;
    metadata.edit(IdxMetadata::IdxMetaData::kSecurity).set(IdxMetadata::SecurityMetadata::kSecurity, securityText);
    std::string out;
    EXPECT_EQ(metadata.SerializeBinary(out), 0);
    return out;
}

uint32_t IndexFixture::AclId(const std::string& sid) {
    uint32_t id = 0;
    KeskError err = m_common.GenerateAclId(sid, id);
    EXPECT_TRUE(err.IsSuccess()) << err.AsString();
    return id;
}

}  // namespace IdxTest
