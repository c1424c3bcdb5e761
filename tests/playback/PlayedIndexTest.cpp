// What an index built by playback holds for the read road, on one index made from job
// descriptions: stub rows with their data GUIDs and kinds, ACL-only versions, the object GUIDs of
// folders only seen as ancestors, the ACL ids of every SID a security text names, the playback
// progress in the database cache; and the commit's large-file pass only for jobs that had large
// files.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/EvDebug.h"
#include "base/EvLogSink.h"
#include "core/IdxFSApp.h"
#include "dbmanager/DbCache.h"
#include "dbmanager/IdxCTreeDbManager.h"
#include "indexdb/CommonView.h"
#include "indexdb/FSView.h"
#include "playback/FSItemRecords.h"
#include "support/PlayedIndex.h"

namespace I2 {
namespace {

using IdxTest::PlayedIndex;
using IdxTest::PlayedItem;
using IdxTest::PlayedJob;

constexpr uint16_t kIncompleteLargeFile = 1u << 8;
constexpr uint16_t kAclOnly = 1u << 9;
constexpr uint16_t kHasMetadata = 1u << 4;
const std::string kDataGuid = "0123456789abcdef0123456789abcdef";
const std::string kLargeDataGuid = "fedcba9876543210fedcba9876543210";

PlayedItem File(const std::string& path) {
    PlayedItem item;
    item.path = path;
    return item;
}

// The newest version of path in the view.
VersionTableCursor* Newest(FSView& view, const std::string& path) {
    const uint32_t node = view.PathExists(path);
    VersionTableCursor* version = view.GetVersionTable()->SearchByNodeOrderBy(node, UINT64_MAX, kCompareNextDown);
    return node != 0 && version->IsOK() && version->GetNodeId() == node ? version : nullptr;
}

struct StubRow {
    std::string dataGuid;
    uint16_t type;
    bool operator==(const StubRow&) const = default;
};

class PlayedIndexTest : public ::testing::Test {
protected:
    // Job 1: a tree whose folders are never sent themselves, private and shared files, a link, a
    // stub, a large file's stub and a large file; job 2, later: an ACL-only version of the large
    // file, a new file and a deletion.
    static std::vector<PlayedJob> Jobs() {
        PlayedJob first;
        first.jobId = 31;
        PlayedItem report = File("/home/alice/docs/report.txt");
        report.securityText = "S-1-22-1-1000:A:110;S-1-22-2-100:A:100";
        PlayedItem shared = File("/home/shared/notes.txt");
        shared.securityText = "S-1-22-1-1001:A:110;S-1-1-0:A:100;S-1-5-21-7:D:000";
        PlayedItem link = File("/home/alice/latest");
        link.linkTarget = "/home/alice/docs/report.txt";
        PlayedItem stub = File("/home/alice/old.doc");
        stub.stubDataGuid = kDataGuid;
        PlayedItem largeStub = File("/home/alice/old.iso");
        largeStub.stubDataGuid = kLargeDataGuid;
        largeStub.stubType = 3000;
        PlayedItem large = File("/home/alice/disk.img");
        large.extentCount = 10;
        first.items = {report, shared, link, stub, largeStub, large, File("/tmp/scratch")};

        PlayedJob second;
        second.jobId = 32;
        second.backupType = 0x4;
        second.backupTime = first.backupTime + 3600;
        PlayedItem aclOnly = large;
        aclOnly.aclOnly = true;
        aclOnly.modTime = first.backupTime;
        aclOnly.securityText = "S-1-22-1-1000:A:100";
        second.items = {aclOnly, File("/home/alice/docs/new.txt")};
        second.deletions = {"/tmp/scratch"};
        return {first, second};
    }

    void SetUp() override {
        for (const PlayedJob& job : Jobs()) {
            KeskError err = m_index.Play(job);
            ASSERT_TRUE(err.IsSuccess()) << err.AsString();
        }
        m_view = m_index.View();
        ASSERT_NE(m_view, nullptr);
    }

    std::vector<StubRow> StubRowsOf(const std::string& path) {
        std::vector<StubRow> rows;
        VersionTableCursor* version = Newest(*m_view, path);
        if (version == nullptr) return rows;
        const uint64_t id = version->GetVersionId();
        StubTable* stubs = m_view->GetStubTable();
        auto cursor = stubs->NewCursor();
        stubs->Scan(*cursor);
        for (; cursor->IsOK(); (*cursor)++) {
            if (cursor->GetVersionId() == id) {
                rows.push_back({FSItemRecords::GuidText(cursor->GetDataGuid()), cursor->GetStubType()});
            }
        }
        return rows;
    }

    PlayedIndex m_index;
    FSView* m_view = nullptr;
};

TEST_F(PlayedIndexTest, StubsHaveTheirRowsBesideTheirVersions) {
    // The job's commit looked for the data of the unresolved stub, which the index does not hold.
    EXPECT_EQ(StubRowsOf("/home/alice/old.doc"), (std::vector<StubRow>{{kDataGuid, kStubDangling}}));
    EXPECT_EQ(StubRowsOf("/home/alice/old.iso"), (std::vector<StubRow>{{kLargeDataGuid, kStubLargeFile}}));
    EXPECT_TRUE(StubRowsOf("/home/alice/docs/report.txt").empty());
    EXPECT_EQ(m_view->GetStubTable()->GetRecordCount(), 2u);
}

TEST_F(PlayedIndexTest, LargeFilesAndTheirAclOnlyVersionsAreCheckedAtCommit) {
    const uint32_t node = m_view->PathExists("/home/alice/disk.img");
    std::vector<uint16_t> idxFlags;
    auto cursor = m_view->GetVersionTable()->NewCursor();
    m_view->GetVersionTable()->Search(*cursor, VersionTable::kByNodeOrderBy, {node}, kCompareFirstPart);
    for (; cursor->IsOK() && cursor->GetNodeId() == node; (*cursor)++) idxFlags.push_back(cursor->GetIdxFlags());
    // The full version's extents all arrived, and the ACL-only version matches it: both complete
    // (both carry metadata: the extents record, and the new ACL).
    EXPECT_EQ(idxFlags, (std::vector<uint16_t>{kHasMetadata, kHasMetadata | kAclOnly}));
}

TEST_F(PlayedIndexTest, EveryFolderHasTheObjectGuidOfItsPath) {
    for (const char* folder : {"/", "/home", "/home/alice", "/home/alice/docs", "/home/shared", "/tmp"}) {
        SCOPED_TRACE(folder);
        const uint32_t node = m_view->DirectoryExists(folder);
        ASSERT_NE(node, 0u);
        const std::string guid = FSItemRecords::GuidBytes(FSItemRecords::ObjectGuidOf(folder, true, '/'));
        EXPECT_EQ(m_view->NodeExists(guid.data()), node);
    }
}

TEST_F(PlayedIndexTest, EverySidOfASecurityTextHasItsAclIdAndTheStoredTextNamesIt) {
    CommonView* common = m_index.Common();
    ASSERT_NE(common, nullptr);
    std::set<uint32_t> ids;
    for (const char* sid : {"S-1-22-1-1000", "S-1-22-2-100", "S-1-22-1-1001", "S-1-1-0", "S-1-5-21-7"}) {
        SCOPED_TRACE(sid);
        uint32_t id = 0;
        ASSERT_TRUE(common->LookUpAclId(sid, id).IsSuccess());
        EXPECT_NE(id, 0u);
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 5u);
    uint32_t unknown = 0;
    EXPECT_EQ(common->LookUpAclId("S-1-22-1-4242", unknown).GetErrNo(), 2);

    uint32_t alice = 0, staff = 0;
    ASSERT_TRUE(common->LookUpAclId("S-1-22-1-1000", alice).IsSuccess());
    ASSERT_TRUE(common->LookUpAclId("S-1-22-2-100", staff).IsSuccess());
    VersionTableCursor* report = Newest(*m_view, "/home/alice/docs/report.txt");
    ASSERT_NE(report, nullptr);
    std::string metadata;
    ASSERT_TRUE(m_view->GetMetaDataVal(report->GetVersionId(), metadata).IsSuccess());
    IdxMetadata::IdxMetaData parsed;
    ASSERT_EQ(parsed.UnserializeBinary(metadata.data(), metadata.size()), 0);
    const std::string text =
        parsed.get(IdxMetadata::IdxMetaData::kSecurity).get(IdxMetadata::SecurityMetadata::kSecurity);
    EXPECT_EQ(text, std::to_string(alice) + ":A:110;" + std::to_string(staff) + ":A:100");
}

TEST_F(PlayedIndexTest, TheDatabaseCacheHoldsThePlaybackOfBothJobs) {
    DbCache* cache = nullptr;
    ASSERT_TRUE(IdxCTreeDbManager::Instance()
                    ->GetDbCache(db_params_t(PlayedIndex::kBackupSet, PlayedIndex::kDbName), cache)
                    .IsSuccess());
    uint64_t items = 0, jobs = 0;
    double seconds = 0;
    cache->GetPlaybackTime(items, seconds, jobs);
    EXPECT_EQ(jobs, 2u);
    // Commands played reported by the runs, items added reported by the commits.
    EXPECT_GT(items, 2u * 9u);
}

TEST_F(PlayedIndexTest, TheLastFullJobTimeIsTheFullJobsEnd) {
    CommonView* common = m_index.Common();
    ASSERT_NE(common, nullptr);
    std::unique_ptr<ImageTableCursor> image = common->GetImageTable()->NewCursor();
    common->GetImageTable()->Scan(*image);
    ASSERT_TRUE(image->IsOK());
    std::set<BinGuidStr_t> sets{BinGuidStr_t(image->GetAppGuid().data())};
    unsigned long time = 0;
    ASSERT_TRUE(m_index.App()
                    .GetLastFullJobTime(sets, 0xFFFFFFFFu, time,
                                        db_params_t(PlayedIndex::kBackupSet, PlayedIndex::kDbName), false)
                    .IsSuccess());
    EXPECT_NE(time, 0u);
}

// The commit looks for large-file versions only when the job-commit file says the job had large
// files; when it says so, they are validated as before.
TEST(PlayedIndexLargeFiles, OnlyAJobWithLargeFilesRunsTheLargeFilePass) {
    struct Case {
        const char* name;
        int largeFileBackup;
        bool passRuns;
    };
    const Case cases[] = {{"job with large files", 1, true}, {"job without large files", 0, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PlayedIndex index;
        PlayedJob job;
        PlayedItem large = File("/big.img");
        large.extentCount = 3;
        job.items = {large};
        job.largeFileBackup = c.largeFileBackup;
        const int level = EvDebug::GetDefaultDebugLevel();
        EvDebug::SetDefaultDebugLevel(1);
        EvLogCapture log;
        KeskError err = index.Play(job);
        EvDebug::SetDefaultDebugLevel(level);
        ASSERT_TRUE(err.IsSuccess()) << err.AsString();
        EXPECT_EQ(log.Contains("has large files, performing extent validation"), c.passRuns);
        FSView* view = index.View();
        ASSERT_NE(view, nullptr);
        VersionTableCursor* version = Newest(*view, "/big.img");
        ASSERT_NE(version, nullptr);
        EXPECT_EQ((version->GetIdxFlags() & kIncompleteLargeFile) == 0, c.passRuns);
    }
}

}  // namespace
}  // namespace I2
