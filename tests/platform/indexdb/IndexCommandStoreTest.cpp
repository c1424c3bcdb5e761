// What the store does for the index commands of playback: archive-file information by command
// type, a delete that ends the version browse shows, stubs made unresolved again, and the
// copy of earlier versions into a job's image.
#include <gtest/gtest.h>

#include "support/IndexDbFixture.h"
#include "indexdb/ResultSet.h"

using namespace I2;
using namespace IdxTest;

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

// A delete ends the version browse shows of a path, whatever a killed or failed job (an image
// that never ended) did to it before; it never reaches versions older than that one, and keeps
// what its own log added after it.
struct DeleteCase {
    const char* name;
    std::vector<std::pair<uint32_t, uint32_t>> versions;  // (birth, death) by image index, oldest first
    bool reAddInTheDeletingLog;
    std::vector<uint32_t> deaths;  // by image index, oldest version first (a re-add last)
    uint32_t filesDeleted;
};

TEST(IndexCommandStoreTest, ADeleteEndsTheVersionBrowseShows) {
    // Image indexes: 1 and 2 ended jobs, 3 a job killed before its end, 4 the deleting job.
    enum : uint32_t { kNone, kEnded1, kEnded2, kKilled, kDeleting };
    const DeleteCase cases[] = {
        {"an earlier job's version", {{kEnded1, kNone}}, false, {kDeleting}, 1},
        {"added by an earlier log of the deleting job", {{kEnded1, kNone}, {kDeleting, kNone}}, false,
         {kNone, kDeleting}, 1},
        {"re-added after the delete in its log", {{kEnded1, kNone}}, true, {kDeleting, kNone}, 1},
        {"deleted by an ended job", {{kEnded1, kEnded2}}, false, {kEnded2}, 0},
        {"deleted by a killed job", {{kEnded1, kKilled}}, false, {kDeleting}, 1},
        {"superseded by a version a killed job deleted", {{kEnded1, kNone}, {kEnded2, kKilled}}, false,
         {kNone, kDeleting}, 1},
        {"superseded only by a killed job's version", {{kEnded1, kNone}, {kKilled, kNone}}, false,
         {kDeleting, kDeleting}, 1},
        {"superseded by a deleted version", {{kEnded1, kNone}, {kEnded2, kEnded2}}, false, {kNone, kEnded2}, 0},
    };
    for (const DeleteCase& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        OpenDatabase db(dir.Path());
        FSView& view = *db.views[0];
        uint32_t images[5] = {};
        for (uint32_t job = kEnded1; job <= kDeleting; ++job) {
            ASSERT_TRUE(db.common.GetOrCreateImage(job, 0, 0x4, 100 * job, "", images[job]).IsSuccess());
            if (job == kKilled || job == kDeleting) continue;
            ImageTableCursor* image = db.common.GetImageTable()->SearchByImageId(images[job], kCompareExact);
            image->SetEndTime(100 * job + 10);
            ASSERT_EQ(image->UpdateRecord(), 0);
        }
        std::vector<uint64_t> ids;
        for (auto [birth, death] : c.versions) {
            ids.push_back(AddItem(view, "/f", false, images[birth], 100 * birth));
            if (death == kNone) continue;
            VersionTableCursor* version = view.GetVersionTable()->SearchByVersionId(ids.back(), kCompareExact);
            version->SetDeathImage(images[death]);
            ASSERT_EQ(version->UpdateRecord(), 0);
        }

        ASSERT_TRUE(db.Store().Begin().IsSuccess());
        if (c.reAddInTheDeletingLog) ids.push_back(AddItem(view, "/f", false, images[kDeleting], 400));
        uint32_t node = view.PathExists("/f"), folders = 0, files = 0;
        bool isFolder = false;
        ASSERT_TRUE(
            view.DeleteVersion(images[kDeleting], node, FSVersionItem(), isFolder, folders, files, false).IsSuccess());
        ASSERT_TRUE(db.Store().Commit().IsSuccess());

        std::vector<uint32_t> deaths;
        for (uint64_t id : ids) deaths.push_back(view.GetVersionTable()->SearchByVersionId(id, kCompareExact)->GetDeathImage());
        std::vector<uint32_t> expected;
        for (uint32_t index : c.deaths) expected.push_back(images[index]);
        EXPECT_EQ(deaths, expected);
        EXPECT_EQ(files, c.filesDeleted);
    }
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

// A copy gets a version GUID of its own, so a lookup by version GUID finds one version; the same
// copy made again (in a replayed commit) gets the same GUID.
TEST(IndexCommandStoreTest, ACopiedVersionGetsAGuidOfItsOwnTheSameEachTimeItIsMade) {
    const std::string sourceGuid("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff", 16);
    std::string copyGuids[2];
    for (std::string& copyGuid : copyGuids) {
        TempDir dir;
        OpenDatabase db(dir.Path());
        FSView& view = *db.views[0];
        const uint64_t source = AddItem(view, "/a", false, 1, 100, sourceGuid);
        uint32_t copied = 0;
        ASSERT_TRUE(view.CopySelectedChildren({1}, 3, false, nullptr, &copied).IsSuccess());
        ASSERT_EQ(copied, 1u);
        VersionTableCursor* original = view.GetVersionTable()->SearchByVersionId(source, kCompareExact);
        ASSERT_TRUE(original->IsOK());
        const std::string stored = original->GetVersionGuid();
        ASSERT_FALSE(stored.empty());
        VersionTableCursor* copy =
            view.GetVersionTable()->SearchByNodeOrderBy(view.PathExists("/a"), UINT64_MAX, kCompareNextDown);
        ASSERT_TRUE(copy->IsOK());
        ASSERT_EQ(copy->GetBirthImage(), 3u);
        copyGuid = copy->GetVersionGuid();
        EXPECT_EQ(copyGuid.size(), stored.size());
        EXPECT_NE(copyGuid, stored);
        for (const std::string& guid : {stored, copyGuid}) {
            size_t found = 0;
            VersionTableCursor* byGuid =
                view.GetVersionTable()->SearchByVersionGuid(guid.data(), guid.size(), kCompareExact);
            for (; byGuid->IsOK() && byGuid->GetVersionGuid() == guid; (*byGuid)++) ++found;
            EXPECT_EQ(found, 1u);
        }
    }
    EXPECT_EQ(copyGuids[0], copyGuids[1]);
}

}  // namespace
