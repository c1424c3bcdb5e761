// The copy to the management server's folder: each record's file lands whole in the destination
// below the configured folder; without one configured, the connection is refused.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/ConfigLoader.h"
#include "support/ActionLogFixture.h"
#include "support/ArchiveContents.h"
#include "transfer/KeskCopyFile.h"

namespace {

_KESKS_FILE_COPY_INFO Record(const std::string& source, const std::string& name, const std::string& destination) {
    _KESKS_FILE_COPY_INFO record;
    // Zeroing the whole record first supplies the terminators: each strncpy below copies at most
    // size - 1 bytes, so the last byte of its field stays zero. A longer string is cut without
    // notice.
    std::memset(&record, 0, sizeof(record));
    std::strncpy(record.sourceFolder, source.c_str(), sizeof(record.sourceFolder) - 1);
    std::strncpy(record.request.fileName, name.c_str(), sizeof(record.request.fileName) - 1);
    std::strncpy(record.request.destinationFolder, destination.c_str(), sizeof(record.request.destinationFolder) - 1);
    return record;
}

class KeskCopyFileTest : public ::testing::Test {
protected:
    // The override is set through a static call and would outlast the test, so the test without a
    // configured folder could find one. TearDown runs even after a failed ASSERT.
    void TearDown() override { I2::Utils::ConfigLoader::ClearOverrides(); }
    IdxTest::ScratchDirectory m_dir{"copyfile"};
};

TEST_F(KeskCopyFileTest, CopiesEachRecordIntoTheDestinationBelowTheConfiguredFolder) {
    // Has to be in place before GetConnection, which fails when no folder is configured.
    I2::Utils::ConfigLoader::SetOverride(KeskCopyFile::kManagementServerFolderKey, m_dir.file("vq"));
    IdxTest::WriteWholeFile(m_dir.file("db1.7z"), "archive");
    IdxTest::WriteWholeFile(m_dir.file("db1.7z.001"), "volume");
    // A file of someone else's under the name a work file of the copy might take.
    std::filesystem::create_directories(m_dir.file("vq/x/KeskIdxDB/bs1"));
    IdxTest::WriteWholeFile(m_dir.file("vq/x/KeskIdxDB/bs1/db1.7z.partial"), "kept");
    KeskCopyFile copier;
    ASSERT_TRUE(copier.GetConnection("localhost", "client1", false).IsSuccess());
    // One source folder ends in a slash and the other does not; both must resolve. The
    // destination's leading slash does not make it absolute: /x/KeskIdxDB/bs1 lands in
    // vq/x/KeskIdxDB/bs1.
    const std::vector<_KESKS_FILE_COPY_INFO> records{Record(m_dir.path() + "/", "db1.7z", "/x/KeskIdxDB/bs1"),
                                                     Record(m_dir.path(), "db1.7z.001", "/x/KeskIdxDB/bs1")};
    KeskError err = copier.CopyFiles(records, false, nullptr, "sLEvexternal", "sLEvexternalCallback", KeskCopyFileArgs{});
    ASSERT_TRUE(err.IsSuccess()) << err.AsString();
    EXPECT_EQ(IdxTest::ReadWholeFile(m_dir.file("vq/x/KeskIdxDB/bs1/db1.7z")), "archive");
    EXPECT_EQ(IdxTest::ReadWholeFile(m_dir.file("vq/x/KeskIdxDB/bs1/db1.7z.001")), "volume");

    // A missing source ends the copy with its failure, and leaves no partial file.
    err = copier.CopyFiles({Record(m_dir.path(), "absent.7z", "/x/KeskIdxDB/bs1")}, false, nullptr, "", "", {});
    EXPECT_EQ(err.GetErrNo(), 2);
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(m_dir.file("vq/x/KeskIdxDB/bs1")))
        names.insert(entry.path().filename().string());
    // Comparing the whole set catches a leftover under any name: two copies and the planted file
    // are expected, so a work file from either call would be a fourth entry.
    EXPECT_EQ(names, (std::set<std::string>{"db1.7z", "db1.7z.001", "db1.7z.partial"}));
    EXPECT_EQ(IdxTest::ReadWholeFile(m_dir.file("vq/x/KeskIdxDB/bs1/db1.7z.partial")), "kept");
}

TEST_F(KeskCopyFileTest, WithoutAConfiguredFolderNothingIsCopied) {
    KeskCopyFile copier;
    EXPECT_EQ(copier.GetConnection("localhost", "client1", false).GetErrNo(), 2);
    // Even an empty list is an error without a connection, so having nothing to copy does not hide
    // the failed GetConnection.
    EXPECT_EQ(copier.CopyFiles({}, false, nullptr, "", "", {}).GetErrNo(), 22);
}

}  // namespace
