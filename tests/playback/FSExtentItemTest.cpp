// File-system extents of large files played as add-item commands: the row each leaves under its
// container version, the refusals, and a large file whose extents all arrived found complete by
// the commit's large-file validation.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/ActionLogFixture.h"
#include "support/IndexHome.h"
#include "core/IdxUnixFSApp.h"
#include "dbmanager/DbCache.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "dbmanager/IndexDirManager.h"
#include "framework/ActionLogCommands.h"
#include "framework/BackupJobInfo.h"
#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"
#include "messages/MessageClasses.h"

using namespace I2;
namespace Cmd = I2::ActionLogCommands;

namespace {

const char* kGroup = "bs1";
const char* kDbName = "db1";
const char* kContainerGuid = "00112233445566778899aabbccddeeff";
// AddContainer gives this flag to large files and 0x1 to folders, so the "path of a folder" case
// meets an item that exists but is no container.
constexpr int64_t kContainerFlag = int64_t{1} << 28;
// Mask on a version's index flags, set when a large file is played and cleared by the large-file
// validation once its extents are found complete.
constexpr uint16_t kIncomplete = 0x100;
// Differs from the 6 that Extent() uses, so an extent's archive file is not one that its
// container's command has already brought into the index.
constexpr int64_t kAfileNumber = 5;

class FSExtentItemTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The table test calls SetUp again for each case without a TearDown between. The app has a
        // database open under the home, so it goes before the home does.
        m_app.reset();
        m_home.reset();
        m_home.emplace("fs-extent-items");
        ASSERT_TRUE(m_home->CreateDatabase(kGroup, kDbName).IsSuccess());
        m_app = std::make_unique<IdxUnixFSApp>();
        ASSERT_TRUE(m_app->OpenDb(db_params_t(kGroup, kDbName), DBMODE_WRITE).IsSuccess());
        m_job.SetBkpType(0x4);
        m_job.SetLargeFileBackup(true);
        // The app gets a pointer to the fixture's own job object, which must therefore outlive the
        // app.
        m_app->SetJobInfoObject(&m_job);
        CommonView* common = nullptr;
        ASSERT_TRUE(m_app->OpenCommonView(common).IsSuccess());
        // Two images let one path have an older version and a version of the job. The second image
        // has job id 7 and type 0x4, the same as m_job.
        ASSERT_TRUE(common->GetOrCreateImage(1, 0, 0x2, 100, "", m_oldImage).IsSuccess());
        ASSERT_TRUE(common->GetOrCreateImage(7, 0, 0x4, 200, "", m_image).IsSuccess());
    }
    void TearDown() override {
        m_app.reset();
        m_home.reset();
    }

    // Returns the playback error instead of asserting, so that refusals can be checked. The image
    // is a parameter because containers are played into both images.
    KeskError Play(const KeskMessageBase& command, uint32_t image) {
        Indexing::IdxCommand typed(command);
        databrowse::DatabaseInfo db;
        db.set(databrowse::DatabaseInfo::kDb, kDbName);
        db.set(databrowse::DatabaseInfo::kView, "default");
        db.set(databrowse::DatabaseInfo::kComponent, "1");
        PlayBackDebugInfo counters;
        return m_app->PlayCommand(db, image, &typed, counters, "1");
    }
    // A large file of extentCount extents (all announced), as the job plays it.
    void AddContainer(const std::string& path, uint32_t image, int64_t extentCount, bool folder = false) {
        Cmd::FSItemSpec item;
        item.path = path;
        item.backupTime = image == m_oldImage ? 100 : 200;
        item.archiveFileNumber = kAfileNumber;
        item.flags = folder ? 0x1 : kContainerFlag;
        // Only the job's version of /big/file carries the GUID. The other containers, its older
        // version included, can be reached by path alone.
        item.versionGuid = image == m_image && path == "/big/file" ? kContainerGuid : "";
        Cmd::MetadataSpec metadata;
        // The last field is a one-byte bitmap with a bit per extent: 2 extents give (1 << 2) - 1 =
        // 0x03, 3 give 0x07. One byte holds at most 8 extents.
        metadata.extents = Cmd::ExtentInfoSpec{extentCount, 4096, std::string(1, static_cast<char>((1 << extentCount) - 1))};
        ASSERT_TRUE(Play(Cmd::MakeAddItem(item, &metadata), image).IsSuccess()) << path;
    }
    FSView* View() {
        FSView* view = nullptr;
        EXPECT_TRUE(m_app->OpenFsView("default", "1", view).IsSuccess());
        return view;
    }
    // The newest version of path born in image.
    uint64_t VersionOf(const std::string& path, uint32_t image) {
        FSView* view = View();
        const uint32_t node = view->PathExists(path);
        // Starting from the highest possible order and stepping down visits the newest version
        // first. An unknown path has node 0, which skips the loop and returns 0.
        VersionTableCursor* version = view->GetVersionTable()->SearchByNodeOrderBy(node, UINT64_MAX, kCompareNextDown);
        for (; node != 0 && version->IsOK() && version->GetNodeId() == node; (*version)++) {
            if (version->GetBirthImage() == image) return version->GetVersionId();
        }
        return 0;
    }
    // Holds the archive file number rather than the index's own id, so expected rows can be
    // written as constants. The defaulted comparison lets whole vectors be compared.
    struct Row {
        uint64_t extentId, afileNumber, offset;
        uint32_t flags;
        uint64_t backupTime;
        bool operator==(const Row&) const = default;
    };
    std::vector<Row> RowsOf(uint64_t versionId) {
        FSView* view = View();
        std::vector<Row> rows;
        // Walks down from the largest backup time, so rows come newest first; the loop ends at the
        // first row of another version.
        FSExtentTableCursor* extent = view->GetFSExtentTable()->SearchByVersionIdBackupTime(versionId, UINT64_MAX,
                                                                                             kCompareNextDown);
        for (; extent->IsOK() && extent->GetVersionId() == versionId; (*extent)++) {
            uint64_t number = 0;
            EXPECT_TRUE(view->GetCommonView()->GetAfileNumberForAfileId(extent->GetAfileId(), number).IsSuccess());
            rows.push_back({extent->GetExtentId(), number, extent->GetOffset(), extent->GetFlags(),
                            extent->GetBackupTime()});
        }
        return rows;
    }

    std::optional<IdxTest::IndexHome> m_home;
    BackupJobInfo m_job{"job-7", kGroup, kDbName, 7};
    std::unique_ptr<IdxUnixFSApp> m_app;
    uint32_t m_oldImage = 0;
    uint32_t m_image = 0;
};

// Offset and backup time follow from the id, so each extent's row is distinct: id 1 gives offset
// 4096 * 2 = 8192 and time 301.
Cmd::FSExtentSpec Extent(int64_t id, const std::string& guid, const std::string& path) {
    Cmd::FSExtentSpec spec;
    spec.extentId = id;
    spec.archiveFileNumber = 6;
    spec.offset = 4096 * (id + 1);
    spec.size = 4096;
    spec.flags = 0x1;
    spec.backupTime = 300 + id;
    spec.containerVersionGuid = guid;
    spec.containerPath = path;
    return spec;
}

// Either guid or path may be empty; an empty one is not used to name the container.
struct ExtentCase {
    const char* name;
    std::string guid;
    std::string path;
    int errNo;  // 0: the row is added to the container version of the job
};

// Error 22 is for a reference that cannot name a container: none given, malformed, or a folder.
// Error 2 is for a well-formed one that matches no version of the job.
const std::vector<ExtentCase> kExtentCases = {
    {"by version GUID", kContainerGuid, "", 0},
    {"by prefixed version GUID", std::string("trox_") + kContainerGuid, "", 0},
    {"GUID before path", kContainerGuid, "/big/other", 0},
    {"by path: the job's version, not the older one", "", "/big/file", 0},
    {"names no container", "", "", 22},
    {"malformed GUID", "xyz", "", 22},
    {"unknown GUID", "ffeeddccbbaa99887766554433221100", "", 2},
    {"unknown path", "", "/big/none", 2},
    {"path without a version of the job", "", "/big/old-only", 2},
    {"path of a folder", "", "/big/folder", 22},
};

TEST_F(FSExtentItemTest, AnExtentJoinsItsContainerVersionOrIsRefused) {
    for (const ExtentCase& c : kExtentCases) {
        SCOPED_TRACE(c.name);
        SetUp();
        AddContainer("/big/file", m_oldImage, 2);
        AddContainer("/big/file", m_image, 2);
        AddContainer("/big/other", m_image, 2);
        AddContainer("/big/old-only", m_oldImage, 2);
        AddContainer("/big/folder", m_image, 2, true);
        // Counted after the containers are in, so any later difference comes from the extent
        // command alone.
        const uint64_t extentsBefore = View()->GetFSExtentTable()->GetRecordCount();

        KeskError err = Play(Cmd::MakeAddFSExtent(Extent(1, c.guid, c.path)), m_image);
        EXPECT_EQ(err.GetErrNo(), c.errNo) << err.AsString();
        if (c.errNo != 0) {
            // Counting the whole table also catches a row left under some other version, which a
            // look at one container would miss.
            EXPECT_EQ(View()->GetFSExtentTable()->GetRecordCount(), extentsBefore);
            continue;
        }
        // In the "GUID before path" case the path names another existing container, so finding the
        // row here shows that the GUID decides.
        EXPECT_EQ(RowsOf(VersionOf("/big/file", m_image)), (std::vector<Row>{{1, 6, 8192, 0x1, 301}}));
        EXPECT_TRUE(RowsOf(VersionOf("/big/file", m_oldImage)).empty());
        // The extent's archive file is the job's: in its image, created on first sight.
        uint32_t afileId = 0;
        ASSERT_TRUE(View()->GetCommonView()->GetAfileId(6, 0, afileId).IsSuccess());
        EXPECT_EQ(View()->GetCommonView()->GetArchiveFileTable()->SearchByAfileId(afileId, kCompareExact)->GetImageId(),
                  m_image);
    }
}

TEST_F(FSExtentItemTest, ALargeFileWhoseExtentsAllArrivedIsCompleteAtCommit) {
    AddContainer("/big/file", m_image, 3);
    AddContainer("/big/short", m_image, 3);
    FSView* view = View();
    // Played as incomplete until its extents are checked.
    const uint64_t complete = VersionOf("/big/file", m_image);
    const uint64_t missing = VersionOf("/big/short", m_image);
    EXPECT_NE(view->GetVersionTable()->SearchByVersionId(complete, kCompareExact)->GetIdxFlags() & kIncomplete, 0);
    for (int64_t id = 0; id < 3; ++id) {
        ASSERT_TRUE(Play(Cmd::MakeAddFSExtent(Extent(id, kContainerGuid, "")), m_image).IsSuccess());
        // /big/short gets extents 0 and 2 but never 1. With a gap in the middle, the arrival of
        // the last extent does not make the file complete.
        if (id != 1) {
            ASSERT_TRUE(Play(Cmd::MakeAddFSExtent(Extent(id, "", "/big/short")), m_image).IsSuccess());
        }
    }
    EXPECT_EQ(RowsOf(complete).size(), 3u);

    DbCache* cache = nullptr;
    ASSERT_TRUE(IdxCTreeDbManager::Instance()->GetDbCache(db_params_t(kGroup, kDbName), cache).IsSuccess());
    int incomplete = 0;
    // The validation compares what each container announced with the rows that arrived: /big/file
    // has 3 of 3, /big/short 2 of 3, hence a count of 1.
    KeskError err = m_app->DoLargeFileValidation(&m_job, cache, m_image, incomplete);
    ASSERT_TRUE(err.IsSuccess()) << err.AsString();
    EXPECT_EQ(incomplete, 1);
    view = View();
    EXPECT_EQ(view->GetVersionTable()->SearchByVersionId(complete, kCompareExact)->GetIdxFlags() & kIncomplete, 0);
    // The flag must stay on the file with the gap; clearing it for every container of the image
    // would pass the check above but fail here.
    EXPECT_NE(view->GetVersionTable()->SearchByVersionId(missing, kCompareExact)->GetIdxFlags() & kIncomplete, 0);
}

}  // namespace
