// What the store does for the index commands of playback: archive-file information by command
// type, a delete that keeps the job's own re-added version, stubs made unresolved again, and the
// copy of earlier versions into a job's image.
#include <gtest/gtest.h>

#include "IndexDbFixture.h"
#include "indexdb/ResultSet.h"

using namespace I2;
using namespace I2::Testing;

namespace {

TEST(IndexCommandStoreTest, ArchiveFileInformationIsRecordedByCommandType) {
    TempDir dir;
    OpenDatabase db(dir.Path());
    ArchiveFileInfo info;
    info.afileNumber = 8;
    info.orbinNumber = 2;
    info.hasOffset = true;
    info.offset = 100;
    EXPECT_EQ(db.common.HandleArchiveFile(5, info, 4).GetErrNo(), 1001) << "a commit of an unannounced file";
    info.flags = 0x1;
    ASSERT_TRUE(db.common.HandleArchiveFile(5, info, 3).IsSuccess());
    info.offset = 50;
    info.flags = 0x40;
    ASSERT_TRUE(db.common.HandleArchiveFile(6, info, 7).IsSuccess());
    ArchiveFileTableCursor* afile = db.common.GetArchiveFileTable()->SearchByAfileOrbin(8, 2, kCompareExact);
    ASSERT_TRUE(afile->IsOK());
    EXPECT_EQ(afile->GetImageId(), 5u);
    EXPECT_EQ(afile->GetValidOffset(), 100u);
    EXPECT_EQ(afile->GetFlags(), 0x41u);
}

TEST(IndexCommandStoreTest, ADeleteEndsEarlierVersionsAndKeepsTheJobsOwn) {
    TempDir dir;
    OpenDatabase db(dir.Path());
    FSView& view = *db.views[0];
    const uint64_t old = AddItem(view, "/f", false, 1, 100);
    const uint64_t own = AddItem(view, "/f", false, 2, 200);
    uint32_t node = 0, folders = 0, files = 0;
    bool isFolder = false;
    node = view.PathExists("/f");
    ASSERT_TRUE(view.DeleteVersion(2, node, FSVersionItem(), isFolder, folders, files, false).IsSuccess());
    EXPECT_EQ(files, 1u);
    EXPECT_EQ(view.GetVersionTable()->SearchByVersionId(old, kCompareExact)->GetDeathImage(), 2u);
    EXPECT_EQ(view.GetVersionTable()->SearchByVersionId(own, kCompareExact)->GetDeathImage(), 0u);
}

TEST(IndexCommandStoreTest, ResolvedStubsOfADataGuidBecomeUnresolved) {
    TempDir dir;
    OpenDatabase db(dir.Path());
    StubTable* stubs = db.views[0]->GetStubTable();
    const std::string guid(16, '\x7');
    const std::string other(16, '\x8');
    for (auto [g, type] : {std::pair{guid, kStubResolved}, {guid, kStubLargeFile}, {guid, kStubDangling},
                           {other, kStubResolved}}) {
        StubTableCursor* stub = stubs->NewRecord();
        stub->SetDataGuid(g);
        stub->SetStubType(type);
        ASSERT_EQ(stubs->AddRecord(), kAddRecordAdded);
    }
    uint32_t marked = 0;
    ASSERT_TRUE(db.views[0]->MarkAllStubsAsNotResolvedForGUID(guid.data(), "07", "/p", &marked).IsSuccess());
    EXPECT_EQ(marked, 1u);
    std::vector<uint16_t> types;
    for (StubTableCursor* stub = stubs->Scan(); stub->IsOK(); (*stub)++) types.push_back(stub->GetStubType());
    EXPECT_EQ(types, (std::vector<uint16_t>{kStubPotentiallyDangling, kStubLargeFile, kStubDangling, kStubResolved}));
}

TEST(IndexCommandStoreTest, ACopyCarriesLiveVersionsOfTheSelectedArchiveFilesIntoTheImage) {
    TempDir dir;
    OpenDatabase db(dir.Path());
    FSView& view = *db.views[0];
    AddItem(view, "/a", false, 1, 100);  // archive file 1 (the fixture's)
    AddItem(view, "/b", false, 1, 100);
    AddItem(view, "/b", false, 3, 300);  // already in the image: kept as it is
    uint32_t copied = 0;
    ASSERT_TRUE(view.CopySelectedChildren({1}, 3, false, nullptr, &copied).IsSuccess());
    EXPECT_EQ(copied, 1u);
    VersionTableCursor* newest =
        view.GetVersionTable()->SearchByNodeOrderBy(view.PathExists("/a"), UINT64_MAX, kCompareNextDown);
    EXPECT_EQ(newest->GetBirthImage(), 3u);
    EXPECT_EQ(view.GetNumVersions(), 4u);
    ASSERT_TRUE(view.CopySelectedChildren({9}, 4, false, nullptr, &copied).IsSuccess());
    EXPECT_EQ(copied, 0u);
}

}  // namespace
